// Any byte string as a G.722.1 stream: the first byte picks the rate and
// the call length, the rest goes to the decoder call by call.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "g7221_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint32_t kRates[] = {16000, 24000, 32000, 16000};
  _AUDIODEC_PARAM_ param{};
  param.param[0] = kRates[data[0] & 3];
  param.param[2] = (data[0] >> 2) & 1;
  _MEM_TAB mem{};
  if (VEK_G722DEC_GetMemSize(&param, &mem) != 1) return 0;
  void* block = std::aligned_alloc(mem.alignment,
                                   (mem.size + mem.alignment - 1) / mem.alignment * mem.alignment);
  mem.base = block;
  void* handle = nullptr;
  if (VEK_G722DEC_Create(&param, &mem, &handle) == 1) {
    std::vector<uint8_t> in(data + 1, data + size);
    std::vector<uint8_t> pcm(1280);
    size_t pos = 0;
    for (;;) {
      _AUDIODEC_PROCESS_PARAM_ proc{};
      proc.in_buf = in.data() + pos;
      proc.in_data_size = static_cast<uint32_t>(in.size() - pos);
      proc.out_buf = pcm.data();
      if (VEK_G722DEC_Decode(handle, &proc) != 1) break;
      if (proc.proc_data_size == 0 || proc.out_data_size > pcm.size()) std::abort();
      for (size_t i = 0; i < proc.out_data_size; i += 2) {
        if (pcm[i] & 3) std::abort();
      }
      pos += proc.proc_data_size;
    }
  }
  std::free(block);
  return 0;
}
