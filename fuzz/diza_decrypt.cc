// Frame decryption: both layouts and the AES primitives on exact-size
// copies. The first byte picks codec and encryption type.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "diza_aes.h"
#include "diza_stream_helpers.h"

// Byte 0 steers everything: bits 0 to 2 index the codec, bits 3 to 5 the type. For 0x1B that is
// codec 5 and type 17, so DIZAAESDEcrpytFrameCom runs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const uint32_t kCodecs[8] = {1, 3, 4, 5, 6, 0x100, 0x2001, 0x7111};
  static const uint32_t kTypes[8] = {1, 2, 3, 17, 18, 19, 7, 0};
  const uint32_t codec = kCodecs[data[0] & 7];
  const uint32_t type = kTypes[(data[0] >> 3) & 7];
  static const uint8_t kKey[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  const size_t n = size - 1;
  std::unique_ptr<uint8_t[]> frame(new uint8_t[n]);
  memcpy(frame.get(), data + 1, n);
  if (type >= 17) {
    const int32_t r =
        DIZAAESDEcrpytFrameCom(frame.get(), static_cast<uint32_t>(n), codec, type, kKey);
    // The comparison is signed, so a negative result passes.
    if (r > static_cast<int32_t>(n)) abort();
  } else {
    DIZAAESDecryptFrame(frame.get(), static_cast<uint32_t>(n), codec, type, kKey);
  }
  // Decryption works in place, so the input is copied in again to give the primitive the original
  // bytes.
  memcpy(frame.get(), data + 1, n);
  // The last argument runs from 1 to 10; 0x1B gives 8. The helpers below read the buffer as this
  // call leaves it.
  DIZA_AES_decrypt_128(frame.get(), static_cast<uint32_t>(n), kKey, 1 + data[0] % 10);
  uint32_t lean = 0;
  DIZACheckLeanFrameType(frame.get(), static_cast<uint32_t>(n), &lean);
  DIZAOffsetToSlice(frame.get(), static_cast<uint32_t>(n), data[0] & 1 ? 5 : 0x100);
  DIZASearchDataHeader(frame.get(), static_cast<uint32_t>(n));
  DIZAGetSvcFrameType(frame.get(), static_cast<uint32_t>(n));
  uint32_t value = 0;
  DIZAReadExtLen(frame.get(), static_cast<uint32_t>(n), &value);
  return 0;
}
