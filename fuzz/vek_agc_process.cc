// Gain control over random formats, keys (also out of range) and samples.
#include <cstdlib>

#include "apa_fuzz_input.h"
#include "vek_agc_lib.h"

namespace {

// -128..255: covers every key's range (-90..0 up to the activity level's 0..200) and both sides.
int32_t KeyValue(FuzzInput& in) {
  // Reads two input bytes in a fixed order: the first gives the magnitude, the parity of the
  // second picks the shift. Bytes 200 and 1 give 72, bytes 200 and 2 give 200.
  const int32_t v = in.Byte();
  return in.Byte() % 2 ? v - 128 : v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  static const uint32_t kRates[] = {8000, 16000, 32000, 48000};
  const uint32_t rate = kRates[in.Byte() % 4];
  uint32_t len;
  switch (in.Byte() % 4) {
    case 0:
      // One to four blocks of 10 ms: at 16000 Hz a block is 160 samples, so len is 160 to 640. The
      // next case does the same with 8 ms blocks, 128 samples at that rate.
      len = rate / 100 * (1 + in.Byte() % 4);
      break;
    case 1:
      len = rate / 125 * (1 + in.Byte() % 4);
      break;
    case 2:
      len = rate == 48000 ? 1024 : (rate == 32000 ? 1152 : 480);
      break;
    default:
      // Multiples of 8 from 0 to 2040, so a zero length also reaches the size query.
      len = static_cast<uint32_t>(in.Byte()) * 8;
      break;
  }
  _APA_AUDIO_INFO_ info{1, rate, 16, len, {}};
  _APA_MEM_TAB_ mem{};
  if (VEK_AGC_GetMemSize(&info, &mem) != 1) return 0;
  void* block = std::aligned_alloc(static_cast<size_t>(mem.alignment), mem.size);
  mem.base = block;
  void* h = nullptr;
  if (VEK_AGC_Create(&info, &mem, &h) == 1) {
    const int keys = in.Byte() % 8;
    for (int k = 0; k < keys; ++k) {
      // Braces evaluate left to right, so the key byte is read before the value bytes and an input
      // replays the same way.
      _APA_KEY_PARAM_ p{in.Byte() % 10, KeyValue(in)};
      VEK_AGC_SetConfig(h, 1, &p, sizeof(p));
    }
    const int frames = 1 + in.Byte() % 8;
    std::vector<int16_t> x = in.Samples(len * frames), y(len);
    for (int f = 0; f < frames; ++f) {
      VEK_AGC_PROC_IN rin{x.data() + f * len};
      VEK_AGC_PROC_OUT rout{y.data(), 0, 0};
      VEK_AGC_Process(h, &rin, sizeof(rin), &rout, sizeof(rout));
      // One more key is set after the middle frame, so later frames run on changed settings: with
      // 5 frames it follows the third.
      if (f == frames / 2) {
        _APA_KEY_PARAM_ p{in.Byte() % 10, KeyValue(in)};
        VEK_AGC_SetConfig(h, 1, &p, sizeof(p));
      }
    }
  }
  std::free(block);
  return 0;
}
