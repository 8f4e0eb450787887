// The conference peer's media relay: each record is an operation byte and a
// 2-byte length with its bytes. Operations 0-3 are datagrams from one of
// four source ports (the relay's bounds are small, so tables fill, streams
// are evicted and move); 4 subscribes or unsubscribes a list of client ids
// (the first bytes pick the kind and the flag); 5 names the room's sharer;
// 6 moves the clock. What the relay hands on must be a datagram it received
// at most 1500 bytes long.
#include "tests/mox_peer/media_relay.h"

#include <arpa/inet.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mox_peer::RelayOptions options;
  options.max_streams = 6;
  options.max_subscriptions = 4;
  options.idle_ms = 100;
  options.loss = 0.25;
  mox_peer::MediaRelay relay(options);
  uint64_t now_ms = 0;
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t op = data[at] % 7;
    const size_t length = std::min<size_t>(data[at + 1] << 8 | data[at + 2], size - at - 3);
    const uint8_t* body = data + at + 3;
    at += 3 + length;
    if (op < 4) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      from.sin_port = htons(static_cast<uint16_t>(1000 + op));
      relay.Handle(from, body, length, now_ms,
                   [&](const sockaddr_in&, const uint8_t* out, size_t out_length) {
                     if (out_length != length || out_length <= 9 || memcmp(out, body, 8) != 0 ||
                         memcmp(out + 9, body + 9, length - 9) != 0) {
                       __builtin_trap();
                     }
                   });
    } else if (op == 4 && length >= 10) {
      std::vector<uint32_t> ids;
      for (size_t i = 10; i + 4 <= length; i += 4) ids.push_back(Be32(body + i));
      relay.Subscribe(Be32(body), Be32(body + 4), ids, body[8] % 9, body[9] & 1);
    } else if (op == 5 && length >= 8) {
      relay.SetSharer(Be32(body), Be32(body + 4));
    } else if (op == 6 && length >= 1) {
      now_ms += body[0];
    }
  }
  const mox_peer::RelayStats s = relay.stats();
  if (s.received != s.registrations + s.relayed + s.short_datagrams + s.bad_commands +
                        s.unregistered + s.foreign_room + s.unrouted + s.refused) {
    __builtin_trap();
  }
  return 0;
}
