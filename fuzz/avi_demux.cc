// The AVI core on a fuzzed file (through a memfd): every frame is read with
// seeks asked for by the input's first byte; the frame must lie in the
// frame buffer.
#include "avi_demux.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t control = data[0];
  const int fd = memfd_create("avi_fuzz", 0);
  if (fd < 0) return 0;
  if (write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) abort();
  _AVIDEMUX_PARAM_ p{};
  snprintf(p.file_path, sizeof(p.file_path), "/proc/self/fd/%d", fd);
  if (AVIDEMUX_GetMemSize(&p) == 0 && p.instance_size < (64u << 20)) {
    std::vector<uint64_t> memory((p.instance_size + 7) / 8);
    std::vector<uint8_t> frame(p.frame_buffer_size);
    p.instance_memory = memory.data();
    p.frame_buffer = frame.data();
    void* h = nullptr;
    if (AVIDEMUX_Create(&p, &h) == 0) {
      for (int i = 0; i < 400; ++i) {
        p.seek_mode = i == 2 ? control % 4 : 0;
        p.seek_frame = control >> 2;
        p.seek_time = (control >> 2) * 40u;
        const uint32_t r = AVIDEMUX_Process(&p, h);
        if (r == 0 && p.frame_length > frame.size()) abort();
        if (p.end_flag) break;
      }
      AVIDEMUX_Detroy(h);
    }
  }
  close(fd);
  return 0;
}
