// JT/T 1078 packet runs through the engine in both layouts, with and
// without a callback; payloads lie inside the input.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "rtp_jt_demux.h"

namespace {

// The buffer of the current round. The callback reaches it through p.user, so it has to outlive
// the handle's use.
struct Span {
  const uint8_t* data;
  size_t size;
};

// An empty payload may point anywhere. In a 100-byte span, a payload at offset 90 may hold 10
// bytes, but 11 abort.
void Check(const RTPJT_DEMUX_OUTPUT& o, const Span& s) {
  if (o.payload_length > 0 &&
      (o.payload < s.data || o.payload + o.payload_length > s.data + s.size)) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  Span span{};
  RTPJT_DEMUX_PARAM p{};
  const uint32_t types[] = {98, 99, 6, 7, 19, 8};
  for (uint32_t t : types) p.payload_types[p.payload_type_count++] = t;
  p.variant_2019 = mode & 1;
  if (mode & 2) {
    // A lambda without captures converts to a plain function pointer, so the span travels through
    // user.
    p.callback = [](RTPJT_DEMUX_OUTPUT* o, void* user) { Check(*o, *static_cast<Span*>(user)); };
    p.user = &span;
  }
  RTPJTDemux_GetMemSize(&p);
  std::vector<uint64_t> memory((p.memory_size + 7) / 8);
  p.memory = memory.data();
  void* h = nullptr;
  if (RTPJTDemux_Create(&p, &h) != 0) abort();
  std::vector<uint8_t> rest(data + 1, data + size);
  for (int guard = 0; guard < 100000 && !rest.empty(); ++guard) {
    std::vector<uint8_t> buf(rest);
    // Set before the call, so that a callback made during it checks against this round's buffer.
    span = {buf.data(), buf.size()};
    RTPJT_DEMUX_PROCESS proc{};
    proc.data = buf.data();
    proc.length = static_cast<uint32_t>(buf.size());
    RTPJTDemux_Process(&proc, h);
    // Must come before the subtraction below, which would wrap if remaining were larger than the
    // buffer.
    if (proc.remaining > buf.size()) abort();
    if (proc.output != nullptr) Check(*proc.output, span);
    const size_t used = buf.size() - proc.remaining;
    // Without progress the same bytes would be offered again, so the run ends.
    if (used == 0) break;
    rest.erase(rest.begin(), rest.begin() + used);
  }
  return 0;
}
