// Program and transport streams through the PS/TS engine. The first byte
// picks PS or TS, callback or one unit per call, expected stream types and
// where the input is cut; the engine must never claim more than it was given.
#include "mpeg2_demux.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <vector>

namespace {

void Check(const MPEG2_DEMUX_OUTPUT& o, const uint8_t* data, size_t size) {
  if (o.payload_length > 0 && (o.payload < data || o.payload + o.payload_length > data + size)) {
    abort();
  }
}

struct Span {
  const uint8_t* data;
  size_t size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const size_t cut = data[1] * 7 + 1;
  MPEG2_DEMUX_PARAM p{};
  p.system_type = (mode & 1) ? MPEG2_SYSTEM_TS : MPEG2_SYSTEM_PS;
  p.max_streams = 1 + (mode >> 3) % 16;
  p.video_stream_type = (mode & 4) ? 0x1B : 0;
  p.audio_stream_type = (mode & 4) ? 0x0F : 0;
  Span span{};
  if (mode & 2) {
    p.callback = [](MPEG2_DEMUX_OUTPUT* o, void* user) {
      const Span* s = static_cast<const Span*>(user);
      Check(*o, s->data, s->size);
    };
    p.user = &span;
  }
  if (MPEG2Demux_GetMemSize(&p) != 0) abort();
  std::unique_ptr<uint64_t[]> memory(new uint64_t[(p.memory_size + 7) / 8]);
  p.memory = memory.get();
  void* h = nullptr;
  if (MPEG2Demux_Create(&p, &h) != 0) abort();
  // The input arrives in pieces; what the engine leaves is passed again.
  std::vector<uint8_t> pending;
  size_t fed = 2;
  for (int guard = 0; guard < 100000; ++guard) {
    if (fed < size) {
      const size_t n = cut < size - fed ? cut : size - fed;
      pending.insert(pending.end(), data + fed, data + fed + n);
      fed += n;
    }
    std::vector<uint8_t> buf(pending);
    MPEG2_DEMUX_PROCESS proc{};
    proc.data = buf.empty() ? reinterpret_cast<uint8_t*>(&proc) : buf.data();
    proc.length = static_cast<uint32_t>(buf.size());
    span = {proc.data, buf.size()};
    MPEG2Demux_Process(&proc, h);
    if (proc.remaining > buf.size()) abort();
    if (proc.output != nullptr) Check(*proc.output, proc.data, buf.size());
    const size_t used = buf.size() - proc.remaining;
    pending.erase(pending.begin(), pending.begin() + used);
    if (used == 0 && fed >= size) break;
  }
  return 0;
}
