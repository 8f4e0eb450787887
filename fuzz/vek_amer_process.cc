// The mixer over random channel counts, rates, lengths, keys and samples.
#include <cstdlib>

#include "apa_fuzz_input.h"
#include "vek_amer_lib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint32_t channels = 1 + in.Byte() % 32;
  const uint32_t rate = 8000 + (in.Byte() % 41) * 1000;
  // 8 ms of samples plus 0 to 1020 more in steps of 4: 16000 Hz starts at 128.
  const uint32_t len = rate / 125 + in.Byte() * 4u;
  _APA_AUDIO_INFO_ info{channels, rate, 16, len, {}};
  _APA_MEM_TAB_ mem{};
  if (VEK_AMER_GetMemSize(&info, &mem) != 1) return 0;
  void* block = std::aligned_alloc(static_cast<size_t>(mem.alignment), mem.size);
  mem.base = block;
  void* h = nullptr;
  if (VEK_AMER_Create(&info, &mem, &h) == 1) {
    const int keys = in.Byte() % 10;
    for (int k = 0; k < keys; ++k) {
      const int32_t key = in.Byte() % 11;
      // Keys 3, 4 and 9 draw a full 32-bit value, the others a signed byte from -128 to 127.
      _APA_KEY_PARAM_ p{
          key, key == 3 || key == 4 || key == 9 ? in.Int32() : static_cast<int8_t>(in.Byte())};
      VEK_AMER_SetConfig(h, 1, &p, sizeof(p));
    }
    const int frames = 1 + in.Byte() % 6;
    std::vector<int16_t> x = in.Samples(len * channels * frames);
    // One output plane for each channel and one more behind them, reused by every frame.
    std::vector<int16_t> y(len * (channels + 1));
    for (int f = 0; f < frames; ++f) {
      const int16_t* ptrs[VEK_AMER_MAX_CHANNELS] = {};
      VEK_AMER_PROC_OUT out{};
      for (uint32_t c = 0; c < channels; ++c) {
        // Samples lie frame by frame, and channel by channel within a frame. With 2 channels of
        // 128 samples, frame 1 channel 1 starts at (1 * 2 + 1) * 128 = 384.
        ptrs[c] = x.data() + (size_t(f) * channels + c) * len;
        out.data[c] = y.data() + c * len;
      }
      // The extra plane follows the last channel's, so 32 channels use index 32 of out.data.
      out.data[channels] = y.data() + channels * len;
      VEK_AMER_Process(h, ptrs, sizeof(ptrs), &out, sizeof(out));
    }
  }
  std::free(block);
  return 0;
}
