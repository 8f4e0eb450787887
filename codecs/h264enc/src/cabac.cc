// Macroblock layer with CABAC (Main): the arithmetic coder and the
// binarisation and context selection of each syntax element the encoder uses.
#include <cstdlib>

#include "enc_context.h"
#include "enc_tables.h"
#include "mb_neighbours.h"

namespace h264enc {
namespace {

// Codes one macroblock at a time into CABAC bits. CabacInitSlice sets up the context states and
// the coder, CabacWriteMacroblock then turns each macroblock's record, modes and coefficients into
// bins, and CabacEndSlice terminates and flushes. Contexts are chosen from the left and top
// neighbours' records and coefficient counts, so macroblocks must be written in raster order.
// Finished bits gather in the top of low and leave through EmitByte, which holds back 0xFF bytes
// until it is known whether a carry will run through them.
constexpr int kCbfOffset[5] = {0, 4, 8, 12, 16};
// Indexed by the cat argument of Residual: 0 is Intra16x16 DC, 1 Intra16x16 AC, 2 a full luma 4x4
// block, 3 chroma DC and 4 chroma AC.
constexpr int kSigOffset[5] = {0, 15, 29, 44, 47};
constexpr int kAbsOffset[5] = {0, 10, 20, 30, 39};

inline void WriteByte(Cabac* cb, BitWriter* bw, uint8_t v) {
  // Nothing is stored past the end; the position still counts, which marks the overflow.
  if (bw->pos < bw->cap) bw->base[bw->pos] = v;
  ++bw->pos;
}

// One byte leaves the top of low: bit 8 of out is the carry into the bytes
// already written.
inline void EmitByte(Cabac* cb, BitWriter* bw, uint32_t out) {
  // A carry adds one to the last byte written and turns the held-back 0xFF bytes into 0x00. The
  // capacity test keeps the increment inside the buffer once the output has overflowed.
  if (out >> 8) {
    if (bw->pos > 0 && bw->pos - 1 < bw->cap) ++bw->base[bw->pos - 1];
    for (; cb->outstanding > 0; --cb->outstanding) WriteByte(cb, bw, 0);
  }
  const uint8_t byte = static_cast<uint8_t>(out);
  // A later carry could still ripple through 0xFF, so it is only counted here and written when the
  // next byte settles its value.
  if (byte == 0xFF) {
    ++cb->outstanding;
  } else {
    for (; cb->outstanding > 0; --cb->outstanding) WriteByte(cb, bw, 0xFF);
    WriteByte(cb, bw, byte);
  }
}

// Brings range back to 256..511. A range of 6 has 29 leading zeros, so it shifts by 6 to 384, and
// low shifts along with it.
inline void Renorm(Cabac* cb, BitWriter* bw) {
  const int shift = __builtin_clz(cb->range) - 23;
  cb->range <<= shift;
  cb->low <<= shift;
  cb->queued += shift;
  if (cb->queued >= 8) {
    // low holds 10 working bits below the queued ones. Taking everything from bit s up yields
    // eight finished bits plus a possible carry in bit 8; the mask then removes them from low.
    const int s = 10 + cb->queued - 8;
    const uint32_t out = static_cast<uint32_t>(cb->low >> s);
    cb->low &= (uint64_t{1} << s) - 1;
    cb->queued -= 8;
    EmitByte(cb, bw, out);
  }
}

}  // namespace

void CabacStart(Cabac* cb) {
  cb->low = 0;
  cb->range = 510;
  cb->queued = -1;  // the first bit of the coder is always 0 and is not written
  cb->outstanding = 0;
}

void CabacEncodeDecision(Cabac* cb, BitWriter* bw, int ctx, int bin) {
  // A state byte holds the probability index in its upper bits and the more probable symbol in bit
  // 0.
  const int s = cb->state[ctx];
  const int p = s >> 1, mps = s & 1;
  // Bits 6 and 7 of range select one of four table columns: a range of 510 gives 7 & 3 = 3.
  const uint32_t lps = kCabacRangeLps[p][(cb->range >> 6) & 3];
  cb->range -= lps;
  // The less probable symbol takes the upper part of the interval, so low moves past the other
  // part. At index 0 such a symbol also swaps which value counts as more probable.
  if (bin != mps) {
    cb->low += cb->range;
    cb->range = lps;
    cb->state[ctx] = static_cast<uint8_t>((kCabacNextLps[p] << 1) | (p == 0 ? 1 - mps : mps));
  } else {
    // The index stops at 62 on this path.
    cb->state[ctx] = static_cast<uint8_t>(((p < 62 ? p + 1 : 62) << 1) | mps);
  }
  if (cb->range < 256) Renorm(cb, bw);
}

void CabacEncodeBypass(Cabac* cb, BitWriter* bw, int bin) {
  // Doubling low in place of halving range gives both values equal probability and leaves range
  // and the context states alone. At most one bit is added, so at most one byte leaves.
  cb->low <<= 1;
  if (bin) cb->low += cb->range;
  if (++cb->queued >= 8) {
    const int s = 10 + cb->queued - 8;
    const uint32_t out = static_cast<uint32_t>(cb->low >> s);
    cb->low &= (uint64_t{1} << s) - 1;
    cb->queued -= 8;
    EmitByte(cb, bw, out);
  }
}

void CabacEncodeTerminate(Cabac* cb, BitWriter* bw, int bin) {
  // The terminating bin owns a fixed share of 2 at the top of the interval. A 1 ends the
  // arithmetic codeword, so it flushes instead of renormalising.
  cb->range -= 2;
  if (bin) {
    cb->low += cb->range;
    CabacFlush(cb, bw);
  } else if (cb->range < 256) {
    Renorm(cb, bw);
  }
}

// The flushing procedure after a terminating bin of 1: two more bits of low,
// the stop bit, zero bits up to the byte boundary.
void CabacFlush(Cabac* cb, BitWriter* bw) {
  cb->low <<= 7;  // range 2 renormalised
  cb->queued += 7;
  // Keeps the top two of the 10 working bits and puts the stop bit below them, so the slice needs
  // no separate trailing bits.
  uint64_t v = ((cb->low >> 8) << 1) | 1;
  int bits = cb->queued + 3;
  // With 5 bits queued on entry, the shift makes 12, the three final bits make 15 and one padding
  // bit completes two bytes.
  const int pad = (8 - (bits & 7)) & 7;
  v <<= pad;
  bits += pad;
  while (bits > 0) {
    const uint32_t out = static_cast<uint32_t>(v >> (bits - 8));
    v &= (uint64_t{1} << (bits - 8)) - 1;
    bits -= 8;
    EmitByte(cb, bw, out);
  }
  for (; cb->outstanding > 0; --cb->outstanding) WriteByte(cb, bw, 0xFF);
  cb->queued = -1;
  cb->low = 0;
}

// Must run for each slice once slice type and qp are set, because the starting probabilities
// depend on both.
void CabacInitSlice(Context* c) {
  const int8_t(*tab)[2] = c->slice_type == kSliceI ? kCabacInitI : kCabacInitP0;
  const int qp = c->qp;
  for (int i = 0; i < kCabacContexts; ++i) {
    // For a table pair of 20 and -15 at qp 26 this gives (520 >> 4) - 15 = 17, stored as index 46
    // with 0 as the more probable symbol. Values from 64 up make 1 the more probable symbol.
    int pre = ((tab[i][0] * qp) >> 4) + tab[i][1];
    pre = pre < 1 ? 1 : (pre > 126 ? 126 : pre);
    c->cb.state[i] = static_cast<uint8_t>(pre <= 63 ? ((63 - pre) << 1) : (((pre - 64) << 1) | 1));
  }
  CabacStart(&c->cb);
}

namespace {

struct Coder {
  Cabac* cb;
  BitWriter* bw;
  void Bin(int ctx, int b) { CabacEncodeDecision(cb, bw, ctx, b); }
  void Bypass(int b) { CabacEncodeBypass(cb, bw, b); }
  // Exp-Golomb of order k in bypass bins: each 1 takes 2^k off v and raises k, then a 0 and k
  // remaining bits follow. With k = 0, v = 5 becomes 1, 1, 0, 1, 0.
  void ExpGolomb(uint32_t v, int k) {
    while (v >= (1u << k)) {
      Bypass(1);
      v -= 1u << k;
      ++k;
    }
    Bypass(0);
    while (k--) Bypass((v >> k) & 1);
  }
};

// lv holds max levels in scan order. A coded block flag comes first, then the significance map
// going forward, then the levels going backward from the last non-zero one.
void Residual(Coder& e, bool field, int cat, const int16_t* lv, int max, int cbf_inc) {
  int last = max - 1;
  while (last >= 0 && lv[last] == 0) --last;
  e.Bin(85 + kCbfOffset[cat] + cbf_inc, last >= 0);
  if (last < 0) return;
  const int sig = (field ? 277 : 105) + kSigOffset[cat];
  const int lst = (field ? 338 : 166) + kSigOffset[cat];
  // The final position gets no flag: if no earlier coefficient was marked last, the decoder knows
  // that one is non-zero.
  for (int i = 0; i < max - 1; ++i) {
    const int inc = cat == 3 ? (i < 2 ? i : 2) : i;
    const int s = lv[i] != 0;
    e.Bin(sig + inc, s);
    if (s) {
      e.Bin(lst + inc, i == last);
      if (i == last) break;
    }
  }
  const int abs_base = 227 + kAbsOffset[cat];
  const int gt1_cap = cat == 3 ? 3 : 4;
  int eq1 = 0, gt1 = 0;
  for (int i = last; i >= 0; --i) {
    if (lv[i] == 0) continue;
    const int a = std::abs(lv[i]) - 1;
    // The context follows the levels already coded in this block: it counts the ones seen so far
    // up to a cap and drops to 0 for good after the first larger level.
    e.Bin(abs_base + (gt1 != 0 ? 0 : (eq1 + 1 < 4 ? eq1 + 1 : 4)), a > 0);
    if (a > 0) {
      const int ctx = abs_base + 5 + (gt1 < gt1_cap ? gt1 : gt1_cap);
      // Level -3 gives a = 2, coded as 1, 1, 0 and a sign bin of 1. From a = 14 on the prefix is
      // fourteen ones with no closing 0, and the rest goes to Exp-Golomb.
      const int prefix = a < 14 ? a : 14;
      for (int j = 1; j < prefix; ++j) e.Bin(ctx, 1);
      if (a < 14)
        e.Bin(ctx, 0);
      else
        e.ExpGolomb(static_cast<uint32_t>(a - 14), 0);
      ++gt1;
    } else {
      ++eq1;
    }
    e.Bypass(lv[i] < 0);
  }
}

// sum is the neighbours' absolute difference for the same component; it picks the first context at
// the thresholds 3 and 33. Magnitudes from 9 up use a prefix of nine ones and an order 3
// Exp-Golomb suffix.
void Mvd(Coder& e, int base, int mvd, int sum) {
  const int a = std::abs(mvd);
  e.Bin(base + (sum < 3 ? 0 : (sum <= 32 ? 1 : 2)), a > 0);
  if (a == 0) return;
  const int prefix = a < 9 ? a : 9;
  for (int j = 1; j < prefix; ++j) e.Bin(base + (j < 4 ? j + 2 : 6), 1);
  if (a < 9)
    e.Bin(base + (prefix < 4 ? prefix + 2 : 6), 0);
  else
    e.ExpGolomb(static_cast<uint32_t>(a - 9), 3);
  e.Bypass(mvd < 0);
}

}  // namespace

void CabacWriteMacroblock(Context* c) {
  Coder e{&c->cb, &c->bw};
  const MbRecord& mb = c->mbs[c->mb_index];
  // Comes before the early return for skipped macroblocks, so it runs for them too; the coded
  // block flag contexts further down read the count rows.
  StoreCounts(c);
  const bool has_left = c->mb_x > 0, has_top = c->mb_y > 0;
  const MbRecord* left = has_left ? &c->mbs[c->mb_index - 1] : nullptr;
  const MbRecord* top = has_top ? &c->mbs[c->mb_index - c->mb_w] : nullptr;
  const bool intra = mb.type == kMbI4x4 || mb.type == kMbI16x16;

  if (c->slice_type != kSliceI) {
    const int inc = (left && left->type != kMbSkip) + (top && top->type != kMbSkip);
    e.Bin(11 + inc, mb.type == kMbSkip);
    if (mb.type == kMbSkip) return;
  }
  const int cbp_luma = mb.cbp & 15, cbp_chroma = (mb.cbp >> 4) & 3;
  // mb_type.
  if (mb.type == kMbP16x16) {
    e.Bin(14, 0);
    e.Bin(15, 0);
    e.Bin(16, 0);
  } else {
    int b0_ctx, ctx_luma, ctx_chroma, ctx_c2, ctx_mode0, ctx_mode1;
    if (c->slice_type == kSliceI) {
      const int inc = (left && left->type != kMbI4x4) + (top && top->type != kMbI4x4);
      b0_ctx = 3 + inc;
      ctx_luma = 6, ctx_chroma = 7, ctx_c2 = 8, ctx_mode0 = 9, ctx_mode1 = 10;
    } else {
      e.Bin(14, 1);
      b0_ctx = 17;
      ctx_luma = 18, ctx_chroma = 19, ctx_c2 = 19, ctx_mode0 = 20, ctx_mode1 = 20;
    }
    e.Bin(b0_ctx, mb.type == kMbI16x16);
    if (mb.type == kMbI16x16) {
      // This bin separates I_PCM from the other types; 0 means not PCM.
      CabacEncodeTerminate(e.cb, e.bw, 0);
      e.Bin(ctx_luma, cbp_luma == 15);
      e.Bin(ctx_chroma, cbp_chroma != 0);
      if (cbp_chroma != 0) e.Bin(ctx_c2, cbp_chroma == 2);
      e.Bin(ctx_mode0, c->i16_mode >> 1);
      e.Bin(ctx_mode1, c->i16_mode & 1);
    }
  }
  if (mb.type == kMbI4x4) {
    for (int i = 0; i < 16; ++i) {
      const int code = c->i4_codes[i];
      // 255 signals that the predicted mode is used. Other codes are three bits sent lowest first,
      // so 6 goes out as 0, 1, 1.
      e.Bin(68, code == 255);
      if (code != 255) {
        e.Bin(69, code & 1);
        e.Bin(69, (code >> 1) & 1);
        e.Bin(69, (code >> 2) & 1);
      }
    }
  }
  if (intra) e.Bin(64, 0);  // intra_chroma_pred_mode DC; neighbours all code 0
  if (mb.type == kMbP16x16) {
    for (int comp = 0; comp < 2; ++comp) {
      // The neighbours' type is not looked at, so intra and skipped macroblocks must have zero mvd
      // in their records.
      const int sum = (left ? std::abs(left->mvd[comp]) : 0) + (top ? std::abs(top->mvd[comp]) : 0);
      Mvd(e, comp == 0 ? 40 : 47, mb.mvd[comp], sum);
    }
  }
  // Intra16x16 already carries its pattern inside mb_type. For the other types a context term is 1
  // when the neighbouring 8x8 block has no coefficients; block 0 looks at bit 1 of the left
  // macroblock and bit 2 of the one above.
  if (mb.type != kMbI16x16) {
    // coded_block_pattern: luma 8x8 bits with their neighbours, then chroma.
    for (int b8 = 0; b8 < 4; ++b8) {
      const int bx = b8 & 1, by = b8 >> 1;
      int cond_a, cond_b;
      if (bx)
        cond_a = !((cbp_luma >> (b8 - 1)) & 1);
      else
        cond_a = left ? !((left->cbp >> (b8 + 1)) & 1) : 0;
      if (by)
        cond_b = !((cbp_luma >> (b8 - 2)) & 1);
      else
        cond_b = top ? !((top->cbp >> (b8 + 2)) & 1) : 0;
      e.Bin(73 + cond_a + 2 * cond_b, (cbp_luma >> b8) & 1);
    }
    const int la = left ? ((left->cbp >> 4) & 3) : 0, ta = top ? ((top->cbp >> 4) & 3) : 0;
    e.Bin(77 + (la != 0) + 2 * (ta != 0), cbp_chroma != 0);
    if (cbp_chroma != 0) e.Bin(81 + (la == 2) + 2 * (ta == 2), cbp_chroma == 2);
  }
  if (mb.type == kMbI16x16 || (mb.cbp & 0x3F) != 0) e.Bin(60, 0);  // mb_qp_delta 0

  const bool field = c->field != 0;
  const MbCoeffs& co = *c->coeffs;
  const uint8_t* cur = c->nnz_cur + 24 + 24 * c->mb_x;
  const uint8_t* topn = c->nnz_top + 24 + 24 * c->mb_x;
  // A neighbour outside the picture counts as coded for intra macroblocks and as not coded for
  // inter ones, as H.264 prescribes.
  const int unavailable = intra ? 1 : 0;
  // coded_block_flag increment of a luma 4x4 block from the stored counts.
  auto luma_inc = [&](int raster) {
    // Counts are kept in raster order, so the left neighbour of block 4 is entry 7 of the previous
    // macroblock and the top neighbour of block 1 is entry 13 of the row above.
    const int bx = raster & 3, by = raster >> 2;
    int a, b;
    if (bx > 0)
      a = cur[raster - 1] != 0;
    else
      a = has_left ? cur[-24 + by * 4 + 3] != 0 : unavailable;
    if (by > 0)
      b = cur[raster - 4] != 0;
    else
      b = has_top ? topn[12 + bx] != 0 : unavailable;
    return a + 2 * b;
  };
  if (mb.type == kMbI16x16) {
    const int a = left ? (left->type == kMbI16x16 && (left->cbp & kCbpLumaDcFlag) ? 1 : 0) : 1;
    const int b = top ? (top->type == kMbI16x16 && (top->cbp & kCbpLumaDcFlag) ? 1 : 0) : 1;
    Residual(e, field, 0, co.luma_dc, 16, a + 2 * b);
    if (cbp_luma == 15)
      for (int blk = 0; blk < 16; ++blk)
        Residual(e, field, 1, co.luma[blk] + 1, 15, luma_inc(kBlockRaster[blk]));
  } else {
    // Blocks run in coding order, four to each 8x8 block, so blk >> 2 is the pattern bit, while
    // the context lookup needs the raster position.
    for (int blk = 0; blk < 16; ++blk)
      if ((cbp_luma >> (blk >> 2)) & 1)
        Residual(e, field, 2, co.luma[blk], 16, luma_inc(kBlockRaster[blk]));
  }
  if (cbp_chroma != 0) {
    for (int comp = 0; comp < 2; ++comp) {
      const uint32_t flag = comp == 0 ? kCbpCbDcFlag : kCbpCrDcFlag;
      auto dc_cond = [&](const MbRecord* n) {
        if (!n) return unavailable;
        if (n->type == kMbSkip || ((n->cbp >> 4) & 3) == 0) return 0;
        return (n->cbp & flag) ? 1 : 0;
      };
      Residual(e, field, 3, co.chroma_dc[comp], 4, dc_cond(left) + 2 * dc_cond(top));
    }
  }
  if (cbp_chroma == 2) {
    for (int i = 0; i < 8; ++i) {
      const int comp = i >> 2, blk = i & 3, bx = blk & 1, by = blk >> 1;
      // Entries 16..19 of a macroblock's counts belong to Cb and 20..23 to Cr, each a 2x2 raster.
      const uint8_t* cc = cur + 16 + 4 * comp;
      const uint8_t* tc = topn + 16 + 4 * comp;
      int a, b;
      if (bx > 0)
        a = cc[blk - 1] != 0;
      else
        a = has_left ? cc[-24 + by * 2 + 1] != 0 : unavailable;
      if (by > 0)
        b = cc[blk - 2] != 0;
      else
        b = has_top ? tc[2 + bx] != 0 : unavailable;
      Residual(e, field, 4, co.chroma_ac[i] + 1, 15, a + 2 * b);
    }
  }
}

void CabacEndSlice(Context* c) { CabacEncodeTerminate(&c->cb, &c->bw, 1); }

}  // namespace h264enc
