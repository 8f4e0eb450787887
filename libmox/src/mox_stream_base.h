// The base of every media stream: one UDP socket toward the room's stream
// server, one worker thread and up to three QoS bindings. It owns the media
// datagram (a 9-byte head: room id, client id, command/role/data type, then
// the payload), punches and keeps the NAT path open with a STUN binding
// request, detects the NAT and keep-alive time-outs, answers the server's
// probes, applies SRTP to RTP payloads and routes what it receives to the
// right binding.
#ifndef LIBMOX_SRC_MOX_STREAM_BASE_H_
#define LIBMOX_SRC_MOX_STREAM_BASE_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "libmox/src/mox_cmd_bs.h"
#include "libmox/src/mox_handle_base.h"
#include "libmox/src/mox_qos.h"

class CMoxAudioMixer;
class CMoxSrtp;

inline constexpr uint32_t kMoxUdpHeadLength = 9;         // UDPHEADLEN
inline constexpr uint32_t kMoxDatagramMaxLength = 1500;  // head and payload
inline constexpr uint32_t kMoxSendBufferLength = 2024;   // ARRAYMAXLEN
inline constexpr uint32_t kMoxNatMessageLength = 36;
inline constexpr uint32_t kMoxProbeLength = 16;
inline constexpr uint32_t kMoxProbeAnswerLength = 29;

enum EnCmdType : int {
  MOX_CMD_NAT = 0,
  MOX_CMD_RTP = 1,
  MOX_CMD_RTCP = 2,
  MOX_CMD_PROBE = 3,
};

enum EnTransferType : uint32_t {
  MOX_TRANSFER_FAILED = 0,
  MOX_TRANSFER_UDP = 1,
};

struct MoxTransferType : MoxEvent {
  explicit MoxTransferType(uint32_t type)
      : MoxEvent(kMoxEventSetLocalTransferType), m_uTransferType(type) {}
  uint32_t m_uTransferType;
};

// Event 6: a stream's state (4 the send stream, 2 a receive stream).
struct MoxUpdateStatusEvent : MoxEvent {
  explicit MoxUpdateStatusEvent(uint32_t status)
      : MoxEvent(kMoxEventUpdateStatus), m_uStatus(status) {}
  uint32_t m_uStatus;
};

// Event 29: one quality report of a binding.
struct MoxQualityEvent : MoxEvent {
  MoxQualityEvent() : MoxEvent(kMoxEventQuality) {}
  int32_t m_iId = 0;
  uint32_t m_uKind = 0;
  float m_fValue = 0;
  uint32_t m_uClientId = 0;
};

// What the media streams use of their session manager. The manager owns its
// streams and stops and joins them before it goes away.
class CMoxStreamManager : public CMoxSessionState {
 public:
  // The last time (ms of the monotonic clock) any stream or the signalling
  // heard the server.
  void UpdateKeepAlive(uint64_t ms) { m_lastKeepAlive.store(ms, std::memory_order_release); }
  uint64_t GetKeepAlive() const { return m_lastKeepAlive.load(std::memory_order_acquire); }

  // True when the manager holds both its send and its receive stream and
  // both threads run.
  virtual bool StreamsRunning() = 0;
  // The room's SRTP object, shared by its streams. Never null while streams
  // exist.
  virtual CMoxSrtp* GetSrtp() = 0;
  // The remote-audio mixer, empty when mixing is off or not set up.
  virtual std::shared_ptr<CMoxAudioMixer> GetAudioMixer() = 0;

  // Bit 0: the send stream timed out; bit 1: the receive stream.
  std::atomic<uint8_t> m_cKeepAliveTimeOut{0};
  // Set when the manager starts: the receive stream keeps punching while the
  // send stream waits for its first NAT answer.
  std::atomic<bool> m_bNatWait{false};
};

struct SMoxUdpInfo {
  uint16_t m_sStreamPort = 0;
  uint32_t m_uRoomId = 0;
  uint32_t m_uClientId = 0;
  MoxEventCallback m_fEventCb = nullptr;
  CMoxStreamManager* m_pManager = nullptr;  // also the callback's user data
  std::string m_strStreamAddr;
};

class CMoxStreamBase : public CMoxHandleBase {
 public:
  CMoxStreamBase(const SMoxUdpInfo& info, void* user);
  ~CMoxStreamBase() override;

  void Init() override;
  void Fini() override;
  void EventNotify(EnNotifyType type, int32_t code) override;
  void EventHandle() override;
  // Until the step next has something to do: the 2 ms pace while the NAT
  // path is unanswered (its burst and time-outs), else the time to the next
  // keep-alive, time-out check or statistics report.
  int64_t TimedWorkDueInMs() override;

  virtual void OutData(int data_type, int role, int role_type, unsigned char* data, unsigned length,
                       unsigned client_id) = 0;
  virtual void OutQuality(int id, unsigned kind, float value, unsigned client_id) = 0;
  virtual void OutEncodeAd(int role_type, unsigned char* data, unsigned length,
                           unsigned client_id) = 0;
  virtual void UpdateStatus(EnTransferType type) = 0;
  virtual void StatisticVolume() {}
  virtual void StatisticNetworkQuality() {}
  virtual void StatisticQos() {}
  virtual void StatisticQos1v1() {}
  // Milliseconds from `now_ms` until one of the statistics steps above has
  // something to do (0 or less: now); INT64_MAX when none ever will.
  virtual int64_t StatisticsDueInMs(uint64_t now_ms) { return INT64_MAX; }
  virtual int InputData(unsigned char* data, unsigned length, int data_type, unsigned client_id,
                        unsigned role);
  // One received datagram; the bytes are changed in place (SRTP).
  virtual void RecvMsgHandle(char* data, int length);
  virtual void PreStartQos();
  virtual int InitQos(eMoxQosType type, std::shared_ptr<CMoxQos>& slot, unsigned client_id,
                      unsigned role_type);
  virtual void ReSetQos(eMoxQosType type);

  // Builds and sends one datagram: the link's result, 0 when it would be
  // longer than 1500 bytes or SRTP is on and protection failed, -1 without a
  // manager.
  int SendData(const unsigned char* payload, unsigned length, EnCmdType cmd, int data_type,
               unsigned role, unsigned client_id);
  // The probe answer: the first `head_length` bytes of the probe datagram and
  // the magic word twice.
  int SendProbeRsp(const char* datagram, unsigned head_length, const char* word,
                   unsigned word_length);
  void SetSendTransportBitrate(MOX_SUB_STREAM_TYPE sub_stream, unsigned bps);
  void SetStatsQosInterval(unsigned ms);
  void TransferTypeEvent(EnTransferType type);
  void MessageCallback(EnEvent kind);

  static bool IsCmd(int) { return false; }
  bool IsRtcp(int data_type) const;
  static bool IsAudioRtp(int data_type) { return data_type == 2 || data_type == 7; }
  // Feedback and FEC kinds (4 to 7): never media for the host, whatever the
  // transport kind (a receive binding's first feedback can come before the
  // manager passes the kind, and every binding is the transport's).
  static bool IsFeedbackOrFec(int data_type) { return data_type >= 4 && data_type <= 7; }

  static void OutDataCb(int data_type, int role, int role_type, unsigned char* data,
                        unsigned length, unsigned client_id, void* user);
  static void QualityCallback(int id, unsigned kind, float value, unsigned client_id, void* user);
  static void EncodeAdCb(int role_type, unsigned char* data, unsigned length, unsigned client_id,
                         void* user);
  // The link's receive callback.
  static int32_t MsgHandle(const char* data, int32_t length, CMoxHandleBase* owner);

  // Monotonic microseconds; the system clock unless a test drives it.
  void SetClock(std::function<uint64_t()> microseconds) { m_clock = std::move(microseconds); }
  // Makes the bindings; the runtime's unless a test gives its own.
  using QosFactory = std::function<std::shared_ptr<CMoxQos>(eMoxQosType)>;
  void SetQosFactory(QosFactory factory) { m_qosFactory = std::move(factory); }

  eMoxQosRole Role() const { return m_eQosRole; }
  bool NatAnswered() const { return m_bNatAnswered.load(std::memory_order_acquire); }
  const std::string& NatMessage() const { return m_strNatData; }
  std::shared_ptr<CMoxQos> MainQos() const;
  std::shared_ptr<CMoxQos> ScreenQos() const;
  std::shared_ptr<CMoxQos> SmallQos() const;
  // Datagrams refused: bad length or command, failed SRTP, malformed probe.
  uint64_t DroppedDatagrams() const { return m_uDropped.load(std::memory_order_relaxed); }
  uint64_t SrtpFailures() const { return m_uSrtpFailures.load(std::memory_order_relaxed); }

 protected:
  uint64_t NowUs() const { return m_clock(); }
  uint64_t NowMs() const { return m_clock() / 1000; }
  CMoxStreamManager* Manager() const { return m_pManager; }
  // Stops every binding (its channels go; no callback of it comes after).
  void StopAllQos();
  void SendNatFec();
  void KeepAlive();
  void CheckTimeOut();
  void SendNatMessage();
  void CreatNatData();
  // Unprotects in place: false (counted, logged at most once a second) when
  // SRTP is on and the payload does not authenticate.
  bool Unprotect(char* payload, int& length);
  std::shared_ptr<CMoxQos> NewQos(eMoxQosType type);
  std::shared_ptr<CMoxQos> CopyQos(const std::shared_ptr<CMoxQos>& slot) const;
  void StoreQos(std::shared_ptr<CMoxQos>& slot, std::shared_ptr<CMoxQos> qos);
  // Whether the slot holds a binding that is running.
  bool BindingRunning(const std::shared_ptr<CMoxQos>& slot) const;

  void* m_pUserData;
  mutable std::mutex m_qosMutex;  // the three slots
  std::shared_ptr<CMoxQos> m_oQos;
  std::shared_ptr<CMoxQos> m_oSCQos;
  std::shared_ptr<CMoxQos> m_oSmallQos;
  eMoxQosRole m_eQosRole = MOX_QOS_ROLE_RECV;
  std::atomic<int> m_eMoxQosType{MOX_QOS_TYPE_NONE};
  std::atomic<bool> m_bNatAnswered{false};
  int32_t m_iNatFecCount = 20;
  uint32_t m_uRoomId;
  uint32_t m_uClientId;
  std::atomic<uint32_t> m_uLastClientId{0};
  uint64_t m_lLastKeepAliveSend = 0;  // us
  uint64_t m_lLastNatSend = 0;        // us
  uint64_t m_lStartUs = 0;
  // Guards the send buffer: the runtime's loop thread and the stream's own
  // thread send (protection is serialised inside the SRTP object).
  std::mutex m_sendMutex;
  unsigned char m_szSendBuf[kMoxSendBufferLength] = {};
  std::string m_strNatData;
  // True once per statistics interval after the first, with the time since the last one.
  bool StatisticPeriodDue(uint32_t* period_ms);
  // Milliseconds until StatisticPeriodDue is next true (INT64_MAX: off).
  int64_t StatisticPeriodDueInMs(uint64_t now_ms) const;
  uint64_t m_lLastStatTime = 0;  // ms
  bool m_bStatStarted = false;
  std::atomic<uint32_t> m_uStatsInterval{0};
  std::atomic<uint32_t> m_uScreenShareClientId{0};
  uint64_t m_lNatFecInterval = 5000;  // us
  CMoxStreamManager* m_pManager;
  std::function<uint64_t()> m_clock;
  QosFactory m_qosFactory;
  std::atomic<uint64_t> m_uDropped{0};
  std::atomic<uint64_t> m_uSrtpFailures{0};
  std::atomic<uint64_t> m_lLastSrtpLog{0};  // ms + 1; 0: never
};

#endif  // LIBMOX_SRC_MOX_STREAM_BASE_H_
