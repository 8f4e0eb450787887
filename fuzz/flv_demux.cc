// The FLV core on bytes in pieces: it must never claim more than it was
// given, and every payload must lie in the input (or be its parameter
// buffer).
#include "flv_demux.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

// Feeds the FLV core a growing buffer. Each round appends at most one piece of the input, runs the
// core over the bytes still pending, checks what it returned and keeps only the tail it left over.
// The first input byte sets the piece size, from 1 to 3316 bytes, and is not part of the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cut = 1 + data[0] * 13u;
  FLV_DEMUX_PARAM p{};
  if (FLVDemux_GetMemSize(&p) != 0) abort();
  std::vector<uint64_t> memory((p.memory_size + 7) / 8);
  p.memory = memory.data();
  void* h = nullptr;
  if (FLVDemux_Create(&p, &h) != 0) abort();
  std::vector<uint8_t> pending;
  size_t fed = 1;
  for (int guard = 0; guard < 100000 && (fed < size || !pending.empty()); ++guard) {
    if (fed < size) {
      const size_t n = cut < size - fed ? cut : size - fed;
      pending.insert(pending.end(), data + fed, data + fed + n);
      fed += n;
    }
    // A copy of exactly the pending length lets the address sanitizer catch a read past it.
    std::vector<uint8_t> block(pending);
    FLV_DEMUX_PROCESS io{block.data(), static_cast<uint32_t>(block.size()), 0, nullptr};
    const int32_t r = FLVDemux_Process(&io, h);
    if (io.remaining > block.size()) abort();
    if (io.output != nullptr) {
      const FLV_DEMUX_OUTPUT& o = *io.output;
      const uint8_t* end = o.payload + o.payload_length;
      const bool in_input = o.payload >= block.data() && end <= block.data() + block.size();
      const uint8_t* mem = static_cast<const uint8_t*>(p.memory);
      const bool in_core = o.payload >= mem && end <= mem + p.memory_size;
      if (!in_input && !in_core) abort();
    }
    // The remaining count names the tail to offer again: of 100 bytes with 30 remaining, the first
    // 70 go.
    pending.erase(pending.begin(), pending.end() - io.remaining);
    if ((r == FLV_DEMUX_E_NEED_DATA || r == FLV_DEMUX_E_NOT_FLV) && fed >= size) break;
  }
  return 0;
}
