// RTMP chunk streams through the RTMP engine with a chunk size from the
// first bytes, with and without a callback; outputs stay inside the output
// buffer and nothing more is consumed than given.
#include "rtmp_demux.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  RTMP_DEMUX_PARAM p{};
  p.chunk_size = (data[0] << 8 | data[1]) % 5000;
  if (data[2] & 1) {
    p.callback = [](RTMPDEMUX_OUTPUT* o, void*) {
      if (o->length > RTMP_DEMUX_BUFFER_SIZE) abort();
    };
  }
  RTMPDemux_GetMemSize(&p);
  static std::unique_ptr<uint64_t[]> memory(new uint64_t[(RTMP_DEMUX_MEM_SIZE + 7) / 8]);
  p.memory = memory.get();
  void* h = nullptr;
  if (RTMPDemux_Create(&p, &h) != 0) abort();
  std::vector<uint8_t> rest(data + 3, data + size);
  for (int guard = 0; guard < 100000; ++guard) {
    std::vector<uint8_t> buf(rest);
    if (buf.empty()) buf.push_back(0);
    RTMP_DEMUX_PROCESS proc{};
    proc.data = buf.data();
    proc.length = static_cast<uint32_t>(rest.size());
    const int32_t r = RTMPDemux_Process(&proc, h);
    if (proc.remaining > rest.size()) abort();
    if (proc.output != nullptr && proc.output->length > RTMP_DEMUX_BUFFER_SIZE) abort();
    const size_t used = rest.size() - proc.remaining;
    rest.erase(rest.begin(), rest.begin() + used);
    if (used == 0 && (r != 0 || proc.output == nullptr)) break;
  }
  return 0;
}
