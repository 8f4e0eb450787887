// The hardware decoders' handling of an access unit: the parameter sets a
// key frame carries, and the in-place rewrite from Annex-B into
// length-prefixed units. The first byte picks the codec (bit 0) and whether
// the frame is a key frame (bit 1); the rest is the frame. A rewrite must
// stay inside the frame and its length prefixes must tile what it gives.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "system_log.h"
#include "vt_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  static const bool quiet = [] {
    qv::hwd::SetSystemLogHookForTest([](const std::string&) {});
    return true;
  }();
  (void)quiet;
  const bool hevc = (data[0] & 1) != 0, key = (data[0] & 2) != 0;
  std::vector<uint8_t> frame(data + 1, data + size);
  const uint32_t n = static_cast<uint32_t>(frame.size());
  qv::hwd::ParameterSets sets;
  if (hevc ? qv::hwd::FindH265ParameterSets(frame.data(), n, &sets)
           : qv::hwd::FindH264ParameterSets(frame.data(), n, &sets)) {
    size_t total = 0;
    for (const auto& s : sets) total += s.size();
    if (sets.size() != (hevc ? 3u : 2u) || total > n) abort();
  }
  uint32_t start = 0, length = 0;
  if (qv::hwd::RewriteToLengthPrefixed(hevc, frame.data(), n, key, &start, &length)) {
    if (uint64_t{start} + length != n || length < 4) abort();
    for (uint32_t at = start; at < n;) {
      if (n - at < 4) abort();
      const uint32_t unit = uint32_t{frame[at]} << 24 | uint32_t{frame[at + 1]} << 16 |
                            uint32_t{frame[at + 2]} << 8 | frame[at + 3];
      if (unit > n - at - 4) abort();
      at += 4 + unit;
    }
  }
  return 0;
}
