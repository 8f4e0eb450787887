// ASF streams through the ASF engine, fed in pieces as its callers feed it;
// payloads lie inside the input and nothing more is consumed than given.
#include "asf_demux.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

// Plays the engine's caller over one input: byte 0 sets the piece size and the rest is the stream.
// Each round hands over a copy of the unconsumed bytes, checks the payload's bounds and drops what
// was consumed. New bytes are added only after a round that makes no progress, so output still
// held is drained first.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Runs from 1 (data[0] = 0) to 1276 (data[0] = 255); it is never zero, so fed always advances.
  const size_t step = 1 + data[0] * 5;
  alignas(8) uint8_t memory[ASF_DEMUX_INSTANCE_SIZE];
  ASF_DEMUX_PARAM p{};
  p.mode = 1;
  ASFDemux_GetMemSize(&p);
  p.memory = memory;
  void* h = nullptr;
  if (ASFDemux_Create(&p, &h) != 0) abort();
  std::vector<uint8_t> pending;
  size_t fed = 1;
  // A round with output but nothing consumed neither feeds nor ends the loop, so only guard bounds
  // such a run.
  for (int guard = 0; guard < 200000; ++guard) {
    std::vector<uint8_t> buf(pending);
    if (buf.empty()) buf.push_back(0);
    ASF_DEMUX_PROCESS proc{};
    proc.data = buf.data();
    proc.length = static_cast<uint32_t>(pending.size());
    const int32_t r = ASFDemux_Process(&proc, h);
    if (r == static_cast<int32_t>(ASF_DEMUX_END)) break;
    if (proc.remaining > pending.size()) abort();
    if (proc.output != nullptr) {
      const ASF_DEMUX_OUTPUT& o = *proc.output;
      if (o.payload_length > 0 &&
          (o.payload < buf.data() || o.payload + o.payload_length > buf.data() + pending.size())) {
        abort();
      }
    }
    const size_t used = pending.size() - proc.remaining;
    pending.erase(pending.begin(), pending.begin() + used);
    if (used == 0 && (r != 0 || proc.output == nullptr)) {
      if (fed >= size) break;
      const size_t n = step < size - fed ? step : size - fed;
      pending.insert(pending.end(), data + fed, data + fed + n);
      fed += n;
    }
  }
  return 0;
}
