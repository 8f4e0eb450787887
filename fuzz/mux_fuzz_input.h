// The byte reader of the mux fuzz targets: past the end it reads zeros, so
// every input is a complete program.
#ifndef QV_FUZZ_MUX_FUZZ_INPUT_H_
#define QV_FUZZ_MUX_FUZZ_INPUT_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

struct MuxFuzzInput {
  const uint8_t* p;
  const uint8_t* end;
  uint32_t Byte() { return p < end ? *p++ : 0; }
  uint32_t Word() { return Byte() | Byte() << 8 | Byte() << 16 | Byte() << 24; }
  // `length` bytes, the input's own as far as they go, then 0x5A.
  std::vector<uint8_t> Bytes(size_t length) {
    const size_t available = static_cast<size_t>(end - p);
    const size_t taken = length < available ? length : available;
    std::vector<uint8_t> out(p, p + taken);
    p += taken;
    out.resize(length, 0x5A);
    return out;
  }
};

#endif  // QV_FUZZ_MUX_FUZZ_INPUT_H_
