// Howling suppression over random formats, keys (also out of range), record
// sizes and samples, with tones that make notches come and go.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "apa_fuzz_input.h"
#include "vek_hs_lib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  static const uint32_t kFormats[][2] = {{8000, 80},    {8000, 320},   {16000, 128}, {16000, 160},
                                         {16000, 448},  {16000, 1152}, {32000, 256}, {32000, 480},
                                         {32000, 1280}, {48000, 384},  {48000, 480}, {48000, 1024},
                                         {48000, 1920}, {44100, 480},  {16000, 300}};
  const auto& fmt = kFormats[in.Byte() % 15];
  _APA_AUDIO_INFO_ info{1, fmt[0], 16, fmt[1], {}};
  _APA_MEM_TAB_ mem{};
  if (VEK_HS_GetMemSize(&info, &mem) != 1) return 0;
  const size_t align = static_cast<size_t>(mem.alignment);
  void* block = std::aligned_alloc(align, (mem.size + align - 1) / align * align);
  mem.base = block;
  void* h = nullptr;
  if (VEK_HS_Create(&info, &mem, &h) == 1) {
    // Draws one key and value from the input and applies them to h, which it captures by
    // reference, so it may run only once Create has succeeded.
    auto set = [&] {
      // Keys run from 0x0FFF to 0x1007.
      _APA_KEY_PARAM_ p{0x1000 + in.Byte() % 9 - 1, 0};
      // Four value ranges, each with its own scale: -1 to 1, 12287 to 12291, 0 to 29, and
      // multiples of 9 up to 2295.
      switch (in.Byte() % 4) {
        case 0:
          p.value = in.Byte() % 3 - 1;
          break;
        case 1:
          p.value = 12287 + in.Byte() % 5;
          break;
        case 2:
          p.value = in.Byte() % 30;
          break;
        default:
          p.value = static_cast<int32_t>(in.Byte()) * 9;
          break;
      }
      VEK_HS_SetConfig(h, 1, &p, sizeof(p));
    };
    const int keys = in.Byte() % 6;
    for (int k = 0; k < keys; ++k) set();
    const uint32_t len = fmt[1];
    const int frames = 1 + in.Byte() % 24;
    // The tone lies between 50 and 23000 Hz; above half the sample rate it folds back to a lower
    // frequency.
    const double tone = 50 + in.Byte() * 90.0;
    const double amp = in.Byte() * 120.0;
    std::vector<int16_t> x = in.Samples(len * frames), y(len);
    for (size_t i = 0; i < x.size(); ++i) {
      // The noise is cut to a quarter, -8192 to 8191, so the tone can dominate it. With an
      // amplitude of up to 30600 the sum can pass the 16-bit range, and converting such a double
      // without the clamp would be undefined.
      const double v = x[i] / 4 + amp * std::sin(2 * M_PI * tone * i / fmt[0]);
      x[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));  // a loud tone clips
    }
    // The record outlives the loop, so what one call leaves in its other fields is still there at
    // the next; only data is set again.
    VEK_HS_PROC_OUT rout{};
    for (int f = 0; f < frames; ++f) {
      VEK_HS_PROC_IN rin{x.data() + f * len};
      rout.data = y.data();
      const int32_t out_size = in.Byte() % 16 == 0 ? 16 : sizeof(rout);
      VEK_HS_Process(h, &rin, sizeof(rin), &rout, out_size);
      // Settings change after frames 4, 9, 14 and 19, as far as the run gets.
      if (f % 5 == 4) set();
    }
  }
  std::free(block);
  return 0;
}
