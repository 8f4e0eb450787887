// The loopback conference peer's readers: the first byte picks the
// dispatcher reader (a TCP byte stream of queries), the signalling receive
// path after decryption (records as in cmd_bs_udp_receive) or the JSON
// request handler (texts cut at NULs, from a client that joined a room).
#include "tests/mox_peer/conference_peer.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "libmox/src/mox_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mox::SetLogLevel(MOX_LOG_LEVEL_ERROR);
  // One peer for the whole run: it holds sockets and threads.
  static mox_peer::ConferencePeer* peer =
      new mox_peer::ConferencePeer(mox_peer::ConferenceConfig{});
  if (size == 0 || !peer->ok()) return 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      std::string held = input;
      std::string answers;
      mox_peer::TakeDispatcherQueries(held,
                                      [&](const std::string& request) { answers += request; });
      if (held.size() > input.size()) __builtin_trap();
      break;
    }
    case 1:
      peer->FeedPlain(input);
      break;
    default:
      peer->FeedJson(input);
      break;
  }
  return 0;
}
