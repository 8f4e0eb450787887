/*
 * Builds one output line pixel by pixel in integer arithmetic, rounding averages up and keeping
 * results within 0..255.
 */
#include "zqdei_lines.h"

#include <cstdlib>

namespace zqdei {
namespace {

inline int Clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
inline int Median3(int a, int b, int c) {
  const int lo = a < b ? (a < c ? a : c) : (b < c ? b : c);
  const int hi = a > b ? (a > c ? a : c) : (b > c ? b : c);
  return a + b + c - lo - hi;
}

}  // namespace

void FiveTapPlain(const uint8_t* c, const uint8_t* t, const uint8_t* b, const uint8_t* ca,
                  const uint8_t* cb, uint8_t* dst, int width) {
  for (int x = 0; x < width; ++x) {
    const int v = (10 * c[x] + 8 * (t[x] + b[x]) - 5 * (ca[x] + cb[x])) >> 4;
    dst[x] = static_cast<uint8_t>(Clamp255(v));
  }
}

void MotionPlain(const uint8_t* c0, const uint8_t* c1, const uint8_t* c2, const uint8_t* p0,
                 const uint8_t* p1, const uint8_t* p2, const uint8_t* t, const uint8_t* b,
                 uint8_t* dst, int width, int shift) {
  // With c0..c2 = 100, 120, 100, p0..p2 = 110, 130, 104, t = 100, b = 110 and shift 1: around is
  // 7, motion 4, detail 92, estimate 5 + 105 = 110 and temporal 110, so 110 is written.
  for (int x = 0; x < width; ++x) {
    const int around = (std::abs(c0[x] - p0[x]) + std::abs(c2[x] - p2[x]) + 1) >> 1;
    int motion = ((std::abs(c1[x] - p1[x]) + around + 1) >> 1) >> shift;
    // Bounds the shift count used below: with shift 0 motion can reach 255, more than the bits of
    // an int.
    motion = motion > 15 ? 15 : motion;
    const int detail = (p1[x] - ((p0[x] + p2[x] + 1) >> 1)) * 4;
    const int estimate = Clamp255((detail >> motion) + ((t[x] + b[x] + 1) >> 1));
    const int temporal = Median3(p1[x], t[x], b[x]);
    dst[x] = static_cast<uint8_t>(Median3(c1[x], estimate, temporal));
  }
}

}  // namespace zqdei
