// The legacy group/block core: the first 40 bytes are the stream header,
// the rest arrives in pieces. Payloads lie in the input.
#include "vek_demux.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One byte for the piece size and 40 for the stream header must be there, plus whatever follows.
  if (size < 41) return 0;
  // Pieces are 1 to 5866 bytes long, fixed for the whole run by the first byte.
  const size_t cut = 1 + data[0] * 23u;
  VEK_DEMUX_PARAM p{};
  if (VEKDemux_GetMemSize(&p) != 0) abort();
  // Words of 64 bits give the memory 8-byte alignment, rounded up: 100 bytes take 13 words.
  std::vector<uint64_t> memory((p.memory_size + 7) / 8);
  std::vector<uint8_t> header(data + 1, data + 41);
  p.memory = memory.data();
  p.header = header.data();
  void* h = nullptr;
  if (VEKDemux_Create(&p, &h) != 0) return 0;
  std::vector<uint8_t> pending;
  size_t fed = 41;
  for (int guard = 0; guard < 100000 && (fed < size || !pending.empty()); ++guard) {
    if (fed < size) {
      const size_t n = cut < size - fed ? cut : size - fed;
      pending.insert(pending.end(), data + fed, data + fed + n);
      fed += n;
    }
    // An exact-size copy, against which the returned payload range is checked below.
    std::vector<uint8_t> block(pending);
    VEK_DEMUX_PROCESS io{block.data(), static_cast<uint32_t>(block.size()), 0, 0, nullptr};
    if (VEKDemux_Process(&io, h) != 0) abort();
    if (io.remaining > block.size()) abort();
    if (io.output != nullptr) {
      const VEK_DEMUX_OUTPUT& o = *io.output;
      if (o.payload < block.data() || o.payload + o.payload_length > block.data() + block.size()) {
        abort();
      }
    }
    const size_t before = pending.size();
    // Only the unread tail is kept: 10 bytes pending with 3 remaining drop the first 7. The check
    // on remaining above keeps this range valid.
    pending.erase(pending.begin(), pending.end() - io.remaining);
    // With no input left and nothing consumed, another round would see the same bytes.
    if (pending.size() == before && fed >= size) break;
  }
  return 0;
}
