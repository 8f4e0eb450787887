/*
 * Parses the intra prediction modes of a macroblock and writes its predicted samples into the
 * picture. H264D_INTRA_ParsePredMode must run first: it leaves neighbour availability, the
 * per-block masks and the checked modes in the context, and the H264D_INTRA_Process functions turn
 * these into flags and call a kernel from the table ctx->k. H264D_INTRA_InitFunc must have filled
 * that table beforehand. Kernels take the row above through a separate pointer and read the left
 * column from the destination picture, so blocks have to be predicted and reconstructed in
 * decoding order. Two row buffers, carved by H264D_INTRA_Layout, carry modes to the macroblocks on
 * the right and below.
 */
#include "intra.h"

#include <cstring>
#include <new>

#include "core.h"
#include "ecd.h"
#include "img.h"
#include "watermark.h"

namespace {

// Both averages round halves up: Avg2(1, 2) is 2 and Avg3(1, 2, 2) is 9 >> 2 = 2. The directional
// modes of 4x4 and 8x8 are built from these two filters.
inline int Avg2(int a, int b) { return (a + b + 1) >> 1; }
inline int Avg3(int a, int b, int c) { return (a + 2 * b + c + 2) >> 2; }
inline uint8_t Clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

inline void FillRow(uint8_t* dst, int n, uint8_t v) { std::memset(dst, v, n); }

// --------------------------------------------------------------------------
// 4x4. Neighbour samples: p(x, -1) = T[x] for x = -1..7, p(-1, y) = L[y] for
// y = -1..3 (T[-1] = L[-1] = the top-left sample).
struct Edge4 {
  // One array runs from the lowest left sample through the corner to the last top sample, so T(-1)
  // and L(-1) both land on v[4] and the diagonal modes can step onto the corner from either side.
  int v[13];  // left 3..0, the top-left sample at v[4], top 0..7
  int T(int x) const { return v[5 + x]; }
  int L(int y) const { return v[3 - y]; }
};

// Copies the neighbours before the kernel overwrites the block. top[-1] to top[3] are read
// whatever the mode, so they must be readable even for a mode that uses the left column alone.
Edge4 Load4(const uint8_t* dst, ptrdiff_t stride, const uint8_t* top, int flags, bool need_left) {
  Edge4 e;
  e.v[4] = top[-1];
  for (int x = 0; x < 4; ++x) e.v[5 + x] = top[x];
  // Without an above-right block, its four samples are replaced by copies of top[3]; top[4] to
  // top[7] are then not touched.
  for (int x = 4; x < 8; ++x) e.v[5 + x] = (flags & kPredTopRight) ? top[x] : top[3];
  for (int y = 0; y < 4; ++y) e.v[3 - y] = need_left ? dst[y * stride - 1] : 0;
  return e;
}

void Pred4x4V(uint8_t* d, ptrdiff_t s, const uint8_t* top, int) {
  for (int y = 0; y < 4; ++y) std::memcpy(d + y * s, top, 4);
}
void Pred4x4H(uint8_t* d, ptrdiff_t s, const uint8_t*, int) {
  for (int y = 0; y < 4; ++y) FillRow(d + y * s, 4, d[y * s - 1]);
}
// The start value 4 is the rounding term for eight samples. This kernel looks at no flags:
// ParsePredMode replaces mode 2 by 9, 10 or 11 for blocks on an edge without neighbours.
void Pred4x4DC(uint8_t* d, ptrdiff_t s, const uint8_t* top, int) {
  int sum = 4;
  for (int i = 0; i < 4; ++i) sum += top[i] + d[i * s - 1];
  for (int y = 0; y < 4; ++y) FillRow(d + y * s, 4, static_cast<uint8_t>(sum >> 3));
}
void Pred4x4DCLeft(uint8_t* d, ptrdiff_t s, const uint8_t*, int) {
  int sum = 2;
  for (int i = 0; i < 4; ++i) sum += d[i * s - 1];
  for (int y = 0; y < 4; ++y) FillRow(d + y * s, 4, static_cast<uint8_t>(sum >> 2));
}
void Pred4x4DCTop(uint8_t* d, ptrdiff_t s, const uint8_t* top, int) {
  int sum = 2;
  for (int i = 0; i < 4; ++i) sum += top[i];
  for (int y = 0; y < 4; ++y) FillRow(d + y * s, 4, static_cast<uint8_t>(sum >> 2));
}
void Pred4x4DC128(uint8_t* d, ptrdiff_t s, const uint8_t*, int) {
  for (int y = 0; y < 4; ++y) FillRow(d + y * s, 4, 128);
}
// Each sample depends on x + y alone. The last one, at (3, 3), would need T(8), which does not
// exist, so T(7) is counted three times instead.
void Pred4x4DDL(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  const Edge4 e = Load4(d, s, top, flags, false);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      d[y * s + x] = static_cast<uint8_t>(
          x == 3 && y == 3 ? (e.T(6) + 3 * e.T(7) + 2) >> 2
                           : Avg3(e.T(x + y), e.T(x + y + 1), e.T(x + y + 2)));
}
// Prediction runs down-right from the corner. At (1, 0) the filter takes T(-1), T(0), T(1); at (0,
// 1) it takes L(-1), L(0), L(1); the main diagonal is centred on the corner itself.
void Pred4x4DDR(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  const Edge4 e = Load4(d, s, top, flags, true);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      int v;
      if (x > y) {
        v = Avg3(e.T(x - y - 2), e.T(x - y - 1), e.T(x - y));
      } else if (x < y) {
        v = Avg3(e.L(y - x - 2), e.L(y - x - 1), e.L(y - x));
      } else {
        v = Avg3(e.T(0), e.T(-1), e.L(0));
      }
      d[y * s + x] = static_cast<uint8_t>(v);
    }
}
// z tells where the steep diagonal through (x, y) meets the edge: even values fall between two top
// samples, odd ones on a top sample, -1 on the corner and lower ones on the left column. At (1,
// 2), z is 0 and the result is Avg2(T(-1), T(0)).
void Pred4x4VR(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  const Edge4 e = Load4(d, s, top, flags, true);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const int z = 2 * x - y;
      int v;
      if (z >= 0 && !(z & 1)) {
        v = Avg2(e.T(x - (y >> 1) - 1), e.T(x - (y >> 1)));
      } else if (z > 0) {
        v = Avg3(e.T(x - (y >> 1) - 2), e.T(x - (y >> 1) - 1), e.T(x - (y >> 1)));
      } else if (z == -1) {
        v = Avg3(e.L(0), e.L(-1), e.T(0));
      } else {
        // z below -1 occurs here just for x = 0, so y alone picks the left samples: row 2 uses
        // L(1), L(0), L(-1).
        v = Avg3(e.L(y - 1), e.L(y - 2), e.L(y - 3));
      }
      d[y * s + x] = static_cast<uint8_t>(v);
    }
}
// Mirror of Pred4x4VR with x and y, and top and left, exchanged; z below -1 occurs for y = 0
// alone, where x picks the top samples.
void Pred4x4HD(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  const Edge4 e = Load4(d, s, top, flags, true);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const int z = 2 * y - x;
      int v;
      if (z >= 0 && !(z & 1)) {
        v = Avg2(e.L(y - (x >> 1) - 1), e.L(y - (x >> 1)));
      } else if (z > 0) {
        v = Avg3(e.L(y - (x >> 1) - 2), e.L(y - (x >> 1) - 1), e.L(y - (x >> 1)));
      } else if (z == -1) {
        v = Avg3(e.L(0), e.L(-1), e.T(0));
      } else {
        v = Avg3(e.T(x - 1), e.T(x - 2), e.T(x - 3));
      }
      d[y * s + x] = static_cast<uint8_t>(v);
    }
}
// Even rows average two samples and odd rows filter three, moving one sample right every two rows.
// The furthest read is T(6), at (3, 3).
void Pred4x4VL(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  const Edge4 e = Load4(d, s, top, flags, false);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const int i = x + (y >> 1);
      d[y * s + x] = static_cast<uint8_t>((y & 1) ? Avg3(e.T(i), e.T(i + 1), e.T(i + 2))
                                                  : Avg2(e.T(i), e.T(i + 1)));
    }
}
// Runs upward from the left column, which ends at L(3). Past that end the values saturate: z = 5
// weights L(3) three times and z above 5 is L(3) itself, as at (3, 2), where z is 7.
void Pred4x4HU(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  const Edge4 e = Load4(d, s, top, flags, true);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const int z = x + 2 * y;
      const int i = y + (x >> 1);
      int v;
      if (z > 5) {
        v = e.L(3);
      } else if (z == 5) {
        v = (e.L(2) + 3 * e.L(3) + 2) >> 2;
      } else if (z & 1) {
        v = Avg3(e.L(i), e.L(i + 1), e.L(i + 2));
      } else {
        v = Avg2(e.L(i), e.L(i + 1));
      }
      d[y * s + x] = static_cast<uint8_t>(v);
    }
}

// --------------------------------------------------------------------------
// 8x8 with the reference-sample filter of 8.3.2.2.1.
struct Edge8 {
  int t[17];  // t[0] top-left (filtered), t[1 + x] top x = 0..15
  // The corner is kept at index 0 of both arrays, so T(-1) and L(-1) give the same filtered value,
  // as in Edge4.
  int l[9];   // l[0] top-left, l[1 + y] left y = 0..7
  int T(int x) const { return t[x + 1]; }
  int L(int y) const { return l[y + 1]; }
};

// Tells Load8 which sides the mode reads. A side that is not asked for, or is not available, stays
// zero in the result and must not be used.
enum : int { kNeedTop = 1, kNeedLeft = 2, kNeedBoth = 3 };

// Filtered neighbour samples; only the sides a mode reads are computed.
Edge8 Load8(const uint8_t* dst, ptrdiff_t s, const uint8_t* top, int flags, int need) {
  const bool has_top = (flags & kPredTop) && (need & kNeedTop);
  const bool has_left = (flags & kPredLeft) && (need & kNeedLeft);
  const bool has_tl = flags & kPredTopLeft, has_tr = flags & kPredTopRight;
  Edge8 e{};
  const int q = has_tl ? top[-1] : 0;
  int t0 = 0, l0 = 0;
  // The first sample of each side is fetched whenever that side is available, even if the mode
  // does not need it, because the corner filter below depends on both.
  if (flags & kPredTop) t0 = top[0];
  if (flags & kPredLeft) l0 = dst[-1];
  if (has_top) {
    int t[16];
    for (int x = 0; x < 8; ++x) t[x] = top[x];
    if (has_tr) {
      for (int x = 8; x < 16; ++x) t[x] = top[x];
    } else {
      // The missing above-right half repeats top[7] before filtering, so the filter sees a flat
      // continuation.
      for (int x = 8; x < 16; ++x) t[x] = top[7];
    }
    // Without a corner the first sample takes its weight: for t[0] = 104 and t[1] = 108, a corner
    // of 100 gives 418 >> 2 = 104, none gives 422 >> 2 = 105.
    e.t[1] = has_tl ? Avg3(q, t[0], t[1]) : (3 * t[0] + t[1] + 2) >> 2;
    for (int x = 1; x < 15; ++x) e.t[1 + x] = Avg3(t[x - 1], t[x], t[x + 1]);
    e.t[16] = (t[14] + 3 * t[15] + 2) >> 2;
  }
  if (has_tl) {
    // The corner is filtered with whichever neighbours exist; a missing one hands its weight to
    // the corner, and with neither the sample stays unfiltered.
    const bool top_ok = flags & kPredTop, left_ok = flags & kPredLeft;
    int v;
    if (top_ok && left_ok) {
      v = Avg3(t0, q, l0);
    } else if (top_ok) {
      v = (3 * q + t0 + 2) >> 2;
    } else if (left_ok) {
      v = (3 * q + l0 + 2) >> 2;
    } else {
      v = q;
    }
    e.t[0] = e.l[0] = v;
  } else {
    e.t[0] = e.l[0] = 0;
  }
  if (has_left) {
    int l[8];
    for (int y = 0; y < 8; ++y) l[y] = dst[y * s - 1];
    e.l[1] = has_tl ? Avg3(q, l[0], l[1]) : (3 * l[0] + l[1] + 2) >> 2;
    for (int y = 1; y < 7; ++y) e.l[1 + y] = Avg3(l[y - 1], l[y], l[y + 1]);
    // The column has no sample below the eighth, so the last one counts three times; the top row
    // ends the same way at its sixteenth.
    e.l[8] = (l[6] + 3 * l[7] + 2) >> 2;
  }
  return e;
}

template <typename F>
void Fill8(uint8_t* d, ptrdiff_t s, F f) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) d[y * s + x] = static_cast<uint8_t>(f(x, y));
}

// Copies the filtered top row, not the picture's samples. This differs from Pred4x4V, and a kernel
// replacing it must filter too.
void Pred8x8V(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  const Edge8 e = Load8(d, s, top, flags, kNeedTop);
  uint8_t row[8];
  for (int x = 0; x < 8; ++x) row[x] = static_cast<uint8_t>(e.T(x));
  for (int y = 0; y < 8; ++y) std::memcpy(d + y * s, row, 8);
}
void Pred8x8H(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  const Edge8 e = Load8(d, s, top, flags, kNeedLeft);
  for (int y = 0; y < 8; ++y) FillRow(d + y * s, 8, static_cast<uint8_t>(e.L(y)));
}
// Sums sixteen filtered samples, with 8 for rounding. Like the 4x4 version it expects both sides
// to exist; the one-sided forms below handle the edges.
void Pred8x8DC(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  const Edge8 e = Load8(d, s, top, flags, kNeedBoth);
  int sum = 8;
  for (int i = 0; i < 8; ++i) sum += e.T(i) + e.L(i);
  for (int y = 0; y < 8; ++y) FillRow(d + y * s, 8, static_cast<uint8_t>(sum >> 4));
}
void Pred8x8DCLeft(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  const Edge8 e = Load8(d, s, top, flags, kNeedLeft);
  int sum = 4;
  for (int i = 0; i < 8; ++i) sum += e.L(i);
  for (int y = 0; y < 8; ++y) FillRow(d + y * s, 8, static_cast<uint8_t>(sum >> 3));
}
void Pred8x8DCTop(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  const Edge8 e = Load8(d, s, top, flags, kNeedTop);
  int sum = 4;
  for (int i = 0; i < 8; ++i) sum += e.T(i);
  for (int y = 0; y < 8; ++y) FillRow(d + y * s, 8, static_cast<uint8_t>(sum >> 3));
}
void Pred8x8DC128(uint8_t* d, ptrdiff_t s, const uint8_t*, int) {
  for (int y = 0; y < 8; ++y) FillRow(d + y * s, 8, 128);
}
// As in 4x4, the last sample at (7, 7) has no T(16) and reuses T(15).
void Pred8x8DDL(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  const Edge8 e = Load8(d, s, top, flags, kNeedTop);
  Fill8(d, s, [&](int x, int y) {
    return x == 7 && y == 7 ? (e.T(14) + 3 * e.T(15) + 2) >> 2
                            : Avg3(e.T(x + y), e.T(x + y + 1), e.T(x + y + 2));
  });
}
void Pred8x8DDR(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  const Edge8 e = Load8(d, s, top, flags, kNeedBoth);
  Fill8(d, s, [&](int x, int y) {
    if (x > y) return Avg3(e.T(x - y - 2), e.T(x - y - 1), e.T(x - y));
    if (x < y) return Avg3(e.L(y - x - 2), e.L(y - x - 1), e.L(y - x));
    return Avg3(e.T(0), e.T(-1), e.L(0));
  });
}
void Pred8x8VR(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  const Edge8 e = Load8(d, s, top, flags, kNeedBoth);
  Fill8(d, s, [&](int x, int y) {
    const int z = 2 * x - y;
    if (z >= 0 && !(z & 1)) return Avg2(e.T(x - (y >> 1) - 1), e.T(x - (y >> 1)));
    if (z > 0) return Avg3(e.T(x - (y >> 1) - 2), e.T(x - (y >> 1) - 1), e.T(x - (y >> 1)));
    if (z == -1) return Avg3(e.L(0), e.L(-1), e.T(0));
    // Unlike the 4x4 case, z below -1 is reached for x up to 2, so 2 * x must be subtracted: at
    // (2, 7) the samples are L(2), L(1), L(0).
    return Avg3(e.L(y - 2 * x - 1), e.L(y - 2 * x - 2), e.L(y - 2 * x - 3));
  });
}
void Pred8x8HD(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  const Edge8 e = Load8(d, s, top, flags, kNeedBoth);
  Fill8(d, s, [&](int x, int y) {
    const int z = 2 * y - x;
    if (z >= 0 && !(z & 1)) return Avg2(e.L(y - (x >> 1) - 1), e.L(y - (x >> 1)));
    if (z > 0) return Avg3(e.L(y - (x >> 1) - 2), e.L(y - (x >> 1) - 1), e.L(y - (x >> 1)));
    if (z == -1) return Avg3(e.L(0), e.L(-1), e.T(0));
    // Counterpart of the last case of Pred8x8VR: at (7, 2) it reads T(2), T(1), T(0).
    return Avg3(e.T(x - 2 * y - 1), e.T(x - 2 * y - 2), e.T(x - 2 * y - 3));
  });
}
void Pred8x8VL(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  const Edge8 e = Load8(d, s, top, flags, kNeedTop);
  Fill8(d, s, [&](int x, int y) {
    const int i = x + (y >> 1);
    return (y & 1) ? Avg3(e.T(i), e.T(i + 1), e.T(i + 2)) : Avg2(e.T(i), e.T(i + 1));
  });
}
void Pred8x8HU(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  const Edge8 e = Load8(d, s, top, flags, kNeedLeft);
  Fill8(d, s, [&](int x, int y) {
    const int z = x + 2 * y;
    const int i = y + (x >> 1);
    // The column ends at L(7), so everything past z = 13 is flat; without these two cases the
    // index i + 2 would run beyond the array.
    if (z > 13) return e.L(7);
    if (z == 13) return (e.L(6) + 3 * e.L(7) + 2) >> 2;
    if (z & 1) return Avg3(e.L(i), e.L(i + 1), e.L(i + 2));
    return Avg2(e.L(i), e.L(i + 1));
  });
}

// --------------------------------------------------------------------------
// 16x16.
void Pred16x16V(uint8_t* d, ptrdiff_t s, const uint8_t* top, int) {
  for (int y = 0; y < 16; ++y) std::memcpy(d + y * s, top, 16);
}
void Pred16x16H(uint8_t* d, ptrdiff_t s, const uint8_t*, int) {
  for (int y = 0; y < 16; ++y) FillRow(d + y * s, 16, d[y * s - 1]);
}
// Adapts to the flags itself, so ParsePredMode needs no substitute mode for 16x16: 32 samples
// shift by 5, 16 samples by 4, and with no neighbour the block is 128.
void Pred16x16DC(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  int sum = 0, v = 128;
  if ((flags & kPredLeft) && (flags & kPredTop)) {
    for (int i = 0; i < 16; ++i) sum += top[i] + d[i * s - 1];
    v = (sum + 16) >> 5;
  } else if (flags & kPredLeft) {
    for (int i = 0; i < 16; ++i) sum += d[i * s - 1];
    v = (sum + 8) >> 4;
  } else if (flags & kPredTop) {
    for (int i = 0; i < 16; ++i) sum += top[i];
    v = (sum + 8) >> 4;
  }
  for (int y = 0; y < 16; ++y) FillRow(d + y * s, 16, static_cast<uint8_t>(v));
}
// Fits a plane to the edges. h and v are weighted differences taken outward from the middle of the
// top row and of the left column. A top row rising by 1 per sample gives h = 408 and b = 2072 >> 6
// = 32, one level per column after the final shift by 5.
void Pred16x16Plane(uint8_t* d, ptrdiff_t s, const uint8_t* top, int) {
  int h = 0, v = 0;
  for (int i = 0; i < 8; ++i) {
    h += (i + 1) * (top[8 + i] - top[6 - i]);
    const int below = d[(8 + i) * s - 1];
    // For i = 7 the sample is the corner. It is taken from the top pointer, since the row above
    // need not lie directly before d in memory; top[6 - i] reaches the same sample for h.
    const int above = 6 - i >= 0 ? d[(6 - i) * s - 1] : top[-1];
    v += (i + 1) * (below - above);
  }
  const int a = 16 * (d[15 * s - 1] + top[15]);
  const int b = (5 * h + 32) >> 6;
  const int c = (5 * v + 32) >> 6;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) d[y * s + x] = Clip255((a + b * (x - 7) + c * (y - 7) + 16) >> 5);
}

// --------------------------------------------------------------------------
// Chroma (both 8x8 blocks).
void ChromaDC1(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  // Each 4x4 quarter gets its own average. t0 and t1 are the sums of the left and right halves of
  // the top row, l0 and l1 those of the upper and lower halves of the left column.
  const bool has_left = flags & kPredLeft, has_top = flags & kPredTop;
  int t0 = 0, t1 = 0, l0 = 0, l1 = 0;
  if (has_top) {
    t0 = top[0] + top[1] + top[2] + top[3];
    t1 = top[4] + top[5] + top[6] + top[7];
  }
  if (has_left) {
    for (int i = 0; i < 4; ++i) {
      l0 += d[i * s - 1];
      l1 += d[(4 + i) * s - 1];
    }
  }
  int v[4];  // top-left, top-right, bottom-left, bottom-right
  // With both sides present, the two quarters on the diagonal average both, while top-right uses
  // the row above it and bottom-left the column beside it. Averaging both sides everywhere would
  // not match the encoder's prediction.
  if (has_top && has_left) {
    v[0] = (t0 + l0 + 4) >> 3;
    v[1] = (t1 + 2) >> 2;
    v[2] = (l1 + 2) >> 2;
    v[3] = (t1 + l1 + 4) >> 3;
  } else if (has_left) {
    v[0] = v[1] = (l0 + 2) >> 2;
    v[2] = v[3] = (l1 + 2) >> 2;
  } else if (has_top) {
    v[0] = v[2] = (t0 + 2) >> 2;
    v[1] = v[3] = (t1 + 2) >> 2;
  } else {
    v[0] = v[1] = v[2] = v[3] = 128;
  }
  for (int y = 0; y < 8; ++y) {
    uint8_t* row = d + y * s;
    // Rows 0 to 3 take v[0] and v[1], rows 4 to 7 take v[2] and v[3].
    const int b = (y >> 2) * 2;
    FillRow(row, 4, static_cast<uint8_t>(v[b]));
    FillRow(row + 4, 4, static_cast<uint8_t>(v[b + 1]));
  }
}

void PredChromaDC(uint8_t* cb, uint8_t* cr, ptrdiff_t s, const uint8_t* tcb, const uint8_t* tcr,
                  int flags) {
  ChromaDC1(cb, s, tcb, flags);
  ChromaDC1(cr, s, tcr, flags);
}
void PredChromaH(uint8_t* cb, uint8_t* cr, ptrdiff_t s, const uint8_t*, const uint8_t*, int) {
  for (int y = 0; y < 8; ++y) {
    FillRow(cb + y * s, 8, cb[y * s - 1]);
    FillRow(cr + y * s, 8, cr[y * s - 1]);
  }
}
void PredChromaV(uint8_t* cb, uint8_t* cr, ptrdiff_t s, const uint8_t* tcb, const uint8_t* tcr,
                 int) {
  for (int y = 0; y < 8; ++y) {
    std::memcpy(cb + y * s, tcb, 8);
    std::memcpy(cr + y * s, tcr, 8);
  }
}
// Same plane fit as Pred16x16Plane over four differences, with factor 34: a top row rising by 1
// gives h = 60 and again b = 32. The centre moves to sample 3.
void ChromaPlane1(uint8_t* d, ptrdiff_t s, const uint8_t* top) {
  int h = 0, v = 0;
  for (int i = 0; i < 4; ++i) {
    h += (i + 1) * (top[4 + i] - top[2 - i]);
    const int below = d[(4 + i) * s - 1];
    const int above = 2 - i >= 0 ? d[(2 - i) * s - 1] : top[-1];
    v += (i + 1) * (below - above);
  }
  const int a = 16 * (d[7 * s - 1] + top[7]);
  const int b = (34 * h + 32) >> 6;
  const int c = (34 * v + 32) >> 6;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) d[y * s + x] = Clip255((a + b * (x - 3) + c * (y - 3) + 16) >> 5);
}
void PredChromaPlane(uint8_t* cb, uint8_t* cr, ptrdiff_t s, const uint8_t* tcb,
                     const uint8_t* tcr, int) {
  ChromaPlane1(cb, s, tcb);
  ChromaPlane1(cr, s, tcr);
}

// --------------------------------------------------------------------------
// Availability masks (bit 15 - blkIdx per luma 4x4 block).
void BuildMasks(H264D_INTRA_CTX* c, int avail) {
  // Start values for a macroblock with all neighbours. 0xEEEA already clears blocks 3, 7, 11, 13
  // and 15, whose above-right block is decoded later than they are.
  uint32_t left = 0xFFFF, top = 0xFFFF, tr = 0xEEEA, tl = 0xFFFF;
  const bool a = avail & kAvailA, b = avail & kAvailB, cc = avail & kAvailC, d = avail & kAvailD;
  if (!b) {
    // The top row of blocks is 0, 1, 4 and 5. Losing B clears all four in the top mask, but block
    // 5 keeps its above-right bit, which belongs to C, and block 0 its above-left bit, which
    // belongs to D.
    top = 0x33FF;
    tr = 0x26EA;
    tl = 0xB3FF;
  }
  if (!a) {
    // Blocks 0, 2, 8 and 10 form the left column. Block 0 keeps its above-left bit here too, as
    // that sample lies in D.
    left = 0x5F5F;
    tl &= 0xDF5F;
  }
  if (!d) tl &= 0x7FFF;
  // C matters to block 5 alone: both constants are the earlier values with bit 10 cleared.
  if (!cc) tr = b ? 0xEAEA : 0x22EA;
  c->avail_left = left;
  c->avail_top = top;
  c->avail_topright = tr;
  c->avail_topleft = tl;
}

// Type 0 marks a neighbour that is not available. Under constrained intra prediction an inter
// neighbour counts as absent as well.
inline bool CountsForIntra(uint16_t type, bool constrained) {
  return type != 0 && (!constrained || MbIsIntra(type));
}

}  // namespace

int32_t H264D_INTRA_Layout(MemCarver* status, MemCarver* work, int32_t width_mb,
                           H264D_INTRA_CTX** handle) {
  if (width_mb < 4) return H264D_ERR_PARAM;
  // The same Take calls serve for sizing and for placing, so both passes agree on the sizes. Any
  // new buffer must be taken before the check below, which ends the sizing pass.
  auto* ctx = status->Take<H264D_INTRA_CTX>(sizeof(H264D_INTRA_CTX));
  uint8_t* chroma_row = work->Take(width_mb + 1);
  uint8_t* mode_row = work->Take(8 * width_mb);
  if (!status->placing() || status->failed() || work->failed()) {
    return status->failed() || work->failed() ? H264D_ERR_MEM : H264D_OK;
  }
  // Reached just when real memory is being placed; constructing earlier would write through a
  // pointer that is not backed by storage.
  new (ctx) H264D_INTRA_CTX();
  ctx->chroma_mode_row = chroma_row;
  ctx->intra_mode_row = mode_row;
  // The extra entry lets column x find its left neighbour at [x] and its upper one at [x + 1],
  // without a special case for column 0.
  std::memset(chroma_row, 0, width_mb + 1);
  std::memset(mode_row, 2, 8 * width_mb);
  *handle = ctx;
  return H264D_OK;
}

// Runs the layout with carvers that hold no memory and reports what they counted. Both outputs
// stay unwritten on an error.
int32_t H264D_INTRA_GetMemSize(int32_t width_mb, uint64_t* size, uint64_t* second_size) {
  if (size == nullptr || second_size == nullptr) return H264D_ERR_NULL;
  MemCarver s, w;
  H264D_INTRA_CTX* unused = nullptr;
  const int32_t ret = H264D_INTRA_Layout(&s, &w, width_mb, &unused);
  if (ret != H264D_OK) return ret;
  *size = s.used();
  *second_size = w.used();
  return H264D_OK;
}

void H264D_INTRA_InstallPlain(H264D_INTRA_KERNELS* k) {
  k->pred16x16[0] = Pred16x16V;
  k->pred16x16[1] = Pred16x16H;
  k->pred16x16[2] = Pred16x16DC;
  k->pred16x16[3] = Pred16x16Plane;
  // Table order is the mode number. Entries 9 to 11 are not coded in the stream: they are the
  // one-sided and sample-free DC forms that ParsePredMode substitutes.
  const H264D_Pred8x8Fn p8[12] = {Pred8x8V,  Pred8x8H,  Pred8x8DC,     Pred8x8DDL,
                                  Pred8x8DDR, Pred8x8VR, Pred8x8HD,     Pred8x8VL,
                                  Pred8x8HU,  Pred8x8DCLeft, Pred8x8DCTop, Pred8x8DC128};
  const H264D_Pred4x4Fn p4[12] = {Pred4x4V,  Pred4x4H,  Pred4x4DC,     Pred4x4DDL,
                                  Pred4x4DDR, Pred4x4VR, Pred4x4HD,     Pred4x4VL,
                                  Pred4x4HU,  Pred4x4DCLeft, Pred4x4DCTop, Pred4x4DC128};
  for (int i = 0; i < 12; ++i) {
    k->pred8x8[i] = p8[i];
    k->pred4x4[i] = p4[i];
  }
  // Chroma numbers its modes differently from 16x16 luma: here 0 is DC and 2 is vertical.
  k->pred_chroma[0] = PredChromaDC;
  k->pred_chroma[1] = PredChromaH;
  k->pred_chroma[2] = PredChromaV;
  k->pred_chroma[3] = PredChromaPlane;
}

// Reads the syntax in stream order: transform size flag, luma modes, then the chroma mode. On
// H264D_ERR_DAMAGED the context may already be partly updated, so the macroblock must not be
// predicted from it.
int32_t H264D_INTRA_ParsePredMode(H264D_INTRA_CTX* ctx, H264D_ECD_CTX* ecd, H264D_MB_CTX* mb,
                                  int32_t mode16x16, int32_t constrained,
                                  int32_t transform_8x8_mode) {
  const uint16_t* t = mb->types;
  int avail = 0;
  if (CountsForIntra(t[1], constrained)) avail |= kAvailA;
  if (CountsForIntra(t[2], constrained)) avail |= kAvailB;
  if (CountsForIntra(t[3], constrained)) avail |= kAvailC;
  if (CountsForIntra(t[4], constrained)) avail |= kAvailD;
  ctx->mb_avail = avail;
  BuildMasks(ctx, avail);
  const int x = mb->mb_x;

  if (MbIsINxN(t[0])) {
    // mc points at block (0, 0) of a cache with 8 entries per row: mc[-8] is the block above,
    // mc[-1] the block to the left.
    int8_t* mc = ctx->mode_cache + kModeCache0;
    uint8_t* row = ctx->intra_mode_row + 8 * x;
    if ((avail & kAvailB) && MbIsINxN(t[2])) {
      for (int i = 0; i < 4; ++i) mc[i - 8] = static_cast<int8_t>(row[i]);
    } else {
      // An available neighbour without modes of its own counts as DC (2); an absent one gives -1,
      // which forces DC below.
      const int8_t v = (avail & kAvailB) ? 2 : -1;
      for (int i = 0; i < 4; ++i) mc[i - 8] = v;
    }
    if ((avail & kAvailA) && MbIsINxN(t[1])) {
      // Each macroblock owns 8 bytes of the row: 0 to 3 hold its bottom modes, 6, 5 and 4 its
      // right column from the top down. The corner block is shared, so the lowest left mode is
      // entry 3.
      const uint8_t* lrow = row - 8;
      mc[-1] = static_cast<int8_t>(lrow[6]);
      mc[7] = static_cast<int8_t>(lrow[5]);
      mc[15] = static_cast<int8_t>(lrow[4]);
      mc[23] = static_cast<int8_t>(lrow[3]);
    } else {
      const int8_t v = (avail & kAvailA) ? 2 : -1;
      mc[-1] = mc[7] = mc[15] = mc[23] = v;
    }
    bool t8x8 = false;
    if (transform_8x8_mode && H264D_ECD_ParseTransformSize8x8Flag(ecd, mb)) {
      t8x8 = true;
      mb->types[0] |= MBT_T8x8;
    }
    if (t8x8) {
      static constexpr uint8_t kPos8[4] = {0, 2, 16, 18};
      for (int k = 0; k < 4; ++k) {
        const int p = kPos8[k];
        // The predicted mode is the smaller of left and above. With either one absent the minimum
        // is -1, and DC is used.
        int pred = mc[p - 1] < mc[p - 8] ? mc[p - 1] : mc[p - 8];
        if (pred < 0) pred = 2;
        const int rem = H264D_ECD_ParseIntraLumaPredMode(ecd);
        // A negative value means the prediction holds. Otherwise the coded value skips the
        // predicted mode: with pred = 2, 1 stays 1 and 2 becomes 3.
        const int mode = rem < 0 ? pred : (rem < pred ? rem : rem + 1);
        // All four 4x4 positions receive the mode, so later lookups work the same whatever the
        // neighbour's transform size.
        mc[p] = mc[p + 1] = mc[p + 8] = mc[p + 9] = static_cast<int8_t>(mode);
      }
    } else {
      for (int b = 0; b < 16; ++b) {
        // Blocks are visited in decoding order, so the left and upper modes of each are already in
        // the cache.
        const int p = H264D_INTER_CONVERT_TABLE[b];
        int pred = mc[p - 1] < mc[p - 8] ? mc[p - 1] : mc[p - 8];
        if (pred < 0) pred = 2;
        const int rem = H264D_ECD_ParseIntraLumaPredMode(ecd);
        const int mode = rem < 0 ? pred : (rem < pred ? rem : rem + 1);
        mc[p] = static_cast<int8_t>(mode);
      }
    }
    // Bottom row and right column for the next row and the next macroblock.
    for (int i = 0; i < 4; ++i) row[i] = static_cast<uint8_t>(mc[24 + i]);
    row[4] = static_cast<uint8_t>(mc[19]);
    row[5] = static_cast<uint8_t>(mc[11]);
    row[6] = static_cast<uint8_t>(mc[3]);
    // Done after the modes were saved: neighbours must predict from the coded mode 2, not from the
    // substitutes 9 to 11. Modes that need the missing row are refused; horizontal and
    // horizontal-up pass.
    if (!(avail & kAvailB)) {
      for (int i = 0; i < 4; ++i) {
        const int m = mc[i];
        if (m == 2) {
          mc[i] = 9;
        } else if (m == 0 || (m >= 3 && m <= 7)) {
          return H264D_ERR_DAMAGED;
        }
      }
    }
    if (!(avail & kAvailA)) {
      // Must follow the step for the top row: a block lacking both sides goes from 2 to 9 there
      // and from 9 to 11 here.
      for (int r = 0; r < 4; ++r) {
        const int m = mc[8 * r];
        if (m == 2) {
          mc[8 * r] = 10;
        } else if (m == 9) {
          mc[8 * r] = 11;
        } else if (m == 1 || m == 4 || m == 5 || m == 6 || m == 8) {
          return H264D_ERR_DAMAGED;
        }
      }
    }
    const H264D_SLICE_CTX* s = mb->slice;
    // Called once the modes are final, so the cache it receives can contain the substitutes 9 to
    // 11.
    if (s != nullptr && (s->wm_flags & 1) && s->slice_type == kSliceI) {
      H264D_WM_GetIntraPred(mc, mb->mb_x, mb->mb_y, mb->slice);
    }
  } else {
    ctx->mode16x16 = mode16x16;
    // Vertical and plane need a row above, horizontal and plane a column to the left. DC is not
    // listed because its kernel copes with missing sides.
    if (((mode16x16 == 0 || mode16x16 == 3) && mb->mb_y == 0) ||
        ((mode16x16 == 1 || mode16x16 == 3) && x == 0)) {
      return H264D_ERR_DAMAGED;
    }
  }
  // Entry x was written by the left macroblock, while entry x + 1 still holds the mode from the
  // row above; it must be read before it is overwritten below.
  const int left_mode = ctx->chroma_mode_row[x];
  const int top_mode = ctx->chroma_mode_row[x + 1];
  const int cm = H264D_ECD_ParseIntraChromaPredMode(ecd, mb, left_mode, top_mode);
  ctx->chroma_mode_row[x + 1] = static_cast<uint8_t>(cm);
  if (cm > 3) return H264D_ERR_DAMAGED;
  // Modes that need samples outside the picture.
  if (((cm == 1 || cm == 3) && x == 0) || ((cm == 2 || cm == 3) && mb->mb_y == 0)) {
    return H264D_ERR_DAMAGED;
  }
  return H264D_OK;
}

void H264D_INTRA_Process16x16(H264D_INTRA_CTX* ctx, ptrdiff_t stride, const uint8_t* top,
                              uint8_t* dst) {
  const int flags = ((ctx->mb_avail & kAvailA) ? kPredLeft : 0) |
                    ((ctx->mb_avail & kAvailB) ? kPredTop : 0);
  ctx->k.pred16x16[ctx->mode16x16](dst, stride, top, flags);
}

void H264D_INTRA_Process8x8(H264D_INTRA_CTX* ctx, int32_t k, ptrdiff_t stride, const uint8_t* top,
                            uint8_t* dst) {
  static constexpr uint8_t kPos8[4] = {0, 2, 16, 18};
  const int mode = ctx->mode_cache[kModeCache0 + kPos8[k]];
  // Block k covers the 4x4 blocks 4k to 4k + 3, so its first block supplies the left, top and
  // corner bits.
  const int bit = 15 - 4 * k;
  int flags = 0;
  if ((ctx->avail_left >> bit) & 1) flags |= kPredLeft;
  if ((ctx->avail_top >> bit) & 1) flags |= kPredTop;
  if ((ctx->avail_topleft >> bit) & 1) flags |= kPredTopLeft;
  // The above-right bit comes from block 4k + 1, the upper right quarter: for k = 1 that is block
  // 5, which depends on C, and for k = 3 block 13, which never has one.
  if ((ctx->avail_topright >> (bit - 1)) & 1) flags |= kPredTopRight;
  ctx->k.pred8x8[mode](dst, stride, top, flags);
}

void H264D_INTRA_Process4x4(H264D_INTRA_CTX* ctx, int32_t blk, ptrdiff_t stride,
                            const uint8_t* top, uint8_t* dst) {
  const int mode = ctx->mode_cache[kModeCache0 + H264D_INTER_CONVERT_TABLE[blk]];
  // The above-right flag is enough here: ParsePredMode has already matched the mode to the missing
  // left and top edges.
  const int flags = ((ctx->avail_topright >> (15 - blk)) & 1) ? kPredTopRight : 0;
  ctx->k.pred4x4[mode](dst, stride, top, flags);
}

void H264D_INTRA_ProcessChroma(H264D_INTRA_CTX* ctx, const uint8_t* top_cb,
                               const uint8_t* top_cr, uint8_t* dst_cb, uint8_t* dst_cr,
                               ptrdiff_t stride_c, int32_t mb_x) {
  const int flags = ((ctx->mb_avail & kAvailA) ? kPredLeft : 0) |
                    ((ctx->mb_avail & kAvailB) ? kPredTop : 0);
  // Uses the mode that ParsePredMode stored for this column, so it has to run before the same
  // column of the next row is parsed.
  ctx->k.pred_chroma[ctx->chroma_mode_row[mb_x + 1]](dst_cb, dst_cr, stride_c, top_cb, top_cr,
                                                      flags);
}

// The 384 samples are packed without padding: 256 luma, then 64 for each chroma plane. They are
// copied as they are, with no prediction.
void H264D_INTRA_ProcessIpcm(const ptrdiff_t strides[3], const uint8_t* samples,
                             uint8_t* const planes[3]) {
  for (int y = 0; y < 16; ++y) std::memcpy(planes[0] + y * strides[0], samples + 16 * y, 16);
  samples += 256;
  for (int y = 0; y < 8; ++y) std::memcpy(planes[1] + y * strides[1], samples + 8 * y, 8);
  samples += 64;
  for (int y = 0; y < 8; ++y) std::memcpy(planes[2] + y * strides[2], samples + 8 * y, 8);
}

void H264D_INTRA_InitFunc(int32_t cpu_features, H264D_INTRA_CTX* ctx) {
  // The plain kernels go in first, so that an entry the SSE4.1 installer leaves alone still has a
  // function; the reverse order would overwrite the faster ones.
  H264D_INTRA_InstallPlain(&ctx->k);
#if defined(QV_H264D_X86)
  if (cpu_features & kCpuSse41) H264D_INTRA_InstallSse41(&ctx->k);
#else
  (void)cpu_features;
#endif
}
