// Any byte string as generic NACK items: what parses builds back into items
// that parse to the same numbers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libqvrtc/src/nack_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint16_t> seqs;
  if (!qvrtc::NackCompoundPacket::parse(data, size, seqs)) {
    if (size % 4 == 0 || !seqs.empty()) abort();
    return 0;
  }
  std::vector<uint8_t> out(size * 4 + 4);
  std::vector<uint16_t> sorted = seqs;
  const int n = qvrtc::NackCompoundPacket::build(sorted, out.data(), out.size());
  if (n < 0 || n % 4 != 0) abort();
  std::vector<uint16_t> back;
  if (!qvrtc::NackCompoundPacket::parse(out.data(), static_cast<size_t>(n), back)) abort();
  std::sort(seqs.begin(), seqs.end());
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
  std::sort(back.begin(), back.end());
  if (back != seqs) abort();
  // Too little room is refused, never overrun.
  if (n >= 4) {
    std::vector<uint16_t> again = seqs;
    if (qvrtc::NackCompoundPacket::build(again, out.data(), static_cast<size_t>(n - 1)) != -8) {
      abort();
    }
  }
  return 0;
}
