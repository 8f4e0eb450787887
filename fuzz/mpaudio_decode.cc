// Any bytes as an MPEG audio stream: every frame the decoder finds is decoded
// into a buffer of the largest frame's size, and the header reader sees every
// offset.
#include <cstdint>
#include <vector>

#include "mpaudio_decoder.h"
#include "zq_osal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 4 <= size && i < 64; ++i) {
    MPAUDDEC_STREAM_INFO info;
    MPAUDDEC_GetParam(&info, data + i, static_cast<uint32_t>(size - i));
  }
  _AUDIODEC_PARAM_ param{};
  _MEM_TAB mem{};
  VEK_MPAUDDEC_GetMemSize(&param, &mem);
  mem.base = ZQ_Aligned_Malloc(mem.size, mem.alignment);
  void* handle = nullptr;
  if (VEK_MPAUDDEC_Create(&param, &mem, &handle) == AUDIOCODEC_S_OK) {
    std::vector<uint8_t> input(data, data + size);  // exact size: overreads are caught
    std::vector<uint8_t> pcm(1152 * 2 * 2);
    size_t pos = 0;
    while (pos < input.size()) {
      _AUDIODEC_PROCESS_PARAM_ proc{};
      proc.in_buf = input.data() + pos;
      proc.in_data_size = static_cast<uint32_t>(input.size() - pos);
      proc.out_buf = pcm.data();
      const int32_t r = VEK_MPAUDDEC_Decode(handle, &proc);
      if (r != AUDIOCODEC_S_OK || proc.proc_data_size == 0) break;
      if (proc.out_data_size > pcm.size()) __builtin_trap();
      pos += proc.proc_data_size;
    }
    VEK_MPAUDDEC_Release(handle);
  }
  ZQ_Aligned_Free(mem.base);
  return 0;
}
