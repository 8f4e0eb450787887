// Any byte string as G.711 code words, both laws: the decoder reads exactly
// in_data_size bytes (the input block is that long, so reading further trips
// the address sanitizer) and writes exactly twice as many, each sample the one
// its code word stands for (compressing it again gives the code word back).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "g711_codec.h"

#define CHECK(cond)                                                                \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      std::fprintf(stderr, "g711_decode: %s failed (line %d)\n", #cond, __LINE__); \
      std::abort();                                                                \
    }                                                                              \
  } while (0)

namespace {

constexpr uint8_t kCanary = 0xA5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Heap blocks of exactly the input's length and the output's length plus
  // a canary, so an overread or an overwrite shows.
  std::vector<uint8_t> in(data, data + size);
  std::vector<uint8_t> out(2 * size + 1, kCanary);
  for (int32_t type : {0, 1}) {
    _AUDIODEC_PROCESS_PARAM_ dec{};
    dec.in_buf = size == 0 ? out.data() : in.data();
    dec.out_buf = out.data();
    dec.in_data_size = static_cast<uint32_t>(size);
    dec.g711_type = type;
    const int32_t r = VEK_G711DEC_Decode(nullptr, &dec);
    if (size == 0) {
      // Nothing to decode: refused, and nothing written.
      CHECK(r == AUDIOCODEC_E_DATA);
      CHECK(dec.proc_data_size == 0 && dec.out_data_size == 0 && out[0] == kCanary);
      continue;
    }
    CHECK(r == AUDIOCODEC_S_OK);
    CHECK(dec.proc_data_size == size);
    CHECK(dec.out_data_size == 2 * size);
    CHECK(out[2 * size] == kCanary);
    for (size_t i = 0; i < size; ++i) {
      int16_t sample;
      std::memcpy(&sample, &out[2 * i], sizeof sample);
      short code = 0;
      if (type == 0) {
        ulaw_compress(1, &sample, &code);
        // mu-law has two zeros (0x7F and 0xFF); zero compresses to 0xFF.
        CHECK(code == in[i] || (in[i] == 0x7F && code == 0xFF));
      } else {
        alaw_compress(1, &sample, &code);
        CHECK(code == in[i]);
      }
    }
  }
  return 0;
}
