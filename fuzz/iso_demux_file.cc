// The MP4 core in file mode on a fuzzed file (through a memfd): frames are
// read with a small output buffer that grows on request, with seeks asked
// for by the input's first byte; every frame must lie in the buffer.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "iso_demux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t control = data[0];
  const int fd = memfd_create("iso_fuzz", 0);
  if (fd < 0) return 0;
  if (write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) abort();
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  _ISO_DEMUX_PARAM_ p{};
  p.file_path = path;
  if (ISODemux_GetMemSize(&p) == 0 && p.memory_size < (64u << 20)) {
    std::vector<uint64_t> memory((p.memory_size + 7) / 8);
    p.memory = memory.data();
    void* h = nullptr;
    if (ISODemux_Create(&p, &h) == 0) {
      std::vector<uint8_t> buffer(256);
      for (int i = 0; i < 400; ++i) {
        _ISO_DEMUX_PROCESS_ io{};
        io.buffer = buffer.data();
        io.size = static_cast<uint32_t>(buffer.size());
        if (i == 3 && (control & 3) != 0) {
          io.seek_mode = control & 3;
          io.seek_frame = control >> 2;
          io.seek_time = (control >> 2) * 40u;
        }
        const uint32_t r = ISODemux_Process(&io, h);
        if (r == ISO_DEMUX_E_BUFFER) {
          if (buffer.size() >= (1u << 20)) break;
          buffer.resize(buffer.size() * 4);
          continue;
        }
        if (r == ISO_DEMUX_E_END) break;
        if (r == 0 && io.output != nullptr) {
          const _ISO_DEMUX_OUTPUT_& o = *io.output;
          if (o.data != buffer.data() || o.length > buffer.size()) abort();
        }
      }
      ISODemux_Destroy(h);
    }
  }
  close(fd);
  return 0;
}
