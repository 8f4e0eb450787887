// The concrete media streams: the send stream (local media out, feedback in),
// the 1:1 receive stream (one main and one small-video binding), the
// conference receive stream (one binding per subscribed client, remote audio
// to the mixer) and the speed probe's two streams. Each turns its bindings'
// output into datagrams or into data events for the manager, and their
// encoder events and statistics into client messages.
#ifndef LIBMOX_SRC_MOX_STREAMS_H_
#define LIBMOX_SRC_MOX_STREAMS_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "libmox/src/mox_stream_base.h"

// The 268-byte encoder control of client message (0, 2).
inline constexpr uint32_t kMoxEncoderControlLength = 268;

struct MoxClientVolume {
  uint32_t m_uClientId = 0;
  int32_t m_iVolume = 0;
};

// Role type of a received sub-stream: main video, audio and screen share 1,
// small video 2, anything else -1.
int MoxRoleTypeOfSubStream(MOX_SUB_STREAM_TYPE sub_stream);

class CMoxSdStream : public CMoxStreamBase {
 public:
  CMoxSdStream(const SMoxUdpInfo& info, void* user);
  ~CMoxSdStream() override;

  void OutData(int data_type, int role, int role_type, unsigned char* data, unsigned length,
               unsigned client_id) override;
  void OutQuality(int id, unsigned kind, float value, unsigned client_id) override;
  void OutEncodeAd(int role_type, unsigned char* data, unsigned length,
                   unsigned client_id) override;
  void UpdateStatus(EnTransferType type) override;
  void StatisticVolume() override;
  void StatisticNetworkQuality() override;
  void StatisticQos() override;
  int64_t StatisticsDueInMs(uint64_t now_ms) override;
  void StatisticLocal(uint32_t period_ms);

  int GetNetworkQuality(MoxNetworkQuality& quality);
  int GetClientVolume(MoxClientVolume& volume);
  void StartProbe(unsigned kbps);
  void MoxCreateSCQos();
  void MoxCloseSCQos();

 private:
  uint64_t m_lLastVolumeTime = 0;   // ms
  uint64_t m_lLastQualityTime = 0;  // ms
};

class CMoxRvStream : public CMoxStreamBase {
 public:
  using QosMap = std::map<uint32_t, std::shared_ptr<CMoxQos>>;

  CMoxRvStream(const SMoxUdpInfo& info, void* user);
  ~CMoxRvStream() override;

  void Fini() override;
  void OutData(int data_type, int role, int role_type, unsigned char* data, unsigned length,
               unsigned client_id) override;
  void OutQuality(int id, unsigned kind, float value, unsigned client_id) override;
  void OutEncodeAd(int role_type, unsigned char* data, unsigned length,
                   unsigned client_id) override;
  void UpdateStatus(EnTransferType type) override;
  void StatisticQos() override;
  void StatisticQos1v1() override;
  int64_t StatisticsDueInMs(uint64_t now_ms) override;
  void StatisticRemote(uint32_t period_ms);
  virtual void NeedSendStreamHead(uint32_t) {}

  int GetRemoteVolume(std::vector<MoxClientVolume>& volumes);
  int GetNetworkQuality(MoxNetworkQuality& quality);
  void SetScreenShareClientId(uint32_t id);
  uint32_t GetScreenShareClientId() const { return m_uScreenShareClientId.load(); }
  std::shared_ptr<QosMap> GetMoxQosData() const;
  void AddRecvQos(uint32_t client_id, MOX_SUB_STREAM_TYPE sub_stream);
  void DelRecvQos(uint32_t client_id);
  void DelRecvQos(uint32_t client_id, MOX_SUB_STREAM_TYPE sub_stream);

 protected:
  // A data event for the manager.
  void PostData(const unsigned char* data, unsigned length, uint32_t client_id,
                MOX_CLIENT_DATA_TYPE type);
  void StopClientQos();
  // The map, copied first when a reader holds it; under m_mapMutex.
  QosMap& WritableMap();

  mutable std::mutex m_mapMutex;
  std::shared_ptr<QosMap> m_pQosMap;

 private:
  uint64_t m_lLast1v1Us = 0;
};

class CMoxCfeRvStream : public CMoxRvStream {
 public:
  CMoxCfeRvStream(const SMoxUdpInfo& info, void* user);
  ~CMoxCfeRvStream() override;

  void PreStartQos() override {}
  void ReSetQos(eMoxQosType type) override;
  int InputData(unsigned char* data, unsigned length, int data_type, unsigned client_id,
                unsigned role) override;
  void OutData(int data_type, int role, int role_type, unsigned char* data, unsigned length,
               unsigned client_id) override;
  void NeedSendStreamHead(uint32_t client_id) override { UpdateClientId(client_id, false); }

  bool IsNeedSendHead(uint32_t client_id) const;
  void UpdateClientId(uint32_t client_id, bool remove);

 private:
  mutable std::mutex m_headMutex;
  std::shared_ptr<std::set<uint32_t>> m_pHeadSet;
};

// The speed probe's send stream: probe traffic at the rate StartProbe asks
// for, with the send stream's statistics; quality reports go nowhere.
class CMoxDetectSdStream : public CMoxSdStream {
 public:
  CMoxDetectSdStream(const SMoxUdpInfo& info, void* user);
  ~CMoxDetectSdStream() override;

  void OutQuality(int, unsigned, float, unsigned) override {}
};

// The speed probe's receive stream: one binding, made for the client and
// role of the first datagram the server sends, takes everything; only its
// feedback goes back.
class CMoxDetectRvStream : public CMoxStreamBase {
 public:
  CMoxDetectRvStream(const SMoxUdpInfo& info, void* user);
  ~CMoxDetectRvStream() override;

  void Fini() override;
  void PreStartQos() override {}
  void ReSetQos(eMoxQosType type) override;
  int InputData(unsigned char* data, unsigned length, int data_type, unsigned client_id,
                unsigned role) override;
  void OutData(int data_type, int role, int role_type, unsigned char* data, unsigned length,
               unsigned client_id) override;
  void OutQuality(int, unsigned, float, unsigned) override {}
  void OutEncodeAd(int, unsigned char*, unsigned, unsigned) override {}
  void UpdateStatus(EnTransferType type) override;

  int GetNetworkQuality(MoxNetworkQuality& quality);
  std::shared_ptr<CMoxQos> RecvQos() const { return CopyQos(m_oRecvQos); }

 private:
  void StopRecvQos();

  // Written on the stream's thread only; read under the slot mutex elsewhere.
  std::shared_ptr<CMoxQos> m_oRecvQos;
};

#endif  // LIBMOX_SRC_MOX_STREAMS_H_
