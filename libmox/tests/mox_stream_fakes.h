// Stand-ins for the media stream tests: a session manager that records what
// its streams post and owns the room's SRTP object and mixer, a QoS binding
// that records what it is fed and replays what a test wants it to report,
// a stream server socket on the loopback, and one clock for both.
#ifndef LIBMOX_TESTS_MOX_STREAM_FAKES_H_
#define LIBMOX_TESTS_MOX_STREAM_FAKES_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libmox/src/mox_audio_mixer.h"
#include "libmox/src/mox_srtp.h"
#include "libmox/src/mox_stream_base.h"

namespace mox_test {

// Microseconds that only the test moves.
class TestClock {
 public:
  // The returned function holds a pointer to this clock, so the clock must outlive whatever stream
  // it is given to.
  std::function<uint64_t()> Us() {
    return [this] { return now_us_.load(); };
  }
  std::function<uint64_t()> Ms() {
    // Division drops the fraction: 1999 us reads as 1 ms, so a step of less than a millisecond may
    // leave this value unchanged.
    return [this] { return now_us_.load() / 1000; };
  }
  void AdvanceMs(uint64_t ms) { now_us_ += ms * 1000; }
  void AdvanceUs(uint64_t us) { now_us_ += us; }
  uint64_t NowMs() const { return now_us_.load() / 1000; }

 private:
  // Starts at 1000 s, so NowMs() begins at 1000000. Atomic, because other threads may read the
  // time while the test moves it.
  std::atomic<uint64_t> now_us_{1000000000};
};

// One flat copy of a posted event. Fields that its kind does not use keep their defaults.
struct StreamEvent {
  EnEvent kind = kMoxEventMessage;
  int type = 0;  // message type; data type of a data event
  int code = 0;  // message code; status of event 6; transfer type of event 4
  uint32_t client = 0;
  std::string data;
};

class FakeStreamManager : public CMoxStreamManager {
 public:
  static void Sink(MoxEvent* event, void* user) {
    // The void pointer is read back as the base class first and only then taken down to the fake;
    // a direct cast would go wrong if the base did not sit at the start of the object.
    static_cast<FakeStreamManager*>(static_cast<CMoxStreamManager*>(user))->Record(event);
  }

  bool StreamsRunning() override { return streams_running.load(); }
  CMoxSrtp* GetSrtp() override { return &srtp; }
  // Null until SetMixer. The caller gets its own reference, so a mixer replaced meanwhile stays
  // alive while it is in use.
  std::shared_ptr<CMoxAudioMixer> GetAudioMixer() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return mixer_;
  }
  void SetMixer(std::shared_ptr<CMoxAudioMixer> mixer) {
    std::lock_guard<std::mutex> lock(mutex_);
    mixer_ = std::move(mixer);
  }

  // The result points back at this manager, both as the owner and through Sink, so the manager
  // must outlive a stream made from it.
  SMoxUdpInfo Info(uint16_t port, uint32_t room = 77, uint32_t client = 5) {
    SMoxUdpInfo info;
    info.m_sStreamPort = port;
    info.m_uRoomId = room;
    info.m_uClientId = client;
    info.m_fEventCb = &FakeStreamManager::Sink;
    info.m_pManager = this;
    info.m_strStreamAddr = "127.0.0.1";
    return info;
  }

  // Copies the payload bytes into the record, which therefore needs nothing of the event once this
  // returns. The casts rely on m_eEvent naming the event's real type.
  void Record(MoxEvent* event) {
    StreamEvent r;
    r.kind = event->m_eEvent;
    switch (event->m_eEvent) {
      case kMoxEventMessage: {
        auto* e = static_cast<MoxMessageEvent*>(event);
        r.type = e->m_eType;
        r.code = e->m_iCode;
        if (e->m_pData != nullptr)
          r.data.assign(static_cast<const char*>(e->m_pData), e->m_uLength);
        break;
      }
      case kMoxEventSendDataToUser: {
        auto* e = static_cast<MoxStreamDataEvent*>(event);
        r.type = e->m_eDataType;
        r.client = e->m_uClientId;
        if (e->m_pData != nullptr)
          r.data.assign(static_cast<const char*>(e->m_pData), e->m_uLength);
        break;
      }
      case kMoxEventSetLocalTransferType:
        r.code = static_cast<int>(static_cast<MoxTransferType*>(event)->m_uTransferType);
        break;
      case kMoxEventUpdateStatus:
        r.code = static_cast<int>(static_cast<MoxUpdateStatusEvent*>(event)->m_uStatus);
        break;
      case kMoxEventQuality:
        r.client = static_cast<MoxQualityEvent*>(event)->m_uClientId;
        break;
      // Log lines are dropped, so the expected event counts do not depend on how much is logged.
      case kMoxEventLogMsg:
        return;
      // Other kinds are still recorded, by kind alone, which is enough to count them through Of().
      default:
        break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(r));
  }

  std::vector<StreamEvent> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<StreamEvent> Of(EnEvent kind) const {
    std::vector<StreamEvent> out;
    // Events() takes the lock and hands out a copy. Locking here as well would deadlock, as the
    // mutex is not recursive.
    for (const auto& e : Events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  std::vector<StreamEvent> Messages(int code) const {
    std::vector<StreamEvent> out;
    // Narrowed to messages first because code has other meanings elsewhere: Messages(2) must not
    // pick up a status event whose status is 2.
    for (const auto& e : Of(kMoxEventMessage)) {
      if (e.code == code) out.push_back(e);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

  CMoxSrtp srtp;
  std::atomic<bool> streams_running{true};

 private:
  mutable std::mutex mutex_;
  std::vector<StreamEvent> events_;
  std::shared_ptr<CMoxAudioMixer> mixer_;
};

// A binding that records what it is fed; the test plays the runtime's part
// through the callbacks of its configuration.
class FakeQos : public CMoxQos {
 public:
  struct Input {
    unsigned data_type;
    std::string bytes;
  };

  int Init(CMoxQosConfig& config) override {
    // A running binding refuses a second Init and does not count it; after Stop, Init works again,
    // so inits tells how often the binding was really started.
    if (IsActive()) return -1;
    m_oConfig = config;
    m_eRole = config.m_eRole;
    m_bIsActive = true;
    ++inits;
    return 0;
  }
  int Start() override { return 0; }
  int Stop() override {
    // The exchange lets just one Stop succeed per Init; a repeated one returns -1 and leaves the
    // count alone.
    if (!m_bIsActive.exchange(false)) return -1;
    ++stops;
    return 0;
  }
  int InputData(unsigned char* data, unsigned length, unsigned data_type) override {
    if (!IsActive()) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied by length, so zero bytes survive and the caller may reuse its buffer.
    inputs_.push_back({data_type, std::string(reinterpret_cast<char*>(data), length)});
    return 0;
  }
  int GetStatInfo(MOX_DATA_TYPE, SMoxStat& stat, unsigned) override {
    stat = stat_info;
    return 0;
  }
  int GetLocalStats(MoxLocalStats& stats) override {
    // A receiving binding reports success but leaves the caller's stats as they were.
    if (m_eRole != MOX_QOS_ROLE_SEND) return 0;
    stats = local;
    // Overrides whatever sub-stream the test put in local: client 0, the share, gives 8, video
    // role 2 gives 4, and the rest give 1.
    stats.m_iSubStream = ClientId() == 0 ? 8 : VideoRoleType() == 2 ? 4 : 1;
    return 0;
  }
  int GetRemoteStats(MoxRemoteStats& stats) override {
    stats = remote;
    return 0;
  }
  void SetSendTransportBitrate(MOX_SUB_STREAM_TYPE sub_stream, unsigned bps) override {
    std::lock_guard<std::mutex> lock(mutex_);
    bitrates.emplace_back(sub_stream, bps);
  }
  void SetSubStatus(MOX_SUB_STREAM_TYPE sub_stream, int role_type) override {
    // Main video, small video and the share use the one video role; audio has its own. A role of
    // -1 means not subscribed, and HaveSub() is false only when both are -1.
    if (sub_stream == MOX_SUB_STREAM_AUDIO) {
      audio_role = role_type;
    } else {
      m_iVideoRoleType = role_type;
    }
  }
  int GetSubStatus(MOX_SUB_STREAM_TYPE sub_stream) override {
    return sub_stream == MOX_SUB_STREAM_AUDIO ? audio_role.load() : m_iVideoRoleType;
  }
  bool HaveSub() override { return !(m_iVideoRoleType == -1 && audio_role == -1); }
  void ResetMediaStream(MOX_SUB_STREAM_TYPE) override { ++resets; }
  int StartSourceProbe(unsigned kbps) override {
    probe_kbps = static_cast<int>(kbps);
    return 0;
  }
  int StopSourceProbe() override {
    ++probe_stops;
    return 0;
  }
  int GetAudioVolume() override { return volume.load(); }
  int GetNetworkQuality(MoxNetworkQuality& q) override {
    q = quality;
    return 0;
  }

  // The runtime's output of this binding.
  void Emit(int data_type, const std::string& bytes) {
    // Runs the stream's callback on the calling thread, so its effects can be checked right after
    // Emit returns. Needs an earlier Init, which stores the callback and the user pointer.
    m_oConfig.m_fOutData(data_type, m_eRole, m_iVideoRoleType,
                         reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                         static_cast<unsigned>(bytes.size()), ClientId(), m_oConfig.m_pUser);
  }
  void EncoderEvent(int32_t event, int32_t value) {
    // The callback gets 8 bytes, the event and then its value, in host byte order. They live on
    // this stack frame, so they are valid only during the call.
    int32_t record[2] = {event, value};
    m_oConfig.m_fEncodeAd(m_iVideoRoleType, reinterpret_cast<unsigned char*>(record), 8, ClientId(),
                          m_oConfig.m_pUser);
  }

  std::vector<Input> Inputs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inputs_;
  }

  std::atomic<int> inits{0};
  std::atomic<int> stops{0};
  std::atomic<int> resets{0};
  std::atomic<int> audio_role{-1};
  std::atomic<int> probe_kbps{-1};
  std::atomic<int> probe_stops{0};
  std::atomic<int> volume{-1};
  MoxNetworkQuality quality;
  MoxLocalStats local;
  MoxRemoteStats remote;
  SMoxStat stat_info;
  std::vector<std::pair<int, unsigned>> bitrates;

 private:
  mutable std::mutex mutex_;
  std::vector<Input> inputs_;
};

// Every binding a stream made, in order.
struct QosLog {
  CMoxStreamBase::QosFactory Factory() {
    // Whatever kind is asked for, a FakeQos is made. The log is captured by pointer and must
    // outlive the streams using this factory.
    return [this](eMoxQosType) {
      auto qos = std::make_shared<FakeQos>();
      std::lock_guard<std::mutex> lock(mutex);
      // The reference kept here lets a test inspect a binding after its stream has let go of it.
      made.push_back(qos);
      return std::shared_ptr<CMoxQos>(qos);
    };
  }
  std::shared_ptr<FakeQos> Of(const std::shared_ptr<CMoxQos>& qos) {
    // Gives null for a null binding or one that is not a FakeQos, so tests assert the result
    // before using it.
    return std::dynamic_pointer_cast<FakeQos>(qos);
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<FakeQos>> made;
};

// The stream server's socket on the loopback.
class ServerSocket {
 public:
  ServerSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the system picks a free one; getsockname then reads it back for
    // port().
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ServerSocket() { close(fd_); }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  // Everything queued now (loopback datagrams are queued by the send itself).
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    char buffer[4096];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
      // An empty queue ends the loop. A datagram of zero bytes does not: it is returned as an
      // empty string.
      if (n < 0) break;
      // The last sender seen becomes the target of SendToPeer, which therefore needs a datagram
      // read first.
      peer_ = from;
      out.emplace_back(buffer, static_cast<size_t>(n));
    }
    return out;
  }
  // Waits up to 10 s for one datagram.
  bool Receive(std::string* out, int timeout_ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    // A time-out returns false with *out untouched. Waiting here first keeps the recvfrom below,
    // which has no time limit, from blocking on an empty queue.
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n =
        recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return false;
    peer_ = from;
    out->assign(buffer, static_cast<size_t>(n));
    return true;
  }
  void SendToPeer(const std::string& bytes) {
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof(peer_));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in peer_{};
};

// A media datagram: the 9-byte head and the payload.
inline std::string Datagram(uint32_t room, uint32_t client, int cmd, int role, int data_type,
                            const std::string& payload) {
  std::string d(9, '\0');
  // Room and client go out in network byte order, at offsets 0 and 4.
  const uint32_t r = htonl(room), c = htonl(client);
  memcpy(&d[0], &r, 4);
  memcpy(&d[4], &c, 4);
  // Command in the top three bits, role in the next two, data type in the low three. Command 2,
  // role 1, type 4 gives 0x40 | 0x08 | 0x04 = 0x4C.
  d[8] = static_cast<char>((cmd << 5) | ((role & 3) << 3) | (data_type & 7));
  return d + payload;
}

}  // namespace mox_test

#endif  // LIBMOX_TESTS_MOX_STREAM_FAKES_H_
