/*
 * Turns edge samples, reference samples and coefficients into 8-bit picture samples, keeping no
 * state between calls. A block is first predicted into dst, from its edges by the Intra functions
 * or from a reference by LumaMc and ChromaMc; Idct8Add and Idct4Add then add a residual to what
 * dst already holds, while Idct8Residual hands its residual out. For deblocking, Thresholds comes
 * first and its result goes through FilterLuma or FilterChroma to FilterLine. Interpolation and
 * upsampling read beyond their block, which at picture borders takes the margins PadPlane writes.
 */
#include "svac_recon.h"

#include <string.h>

#include <algorithm>

namespace svac {

namespace {

inline int F3(const uint8_t* x, int k) { return (x[k - 1] + 2 * x[k] + x[k + 1] + 2) >> 2; }

// Alpha and Beta of indexA/indexB 0..51, extended to 55.
constexpr uint8_t kAlpha[56] = {
    0,  0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   4,   4,  5,
    6,  7,  8,  9,  10,  12,  13,  15,  17,  20,  22,  25,  28,  32,  36,  40,  45,  50, 56,
    63, 71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255, 255, 255, 255, 255};
// Entries 0..15 are 0 here and in kAlpha. FilterLine's "difference >= threshold" tests then hold
// even for equal samples, so an index below 16 switches the filter off.
constexpr uint8_t kBeta[56] = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
                               0,  0,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,  6,  6,
                               7,  7,  8,  8,  9,  9,  10, 10, 11, 11, 12, 12, 13, 13,
                               14, 14, 15, 15, 16, 16, 17, 17, 18, 18, 19, 19, 20, 20};

inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
inline int Abs(int v) { return v < 0 ? -v : v; }

}  // namespace

// Works out each sample from the two edges alone, never from samples written earlier in the block.
// Mode 3 reaches furthest: at the last sample of an 8x8 block it centres F3 on entry 16 and reads
// entry 17, hence the 2n + 1 entries needed after the corner.
void IntraLuma(int mode, int n, const uint8_t* t, const uint8_t* l, uint8_t* dst,
               ptrdiff_t stride) {
  for (int y = 0; y < n; ++y) {
    uint8_t* row = dst + y * stride;
    for (int x = 0; x < n; ++x) {
      int v = 128;
      switch (mode) {
        case 0:
          v = t[x + 1];
          break;
        case 1:
          v = l[y + 1];
          break;
        case 2:
          v = (F3(l, y + 1) + F3(t, x + 1)) >> 1;
          break;
        case 3:
          v = (F3(t, x + y + 2) + F3(l, x + y + 2)) >> 1;
          break;
        case 4: {
          // The joined edge: e(d) is the corner at 0, above for d > 0, left
          // for d < 0.
          auto e = [&](int d) -> int { return d >= 0 ? t[d] : l[-d]; };
          // Constant along each down-right diagonal. On the main one, d = 0, the result is (l[1] +
          // 2 * corner + t[1] + 2) >> 2.
          const int d = x - y;
          v = (e(d - 1) + 2 * e(d) + e(d + 1) + 2) >> 2;
          break;
        }
        case 5:
          v = F3(l, y + 1);
          break;
        case 6:
          v = F3(t, x + 1);
          break;
        default:
          break;
      }
      row[x] = uint8_t(v);
    }
  }
}

void IntraChroma(int mode, const uint8_t* t, const uint8_t* l, uint8_t* dst, ptrdiff_t stride) {
  int h = 0, v = 0;
  if (mode == 3) {
    for (int k = 1; k <= 4; ++k) {
      h += k * (t[4 + k] - t[4 - k]);
      v += k * (l[4 + k] - l[4 - k]);
    }
  }
  // Terms of the plane, mode 3. A flat edge of 100 leaves b and c at 0 and a at 3200, so each
  // sample becomes (3200 + 16) >> 5 = 100.
  const int b = (17 * h + 16) >> 5, c = (17 * v + 16) >> 5, a = 16 * (l[8] + t[8]);
  for (int y = 0; y < 8; ++y) {
    uint8_t* row = dst + y * stride;
    for (int x = 0; x < 8; ++x) {
      int p = 128;
      switch (mode) {
        case 0:
          p = (F3(l, y + 1) + F3(t, x + 1)) >> 1;
          break;
        case 1:
          p = l[y + 1];
          break;
        case 2:
          p = t[x + 1];
          break;
        case 3:
          p = Clip255((a + (x - 3) * b + (y - 3) * c + 16) >> 5);
          break;
        case 4:
          p = F3(l, y + 1);
          break;
        case 5:
          p = F3(t, x + 1);
          break;
        default:
          break;
      }
      row[2 * x] = uint8_t(p);
    }
  }
}

namespace {

// Unnormalised filters over samples s[k * step].
inline int Half(const uint8_t* s, ptrdiff_t step) {
  // The weights add up to 8, those of Quarter1 and Quarter3 to 128; callers must shift these gains
  // out again.
  return -s[-step] + 5 * s[0] + 5 * s[step] - s[2 * step];
}
inline int Quarter1(const uint8_t* s, ptrdiff_t step) {
  return -s[-2 * step] - 2 * s[-step] + 96 * s[0] + 42 * s[step] - 7 * s[2 * step];
}
inline int Quarter3(const uint8_t* s, ptrdiff_t step) {
  return -7 * s[-step] + 42 * s[0] + 96 * s[step] - 2 * s[2 * step] - s[3 * step];
}
template <typename G>
inline int HalfOf(G g) {
  return -g(-1) + 5 * g(0) + 5 * g(1) - g(2);
}

// Chooses the filter by fraction and rounds once, at the end: two-pass cases feed unrounded row
// sums into the second pass. Over all cases the reads span rows and columns -2 to +3 around s,
// which must be readable memory.
int LumaSample(const uint8_t* s, ptrdiff_t st, int fx, int fy) {
  if (fy == 0) {
    switch (fx) {
      case 0:
        return s[0];
      case 1:
        return Clip255((Quarter1(s, 1) + 64) >> 7);
      case 2:
        return Clip255((Half(s, 1) + 4) >> 3);
      default:
        return Clip255((Quarter3(s, 1) + 64) >> 7);
    }
  }
  if (fx == 0) {
    switch (fy) {
      case 1:
        return Clip255((Quarter1(s, st) + 64) >> 7);
      case 2:
        return Clip255((Half(s, st) + 4) >> 3);
      default:
        return Clip255((Quarter3(s, st) + 64) >> 7);
    }
  }
  auto hrow = [&](int r) { return Half(s + r * st, 1); };
  // Two half-sample passes have a gain of 8 * 8 = 64, hence the shift by 6. Half combined with
  // quarter gives 8 * 128 = 1024, hence the shifts by 10 below.
  if (fx == 2 && fy == 2) return Clip255((HalfOf(hrow) + 32) >> 6);
  if (fy == 2) {
    auto qrow = [&](int r) { return fx == 1 ? Quarter1(s + r * st, 1) : Quarter3(s + r * st, 1); };
    return Clip255((HalfOf(qrow) + 512) >> 10);
  }
  if (fx == 2) {
    const int v = fy == 1 ? -hrow(-2) - 2 * hrow(-1) + 96 * hrow(0) + 42 * hrow(1) - 7 * hrow(2)
                          : -7 * hrow(-1) + 42 * hrow(0) + 96 * hrow(1) - 2 * hrow(2) - hrow(3);
    return Clip255((v + 512) >> 10);
  }
  // Diagonal quarter positions: the centre half sample with the nearest
  // integer sample.
  const int v = HalfOf(hrow);
  // Position (3, 1) takes the sample to the right, (1, 3) the one below, (3, 3) the one diagonally
  // opposite. Its weight of 64 matches the gain of v, so both count equally and the total of 128
  // goes with the shift by 7.
  const int near = s[(fy == 3 ? st : 0) + (fx == 3 ? 1 : 0)];
  return Clip255((v + 64 * near + 64) >> 7);
}

}  // namespace

void LumaMc(uint8_t* dst, const uint8_t* src, ptrdiff_t stride, int n, int fx, int fy,
            bool average) {
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const int p = LumaSample(src + y * stride + x, stride, fx, fy);
      uint8_t& d = dst[y * stride + x];
      d = uint8_t(average ? (d + p + 1) >> 1 : p);
    }
  }
}

void ChromaMc(uint8_t* dst, const uint8_t* src, ptrdiff_t stride, int n, int dx, int dy,
              bool average) {
  // The weights add up to 64: dx = 2, dy = 4 gives 24, 8, 24 and 8. Neighbours with weight 0 are
  // still read, so one more pair and line must be readable beyond the block.
  const int wa = (8 - dx) * (8 - dy), wb = dx * (8 - dy), wc = (8 - dx) * dy, wd = dx * dy;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < 2 * n; ++x) {
      const uint8_t* s = src + y * stride + x;
      const int p = (wa * s[0] + wb * s[2] + wc * s[stride] + wd * s[stride + 2] + 32) >> 6;
      uint8_t& d = dst[y * stride + x];
      d = uint8_t(average ? (d + p + 1) >> 1 : p);
    }
  }
}

namespace {

// Coefficients within +-2^22 keep both transforms inside 32 bits (8x8: a
// gain of at most 61 a pass, 61 x 2^22 >> 3 x 61 < 2^31; 4x4: 15 x 15);
// larger ones, which hostile or extreme streams give, take 64 bits so that
// every block is transformed exactly.
bool Narrow(const int32_t* coef, int n) {
  uint32_t wide = 0;
  // The bias moves -2^22 .. 2^22 - 1 to 0 .. 2^23 - 1, which the shift turns into 0; other values
  // leave a bit set in wide.
  for (int i = 0; i < n; ++i) wide |= (uint32_t(coef[i]) + (1u << 22)) >> 23;
  return wide == 0;
}

template <typename T>
void Butterfly8(const T* c, T* out) {
  // The first four terms carry the even inputs, the next four the odd ones. Outputs i and 7 - i
  // share the even sum and take the odd sum with opposite signs.
  const T u = 8 * (c[0] + c[4]), u2 = 8 * (c[0] - c[4]);
  const T t = 10 * c[2] + 4 * c[6], t2 = 4 * c[2] - 10 * c[6];
  const T o = 3 * c[1] + 2 * c[3] + 2 * c[5], m = 3 * c[7] + 2 * c[3] - 2 * c[5];
  const T k = 2 * c[1] + 2 * c[7] - 3 * c[3], g = 2 * c[1] - 2 * c[7] - 3 * c[5];
  out[0] = m + 4 * o + t + u;
  out[1] = k + 4 * g + t2 + u2;
  out[2] = 4 * k + u2 - g - t2;
  out[3] = o + u - 4 * m - t;
  out[4] = u + 4 * m - t - o;
  out[5] = u2 + g - t2 - 4 * k;
  out[6] = t2 + u2 - k - 4 * g;
  out[7] = t + u - m - 4 * o;
}

template <typename T>
void Residual8In(const int32_t* coef, int32_t* res) {
  T tmp[64];
  for (int r = 0; r < 8; ++r) {
    T in[8], out[8];
    for (int x = 0; x < 8; ++x) in[x] = coef[8 * r + x];
    Butterfly8(in, out);
    for (int x = 0; x < 8; ++x) tmp[8 * r + x] = out[x] >> 3;
  }
  for (int x = 0; x < 8; ++x) {
    T col[8], out[8];
    for (int r = 0; r < 8; ++r) col[r] = tmp[8 * r + x];
    Butterfly8(col, out);
    for (int r = 0; r < 8; ++r) {
      const T v = out[r];
      // Both passes together divide a DC value by 256: a lone coefficient of 1024 gives 4
      // everywhere. Beyond the limits the result saturates at +-256, enough to drive an 8-bit
      // sample to 0 or 255, and the 64-bit variant never narrows an oversized value.
      res[8 * r + x] = v < -524280 ? -256 : v > 524287 ? 256 : int32_t(((v >> 3) + 128) >> 8);
    }
  }
}

// The 8x8 residual of a coefficient block, cleared after use.
void Residual8(int32_t* coef, int32_t* res) {
  if (Narrow(coef, 64)) {
    Residual8In<int32_t>(coef, res);
  } else {
    Residual8In<int64_t>(coef, res);
  }
  memset(coef, 0, 64 * sizeof(int32_t));
}

template <typename T>
void Idct4AddIn(uint8_t* dst, ptrdiff_t stride, const int32_t* coef) {
  // Nothing is shifted out between these passes, so the final shift by 10 covers the gain of 4 * 4
  // = 16 too: a lone DC of 64 adds 1 to each sample.
  T tmp[16];
  auto b4 = [](const T* c, T* o) {
    const T e = 4 * (c[0] + c[2]), e2 = 4 * (c[0] - c[2]);
    const T h = 5 * c[1] + 2 * c[3], h2 = 2 * c[1] - 5 * c[3];
    o[0] = e + h;
    o[1] = e2 + h2;
    o[2] = e2 - h2;
    o[3] = e - h;
  };
  for (int r = 0; r < 4; ++r) {
    const T row[4] = {coef[4 * r], coef[4 * r + 1], coef[4 * r + 2], coef[4 * r + 3]};
    b4(row, tmp + 4 * r);
  }
  for (int x = 0; x < 4; ++x) {
    const T col[4] = {tmp[x], tmp[4 + x], tmp[8 + x], tmp[12 + x]};
    T out[4];
    b4(col, out);
    for (int r = 0; r < 4; ++r) {
      // At these limits the rounded shift gives 256 and -256, so clamping before the 32-bit cast
      // changes no clipped sample.
      const int32_t v = int32_t(std::clamp<T>(out[r], -262143, 262143));
      uint8_t& d = dst[r * stride + x];
      d = Clip255(d + ((v + 512) >> 10));
    }
  }
}

}  // namespace

void Idct8Add(uint8_t* dst, ptrdiff_t stride, int32_t* coef) {
  int32_t res[64];
  Residual8(coef, res);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) dst[y * stride + x] = Clip255(dst[y * stride + x] + res[8 * y + x]);
  }
}

void Idct8Residual(int16_t* out, int32_t* coef) {
  int32_t res[64];
  Residual8(coef, res);
  for (int i = 0; i < 64; ++i) out[i] = int16_t(res[i]);
}

void Idct4Add(uint8_t* dst, ptrdiff_t stride, int32_t* coef) {
  if (Narrow(coef, 16)) {
    Idct4AddIn<int32_t>(dst, stride, coef);
  } else {
    Idct4AddIn<int64_t>(dst, stride, coef);
  }
  memset(coef, 0, 16 * sizeof(int32_t));
}

int ClipTable(int i) {
  i = Clamp(i, 0, 55);
  if (i < 16) return 0;
  if (i < 30) return 1;
  if (i < 38) return 2;
  if (i < 45) return 3;
  if (i < 48) return 4;
  if (i < 51) return 5;
  if (i < 54) return 6;
  return 7;
}

EdgeThresholds Thresholds(int qp, int alpha_offset, int beta_offset, int depth8) {
  // With zero offsets, qp 30 gives alpha 25 and beta 8 at depth8 0. At depth8 1 the index drops to
  // 23, and the entries 10 and 4 double to 20 and 8.
  const int ia = qp + alpha_offset - 7 * depth8, ib = qp + beta_offset - 7 * depth8;
  return {kAlpha[Clamp(ia, 0, 55)] << depth8, kBeta[Clamp(ib, 0, 55)] << depth8, ia};
}

namespace {

template <bool kChroma>
void FilterLine(uint8_t* q, ptrdiff_t s, int strength, const EdgeThresholds& t, int depth8) {
  // Both sides are loaded before anything is written, so each formula sees unfiltered samples.
  // Chroma also reads four samples a side, though it changes just p0 and q0.
  const int p0 = q[-s], p1 = q[-2 * s], p2 = q[-3 * s], p3 = q[-4 * s];
  const int q0 = q[0], q1 = q[s], q2 = q[2 * s], q3 = q[3 * s];
  const int alpha = t.alpha, beta = t.beta;
  if (Abs(p0 - q0) >= alpha || Abs(p1 - p0) >= beta || Abs(q1 - q0) >= beta) return;
  if (strength == 3) {
    // With alpha 25 the step must be below 8 for the long filters. Each side then also needs to be
    // flat itself, or it falls back to changing its nearest sample alone.
    const bool small = Abs(p0 - q0) < (alpha >> 2) + 2;
    if (small && Abs(p2 - p0) < beta) {
      q[-s] = uint8_t((p2 + p1 + 3 * p0 + 2 * q0 + q1 + 4) >> 3);
      if (!kChroma) {
        q[-2 * s] = uint8_t((p2 + p1 + p0 + q0 + 2) >> 2);
        q[-3 * s] = uint8_t((2 * p3 + 2 * p2 + 2 * p1 + p0 + q0 + 4) >> 3);
      }
    } else {
      q[-s] = uint8_t((2 * p1 + p0 + q1 + 2) >> 2);
    }
    if (small && Abs(q2 - q0) < beta) {
      q[0] = uint8_t((q2 + q1 + 3 * q0 + 2 * p0 + p1 + 4) >> 3);
      if (!kChroma) {
        q[s] = uint8_t((q2 + q1 + q0 + p0 + 2) >> 2);
        q[2 * s] = uint8_t((2 * q3 + 2 * q2 + 2 * q1 + q0 + p0 + 4) >> 3);
      }
    } else {
      q[0] = uint8_t((2 * q1 + q0 + p1 + 2) >> 2);
    }
    return;
  }
  // Luma traced with p samples 60, q samples 68, alpha 25, beta 8, index 30 and strength 1: tc0 is
  // 2, both sides are flat so tc is 4, delta is (32 - 8 + 4) >> 3 = 3, and the samples across the
  // edge become 60, 62, 63, 65, 66, 68.
  const int tc0 = ClipTable(t.index + strength - 1) << depth8;
  const bool ap = Abs(p2 - p0) < beta, aq = Abs(q2 - q0) < beta;
  const int tc = kChroma ? tc0 + 1 : tc0 + (ap ? 1 : 0) + (aq ? 1 : 0);
  const int delta = Clamp((4 * (q0 - p0) + p1 - q1 + 4) >> 3, -tc, tc);
  q[-s] = Clip255(p0 + delta);
  q[0] = Clip255(q0 - delta);
  if (kChroma) return;
  if (ap) q[-2 * s] = uint8_t(p1 + Clamp((p0 + q0 + p2 + p3 - 4 * p1 + 2) >> 2, -tc0, tc0));
  if (aq) q[s] = uint8_t(q1 + Clamp((p0 + q0 + q2 + q3 - 4 * q1 + 2) >> 2, -tc0, tc0));
}

}  // namespace

void FilterLuma(uint8_t* p, ptrdiff_t step, ptrdiff_t along, int strength, const EdgeThresholds& t,
                int depth8) {
  if (strength == 0) return;
  for (int i = 0; i < 8; ++i) FilterLine<false>(p + i * along, step, strength, t, depth8);
}

void FilterChroma(uint8_t* p, ptrdiff_t step, ptrdiff_t along, int strength,
                  const EdgeThresholds& t, int depth8) {
  if (strength == 0) return;
  // Four lines of interleaved pairs: both components alike.
  for (int i = 0; i < 4; ++i) {
    FilterLine<true>(p + i * along, step, strength, t, depth8);
    FilterLine<true>(p + i * along + 1, step, strength, t, depth8);
  }
}

namespace {

inline uint8_t Up(int a, int b, int c, int d) { return Clip255((9 * (b + c) - a - d + 8) >> 4); }

}  // namespace

// Base samples land on even rows and columns; the rest is interpolated, vertically first. Reads
// run from one sample before the source block to two past it, so a block at the border needs the
// base plane padded beforehand.
void Upsample(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, bool chroma) {
  const int n = chroma ? 4 : 8, u = chroma ? 2 : 1;
  for (int comp = 0; comp < u; ++comp) {
    const uint8_t* b = src + comp;
    auto base = [&](int i, int j) -> int { return b[i * ss + j * u]; };
    // Vertically interpolated odd rows, columns -1 .. n + 1.
    auto vert = [&](int i, int j) -> int {
      return Up(base(i - 1, j), base(i, j), base(i + 1, j), base(i + 2, j));
    };
    for (int i = 0; i < n; ++i) {
      uint8_t* even = dst + (2 * i) * ds + comp;
      uint8_t* odd = dst + (2 * i + 1) * ds + comp;
      for (int j = 0; j < n; ++j) {
        even[2 * j * u] = uint8_t(base(i, j));
        even[(2 * j + 1) * u] = Up(base(i, j - 1), base(i, j), base(i, j + 1), base(i, j + 2));
        odd[2 * j * u] = uint8_t(vert(i, j));
        // Filters values that vert has already rounded and clipped, so swapping the two passes
        // could change results.
        odd[(2 * j + 1) * u] = Up(vert(i, j - 1), vert(i, j), vert(i, j + 1), vert(i, j + 2));
      }
    }
  }
}

// Columns are replicated first, then whole widened lines, which is how the corners get filled. The
// stride must hold w_bytes + 2 * side bytes. Copying `unit` bytes at a time keeps interleaved
// pairs in order.
void PadPlane(uint8_t* origin, ptrdiff_t stride, int w_bytes, int h, int side, int lines,
              int unit) {
  for (int y = 0; y < h; ++y) {
    uint8_t* row = origin + y * stride;
    for (int x = 1; x <= side / unit; ++x) {
      memcpy(row - x * unit, row, size_t(unit));
      memcpy(row + w_bytes - unit + x * unit, row + w_bytes - unit, size_t(unit));
    }
  }
  const uint8_t* first = origin - side;
  const uint8_t* last = origin + (h - 1) * stride - side;
  for (int k = 1; k <= lines; ++k) {
    memcpy(const_cast<uint8_t*>(first) - k * stride, first, size_t(w_bytes + 2 * side));
    memcpy(const_cast<uint8_t*>(last) + k * stride, last, size_t(w_bytes + 2 * side));
  }
}

}  // namespace svac
