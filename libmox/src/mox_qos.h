// QoS bindings: one media stream of one client tied to a pair of channels of
// the RTC runtime. The send side feeds the local RTP into a source channel
// whose send channel's output goes on the wire; the receive side feeds the
// received datagrams into a receive channel whose play channel's output goes
// to the user. The transport manager owns the runtime's one send and one
// receive transport group and remembers the send bitrates the application
// set per sub-stream.
#ifndef LIBMOX_SRC_MOX_QOS_H_
#define LIBMOX_SRC_MOX_QOS_H_

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "libmox/src/mox_qos_type.h"
#include "mox_client.h"
#include "qvrtc.h"

enum eMoxQosRole : int {
  MOX_QOS_ROLE_RECV = 0,
  MOX_QOS_ROLE_SEND = 1,
};

// Which statistics GetStatInfo reads.
enum MOX_DATA_TYPE : int {
  MOX_DATA_TYPE_VIDEO = 0,
  MOX_DATA_TYPE_AUDIO = 1,
};

using MoxQosOutData = void (*)(int data_type, int role, int role_type, unsigned char* data,
                               unsigned length, unsigned client_id, void* user);
using MoxQosQuality = void (*)(int id, unsigned kind, float value, unsigned client_id, void* user);
using MoxQosEncodeAd = void (*)(int role_type, unsigned char* data, unsigned length,
                                unsigned client_id, void* user);

struct CMoxQosConfig {
  eMoxQosRole m_eRole = MOX_QOS_ROLE_RECV;
  MoxQosOutData m_fOutData = nullptr;
  MoxQosQuality m_fQuality = nullptr;
  MoxQosEncodeAd m_fEncodeAd = nullptr;
  void* m_pUser = nullptr;
};

// The 1:1 receive statistics (client messages 7 and 8).
struct SMoxStat {
  int32_t m_iQosType = 2;
  int32_t m_iRtt = 0;
  int32_t m_iRtt2 = 0;
  int32_t m_iBitRate = 0;
  int32_t m_iLossFraction = 0;
  int32_t m_iFrozenRate = 0;
};

struct MoxSendStats {
  int32_t m_iSentBitrate = 0;  // kbit/s
  int32_t m_iPacketLossRate = 0;
  int32_t m_iCompensateLossRate = 0;
};

struct MoxNetworkQuality {
  int32_t m_iLevel = 0;
  float m_fScore = 0;
  uint32_t m_uEstimateBitrate = 0;
  float m_fLostRate = 0;
  float m_fRtt = 0;
  float m_fJitter95 = 0;
  MoxSendStats m_oSend;  // the send side only
};

struct MoxLocalStats {
  int32_t m_iVideoKbits = -1;
  int32_t m_iFrames = -1;
  int32_t m_iAudioKbits = -1;
  int32_t m_iPacketLossRate = 0;
  int32_t m_iCompensateLossRate = 0;
  int32_t m_iSubStream = 0;
  int32_t m_iVideoPackets = 0;
  int32_t m_iAudioPackets = 0;
};

struct MoxRemoteStats {
  int32_t m_iVideoKbits = 0;
  int32_t m_iFrames = 0;
  int32_t m_iVideoLossRate = 0;
  int32_t m_iReserved = 0;
  int32_t m_iVideoFreezeMs = 0;
  int32_t m_iVideoFreezeRate = 0;
  int32_t m_iAudioKbits = 0;
  int32_t m_iAudioLossRate = 0;
  int32_t m_iAudioUncompensatedLossRate = 0;
  int32_t m_iAudioFreezeMs = 0;
  int32_t m_iAudioFreezeRate = 0;
  int32_t m_iSubStream = 0;
  int32_t m_iVideoPackets = 0;
  int32_t m_iAudioPackets = 0;
  int32_t m_iAudioPlc = 0;
  int32_t m_iAudioPlayMs = 0;
};

class CMoxQos {
 public:
  virtual ~CMoxQos() = default;
  // The only kind built here, whatever the type.
  static std::shared_ptr<CMoxQos> Create(eMoxQosType type);

  virtual int Init(CMoxQosConfig& config) = 0;
  virtual int Start() = 0;
  virtual int Stop() = 0;
  virtual int InputData(unsigned char* data, unsigned length, unsigned data_type) = 0;
  virtual int GetStatInfo(MOX_DATA_TYPE kind, SMoxStat& stat, unsigned period_ms) = 0;
  virtual int SetLogFile(char*) { return 0; }
  virtual bool IsActive() const { return m_bIsActive.load(std::memory_order_acquire); }
  eMoxQosType getType() const { return m_eType; }
  eMoxQosRole getRole() const { return m_eRole; }
  virtual void SetSendTransportBitrate(MOX_SUB_STREAM_TYPE, unsigned) {}
  virtual int GetAudioVolume() { return -1; }
  virtual int GetLocalStats(MoxLocalStats&) { return -1; }
  virtual int GetRemoteStats(MoxRemoteStats&) { return -1; }
  virtual int StartSourceProbe(unsigned) { return -1; }
  virtual int StopSourceProbe() { return -1; }
  virtual int GetNetworkQuality(MoxNetworkQuality&) { return -1; }
  // Receive side: the role type each sub-stream is subscribed with.
  virtual void SetSubStatus(MOX_SUB_STREAM_TYPE, int) {}
  virtual int GetSubStatus(MOX_SUB_STREAM_TYPE) { return 0; }
  virtual bool HaveSub() { return false; }
  virtual void ResetMediaStream(MOX_SUB_STREAM_TYPE) {}

  uint32_t ClientId() const { return m_uClientId; }
  void SetClientId(uint32_t id) { m_uClientId = id; }
  int VideoRoleType() const { return m_iVideoRoleType; }
  void SetVideoRoleType(int role_type) { m_iVideoRoleType = role_type; }
  const CMoxQosConfig& Config() const { return m_oConfig; }

 protected:
  std::atomic<bool> m_bIsActive{false};
  eMoxQosType m_eType = MOX_QOS_TYPE_QVRTC;
  uint32_t m_uClientId = 0;
  eMoxQosRole m_eRole = MOX_QOS_ROLE_RECV;
  CMoxQosConfig m_oConfig;
  int m_iVideoRoleType = -1;
};

class CMoxQosQvrtc : public CMoxQos {
 public:
  CMoxQosQvrtc() = default;
  ~CMoxQosQvrtc() override;

  int Init(CMoxQosConfig& config) override;
  int Start() override { return 0; }
  int Stop() override;
  int InputData(unsigned char* data, unsigned length, unsigned data_type) override;
  int GetStatInfo(MOX_DATA_TYPE kind, SMoxStat& stat, unsigned period_ms) override;
  void SetSendTransportBitrate(MOX_SUB_STREAM_TYPE sub_stream, unsigned bps) override;
  int GetAudioVolume() override;
  // The volume (0-100) reported for a level of the runtime (0-127): a zero
  // after sound is reported once as 0, then -1 until sound comes again.
  int AudioVolumeOfLevel(int level);
  int GetLocalStats(MoxLocalStats& stats) override;
  int GetRemoteStats(MoxRemoteStats& stats) override;
  int StartSourceProbe(unsigned kbps) override;
  int StopSourceProbe() override;
  int GetNetworkQuality(MoxNetworkQuality& quality) override;
  void SetSubStatus(MOX_SUB_STREAM_TYPE sub_stream, int role_type) override;
  int GetSubStatus(MOX_SUB_STREAM_TYPE sub_stream) override;
  bool HaveSub() override;
  void ResetMediaStream(MOX_SUB_STREAM_TYPE sub_stream) override;

  int SourceId() const { return m_nSourceId; }
  int SinkId() const { return m_nSinkId; }
  int SendId() const { return m_nSendId; }
  int RecvId() const { return m_nRecvId; }

  static int DataOut(QvDataType kind, const char* data, int length, void* user);
  static void EncodeAdOut(QvrtcChannelEvent event, void* value, void* user);
  static void QulityOut(QvrtcQulityType kind, QvrtcQulityValue value, void* user);

 private:
  const char* RoleName() const { return m_eRole == MOX_QOS_ROLE_SEND ? "send" : "recv"; }
  int SubStreamOfBinding() const;
  // Growth of a counter since the last period, with the "did not move"
  // rule of the local statistics: 0 for the first still period, -1 after.
  static int32_t Growth(uint32_t now, uint32_t& previous, bool& still);

  // Init and Stop run on several of the manager's threads (a share started
  // again while the last one still stops): one at a time, or a Stop that
  // waits on the runtime loop ends the channels of the Init that overtook it
  // and leaves its own running, with callbacks into this object.
  std::mutex m_lifeMutex;
  // Written by Init/Stop on the manager's threads, read by the stream thread's statistics step.
  std::atomic<int> m_nSourceId{-1};
  std::atomic<int> m_nSinkId{-1};
  std::atomic<int> m_nSendId{-1};
  std::atomic<int> m_nRecvId{-1};
  uint32_t m_uPrevVideoKb = 0;
  uint32_t m_uPrevAudioKb = 0;
  bool m_bVideoStill = false;
  bool m_bAudioStill = false;
  uint32_t m_uPrevFrames = 0;
  uint32_t m_uPrevRecvVideoKb = 0;
  uint32_t m_uPrevRecvAudioKb = 0;
  uint32_t m_uPrevRecvFrames = 0;
  uint32_t m_uPrevStatVideoKb = 0;
  uint32_t m_uPrevStatAudioKb = 0;
  std::atomic<bool> m_bProbe{false};
  int m_iLastVolume = -1;
  std::atomic<int> m_iAudioRoleType{-1};
  std::atomic<uint32_t> m_uInVideo{0};
  std::atomic<uint32_t> m_uInAudio{0};
  std::atomic<uint32_t> m_uOutVideo{0};
  std::atomic<uint32_t> m_uOutAudio{0};
};

// The process's transport groups and the application's send bitrates.
class QosTransportManager {
 public:
  static QosTransportManager& instance();

  void InitGroup();
  void FiniGroup();
  int AttachSendChannel(int channel, QvrtcPRIORITY priority);
  int DetachSendChannel(int channel);
  int AttachRecvChannel(int channel);
  int DetachRecvChannel(int channel);
  int SetSendBitrate(int channel, int kbps);
  int GetSendTransportStats(MoxSendStats& stats);

  void SaveSendBitrate(MOX_SUB_STREAM_TYPE sub_stream, int bps);
  // 0 for a sub-stream without memory.
  int GetSendBitrate(MOX_SUB_STREAM_TYPE sub_stream);
  void ClearSendBitrate();

  // The video numbering a stopped send binding of (client, stream type) got
  // to, for the next binding of that source: it sends under the same SSRC,
  // so it goes on with the numbers (a new one starting again would be taken
  // for repeats by a receiver that saw the old stream). -1 when none.
  // Forgotten when the last session leaves (FiniGroup).
  void SaveVideoSeq(uint32_t client_id, int role_type, int seq);
  int SavedVideoSeq(uint32_t client_id, int role_type) const;

  int SendGroup() const { return m_iSendGroup.load(); }
  int RecvGroup() const { return m_iRecvGroup.load(); }
  int Users() const;

 private:
  QosTransportManager() = default;

  mutable std::mutex m_mutex;
  int m_iUsers = 0;
  std::atomic<int> m_iRecvGroup{0};
  std::atomic<int> m_iSendGroup{0};
  std::atomic<int> m_iMainVideoBps{-1};
  std::atomic<int> m_iSmallVideoBps{-1};
  std::atomic<int> m_iScreenShareBps{-1};
  std::atomic<int> m_iAudioBps{-1};
  std::map<std::pair<uint32_t, int>, uint16_t> m_mapVideoSeq;  // under m_mutex
};

#endif  // LIBMOX_SRC_MOX_QOS_H_
