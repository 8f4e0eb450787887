// Macroblock layer with CAVLC (Baseline).
#include <cstdlib>

#include "enc_context.h"
#include "enc_tables.h"
#include "mb_neighbours.h"

namespace h264enc {
namespace {

// Writes each macroblock as Exp-Golomb syntax elements followed by variable-length residual
// blocks. CavlcWriteMacroblock first stores the macroblock's coefficient counts in the context,
// because the code table for most residual blocks is picked from the counts of the blocks to the
// left and above. In P slices, skipped macroblocks pile up in skip_run, which is written before
// the next coded macroblock or, for a trailing run, by CavlcEndSlice, so that call must follow the
// last macroblock. CbpCodes inverts the pattern tables once, for lookup by pattern.
struct CbpCodes {
  uint8_t intra[48];
  uint8_t inter[48];
  CbpCodes() {
    for (int code = 0; code < 48; ++code) {
      intra[kIntraCbpOfCode[code]] = static_cast<uint8_t>(code);
      inter[kInterCbpOfCode[code]] = static_cast<uint8_t>(code);
    }
  }
};
const CbpCodes kCbpCodes;

// residual_block_cavlc of levels in scan order; nc -1 for chroma DC.
void WriteResidual(BitWriter* bw, const int16_t* lv, int max, int nc) {
  int16_t levels[16];
  uint8_t runs[16];
  int total = 0;
  int last = max - 1;
  while (last >= 0 && lv[last] == 0) --last;
  int total_zeros = 0;
  for (int i = last; i >= 0;) {
    // Levels are gathered from the highest frequency down, each with the count of zeros just below
    // it. For 3, 0, 1, -1, 0... this gives levels -1, 1, 3, runs 0, 1, 0, total_zeros 1 and,
    // below, two trailing ones.
    levels[total] = lv[i];
    int run = 0;
    --i;
    while (i >= 0 && lv[i] == 0) ++run, --i;
    runs[total++] = static_cast<uint8_t>(run);
    total_zeros += run;
  }
  int t1 = 0;
  while (t1 < total && t1 < 3 && std::abs(levels[t1]) == 1) ++t1;
  if (nc < 0) {
    BwPut(bw, kChromaDcTokenCode[total][t1], kChromaDcTokenLen[total][t1]);
  } else {
    const int cls = nc < 2 ? 0 : (nc < 4 ? 1 : (nc < 8 ? 2 : 3));
    BwPut(bw, kCoeffTokenCode[cls][total][t1], kCoeffTokenLen[cls][total][t1]);
  }
  if (total == 0) return;
  for (int i = 0; i < t1; ++i) BwPut(bw, levels[i] < 0, 1);
  int sl = (total > 10 && t1 < 3) ? 1 : 0;
  for (int i = t1; i < total; ++i) {
    const int level = levels[i];
    int code = level > 0 ? 2 * level - 2 : -2 * level - 1;
    // With fewer than three trailing ones this level cannot be 1 or -1, so the two lowest codes
    // are free: level 2 maps to 2 and is sent as 0.
    if (i == t1 && t1 < 3) code -= 2;
    if (sl == 0) {
      // Without a suffix, codes 0 to 13 are plain unary, 14 to 29 take a 4-bit suffix and larger
      // ones escape to 12 bits.
      if (code < 14) {
        BwPut(bw, 1, code + 1);
      } else if (code < 30) {
        BwPut(bw, 1, 15);
        BwPut(bw, static_cast<uint32_t>(code - 14), 4);
      } else {
        BwPut(bw, 1, 16);
        BwPut(bw, static_cast<uint32_t>(code - 30), 12);
      }
    } else if (code < (15 << sl)) {
      BwPut(bw, 1, (code >> sl) + 1);
      BwPut(bw, static_cast<uint32_t>(code & ((1 << sl) - 1)), sl);
    } else {
      BwPut(bw, 1, 16);
      BwPut(bw, static_cast<uint32_t>(code - (15 << sl)), 12);
    }
    if (sl == 0) sl = 1;
    // The suffix grows with the magnitudes already sent. The decoder repeats this step, so it must
    // use the level itself and come after the write.
    if (std::abs(level) > (3 << (sl - 1)) && sl < 6) ++sl;
  }
  // A full block has no room for zeros, so the count is left out.
  if (total < max) {
    if (nc < 0)
      BwPut(bw, kChromaDcTotalZerosCode[total - 1][total_zeros],
            kChromaDcTotalZerosLen[total - 1][total_zeros]);
    else
      BwPut(bw, kTotalZerosCode[total - 1][total_zeros], kTotalZerosLen[total - 1][total_zeros]);
  }
  int zeros_left = total_zeros;
  // The run of the last, lowest coefficient is not sent: it equals the zeros still left.
  for (int i = 0; i < total - 1 && zeros_left > 0; ++i) {
    const int t = (zeros_left > 7 ? 7 : zeros_left) - 1;
    BwPut(bw, kRunCode[t][runs[i]], kRunLen[t][runs[i]]);
    zeros_left -= runs[i];
  }
}

int PredictNc(int a, int b) {
  // 255 marks an unavailable neighbour; two available counts are averaged, rounding up.
  if (a != 255 && b != 255) return (a + b + 1) >> 1;
  if (a != 255) return a;
  if (b != 255) return b;
  return 0;
}

}  // namespace

int LumaNc(const Context* c, int raster) {
  const uint8_t* cur = c->nnz_cur + 24 + 24 * c->mb_x;
  const uint8_t* top = c->nnz_top + 24 + 24 * c->mb_x;
  const int bx = raster & 3, by = raster >> 2;
  // Each macroblock owns 24 bytes, 16 luma in raster order, then 4 Cb and 4 Cr. Column 0 therefore
  // reads column 3 of the macroblock 24 bytes back, which is the margin when mb_x is 0.
  const int a = bx > 0 ? cur[raster - 1] : cur[-24 + by * 4 + 3];
  const int b = by > 0 ? cur[raster - 4] : top[12 + bx];
  return PredictNc(a, b);
}

int ChromaNc(const Context* c, int comp, int blk) {
  const uint8_t* cur = c->nnz_cur + 24 + 24 * c->mb_x + 16 + 4 * comp;
  const uint8_t* top = c->nnz_top + 24 + 24 * c->mb_x + 16 + 4 * comp;
  const int bx = blk & 1, by = blk >> 1;
  const int a = bx > 0 ? cur[blk - 1] : cur[-24 + by * 2 + 1];
  const int b = by > 0 ? cur[blk - 2] : top[2 + bx];
  return PredictNc(a, b);
}

void StoreCounts(Context* c) {
  const MbRecord& mb = c->mbs[c->mb_index];
  const MbCoeffs& co = *c->coeffs;
  uint8_t* cur = c->nnz_cur + 24 + 24 * c->mb_x;
  if (mb.type == kMbSkip) {
    for (int i = 0; i < 24; ++i) cur[i] = 0;
    return;
  }
  for (int blk = 0; blk < 16; ++blk) {
    // Blocks in an 8x8 group that is not sent count as zero, whatever was quantised, since the
    // decoder sees none.
    const bool coded = (mb.cbp >> (blk >> 2)) & 1;
    cur[kBlockRaster[blk]] = coded ? co.luma_count[blk] : 0;
  }
  const bool ac = ((mb.cbp >> 4) & 3) == 2;
  for (int i = 0; i < 8; ++i) cur[16 + i] = ac ? co.chroma_ac_count[i] : 0;
}

void CavlcWriteMacroblock(Context* c) {
  BitWriter* bw = &c->bw;
  MbRecord& mb = c->mbs[c->mb_index];
  // Must come before any LumaNc or ChromaNc call, and before the skip return so that later
  // neighbours read zeros.
  StoreCounts(c);
  if (c->slice_type == kSliceP) {
    if (mb.type == kMbSkip) {
      ++c->skip_run;
      return;
    }
    BwUe(bw, static_cast<uint32_t>(c->skip_run));
    c->skip_run = 0;
  }
  const int base = c->slice_type == kSliceI ? 0 : 5;
  const int cbp_luma = mb.cbp & 15, cbp_chroma = (mb.cbp >> 4) & 3;
  switch (mb.type) {
    case kMbP16x16:
      BwUe(bw, 0);
      break;
    case kMbI4x4:
      BwUe(bw, static_cast<uint32_t>(base));
      break;
    default:
      // The type number carries mode and pattern: in a P slice, mode 2 with chroma pattern 1 and
      // luma 15 gives 5 + 1 + 2 + 4 + 12 = 24.
      BwUe(bw, static_cast<uint32_t>(base + 1 + c->i16_mode + 4 * cbp_chroma +
                                     (cbp_luma == 15 ? 12 : 0)));
      break;
  }
  if (mb.type == kMbI4x4) {
    for (int i = 0; i < 16; ++i) {
      if (c->i4_codes[i] == 255) {
        BwPut(bw, 1, 1);
      } else {
        BwPut(bw, c->i4_codes[i], 4);  // 0 flag, then 3 bits of rem
      }
    }
  }
  if (mb.type != kMbP16x16) {
    BwUe(bw, 0);  // intra_chroma_pred_mode DC
  } else {
    BwSe(bw, mb.mvd[0]);
    BwSe(bw, mb.mvd[1]);
  }
  const uint32_t cbp6 = static_cast<uint32_t>(cbp_luma | (cbp_chroma << 4));
  if (mb.type != kMbI16x16)
    BwUe(bw, mb.type == kMbI4x4 ? kCbpCodes.intra[cbp6] : kCbpCodes.inter[cbp6]);
  if (mb.type == kMbI16x16 || cbp6 != 0) BwSe(bw, 0);  // mb_qp_delta
  const MbCoeffs& co = *c->coeffs;
  if (mb.type == kMbI16x16) {
    WriteResidual(bw, co.luma_dc, 16, LumaNc(c, 0));
    // The DC levels have gone out in their own block, so AC blocks start at index 1 and hold 15.
    if (cbp_luma == 15)
      for (int blk = 0; blk < 16; ++blk)
        WriteResidual(bw, co.luma[blk] + 1, 15, LumaNc(c, kBlockRaster[blk]));
  } else {
    for (int blk = 0; blk < 16; ++blk)
      if ((cbp_luma >> (blk >> 2)) & 1)
        WriteResidual(bw, co.luma[blk], 16, LumaNc(c, kBlockRaster[blk]));
  }
  if (cbp_chroma != 0) {
    WriteResidual(bw, co.chroma_dc[0], 4, -1);
    WriteResidual(bw, co.chroma_dc[1], 4, -1);
  }
  if (cbp_chroma == 2)
    for (int i = 0; i < 8; ++i)
      WriteResidual(bw, co.chroma_ac[i] + 1, 15, ChromaNc(c, i >> 2, i & 3));
}

void CavlcEndSlice(Context* c) {
  if (c->slice_type != kSliceI && c->skip_run > 0) BwUe(&c->bw, static_cast<uint32_t>(c->skip_run));
  c->skip_run = 0;
}

}  // namespace h264enc
