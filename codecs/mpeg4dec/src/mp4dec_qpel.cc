// Quarter-sample interpolation of ISO/IEC 14496-2: the 8-tap half-sample
// filter over N + 1 samples with the block's own samples mirrored at its
// ends, then the quarter positions as averages with the nearer full
// sample, done as a horizontal and a vertical pass.
#include <cstring>

#include "mp4dec_kernels.h"

namespace mp4dec {
namespace {

// Builds quarter-sample predictions from one-dimensional passes. The whole part of a vector moves
// the source pointer, and its two low bits per direction pick a pass from a function table. With
// both fractions non-zero, a horizontal pass fills the scratch buffer and a vertical one reads it;
// otherwise a single pass or a block copy or average is enough. Only the final step averages into
// the destination.
inline uint8_t Clip255(int32_t v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// kAvg: 0 the filter alone, 1 averaged with s(n), 2 with s(n + 1); kAdd
// averages the result into dst.
template <int N, bool kVertical, int kAvg, bool kAdd>
void Pass(uint8_t* dst, const uint8_t* src, int32_t count, int32_t stride, int32_t r) {
  const ptrdiff_t along = kVertical ? stride : 1;
  const ptrdiff_t across = kVertical ? 1 : stride;
  for (int32_t line = 0; line < count; ++line, dst += across, src += across) {
    // The line is copied so that the taps past its ends come from the block itself: s(-1), s(-2),
    // s(-3) repeat s(0), s(1), s(2), and nothing beyond s(N) is read from the source.
    int s[N + 7];  // s[i + 3] = s(i), i = -3 .. N + 3
    for (int i = 0; i <= N; ++i) s[i + 3] = src[i * along];
    s[2] = s[3];
    s[1] = s[4];
    s[0] = s[5];
    s[N + 4] = s[N + 3];
    s[N + 5] = s[N + 2];
    s[N + 6] = s[N + 1];
    for (int n = 0; n < N; ++n) {
      const int* t = s + n + 3;
      // The taps sum to 32, so a flat line keeps its value. The negative taps can take the shifted
      // sum from -112 up to 367, hence the clip before any averaging.
      int v = Clip255((-t[-3] + 3 * t[-2] - 6 * t[-1] + 20 * t[0] + 20 * t[1] - 6 * t[2] +
                       3 * t[3] - t[4] + 16 - r) >>
                      5);
      // r = 1 rounds halves down: 100 and 101 average to 101 with r = 0 and to 100 with r = 1.
      if (kAvg == 1) v = (v + t[0] + 1 - r) >> 1;
      if (kAvg == 2) v = (v + t[1] + 1 - r) >> 1;
      uint8_t& d = dst[n * along];
      // The average with dst rounds up whatever r is.
      d = uint8_t(kAdd ? (d + v + 1) >> 1 : v);
    }
  }
}

// Slots run in groups of three by kAvg, so a group's base index plus kAvg finds a pass; the vector
// tables must keep the same order.
template <bool kAdd>
constexpr QpelPassFn kPasses[12] = {
    Pass<16, false, 0, kAdd>, Pass<16, false, 1, kAdd>, Pass<16, false, 2, kAdd>,
    Pass<16, true, 0, kAdd>,  Pass<16, true, 1, kAdd>,  Pass<16, true, 2, kAdd>,
    Pass<8, false, 0, kAdd>,  Pass<8, false, 1, kAdd>,  Pass<8, false, 2, kAdd>,
    Pass<8, true, 0, kAdd>,   Pass<8, true, 1, kAdd>,   Pass<8, true, 2, kAdd>,
};

// The pass of a quarter offset 1, 2 or 3: avg, plain, avg-up.
constexpr int kPassOf[4] = {-1, 1, 0, 2};

template <int N, bool kAdd>
void Quarterpel(uint8_t* dst_plane, const uint8_t* src_plane, uint8_t* scratch, int32_t x,
                int32_t y, int32_t dx, int32_t dy, int32_t stride, int32_t r) {
  uint8_t* d = dst_plane + ptrdiff_t(y) * stride + x;
  // The shift floors and the mask keeps the remainder, so negative vectors work: dx = -5 gives -2
  // whole samples and qx = 3, as -8 + 3 = -5.
  const uint8_t* s = src_plane + ptrdiff_t(y + (dy >> 2)) * stride + x + (dx >> 2);
  const int qx = dx & 3, qy = dy & 3;
  const int h = N == 16 ? kQpelH16 : kQpelH8, v = N == 16 ? kQpelV16 : kQpelV8;
  const QpelPassFn* last = kAdd ? MP4DEC_QP_Add_Funcs : MP4DEC_QP_Funcs;
  if (qx == 0 && qy == 0) {
    for (int by = 0; by < N; by += 8) {
      for (int bx = 0; bx < N; bx += 8) {
        uint8_t* db = d + ptrdiff_t(by) * stride + bx;
        const uint8_t* sb = s + ptrdiff_t(by) * stride + bx;
        if (kAdd) {
          MP4DEC_interpolate8x8_halfpel_add(db, sb, stride, r);
        } else {
          MP4DEC_transfer8x8_copy(db, sb, stride);
        }
      }
    }
  } else if (qy == 0) {
    last[h + kPassOf[qx]](d, s, N, stride, r);
  } else if (qx == 0) {
    last[v + kPassOf[qy]](d, s, N, stride, r);
  } else {
    // N + 1 rows, since the vertical pass needs one sample past the block. Scratch shares the
    // plane's stride, so it must span N * stride + N bytes. The plain table is used even when
    // adding, or scratch's old content would be mixed in.
    MP4DEC_QP_Funcs[h + kPassOf[qx]](scratch, s, N + 1, stride, r);
    last[v + kPassOf[qy]](d, scratch, N, stride, r);
  }
}

}  // namespace

// The AVX2 vertical pass also calls these tables for columns left over after its groups of eight.
const QpelPassFn MP4DEC_QP_Funcs_C[12] = {
    kPasses<false>[0], kPasses<false>[1], kPasses<false>[2],  kPasses<false>[3],
    kPasses<false>[4], kPasses<false>[5], kPasses<false>[6],  kPasses<false>[7],
    kPasses<false>[8], kPasses<false>[9], kPasses<false>[10], kPasses<false>[11],
};
const QpelPassFn MP4DEC_QP_Add_Funcs_C[12] = {
    kPasses<true>[0], kPasses<true>[1], kPasses<true>[2],  kPasses<true>[3],
    kPasses<true>[4], kPasses<true>[5], kPasses<true>[6],  kPasses<true>[7],
    kPasses<true>[8], kPasses<true>[9], kPasses<true>[10], kPasses<true>[11],
};

void MP4DEC_interpolate16x16_quarterpel(uint8_t* dst_plane, const uint8_t* src_plane,
                                        uint8_t* scratch, int32_t x, int32_t y, int32_t dx,
                                        int32_t dy, int32_t stride, int32_t r) {
  Quarterpel<16, false>(dst_plane, src_plane, scratch, x, y, dx, dy, stride, r);
}
void MP4DEC_interpolate8x8_quarterpel(uint8_t* dst_plane, const uint8_t* src_plane,
                                      uint8_t* scratch, int32_t x, int32_t y, int32_t dx,
                                      int32_t dy, int32_t stride, int32_t r) {
  Quarterpel<8, false>(dst_plane, src_plane, scratch, x, y, dx, dy, stride, r);
}
// The destination must already hold the first prediction, as this one is averaged into it.
void MP4DEC_interpolate16x16_add_quarterpel(uint8_t* dst_plane, const uint8_t* src_plane,
                                            uint8_t* scratch, int32_t x, int32_t y, int32_t dx,
                                            int32_t dy, int32_t stride, int32_t r) {
  Quarterpel<16, true>(dst_plane, src_plane, scratch, x, y, dx, dy, stride, r);
}
void MP4DEC_interpolate8x8_add_quarterpel(uint8_t* dst_plane, const uint8_t* src_plane,
                                          uint8_t* scratch, int32_t x, int32_t y, int32_t dx,
                                          int32_t dy, int32_t stride, int32_t r) {
  Quarterpel<8, true>(dst_plane, src_plane, scratch, x, y, dx, dy, stride, r);
}

}  // namespace mp4dec
