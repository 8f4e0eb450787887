// Slices and macroblocks (ISO/IEC 13818-2 6.2.4, 6.2.5, 7.2 to 7.6): address
// increments and skipped macroblocks, macroblock modes, motion vectors with
// their predictors and dual prime, coefficients with inverse quantisation and
// mismatch control, and the prediction of frame, field, 16x8 and dual-prime
// macroblocks.
#include <cstdlib>
#include <cstring>

#include "mp2dec_internal.h"
#include "mp2dec_vlc.h"

namespace mp2dec {

// Maps scan index to natural position (row * 8 + column): entry 2 is 8, so the third coefficient
// goes to row 1, column 0. Both scans start at 0, where the intra DC is stored.
const uint8_t kZigZagScan[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

const uint8_t kAlternateScan[64] = {0,  8,  16, 24, 1, 9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49,
                                    41, 33, 26, 18, 3, 11, 4,  12, 19, 27, 34, 42, 50, 58, 35, 43,
                                    51, 59, 20, 28, 5, 13, 6,  14, 21, 29, 36, 44, 52, 60, 37, 45,
                                    53, 61, 22, 30, 7, 15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63};

namespace {

// Table 7-6: quantiser_scale for q_scale_type 1.
constexpr uint8_t kNonLinearScale[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,   10, 12,
                                         14, 16, 18, 20, 22, 24, 28, 32, 36,  40, 44,
                                         48, 52, 56, 64, 72, 80, 88, 96, 104, 112};

// Value 2 means frame motion in frame pictures and 16x8 in field pictures, so a type can be
// interpreted only together with field_.
enum MotionType { kFieldMotion = 1, kFrameMotion = 2, k16x8Motion = 2, kDualPrime = 3 };

// One macroblock's motion: what a skipped B macroblock repeats.
struct Motion {
  uint8_t flags = 0;
  uint8_t type = 0;
  int32_t mv[2][2][2] = {};  // [r][s][t]
  uint8_t fs[2][2] = {};     // [r][s]
  int32_t dmv[2][2] = {};    // dual prime: derived vectors [r][t]
};

// Lives for one slice and holds its predictors. The bit reader and the quantiser scale stay in the
// Decoder and are changed through it.
class SliceDecoder {
 public:
  explicit SliceDecoder(Decoder* d) : d_(d), br_(d->br), k_(ActiveKernels()) {
    field_ = d->picture_structure != 3;
    parity_ = d->picture_structure == 2 ? 1 : 0;
    stride_ = d->aligned_width;
    // The rows of a field alternate in the frame buffer, so a field picture steps two frame rows
    // at a time: stride 720 gives 1440, and 36 macroblock rows become 18.
    pstride_ = field_ ? 2 * stride_ : stride_;
    mb_rows_ = field_ ? d->mb_height / 2 : d->mb_height;
    coded_height_ = d->mb_height * 16;
  }

  // Returns false when the picture is damaged.
  bool Run(int code) {
    // Slice start codes alone reach row 175, or 2800 lines; taller pictures carry three more row
    // bits. Extension 1 with code 5 gives row 128 + 5 - 1 = 132.
    const int row_ext = d_->aligned_height > 2800 ? int(br_.Get(3)) : 0;
    SetQuantiser(br_.Get(5));
    if (br_.Bit()) {
      // Each set bit announces another byte. The loop ends even on truncated data, because the
      // reader supplies zeros past the end.
      br_.Get(8);  // intra_slice and reserved bits
      while (br_.Bit()) br_.Get(8);
    }
    const int mb_row = (row_ext << 7) + code - 1;
    if (mb_row >= mb_rows_) return false;
    ResetDc();
    ResetPmv();
    const int total = mb_rows_ * int(d_->mb_width);
    int address = -1;
    bool first = true;
    for (;;) {
      int increment = 0;
      for (;;) {
        br_.Refill();
        const Vlc v = kMbAddressIncrement[br_.Peek(11)];
        if (v.length == 0) return false;
        br_.Skip(v.length);
        // An escape adds 33 and reads on, so two escapes and a 5 make 71. Stuffing adds nothing.
        // Either can repeat, hence the overrun test on each round.
        if (v.value == kMbaEscape) {
          increment += 33;
        } else if (v.value != kMbaStuffing) {
          increment += v.value;
          break;
        }
        if (br_.Overrun()) return false;
      }
      if (first) {
        // The first increment only places the slice's start within its row and skips nothing:
        // width 45, row 2, increment 3 gives address 92.
        address = mb_row * int(d_->mb_width) + increment - 1;
        first = false;
      } else {
        // An increment of 3 means two skipped macroblocks and then a coded one. The skipped ones
        // must be predicted first, since the coded one changes the predictors they use. Testing
        // the address before each step keeps writes inside the picture.
        for (int i = 1; i < increment; ++i) {
          if (++address >= total) return false;
          if (!Skipped(address)) return false;
        }
        ++address;
      }
      if (address >= total) return false;
      if (!Macroblock(address)) return false;
      if (br_.Overrun()) return false;
      br_.Refill();
      // 23 zero bits are the start of the next start code, so the slice is complete. Zeros
      // supplied past the end count too, and peeking consumes nothing, so this cannot cause an
      // overrun.
      if (br_.Peek(23) == 0) return true;
    }
  }

 private:
  void SetQuantiser(uint32_t code) {
    // Code 10 gives 20 on the linear scale and 12 on the table's. The value holds for later
    // macroblocks until another code replaces it.
    d_->quantiser_scale = d_->q_scale_type ? kNonLinearScale[code] : int32_t(code * 2);
  }
  void ResetDc() {
    dc_[0] = dc_[1] = dc_[2] = 0;  // the +128 of intra blocks is added after the IDCT
  }
  void ResetPmv() {
    for (auto& r : pmv_)
      for (auto& s : r) s[0] = s[1] = 0;
  }

  // Picture coordinates of a macroblock.
  void Position(int address, int* x, int* y) const {
    *x = address % int(d_->mb_width);
    *y = address / int(d_->mb_width);
  }

  // Forms a macroblock from prediction alone. It leaves prev_ as it is, so a run of skipped B
  // macroblocks repeats the same coded one. In P pictures it also clears the vector predictors,
  // which affects the next coded macroblock.
  bool Skipped(int address) {
    int mx, my;
    Position(address, &mx, &my);
    ResetDc();
    Motion m;
    if (d_->picture_type == 1) return false;
    if (d_->picture_type == 2) {
      ResetPmv();
      m.flags = kMbForward;
      m.type = field_ ? kFieldMotion : kFrameMotion;
      m.fs[0][0] = uint8_t(parity_);
    } else {
      // The previous macroblock's directions with the vectors of the
      // predictors, as a frame prediction (field pictures: from the same
      // parity), 7.6.6.4.
      if (prev_.flags & kMbIntra || !(prev_.flags & (kMbForward | kMbBackward))) return false;
      m.flags = prev_.flags & (kMbForward | kMbBackward);
      m.type = field_ ? kFieldMotion : kFrameMotion;
      for (int s = 0; s < 2; ++s) {
        // In frame pictures the predictors keep vertical components in frame rows, even after
        // field motion, so they serve directly as a frame vector.
        m.mv[0][s][0] = pmv_[0][s][0];
        m.mv[0][s][1] = pmv_[0][s][1];
        m.fs[0][s] = uint8_t(parity_);
      }
    }
    Predict(m, mx, my);
    Report(mx, my, m, 1, 0);
    return true;
  }

  // The reads follow bitstream order: type, motion type, dct_type, quantiser, vectors, pattern,
  // blocks. Prediction must come before Blocks, because the inter IDCT adds to the samples already
  // in the target.
  bool Macroblock(int address) {
    int mx, my;
    Position(address, &mx, &my);
    br_.Refill();
    const auto& types = d_->picture_type == 1   ? kMbTypeI
                        : d_->picture_type == 2 ? kMbTypeP
                                                : kMbTypeB;
    const Vlc t = types[br_.Peek(6)];
    if (t.length == 0) return false;
    br_.Skip(t.length);
    Motion m;
    m.flags = uint8_t(t.value);
    const bool intra = m.flags & kMbIntra;
    if (m.flags & (kMbForward | kMbBackward)) {
      m.type = field_ || !d_->frame_pred_frame_dct ? uint8_t(br_.Get(2)) : uint8_t(kFrameMotion);
      if (m.type == 0) return false;
      // Dual prime is accepted only for forward prediction in P pictures; Predict relies on this
      // when it ignores the direction in that case.
      if (m.type == kDualPrime && (d_->picture_type != 2 || (m.flags & kMbBackward))) return false;
    }
    int dct_type = 0;
    if (!field_ && !d_->frame_pred_frame_dct && (m.flags & (kMbIntra | kMbPattern))) {
      dct_type = int(br_.Bit());
    }
    if (m.flags & kMbQuant) SetQuantiser(br_.Get(5));
    int cbp = 0;
    if (intra) {
      if (d_->concealment_motion_vectors) {
        // Concealment vectors only move the predictors.
        Motion c;
        // A throwaway Motion takes the vectors while pmv_ is updated as a side effect; m keeps
        // none, so nothing is predicted from them.
        c.type = field_ ? kFieldMotion : kFrameMotion;
        if (!MotionVectors(&c, 0)) return false;
        br_.Bit();  // marker
      } else {
        ResetPmv();
      }
      // Intra macroblocks have no pattern code: all six blocks are present.
      cbp = 63;
    } else {
      ResetDc();
      if (m.flags & kMbForward && !MotionVectors(&m, 0)) return false;
      if (m.flags & kMbBackward && !MotionVectors(&m, 1)) return false;
      if (d_->picture_type == 2 && !(m.flags & kMbForward)) {
        // No motion in a P picture: zero-vector prediction from the same parity.
        ResetPmv();
        // Setting the flag makes Predict run its forward pass, and the hook and prev_ see this
        // macroblock as forward too.
        m.flags |= kMbForward;
        m.type = field_ ? kFieldMotion : kFrameMotion;
        m.fs[0][0] = uint8_t(parity_);
      }
      if (m.flags & kMbPattern) {
        br_.Refill();
        const Vlc c = kCodedBlockPattern[br_.Peek(9)];
        if (c.length == 0) return false;
        br_.Skip(c.length);
        cbp = c.value;
      }
      Predict(m, mx, my);
    }
    if (!Blocks(mx, my, intra, cbp, dct_type)) return false;
    Report(mx, my, m, 0, dct_type);
    // Kept for a following skipped B macroblock. Storing an intra one makes such a skip fail.
    prev_ = m;
    return true;
  }

  // motion_vectors(s) with the counts and formats of Tables 6-17 and 6-18.
  bool MotionVectors(Motion* m, int s) {
    // Two vectors come with field motion in frame pictures and 16x8 in field pictures. A field
    // select bit precedes each field-format vector except in dual prime, where the parities are
    // implied.
    const bool dual = m->type == kDualPrime;
    const bool two = field_ ? m->type == k16x8Motion : m->type == kFieldMotion;
    const bool field_format = field_ || m->type != kFrameMotion;
    if (!two) {
      if (field_format && !dual) m->fs[0][s] = uint8_t(br_.Bit());
      if (!MotionVector(m, 0, s, field_format, dual)) return false;
      // A single vector sets both predictors, so a later macroblock with two vectors starts each
      // from it.
      pmv_[1][s][0] = pmv_[0][s][0];
      pmv_[1][s][1] = pmv_[0][s][1];
    } else {
      m->fs[0][s] = uint8_t(br_.Bit());
      if (!MotionVector(m, 0, s, true, false)) return false;
      m->fs[1][s] = uint8_t(br_.Bit());
      if (!MotionVector(m, 1, s, true, false)) return false;
    }
    if (dual) DualPrime(m);
    return true;
  }

  // Decodes both components, horizontal first, as a difference from the predictor. In dual prime
  // each component is followed at once by its small correction, so the two reads cannot be
  // separated.
  bool MotionVector(Motion* m, int r, int s, bool field_format, bool dual) {
    for (int t = 0; t < 2; ++t) {
      const int f_code = d_->f_code[s][t];
      // Bounds r_size to 0..8 for the shifts and the residual read below.
      if (f_code < 1 || f_code > 9) return false;
      br_.Refill();
      const Vlc v = kMotionCode[br_.Peek(10)];
      if (v.length == 0) return false;
      br_.Skip(v.length);
      int code = v.value;
      if (code != 0 && br_.Bit()) code = -code;
      const int r_size = f_code - 1;
      int delta = code;
      if (r_size != 0 && code != 0) {
        const int residual = int(br_.Get(r_size));
        // The code gives the coarse step and the residual the fine one: r_size 2, code -3,
        // residual 1 gives (2 << 2) + 1 + 1 = 10, so delta is -10.
        delta = ((std::abs(code) - 1) << r_size) + residual + 1;
        if (code < 0) delta = -delta;
      }
      if (dual) {
        br_.Refill();
        const Vlc dm = kDmVector[br_.Peek(2)];
        br_.Skip(dm.length);
        dmvector_[t] = dm.value;
      }
      // Field vectors in a frame picture count field rows, but the predictors count frame rows. A
      // predictor of 7 is used as 3, and a decoded 5 is stored back as 10.
      const bool halve = field_format && t == 1 && !field_;
      const int prediction = halve ? pmv_[r][s][t] >> 1 : pmv_[r][s][t];
      const int f = 1 << r_size;
      int vector = prediction + delta;
      // Vectors wrap modulo 32 * f, which lets a short difference reach the whole range. With f 1
      // the range is -16..15, so 14 + 5 = 19 becomes -13.
      if (vector < -16 * f) vector += 32 * f;
      if (vector > 16 * f - 1) vector -= 32 * f;
      m->mv[r][s][t] = vector;
      pmv_[r][s][t] = halve ? vector * 2 : vector;
    }
    return true;
  }

  // 7.6.3.6: the vectors to the fields of opposite parity.
  void DualPrime(Motion* m) {
    const int x = m->mv[0][0][0], y = m->mv[0][0][1];
    // Halves with ties away from zero: 3 becomes 2 and -3 becomes -2. The added 1 applies only to
    // positive v, since the right shift already rounds negative values down.
    auto scaled = [](int v, int mul) { return (v * mul + (v > 0)) >> 1; };
    if (!field_) {
      // The multiplier is the distance in field periods to the opposite-parity field, 1 or 3, and
      // the bottom field gets the other one. With the top field first, x 5 and no correction, the
      // top vector is 3 and the bottom one 8.
      const int m_top = d_->top_field_first ? 1 : 3;  // top field from the bottom field
      m->dmv[0][0] = scaled(x, m_top) + dmvector_[0];
      // The -1 here and the +1 for the bottom field offset the half-row vertical displacement
      // between the two fields' lines.
      m->dmv[0][1] = scaled(y, m_top) + dmvector_[1] - 1;
      m->dmv[1][0] = scaled(x, 4 - m_top) + dmvector_[0];
      m->dmv[1][1] = scaled(y, 4 - m_top) + dmvector_[1] + 1;
    } else {
      m->dmv[0][0] = scaled(x, 1) + dmvector_[0];
      m->dmv[0][1] = scaled(y, 1) + dmvector_[1] + (parity_ == 0 ? -1 : 1);
    }
  }

  // The frame a field prediction reads: the second field of an I or P frame
  // predicts the opposite parity from the first field of its own frame.
  const Picture& RefFrame(int s, int field) const {
    // Same-parity reads still go to fwd, because that field of the target is the one being
    // written.
    if (s == 0 && field_ && d_->second_field && d_->picture_type == 2 && field != parity_) {
      return d_->target;
    }
    return s == 0 ? d_->fwd : d_->bwd;
  }

  // Predicts a w x h luma block (and its chroma) at (bx, by) of the plane
  // addressed by `field` (-1 frame, 0 top, 1 bottom) into dst. A block that
  // would read outside the reference is not formed.
  void Mc(const Picture& ref, int field, uint8_t* dy, uint8_t* dcb, uint8_t* dcr, ptrdiff_t ds,
          int mvx, int mvy, int bx, int by, int h, bool avg) {
    // A field is addressed as a plane with double stride and half the height; the bottom field
    // starts one frame row down.
    const ptrdiff_t rs = field < 0 ? stride_ : 2 * stride_;
    const int height = field < 0 ? coded_height_ : coded_height_ / 2;
    const int off = field > 0 ? int(stride_) : 0;
    // Shift and mask split the vector with rounding down: -3 gives -2 whole samples plus a half,
    // which is -1.5.
    const int ix = bx + (mvx >> 1), iy = by + (mvy >> 1), fx = mvx & 1, fy = mvy & 1;
    // The extra column or row counts only when interpolation reads it: at stride 720, ix 704
    // passes with fx 0 but not with fx 1.
    if (ix >= 0 && iy >= 0 && ix + 16 + fx <= int(stride_) && iy + h + fy <= height) {
      k_.pred[avg][0][fy * 2 + fx](dy, ds, ref.y + off + iy * rs + ix, rs, h);
    }
    // Chroma vectors are halved towards zero, so division must not become a shift: -3 gives -1,
    // half a chroma sample left, where a shift would give -2. Chroma can therefore land
    // differently from luma and has its own bounds test.
    const int cmx = mvx / 2, cmy = mvy / 2;
    const int cx = bx / 2 + (cmx >> 1), cy = by / 2 + (cmy >> 1), cfx = cmx & 1, cfy = cmy & 1;
    const ptrdiff_t crs = rs / 2;
    const int coff = off / 2;
    if (cx >= 0 && cy >= 0 && cx + 8 + cfx <= int(stride_ / 2) && cy + h / 2 + cfy <= height / 2) {
      const ptrdiff_t o = coff + cy * crs + cx;
      k_.pred[avg][1][cfy * 2 + cfx](dcb, ds / 2, ref.cb + o, crs, h / 2);
      k_.pred[avg][1][cfy * 2 + cfx](dcr, ds / 2, ref.cr + o, crs, h / 2);
    }
  }

  void Predict(const Motion& m, int mx, int my) {
    const int off = field_ && parity_ ? int(stride_) : 0;
    uint8_t* dy = d_->target.y + off + my * 16 * pstride_ + mx * 16;
    // Chroma rows are half as long, so each luma row offset is halved along with the stride.
    const ptrdiff_t coff = off / 2 + my * 8 * (pstride_ / 2) + mx * 8;
    uint8_t* dcb = d_->target.cb + coff;
    uint8_t* dcr = d_->target.cr + coff;
    const int bx = mx * 16;
    bool avg = false;
    for (int s = 0; s < 2; ++s) {
      if (!(m.flags & (s == 0 ? kMbForward : kMbBackward))) continue;
      if (!field_) {
        const Picture& ref = s == 0 ? d_->fwd : d_->bwd;
        if (m.type == kFrameMotion) {
          Mc(ref, -1, dy, dcb, dcr, stride_, m.mv[0][s][0], m.mv[0][s][1], bx, my * 16, 16, avg);
        } else if (m.type == kFieldMotion) {
          for (int j = 0; j < 2; ++j) {
            // Both destination and source step over alternate rows. The block is 8 field rows
            // high, so its vertical position is my * 8.
            Mc(ref, m.fs[j][s], dy + j * stride_, dcb + j * stride_ / 2, dcr + j * stride_ / 2,
               2 * stride_, m.mv[j][s][0], m.mv[j][s][1], bx, my * 8, 8, avg);
          }
        } else {  // dual prime: each field from both fields of the reference
          for (int j = 0; j < 2; ++j) {
            uint8_t* y = dy + j * stride_;
            uint8_t* cb = dcb + j * stride_ / 2;
            uint8_t* cr = dcr + j * stride_ / 2;
            // The same-parity prediction must be stored first, since the opposite-parity one is
            // averaged into it.
            Mc(ref, j, y, cb, cr, 2 * stride_, m.mv[0][0][0], m.mv[0][0][1], bx, my * 8, 8, false);
            Mc(ref, 1 - j, y, cb, cr, 2 * stride_, m.dmv[j][0], m.dmv[j][1], bx, my * 8, 8, true);
          }
        }
      } else {
        const int by = my * 16;
        if (m.type == kFieldMotion) {
          const int f = m.fs[0][s];
          Mc(RefFrame(s, f), f, dy, dcb, dcr, pstride_, m.mv[0][s][0], m.mv[0][s][1], bx, by, 16,
             avg);
        } else if (m.type == k16x8Motion) {
          for (int j = 0; j < 2; ++j) {
            const int f = m.fs[j][s];
            // Eight luma rows correspond to four chroma rows.
            const ptrdiff_t co = j * 4 * (pstride_ / 2);
            Mc(RefFrame(s, f), f, dy + j * 8 * pstride_, dcb + co, dcr + co, pstride_,
               m.mv[j][s][0], m.mv[j][s][1], bx, by + j * 8, 8, avg);
          }
        } else {
          Mc(d_->fwd, parity_, dy, dcb, dcr, pstride_, m.mv[0][0][0], m.mv[0][0][1], bx, by, 16,
             false);
          Mc(RefFrame(0, 1 - parity_), 1 - parity_, dy, dcb, dcr, pstride_, m.dmv[0][0],
             m.dmv[0][1], bx, by, 16, true);
        }
      }
      // The first direction present copies and a second one averages, so a backward-only
      // macroblock also copies.
      avg = true;
    }
  }

  bool Blocks(int mx, int my, bool intra, int cbp, int dct_type) {
    const int off = field_ && parity_ ? int(stride_) : 0;
    uint8_t* mb = d_->target.y + off + my * 16 * pstride_ + mx * 16;
    const ptrdiff_t coff = off / 2 + my * 8 * (pstride_ / 2) + mx * 8;
    // One buffer serves all blocks and must be all zero on entry to each, because the parsers
    // write only the coefficients they read. The IDCT restores that state.
    int16_t* blk = d_->coef;
    for (int b = 0; b < 6; ++b) {
      // Bit 32 is block 0 and bit 1 is block 5, so cbp 33 codes the first luma block and Cr.
      // Uncoded blocks keep the prediction as it is.
      if (!(cbp & (32 >> b))) continue;
      uint8_t* dst;
      ptrdiff_t ds;
      if (b < 4) {
        if (dct_type) {
          // With field DCT, blocks 0 and 1 cover the top field's rows and 2 and 3 the bottom
          // field's. Chroma keeps the picture's own row order.
          dst = mb + (b & 1) * 8 + (b >> 1) * stride_;
          ds = 2 * stride_;
        } else {
          dst = mb + (b & 1) * 8 + (b >> 1) * 8 * pstride_;
          ds = pstride_;
        }
      } else {
        dst = (b == 4 ? d_->target.cb : d_->target.cr) + coff;
        ds = pstride_ / 2;
      }
      if (intra ? !IntraBlock(b < 4 ? 0 : b - 3, blk) : !InterBlock(blk)) {
        std::memset(blk, 0, 64 * sizeof(int16_t));  // the IDCT clears it otherwise
        return false;
      }
      if (d_->block_hook != nullptr) d_->block_hook(d_->block_hook_user, b, intra, blk);
      (intra ? k_.idct_put : k_.idct_add)(blk, dst, ds);
    }
    return true;
  }

  // Reads run/level pairs into blk from scan position i + 1 on; `parity`
  // collects the low bits of the coefficients for mismatch control.
  template <bool kIntra>
  bool Coefficients(int16_t* blk, int i, const DctTable& table, const uint8_t* matrix, int parity) {
    const int qs = d_->quantiser_scale;
    const uint8_t* scan = d_->scan;
    for (;;) {
      br_.Refill();
      DctVlc e = table.first[br_.Peek(kDctFirstBits)];
      // For long codes the first entry's run is the number of a second table, indexed by the low
      // six bits of a longer peek.
      if (e.kind == kDctSub) e = table.sub[e.run][br_.Peek(kDctFirstBits + kDctSubBits) & 63];
      int run, level;
      bool negative;
      if (e.kind == kDctCoef) {
        br_.Skip(e.length);
        run = e.run;
        level = e.level;
        negative = br_.Peek(1);
        br_.Skip(1);
      } else if (e.kind == kDctEob) {
        br_.Skip(e.length);
        break;
      } else if (e.kind == kDctEscape) {
        // An escape takes 6 + 6 + 12 = 24 bits, within the 33 that one refill guarantees.
        br_.Skip(6);
        run = int(br_.Peek(6));
        br_.Skip(6);
        const int v = int(br_.Peek(12));
        br_.Skip(12);
        if (v == 0 || v == 2048) return false;  // forbidden levels
        negative = v > 2048;
        // The level is 12-bit two's complement: 4093 means -3, so level is 3 and negative is set.
        level = negative ? 4096 - v : v;
      } else {
        return false;
      }
      i += run + 1;
      // Checked before the scan lookup, so a run past the last coefficient cannot index beyond the
      // block.
      if (i > 63) return false;
      const int pos = scan[i];
      // Works on the magnitude and applies the sign later, so the shift truncates towards zero.
      // With qs 8, level 3 and matrix 16, intra gives 384 >> 4 = 24 and inter 896 >> 5 = 28.
      int value =
          kIntra ? (qs * level * matrix[pos]) >> 4 : ((2 * level + 1) * qs * matrix[pos]) >> 5;
      if (value > 2047) value = 2047;
      if (negative) value = -value;
      blk[pos] = int16_t(value);
      parity ^= value;
    }
    // The XOR's low bit tells whether the coefficient sum is odd. An even sum flips the last
    // coefficient's low bit: DC 4 with one 24 turns blk[63] from 0 into 1.
    if (!(parity & 1)) blk[63] ^= 1;
    return true;
  }

  bool IntraBlock(int cc, int16_t* blk) {
    br_.Refill();
    const Vlc s = cc == 0 ? kDcSizeLuma[br_.Peek(9)] : kDcSizeChroma[br_.Peek(10)];
    if (s.length == 0) return false;
    br_.Skip(s.length);
    int diff = 0;
    if (s.value != 0) {
      diff = int(br_.Get(s.value));
      // A clear top bit marks a negative difference: with size 3, bits 101 mean 5 and bits 010
      // mean 2 - 8 + 1 = -5.
      if (diff < (1 << (s.value - 1))) diff = diff - (1 << s.value) + 1;
    }
    dc_[cc] += diff;
    // Precision 0 scales by 8 and precision 3 by 1. The predictor stays unscaled and unclamped;
    // only the stored coefficient is limited.
    int dc = dc_[cc] * (1 << (3 - d_->intra_dc_precision));
    if (dc < -2048) dc = -2048;
    if (dc > 2047) dc = 2047;
    blk[0] = int16_t(dc);
    // Scanning goes on after the DC at index 0, and passing dc as the parity counts it in mismatch
    // control.
    return Coefficients<true>(blk, 0, d_->intra_vlc_format ? kDctOne : kDctZero, d_->intra_matrix,
                              dc);
  }

  bool InterBlock(int16_t* blk) {
    br_.Refill();
    int i = -1, parity = 0;
    // An end of block cannot come first, so a leading 1 is free to mean this coefficient. With
    // scale 8 and matrix 16 its value is 384 >> 5 = 12.
    if (br_.Peek(1)) {  // "1s": the first coefficient's own code for run 0, level 1
      const bool negative = br_.Peek(2) & 1;
      br_.Skip(2);
      const int pos = d_->scan[0];
      int value = (3 * d_->quantiser_scale * d_->non_intra_matrix[pos]) >> 5;
      if (value > 2047) value = 2047;
      if (negative) value = -value;
      blk[pos] = int16_t(value);
      parity = value;
      i = 0;
    }
    // With i at -1, a first run of 0 lands on scan position 0.
    return Coefficients<false>(blk, i, kDctZero, d_->non_intra_matrix, parity);
  }

  // Called once the macroblock's samples are written. The vectors are narrowed to 16 bits for the
  // hook.
  void Report(int mx, int my, const Motion& m, int skipped, int dct_type) {
    if (d_->hook == nullptr) return;
    MacroblockInfo info{};
    info.mb_x = mx;
    info.mb_y = my;
    info.picture_structure = d_->picture_structure;
    info.picture_type = d_->picture_type;
    info.flags = m.flags;
    info.skipped = uint8_t(skipped);
    info.motion_type = m.type;
    info.dct_type = uint8_t(dct_type);
    for (int r = 0; r < 2; ++r)
      for (int s = 0; s < 2; ++s) {
        info.field_select[r][s] = m.fs[r][s];
        for (int t = 0; t < 2; ++t) info.mv[r][s][t] = int16_t(m.mv[r][s][t]);
        info.dmv_derived[r][s] = int16_t(m.dmv[r][s]);
      }
    d_->hook(d_->hook_user, info);
  }

  Decoder* d_;
  BitReader& br_;
  const Kernels& k_;
  bool field_;
  int parity_;
  ptrdiff_t stride_, pstride_;
  int mb_rows_, coded_height_;
  // DC predictors for Y, Cb and Cr, in units of the current DC precision.
  int dc_[3] = {};
  // Vector predictors [r][s][t], with vertical components in frame rows for frame pictures and
  // field rows for field pictures.
  int pmv_[2][2][2] = {};
  int dmvector_[2] = {};
  Motion prev_;
};

}  // namespace

// The reader must be loaded before Run takes its first bits. A failure only ever sets the damaged
// flag, so a later good slice does not clear it, and macroblocks already written stay in the
// target.
void DecodeSlice(Decoder* d, int code, const uint8_t* data, const uint8_t* end) {
  d->br.Init(data, end);
  SliceDecoder slice(d);
  if (!slice.Run(code)) d->picture_damaged = 1;
}

}  // namespace mp2dec
