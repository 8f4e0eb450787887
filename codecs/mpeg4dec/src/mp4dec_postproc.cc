// The optional post-processing filter: a deblocking filter over the 8x8
// block edges after ISO/IEC 14496-2 Annex F (a DC-offset smoothing where a
// line is flat, a correction of the step at the edge elsewhere) and a
// deringing smoothing in the latter mode. It runs on an output copy, so the
// references stay unfiltered.
#include <cstdlib>

#include "mp4dec_internal.h"
#include "mp4dec_kernels.h"

namespace mp4dec {

// Filters one line of ten samples, with the block edge between v[4] and v[5], and writes v[1..8]
// through w. The edge functions copy each line into v first, so writes through w cannot disturb
// later reads. The picture loop filters a plane's horizontal edges before its vertical ones, which
// therefore read samples already filtered.
void apply_filter_core_c(const uint8_t* v, uint8_t* const* w, int32_t qp, int32_t dering) {
  int eq = 0;
  for (int k = 0; k < 8; ++k) eq += std::abs(v[k] - v[k + 1]) <= 1;
  if (eq >= 6) {
    int mx = v[1], mn = v[1];
    for (int k = 2; k <= 8; ++k) {
      mx = v[k] > mx ? v[k] : mx;
      mn = v[k] < mn ? v[k] : mn;
    }
    // A flat line whose range reaches 2 * qp stays untouched; neither the step correction nor the
    // deringing below runs on it.
    if (mx - mn >= 2 * qp) return;
    int p[18];  // p[i + 4] = p_i, i = -4 .. 13
    const int p0 = std::abs(v[1] - v[0]) < qp ? v[0] : v[1];
    const int p9 = std::abs(v[8] - v[9]) < qp ? v[9] : v[8];
    for (int i = -4; i <= 13; ++i) p[i + 4] = i <= 0 ? p0 : (i >= 9 ? p9 : v[i]);
    // The weights sum to 16, so the shift by 4 keeps a result within the range of its inputs.
    static constexpr int c[9] = {1, 1, 2, 2, 4, 2, 2, 1, 1};
    for (int n = 1; n <= 8; ++n) {
      int s = 8;
      for (int k = -4; k <= 4; ++k) s += c[k + 4] * p[n + k + 4];
      *w[n - 1] = uint8_t(s >> 4);
    }
    return;
  }
  if (std::abs(v[4] - v[5]) < qp) {
    const int a0 = 2 * v[3] - 5 * v[4] + 5 * v[5] - 2 * v[6];
    const int a1 = 2 * v[1] - 5 * v[2] + 5 * v[3] - 2 * v[4];
    const int a2 = 2 * v[5] - 5 * v[6] + 5 * v[7] - 2 * v[8];
    int m = std::abs(a0);
    m = std::abs(a1) < m ? std::abs(a1) : m;
    m = std::abs(a2) < m ? std::abs(a2) : m;
    const int a0p = a0 > 0 ? m : -m;
    // With v[3..6] = 10, 10, 20, 20, a0 is 30; if m is 0, d = (-150 + 32) >> 6 = -2, and the edge
    // samples become 12 and 18.
    int d = (5 * (a0p - a0) + 32) >> 6;
    const int diff = v[4] - v[5];
    const int h = diff / 2;
    // d is held between 0 and half the step, so the two samples cannot cross or leave 0..255; a
    // step of 0 or 1 gives no change.
    if (diff >= 2) {
      d = d < 0 ? 0 : (d > h ? h : d);
    } else {
      d = d < h ? h : (d > 0 ? 0 : d);
    }
    *w[3] = uint8_t(v[4] - d);
    *w[4] = uint8_t(v[5] + d);
  }
  if (!dering) return;
  const int t = qp + 2;
  bool c[10];
  bool any = false;
  for (int k = 0; k <= 8; ++k) {
    any = any || std::abs(v[k] - v[k + 1]) > t;
    // The flag stays set from the first jump above t. If that lies between v[4] and v[5], v[4..8]
    // are copied, v[3] is averaged with v[2], and v[1] and v[2] get the three-tap filter.
    c[k] = any;
  }
  c[9] = c[8];
  for (int i = 1; i <= 8; ++i) {
    int out;
    if (c[i]) {
      out = v[i];
    } else if (c[i + 1]) {
      out = (v[i - 1] + v[i]) >> 1;
    } else {
      out = (v[i - 1] + 2 * v[i] + v[i + 1]) >> 2;
    }
    *w[i - 1] = uint8_t(out);
  }
}

void MP4DEC_deblock8x8_h_c(uint8_t* p, int32_t stride, int32_t qp, int32_t dering) {
  for (int j = 0; j < 8; ++j) {
    uint8_t v[10];
    uint8_t* w[8];
    for (int k = 0; k < 10; ++k) v[k] = p[ptrdiff_t(k - 5) * stride + j];
    for (int k = 0; k < 8; ++k) w[k] = p + ptrdiff_t(k - 4) * stride + j;
    apply_filter_core_c(v, w, qp, dering);
  }
}

void MP4DEC_deblock8x8_v_c(uint8_t* p, int32_t stride, int32_t qp, int32_t dering) {
  for (int j = 0; j < 8; ++j) {
    uint8_t* row = p + ptrdiff_t(j) * stride;
    uint8_t v[10];
    uint8_t* w[8];
    for (int k = 0; k < 10; ++k) v[k] = row[k - 5];
    for (int k = 0; k < 8; ++k) w[k] = row + k - 4;
    apply_filter_core_c(v, w, qp, dering);
  }
}

void MP4DEC_image_postproc(Image* image, int32_t stride, int32_t mb_width, int32_t mb_height,
                           int32_t flags, int32_t qp) {
  const int32_t dering = (flags & kDecodeFlagsDering) ? 1 : 0;
  if (flags & kDecodeFlagsLumaDeblock) {
    uint8_t* y = image->y;
    // Starts at 1 because the picture border is no block edge. Rows go downwards: an edge reads
    // from five rows above it, the last row the previous edge wrote.
    for (int r = 1; r < 2 * mb_height; ++r)
      for (int c = 0; c < 2 * mb_width; ++c)
        MP4DEC_deblock8x8_h(y + ptrdiff_t(8 * r) * stride + 8 * c, stride, qp, dering);
    for (int r = 0; r < 2 * mb_height; ++r)
      for (int c = 1; c < 2 * mb_width; ++c)
        MP4DEC_deblock8x8_v(y + ptrdiff_t(8 * r) * stride + 8 * c, stride, qp, dering);
  }
  if (flags & kDecodeFlagsChromaDeblock) {
    const int32_t cs = stride / 2;
    for (int r = 1; r < mb_height; ++r)
      for (int c = 0; c < mb_width; ++c) {
        const ptrdiff_t at = ptrdiff_t(8 * r) * cs + 8 * c;
        MP4DEC_deblock8x8_h(image->u + at, cs, qp, dering);
        MP4DEC_deblock8x8_h(image->v + at, cs, qp, dering);
      }
    for (int r = 0; r < mb_height; ++r)
      for (int c = 1; c < mb_width; ++c) {
        const ptrdiff_t at = ptrdiff_t(8 * r) * cs + 8 * c;
        MP4DEC_deblock8x8_v(image->u + at, cs, qp, dering);
        MP4DEC_deblock8x8_v(image->v + at, cs, qp, dering);
      }
  }
}

}  // namespace mp4dec
