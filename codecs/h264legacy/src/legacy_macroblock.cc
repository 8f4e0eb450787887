// The macroblock layer of both syntaxes: type and skip run, intra modes by
// rank, one vector per direction with its prediction and clamp, temporal
// direct vectors, the coded block pattern and run/level coefficients, and
// the watermark parity bytes of chroma AC blocks.
#include <algorithm>
#include <cstdlib>
#include <initializer_list>

#include "legacy_decoder.h"
#include "legacy_tables.h"

namespace h264legacy {
namespace {

// A run/level pair as ReadRun consumes it: the run is the number of scan positions left at zero
// before the level.
struct Symbol {
  int level;  // 0: end of block
  int run;
};

// Level magnitude and sign from a symbol's info bits.
inline Symbol Signed(int magnitude, int run, uint32_t info) {
  // The low info bit is the sign, so info 6 keeps the magnitude positive and info 7 negates it.
  return {(info & 1) ? -magnitude : magnitude, run};
}

// Symbols of classes 1 to 4 come from a table indexed by info without its sign bit. Longer ones
// are computed: four bits above the sign give the run, the rest add to a base that depends on the
// run. With k = 6 and info = 38, the run is 19 & 15 = 3 and the level is H264_LEVRUN1[3] + 1 + 2,
// positive because 38 is even.
Symbol H264_read_linfo_levrun_inter(BitReader* br) {
  uint32_t info;
  const int k = H264_GetVLCSymbol(br, &info);
  if (k == 0) return {0, 0};
  if (k <= 4) {
    const LevelRun& e = H264_NTAB1[k - 1][info >> 1];
    return Signed(e.level, e.run, info);
  }
  const int run = (info >> 1) & 15;
  return Signed(H264_LEVRUN1[run] + static_cast<int>(info >> 5) + (1 << (k - 5)), run, info);
}

// Same scheme as the inter reader, but with three run bits and another base. With k = 5 and info =
// 21, the run is 10 & 7 = 2 and the magnitude is H264_LEVRUN2[2] + 1 + 2 - 1, negated because 21
// is odd.
Symbol H264_read_linfo_levrun_intra(BitReader* br) {
  uint32_t info;
  const int k = H264_GetVLCSymbol(br, &info);
  if (k == 0) return {0, 0};
  if (k <= 4) {
    const LevelRun& e = H264_NTAB2[k - 1][info >> 1];
    return Signed(e.level, e.run, info);
  }
  const int run = (info >> 1) & 7;
  return Signed(H264_LEVRUN2[run] + static_cast<int>(info >> 4) + (1 << (k - 4)) - 1, run, info);
}

// The chroma DC variant has tables for two classes only and two run bits, since a run has just
// four positions to cover. With k = 3 and info = 5, the run is 2 and the level is
// -(H264_LEVRUN3[2] + 0 + 1).
Symbol H264_read_linfo_levrun_c2x2(BitReader* br) {
  uint32_t info;
  const int k = H264_GetVLCSymbol(br, &info);
  if (k == 0) return {0, 0};
  if (k <= 2) {
    const LevelRun& e = H264_NTAB3[k - 1][info >> 1];
    return Signed(e.level, e.run, info);
  }
  const int run = (info >> 1) & 3;
  return Signed(H264_LEVRUN3[run] + static_cast<int>(info >> 3) + (1 << (k - 3)), run, info);
}

using SymbolReader = Symbol (*)(BitReader*);

// One run of at most `count` symbols: positions start after `before` and
// wrap modulo `modulo`; each level lands at scan[position] of `block`.
// Returns whether a level was stored.
bool ReadRun(BitReader* br, SymbolReader read, int16_t* block, const uint8_t* scan, int before,
             int count, int modulo) {
  int pos = before;
  bool stored = false;
  // A run that uses all `count` symbols has no end symbol after it, so the loop must not look for
  // one.
  for (int i = 0; i < count; ++i) {
    const Symbol s = read(br);
    if (s.level == 0) break;
    // A `before` of -1 puts a first symbol with run 0 at position 0. The modulo keeps the scan
    // index in range whatever run the stream gives: from position 14 with run 3 and modulo 16, 18
    // becomes 2.
    pos = (pos + s.run + 1) % modulo;
    block[scan[pos]] = static_cast<int16_t>(s.level);
    stored = true;
  }
  return stored;
}

// Index of the first 4x4 block of 8x8 block k8 (raster order of 4x4 blocks).
inline int First4x4(int k8) { return (k8 >> 1) * 8 + (k8 & 1) * 2; }

// The coefficient readers must agree on this choice for a macroblock, because it selects both the
// symbol tables and the scan. The QP is the one from the frame header, so within a picture only
// the type can change the answer.
bool DoubleScan(const Decoder* d, int type) { return type == kMbIntra4x4 && d->qp < 24; }

void H264_readLumaCoeffs(Decoder* d, MbRecord* rec, int16_t* coef) {
  BitReader* br = &d->br;
  const bool dbl = DoubleScan(d, rec->type);
  for (int k8 = 0; k8 < 4; ++k8) {
    if (!(d->cbp & (1 << k8))) continue;
    for (int j = 0; j < 4; ++j) {
      // Blocks arrive grouped by 8x8 block but are stored in raster order: k8 = 3 and j = 2 give
      // 10 + 0 + 4 = 14, so the levels go to coef + 224 and set mask bit 14.
      const int blk = First4x4(k8) + (j & 1) + (j >> 1) * 4;
      int16_t* block = coef + 16 * blk;
      bool stored;
      if (dbl) {
        // H264_readIntraBlkCoeffs: two runs of eight over the double scan.
        stored = ReadRun(br, H264_read_linfo_levrun_intra, block, H264_DBL_SCAN, -1, 8, 16);
        // The second run is in the stream even when the first one ended at once, so it has to be
        // read unconditionally; a short-circuiting || would lose the bit position. Starting after
        // 7 puts its first level at scan entry 8 or later.
        stored |= ReadRun(br, H264_read_linfo_levrun_intra, block, H264_DBL_SCAN, 7, 8, 16);
      } else {
        // H264_readInterBlkCoeffs
        stored = ReadRun(br, H264_read_linfo_levrun_inter, block, H264_SNGL_SCAN, -1, 16, 16);
      }
      if (stored) rec->mask |= 1u << blk;
    }
  }
}

// Each coded 8x8 block owns 64 consecutive coefficients, filled by four passes of up to 16 levels,
// each pass with its own 16-entry part of the scan table. With the double scan a pass splits into
// two runs, and the first wraps inside the first eight entries.
void H264_readLumaCoeffs_8x8(Decoder* d, MbRecord* rec, int16_t* coef) {
  BitReader* br = &d->br;
  const bool dbl = DoubleScan(d, rec->type);
  for (int k8 = 0; k8 < 4; ++k8) {
    if (!(d->cbp & (1 << k8))) continue;
    int16_t* block = coef + 64 * k8;
    for (int s = 0; s < 4; ++s) {
      if (dbl) {
        const uint8_t* scan = DOUBLE4_SCAN8x8 + 16 * s;
        ReadRun(br, H264_read_linfo_levrun_intra, block, scan, -1, 8, 8);
        ReadRun(br, H264_read_linfo_levrun_intra, block, scan, 7, 8, 16);
      } else {
        ReadRun(br, H264_read_linfo_levrun_inter, block, SNGL4_SCAN8x8 + 16 * s, -1, 16, 16);
      }
    }
    // Here the mask follows the coded block pattern alone, not whether a level was stored. Block
    // k8 = 1 starts at 4x4 block 2 and sets bits 2, 3, 6 and 7.
    if (!dbl) {
      const int b = First4x4(k8);
      rec->mask |= (1u << b) | (1u << (b + 1)) | (1u << (b + 4)) | (1u << (b + 5));
    }
  }
}

void H264_readChromaDCCoeffs(Decoder* d, int16_t* coef) {
  // The four DC levels of a plane are coefficient 0 of its 4x4 blocks; a
  // run past the fourth wraps inside the plane.
  static constexpr uint8_t kDcSlots[4] = {0, 16, 32, 48};
  // Chroma starts at coefficient 256 with 64 per plane, so the third DC level of the second plane
  // lands at 256 + 64 + 32 = 352.
  for (int p = 0; p < 2; ++p) {
    ReadRun(&d->br, H264_read_linfo_levrun_c2x2, coef + 256 + 64 * p, kDcSlots, -1, 4, 4);
  }
}

void H264_readChromaACCoeffs(Decoder* d, int16_t* coef) {
  for (int b = 0; b < 8; ++b) {
    // Starting after position 0 with at most 15 levels leaves the first scan position to the DC
    // level read earlier.
    ReadRun(&d->br, H264_read_linfo_levrun_inter, coef + 256 + 16 * b, H264_SNGL_SCAN, 0, 15, 16);
  }
}

// Four bytes per macroblock from the parities of its chroma AC levels.
void CollectWatermark(Decoder* d, const int16_t* coef) {
  uint8_t s[8];
  for (int b = 0; b < 8; ++b) {
    const int16_t* block = coef + 256 + 16 * b;
    int x = 0;
    for (int i = 1; i < 16; ++i) {
      // XOR of the scan positions that hold odd levels, a value from 0 to 15; the sign has no
      // influence. Odd levels at positions 3 and 5 give 3 ^ 5 = 6.
      if (block[H264_SNGL_SCAN[i]] & 1) x ^= i;
    }
    s[b] = static_cast<uint8_t>(x);
  }
  for (int pair = 0; pair < 4; ++pair) {
    // The first block of a pair fills the low half of the byte: values 6 and 9 are stored as 0x96.
    d->watermark[d->watermark_pos] = static_cast<uint8_t>(s[2 * pair] | s[2 * pair + 1] << 4);
    // Once the buffer is full the position stays on the last byte, which later macroblocks
    // overwrite instead of running past the end.
    if (++d->watermark_pos >= d->watermark_size) d->watermark_pos = d->watermark_size - 1;
  }
}

// Table 7-11 entry k (1..24): prediction mode and nothing else (the pattern
// is read from the stream again).
void SetIntra16x16(Decoder* d, MbRecord* rec, int k) {
  static constexpr int kModes[4] = {2, 1, 0, 3};  // vertical, horizontal, DC, plane
  rec->type = kMbIntra16x16;
  // Entries repeat the four modes in groups of four, so k = 6 gives kModes[5 % 4], mode 1.
  d->i16_mode = kModes[(k - 1) % 4];
  d->direction = -1;
}

// Type and skip run; false on an invalid code.
bool SetMbType(Decoder* d, MbRecord* rec) {
  BitReader* br = &d->br;
  if (d->pic_type == kPicI) {
    const uint32_t code = H264_read_linfo(br);
    if (code == 0) {
      rec->type = kMbIntra4x4;
      d->direction = -1;
    } else if (code <= 24) {
      SetIntra16x16(d, rec, static_cast<int>(code));
    } else {
      return false;
    }
    return !br->damaged;
  }
  // A skip run of -1 means that a new run must be read. A run of 2 skips two macroblocks, counting
  // 2, 1, 0; the third finds 0, reads its type without reading another run, and resets the value
  // to -1.
  if (d->skip_run == -1) d->skip_run = static_cast<int32_t>(H264_read_linfo(br));
  if (d->skip_run > 0) {
    rec->type = kMbSkipOrDirect;
    d->direction = d->pic_type == kPicP ? 0 : 2;
    d->skip_run--;
    return !br->damaged;
  }
  const uint32_t code = H264_read_linfo(br);
  // Besides requesting the next run, this lets H264_JM20_read_one_macroblock tell a direct
  // macroblock with an explicit type from a skipped one, whose run is still 0 or more.
  d->skip_run = -1;
  if (br->damaged) return false;
  if (d->pic_type == kPicP) {
    const uint32_t type = code + 1;
    if (type <= 5) {
      rec->type = static_cast<uint16_t>(type);
      d->direction = 0;
    } else if (type == 6) {
      rec->type = kMbIntra4x4;
      d->direction = -1;
    } else if (type <= 30) {
      // P types 7 to 30 map to table entries 1 to 24: code 8 is type 9, entry 3, mode 2.
      SetIntra16x16(d, rec, static_cast<int>(type - 6));
    } else {
      return false;
    }
    return true;
  }
  if (code == 0) {
    rec->type = kMbSkipOrDirect;
    d->direction = 2;
  } else if (code <= 3) {
    rec->type = kMbInter;
    // Codes 1, 2 and 3 become directions 0 (forward), 1 (backward) and 2 (both).
    d->direction = static_cast<int>(code) == 3 ? 2 : static_cast<int>(code) - 1;
  } else if (code == 23) {
    rec->type = kMbIntra4x4;
    d->direction = -1;
  } else if (code >= 24 && code <= 47) {
    SetIntra16x16(d, rec, static_cast<int>(code - 23));
  } else {
    return false;
  }
  return true;
}

// Intra modes of one pair of horizontally adjacent blocks at (row, col) of a
// mode array whose rows are `stride` entries apart; (gy, gx) is the pair's
// first block in the picture.
void SetPairModes(int8_t* modes, int stride, int gy, int gx, const uint8_t ranks[2]) {
  // The second block takes the mode just stored for the first as its left neighbour, so the two
  // cannot be set in the other order.
  for (int i = 0; i < 2; ++i) {
    const int x = gx + i;
    int8_t* at = modes + static_cast<ptrdiff_t>(gy) * stride + x;
    // A neighbour outside the picture counts as -1, which the + 1 in the table lookup turns into
    // index 0.
    const int up = gy > 0 ? at[-stride] : -1;
    const int left = x > 0 ? at[-1] : -1;
    *at = H264_PRED_IPRED[up + 1][left + 1][ranks[i]];
  }
}

bool H264_JM20_SetIntra4x4PredMode(Decoder* d) {
  // The pairs are ordered so that the blocks above and to the left have their modes before they
  // are needed: pair (0, 2) needs block (0, 1) and pair (2, 2) needs (1, 2) and (2, 1).
  static constexpr uint8_t kPairs[8][2] = {{0, 0}, {1, 0}, {0, 2}, {1, 2},
                                           {2, 0}, {3, 0}, {2, 2}, {3, 2}};
  const int stride = d->W / 4;
  for (const auto& pair : kPairs) {
    const uint32_t code = H264_read_linfo(&d->br);
    // The code indexes H264_IPRED_ORDER, so it is checked before the lookup.
    if (code > 35) return false;
    SetPairModes(d->intra_modes, stride, 4 * d->mb_row + pair[0], 4 * d->mb_col + pair[1],
                 H264_IPRED_ORDER[code]);
  }
  return !d->br.damaged;
}

bool H264_JM20_SetIntra8x8PredMode(Decoder* d) {
  // The same mode array is laid out with one entry per 8x8 block, which works because the 8x8 flag
  // comes from the frame header and holds for the whole picture.
  const int stride = d->W / 8;
  for (int r = 0; r < 2; ++r) {
    const uint32_t code = H264_read_linfo(&d->br);
    if (code > 35) return false;
    SetPairModes(d->intra_modes, stride, 2 * d->mb_row + r, 2 * d->mb_col, H264_IPRED_ORDER[code]);
  }
  return !d->br.damaged;
}

void ClampPosition(int base, int limit, int* v) {
  // Positions are in quarter samples and end up between -126 and 4 * limit + 62. With base 16 and
  // v = -200 the position is -136, so v becomes -126 - 64 = -190.
  const int pos = 4 * base + *v;
  if (pos <= -127) {
    *v = -126 - 4 * base;
  } else if (pos > 4 * limit + 61) {
    *v = 4 * limit + 62 - 4 * base;
  }
}

// Vector difference on top of the prediction, clamped to the border.
void ReadVector(Decoder* d, uint8_t* ref, int16_t* mv) {
  const int idx = d->mb_row * d->mb_cols + d->mb_col;
  int16_t pred[2];
  H264_SetMotionVectorPredictor(ref, mv, d->mb_col, d->mb_row, d->mb_cols, pred);
  // The horizontal difference comes first in the stream; separate statements fix the order of the
  // two reads.
  int vx = pred[0] + H264_read_linfo_signed(&d->br);
  int vy = pred[1] + H264_read_linfo_signed(&d->br);
  ClampVector(d, &vx, &vy);
  mv[2 * idx] = static_cast<int16_t>(vx);
  mv[2 * idx + 1] = static_cast<int16_t>(vy);
  // Reference 0 replaces the 0xFF set by init_frame, so later macroblocks can predict from this
  // vector.
  ref[idx] = 0;
}

void ReadMotionInfo(Decoder* d) {
  if (d->pic_type == kPicP) {
    // P vectors are kept in the reference set because H264_JM20_get_direct_mv scales them for
    // later B pictures.
    ReadVector(d, d->set->motion_flag, d->set->colocated);
    return;
  }
  // Forward precedes backward in the stream. With direction -1, as SetIntra16x16 leaves it,
  // neither is read.
  if (d->direction == 0 || d->direction == 2) ReadVector(d, d->fwd_ref, d->b_fwd);
  if (d->direction == 1 || d->direction == 2) ReadVector(d, d->bwd_ref, d->b_bwd);
}

// Scales the co-located P vector by the position of the B picture between its references,
// truncating toward zero. With distance 3, counter 1 and a component of -10, forward is -10 / 3 =
// -3 and backward is -2 * -10 / 3 = 6, before the clamp or rounding below. A zero distance fails
// here, ahead of the division.
bool H264_JM20_get_direct_mv(Decoder* d) {
  if (d->ref_distance == 0) return false;
  const int idx = d->mb_row * d->mb_cols + d->mb_col;
  const int dist = d->ref_distance, n = d->b_counter;
  const bool last_col = d->mb_col == d->mb_cols - 1, last_row = d->mb_row == d->mb_rows - 1;
  int lo = 0, hi = 0;
  const bool edges = (d->flags & (H264_FLAG_SIX_TAP | H264_FLAG_BICUBIC)) != 0;
  if (edges) {
    lo = (d->flags & H264_FLAG_SIX_TAP) ? -120 : -124;
    hi = (d->flags & H264_FLAG_SIX_TAP) ? 116 : 120;
  }
  for (int c = 0; c < 2; ++c) {
    const int64_t col = d->set->colocated[2 * idx + c];
    int fwd = static_cast<int>(n * col / dist);
    int bwd = static_cast<int>((n - dist) * col / dist);
    if (edges) {
      const bool first = c == 0 ? d->mb_col == 0 : d->mb_row == 0;
      const bool last = c == 0 ? last_col : last_row;
      for (int* v : {&fwd, &bwd}) {
        // Only macroblocks on a picture edge are limited, and each component looks at its own
        // edge. In a picture one macroblock wide both limits apply.
        if (first) *v = std::max(*v, lo);
        if (last) *v = std::min(*v, hi);
      }
    } else {
      fwd = EvenTowardZero(fwd);
      bwd = EvenTowardZero(bwd);
    }
    // Direct vectors have their own arrays and leave fwd_ref and bwd_ref at 0xFF, so vector
    // prediction in neighbouring macroblocks treats this one as unavailable.
    d->direct_fwd[2 * idx + c] = static_cast<int16_t>(fwd);
    d->direct_bwd[2 * idx + c] = static_cast<int16_t>(bwd);
  }
  return true;
}

bool H264_JM20_SetRefAndMotionVectors(Decoder* d, MbRecord* rec) {
  if (rec->type != kMbSkipOrDirect) {
    ReadMotionInfo(d);
    return !d->br.damaged;
  }
  // A skipped P macroblock takes a zero vector, not the predicted one, and still counts as an
  // available neighbour with reference 0.
  if (d->pic_type == kPicP) {
    const int idx = d->mb_row * d->mb_cols + d->mb_col;
    d->set->motion_flag[idx] = 0;
    d->set->colocated[2 * idx] = 0;
    d->set->colocated[2 * idx + 1] = 0;
    return true;
  }
  return H264_JM20_get_direct_mv(d);
}

}  // namespace

bool H264_JM20_set_mb_type(Decoder* d, MbRecord* rec) { return SetMbType(d, rec); }
void H264_readMotionInfoFromNAL(Decoder* d) { ReadMotionInfo(d); }

// Relies on pix_x and pix_y, which decode_one_macroblock sets before the macroblock is read.
void ClampVector(const Decoder* d, int* vx, int* vy) {
  ClampPosition(d->pix_x, d->W, vx);
  ClampPosition(d->pix_y, d->H, vy);
}

// Predicts from the left, upper and upper-right macroblocks, with the upper-left standing in for
// the last in the rightmost column. If exactly one of them has reference 0, its vector is used as
// it is; otherwise the result is a component-wise median, apart from the cases without neighbours
// above.
int H264_SetMotionVectorPredictor(const uint8_t* ref, const int16_t* mv, int col, int row,
                                  int mb_cols, int16_t* out) {
  struct Neighbour {
    int ref;
    int x, y;
  };
  auto at = [&](int c, int r) -> Neighbour {
    if (c < 0 || r < 0 || c >= mb_cols) return {-1, 0, 0};
    const int i = r * mb_cols + c;
    return {ref[i] == 0xFF ? -1 : ref[i], mv[2 * i], mv[2 * i + 1]};
  };
  const Neighbour a = at(col - 1, row), b = at(col, row - 1),
                  c = col == mb_cols - 1 ? at(col - 1, row - 1) : at(col + 1, row - 1);
  const int zeros = (a.ref == 0) + (b.ref == 0) + (c.ref == 0);
  if (a.ref == -1 && b.ref == -1 && c.ref == -1) {
    out[0] = out[1] = 0;
  } else if (zeros == 1) {
    const Neighbour& n = a.ref == 0 ? a : (b.ref == 0 ? b : c);
    out[0] = static_cast<int16_t>(n.x);
    out[1] = static_cast<int16_t>(n.y);
  } else if (row == 0) {
    // On the top row both upper neighbours are outside the picture, so a median would mix in two
    // zero vectors.
    out[0] = static_cast<int16_t>(a.x);
    out[1] = static_cast<int16_t>(a.y);
  } else {
    // For 3, 9 and 5 this is max(3, min(9, 5)) = 5.
    auto median = [](int p, int q, int r) {
      return std::max(std::min(p, q), std::min(std::max(p, q), r));
    };
    out[0] = static_cast<int16_t>(median(a.x, b.x, c.x));
    out[1] = static_cast<int16_t>(median(a.y, b.y, c.y));
  }
  return 1;
}

// Returns -1 on failure, 0 for a skipped P macroblock, 1 for a skipped B one and 2 for one that
// needs full reconstruction. `coef` must be all zero on entry, because only nonzero levels are
// written.
int H264_JM20_read_one_macroblock(Decoder* d, int16_t* coef) {
  BitReader* br = &d->br;
  MbRecord* rec = &d->mb[d->mb_row * d->mb_cols + d->mb_col];
  d->cbp = 0;
  rec->mask = 0;
  if (!SetMbType(d, rec)) return -1;
  const int type = rec->type;
  if (type == kMbIntra4x4) {
    const bool ok = (d->flags & H264_FLAG_8X8) ? H264_JM20_SetIntra8x8PredMode(d)
                                               : H264_JM20_SetIntra4x4PredMode(d);
    if (!ok) return -1;
  } else if (!H264_JM20_SetRefAndMotionVectors(d, rec)) {
    return -1;
  }
  if (type == kMbSkipOrDirect) {
    if (d->pic_type == kPicP) return 0;
    if (d->skip_run >= 0) return 1;
  }
  const bool intra = type == kMbIntra4x4 || type == kMbIntra16x16;
  const int32_t cbp = H264_read_linfo_cbp(br, intra ? 0 : 1);
  if (cbp < 0 || br->damaged) return -1;
  d->cbp = cbp;
  // No QP change or coefficients follow an empty pattern, but the prediction still has to be
  // built, hence 2.
  if (cbp == 0) return 2;
  H264_read_linfo_signed(br);  // the QP change: constant over the picture
  // The low four bits select 8x8 luma blocks, 16 and up adds chroma DC, 32 and up also chroma AC.
  // A pattern of 18 means luma block 1 and chroma DC; 47 means everything.
  if (cbp & 15) {
    if (d->flags & H264_FLAG_8X8) {
      H264_readLumaCoeffs_8x8(d, rec, coef);
    } else {
      H264_readLumaCoeffs(d, rec, coef);
    }
  }
  if (cbp >= 16) H264_readChromaDCCoeffs(d, coef);
  if (cbp >= 32) {
    H264_readChromaACCoeffs(d, coef);
    // The parities must be taken now, since reconstruction sets the coefficients back to zero.
    if (d->detect_watermark && d->pic_type != kPicB) CollectWatermark(d, coef);
  }
  // The coefficient readers do not report damage themselves; this one check covers them all.
  return br->damaged ? -1 : 2;
}

}  // namespace h264legacy
