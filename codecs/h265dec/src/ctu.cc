// Coding-tree parsing into PU and TU records, residual coding with
// dequantisation, and the CTU's process stage.
#include "ctu.h"

#include <algorithm>
#include <cstring>

#include "inter.h"
#include "intra.h"
#include "kernels.h"
#include "param_sets.h"

namespace {

// Turns the entropy-coded data of one coding tree unit into compact records, then turns those
// records into samples. H265D_prepare_ctu_neighbor sets position and neighbour availability,
// H265D_ctu_parse then descends from SAO through coding units to transform blocks, and
// H265D_ctu_process finally replays the records into the current picture. The stages share the CTU
// context, whose TU list and coefficient arena are refilled for each CTU, so a CTU must be
// processed before the next one is parsed into the same context. Picture-wide maps with one byte
// per 8x8 block carry depth, skip, intra and QP values to later neighbours. PCM samples are the
// exception: they go into the picture during parsing.
constexpr int32_t kSyntaxError = H265D_ERR_DAMAGED;

// Chroma QP of qPi (4:2:0).
constexpr uint8_t kQpC[58] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                              15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
                              29, 30, 31, 32, 33, 33, 34, 34, 35, 35, 36, 36, 37, 37, 38,
                              39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51};
// Indexed by QP % 6 and then shifted left by QP / 6, so the step doubles every six QPs. QP 27
// gives 57 << 4 = 912.
constexpr int kLevelScale[6] = {40, 45, 51, 57, 64, 72};

// Scan orders: position of scan index n inside a 4x4 sub-block (x low
// nibble), per scanIdx; sub-block orders per grid size and scanIdx.
struct ScanTables {
  uint8_t pos4[3][16];
  uint8_t sb[4][3][64];      // [log2 size - 2][scanIdx][i] -> sub-block (x | y << 4)
  uint8_t inv_pos4[3][16];   // [scanIdx][x + 4y] -> n
  // The row stride is 8 for all grid sizes, unlike inv_pos4 with its stride of 4, so lookups need
  // no size-dependent multiplier.
  uint8_t inv_sb[4][3][64];  // [log2 - 2][scanIdx][xs + 8 ys] -> i
  // sig_coeff_flag context increments by scan position: 4x4 blocks, and the
  // pattern of larger blocks by the right and lower coded_sub_block_flags.
  uint8_t sig4x4[3][16];
  // The second index is the right sub-block's flag plus twice the lower one's, as ResidualCoding
  // builds it in prev.
  uint8_t sig_pattern[3][4][16];
};

// Evaluated at compile time, so the tables cost nothing at start-up. The inverse and context
// tables are derived from the forward scans and must be filled after them.
constexpr ScanTables MakeScans() {
  ScanTables t{};
  // Diagonal 4x4, horizontal, vertical.
  {
    int i = 0, x = 0, y = 0;
    // Walks the anti-diagonals from lower left to upper right. Steps outside the block are visited
    // but not stored, which is why i and not the step count ends the loop. The first entries are
    // (0,0), (0,1), (1,0) as (x,y), stored as 0x00, 0x10, 0x01.
    while (i < 16) {
      while (y >= 0) {
        if (x < 4 && y < 4) t.pos4[0][i++] = static_cast<uint8_t>(x | (y << 4));
        y--;
        x++;
      }
      y = x;
      x = 0;
    }
    for (int n = 0; n < 16; ++n) {
      // For n = 6 the horizontal scan gives x = 2, y = 1 (0x12) and the vertical scan x = 1, y = 2
      // (0x21).
      t.pos4[1][n] = static_cast<uint8_t>((n & 3) | ((n >> 2) << 4));
      t.pos4[2][n] = static_cast<uint8_t>((n >> 2) | ((n & 3) << 4));
    }
  }
  for (int s = 0; s < 3; ++s)
    for (int n = 0; n < 16; ++n)
      t.inv_pos4[s][(t.pos4[s][n] & 15) + 4 * (t.pos4[s][n] >> 4)] = static_cast<uint8_t>(n);
  for (int l = 0; l < 4; ++l) {
    const int g = 1 << l;  // sub-blocks per side
    int i = 0, x = 0, y = 0;
    while (i < g * g) {
      while (y >= 0) {
        if (x < g && y < g) t.sb[l][0][i++] = static_cast<uint8_t>(x | (y << 4));
        y--;
        x++;
      }
      y = x;
      x = 0;
    }
    for (int n = 0; n < g * g; ++n) {
      t.sb[l][1][n] = static_cast<uint8_t>((n % g) | ((n / g) << 4));
      t.sb[l][2][n] = static_cast<uint8_t>((n / g) | ((n % g) << 4));
    }
    for (int s = 0; s < 3; ++s)
      for (int n = 0; n < g * g; ++n)
        t.inv_sb[l][s][(t.sb[l][s][n] & 15) + 8 * (t.sb[l][s][n] >> 4)] = static_cast<uint8_t>(n);
  }
  // Indexed by 4y + x. The last entry is not read: position 15 is (3,3) in all three scans, and in
  // a 4x4 block it can only be the last coefficient, whose significance is implied.
  constexpr uint8_t kMap[16] = {0, 1, 4, 5, 2, 3, 4, 5, 6, 6, 8, 8, 7, 7, 8, 8};
  for (int s = 0; s < 3; ++s) {
    for (int n = 0; n < 16; ++n) {
      const int xp = t.pos4[s][n] & 15, yp = t.pos4[s][n] >> 4;
      t.sig4x4[s][n] = kMap[(yp << 2) + xp];
      // With neither neighbour coded, the context falls with distance from the corner. With one
      // coded, it depends only on the row or column distance from the opposite edge, and with both
      // it is 2 throughout.
      t.sig_pattern[s][0][n] = static_cast<uint8_t>(xp + yp == 0 ? 2 : xp + yp < 3 ? 1 : 0);
      t.sig_pattern[s][1][n] = static_cast<uint8_t>(yp == 0 ? 2 : yp == 1 ? 1 : 0);
      t.sig_pattern[s][2][n] = static_cast<uint8_t>(xp == 0 ? 2 : xp == 1 ? 1 : 0);
      t.sig_pattern[s][3][n] = 2;
    }
  }
  return t;
}
constexpr ScanTables kScan = MakeScans();

// --------------------------------------------------------------------------
// Syntax elements.

inline int Dec(H265D_CTU_CTX* c, int ctx) {
  return H265D_CABAC_decode_decision(&c->cabac, &c->cabac.states[ctx]);
}
inline int Byp(H265D_CTU_CTX* c) { return H265D_CABAC_decode_bypass(&c->cabac); }

// Inside the CTB the left neighbour belongs to this CTU and is already parsed, so avail_left
// matters only on the CTB's first column. With 64-sample CTBs, x0 = 72 returns true and x0 = 64
// returns avail_left.
bool InsideCtbOrAvailLeft(const H265D_CTU_CTX* c, int x0) {
  return (x0 & ((1 << c->sps->log2_ctb) - 1)) ? true : c->avail_left;
}
bool InsideCtbOrAvailAbove(const H265D_CTU_CTX* c, int y0) {
  return (y0 & ((1 << c->sps->log2_ctb) - 1)) ? true : c->avail_above;
}

// The context grows by one for each available neighbour that was split deeper than this node.
// Availability is tested first because at x0 = 0 or y0 = 0 the map index would lie outside the
// picture.
int ParseSplitCuFlag(H265D_CTU_CTX* c, int x0, int y0, int depth) {
  const H265D_IMG* img = c->img;
  int inc = 0;
  if (InsideCtbOrAvailLeft(c, x0) && img->depth_map[(y0 >> 3) * img->w8 + ((x0 - 1) >> 3)] > depth)
    inc++;
  if (InsideCtbOrAvailAbove(c, y0) && img->depth_map[((y0 - 1) >> 3) * img->w8 + (x0 >> 3)] > depth)
    inc++;
  return Dec(c, kCtxSplitCu + inc);
}

// Relies on ParseCodingUnit writing skip_map for unskipped units as well; otherwise values left
// from an earlier picture would select the wrong context.
int ParseSkipFlag(H265D_CTU_CTX* c, int x0, int y0) {
  const H265D_IMG* img = c->img;
  int inc = 0;
  if (InsideCtbOrAvailLeft(c, x0) && img->skip_map[(y0 >> 3) * img->w8 + ((x0 - 1) >> 3)]) inc++;
  if (InsideCtbOrAvailAbove(c, y0) && img->skip_map[((y0 - 1) >> 3) * img->w8 + (x0 >> 3)]) inc++;
  return Dec(c, kCtxSkip + inc);
}

// Results 0 to 3 are the whole block, two stacked halves, two side-by-side halves and four
// quarters. Results 4 to 7 are the asymmetric splits: short part at the top, bottom, left and
// right. ParseInterPus relies on this numbering.
int ParsePartMode(H265D_CTU_CTX* c, bool inter, int log2_cb) {
  if (Dec(c, kCtxPartMode)) return 0;
  const int min_cb = c->sps->log2_min_cb;
  if (log2_cb == min_cb) {
    if (!inter) return 3;
    if (Dec(c, kCtxPartMode + 1)) return 1;
    // An 8x8 unit has no four-way inter split, so the bin that would tell 2 from 3 is absent from
    // the stream and must not be read.
    if (log2_cb == 3) return 2;
    return Dec(c, kCtxPartMode + 2) ? 2 : 3;
  }
  const bool amp = c->sps->amp_enabled_flag;
  const int horizontal = Dec(c, kCtxPartMode + 1);
  if (!amp) return horizontal ? 1 : 2;
  // A set bin means the symmetric split. Otherwise one bypass bin chooses which side gets the
  // quarter-sized part.
  if (Dec(c, kCtxPartMode + 3)) return horizontal ? 1 : 2;
  const int b = Byp(c);
  return horizontal ? (b ? 5 : 4) : (b ? 7 : 6);
}

// TR bypass with cap, then EGk suffix of cu_qp_delta_abs.
int ParseCuQpDeltaAbs(H265D_CTU_CTX* c) {
  // The first prefix bin has its own context and the other four share the next one. Fewer than
  // five ones is the complete value.
  int prefix = 0;
  while (prefix < 5 && Dec(c, kCtxQpDelta + (prefix > 0 ? 1 : 0))) prefix++;
  if (prefix < 5) return prefix;
  int k = 0;
  while (k < 31 && Byp(c)) k++;
  if (k >= 31) return 1 << 20;  // damaged: out of range for any QP
  uint32_t suffix = 0;
  for (int i = 0; i < k; ++i) suffix = (suffix << 1) | static_cast<uint32_t>(Byp(c));
  // A k-bit suffix follows k ones and a zero. With k = 2 and suffix 01 the value is 5 + 3 + 1 = 9.
  // The sum is formed in 64 bits and capped so that it fits an int; ParseTuQuadtree rejects the
  // capped value as out of range.
  const int64_t v = 5 + ((int64_t{1} << k) - 1) + suffix;
  return v > (1 << 20) ? (1 << 20) : static_cast<int>(v);
}

// Up to two leading ones give prefix << k plus k bins; from three on, the suffix grows by one bin
// for each further one. With k = 1 and prefix 5, three suffix bins are read on top of (4 + 2) << 1
// = 12, covering 12 to 19. With k at most 4 the suffix can reach 32 bins, so it is gathered in 64
// bits and the result is cut to 32.
uint32_t ParseCoeffAbsLevelRemaining(H265D_CABAC_LOCAL& e, int k) {
  int prefix = 0;
  while (prefix < 31 && e.Bypass()) prefix++;
  if (prefix <= 2) return (static_cast<uint32_t>(prefix) << k) + (k ? e.BypassBins(k) : 0);
  const int n = prefix - 3 + k;
  uint64_t s = 0;
  for (int i = 0; i < n; ++i) s = (s << 1) | static_cast<uint64_t>(e.Bypass());
  return static_cast<uint32_t>((((uint64_t{1} << (prefix - 3)) + 2) << k) + s);
}

// --------------------------------------------------------------------------
// QP.

}  // namespace

// Must run after each change of qp_y, since ResidualCoding takes the chroma QPs from the context.
// The clamp keeps the index within the 58 table entries. A luma QP of 35 with offsets summing to 2
// looks up entry 37 and gives 34.
void H265D_QT_ChromaQp(H265D_CTU_CTX* c) {
  const int qpy = c->qp_y;
  const int cb = std::clamp(qpy + c->pps->cb_qp_offset + c->sh->slice_cb_qp_offset, 0, 57);
  const int cr = std::clamp(qpy + c->pps->cr_qp_offset + c->sh->slice_cr_qp_offset, 0, 57);
  c->qp_cb = kQpC[cb];
  c->qp_cr = kQpC[cr];
}

// Sets the QP of the coding unit at (x, y) from its quantization group's neighbours plus the
// decoded delta. ParseTuQuadtree calls it once a delta is known, ParseQuadtree when the unit ended
// with none.
void H265D_QT_QuantParam(H265D_CTU_CTX* c, int x, int y) {
  const int ctb_mask = (1 << c->sps->log2_ctb) - 1;
  const int qg_mask = (1 << c->pps->log2_min_cu_qp_delta_size) - 1;
  const int xqg = x - (x & qg_mask), yqg = y - (y & qg_mask);
  int pred;
  if (c->first_qg || (xqg == 0 && yqg == 0)) {
    // The flag stays set while no delta has been decoded, so a later call in the same group that
    // brings the delta predicts from the slice QP again.
    c->first_qg = !c->is_cu_qp_delta_coded;
    pred = c->sh->slice_qp;
  } else {
    pred = c->qp_pred;
  }
  const H265D_IMG* img = c->img;
  // A left neighbour counts only when it lies in the same CTB; otherwise the predictor stands in
  // for it. The same holds for the block above.
  const int qa = ((x & ctb_mask) && (xqg & ctb_mask))
                     ? img->qp_map[(yqg >> 3) * img->w8 + ((xqg >> 3) - 1)]
                     : pred;
  const int qb = ((y & ctb_mask) && (yqg & ctb_mask))
                     ? img->qp_map[((yqg >> 3) - 1) * img->w8 + (xqg >> 3)]
                     : pred;
  int qp = (qa + qb + 1) >> 1;
  // Wraps into 0 to 51: QP 50 with delta 5 gives 107 % 52 = 3, and QP 2 with delta -5 gives 49.
  // ParseTuQuadtree limits the delta to -26 to 25, which keeps the dividend positive.
  if (c->cu_qp_delta != 0) qp = (qp + c->cu_qp_delta + 52) % 52;
  c->qp_y = qp;
  H265D_QT_ChromaQp(c);
  // TUs of the CU parsed before the QP was known.
  for (int i = c->cu_first_tu; i < c->tu_count; ++i) c->tu[i].qp_y = static_cast<uint8_t>(qp);
}

namespace {

// --------------------------------------------------------------------------
// Residual coding with dequantisation into the CTU's coefficient arena.

void ResidualCoding(H265D_CTU_CTX* c, H265D_TU_INFO* tu, int log2, int cidx, int pred_mode) {
  // Takes n * n entries from the arena, which must already be zero because only significant
  // positions are written below; Reconstruct clears them after use. A 64x64 CTU in 4:2:0 needs
  // 4096 luma and 2048 chroma entries, so offsets fit the 16-bit field.
  const int n = 1 << log2;
  const int off = c->coeff_used;
  c->coeff_used += n * n;
  tu->coeff[cidx] = static_cast<uint16_t>(off);
  int16_t* coeffs = c->coeffs + off;
  const bool bypass = c->cu_bypass;
  const H265D_PPS* pps = c->pps;
  const H265D_SPS* sps = c->sps;
  // Works on a local copy of the arithmetic decoder. Until Save at the end, c->cabac is out of
  // date and must not be read from, while the context states are updated in place through st.
  H265D_CABAC_LOCAL e(&c->cabac);
  uint8_t* const st = c->cabac.states;
  int tskip = 0;
  if (pps->transform_skip_enabled_flag && !bypass && log2 == 2)
    tskip = e.Decision(st + kCtxTskip + (cidx ? 1 : 0));
  tu->tskip[cidx] = static_cast<uint8_t>(tskip);
  // Last significant position.
  const int max_prefix = (log2 << 1) - 1;
  int ctx_off, ctx_shift;
  // Luma contexts are separate per block size: offsets 0, 3, 6 and 10 for 4x4 to 32x32. Chroma
  // sizes share one set at 15 and differ by the shift.
  if (cidx == 0) {
    ctx_off = 3 * (log2 - 2) + ((log2 - 1) >> 2);
    ctx_shift = (log2 + 1) >> 2;
  } else {
    ctx_off = 15;
    ctx_shift = log2 - 2;
  }
  // The stream holds both prefixes before either suffix, so the two loops must finish before any
  // suffix is read.
  int px = 0, py = 0;
  while (px < max_prefix && e.Decision(st + kCtxLastX + ctx_off + (px >> ctx_shift))) px++;
  while (py < max_prefix && e.Decision(st + kCtxLastY + ctx_off + (py >> ctx_shift))) py++;
  int last_x = px, last_y = py;
  if (px > 3) {
    const int nb = (px >> 1) - 1;
    // Prefix 7 gives nb = 2 and a base of 4 * 3 = 12, so two bins select 12 to 15.
    last_x = (1 << nb) * (2 + (px & 1)) + static_cast<int>(e.BypassBins(nb));
  }
  if (py > 3) {
    const int nb = (py >> 1) - 1;
    last_y = (1 << nb) * (2 + (py & 1)) + static_cast<int>(e.BypassBins(nb));
  }
  int scan = 0;
  // Near-horizontal modes use the vertical scan and near-vertical modes the horizontal one. This
  // applies to 4x4 blocks and 8x8 luma of intra units; the rest keep the diagonal scan.
  if (c->cu_intra && (log2 == 2 || (log2 == 3 && cidx == 0))) {
    if (pred_mode >= 6 && pred_mode <= 14) {
      scan = 2;
    } else if (pred_mode >= 22 && pred_mode <= 30) {
      scan = 1;
    }
  }
  // With the vertical scan the position is coded with its coordinates exchanged, so it is swapped
  // back before the table lookups.
  if (scan == 2) std::swap(last_x, last_y);
  const int lg = log2 - 2;
  // For an 8x8 block with diagonal scan and last position (5,2), the sub-block is (1,0) with index
  // 2 and the inner position (1,2) has index 7.
  const int last_sb = kScan.inv_sb[lg][scan][(last_x >> 2) + 8 * (last_y >> 2)];
  const int last_pos = kScan.inv_pos4[scan][(last_x & 3) + 4 * (last_y & 3)];
  if (!bypass) tu->dc_only[cidx] = last_x == 0 && last_y == 0;
  // Each column or row that receives a coefficient clears its bit, so set bits mark the empty
  // ones. The masks go to the full inverse transform in Reconstruct.
  uint32_t zero_cols = 0xFFFFFFFFu, zero_rows = 0xFFFFFFFFu;

  // Dequantisation.
  int qp = cidx == 0 ? c->qp_y : cidx == 1 ? c->qp_cb : c->qp_cr;
  const int scale = kLevelScale[qp % 6] << (qp / 6);
  // The shift for 8-bit samples: 5 for 4x4 up to 8 for 32x32. For 4x4 with QP 4, level 3 and the
  // flat weight 16, the result is (3 * 64 * 16 + 16) >> 5 = 96.
  const int bd_shift = 8 + log2 - 5;
  const uint8_t* matrix = nullptr;
  if (sps->scaling_list_enabled_flag && !bypass) {
    const H265D_SCALING_LIST* sl =
        pps->pps_scaling_list_data_present_flag ? &pps->scaling : &sps->scaling;
    // Lists 0 to 2 serve the intra components and 3 to 5 the inter ones. In 4:2:0 only luma
    // reaches 32x32, so m is 0 or 3 there and m / 3 picks one of two matrices.
    const int m = cidx + (c->cu_intra ? 0 : 3);
    switch (log2) {
      case 2:
        matrix = sl->f4[m];
        break;
      case 3:
        matrix = sl->f8[m];
        break;
      case 4:
        matrix = sl->f16[m];
        break;
      default:
        matrix = sl->f32[m / 3];
        break;
    }
  }
  const int64_t add = int64_t{1} << (bd_shift - 1);

  uint8_t csbf[8][8];
  std::memset(csbf, 0, sizeof(csbf));
  const int grid = 1 << lg;
  // Lives outside the loop because its final value in one sub-block affects the context set of the
  // next non-empty one.
  int greater1_ctx = 1;
  const bool hide_enabled = pps->sign_data_hiding_enabled_flag && !bypass;
  for (int i = last_sb; i >= 0; --i) {
    const int xs = kScan.sb[lg][scan][i] & 15, ys = kScan.sb[lg][scan][i] >> 4;
    bool infer_dc = false;
    int flag = 1;
    // The flag is coded only for sub-blocks strictly between the last one and the first; those two
    // are taken as coded.
    if (i < last_sb && i > 0) {
      int inc = 0;
      if (xs + 1 < grid) inc |= csbf[ys][xs + 1];
      if (ys + 1 < grid) inc |= csbf[ys + 1][xs];
      flag = e.Decision(st + kCtxCsbf + inc + (cidx ? 2 : 0));
      // If all other positions of a flagged sub-block turn out zero, its position 0 must be
      // significant and no bin is present for it.
      infer_dc = true;
    }
    csbf[ys][xs] = static_cast<uint8_t>(flag);
    int sig_pos[16];
    int nsig = 0;
    int nstart = 15;
    // The last position is significant by definition, so parsing starts just below it. If last_pos
    // is 0, nstart is -1 and no flag is read.
    if (i == last_sb) {
      nstart = last_pos - 1;
      sig_pos[nsig++] = last_pos;
    }
    if (flag) {
      // Significance context pattern of larger blocks.
      int prev = 0;
      if (xs + 1 < grid) prev |= csbf[ys][xs + 1];
      if (ys + 1 < grid) prev |= csbf[ys + 1][xs] << 1;
      const uint8_t* pattern;
      uint8_t* sig_st = st + kCtxSig + (cidx ? 27 : 0);
      uint8_t* const dc_st = sig_st;
      if (log2 == 2) {
        pattern = kScan.sig4x4[scan];
      } else {
        pattern = kScan.sig_pattern[scan][prev];
        // The base depends on component, block size and whether this is the first sub-block. For
        // 16x16 luma outside the first sub-block it is 3 + 21 = 24, and the pattern adds up to 2,
        // reaching 26, the last luma context before chroma starts at 27.
        sig_st += cidx == 0 ? (i > 0 ? 3 : 0) + (log2 == 3 ? (scan == 0 ? 9 : 15) : 21)
                            : (log2 == 3 ? 9 : 12);
      }
      // The DC position of blocks larger than 4x4 has a context of its own, whatever the
      // neighbours are.
      const bool dc_special = log2 > 2 && i == 0;
      for (int nn = nstart; nn >= 0; --nn) {
        if (nn == 0 && infer_dc) {
          sig_pos[nsig++] = 0;
          break;
        }
        uint8_t* ctx = (nn == 0 && dc_special) ? dc_st : sig_st + pattern[nn];
        // Counted without a branch: the flags are hard to predict.
        const int sig = e.Decision(ctx);
        // The slot is written unconditionally and kept only if the flag is set, otherwise the next
        // position overwrites it. At most 16 positions are listed, so the index stays within the
        // array.
        sig_pos[nsig] = nn;
        nsig += sig;
        infer_dc &= !sig;
      }
    }
    // Skipping here leaves greater1_ctx untouched, so the next non-empty sub-block sees the state
    // of the last one that had coefficients.
    if (nsig == 0) continue;
    // Greater-than-one and -two flags.
    int ctx_set = (i == 0 || cidx > 0) ? 0 : 2;
    // A zero means the previous non-empty sub-block had a level above one, which moves this one to
    // the next context set.
    if (i != last_sb && greater1_ctx == 0) ctx_set++;
    greater1_ctx = 1;
    uint8_t g1[16] = {};
    int first_g1 = -1;
    // Only the first eight coefficients carry this flag; the others put their whole excess into
    // the remaining level.
    const int ng1 = std::min(nsig, 8);
    for (int m = 0; m < ng1; ++m) {
      const int inc = (ctx_set << 2) + greater1_ctx + (cidx ? 16 : 0);
      const int b = e.Decision(st + kCtxGt1 + inc);
      g1[m] = static_cast<uint8_t>(b);
      first_g1 = b && first_g1 < 0 ? m : first_g1;
      // Drops to 0 at the first set flag and stays there for this sub-block; before that it climbs
      // from 1 to at most 3.
      greater1_ctx = b ? 0 : greater1_ctx + (greater1_ctx > 0 && greater1_ctx < 3);
    }
    int g2 = 0;
    if (first_g1 >= 0) g2 = e.Decision(st + kCtxGt2 + ctx_set + (cidx ? 4 : 0));
    // The sign is hidden when the first and last significant positions are more than 3 apart in
    // scan order, which also means at least two coefficients.
    const bool hidden = hide_enabled && sig_pos[0] - sig_pos[nsig - 1] > 3;
    const int nsigns = hidden ? nsig - 1 : nsig;
    // Aligned to the top so that bit 31 is the next sign. At least one sign is always coded, as
    // hiding needs two coefficients, so the shift stays below 32.
    uint32_t signs = e.BypassBins(nsigns) << (32 - nsigns);
    if (nsigns == 0) signs = 0;
    int rice = 0;
    int sum = 0;
    for (int m = 0; m < nsig; ++m) {
      int base = 1 + (m < 8 ? g1[m] + (m == first_g1 ? g2 : 0) : 0);
      int level = base;
      // A remainder follows only when the flags have reached the largest value they can express: 3
      // for the coefficient with the greater-than-two flag, 2 for others among the first eight, 1
      // beyond them. With both flags set and a remainder of 4 the level is 7.
      const int threshold = m < 8 ? (m == first_g1 ? 3 : 2) : 1;
      if (base == threshold) {
        const uint32_t rem = ParseCoeffAbsLevelRemaining(e, rice);
        // Cutting the remainder to 16 bits bounds the level whatever the stream holds.
        level = base + static_cast<int16_t>(rem);
        // The parameter adapts to large levels: level 4 raises it from 0 to 1, and it then takes a
        // level above 6 to reach 2. It stops at 4.
        if (level > 3 * (1 << rice)) rice = std::min(rice + 1, 4);
      }
      // The current level is added before the parity test, so the hidden sign sees the sum of the
      // whole sub-block. Levels 3, 1, 1 sum to 5, which makes the last one negative.
      sum += level;
      bool neg;
      if (m < nsigns) {
        neg = (signs >> 31) & 1;
        signs <<= 1;
      } else {
        neg = sum & 1;  // the hidden sign of the last listed coefficient
      }
      const int p = kScan.pos4[scan][sig_pos[m]];
      const int x = (xs << 2) + (p & 15), y = (ys << 2) + (p >> 4);
      const int pos = y * n + x;
      int32_t v = neg ? -level : level;
      if (!bypass) {
        const int64_t mm = matrix ? matrix[pos] : 16;
        // The product of level, scale and weight can exceed 32 bits, so it is formed in 64 bits
        // and then clamped to the coefficient range.
        int64_t d = (int64_t{v} * scale * mm + add) >> bd_shift;
        d = std::clamp<int64_t>(d, -32768, 32767);
        v = static_cast<int32_t>(d);
      } else {
        v = static_cast<int16_t>(v);
      }
      coeffs[pos] = static_cast<int16_t>(v);
      zero_cols &= ~(1u << x);
      zero_rows &= ~(1u << y);
    }
  }
  if (!bypass) {
    tu->zero_cols[cidx] = zero_cols;
    tu->zero_rows[cidx] = zero_rows;
  }
  // Hands the read position back; without it the next syntax element would be decoded from where
  // this block began.
  e.Save(&c->cabac);
}

// --------------------------------------------------------------------------
// Coding tree.

// A run of 1 to 16 equal bytes, stored inline: the maps take several such
// runs per coding unit, too short to be worth a call.
inline void FillShort(uint8_t* p, uint8_t v, int n) {
  const uint64_t pattern = 0x0101010101010101ull * v;
  // Two fixed-size stores overlap in the middle instead of looping: for n = 12 they cover bytes 0
  // to 7 and 4 to 11. More than 16 bytes would leave a gap.
  if (n >= 8) {
    std::memcpy(p, &pattern, 8);
    std::memcpy(p + n - 8, &pattern, 8);
  } else if (n >= 4) {
    const auto half = static_cast<uint32_t>(pattern);
    std::memcpy(p, &half, 4);
    std::memcpy(p + n - 4, &half, 4);
  } else {
    for (int i = 0; i < n; ++i) p[i] = v;
  }
}

// Position and size are in luma samples. A 64x64 unit fills 8 rows of 8 bytes, within what
// FillShort covers.
void SetMap(uint8_t* map, int w8, int x, int y, int size, uint8_t v) {
  const int n = std::max(size >> 3, 1);
  for (int j = 0; j < n; ++j) FillShort(map + ((y >> 3) + j) * w8 + (x >> 3), v, n);
}

// Returns null when the list is full, which callers report as a syntax error. Positions are stored
// relative to the CTB in units of 4 samples: x = 72 with 64-sample CTBs becomes 2. The QP is
// provisional, since H265D_QT_QuantParam rewrites it if the unit's QP is settled later.
H265D_TU_INFO* NewTu(H265D_CTU_CTX* c, int x, int y, int log2) {
  if (c->tu_count >= kMaxTusPerCtu) return nullptr;
  H265D_TU_INFO* t = &c->tu[c->tu_count++];
  std::memset(t, 0, sizeof(*t));
  const int mask = (1 << c->sps->log2_ctb) - 1;
  t->x4 = static_cast<uint8_t>((x & mask) >> 2);
  t->y4 = static_cast<uint8_t>((y & mask) >> 2);
  t->log2 = static_cast<uint8_t>(log2);
  t->qp_y = static_cast<uint8_t>(c->qp_y);
  if (c->cu_intra) t->flags |= kTuIntra;
  if (c->cu_bypass) t->flags |= kTuBypass;
  return t;
}

// Recurses in decoding order and appends one TU per leaf. blk is the leaf's index among its
// siblings, which decides where the chroma of 4x4 luma blocks goes. On an error the records made
// so far stay behind, and the code is passed up unchanged.
int32_t ParseTuQuadtree(H265D_CTU_CTX* c, int x0, int y0, int xb, int yb, int cbf_cb_parent,
                        int cbf_cr_parent, int log2, int depth, int blk, int mode) {
  const H265D_SPS* sps = c->sps;
  // Four intra partitions each need their own transform block, so the first split is implied and
  // no flag is read.
  const bool intra_split = c->cu_intra && c->part_mode == 3 && depth == 0;
  // A partitioned inter unit is split once even though the sequence allows no depth. The flag is
  // not read then, because max_trafo_depth is 0.
  const bool inter_split = !c->cu_intra && sps->max_transform_hierarchy_depth_inter == 0 &&
                           c->part_mode != 0 && depth == 0;
  int split;
  if (log2 <= sps->log2_max_tb && log2 > sps->log2_min_tb && depth < c->max_trafo_depth &&
      !intra_split) {
    split = Dec(c, kCtxSplitTu + 5 - log2);
  } else {
    split = log2 > sps->log2_max_tb || intra_split || inter_split;
  }
  int cbf_cb = cbf_cb_parent, cbf_cr = cbf_cr_parent;
  // A 4x4 luma block has no chroma flags of its own and keeps the parent's. Above that size, a
  // flag is read only at the root or where the parent's was set.
  if (log2 > 2) {
    cbf_cb = (depth == 0 || cbf_cb_parent) ? Dec(c, kCtxCbfChroma + depth) : 0;
    cbf_cr = (depth == 0 || cbf_cr_parent) ? Dec(c, kCtxCbfChroma + depth) : 0;
  }
  if (split) {
    const int h = 1 << (log2 - 1);
    for (int k = 0; k < 4; ++k) {
      const int x = x0 + (k & 1) * h, y = y0 + (k >> 1) * h;
      // At the first level each child takes its partition's mode; ParseIntraModes fills all four
      // entries even for an unpartitioned unit.
      const int m = depth == 0 ? c->intra_mode[k] : mode;
      const int32_t r = ParseTuQuadtree(c, x, y, x0, y0, cbf_cb, cbf_cr, log2 - 1, depth + 1, k, m);
      if (r != H265D_OK) return r;
    }
    return H265D_OK;
  }
  int cbf_luma = 1;
  // For an unsplit inter unit with no coded chroma the luma flag is not in the stream: the root
  // flag already promised a residual, so it must be luma.
  if (c->cu_intra || depth != 0 || cbf_cb || cbf_cr)
    cbf_luma = Dec(c, kCtxCbfLuma + (depth == 0 ? 1 : 0));
  H265D_TU_INFO* t = NewTu(c, x0, y0, log2);
  if (t == nullptr) return kSyntaxError;
  t->mode_l = static_cast<uint8_t>(mode);
  t->mode_c = static_cast<uint8_t>(c->intra_mode_c);
  t->chroma_mode_syntax = static_cast<uint8_t>(c->intra_chroma_syntax);
  // Four 4x4 luma blocks share one 4x4 chroma block per component. It is attached to the fourth,
  // with kTuChromaParent telling H265D_ctu_process to step back to the parent's origin.
  if (log2 > 2) {
    t->flags |= kTuChroma;
  } else if (blk == 3) {
    t->flags |= kTuChroma | kTuChromaParent;
  }
  const bool chroma_here = (t->flags & kTuChroma) != 0;
  // Inherited chroma flags count too, so the first 4x4 luma block can carry the QP delta although
  // the chroma residual follows with the fourth.
  if (cbf_luma || cbf_cb || cbf_cr) {
    if (c->pps->cu_qp_delta_enabled_flag && !c->is_cu_qp_delta_coded) {
      int v = ParseCuQpDeltaAbs(c);
      if (v && Byp(c)) v = -v;
      // Values beyond the standard's range would index the QP tables
      // outside their bounds.
      if (v < -26 || v > 25) return H265D_ERR_STREAM;
      // Flag and delta must be set before the call, which reads both, and the call must precede
      // ResidualCoding, which dequantises with the new QPs.
      c->is_cu_qp_delta_coded = 1;
      c->cu_qp_delta = v;
      H265D_QT_QuantParam(c, c->cu_x, c->cu_y);
      t->qp_y = static_cast<uint8_t>(c->qp_y);
    }
    if (cbf_luma) {
      t->flags |= kTuCbfLuma;
      ResidualCoding(c, t, log2, 0, mode);
    }
    if (chroma_here) {
      const int log2c = log2 > 2 ? log2 - 1 : 2;
      if (cbf_cb) {
        t->flags |= kTuCbfCb;
        ResidualCoding(c, t, log2c, 1, c->intra_mode_c);
      }
      if (cbf_cr) {
        t->flags |= kTuCbfCr;
        ResidualCoding(c, t, log2c, 2, c->intra_mode_c);
      }
    }
  }
  (void)xb;
  (void)yb;
  return H265D_OK;
}

int32_t ParseIntraModes(H265D_CTU_CTX* c, int x0, int y0, int log2) {
  const int parts = c->part_mode == 3 ? 2 : 1;
  const int s = 1 << log2;
  const int ps = s / parts;
  int prev[4], idx[4];
  // The stream groups all partitions' flags ahead of their mode indices, hence two loops rather
  // than one.
  for (int i = 0; i < parts * parts; ++i) prev[i] = Dec(c, kCtxPrevIntra);
  for (int i = 0; i < parts * parts; ++i) {
    if (prev[i]) {
      idx[i] = Byp(c) ? (Byp(c) ? 2 : 1) : 0;
    } else {
      idx[i] = static_cast<int>(H265D_CABAC_decode_bypass_bins(&c->cabac, 5));
    }
  }
  const int mask = (1 << c->sps->log2_ctb) - 1;
  const H265D_IMG* img = c->img;
  for (int j = 0; j < parts; ++j) {
    for (int k = 0; k < parts; ++k) {
      const int xp = x0 + k * ps, yp = y0 + j * ps;
      const int x4 = (xp & mask) >> 2, y4 = (yp & mask) >> 2;
      // Mode 1 (DC) stands in for a neighbour that is unavailable or not intra.
      int a = 1, b = 1;
      // For the right-hand partitions the left neighbour is in this same unit, so intra_map must
      // already be marked before this function runs.
      const bool left_ok =
          InsideCtbOrAvailLeft(c, xp) && img->intra_map[(yp >> 3) * img->w8 + ((xp - 1) >> 3)];
      if (left_ok) a = c->left_modes[y4];
      // Modes from the CTB row above are not used, so at the CTB's top edge the candidate stays DC
      // even if the block above is available.
      const bool above_ok =
          (yp & mask) != 0 && img->intra_map[((yp - 1) >> 3) * img->w8 + (xp >> 3)];
      if (above_ok) b = c->above_modes[x4];
      int cand[3];
      H265D_INTRA_fill_pred_mode_candidates(a, b, cand);
      const int i = j * parts + k;
      int mode;
      if (prev[i]) {
        mode = cand[idx[i]];
      } else {
        // The coded index skips the three candidates, so they must be passed in ascending order.
        // With candidates 0, 1, 26 and index 0 the mode moves to 1, then 2, and stays there.
        std::sort(cand, cand + 3);
        mode = idx[i];
        for (int q = 0; q < 3; ++q)
          if (mode >= cand[q]) mode++;
      }
      c->intra_mode[i] = mode;
      const int n4 = ps >> 2;
      // Updated inside the loop because the next partition reads these entries as its left or
      // above neighbour.
      FillShort(c->left_modes + y4, static_cast<uint8_t>(mode), n4);
      FillShort(c->above_modes + x4, static_cast<uint8_t>(mode), n4);
    }
  }
  if (parts == 1) c->intra_mode[1] = c->intra_mode[2] = c->intra_mode[3] = c->intra_mode[0];
  int chroma;
  if (!Dec(c, kCtxChromaMode)) {
    chroma = 4;
  } else {
    chroma = static_cast<int>(H265D_CABAC_decode_bypass_bins(&c->cabac, 2));
  }
  c->intra_chroma_syntax = chroma;
  if (chroma == 4) {
    c->intra_mode_c = c->intra_mode[0];
  } else {
    static constexpr int kModes[4] = {0, 26, 10, 1};
    // A choice equal to the luma mode would duplicate value 4, so it means mode 34 instead: luma
    // 26 with syntax value 1 gives 34.
    c->intra_mode_c = kModes[chroma] == c->intra_mode[0] ? 34 : kModes[chroma];
  }
  return H265D_OK;
}

// PCM samples behind the arithmetic code.
int32_t ParsePcm(H265D_CTU_CTX* c, int x0, int y0, int log2) {
  const H265D_SPS* sps = c->sps;
  const int n = 1 << log2;
  const int bl = sps->pcm_bit_depth_luma, bc = sps->pcm_bit_depth_chroma;
  // Luma plus two quarter-size chroma blocks. An 8x8 unit at 8 bits takes 512 + 256 = 768 bits, or
  // 96 bytes.
  const int64_t bits = int64_t{n} * n * bl + int64_t{n / 2} * (n / 2) * 2 * bc;
  const int32_t bytes = static_cast<int32_t>((bits + 7) >> 3);
  // Yields the raw samples and restarts the arithmetic decoder behind them; a null result ends
  // parsing with a syntax error.
  const uint8_t* q = H265D_CABAC_skip_bytes_init_engine(&c->cabac, bytes);
  if (q == nullptr) return kSyntaxError;
  H265D_PIC* pic = c->img->cur;
  // Each component's samples start on a byte: a block holds a multiple of
  // 16 of them. 8-bit samples are the bytes themselves.
  int32_t at = 0;
  for (int p = 0; p < 3; ++p) {
    const int size = p ? n / 2 : n;
    const int depth = p ? bc : bl;
    const int xx = p ? x0 / 2 : x0, yy = p ? y0 / 2 : y0;
    uint8_t* d = pic->planes[p] + static_cast<ptrdiff_t>(yy) * pic->stride[p] + xx;
    const uint8_t* src = q + at;
    const int32_t plane_bytes = size * size * depth / 8;
    if (depth == 8) {
      for (int j = 0; j < size; ++j) std::memcpy(d + j * pic->stride[p], src + j * size, size);
    } else {
      // Lower depths are shifted up to 8 bits, so a 5-bit 31 becomes 248.
      H265D_RBSP_READER r;
      H265D_UVLC_InitBitstream(src, static_cast<uint32_t>(plane_bytes),
                               static_cast<uint32_t>(8 * plane_bytes), &r);
      for (int j = 0; j < size; ++j)
        for (int i = 0; i < size; ++i)
          d[j * pic->stride[p] + i] =
              static_cast<uint8_t>(H265D_UVLC_ReadBits(&r, depth) << (8 - depth));
    }
    at += plane_bytes;
  }
  return H265D_OK;
}

// Truncated-rice bins with the first n_ctx bins coded and the rest bypass.
int ParseTruncated(H265D_CTU_CTX* c, int cmax, int ctx, int n_ctx) {
  // A run that reaches cmax has no closing zero bin, so the limit must be tested before the next
  // bin is read.
  int v = 0;
  while (v < cmax && (v < n_ctx ? Dec(c, ctx + v) : Byp(c))) v++;
  return v;
}

int ParseMergeIdx(H265D_CTU_CTX* c) {
  const int cmax = c->sh->max_num_merge_cand - 1;
  // With a single candidate the index is not coded.
  if (cmax <= 0) return 0;
  return ParseTruncated(c, cmax, kCtxMergeIdx, 1);
}

// abs_mvd_greater0/1 flags, abs_mvd_minus2 (first-order Exp-Golomb) and
// the signs of both components.
void ParseMvd(H265D_CTU_CTX* c, int mvd[2]) {
  // The flags of both components come first, then the rest of x followed by the rest of y, so the
  // reads cannot be regrouped per component.
  const int g0x = Dec(c, kCtxMvdGt0), g0y = Dec(c, kCtxMvdGt0);
  const int g1x = g0x ? Dec(c, kCtxMvdGt1) : 0, g1y = g0y ? Dec(c, kCtxMvdGt1) : 0;
  const int g0[2] = {g0x, g0y}, g1[2] = {g1x, g1y};
  for (int i = 0; i < 2; ++i) {
    int v = 0;
    if (g0[i]) {
      v = 1;
      if (g1[i]) {
        // For prefix bins 1, 0 and suffix 01, prefix is 2 and k is 2, giving 2 + 1 + 2 = 5 before
        // the sign.
        int k = 1;
        uint32_t prefix = 0;
        while (k < 31 && Byp(c)) {
          prefix += 1u << k;
          k++;
        }
        // 2^15 and beyond are out of range for any vector: damaged data
        // keeps a bounded value.
        uint32_t suffix = 0;
        for (int b = 0; b < k; ++b) suffix = (suffix << 1) | static_cast<uint32_t>(Byp(c));
        const uint64_t m2 = uint64_t{prefix} + suffix;
        v = static_cast<int>(std::min<uint64_t>(m2 + 2, 1 << 16));
      }
      if (Byp(c)) v = -v;
    }
    mvd[i] = v;
  }
}

int32_t ParsePredictionUnit(H265D_CTU_CTX* c, int x0, int y0, int w, int h, int part_idx,
                            bool skip) {
  const H265D_SLICE_STATE* sh = c->sh;
  H265D_PU_SYNTAX s{};
  s.merge_flag = skip ? 1 : Dec(c, kCtxMergeFlag);
  if (s.merge_flag) {
    s.merge_idx = ParseMergeIdx(c);
  } else {
    s.inter_pred_idc = 0;
    if (sh->slice_type == kSliceB) {
      // Units of 8x4 and 4x8 cannot be bi-predicted, so their first bin is skipped. Its context is
      // the coding depth that ParseQuadtree stored for this unit.
      if (w + h != 12 && Dec(c, kCtxInterPred + c->ct_depth)) {
        s.inter_pred_idc = 2;
      } else {
        s.inter_pred_idc = Dec(c, kCtxInterPred + 4);
      }
    }
    for (int l = 0; l < 2; ++l) {
      // Values 0, 1 and 2 mean list 0, list 1 and both, so this skips the list that is not used.
      if (s.inter_pred_idc == 1 - l) continue;
      const int n = sh->num_ref_idx_active[l];
      s.ref_idx[l] = n > 1 ? ParseTruncated(c, n - 1, kCtxRefIdx, 2) : 0;
      // The list 1 difference is absent and zero for bi-prediction under this flag, yet the
      // predictor flag below is still read.
      if (l == 1 && sh->mvd_l1_zero_flag && s.inter_pred_idc == 2) {
        s.mvd[1][0] = s.mvd[1][1] = 0;
      } else {
        ParseMvd(c, s.mvd[l]);
      }
      s.mvp_flag[l] = Dec(c, kCtxMvp);
    }
  }
  // ParseCodingUnit needs this to know that the root residual flag is not coded.
  if (part_idx == 0 && c->part_mode == 0) c->merge_2nx2n = static_cast<uint8_t>(s.merge_flag);
  return H265D_INTER_DerivePu(c, c->cu_x, c->cu_y, 1 << c->cu_log2, x0, y0, w, h, part_idx, s);
}

// The prediction units of an inter coding unit by PartMode.
int32_t ParseInterPus(H265D_CTU_CTX* c, int x0, int y0, int log2, bool skip) {
  // Asymmetric modes cut at a quarter: mode 4 of a 32x32 unit gives 32x8 above 32x24.
  const int s = 1 << log2, hs = s / 2, q = s / 4;
  struct Part {
    int x, y, w, h;
  };
  Part parts[4];
  int n = 0;
  switch (c->part_mode) {
    case 0:
      parts[n++] = {0, 0, s, s};
      break;
    case 1:
      parts[n++] = {0, 0, s, hs};
      parts[n++] = {0, hs, s, hs};
      break;
    case 2:
      parts[n++] = {0, 0, hs, s};
      parts[n++] = {hs, 0, hs, s};
      break;
    case 3:
      parts[n++] = {0, 0, hs, hs};
      parts[n++] = {hs, 0, hs, hs};
      parts[n++] = {0, hs, hs, hs};
      parts[n++] = {hs, hs, hs, hs};
      break;
    case 4:
      parts[n++] = {0, 0, s, q};
      parts[n++] = {0, q, s, s - q};
      break;
    case 5:
      parts[n++] = {0, 0, s, s - q};
      parts[n++] = {0, s - q, s, q};
      break;
    case 6:
      parts[n++] = {0, 0, q, s};
      parts[n++] = {q, 0, s - q, s};
      break;
    default:
      parts[n++] = {0, 0, s - q, s};
      parts[n++] = {s - q, 0, q, s};
      break;
  }
  for (int i = 0; i < n; ++i) {
    const int32_t r =
        ParsePredictionUnit(c, x0 + parts[i].x, y0 + parts[i].y, parts[i].w, parts[i].h, i, skip);
    if (r != H265D_OK) return r;
  }
  return H265D_OK;
}

// Reads one leaf of the coding tree. The maps are written for each kind of unit, set or cleared,
// because later units take contexts and candidates from them. Units without a transform tree still
// add a TU, so that H265D_ctu_process covers their area.
int32_t ParseCodingUnit(H265D_CTU_CTX* c, int x0, int y0, int log2) {
  const H265D_SPS* sps = c->sps;
  const H265D_PPS* pps = c->pps;
  H265D_IMG* img = c->img;
  const int s = 1 << log2;
  c->cu_x = x0;
  c->cu_y = y0;
  c->cu_log2 = log2;
  // H265D_QT_QuantParam uses this to correct the QP of TUs recorded before the delta was read.
  c->cu_first_tu = c->tu_count;
  c->cu_bypass = pps->transquant_bypass_enabled_flag ? static_cast<uint8_t>(Dec(c, kCtxBypass)) : 0;
  SetMap(img->nofilter_map, img->w8, x0, y0, s, c->cu_bypass ? 2 : 0);
  int skip = 0;
  if (c->sh->slice_type != kSliceI) skip = ParseSkipFlag(c, x0, y0);
  SetMap(img->skip_map, img->w8, x0, y0, s, static_cast<uint8_t>(skip));
  c->cu_pcm = 0;
  c->part_mode = 0;
  c->merge_2nx2n = 0;
  const int mask = (1 << sps->log2_ctb) - 1;
  if (skip) {
    c->cu_intra = 0;
    SetMap(img->intra_map, img->w8, x0, y0, s, 0);
    const int32_t r = ParseInterPus(c, x0, y0, log2, true);
    if (r != H265D_OK) return r;
    H265D_TU_INFO* t = NewTu(c, x0, y0, log2);
    if (t == nullptr) return kSyntaxError;
    t->flags |= kTuNoPred;
    FillShort(c->left_modes + ((y0 & mask) >> 2), 1, s >> 2);
    FillShort(c->above_modes + ((x0 & mask) >> 2), 1, s >> 2);
    return H265D_OK;
  }
  const bool intra = c->sh->slice_type == kSliceI ? true : Dec(c, kCtxPredMode) != 0;
  c->cu_intra = intra;
  // Intra units can be partitioned only at the minimum size, so above it no bin is present.
  if (!intra || log2 == sps->log2_min_cb)
    c->part_mode = static_cast<uint8_t>(ParsePartMode(c, !intra, log2));
  if (!intra) {
    SetMap(img->intra_map, img->w8, x0, y0, s, 0);
    int32_t r = ParseInterPus(c, x0, y0, log2, false);
    if (r != H265D_OK) return r;
    FillShort(c->left_modes + ((y0 & mask) >> 2), 1, s >> 2);
    FillShort(c->above_modes + ((x0 & mask) >> 2), 1, s >> 2);
    // An unpartitioned merge unit without a residual would have been coded as skipped, so here the
    // residual is implied.
    const int root_cbf = c->merge_2nx2n ? 1 : Dec(c, kCtxRqtRoot);
    if (!root_cbf) {
      H265D_TU_INFO* t = NewTu(c, x0, y0, log2);
      if (t == nullptr) return kSyntaxError;
      t->flags |= kTuNoPred;
      return H265D_OK;
    }
    c->max_trafo_depth = sps->max_transform_hierarchy_depth_inter;
    return ParseTuQuadtree(c, x0, y0, x0, y0, 0, 0, log2, 0, 0, 0);
  }
  // Must come before ParseIntraModes, whose partitions look each other up in this map.
  SetMap(img->intra_map, img->w8, x0, y0, s, 1);
  H265D_INTER_MarkIntra(c, x0, y0, s);
  // The size checks must come first: the PCM flag is present in the stream only when they hold,
  // and reading it otherwise would lose synchronisation.
  if (c->part_mode == 0 && sps->pcm_enabled_flag && log2 >= sps->log2_min_pcm_cb &&
      log2 <= sps->log2_max_pcm_cb && H265D_CABAC_decode_terminate(&c->cabac)) {
    c->cu_pcm = 1;
    const int32_t r = ParsePcm(c, x0, y0, log2);
    if (r != H265D_OK) return r;
    if (sps->pcm_loop_filter_disabled_flag) SetMap(img->nofilter_map, img->w8, x0, y0, s, 2);
    H265D_TU_INFO* t = NewTu(c, x0, y0, log2);
    if (t == nullptr) return kSyntaxError;
    // The samples are already in the picture, so kTuNoPred keeps the process stage from predicting
    // over them. The cbf flags are set although no coefficients were stored.
    t->flags |= kTuNoPred | kTuCbfLuma | kTuCbfCb | kTuCbfCr | kTuBypass;
    t->mode_l = 63;
    t->chroma_mode_syntax = 7;
    FillShort(c->left_modes + ((y0 & mask) >> 2), 1, s >> 2);
    FillShort(c->above_modes + ((x0 & mask) >> 2), 1, s >> 2);
    return H265D_OK;
  }
  int32_t r = ParseIntraModes(c, x0, y0, log2);
  if (r != H265D_OK) return r;
  // The implied split into four partitions uses up one level, so the limit grows by one to leave
  // the allowed depth below it.
  c->max_trafo_depth = sps->max_transform_hierarchy_depth_intra + (c->part_mode == 3 ? 1 : 0);
  return ParseTuQuadtree(c, x0, y0, x0, y0, 0, 0, log2, 0, 0, c->intra_mode[0]);
}

// Walks the coding tree in z-order. The depth and QP entries of a leaf are what later nodes and
// groups read, so they are filled before the walk moves on.
int32_t ParseQuadtree(H265D_CTU_CTX* c, int x0, int y0, int log2, int depth) {
  const H265D_SPS* sps = c->sps;
  const H265D_PPS* pps = c->pps;
  const int s = 1 << log2;
  c->ct_depth = static_cast<uint8_t>(depth);
  int split;
  // A node that crosses the picture edge has no flag and is split until its parts fit or the
  // minimum size is reached. With height 1080, a 64-sample node at y = 1024 ends at 1088 and is
  // split.
  if (x0 + s <= sps->pic_width && y0 + s <= sps->pic_height && log2 > sps->log2_min_cb) {
    split = ParseSplitCuFlag(c, x0, y0, depth);
  } else {
    split = log2 > sps->log2_min_cb;
  }
  // Starts a new quantization group. Smaller nodes below do not reset the state, so they share one
  // delta.
  if (pps->cu_qp_delta_enabled_flag && log2 >= pps->log2_min_cu_qp_delta_size) {
    c->is_cu_qp_delta_coded = 0;
    c->cu_qp_delta = 0;
  }
  const int qg_mask = (1 << pps->log2_min_cu_qp_delta_size) - 1;
  if (split) {
    const int h = s >> 1;
    for (int k = 0; k < 4; ++k) {
      const int x = x0 + (k & 1) * h, y = y0 + (k >> 1) * h;
      // Children starting outside the picture are absent from the stream.
      if (x < sps->pic_width && y < sps->pic_height) {
        const int32_t r = ParseQuadtree(c, x, y, log2 - 1, depth + 1);
        if (r != H265D_OK) return r;
      }
    }
    if (((x0 + s) & qg_mask) == 0 && ((y0 + s) & qg_mask) == 0) c->qp_pred = c->qp_y;
    return H265D_OK;
  }
  H265D_IMG* img = c->img;
  SetMap(img->depth_map, img->w8, x0, y0, s, static_cast<uint8_t>(depth));
  const int32_t r = ParseCodingUnit(c, x0, y0, log2);
  if (r != H265D_OK) return r;
  // No delta arrived for this unit, so its QP is still the previous unit's and has to be predicted
  // now, before it enters the map.
  if (pps->cu_qp_delta_enabled_flag && !c->is_cu_qp_delta_coded) H265D_QT_QuantParam(c, x0, y0);
  SetMap(reinterpret_cast<uint8_t*>(img->qp_map), img->w8, x0, y0, s,
         static_cast<uint8_t>(c->qp_y));
  // The predictor moves on only when a block ends at a group's lower right corner, so all units of
  // a group see the QP left by the group before it.
  if (((x0 + s) & qg_mask) == 0 && ((y0 + s) & qg_mask) == 0) c->qp_pred = c->qp_y;
  return H265D_OK;
}

// Reads four magnitudes of 0 to 7. Type 1 adds a sign for each non-zero offset and a 5-bit band
// position; the other type has no signs in the stream and a 2-bit class, which the second chroma
// component copies from the first.
void ParseSaoOffsets(H265D_CTU_CTX* c, H265D_CTB_INFO* info, int cidx) {
  for (int i = 0; i < 4; ++i) {
    int v = 0;
    while (v < 7 && Byp(c)) v++;
    info->sao_offset[cidx][i] = static_cast<int8_t>(v);
  }
  if (info->sao_type[cidx] == 1) {
    for (int i = 0; i < 4; ++i)
      if (info->sao_offset[cidx][i] && Byp(c))
        info->sao_offset[cidx][i] = static_cast<int8_t>(-info->sao_offset[cidx][i]);
    info->sao_band_or_class[cidx] =
        static_cast<uint8_t>(H265D_CABAC_decode_bypass_bins(&c->cabac, 5));
  } else {
    if (cidx == 0)
      info->sao_band_or_class[0] =
          static_cast<uint8_t>(H265D_CABAC_decode_bypass_bins(&c->cabac, 2));
    if (cidx == 1)
      info->sao_band_or_class[1] =
          static_cast<uint8_t>(H265D_CABAC_decode_bypass_bins(&c->cabac, 2));
    if (cidx == 2) info->sao_band_or_class[2] = info->sao_band_or_class[1];
  }
}

void ParseSao(H265D_CTU_CTX* c) {
  const H265D_SLICE_STATE* sh = c->sh;
  H265D_CTB_INFO* info = &c->img->ctb[c->ctb_addr_rs];
  // Cleared first, so a component whose slice flag is off does not keep a type from an earlier
  // picture.
  std::memset(info->sao_type, 0, sizeof(info->sao_type));
  if (!sh->slice_sao_luma_flag && !sh->slice_sao_chroma_flag) return;
  const H265D_PPS* pps = c->pps;
  const int W = c->sps->ctb_width;
  int merge_left = 0, merge_up = 0;
  if (c->ctb_x > 0) {
    const bool in_slice = c->ctb_addr_rs > static_cast<int32_t>(sh->slice_addr_rs);
    const bool in_tile =
        pps->tile_id[c->ctb_addr_ts] == pps->tile_id[pps->ctb_addr_rs_to_ts[c->ctb_addr_rs - 1]];
    if (in_slice && in_tile) merge_left = Dec(c, kCtxSaoMerge);
  }
  // The upward flag is read only if the left merge was not taken.
  if (c->ctb_y > 0 && !merge_left) {
    const bool in_slice = c->ctb_addr_rs - W >= static_cast<int32_t>(sh->slice_addr_rs);
    const bool in_tile =
        pps->tile_id[c->ctb_addr_ts] == pps->tile_id[pps->ctb_addr_rs_to_ts[c->ctb_addr_rs - W]];
    if (in_slice && in_tile) merge_up = Dec(c, kCtxSaoMerge);
  }
  if (merge_left || merge_up) {
    const H265D_CTB_INFO* src = &c->img->ctb[merge_left ? c->ctb_addr_rs - 1 : c->ctb_addr_rs - W];
    std::memcpy(info->sao_type, src->sao_type, sizeof(info->sao_type));
    std::memcpy(info->sao_band_or_class, src->sao_band_or_class, sizeof(info->sao_band_or_class));
    std::memcpy(info->sao_offset, src->sao_offset, sizeof(info->sao_offset));
    return;
  }
  for (int cidx = 0; cidx < 3; ++cidx) {
    if (!(cidx == 0 ? sh->slice_sao_luma_flag : sh->slice_sao_chroma_flag)) continue;
    // The second chroma component reuses the first one's type but still reads its own offsets.
    if (cidx == 2) {
      info->sao_type[2] = info->sao_type[1];
    } else {
      info->sao_type[cidx] = 0;
      if (Dec(c, kCtxSaoType)) info->sao_type[cidx] = Byp(c) ? 2 : 1;
    }
    if (info->sao_type[cidx] != 0) ParseSaoOffsets(c, info, cidx);
  }
}

}  // namespace

// Must run before H265D_ctu_parse, with the CTB addresses and slice state already set. It also
// records the slice address for this CTB, which later neighbours compare against.
int32_t H265D_prepare_ctu_neighbor(H265D_CTU_CTX* c) {
  const H265D_SPS* sps = c->sps;
  const H265D_PPS* pps = c->pps;
  const H265D_SLICE_STATE* sh = c->sh;
  const int W = sps->ctb_width;
  const int rs = c->ctb_addr_rs, ts = c->ctb_addr_ts;
  H265D_CTB_INFO* info = &c->img->ctb[rs];
  info->slice_addr_rs = static_cast<int32_t>(sh->slice_addr_rs);
  info->slice_number = static_cast<uint16_t>(sh->slice_number);
  info->deblock_disabled = sh->slice_deblocking_filter_disabled_flag;
  info->lf_across_slices = sh->slice_loop_filter_across_slices_enabled_flag;
  info->beta_offset = static_cast<int8_t>(sh->beta_offset);
  info->tc_offset = static_cast<int8_t>(sh->tc_offset);
  c->ctb_x = rs % W;
  c->ctb_y = rs / W;
  c->x_ctb = c->ctb_x << sps->log2_ctb;
  c->y_ctb = c->ctb_y << sps->log2_ctb;
  // QP prediction restarts from the slice QP at each CTB row under wavefront coding, or else at
  // the first CTB of each tile.
  if (pps->entropy_coding_sync_enabled_flag) {
    if (c->ctb_x == 0) c->first_qg = 1;
  } else if (pps->tiles_enabled_flag) {
    if (ts != 0 && pps->tile_id[ts] != pps->tile_id[ts - 1]) c->first_qg = 1;
  }
  const int32_t d = rs - static_cast<int32_t>(sh->slice_addr_rs);
  const int tile = pps->tile_id[ts];
  auto same_tile = [&](int rs2) { return pps->tile_id[pps->ctb_addr_rs_to_ts[rs2]] == tile; };
  // Slice membership: a neighbour at a lower address in the slice has an
  // address at or after the slice's first CTB and was decoded in it.
  auto in_slice = [&](int rs2) {
    return c->img->ctb[rs2].slice_addr_rs == static_cast<int32_t>(sh->slice_addr_rs);
  };
  // The distance d from the slice's first CTB rules out neighbours that precede it. With W = 10
  // and a slice starting at 13, CTB 22 has d = 9: the CTB above (12) is out, but the one above
  // right (13) passes d + 1 >= W.
  c->avail_left = c->ctb_x > 0 && d > 0 && same_tile(rs - 1) && in_slice(rs - 1);
  c->avail_above = c->ctb_y > 0 && d >= W && same_tile(rs - W) && in_slice(rs - W);
  c->avail_above_right = c->ctb_y > 0 && c->ctb_x + 1 < W && d + 1 >= W && same_tile(rs + 1 - W) &&
                         in_slice(rs + 1 - W);
  c->avail_above_left =
      c->ctb_x > 0 && c->ctb_y > 0 && d > W && same_tile(rs - 1 - W) && in_slice(rs - 1 - W);
  // Slice edges: across tiles only when the tiles are not decoded side by
  // side (the filter's pass over tile edges reads them afterwards).
  auto slice_edge = [&](int rs2) {
    return c->tile_parallel && !same_tile(rs2) ? false : !in_slice(rs2);
  };
  // Bit 0 marks a slice edge and bit 1 a tile edge; both are clear at the picture border.
  c->left_boundary =
      (c->ctb_x > 0 && slice_edge(rs - 1)) | ((c->ctb_x > 0 && !same_tile(rs - 1)) << 1);
  c->above_boundary =
      (c->ctb_y > 0 && slice_edge(rs - W)) | ((c->ctb_y > 0 && !same_tile(rs - W)) << 1);
  return H265D_OK;
}

// Resetting the counters discards the previous CTU's records. SAO syntax precedes the coding tree
// in the stream, so the order of the two calls is fixed.
int32_t H265D_ctu_parse(H265D_CTU_CTX* c) {
  c->tu_count = 0;
  c->coeff_used = 0;
  H265D_INTER_InitCtu(c);
  H265D_PIC* pic = c->img->cur;
  if (pic->slice_num != nullptr)
    pic->slice_num[c->ctb_addr_rs] = static_cast<uint16_t>(c->sh->slice_number);
  ParseSao(c);
  return ParseQuadtree(c, c->x_ctb, c->y_ctb, c->sps->log2_ctb, 0);
}

namespace {

void Reconstruct(H265D_CTU_CTX* c, H265D_PIC* pic, const H265D_TU_INFO* t, int cidx, int x, int y,
                 int log2, bool intra) {
  const int stride = pic->stride[cidx];
  uint8_t* dst = pic->planes[cidx] + static_cast<ptrdiff_t>(y) * stride + x;
  int16_t* coeffs = c->coeffs + t->coeff[cidx];
  const H265D_QT_KERNELS* k = c->qt;
  const int n = 1 << log2;
  // The order of the tests matters. Bypass and transform skip come before the transforms, and 4x4
  // intra luma comes before the DC shortcut because it uses a different transform, for which that
  // shortcut does not hold.
  if (t->flags & kTuBypass) {
    k->add[log2 - 2](dst, coeffs, stride);
  } else if (t->tskip[cidx]) {
    k->idct_skip_add(dst, coeffs, stride);
  } else if (log2 == 2 && intra && cidx == 0) {
    k->idct_4x4_luma_add(dst, coeffs, stride);
  } else if (t->dc_only[cidx]) {
    k->idct_dc_add[log2 - 2](dst, coeffs, stride);
  } else {
    k->idct_add[log2 - 2](dst, coeffs, c->scratch, stride, t->zero_cols[cidx], t->zero_rows[cidx]);
  }
  // Restores the all-zero arena that ResidualCoding expects when it reuses these entries.
  k->set_coeff_zero(coeffs, n);
}

}  // namespace

// Consumes the records of the H265D_ctu_parse call before it. Each TU is completed before the next
// one starts, because intra prediction reads the reconstructed samples of its neighbours.
int32_t H265D_ctu_process(H265D_CTU_CTX* c) {
  H265D_PIC* pic = c->img->cur;
  // Inter prediction reads only reference pictures: every prediction unit
  // of the CTU is predicted before the residuals and intra blocks follow in
  // decoding order.
  if (c->pu_count > 0) {
    const int32_t r = H265D_INTER_Process(c);
    if (r != H265D_OK) return r;
  }
  for (int i = 0; i < c->tu_count; ++i) {
    const H265D_TU_INFO* t = &c->tu[i];
    const int x = c->x_ctb + 4 * t->x4, y = c->y_ctb + 4 * t->y4;
    const int log2 = t->log2;
    if (!(t->flags & kTuNoPred)) {
      const bool intra = (t->flags & kTuIntra) != 0;
      if (intra) H265D_INTRA_prediction(c, 0, x, y, log2, t->mode_l);
      if (t->flags & kTuCbfLuma) Reconstruct(c, pic, t, 0, x, y, log2, intra);
      if (t->flags & kTuChroma) {
        int xc = x >> 1, yc = y >> 1, log2c = log2 - 1;
        // The fourth 4x4 luma block at (12,12) steps back to (8,8), which puts its 4x4 chroma
        // block at (4,4).
        if (t->flags & kTuChromaParent) {
          xc = (x - 4) >> 1;
          yc = (y - 4) >> 1;
          log2c = 2;
        }
        for (int cidx = 1; cidx <= 2; ++cidx) {
          if (intra) H265D_INTRA_prediction(c, cidx, xc, yc, log2c, t->mode_c);
          if (t->flags & (cidx == 1 ? kTuCbfCb : kTuCbfCr))
            Reconstruct(c, pic, t, cidx, xc, yc, log2c, intra);
        }
      }
    }
    // Also runs for TUs without prediction, since their samples are final and can serve later
    // intra blocks.
    H265D_INTRA_UpdateInnerAvail(c, x, y, 1 << log2);
  }
  return H265D_OK;
}
