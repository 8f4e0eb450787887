// The byte reader of the mux fuzz targets: past the end it reads zeros, so
// every input is a complete program.
#ifndef QV_FUZZ_MUX_FUZZ_INPUT_H_
#define QV_FUZZ_MUX_FUZZ_INPUT_H_

#include <stdint.h>

struct MuxFuzzInput {
  const uint8_t* p;
  const uint8_t* end;
  uint32_t Byte() { return p < end ? *p++ : 0; }
  uint32_t Word() { return Byte() | Byte() << 8 | Byte() << 16 | Byte() << 24; }
};

#endif  // QV_FUZZ_MUX_FUZZ_INPUT_H_
