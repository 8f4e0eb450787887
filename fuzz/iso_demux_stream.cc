// The MP4 core in stream mode on fuzzed bytes in pieces (sizes from the
// first byte), with a seek asked for once random access is possible: it
// must never report more remaining bytes than it was given, and every frame
// must lie in its own memory or in the input.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "iso_demux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cut = 1 + data[0] * 7u;
  _ISO_DEMUX_PARAM_ p{};
  p.stream_type = ISO_STREAM_PUSH;
  if (ISODemux_GetMemSize(&p) != 0) abort();
  static std::vector<uint64_t>* memory = new std::vector<uint64_t>((p.memory_size + 7) / 8);
  p.memory = memory->data();
  void* h = nullptr;
  if (ISODemux_Create(&p, &h) != 0) abort();
  const uint8_t* mem = static_cast<const uint8_t*>(p.memory);
  std::vector<uint8_t> pending;
  size_t fed = 1;
  bool seeked = false;
  // One copy of the pending bytes, reused: a call that takes nothing costs
  // no allocation.
  std::vector<uint8_t> block;
  for (int guard = 0; guard < 20000 && (fed < size || !pending.empty()); ++guard) {
    if (fed < size) {
      const size_t n = cut < size - fed ? cut : size - fed;
      pending.insert(pending.end(), data + fed, data + fed + n);
      fed += n;
    }
    block.assign(pending.begin(), pending.end());
    _ISO_DEMUX_PROCESS_ io{};
    io.buffer = block.data();
    io.size = static_cast<uint32_t>(block.size());
    const uint32_t r = ISODemux_Process(&io, h);
    if (io.remaining > block.size()) abort();
    if (io.output != nullptr && io.output->data != nullptr) {
      const uint8_t* d = io.output->data;
      const uint8_t* end = d + io.output->length;
      const bool in_input = d >= block.data() && end <= block.data() + block.size();
      const bool in_core = d >= mem && end <= mem + p.memory_size;
      if (!in_input && !in_core) abort();
    }
    pending.erase(pending.begin(), pending.end() - io.remaining);
    if (io.random_access && !seeked) {
      seeked = true;
      _ISO_DEMUX_PROCESS_ s{};
      s.seek_mode = 1 + (data[0] & 1);
      s.seek_frame = data[0] >> 4;
      s.seek_time = data[0] * 10u;
      ISODemux_Process(&s, h);
    }
    if (r == ISO_DEMUX_NEED_DATA && fed >= size) break;
  }
  ISODemux_Destroy(h);
  return 0;
}
