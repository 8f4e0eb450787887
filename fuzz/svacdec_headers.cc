// The SVAC decoder's probes on hostile bytes (exact-size copies):
// SVAC_InterpretSequenceHdr and SVAC_GetFrameType.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "svacdec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input still gets one byte of storage, while the probes are told a length of 0.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  memcpy(copy.get(), data, size);
  int32_t values[3] = {-1, -1, -1};
  SVAC_SEQUENCE_INFO info{-1, -1, values};
  const int32_t r = SVAC_InterpretSequenceHdr(copy.get(), int32_t(size), &info);
  // The -1 presets lie outside these ranges, so a success that leaves width, height, values[0] or
  // values[2] unwritten aborts too.
  if (r == SVAC_OK && (info.width <= 0 || info.height <= 0 || values[0] < 0 || values[0] > 1 ||
                       values[2] < 0 || values[2] > 1)) {
    abort();
  }
  if (r != SVAC_OK && r != 0) abort();
  int32_t type = -1;
  const int32_t t = SVAC_GetFrameType(copy.get(), int32_t(size), &type);
  // Here -1 passes, so a success may leave the preset type.
  if (t == SVAC_OK && (type < -1 || type > 2)) abort();
  if (t != SVAC_OK && t != SVAC_E_PICTURE) abort();
  return 0;
}
