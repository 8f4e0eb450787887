// Motion compensation (ISO/IEC 14496-2 7.6): vector clamping to the
// 16-sample picture border, chroma vectors with the standard's rounding
// tables, one-vector, four-vector, field and bidirectional prediction, and
// the edge extension of every reference.
//
// Every block read also stays inside its padded plane: a block that would
// reach past the border (four-vector chroma, field blocks) lies wholly in
// it, where each row and column repeats the picture's edge, so moving it to
// the border's edge and dropping its fraction predicts the same samples.
#include <cstring>

#include "mp4dec_internal.h"

namespace mp4dec {
namespace {

constexpr int32_t MP4DEC_ROUNDING_79[4] = {0, 1, 0, 0};
constexpr int32_t MP4DEC_ROUNDING_76[16] = {0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1};

// Chroma vector component (chroma half samples) of one luma vector.
inline int32_t Chroma1(int32_t v, bool qpel) {
  const int32_t c = qpel ? v / 2 : v;
  return (c >> 1) + MP4DEC_ROUNDING_79[c & 3];
}
// Of the sum of four (each already halved where the caller wants it).
inline int32_t Chroma4(int32_t s) { return (s >> 3) + MP4DEC_ROUNDING_76[s & 15]; }

// Keeps the block that starts at `pos` (integer samples) with a fraction
// flag and `size` samples inside [-border, extent + border).
inline void Fit(int32_t* pos, int32_t* frac, int32_t size, int32_t extent, int32_t border) {
  if (*pos < -border) {
    *pos = -border;
    *frac = 0;
  } else if (*pos + size - 1 + (*frac != 0) > extent + border - 1) {
    *pos = extent + border - size;
    *frac = 0;
  }
}

struct Plane {
  int32_t width, height, border, stride;
};

// A half-sample vector component made safe for a block of `size` at `at`.
inline int32_t FitHalf(int32_t at, int32_t v, int32_t size, int32_t extent, int32_t border) {
  int32_t pos = at + (v >> 1), frac = v & 1;
  Fit(&pos, &frac, size, extent, border);
  return 2 * (pos - at) + frac;
}
inline int32_t FitQuarter(int32_t at, int32_t v, int32_t size, int32_t extent, int32_t border) {
  int32_t pos = at + (v >> 2), frac = v & 3;
  Fit(&pos, &frac, size, extent, border);
  return 4 * (pos - at) + frac;
}

// A chroma field block averaged into dst (B-VOPs: rounding 0).
void AddField8x4(const uint8_t* src, uint8_t* dst, int32_t hx, int32_t hy, int32_t stride) {
  for (int y = 0; y < 4; ++y, src += stride, dst += stride) {
    for (int x = 0; x < 8; ++x) {
      // With hx or hy 0 the four samples pair up: one formula for every case.
      const int p =
          (src[x] + src[x + hx] + src[x + hy * stride] + src[x + hx + hy * stride] + 2) >> 2;
      dst[x] = uint8_t((dst[x] + p + 1) >> 1);
    }
  }
}

class Mc {
 public:
  explicit Mc(Decoder* d) : d_(d) {
    luma_ = Plane{d->w16, d->h16, 16, d->ew};
    chroma_ = Plane{d->w16 / 2, d->h16 / 2, 8, d->ew / 2};
  }

  // Luma block of `size` at (x, y) from `src`, vector (vx, vy) in half or
  // quarter samples; written or averaged in.
  void Luma(const Image& src, int32_t x, int32_t y, int32_t size, Mv v, int32_t r, bool add) {
    const Plane& p = luma_;
    if (d_->quarter_sample) {
      const int32_t dx = FitQuarter(x, v.x, size, p.width, p.border);
      const int32_t dy = FitQuarter(y, v.y, size, p.height, p.border);
      using Fn = void (*)(uint8_t*, const uint8_t*, uint8_t*, int32_t, int32_t, int32_t, int32_t,
                          int32_t, int32_t);
      const Fn fn =
          size == 16
              ? (add ? MP4DEC_interpolate16x16_add_quarterpel : MP4DEC_interpolate16x16_quarterpel)
              : (add ? MP4DEC_interpolate8x8_add_quarterpel : MP4DEC_interpolate8x8_quarterpel);
      fn(d_->cur.y, src.y, d_->post.y, x, y, dx, dy, p.stride, r);
      return;
    }
    const int32_t dx = FitHalf(x, v.x, size, p.width, p.border);
    const int32_t dy = FitHalf(y, v.y, size, p.height, p.border);
    const SwitchFn fn =
        size == 16 ? (add ? MP4DEC_interpolate16x16_add_switch : MP4DEC_interpolate16x16_switch)
                   : (add ? MP4DEC_interpolate8x8_add_switch : MP4DEC_interpolate8x8_switch);
    fn(d_->cur.y, src.y, x, y, dx, dy, p.stride, r);
  }

  // Both chroma blocks of macroblock (x, y), chroma vector (cx, cy).
  void Chroma(const Image& src, int32_t x, int32_t y, int32_t cx, int32_t cy, int32_t r, bool add) {
    const Plane& p = chroma_;
    const int32_t bx = 8 * x, by = 8 * y;
    const int32_t dx = FitHalf(bx, cx, 8, p.width, p.border);
    const int32_t dy = FitHalf(by, cy, 8, p.height, p.border);
    const SwitchFn fn = add ? MP4DEC_interpolate8x8_add_switch : MP4DEC_interpolate8x8_switch;
    fn(d_->cur.u, src.u, bx, by, dx, dy, p.stride, r);
    fn(d_->cur.v, src.v, bx, by, dx, dy, p.stride, r);
  }

  // The one-vector prediction of the whole macroblock.
  void One(const Image& src, int32_t x, int32_t y, Mv v, int32_t r, bool add) {
    Luma(src, 16 * x, 16 * y, 16, v, r, add);
    const bool q = d_->quarter_sample != 0;
    Chroma(src, x, y, Chroma1(v.x, q), Chroma1(v.y, q), r, add);
  }

  // Four 8x8 luma blocks and the chroma of the (already summed) vectors.
  void Four(const Image& src, int32_t x, int32_t y, const Mv* v, int32_t cx, int32_t cy, int32_t r,
            bool add) {
    for (int k = 0; k < 4; ++k)
      Luma(src, 16 * x + 8 * (k & 1), 16 * y + 8 * (k >> 1), 8, v[k], r, add);
    Chroma(src, x, y, cx, cy, r, add);
  }

  void Field(const Image& src, int32_t x, int32_t y, int32_t parity, int32_t select, Mv v,
             int32_t r, bool add);

 private:
  Decoder* d_;
  Plane luma_, chroma_;
};

// One field of the macroblock (rows `parity`, parity + 2, ...) from the field
// `select` of the reference, vector (vx, fy) with fy in field half samples.
void Mc::Field(const Image& src, int32_t x, int32_t y, int32_t parity, int32_t select, Mv v,
               int32_t r, bool add) {
  const int32_t ew = d_->ew, cs = ew / 2;
  const int32_t vx = v.x, fy = v.y;
  // Luma: 8 field lines of 16 samples, as two 8x8 blocks.
  int32_t row = 16 * y + select + 2 * (fy >> 1);  // frame row of the first source line
  int32_t hy = fy & 1;
  int32_t col = 16 * x + (vx >> 1), hx = vx & 1;
  Fit(&col, &hx, 16, luma_.width, luma_.border);
  // Field lines step by two: the block spans 15 frame rows (17 with a half
  // sample); it keeps its parity when it moves.
  if (row < -16) {
    row = -16 + (row & 1);
    hy = 0;
  } else if (row + 14 + 2 * hy > d_->h16 + 15) {
    row = d_->h16 + ((row - d_->h16) & 1);
    hy = 0;
  }
  const uint8_t* s = src.y + ptrdiff_t(row) * ew + col;
  uint8_t* dst = d_->cur.y + ptrdiff_t(16 * y + parity) * ew + 16 * x;
  if (add) {
    MP4DEC_interpolate8x8_add_switch(dst, s, 0, 0, hx, hy, 2 * ew, r);
    MP4DEC_interpolate8x8_add_switch(dst + 8, s + 8, 0, 0, hx, hy, 2 * ew, r);
  } else {
    MP4DEC_interpolate8x8_switch_field(s, dst, hx, hy, 2 * ew, r);
    MP4DEC_interpolate8x8_switch_field(s + 8, dst + 8, hx, hy, 2 * ew, r);
  }
  // Chroma: 4 field lines of 8 samples per plane.
  const int32_t cx = Chroma1(vx, false);
  const int32_t cy = (fy >> 1) + MP4DEC_ROUNDING_79[fy & 3];
  int32_t ccol = 8 * x + (cx >> 1), chx = cx & 1;
  Fit(&ccol, &chx, 8, chroma_.width, chroma_.border);
  int32_t crow = 8 * y + select + (cy & -2), chy = cy & 1;
  if (crow < -8) {
    crow = -8 + (crow & 1);
    chy = 0;
  } else if (crow + 6 + 2 * chy > d_->h16 / 2 + 7) {
    crow = d_->h16 / 2 + ((crow - d_->h16 / 2) & 1);
    chy = 0;
  }
  const ptrdiff_t so = ptrdiff_t(crow) * cs + ccol;
  const ptrdiff_t doff = ptrdiff_t(8 * y + parity) * cs + 8 * x;
  if (add) {
    AddField8x4(src.u + so, d_->cur.u + doff, chx, chy, ew);
    AddField8x4(src.v + so, d_->cur.v + doff, chx, chy, ew);
  } else {
    MP4DEC_interpolate8x4_switch_chroma(src.u + so, d_->cur.u + doff, chx, chy, ew, r);
    MP4DEC_interpolate8x4_switch_chroma(src.v + so, d_->cur.v + doff, chx, chy, ew, r);
  }
}

}  // namespace

void MP4DEC_validate_vector(Mv* mv, int32_t x, int32_t y, int32_t four, const Decoder* d) {
  const int32_t s = 5 + d->quarter_sample;
  const int32_t lo_x = -((x + 1) << s), hi_x = (d->mb_width - x) << s;
  const int32_t lo_y = -((y + 1) << s), hi_y = (d->mb_height - y) << s;
  auto clamp = [](int16_t& v, int32_t lo, int32_t hi) {
    int32_t t = v > hi ? hi : v;
    t = t < lo ? lo : t;
    v = int16_t(t);
  };
  if (!four) {
    clamp(mv[0].x, lo_x, hi_x);
    clamp(mv[0].y, lo_y, hi_y);
    return;
  }
  // Each 8x8 block's top-left stays between -16 and W16 + 8 (H16 + 8): a
  // block beyond lies wholly in the border and predicts the same there.
  const int32_t c = 16 << d->quarter_sample;
  for (int k = 0; k < 4; ++k) {
    const bool right = k & 1, bottom = k & 2;
    clamp(mv[k].x, lo_x - (right ? c : 0), hi_x + (right ? 0 : c));
    clamp(mv[k].y, lo_y - (bottom ? c : 0), hi_y + (bottom ? 0 : c));
  }
}

void MP4DEC_inter_mc(Decoder* d, const MbRecord& mb, const Mv* vectors, int32_t x, int32_t y,
                     int32_t reference) {
  // The clamp works on a copy: the decoded vectors predict later ones.
  Mv mv[4] = {vectors[0], vectors[1], vectors[2], vectors[3]};
  Mc mc(d);
  const Image& src = reference ? d->ref1 : d->ref0;
  const bool b_vop = d->coding_type == 2;
  const int32_t r = b_vop ? 0 : d->rounding;
  const bool field = !b_vop && d->field_pred[y * d->mb_width + x];
  if (field || (mb.mode == kInter4V && !b_vop)) {
    MP4DEC_validate_vector(mv, x, y, 1, d);
    if (field && !d->quarter_sample) {
      // Vectors 0 and 2, their vertical components stored doubled.
      mc.Field(src, x, y, 0, d->top_field_ref, Mv{mv[0].x, int16_t(mv[0].y / 2)}, r, false);
      mc.Field(src, x, y, 1, d->bottom_field_ref, Mv{mv[2].x, int16_t(mv[2].y / 2)}, r, false);
      return;
    }
    const bool q = d->quarter_sample != 0;
    int32_t sx = 0, sy = 0;
    for (int k = 0; k < 4; ++k) {
      sx += q ? mv[k].x / 2 : mv[k].x;
      sy += q ? mv[k].y / 2 : mv[k].y;
    }
    mc.Four(src, x, y, mv, Chroma4(sx), Chroma4(sy), r, false);
    return;
  }
  MP4DEC_validate_vector(mv, x, y, 0, d);
  mc.One(src, x, y, mv[0], r, false);
}

void InterpolateMc(Decoder* d, Mv fwd, Mv bwd, int32_t x, int32_t y) {
  Mc mc(d);
  MP4DEC_validate_vector(&fwd, x, y, 0, d);
  MP4DEC_validate_vector(&bwd, x, y, 0, d);
  mc.One(d->ref1, x, y, fwd, 0, false);
  mc.One(d->ref0, x, y, bwd, 0, true);
}

void DirectMc(Decoder* d, const Mv* direct_fwd, const Mv* direct_bwd, int32_t x, int32_t y) {
  Mc mc(d);
  Mv fwd[4], bwd[4];
  for (int k = 0; k < 4; ++k) {
    fwd[k] = direct_fwd[k];
    bwd[k] = direct_bwd[k];
  }
  MP4DEC_validate_vector(fwd, x, y, 1, d);
  MP4DEC_validate_vector(bwd, x, y, 1, d);
  // Chroma as in P-VOPs: with quarter samples each vector is halved before
  // the sum (halving the sum instead is half a sample off for odd ones).
  const Mv* sets[2] = {fwd, bwd};
  const bool q = d->quarter_sample != 0;
  for (int s = 0; s < 2; ++s) {
    int32_t sx = 0, sy = 0;
    for (int k = 0; k < 4; ++k) {
      sx += q ? sets[s][k].x / 2 : sets[s][k].x;
      sy += q ? sets[s][k].y / 2 : sets[s][k].y;
    }
    mc.Four(s == 0 ? d->ref1 : d->ref0, x, y, sets[s], Chroma4(sx), Chroma4(sy), 0, s == 1);
  }
}

void FieldMc(Decoder* d, int32_t x, int32_t y, const Mv* fwd, const int32_t* fsel, const Mv* bwd,
             const int32_t* bsel) {
  Mc mc(d);
  for (int f = 0; f < 2; ++f) {
    if (fwd != nullptr) mc.Field(d->ref1, x, y, f, fsel[f], fwd[f], 0, false);
    if (bwd != nullptr) mc.Field(d->ref0, x, y, f, bsel[f], bwd[f], 0, fwd != nullptr);
  }
}

void MP4DEC_image_setedges(Decoder* d) {
  auto extend = [](uint8_t* p, int32_t w, int32_t h, int32_t stride, int32_t e) {
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* row = p + ptrdiff_t(y) * stride;
      std::memset(row - e, row[0], size_t(e));
      std::memset(row + w, row[w - 1], size_t(e));
    }
    for (int32_t y = 1; y <= e; ++y) {
      std::memcpy(p - ptrdiff_t(y) * stride - e, p - e, size_t(w + 2 * e));
      std::memcpy(p + ptrdiff_t(h - 1 + y) * stride - e, p + ptrdiff_t(h - 1) * stride - e,
                  size_t(w + 2 * e));
    }
  };
  if (d->w16 == 0 || d->h16 == 0) return;
  extend(d->cur.y, d->w16, d->h16, d->ew, 16);
  extend(d->cur.u, d->w16 / 2, d->h16 / 2, d->ew / 2, 8);
  extend(d->cur.v, d->w16 / 2, d->h16 / 2, d->ew / 2, 8);
}

}  // namespace mp4dec
