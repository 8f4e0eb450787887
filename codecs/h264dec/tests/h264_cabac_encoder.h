// The H.264 CABAC arithmetic encoder (clause 9.3.4.2) and a residual block
// writer (clause 7.3.5.3.3), for tests that write bins and check what a
// decoder reads. The probability tables and the 8x8 context increments are
// the standard's own, kept here apart from the decoder's copies, so that a
// wrong entry there is not written and read alike; only the initial states
// come from the decoder (an outside decoder judges those).
#ifndef QV_CODECS_H264DEC_TESTS_H264_CABAC_ENCODER_H_
#define QV_CODECS_H264DEC_TESTS_H264_CABAC_ENCODER_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ecd.h"
#include "h264_stream_builder.h"

namespace qv::h264test {

// Table 9-44: rangeTabLPS by pStateIdx and qCodIRangeIdx.
inline constexpr uint8_t kRangeTabLps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205},
    {116, 142, 169, 195}, {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166},
    {95, 116, 137, 158},  {90, 110, 130, 150},  {85, 104, 123, 142},  {81, 99, 117, 135},
    {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},   {66, 80, 95, 110},
    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},
    {41, 50, 59, 69},     {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},
    {33, 41, 48, 56},     {32, 39, 46, 53},     {30, 37, 43, 50},     {29, 35, 41, 48},
    {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},     {23, 28, 33, 39},
    {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},
    {14, 18, 21, 24},     {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},
    {12, 14, 17, 20},     {11, 14, 16, 19},     {11, 13, 15, 18},     {10, 12, 15, 17},
    {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},      {8, 10, 12, 14},
    {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2},
};

// Table 9-45: transIdxLPS (transIdxMPS is pStateIdx + 1, at most 62).
inline constexpr uint8_t kTransIdxLps[64] = {
    0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12, 13, 13, 15, 15, 16, 16,
    18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30,
    31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63,
};

// Table 9-43: ctxIdxInc of significant_coeff_flag in 8x8 blocks (frame and
// field coded) and of last_significant_coeff_flag, by levelListIdx.
inline constexpr uint8_t kSig8x8FrameInc[63] = {
    0,  1,  2, 3, 4, 5,  5,  4,  4,  3, 3, 4,  4,  4,  5,  5,  4,  4,  4,  4,  3,
    3,  6,  7, 7, 7, 8,  9,  10, 9,  8, 7, 7,  6,  11, 12, 13, 11, 6,  7,  8,  9,
    14, 10, 9, 8, 6, 11, 12, 13, 11, 6, 9, 14, 10, 9,  11, 12, 13, 11, 14, 10, 12,
};
inline constexpr uint8_t kSig8x8FieldInc[63] = {
    0,  1,  1,  2,  2,  3,  3,  4,  5,  6,  7,  7,  7, 8,  4,  5,  6,  9,  10, 10, 8,
    11, 12, 11, 9,  9,  10, 10, 8,  11, 12, 11, 9,  9, 10, 10, 8,  11, 12, 11, 9,  9,
    10, 10, 8,  13, 13, 9,  9,  10, 10, 8,  13, 13, 9, 9,  10, 10, 14, 14, 14, 14, 14,
};
inline constexpr uint8_t kLast8x8Inc[63] = {
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8,
};

// Starts from the decoder's initial states of a slice, or from given ones.
class CabacEncoder {
 public:
  CabacEncoder(int slice_type, int qp) {
    H264D_CABAC_CTX* c = new H264D_CABAC_CTX();
    H264D_CABAC_init_states(c, slice_type, qp, 0);
    std::memcpy(states_, c->states, sizeof(states_));
    delete c;
  }
  explicit CabacEncoder(const uint8_t* states) { std::memcpy(states_, states, sizeof(states_)); }
  void Decision(int ctx, int bin) {
    const int s = states_[ctx], p = s >> 1, mps = s & 1;
    const int lps = kRangeTabLps[p][(range_ >> 6) & 3];
    range_ -= lps;
    if (bin != mps) {
      low_ += range_;
      range_ = lps;
      states_[ctx] = static_cast<uint8_t>(p == 0 ? 1 - mps : 2 * kTransIdxLps[p] + mps);
    } else {
      states_[ctx] = static_cast<uint8_t>(2 * (p < 62 ? p + 1 : p) + mps);
    }
    Renorm();
  }
  void Bypass(int bin) {
    low_ <<= 1;
    if (bin) low_ += range_;
    if (low_ >= 1024) {
      PutBit(1);
      low_ -= 1024;
    } else if (low_ < 512) {
      PutBit(0);
    } else {
      low_ -= 512;
      outstanding_++;
    }
  }
  // A k-th order Exp-Golomb code in bypass bins.
  void ExpGolombBypass(int value, int k) {
    while (value >= (1 << k)) {
      Bypass(1);
      value -= 1 << k;
      ++k;
    }
    Bypass(0);
    while (k-- > 0) Bypass((value >> k) & 1);
  }
  // With bin 1 the flush, whose last written bit is the RBSP stop bit.
  void Terminate(int bin) {
    range_ -= 2;
    if (bin) {
      low_ += range_;
      range_ = 2;
      Renorm();
      PutBit((low_ >> 9) & 1);
      out_.Put(((low_ >> 7) & 3) | 1, 2);
    } else {
      Renorm();
    }
  }
  // The bytes so far, the last byte padded with zeros.
  std::vector<uint8_t> Bytes() const { return out_.bytes; }
  BitWriter& writer() { return out_; }

 private:
  void Renorm() {
    while (range_ < 256) {
      if (low_ < 256) {
        PutBit(0);
      } else if (low_ >= 512) {
        low_ -= 512;
        PutBit(1);
      } else {
        low_ -= 256;
        outstanding_++;
      }
      range_ <<= 1;
      low_ <<= 1;
    }
  }
  void PutBit(int b) {
    if (first_) {
      first_ = false;
    } else {
      out_.Put(b, 1);
    }
    while (outstanding_ > 0) {
      out_.Put(1 - b, 1);
      outstanding_--;
    }
  }
  uint8_t states_[1024];
  uint32_t low_ = 0, range_ = 510;
  int outstanding_ = 0;
  bool first_ = true;
  BitWriter out_;
};

// ctxBlockCat of residual blocks.
enum Cat { kLumaDc = 0, kLumaAc = 1, kLuma4x4 = 2, kChromaDc = 3, kChromaAc = 4, kLuma8x8 = 5 };

// Writes residual blocks as residual_block_cabac() asks (Table 9-34 offsets,
// the category offsets of Table 9-40 included), coefficients in scan order.
class ResidualWriter {
 public:
  ResidualWriter(CabacEncoder* enc, bool field) : enc_(enc), field_(field) {}

  // `cbf_inc` is coded_block_flag's ctxIdxInc; 8x8 blocks carry no flag
  // (4:2:0) and must hold a coefficient.
  void Block(Cat cat, int cbf_inc, const std::vector<int>& c) {
    const int n = static_cast<int>(c.size());
    int last = -1;
    for (int i = 0; i < n; ++i)
      if (c[i] != 0) last = i;
    if (cat != kLuma8x8) {
      enc_->Decision(kCbf[cat] + cbf_inc, last >= 0);
      if (last < 0) return;
    }
    for (int i = 0; i < n - 1; ++i) {
      enc_->Decision(SigCtx(cat, i), c[i] != 0);
      if (c[i] == 0) continue;
      enc_->Decision(LastCtx(cat, i), i == last);
      if (i == last) break;
    }
    int eq1 = 0, gt1 = 0;
    for (int i = last; i >= 0; --i) {
      if (c[i] == 0) continue;
      const int abs_minus1 = (c[i] < 0 ? -c[i] : c[i]) - 1;
      const int first = gt1 != 0 ? 0 : std::min(4, 1 + eq1);
      const int rest = 5 + std::min(4 - (cat == kChromaDc), gt1);
      // Truncated unary prefix of at most 14 bins, then Exp-Golomb order 0.
      const int prefix = std::min(abs_minus1, 14);
      for (int b = 0; b < prefix; ++b) enc_->Decision(kAbs[cat] + (b == 0 ? first : rest), 1);
      if (prefix < 14) enc_->Decision(kAbs[cat] + (prefix == 0 ? first : rest), 0);
      if (abs_minus1 >= 14) enc_->ExpGolombBypass(abs_minus1 - 14, 0);
      enc_->Bypass(c[i] < 0);
      if (abs_minus1 == 0) {
        eq1++;
      } else {
        gt1++;
      }
    }
  }

 private:
  static constexpr int kCbf[5] = {85, 89, 93, 97, 101};
  static constexpr int kSigFrame[5] = {105, 120, 134, 149, 152};
  static constexpr int kSigField[5] = {277, 292, 306, 321, 324};
  static constexpr int kLastFrame[5] = {166, 181, 195, 210, 213};
  static constexpr int kLastField[5] = {338, 353, 367, 382, 385};
  static constexpr int kAbs[6] = {227, 237, 247, 257, 266, 426};

  // Chroma DC's increment, Min(numDecod / NumC8x8, 2), is its index for 4:2:0.
  int SigCtx(Cat cat, int i) const {
    if (cat == kLuma8x8) return field_ ? 436 + kSig8x8FieldInc[i] : 402 + kSig8x8FrameInc[i];
    return (field_ ? kSigField : kSigFrame)[cat] + i;
  }
  int LastCtx(Cat cat, int i) const {
    if (cat == kLuma8x8) return (field_ ? 451 : 417) + kLast8x8Inc[i];
    return (field_ ? kLastField : kLastFrame)[cat] + i;
  }
  CabacEncoder* enc_;
  bool field_;
};

}  // namespace qv::h264test

#endif  // QV_CODECS_H264DEC_TESTS_H264_CABAC_ENCODER_H_
