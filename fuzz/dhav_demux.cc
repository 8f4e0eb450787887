// The DHAV core on bytes in pieces, with and without a callback: payloads
// lie in the input, the remaining count never grows past it.
#include "dhav_demux.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

namespace {

struct Span {
  const uint8_t* data;
  size_t size;
};

// Zero length gets no exemption: an empty payload must still point into the block or just at its
// end.
void Check(const DHAV_DEMUX_OUTPUT& o, const Span& s) {
  if (o.payload < s.data || o.payload + o.payload_length > s.data + s.size) abort();
}

}  // namespace

// Bit 0 of the first byte picks the callback and the other seven bits the piece size, from 1 to
// 3684 bytes. A piece is added every round while input lasts, whether or not the last one was
// consumed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool callback = data[0] & 1;
  const size_t cut = 1 + (data[0] >> 1) * 29u;
  Span span{};
  DHAV_DEMUX_PARAM p{};
  if (callback) {
    // The lambda captures nothing, so it converts to a plain function pointer and reaches span
    // through user; span is therefore set anew before each Process call.
    p.callback = [](DHAV_DEMUX_OUTPUT* o, void* user) { Check(*o, *static_cast<Span*>(user)); };
    p.user = &span;
  }
  if (DHAVDemux_GetMemSize(&p) != 0) abort();
  // Rounds up to whole 8-byte words: a size of 17 gives 3 words, 24 bytes.
  std::vector<uint64_t> memory((p.memory_size + 7) / 8);
  p.memory = memory.data();
  void* h = nullptr;
  if (DHAVDemux_Create(&p, &h) != 0) abort();
  std::vector<uint8_t> pending;
  size_t fed = 1;
  for (int guard = 0; guard < 100000 && (fed < size || !pending.empty()); ++guard) {
    if (fed < size) {
      const size_t n = cut < size - fed ? cut : size - fed;
      pending.insert(pending.end(), data + fed, data + fed + n);
      fed += n;
    }
    std::vector<uint8_t> block(pending);
    span = Span{block.data(), block.size()};
    DHAV_DEMUX_PROCESS io{block.data(), static_cast<uint32_t>(block.size()), 0, nullptr};
    const int32_t r = DHAVDemux_Process(h, &io);
    if (io.remaining > block.size()) abort();
    if (io.output != nullptr) Check(*io.output, span);
    const size_t before = pending.size();
    // Keeps the last io.remaining bytes: of 100 with 30 remaining, the first 70 go. The abort
    // above keeps this iterator from falling before begin().
    pending.erase(pending.begin(), pending.end() - io.remaining);
    if (r == DHAV_DEMUX_NEED_DATA && fed >= size) break;
    if (r != 0 && pending.size() == before && fed >= size) break;
  }
  DHAVDemux_Destroy(h);
  return 0;
}
