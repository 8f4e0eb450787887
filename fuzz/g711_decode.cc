// Any byte string as G.711 code words, both laws: the decoder reads exactly
// in_data_size bytes and writes twice as many.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "g711_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> in(data, data + size);
  std::vector<uint8_t> out(2 * size + 1);
  for (int32_t type : {0, 1}) {
    _AUDIODEC_PROCESS_PARAM_ dec{};
    dec.in_buf = in.data();
    dec.out_buf = out.data();
    dec.in_data_size = static_cast<uint32_t>(size);
    dec.g711_type = type;
    VEK_G711DEC_Decode(nullptr, &dec);
  }
  return 0;
}
