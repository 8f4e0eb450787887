// A received media payload through SRTP unprotection, as the session client
// keys it (index 0, no replay refusal). A packet that authenticates shrinks
// by the tag; nothing is read or written past the packet.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "libmox/src/mox_log.h"
#include "libmox/src/mox_srtp.h"

namespace {

CMoxSrtp& Srtp() {
  static CMoxGoldSrtp library;
  static CMoxSrtp* srtp = [] {
    auto* s = new CMoxSrtp();
    // A fixed key of this harness: the corpus holds packets protected with it.
    std::string secret = "WbTBosdVUZqEb6Htqhn+m3z7wUh4RJVR8nE15GbN";
    if (s->Init(secret) != 0) abort();
    return s;
  }();
  return *srtp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mox::SetLogLevel(0);
  CMoxSrtp& srtp = Srtp();
  if (size > 1 << 16) return 0;
  std::vector<uint8_t> packet(data, data + size);
  int len = static_cast<int>(size);
  if (srtp.kx_srtpUnProtect(packet.data(), &len) == 0) {
    if (len != static_cast<int>(size) - CMoxSrtp::kTagLength) abort();
    // What unprotected protects back to the same bytes.
    std::vector<uint8_t> again(packet.begin(), packet.begin() + len);
    again.resize(size);
    int again_len = len;
    if (srtp.kx_srtpProtect(again.data(), &again_len, again.size()) != 0) abort();
    if (again_len != static_cast<int>(size) || !std::equal(again.begin(), again.end(), data)) {
      abort();
    }
  }
  return 0;
}
