// The relay's end of one speed-test session (a client that started with role
// 5): the probe send stream ends in a receive channel of the transport, in a
// receive transport group, so that the client gets transport-wide feedback
// (command 2) and estimates its up bandwidth; a source channel probing at the
// expected down bandwidth feeds the probe receive stream, whose feedback
// drives this end's own send transport group. RTP both ways is SRTP when the
// room's switch is on, keyed from the session's stream secret.
#ifndef TESTS_MOX_PEER_PROBE_END_H_
#define TESTS_MOX_PEER_PROBE_END_H_

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "qvrtc.h"

class CMoxSrtp;

namespace mox_peer {

struct ProbeStats {
  uint64_t up_packets = 0;     // RTP of the probe send stream taken in
  uint64_t up_feedback = 0;    // RTCP datagrams sent back to it
  uint64_t down_packets = 0;   // RTP sent to the probe receive stream
  uint64_t down_feedback = 0;  // RTCP taken in from it
  uint64_t srtp_failures = 0;
  uint32_t down_estimate_kbps = 0;  // this end's send estimate
};

class ProbeEnd {
 public:
  using Out = std::function<void(const sockaddr_in& to, const uint8_t* data, size_t length)>;

  // `down_kbps` 0: no probe towards the client. An `srtp` end without a
  // usable secret does not start (ok() false).
  ProbeEnd(uint32_t room, uint32_t client, uint32_t down_kbps, const std::string& secret, bool srtp,
           Out out);
  // Destroys the channels: no callback of them runs after it.
  ~ProbeEnd();
  ProbeEnd(const ProbeEnd&) = delete;
  ProbeEnd& operator=(const ProbeEnd&) = delete;

  bool ok() const { return ok_; }
  // The client's probe stream registered at `address` (role 1 send, 0 receive).
  void Registered(uint8_t role, const sockaddr_in& address);
  // One datagram (with its 9-byte head) of the client's send stream (role 1)
  // or receive stream (role 0).
  void FromClient(uint8_t role, const uint8_t* data, size_t length);
  ProbeStats stats() const;

 private:
  static int OnRecvOutput(QvDataType type, const char* data, int length, void* user);
  static int OnSendOutput(QvDataType type, const char* data, int length, void* user);
  // Heads, protects (RTP) and hands one datagram to `out_` towards `to`.
  void Emit(bool to_send_stream, QvDataType type, const uint8_t* data, size_t length);

  const uint32_t room_;
  const uint32_t client_;
  const uint32_t down_kbps_;
  const bool srtp_on_;
  Out out_;
  bool ok_ = false;
  std::unique_ptr<CMoxSrtp> srtp_;

  mutable std::mutex mutex_;
  sockaddr_in send_address_{};
  sockaddr_in recv_address_{};
  bool have_send_ = false;
  bool have_recv_ = false;
  bool down_started_ = false;
  ProbeStats stats_;

  int recv_group_ = -1;
  int recv_channel_ = -1;
  int send_group_ = -1;
  int source_channel_ = -1;
  int send_channel_ = -1;
};

}  // namespace mox_peer

#endif  // TESTS_MOX_PEER_PROBE_END_H_
