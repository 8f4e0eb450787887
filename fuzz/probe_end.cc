// The relay's end of a speed-test session: what the client's probe streams
// send it. The first byte sets the session: bit 0 SRTP on, bit 1 a probe
// towards the client, bit 2 the harness protects RTP as the client would
// (else it arrives as given, and fails to unprotect with SRTP on). Then
// records of an operation byte (bit 0: the client's send stream, else its
// receive stream; bit 1: the stream registers at a port made of the first
// two bytes, else one datagram, 9-byte head included) and a 2-byte length
// with its bytes. Everything the end sends must go to a registered stream,
// headed with its room and client, command 1 or 2, at most 1500 bytes.
#include "tests/mox_peer/probe_end.h"

#include <arpa/inet.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_srtp.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "qvutils/callback.h"

namespace {

constexpr uint32_t kRoom = 0x40000007;
constexpr uint32_t kClient = 7;
constexpr size_t kHead = 9;
constexpr size_t kMaxDatagram = 1500;

void Discard(const char*) {}

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mox::SetLogLevel(MOX_LOG_LEVEL_ERROR);
  qvrtc_set_log_callback1(0, &Discard);
  if (size < 1) return 0;
  CMoxGoldInfo::Instance();  // starts the SRTP library
  const bool srtp = data[0] & 1;
  const bool down = data[0] & 2;
  const bool protect = data[0] & 4;
  std::string secret = "WbTBosdVUZqEb6Htqhn+m3z7wUh4RJVR8nE15GbN";
  // Every port a stream registered at (the end may still send to an earlier
  // one while a stream moves).
  std::mutex ports_mutex;
  std::set<uint16_t> ports;
  auto out = [&](const sockaddr_in& to, const uint8_t* datagram, size_t length) {
    const uint8_t command = length > kHead ? datagram[8] >> 5 : 0;
    bool known;
    {
      std::lock_guard<std::mutex> lock(ports_mutex);
      known = ports.count(ntohs(to.sin_port)) != 0;
    }
    if (length <= kHead || length > kMaxDatagram || Be32(datagram) != kRoom ||
        Be32(datagram + 4) != kClient || (command != 1 && command != 2) || !known) {
      __builtin_trap();
    }
  };
  auto end =
      std::make_unique<mox_peer::ProbeEnd>(kRoom, kClient, down ? 300 : 0, secret, srtp, out);
  if (!end->ok()) __builtin_trap();  // the secret is usable
  CMoxSrtp client;
  if (protect && client.Init(secret) != 0) __builtin_trap();
  uint64_t given = 0;
  size_t at = 1;
  while (at + 3 <= size) {
    const uint8_t op = data[at];
    const size_t length = std::min<size_t>(data[at + 1] << 8 | data[at + 2], size - at - 3);
    const uint8_t* body = data + at + 3;
    at += 3 + length;
    const uint8_t role = op & 1;
    if (op & 2) {
      if (length < 2) continue;
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const uint16_t port = static_cast<uint16_t>(body[0] << 8 | body[1]);
      address.sin_port = htons(port);
      {
        std::lock_guard<std::mutex> lock(ports_mutex);
        ports.insert(port);
      }
      end->Registered(role, address);
      continue;
    }
    uint8_t datagram[kMaxDatagram + CMoxSrtp::kTagLength];
    if (length > kMaxDatagram) {
      end->FromClient(role, body, length);  // refused whole
      continue;
    }
    memcpy(datagram, body, length);
    int total = static_cast<int>(length);
    if (protect && length > kHead && datagram[8] >> 5 == 1) {
      int payload = total - static_cast<int>(kHead);
      if (client.kx_srtpProtect(datagram + kHead, &payload, sizeof(datagram) - kHead) == 0) {
        total = static_cast<int>(kHead) + payload;
      }
    }
    ++given;
    end->FromClient(role, datagram, static_cast<size_t>(total));
  }
  // The loop works off what the end gave its channels before they go.
  qvrtc::main_loop()->wait(qvutils::Function([] {}));
  const mox_peer::ProbeStats s = end->stats();
  if (s.up_packets > given || s.down_feedback > given) __builtin_trap();
  end.reset();  // no callback after this
  return 0;
}
