// Level control over random keys, buffer lengths and samples.
#include <algorithm>
#include <cstdlib>

#include "apa_fuzz_input.h"
#include "vek_alc_lib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  static const uint32_t kRates[] = {8000, 16000, 22050, 32000, 44100, 48000};
  // The length runs from 64 to 4144 samples in steps of 16.
  _APA_AUDIO_INFO_ info{1, kRates[in.Byte() % 6], 16, 64u + in.Byte() * 16u, {}};
  _APA_MEM_TAB_ mem{};
  if (VEK_ALC_GetMemSize(&info, &mem) != 1) return 0;
  void* block = std::aligned_alloc(static_cast<size_t>(mem.alignment), 128);
  mem.base = block;
  void* h = nullptr;
  if (VEK_ALC_Create(&info, &mem, &h) == 1) {
    const int calls = 1 + in.Byte() % 8;
    for (int c = 0; c < calls; ++c) {
      _APA_KEY_PARAM_ p{in.Byte() % 5, static_cast<int8_t>(in.Byte())};
      VEK_ALC_SetConfig(h, 1, &p, sizeof(p));
      // Gives 0 to 16383 bytes, odd counts included, since the low six bits come from their own
      // byte.
      const int32_t in_bytes = (in.Byte() << 6) | in.Byte() % 64;
      // The output length differs from the input length by -4 to +11 bytes, so it can be shorter,
      // and negative when the input is under 4 bytes.
      const int32_t out_bytes = in_bytes + in.Byte() % 16 - 4;
      // Half the byte count plus one sample covers an odd length: 5 bytes get 3 samples. The clamp
      // keeps a negative length from becoming a huge size.
      std::vector<int16_t> x = in.Samples(static_cast<size_t>(std::max(in_bytes, 0)) / 2 + 1);
      std::vector<int16_t> y(static_cast<size_t>(std::max(out_bytes, 0)) / 2 + 1);
      VEK_ALC_Process(h, x.data(), in_bytes, y.data(), out_bytes);
    }
  }
  std::free(block);
  return 0;
}
