// Noise reduction over random formats, keys (also out of range), record sizes
// and samples.
#include <cstdlib>

#include "apa_fuzz_input.h"
#include "vek_anr_lib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  static const uint32_t kRates[] = {8000, 16000, 32000, 48000, 44100};
  const uint32_t rate = kRates[in.Byte() % 5];
  static const uint32_t kMs[] = {10, 16, 20, 30, 40};
  uint32_t len;
  switch (in.Byte() % 3) {
    case 0:
      // Multiplying before dividing keeps the fraction until the end: 44100 Hz and 16 ms give 705
      // samples, cut down from 705.6.
      len = rate * kMs[in.Byte() % 5] / 1000;
      break;
    case 1:
      len = in.Byte() % 2 ? 1024 : 1152;
      break;
    default:
      // Any length from 0 to 4095, mostly ones that fit no whole number of milliseconds.
      len = static_cast<uint32_t>(in.Byte()) * 16 + in.Byte() % 16;
      break;
  }
  _APA_AUDIO_INFO_ info{1, rate, 16, len, {}};
  _APA_MEM_TAB_ mem{};
  if (VEK_ANR_GetMemSize(&info, &mem) != 1) return 0;
  const size_t align = static_cast<size_t>(mem.alignment);
  // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up: 100
  // bytes at alignment 64 become 128.
  void* block = std::aligned_alloc(align, (mem.size + align - 1) / align * align);
  mem.base = block;
  void* h = nullptr;
  if (VEK_ANR_Create(&info, &mem, &h) == 1) {
    const int keys = in.Byte() % 6;
    for (int k = 0; k < keys; ++k) {
      // Keys run from -1 to 4 and values from -2 to 6, so negative ones occur in both.
      _APA_KEY_PARAM_ p{in.Byte() % 6 - 1, in.Byte() % 9 - 2};
      VEK_ANR_SetConfig(h, 1, &p, sizeof(p));
    }
    const int frames = 1 + in.Byte() % 12;
    std::vector<int16_t> x = in.Samples(len * frames), y(len);
    for (int f = 0; f < frames; ++f) {
      VEK_ANR_PROC_IN rin{x.data() + f * len};
      VEK_ANR_PROC_OUT rout{y.data(), 0, {}};
      // When the byte drawn is a multiple of 16, the call states an output record of 8 bytes
      // instead of its real size.
      const int32_t out_size = in.Byte() % 16 == 0 ? 8 : sizeof(rout);
      VEK_ANR_Process(h, &rin, sizeof(rin), &rout, out_size);
      if (f == frames / 2) {
        _APA_KEY_PARAM_ p{in.Byte() % 4, in.Byte() % 3};
        VEK_ANR_SetConfig(h, 1, &p, sizeof(p));
      }
    }
  }
  std::free(block);
  return 0;
}
