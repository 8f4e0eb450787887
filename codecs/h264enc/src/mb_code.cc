// Macroblock mode decision and coding: intra 16x16 and 4x4 decisions on SAD
// costs, P 16x16 with skip, and the transform, quantisation and
// reconstruction of luma and chroma.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "enc_context.h"
#include "enc_tables.h"

namespace h264enc {
namespace {

// Codes one macroblock at a time: picks a mode, turns the residual into scan-ordered levels and
// leaves the reconstruction in the picture. The picture planes play two roles, holding source
// samples until a macroblock is coded and its reconstruction afterwards, which is why luma is
// first copied to src_mb. SetQuant has to run before any coding. The decision functions leave
// predictions and modes in the context, a luma coder then consumes them and sets the cbp, and
// chroma comes last because it merges its bits into that cbp. Levels dropped as too cheap are left
// out of the reconstruction too, so it matches the stored levels.
inline int Clip255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// 4x4 Hadamard in place (no scaling).
void Hadamard4x4(int* m) {
  // The butterflies give the rows ++++, ++--, +--+ and +-+-. That matrix is symmetric, so the same
  // function serves as forward and inverse transform; running it twice multiplies the input by 16,
  // which the callers' scaling has to absorb.
  for (int y = 0; y < 4; ++y) {
    int* r = m + 4 * y;
    const int a = r[0] + r[1], b = r[0] - r[1], c2 = r[2] + r[3], d = r[2] - r[3];
    r[0] = a + c2;
    r[1] = a - c2;
    r[2] = b - d;
    r[3] = b + d;
  }
  for (int x = 0; x < 4; ++x) {
    const int a = m[x] + m[4 + x], b = m[x] - m[4 + x], c2 = m[8 + x] + m[12 + x],
              d = m[8 + x] - m[12 + x];
    m[x] = a + c2;
    m[4 + x] = a - c2;
    m[8 + x] = b - d;
    m[12 + x] = b + d;
  }
}

// Works on the magnitude and restores the sign, so c and -c give opposite levels. With c = -10, mf
// = 4, f = 5, bits = 4 it computes 45 >> 4 = 2 and returns -2, while shifting the signed sum -35
// would give -3.
inline int QuantLevel(int c, int mf, int f, int bits) {
  const int l = (std::abs(c) * mf + f) >> bits;
  return c < 0 ? -l : l;
}

// Copies levels (raster) into scan order from position `first`; returns the count.
int ScanLevels(const int16_t* raster, const uint8_t* scan, int first, int16_t* out) {
  int n = 0;
  // With first = 1 the loop skips position 0, so this store keeps the DC slot of an AC list at
  // zero. AC levels stay at positions 1 to 15 and are not moved down.
  out[0] = 0;
  for (int k = first; k < 16; ++k) {
    out[k] = raster[scan[k]];
    n += out[k] != 0;
  }
  return n;
}

// Both arrays are in raster order. With first = 1, coef[0] is left alone, because the 16x16 and
// chroma paths put a DC value there that was scaled separately.
void DequantAc(int16_t* coef, const int16_t* levels, int rem, int per, int first) {
  for (int i = first; i < 16; ++i)
    coef[i] = static_cast<int16_t>((levels[i] * kDequantCoef[rem][i]) << per);
}

}  // namespace

// Derives the luma and chroma quantiser state from q, which is the H.264 QP minus 12. For q = 16:
// qp = 28, qp_per = 4, qp_rem = 4 and qbits = 19.
void SetQuant(Context* c, int q) {
  c->q = q;
  c->qp = q + 12;
  c->qp_per = c->qp / 6;
  c->qp_rem = c->qp % 6;
  c->qbits = 15 + c->qp_per;
  const int div = c->slice_type == kSliceI ? 3 : 6;
  c->qoff = (1 << c->qbits) / div;
  c->qpc = kChromaQp[c->qp];
  c->qpc_per = c->qpc / 6;
  c->qpc_rem = c->qpc % 6;
  c->qbits_c = 15 + c->qpc_per;
  c->qoff_c = (1 << c->qbits_c) / div;
  // The table index is clamped to 0..39, so a q below zero (qp under 12) shares the lambda of q =
  // 0.
  c->lambda = kQp2Quant1[q < 0 ? 0 : (q > 39 ? 39 : q)];
}

// Builds each allowed prediction in i16_pred[mode] and keeps the cheapest by SAD plus a
// lambda-weighted mode cost. CodeIntra16x16 later reads the winner from that buffer, so this must
// run first for the same macroblock. The comparisons are strict, so a tie keeps the mode tried
// earlier, starting with DC.
int Intra16x16Decision(Context* c) {
  const int ls = c->pad_w;
  const uint8_t* rec = c->rec_y + c->mb_y * 16 * ls + c->mb_x * 16;
  const bool top = c->mb_y > 0, left = c->mb_x > 0;
  const int lambda = c->lambda;
  int sum_t = 0, sum_l = 0;
  if (top)
    for (int i = 0; i < 16; ++i) sum_t += rec[-ls + i];
  if (left)
    for (int i = 0; i < 16; ++i) sum_l += rec[i * ls - 1];
  // 128 is the mid-grey used when neither neighbour exists, as in the first macroblock of the
  // picture.
  int dc = 128;
  if (top && left)
    dc = (sum_t + sum_l + 16) >> 5;
  else if (top)
    dc = (sum_t + 8) >> 4;
  else if (left)
    dc = (sum_l + 8) >> 4;
  std::memset(c->i16_pred[2], dc, 256);
  int best_mode = 2;
  int best = c->k.sad16x16(c->src_mb, 16, c->i16_pred[2], 16) + 3 * lambda;
  if (top) {
    for (int y = 0; y < 16; ++y) std::memcpy(c->i16_pred[0] + 16 * y, rec - ls, 16);
    const int cost = c->k.sad16x16(c->src_mb, 16, c->i16_pred[0], 16) + lambda;
    if (cost < best) best = cost, best_mode = 0;
  }
  if (left) {
    for (int y = 0; y < 16; ++y) std::memset(c->i16_pred[1] + 16 * y, rec[y * ls - 1], 16);
    const int cost = c->k.sad16x16(c->src_mb, 16, c->i16_pred[1], 16) + 3 * lambda;
    if (cost < best) best = cost, best_mode = 1;
    // Plane prediction also reads the corner sample above and to the left: at i = 7, both t[6 - i]
    // and the left-column term land on it. Hence both neighbours are required.
    if (top && c->me_option > 3) {
      const uint8_t* t = rec - ls;
      int h = 0, v = 0;
      for (int i = 0; i < 8; ++i) {
        h += (i + 1) * (t[8 + i] - t[6 - i]);
        v += (i + 1) * (rec[(8 + i) * ls - 1] - rec[(6 - i) * ls - 1]);
      }
      // The prediction is in units of 1/32: the two end samples weighted by 16 set the level near
      // the centre, and b and cc are the slopes per column and row. Extrapolation can leave
      // 0..255, so each sample is clipped.
      const int a = 16 * (rec[15 * ls - 1] + t[15]);
      const int b = (5 * h + 32) >> 6, cc = (5 * v + 32) >> 6;
      uint8_t* p = c->i16_pred[3];
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
          p[16 * y + x] = static_cast<uint8_t>(Clip255((a + b * (x - 7) + cc * (y - 7) + 16) >> 5));
      const int cost2 = c->k.sad16x16(c->src_mb, 16, p, 16) + 5 * lambda;
      if (cost2 < best) best = cost2, best_mode = 3;
    }
  }
  c->i16_mode = best_mode;
  return best;
}

namespace {

// Prediction of a 4x4 block with vertical (0), horizontal (1) or DC (2).
void Pred4x4(const uint8_t* rec, int ls, int mode, bool top, bool left, uint8_t out[16]) {
  // The top and left flags matter just for DC. Vertical and horizontal read their neighbour
  // unconditionally, which holds because Intra4x4Decision picks them only where that neighbour
  // exists.
  if (mode == 0) {
    for (int y = 0; y < 4; ++y) std::memcpy(out + 4 * y, rec - ls, 4);
  } else if (mode == 1) {
    for (int y = 0; y < 4; ++y) std::memset(out + 4 * y, rec[y * ls - 1], 4);
  } else {
    int dc = 128;
    const int st = top ? rec[-ls] + rec[-ls + 1] + rec[-ls + 2] + rec[-ls + 3] : 0;
    const int sl = left ? rec[-1] + rec[ls - 1] + rec[2 * ls - 1] + rec[3 * ls - 1] : 0;
    if (top && left)
      dc = (st + sl + 4) >> 3;
    else if (top)
      dc = (st + 2) >> 2;
    else if (left)
      dc = (sl + 2) >> 2;
    std::memset(out, dc, 16);
  }
}

// The mode grid covers the whole picture with one entry per 4x4 block. A block on the top or left
// edge predicts DC (2); elsewhere it is the smaller of the left and upper modes, so macroblocks
// not coded as 4x4 must have their entries set to 2.
int PredictedMode(const Context* c, int gx, int gy) {
  const int ms = c->mb_w * 4;
  if (gx == 0 || gy == 0) return 2;
  const int a = c->modes[gy * ms + gx - 1], b = c->modes[(gy - 1) * ms + gx];
  return a < b ? a : b;
}

}  // namespace

// Estimates the cost of 4x4 coding without reconstructing anything: inside the macroblock the
// neighbours are still source samples, and CodeIntra4x4 redoes the predictions from real
// reconstruction. The chosen modes go straight into the picture-wide grid because later blocks
// predict from them; if 4x4 loses, SetMbModes overwrites them.
int Intra4x4Decision(Context* c, int limit) {
  const int ls = c->pad_w;
  const int lambda = c->lambda;
  const int ms = c->mb_w * 4;
  // Starts with a fixed charge for the 4x4 type, so that small SAD gains do not beat 16x16.
  int running = 24 * lambda;
  for (int r = 0; r < 16; ++r) {
    const int bx = r & 3, by = r >> 2;
    const int gx = c->mb_x * 4 + bx, gy = c->mb_y * 4 + by;
    const uint8_t* rec = c->rec_y + (gy * 4) * ls + gx * 4;
    const uint8_t* src = c->src_mb + by * 64 + bx * 4;
    const bool top = gy > 0, left = gx > 0;
    const int pm = PredictedMode(c, gx, gy);
    // SADs of the three predictions straight from the neighbours.
    int st = 0, sl = 0;
    const uint8_t* t = rec - ls;
    const int l[4] = {left ? rec[-1] : 0, left ? rec[ls - 1] : 0, left ? rec[2 * ls - 1] : 0,
                      left ? rec[3 * ls - 1] : 0};
    if (top) st = t[0] + t[1] + t[2] + t[3];
    if (left) sl = l[0] + l[1] + l[2] + l[3];
    int dcv = 128;
    if (top && left)
      dcv = (st + sl + 4) >> 3;
    else if (top)
      dcv = (st + 2) >> 2;
    else if (left)
      dcv = (sl + 2) >> 2;
    int sad_v = 0, sad_h = 0, sad_dc = 0;
    for (int y = 0; y < 4; ++y) {
      const uint8_t* s = src + 16 * y;
      for (int x = 0; x < 4; ++x) {
        sad_dc += std::abs(s[x] - dcv);
        if (top) sad_v += std::abs(s[x] - t[x]);
        if (left) sad_h += std::abs(s[x] - l[y]);
      }
    }
    // A mode equal to the predicted one is free; any other is charged 4 * lambda.
    const int extra = 4 * lambda;
    const int dc = sad_dc + (pm == 2 ? 0 : extra);
    const int v = sad_v + (pm == 0 ? 0 : extra);
    const int h = sad_h + (pm == 1 ? 0 : extra);
    int mode, cost;
    // The SAD of a missing neighbour stayed at 0 and would win, so the choice is split by
    // availability. DC must be strictly cheaper than its rivals, and vertical wins a tie with
    // horizontal.
    if (top && left) {
      if (dc < v && dc < h)
        mode = 2, cost = dc;
      else if (h < v)
        mode = 1, cost = h;
      else
        mode = 0, cost = v;
    } else if (top) {
      if (dc < v)
        mode = 2, cost = dc;
      else
        mode = 0, cost = v;
    } else if (left) {
      if (dc < h)
        mode = 2, cost = dc;
      else
        mode = 1, cost = h;
    } else {
      mode = 2, cost = dc;
    }
    c->modes[gy * ms + gx] = static_cast<uint8_t>(mode);
    // 255 marks "use the predicted mode". Otherwise the code skips the predicted value: with pm =
    // 1, mode 0 stays 0 and mode 2 becomes 1. Entries are stored in coding order, while the mode
    // grid is in raster order.
    c->i4_codes[kBlockCoding[r]] =
        static_cast<uint8_t>(mode == pm ? 255 : (mode < pm ? mode : mode - 1));
    running += cost;
    // Gives up once 1.3 times the running cost exceeds the limit. With limit = 2600, a running
    // cost of 2001 stops here (26013 > 26000). The huge result makes the callers reject 4x4, so
    // the partly written modes and codes are not used.
    if (13LL * running > 10LL * limit) return 1 << 30;
  }
  // Scales by about 1.3 (1331 / 1024), in line with the early exit: 2000 becomes 2599.
  return (running * 1331) >> 10;
}

namespace {

// Fills the macroblock's 16 entries in the mode grid, so that later 4x4 blocks to the right and
// below find a defined mode.
void SetMbModes(Context* c, uint8_t mode) {
  const int ms = c->mb_w * 4;
  for (int y = 0; y < 4; ++y) std::memset(c->modes + (c->mb_y * 4 + y) * ms + c->mb_x * 4, mode, 4);
}

}  // namespace

// Takes the 16 DC coefficients through a second transform and quantises them apart from the AC
// ones, then adds the decoded residual to the prediction left by Intra16x16Decision.
void CodeIntra16x16(Context* c) {
  MbRecord& mb = c->mbs[c->mb_index];
  MbCoeffs& co = *c->coeffs;
  SetMbModes(c, 2);
  const int ls = c->pad_w;
  uint8_t* rec = c->rec_y + c->mb_y * 16 * ls + c->mb_x * 16;
  const uint8_t* pred = c->i16_pred[c->i16_mode];
  c->k.sub_dct16x16(c->src_mb, 16, pred, 16, c->dct);
  const int rem = c->qp_rem, per = c->qp_per, bits = c->qbits;
  const int f = (1 << bits) / 3;
  int dc[16];
  for (int r = 0; r < 16; ++r) dc[r] = c->dct[r][0];
  Hadamard4x4(dc);
  int16_t dc_levels[16];
  int dc_count = 0;
  // The second transform has a larger gain, so the DC is halved and then quantised with one more
  // bit of shift and a doubled offset, which keeps the rounding fraction the same.
  for (int r = 0; r < 16; ++r) {
    dc_levels[r] =
        static_cast<int16_t>(QuantLevel(dc[r] >> 1, kQuantCoef[rem][0], 2 * f, bits + 1));
    dc_count += dc_levels[r] != 0;
  }
  co.luma_dc_count = static_cast<uint8_t>(ScanLevels(dc_levels, c->scan, 0, co.luma_dc));
  bool any_ac = false;
  int16_t ac[16][16];
  for (int r = 0; r < 16; ++r) {
    ac[r][0] = 0;
    for (int i = 1; i < 16; ++i)
      ac[r][i] = static_cast<int16_t>(QuantLevel(c->dct[r][i], kQuantCoef[rem][i], f, bits));
    const int blk = kBlockCoding[r];
    co.luma_count[blk] = static_cast<uint8_t>(ScanLevels(ac[r], c->scan, 1, co.luma[blk]));
    any_ac |= co.luma_count[blk] != 0;
  }
  // Reconstruction: inverse Hadamard of the DC levels, then each block.
  int dcr[16];
  for (int r = 0; r < 16; ++r) dcr[r] = dc_levels[r];
  Hadamard4x4(dcr);
  // The prediction goes in first because idct4x4_add adds the residual to what is already in the
  // picture.
  for (int y = 0; y < 16; ++y) std::memcpy(rec + y * ls, pred + 16 * y, 16);
  for (int r = 0; r < 16; ++r) {
    int16_t coef[16];
    // Multiplying by 1 << per rather than shifting keeps negative DC values well defined; the +2
    // rounds the division by 4.
    coef[0] = static_cast<int16_t>(((dcr[r] * kDequantCoef[rem][0]) * (1 << per) + 2) >> 2);
    bool nz = coef[0] != 0;
    if (any_ac) {
      DequantAc(coef, ac[r], rem, per, 1);
      for (int i = 1; i < 16 && !nz; ++i) nz = coef[i] != 0;
    } else {
      for (int i = 1; i < 16; ++i) coef[i] = 0;
    }
    // A block whose coefficients are all zero is already complete as plain prediction.
    if (nz) c->k.idct4x4_add(rec + (r >> 2) * 4 * ls + (r & 3) * 4, ls, coef);
  }
  mb.type = kMbI16x16;
  // This macroblock type can signal luma AC just for all four 8x8 blocks or none, so one nonzero
  // AC level anywhere sets all four bits. The DC flag is kept separately.
  mb.cbp = (any_ac ? 15u : 0u) | (dc_count ? kCbpLumaDcFlag : 0u);
  mb.nz = 0xFFFF;
  (void)dc_count;
}

// Walks the blocks in raster order, finishing each before the next. That suffices since the three
// modes need just the left and upper neighbours, which raster order has already reconstructed.
void CodeIntra4x4(Context* c) {
  MbRecord& mb = c->mbs[c->mb_index];
  MbCoeffs& co = *c->coeffs;
  const int ls = c->pad_w, ms = c->mb_w * 4;
  const int rem = c->qp_rem, per = c->qp_per;
  uint32_t cbp = 0;
  uint16_t nzmask = 0;
  for (int r = 0; r < 16; ++r) {
    const int bx = r & 3, by = r >> 2;
    const int gx = c->mb_x * 4 + bx, gy = c->mb_y * 4 + by;
    uint8_t* rec = c->rec_y + gy * 4 * ls + gx * 4;
    uint8_t pred[16];
    // Must precede the copy into rec below; the mode comes from the grid filled by
    // Intra4x4Decision.
    Pred4x4(rec, ls, c->modes[gy * ms + gx], gy > 0, gx > 0, pred);
    int16_t coef[16];
    Dct4x4(c->src_mb + by * 64 + bx * 4, 16, pred, 4, coef);
    // Quantises in place: from here coef holds levels, which are both scanned out and dequantised.
    const int n = c->k.quant4x4(coef, kQuantCoef[rem], c->qoff, c->qbits);
    const int blk = kBlockCoding[r];
    co.luma_count[blk] = static_cast<uint8_t>(ScanLevels(coef, c->scan, 0, co.luma[blk]));
    for (int y = 0; y < 4; ++y) std::memcpy(rec + y * ls, pred + 4 * y, 4);
    if (n) {
      // Coding order groups the blocks of an 8x8 quadrant in fours, so blk >> 2 is the quadrant.
      // The nz mask, by contrast, is indexed by raster position.
      cbp |= 1u << (blk >> 2);
      nzmask |= static_cast<uint16_t>(1u << r);
      int16_t dq[16];
      DequantAc(dq, coef, rem, per, 0);
      c->k.idct4x4_add(rec, ls, dq);
    }
  }
  mb.type = kMbI4x4;
  mb.cbp = cbp;
  mb.nz = nzmask;
}

// Needs the motion-compensated prediction in pred_mb. All blocks are quantised first, then each
// 8x8 quadrant is kept or dropped as a whole, and the picture is rebuilt from the kept blocks. The
// caller stores the returned cbp.
uint32_t CodeInterLuma(Context* c) {
  MbRecord& mb = c->mbs[c->mb_index];
  MbCoeffs& co = *c->coeffs;
  const int ls = c->pad_w;
  uint8_t* rec = c->rec_y + c->mb_y * 16 * ls + c->mb_x * 16;
  const int rem = c->qp_rem, per = c->qp_per;
  c->k.sub_dct16x16(c->src_mb, 16, c->pred_mb, 16, c->dct);
  int sum8[4] = {0, 0, 0, 0};
  int max8[4] = {0, 0, 0, 0};
  int counts[16];
  for (int r = 0; r < 16; ++r) {
    counts[r] = c->k.quant4x4(c->dct[r], kQuantCoef[rem], c->qoff, c->qbits);
    if (counts[r]) {
      // Maps a raster block to its 8x8 quadrant: r = 6 (row 1, column 2) gives 1, and r = 9 (row
      // 2, column 1) gives 2.
      const int q8 = ((r >> 3) << 1) | ((r & 3) >> 1);
      for (int i = 0; i < 16; ++i) {
        const int a = std::abs(c->dct[r][i]);
        sum8[q8] += a;
        if (a > max8[q8]) max8[q8] = a;
      }
    }
  }
  uint32_t cbp = 0;
  uint16_t nzmask = 0;
  for (int q8 = 0; q8 < 4; ++q8) {
    const int limit = c->slice_type == kSliceB ? 2 : 1;
    // Drops a quadrant whose levels are hardly worth their bits. Outside B slices a lone ±1 goes
    // and two of them stay; in B slices two ±1 go as well, while a single ±2, also of sum 2, is
    // saved by the max8 test.
    if (sum8[q8] > limit || max8[q8] >= 2) cbp |= 1u << q8;
  }
  for (int r = 0; r < 16; ++r) {
    const int q8 = ((r >> 3) << 1) | ((r & 3) >> 1);
    const int blk = kBlockCoding[r];
    if ((cbp >> q8) & 1) {
      co.luma_count[blk] = static_cast<uint8_t>(ScanLevels(c->dct[r], c->scan, 0, co.luma[blk]));
      if (counts[r]) nzmask |= static_cast<uint16_t>(1u << r);
    } else {
      co.luma_count[blk] = 0;
    }
  }
  for (int y = 0; y < 16; ++y) std::memcpy(rec + y * ls, c->pred_mb + 16 * y, 16);
  for (int r = 0; r < 16; ++r) {
    // Blocks of a dropped quadrant have no bit in nzmask, so their levels, still present in dct,
    // do not reach the reconstruction.
    if (!((nzmask >> r) & 1)) continue;
    int16_t dq[16];
    DequantAc(dq, c->dct[r], rem, per, 0);
    c->k.idct4x4_add(rec + (r >> 2) * 4 * ls + (r & 3) * 4, ls, dq);
  }
  mb.nz = nzmask;
  return cbp;
}

namespace {

// One chroma component: residual against the picture's samples at the
// macroblock, DC and AC quantisation, reconstruction over the picture.
// Returns 0 (nothing coded), 1 (DC only) or 2 (AC too).
int CodeChromaComponent(Context* c, int comp, const uint8_t* pred, uint8_t* pic, int cs) {
  MbCoeffs& co = *c->coeffs;
  const int rem = c->qpc_rem, per = c->qpc_per, bits = c->qbits_c;
  const int32_t f = c->qoff_c;
  int16_t coef[4][16];
  // pic still holds the source here; the prediction copied over it further down destroys it.
  c->k.sub_dct8x8(pic, cs, pred, 8, coef);
  const int d0 = coef[0][0], d1 = coef[1][0], d2 = coef[2][0], d3 = coef[3][0];
  const int s[4] = {d0 + d1 + d2 + d3, d0 + d2 - d1 - d3, d0 + d1 - d2 - d3, d0 + d3 - d1 - d2};
  int dc_nz = 0;
  for (int i = 0; i < 4; ++i) {
    co.chroma_dc[comp][i] =
        static_cast<int16_t>(QuantLevel(s[i], kQuantCoef[rem][0], 2 * f, bits + 1));
    dc_nz += co.chroma_dc[comp][i] != 0;
  }
  co.chroma_dc_count[comp] = static_cast<uint8_t>(dc_nz);
  int cost = 0;
  for (int b = 0; b < 4; ++b) {
    // The DC has moved to the 2x2 transform above, so it is cleared to keep it out of the AC
    // levels and their cost.
    coef[b][0] = 0;
    if (c->k.quant4x4(coef[b], kQuantCoef[rem], f, bits) == 0) continue;
    for (int i = 1; i < 16; ++i)
      if (coef[b][i]) cost += std::abs(coef[b][i]) > 1 ? 9 : 1;
  }
  int pattern = dc_nz ? 1 : 0;
  // A ±1 costs 1 and anything larger 9, so a component whose AC is a single ±1 is coded without
  // it, while two ±1 or one ±2 are kept.
  if (cost > 1) {
    pattern = 2;
    for (int b = 0; b < 4; ++b)
      co.chroma_ac_count[comp * 4 + b] =
          static_cast<uint8_t>(ScanLevels(coef[b], c->scan, 1, co.chroma_ac[comp * 4 + b]));
  } else {
    // Cleared rather than left over, because the other component may still raise the shared
    // pattern to 2, and then this one is signalled with AC as well.
    for (int b = 0; b < 4; ++b) {
      std::memset(co.chroma_ac[comp * 4 + b], 0, sizeof co.chroma_ac[0]);
      co.chroma_ac_count[comp * 4 + b] = 0;
      std::memset(coef[b], 0, sizeof coef[b]);
    }
  }
  for (int y = 0; y < 8; ++y) std::memcpy(pic + y * cs, pred + 8 * y, 8);
  if (pattern == 0) return 0;
  const int v0 = kDequantCoef[rem][0];
  const int l0 = co.chroma_dc[comp][0] * v0 * (1 << per),
            l1 = co.chroma_dc[comp][1] * v0 * (1 << per);
  const int l2 = co.chroma_dc[comp][2] * v0 * (1 << per),
            l3 = co.chroma_dc[comp][3] * v0 * (1 << per);
  const int dcs[4] = {(l0 + l1 + l2 + l3) >> 1, (l0 + l2 - l1 - l3) >> 1, (l0 + l1 - l2 - l3) >> 1,
                      (l0 + l3 - l1 - l2) >> 1};
  for (int b = 0; b < 4; ++b) {
    int16_t dq[16];
    dq[0] = static_cast<int16_t>(dcs[b]);
    DequantAc(dq, coef[b], rem, per, 1);
    c->k.idct4x4_add(pic + (b >> 1) * 4 * cs + (b & 1) * 4, cs, dq);
  }
  return pattern;
}

void CodeChroma(Context* c) {
  MbRecord& mb = c->mbs[c->mb_index];
  const int cs = c->pad_w / 2;
  const int off = c->mb_y * 8 * cs + c->mb_x * 8;
  const int pu = CodeChromaComponent(c, 0, c->chroma_pred[0], c->in_u + off, cs);
  const int pv = CodeChromaComponent(c, 1, c->chroma_pred[1], c->in_v + off, cs);
  // The syntax has one chroma pattern for both components, so the stronger need wins: DC only in
  // one and AC in the other gives 2.
  const int pattern = pu > pv ? pu : pv;
  // Keeps the luma bits, so the luma cbp must already be stored.
  mb.cbp = (mb.cbp & ~0x30u) | (static_cast<uint32_t>(pattern) << 4);
  if (c->coeffs->chroma_dc_count[0]) mb.cbp |= kCbpCbDcFlag;
  if (c->coeffs->chroma_dc_count[1]) mb.cbp |= kCbpCrDcFlag;
}

}  // namespace

void CodeIntraChroma(Context* c) {
  const int cs = c->pad_w / 2;
  const int off = c->mb_y * 8 * cs + c->mb_x * 8;
  const bool top = c->mb_y > 0, left = c->mb_x > 0;
  for (int comp = 0; comp < 2; ++comp) {
    const uint8_t* p = (comp == 0 ? c->in_u : c->in_v) + off;
    uint8_t* out = c->chroma_pred[comp];
    for (int q = 0; q < 4; ++q) {
      const int qx = (q & 1) * 4, qy = (q >> 1) * 4;
      int st = 0, sl = 0;
      if (top)
        for (int i = 0; i < 4; ++i) st += p[-cs + qx + i];
      if (left)
        for (int i = 0; i < 4; ++i) sl += p[(qy + i) * cs - 1];
      int dc = 128;
      // The quadrants on the diagonal average both edges; the top right one prefers the row above
      // and the bottom left one the left column. With 100 above and 120 to the left, the four
      // values are 110, 100, 120 and 110.
      const bool diag = q == 0 || q == 3;
      if (diag) {
        if (top && left)
          dc = (st + sl + 4) >> 3;
        else if (left)
          dc = (sl + 2) >> 2;
        else if (top)
          dc = (st + 2) >> 2;
      } else if (q == 1) {
        if (top)
          dc = (st + 2) >> 2;
        else if (left)
          dc = (sl + 2) >> 2;
      } else {
        if (left)
          dc = (sl + 2) >> 2;
        else if (top)
          dc = (st + 2) >> 2;
      }
      for (int y = 0; y < 4; ++y) std::memset(out + (qy + y) * 8 + qx, dc, 4);
    }
  }
  CodeChroma(c);
}

void CodeInterChroma(Context* c, int mvx, int mvy) {
  const int cs = c->pad_w / 2, rs = cs + 2 * kChromaBorder;
  const int cy = mvy + c->chroma_off;
  // A quarter-sample luma vector counts eighths of a chroma sample. The shift floors and the mask
  // gives the matching fraction: -3 becomes whole -1 and fraction 5, as -8 + 5 = -3. chroma_off
  // adjusts the vertical component alone.
  const int x = c->mb_x * 8 + (mvx >> 3), y = c->mb_y * 8 + (cy >> 3);
  const RefSlot& slot = c->cur->slot[0];
  c->k.chroma_mc(slot.u + y * rs + x, rs, mvx & 7, cy & 7, c->chroma_pred[0], 8);
  c->k.chroma_mc(slot.v + y * rs + x, rs, mvx & 7, cy & 7, c->chroma_pred[1], 8);
  CodeChroma(c);
}

void CodeIMacroblock(Context* c) {
  MbRecord& mb = c->mbs[c->mb_index];
  const int ls = c->pad_w;
  const uint8_t* rec = c->rec_y + c->mb_y * 16 * ls + c->mb_x * 16;
  for (int y = 0; y < 16; ++y) std::memcpy(c->src_mb + 16 * y, rec + y * ls, 16);
  const int t = Intra16x16Decision(c);
  const int o = Intra4x4Decision(c, t);
  // A tie goes to 16x16 here.
  if (o < t)
    CodeIntra4x4(c);
  else
    CodeIntra16x16(c);
  mb.mvd[0] = mb.mvd[1] = 0;
  mb.mv[0] = mb.mv[1] = 0;
  CodeIntraChroma(c);
}

// Compares intra and inter cost, codes the cheaper one, and turns an inter macroblock without
// residual into a skip if its vector allows it.
void CodePMacroblock(Context* c) {
  MbRecord& mb = c->mbs[c->mb_index];
  const int ls = c->pad_w;
  uint8_t* rec = c->rec_y + c->mb_y * 16 * ls + c->mb_x * 16;
  for (int y = 0; y < 16; ++y) std::memcpy(c->src_mb + 16 * y, rec + y * ls, 16);
  const int t = Intra16x16Decision(c);
  // INT_MAX lets 16x16 win when 4x4 is not evaluated.
  const int o = c->me_option >= 5 ? Intra4x4Decision(c, t) : INT_MAX;
  const int intra_cost = t < o ? t : o;
  const MeResult me = BlockMotionSearch(c, intra_cost);
  int16_t* mvf = c->cur->mvf + 2 * c->mb_index;
  // Stored for intra macroblocks too. The flag 255 set below keeps MvPredictor from using such a
  // vector, and it must be written after the search, which reads the entry's former value as a
  // candidate.
  mvf[0] = static_cast<int16_t>(me.mv[0]);
  mvf[1] = static_cast<int16_t>(me.mv[1]);
  if (intra_cost < me.cost) {
    c->cur->intra[c->mb_index] = 255;
    if (t < o)
      CodeIntra16x16(c);
    else
      CodeIntra4x4(c);
    mb.mvd[0] = mb.mvd[1] = 0;
    mb.mv[0] = mb.mv[1] = 0;
    CodeIntraChroma(c);
    return;
  }
  c->cur->intra[c->mb_index] = 0;
  // Inter macroblocks count as DC when a neighbour predicts its 4x4 mode.
  SetMbModes(c, 2);
  const int rs = c->pad_w + 2 * kLumaBorder;
  const uint8_t* ref =
      c->cur->slot[0].y + (c->mb_y * 16 + (me.mv[1] >> 2)) * rs + c->mb_x * 16 + (me.mv[0] >> 2);
  c->k.luma_mc(ref, rs, me.mv[0] & 3, me.mv[1] & 3, c->pred_mb, 16);
  mb.type = kMbP16x16;
  mb.cbp = CodeInterLuma(c);
  mb.mv[0] = static_cast<int16_t>(me.mv[0]);
  mb.mv[1] = static_cast<int16_t>(me.mv[1]);
  mb.mvd[0] = static_cast<int16_t>(me.mv[0] - me.pred[0]);
  mb.mvd[1] = static_cast<int16_t>(me.mv[1] - me.pred[1]);
  CodeInterChroma(c, me.mv[0], me.mv[1]);
  // The low six bits are the four luma quadrants and the chroma pattern. With these clear the
  // picture already holds pure prediction, so changing the type to skip needs no new
  // reconstruction.
  if ((mb.cbp & 0x3F) == 0) {
    // P_Skip when the vector is the one a decoder infers for a skipped macroblock.
    int skip[2] = {me.pred[0], me.pred[1]};
    // The inferred vector is zero at the left or top edge, or if the left or upper macroblock is
    // inter with a zero vector; otherwise it is the median predictor.
    if (c->mb_x == 0 || c->mb_y == 0) {
      skip[0] = skip[1] = 0;
    } else {
      const int a = c->mb_index - 1, b = c->mb_index - c->mb_w;
      const int16_t* f = c->cur->mvf;
      if ((c->cur->intra[a] == 0 && f[2 * a] == 0 && f[2 * a + 1] == 0) ||
          (c->cur->intra[b] == 0 && f[2 * b] == 0 && f[2 * b + 1] == 0))
        skip[0] = skip[1] = 0;
    }
    if (skip[0] == me.mv[0] && skip[1] == me.mv[1]) {
      mb.type = kMbSkip;
      mb.cbp = 0;
      mb.mvd[0] = mb.mvd[1] = 0;
    }
  }
}

}  // namespace h264enc
