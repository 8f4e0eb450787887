// What the FLV and RTMP packers share: the walk to the next Annex B start
// code of an access unit.
#ifndef QV_MUX_PACKERS_START_CODES_H_
#define QV_MUX_PACKERS_START_CODES_H_

#include <stdint.h>
#include <string.h>

namespace qv::mux {

// The first 3- or 4-byte start code at or after `from`: its offset and its
// size; false without one. From zero byte to zero byte: slices are long and
// zeros rare in them.
inline bool FindStartCode(const uint8_t* d, uint32_t n, uint32_t from, uint32_t* at,
                          uint32_t* size) {
  for (uint32_t i = from; i + 3 <= n; ++i) {
    const void* z = memchr(d + i, 0, n - i - 2);
    if (z == nullptr) return false;
    i = static_cast<uint32_t>(static_cast<const uint8_t*>(z) - d);
    if (d[i + 1] == 0 && (d[i + 2] == 1 || (i + 4 <= n && d[i + 2] == 0 && d[i + 3] == 1))) {
      *at = i;
      *size = d[i + 2] == 1 ? 3 : 4;
      return true;
    }
  }
  return false;
}

}  // namespace qv::mux

#endif  // QV_MUX_PACKERS_START_CODES_H_
