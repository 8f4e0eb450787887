// Any byte string as a G.726 stream: the first byte picks the rate and the
// frame length, the rest is fed to the decoder frame by frame, with resets
// where a frame's first byte asks for one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "g726_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint32_t kRates[] = {16000, 24000, 32000, 40000};
  static const uint32_t kSamples[] = {0, 1, 7, 160, 320, 4096, 4097, 0xFFFFFFFFu};
  _AUDIODEC_PARAM_ param{};
  param.param[0] = kRates[data[0] & 3];
  param.param[1] = kSamples[(data[0] >> 2) & 7];
  _MEM_TAB mem{};
  if (VEK_G726DEC_GetMemSize(&param, &mem) != 1) return 0;
  void* block = std::aligned_alloc(mem.alignment,
                                   (mem.size + mem.alignment - 1) / mem.alignment * mem.alignment);
  mem.base = block;
  void* handle = nullptr;
  if (VEK_G726DEC_Create(&param, &mem, &handle) == 1) {
    std::vector<uint8_t> in(data + 1, data + size);
    std::vector<uint8_t> pcm(2 * G726_MAX_FRAME_SAMPLES);
    size_t pos = 0;
    for (;;) {
      _AUDIODEC_PROCESS_PARAM_ proc{};
      proc.in_buf = in.data() + pos;
      proc.in_data_size = static_cast<uint32_t>(in.size() - pos);
      proc.out_buf = pcm.data();
      proc.g726dec_reset = pos < in.size() && (in[pos] & 0x80) != 0;
      if (VEK_G726DEC_Decode(handle, &proc) != 1) break;
      if (proc.proc_data_size == 0 || proc.out_data_size > pcm.size()) std::abort();
      pos += proc.proc_data_size;
    }
  }
  std::free(block);
  return 0;
}
