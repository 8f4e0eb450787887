// The MPEG-2 decoder's probes on hostile bytes (exact-size copies).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "mp2dec.h"

// Runs the frame-type probe and then the sequence-header probe on one copy of the input, and
// aborts when a status is unexpected or a successful result is out of range.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Empty input still gets a one-byte block, though both probes are told length 0.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  memcpy(copy.get(), data, size);
  int32_t type = -1;
  const int32_t r = MP2DEC_GetFrameType(copy.get(), int32_t(size), &type);
  if (r == MP2DEC_OK && (type < 0 || type > 2)) abort();
  if (r != MP2DEC_OK && r != MP2DEC_E_NO_PICTURE) abort();
  int32_t w = 0, h = 0;
  const int32_t s = MP2DEC_InterpretSHDR(copy.get(), int32_t(size), &w, &h);
  if (s == MP2DEC_OK && (w < 0 || w > 4095 || h < 0 || h > 4095)) abort();
  if (s != MP2DEC_OK && s != MP2DEC_E_SIZE) abort();
  return 0;
}
