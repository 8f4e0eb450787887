// The MPEG-4 part 2 decoder's probes on hostile bytes (exact-size copies):
// MP4DEC_InterpretVOL and MP4DEC_GetFrameType.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "mp4dec.h"

// Feeds one copy of the input to the VOL probe and then to the frame-type probe, and aborts on an
// unexpected status or on a success whose outputs are out of range.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  memcpy(copy.get(), data, size);
  // Like the sizes and the type below, this starts at -1, so a success that leaves it unwritten
  // fails the range check.
  int32_t interlaced = -1;
  MP4DEC_VOL_INFO info{-1, -1, &interlaced};
  const int32_t r = MP4DEC_InterpretVOL(copy.get(), int32_t(size), &info);
  if (r == MP4DEC_OK && (info.width < 0 || info.width > 8191 || info.height < 0 ||
                         info.height > 8191 || (interlaced != 0 && interlaced != 1))) {
    abort();
  }
  if (r != MP4DEC_OK && r != MP4DEC_E_UNSUPPORTED && r != MP4DEC_E_PARAM) abort();
  int32_t type = -1;
  const int32_t t = MP4DEC_GetFrameType(copy.get(), int32_t(size), &type);
  if (t == MP4DEC_OK && (type < 0 || type > 2)) abort();
  if (t != MP4DEC_OK && t != MP4DEC_E_DATA && t != MP4DEC_E_PARAM) abort();
  return 0;
}
