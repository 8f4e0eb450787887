// The play speed codes: 1, fast 2 to 128 (powers of two), slow -2 to -16.
#ifndef QV_PLAYER_MP_SPEED_H_
#define QV_PLAYER_MP_SPEED_H_

#include <stdint.h>

// The speed factor of a code; 0 for a code not offered.
inline float MPSpeedFactor(int code) {
  switch (code) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 32:
    case 64:
    case 128:
      return static_cast<float>(code);
    case -2:
    case -4:
    case -8:
    case -16:
      return 1.0f / static_cast<float>(-code);
    default:
      return 0;
  }
}

// The display timer's interval at a speed code for the frame time `t`;
// 0 for a code not offered.
inline uint32_t MPSpeedInterval(int code, uint32_t t) {
  if (MPSpeedFactor(code) == 0) return 0;
  return code > 0 ? t / static_cast<uint32_t>(code) : t * static_cast<uint32_t>(-code);
}

#endif  // QV_PLAYER_MP_SPEED_H_
