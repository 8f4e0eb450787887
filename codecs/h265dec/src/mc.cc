// Motion compensation: fractional-sample interpolation (8-tap luma, 4-tap
// chroma), edge emulation for references that leave the picture, default
// and explicit weighted prediction, and the plain kernels.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "inter.h"
#include "kernels.h"
#include "threads.h"

namespace {

inline uint8_t Clip8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }
inline int16_t Sat16(int v) {
  return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// 14-bit prediction of an N-tap filter (N = 8 luma, 4 chroma) into dst of
// stride 64. The two-pass case keeps the first pass at 16 bits and
// saturates the second, as the vector kernels do.
template <int N>
void Put16(int16_t* dst, const uint8_t* src, ptrdiff_t ss, int w, int h, const int8_t* cx,
           const int8_t* cy, int kind) {
  // Tap k reads offset k - kBefore, so luma spans 3 samples before to 4 after and chroma 1 before
  // to 2 after. Every caller has to make that many samples readable around src.
  constexpr int kBefore = N / 2 - 1;
  if (kind == 0) {
    // Shifting by 6 gives unfiltered samples the gain of the filters, whose taps sum to 64, so the
    // averaging and weighting kernels can mix both kinds. The largest value, 255 << 6 = 16320,
    // fits 16 bits.
    for (int y = 0; y < h; ++y, src += ss, dst += 64)
      for (int x = 0; x < w; ++x) dst[x] = static_cast<int16_t>(src[x] << 6);
  } else if (kind == 1) {
    for (int y = 0; y < h; ++y, src += ss, dst += 64)
      for (int x = 0; x < w; ++x) {
        int s = 0;
        for (int k = 0; k < N; ++k) s += cx[k] * src[x + k - kBefore];
        dst[x] = static_cast<int16_t>(s);
      }
  } else if (kind == 2) {
    for (int y = 0; y < h; ++y, src += ss, dst += 64)
      for (int x = 0; x < w; ++x) {
        int s = 0;
        for (int k = 0; k < N; ++k) s += cy[k] * src[x + (k - kBefore) * ss];
        dst[x] = static_cast<int16_t>(s);
      }
  } else {
    // The vertical pass needs N - 1 rows more than the block, 71 for a 64-row luma block. Width
    // and height must not exceed 64, or this array and the fixed stride of 64 no longer hold the
    // block.
    int16_t tmp[(64 + N - 1) * 64];
    // Starting kBefore rows higher makes tmp row y + k the row that tap k of output row y needs.
    const uint8_t* s0 = src - kBefore * ss;
    for (int y = 0; y < h + N - 1; ++y, s0 += ss)
      for (int x = 0; x < w; ++x) {
        int s = 0;
        for (int k = 0; k < N; ++k) s += cx[k] * s0[x + k - kBefore];
        tmp[y * 64 + x] = static_cast<int16_t>(s);
      }
    for (int y = 0; y < h; ++y, dst += 64)
      for (int x = 0; x < w; ++x) {
        int s = 0;
        for (int k = 0; k < N; ++k) s += cy[k] * tmp[(y + k) * 64 + x];
        // Both passes multiply by 64, so one factor is shifted out here to return to the 14-bit
        // scale of the one-pass cases.
        dst[x] = Sat16(s >> 6);
      }
  }
}

template <int N>
void Put8(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w, int h,
          const int8_t* cx, const int8_t* cy, int kind) {
  // Scaling by 64 and rounding back would return the same sample, so whole-sample blocks are
  // copied directly.
  if (kind == 0) {
    for (int y = 0; y < h; ++y, src += ss, dst += ds) std::memcpy(dst, src, w);
    return;
  }
  int16_t tmp[64 * 64];
  Put16<N>(tmp, src, ss, w, h, cx, cy, kind);
  // Adding 32 rounds to nearest while removing the 6 extra bits: a flat area of 100 becomes 6400,
  // and (6400 + 32) >> 6 is 100 again. Filter overshoot beyond 0..255 is clipped only at this
  // point.
  for (int y = 0; y < h; ++y, dst += ds)
    for (int x = 0; x < w; ++x) dst[x] = Clip8((tmp[y * 64 + x] + 32) >> 6);
}

// Kind is a template argument so that each table entry is its own function: bit 0 means a
// horizontal fraction, bit 1 a vertical one. The tap rows are looked up for both directions, but
// Put16 reads only those its kind needs.
template <int Kind>
void Luma16C(int16_t* dst, const uint8_t* src, ptrdiff_t ss, int w, int h, int fx, int fy) {
  Put16<8>(dst, src, ss, w, h, kH265LumaTaps[fx], kH265LumaTaps[fy], Kind);
}
template <int Kind>
void Chroma16C(int16_t* dst, const uint8_t* src, ptrdiff_t ss, int w, int h, int fx, int fy) {
  Put16<4>(dst, src, ss, w, h, kH265ChromaTaps[fx], kH265ChromaTaps[fy], Kind);
}
template <int Kind>
void Luma8C(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w, int h, int fx,
            int fy) {
  Put8<8>(dst, ds, src, ss, w, h, kH265LumaTaps[fx], kH265LumaTaps[fy], Kind);
}
template <int Kind>
void Chroma8C(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w, int h, int fx,
              int fy) {
  Put8<4>(dst, ds, src, ss, w, h, kH265ChromaTaps[fx], kH265ChromaTaps[fy], Kind);
}

void AvgC(uint8_t* dst, ptrdiff_t ds, const int16_t* p0, const int16_t* p1, int w, int h) {
  // The shift of 7 removes the 6 extra bits and halves the sum in a single rounding. Samples 100
  // and 101 arrive as 6400 and 6464, and (12864 + 64) >> 7 gives 101.
  for (int y = 0; y < h; ++y, dst += ds, p0 += 64, p1 += 64)
    for (int x = 0; x < w; ++x) dst[x] = Clip8((p0[x] + p1[x] + 64) >> 7);
}

void WeightC(uint8_t* dst, ptrdiff_t ds, const int16_t* p, int w, int h, int log2wd, int w0,
             int o0) {
  // log2wd must be at least 1 for this shift; H265D_INTER_Process adds 6 to the denominator before
  // calling. The offset is added after the shift, so it is in units of 8-bit samples.
  const int round = 1 << (log2wd - 1);
  for (int y = 0; y < h; ++y, dst += ds, p += 64)
    for (int x = 0; x < w; ++x) dst[x] = Clip8(((p[x] * w0 + round) >> log2wd) + o0);
}

void WeightBiC(uint8_t* dst, ptrdiff_t ds, const int16_t* p0, const int16_t* p1, int w, int h,
               int log2wd, int w0, int w1, int o0, int o1) {
  // The offsets are scaled up so that the final shift by log2wd + 1 averages them, rounding
  // included. Offsets 3 and 4 give 8 << log2wd, which contributes 4 after the shift.
  const int round = (o0 + o1 + 1) << log2wd;
  for (int y = 0; y < h; ++y, dst += ds, p0 += 64, p1 += 64)
    for (int x = 0; x < w; ++x) dst[x] = Clip8((p0[x] * w0 + p1[x] * w1 + round) >> (log2wd + 1));
}

// Per-fraction filter margins of the luma filter (before, after).
constexpr int kLumaBefore[4] = {0, 3, 3, 3};
// Three before, the sample itself and four after make up the eight taps. Fraction 0 needs no
// margin, so a whole-sample vector component does not by itself push a block into edge emulation.
constexpr int kLumaAfter[4] = {0, 4, 4, 4};

}  // namespace

// Each table is indexed by the kind that H265D_INTER_Process computes from the two fractions, so
// the order of the entries matters.
void H265D_INTER_InitFunc(int32_t cpu, H265D_INTER_KERNELS* k) {
  k->luma16[0] = Luma16C<0>;
  k->luma16[1] = Luma16C<1>;
  k->luma16[2] = Luma16C<2>;
  k->luma16[3] = Luma16C<3>;
  k->chroma16[0] = Chroma16C<0>;
  k->chroma16[1] = Chroma16C<1>;
  k->chroma16[2] = Chroma16C<2>;
  k->chroma16[3] = Chroma16C<3>;
  k->luma8[0] = Luma8C<0>;
  k->luma8[1] = Luma8C<1>;
  k->luma8[2] = Luma8C<2>;
  k->luma8[3] = Luma8C<3>;
  k->chroma8[0] = Chroma8C<0>;
  k->chroma8[1] = Chroma8C<1>;
  k->chroma8[2] = Chroma8C<2>;
  k->chroma8[3] = Chroma8C<3>;
  k->avg = AvgC;
  k->weight = WeightC;
  k->weight_bi = WeightBiC;
#if defined(QV_H265D_X86)
  // This has to follow the plain assignments: it overrides entries, and whatever it leaves alone
  // must already be filled.
  if (cpu & kCpuAvx2) H265D_INTER_InitAvx2(k);
#else
  (void)cpu;
#endif
}

// Here src is the origin of the plane, not of the block, and (x0, y0) may lie outside the picture.
// Samples outside take the value of the nearest border sample. The block must fit dst_stride.
void H265D_INTER_emulated_mc_edge(uint8_t* dst, const uint8_t* src, ptrdiff_t dst_stride,
                                  ptrdiff_t src_stride, int bw, int bh, int x0, int y0, int w,
                                  int h) {
  if (w <= 0 || h <= 0) return;
  // Columns of the block inside the picture.
  const int in0 = std::clamp(-x0, 0, bw), in1 = std::clamp(w - x0, 0, bw);
  for (int j = 0; j < bh; ++j, dst += dst_stride) {
    // Rows above the picture repeat row 0 and rows below it repeat row h - 1.
    const int sy = std::clamp(y0 + j, 0, h - 1);
    const uint8_t* row = src + sy * src_stride;
    // With x0 = -3, bw = 8 and a wide picture, in0 is 3 and in1 is 8: five samples are copied and
    // the first three repeat row[0]. A block wholly outside gives in0 == in1 and takes the other
    // branch.
    if (in1 > in0) {
      std::memcpy(dst + in0, row + x0 + in0, in1 - in0);
      std::memset(dst, row[0], in0);
      std::memset(dst + in1, row[w - 1], bw - in1);
    } else {
      // Entirely left or right of the picture.
      std::memset(dst, x0 < 0 ? row[0] : row[w - 1], bw);
    }
  }
}

namespace {

// The pointer leads either into the reference plane or into the caller's emulation buffer. In the
// second case it is good only until the next Fetch with that buffer, so the block is filtered
// before another is fetched.
struct Ref {
  const uint8_t* src;
  ptrdiff_t stride;
};

// The reference block of one component at the integer position (x, y) with
// the margins of its filter; emulated into buf when it leaves the plane.
Ref Fetch(const H265D_PIC* ref, int cidx, int x, int y, int w, int h, int before_x, int after_x,
          int before_y, int after_y, int pw, int ph, uint8_t* buf) {
  const ptrdiff_t stride = ref->stride[cidx];
  const uint8_t* plane = ref->planes[cidx];
  // The right side asks for kMcReadPad more columns than the taps use, so a block close to that
  // edge is emulated even when its own taps would fit.
  if (x - before_x < 0 || y - before_y < 0 || x + w + after_x + kMcReadPad > pw ||
      y + h + after_y > ph) {
    constexpr int kStride = kEmuStride;
    H265D_INTER_emulated_mc_edge(buf, plane, kStride, stride, w + before_x + after_x,
                                 h + before_y + after_y, x - before_x, y - before_y, pw, ph);
    // The margins are stored in buf too, and the returned pointer skips them, so the filters may
    // index backwards from it as they would in the plane.
    return {buf + before_y * kStride + before_x, kStride};
  }
  return {plane + static_cast<ptrdiff_t>(y) * stride + x, stride};
}

}  // namespace

// Predicts the units that H265D_INTER_DerivePu queued for this CTU, writing straight into the
// current picture. An error returns at once, leaving the units before it already predicted.
int32_t H265D_INTER_Process(H265D_CTU_CTX* c) {
  const H265D_SLICE_STATE* sh = c->sh;
  const H265D_PPS* pps = c->pps;
  const H265D_INTER_KERNELS* k = c->inter;
  H265D_PIC* cur = c->img->cur;
  const bool weighted =
      sh->slice_type == kSliceP ? pps->weighted_pred_flag != 0 : pps->weighted_bipred_flag != 0;
  const int pw = c->sps->pic_width, ph = c->sps->pic_height;
  const bool frame_threads = c->f->worker != nullptr;
  for (int i = 0; i < c->pu_count; ++i) {
    const H265D_PU_INFO& pu = c->pu[i];
    const H265D_MVF& m = pu.m;
    const H265D_PIC* refs[2] = {nullptr, nullptr};
    for (int l = 0; l < 2; ++l) {
      if (!(m.pred & (1 << l))) continue;
      const H265D_REF_LIST& list = cur->lists[l];
      if (m.ref_idx[l] < 0 || m.ref_idx[l] >= list.count || list.pic[m.ref_idx[l]] == nullptr)
        return H265D_ERR_NULL;
      refs[l] = list.pic[m.ref_idx[l]];
      if (frame_threads) {
        // The rows the filters read, of luma and of chroma in luma rows.
        const int y = c->y_ctb + 4 * pu.y4, h = 4 * pu.h4;
        // This is a count of rows, one past the last row read. For y = 64, h = 16 and a vertical
        // vector of 9, the block starts at row 66, the taps reach row 85, and 86 rows are needed.
        const int luma = y + (m.mv[l][1] >> 2) + h + 4;
        const int chroma = 2 * ((y >> 1) + (m.mv[l][1] >> 3) + (h >> 1) + 2);
        // A block above the picture still repeats row 0, so at least one row is awaited. A block
        // below it repeats the last row, so waiting for more than ph rows would ask for rows that
        // do not exist.
        const int rows = std::min(std::max({luma, chroma, 1}), ph);
        const int32_t r = H265D_THREAD_FrameProgressWait(refs[l], rows);
        if (r != H265D_OK) return r;
      }
    }
    const bool bi = m.pred == 3;
    // One unweighted reference can be rounded straight to 8 bits in the picture. The other cases
    // keep 14-bit predictions in pred16 until both lists are there or the weights are applied.
    const bool direct = !bi && !weighted;
    const int x0 = c->x_ctb + 4 * pu.x4, y0 = c->y_ctb + 4 * pu.y4;
    const int w = 4 * pu.w4, h = 4 * pu.h4;
    for (int cidx = 0; cidx < 3; ++cidx) {
      const int s = cidx ? 1 : 0;
      const int xc = x0 >> s, yc = y0 >> s, wc = w >> s, hc = h >> s;
      uint8_t* dst = cur->planes[cidx] + static_cast<ptrdiff_t>(yc) * cur->stride[cidx] + xc;
      const ptrdiff_t ds = cur->stride[cidx];
      for (int l = 0; l < 2; ++l) {
        if (!refs[l]) continue;
        const int mvx = m.mv[l][0], mvy = m.mv[l][1];
        int fx, fy, xi, yi;
        Ref r;
        if (cidx == 0) {
          // The low two bits are the quarter-sample fraction, and the arithmetic shift rounds
          // down, so negative vectors work too: -5 splits into -2 and fraction 3, which is -1.25.
          fx = mvx & 3;
          fy = mvy & 3;
          xi = x0 + (mvx >> 2);
          yi = y0 + (mvy >> 2);
          r = Fetch(refs[l], 0, xi, yi, w, h, kLumaBefore[fx], kLumaAfter[fx], kLumaBefore[fy],
                    kLumaAfter[fy], pw, ph, c->emu);
        } else {
          // The same vector counts eighths of a sample in the half-size chroma planes, hence three
          // fraction bits.
          fx = mvx & 7;
          fy = mvy & 7;
          xi = xc + (mvx >> 3);
          yi = yc + (mvy >> 3);
          r = Fetch(refs[l], cidx, xi, yi, wc, hc, 1, 2, 1, 2, pw >> 1, ph >> 1, c->emu);
        }
        const int kind = (fx ? 1 : 0) | (fy ? 2 : 0);
        if (direct) {
          if (cidx == 0) {
            k->luma8[kind](dst, ds, r.src, r.stride, wc, hc, fx, fy);
          } else {
            k->chroma8[kind](dst, ds, r.src, r.stride, wc, hc, fx, fy);
          }
        } else if (cidx == 0) {
          k->luma16[kind](c->pred16[l], r.src, r.stride, wc, hc, fx, fy);
        } else {
          k->chroma16[kind](c->pred16[l], r.src, r.stride, wc, hc, fx, fy);
        }
      }
      if (direct) continue;
      // Not direct and not weighted leaves only bi-prediction, so both pred16 buffers have been
      // filled.
      if (!weighted) {
        k->avg(dst, ds, c->pred16[0], c->pred16[1], wc, hc);
        continue;
      }
      int wt[2], off[2];
      for (int l = 0; l < 2; ++l) {
        // An unused list has index -1, which must not index the tables. Entry 0 is read instead,
        // and the one-list branch below ignores that weight.
        const int ri = m.ref_idx[l] < 0 ? 0 : m.ref_idx[l];
        wt[l] = cidx == 0 ? sh->luma_weight[l][ri] : sh->chroma_weight[l][ri][cidx - 1];
        off[l] = cidx == 0 ? sh->luma_offset[l][ri] : sh->chroma_offset[l][ri][cidx - 1];
      }
      // The 6 accounts for the extra precision of the 14-bit predictions, so one shift removes it
      // along with the weight's denominator.
      const int log2wd =
          (cidx == 0 ? sh->luma_log2_weight_denom : sh->chroma_log2_weight_denom) + 6;
      if (bi) {
        k->weight_bi(dst, ds, c->pred16[0], c->pred16[1], wc, hc, log2wd, wt[0], wt[1], off[0],
                     off[1]);
      } else {
        const int l = refs[0] ? 0 : 1;
        k->weight(dst, ds, c->pred16[l], wc, hc, log2wd, wt[l], off[l]);
      }
    }
  }
  return H265D_OK;
}
