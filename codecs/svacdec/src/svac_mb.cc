/*
 * Decodes the macroblocks of one slice, from parsing through prediction and residual to the loop
 * filter. DecodeSliceData walks the addresses, calls StartMb for each and hands coded ones to
 * DecodeIntra or DecodeInter, which write samples straight into the picture and leave modes,
 * motion and QP in MbInfo for later neighbours. Work carries the state across macroblocks, above
 * all the running QP, the last QP delta and the failed flag that the arithmetic readers raise.
 * Elements must be read in stream order, or the entropy decoding loses step.
 */
#include "svac_mb.h"

#include <string.h>

#include <algorithm>

#include "svac_recon.h"
#include "svac_residual.h"
#include "svac_slice.h"
#include "svac_tables.h"

namespace svac {

namespace {

// Unary elements of hostile data are cut off here; the macroblock fails.
constexpr int kMaxUnary = 1 << 12;

constexpr uint8_t kChromaQp[56] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                   14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
                                   28, 29, 30, 31, 32, 33, 33, 34, 35, 35, 36, 36, 37, 37,
                                   38, 38, 39, 39, 39, 40, 40, 40, 41, 41, 41, 42, 42, 42};

// Edge-mode fallbacks: -1 fails.
constexpr int8_t kLumaNoLeft[8] = {0, -1, 6, -1, -1, 7, 6, 7};
constexpr int8_t kLumaNoTop[8] = {-1, 1, 5, -1, -1, 5, 7, 7};
constexpr int8_t kChromaNoLeft[7] = {5, -1, 2, -1, 6, 5, 6};
constexpr int8_t kChromaNoTop[7] = {4, 1, -1, -1, 4, 6, 6};

// Neighbour positions: kA left, kB above, kC above right, kD above left.
enum : uint8_t { kA = 1, kB = 2, kC = 4, kD = 8 };

int ChromaQp(const Context* c, const Work* w, int qp) {
  (void)c;
  // The table works at 8-bit scale, so 7 per extra luma bit is taken off first and 7 per extra
  // chroma bit put back. At 8 bits QP 40 gives 37; with one extra bit in both, 40 becomes 33, maps
  // to 33 and returns to 40. Negative values bypass the table.
  const int q = qp - 7 * w->depth8;
  return (q < 0 ? q : kChromaQp[std::min(q, 55)]) + 7 * w->chroma_depth8;
}

// ---- Bits -------------------------------------------------------------

bool Past(const Context* c, const Work* w) {
  // In arithmetic mode the macroblock elements do not move the reader's position, so the
  // arithmetic decoder's byte index is compared instead, with 64 bits of slack.
  if (w->arithmetic != 0) return w->aec.byte_index() * 8 > c->reader.bits() + 64;
  return c->reader.position() > c->reader.bits();
}

int Bin(Work* w, int ctx) { return w->aec.Decode(&w->ctx[ctx]); }
int Bypass(Work* w) { return w->aec.Decode(&w->ctx[kCtxBypass], true); }

// ---- Neighbours -------------------------------------------------------

MbInfo* Neighbour(Work* w, uint8_t bit) {
  if ((w->avail & bit) == 0) return nullptr;
  switch (bit) {
    case kA:
      return &w->info[w->addr - 1];
    case kB:
      return &w->info[w->addr - w->mbw];
    case kC:
      return &w->info[w->addr - w->mbw + 1];
    default:
      return &w->info[w->addr - w->mbw - 1];
  }
}

uint8_t Availability(const Work* w, int32_t x, int32_t y) {
  const int32_t addr = y * w->mbw + x;
  // A neighbour counts only when it lies in the picture, not before the slice's first macroblock,
  // carries the current slice id and belongs to the same region. The id test relies on StartMb
  // stamping each macroblock as it is begun.
  auto ok = [&](int32_t nx, int32_t ny) {
    if (nx < 0 || ny < 0 || nx >= w->mbw) return false;
    const int32_t a = ny * w->mbw + nx;
    if (a < w->first_mb) return false;
    if (w->info[a].slice != w->slice_id) return false;
    return w->map == nullptr || w->map[a] == w->map[addr];
  };
  uint8_t bits = 0;
  if (ok(x - 1, y)) bits |= kA;
  if (ok(x, y - 1)) bits |= kB;
  if (ok(x + 1, y - 1)) bits |= kC;
  if (ok(x - 1, y - 1)) bits |= kD;
  return bits;
}

// ---- Arithmetic-coded elements ------------------------------------------

int ReadUnaryUntilOne(Work* w, int first_ctx, int rest_ctx) {
  // Gives the number of zeros before the first one; the cap ends the loop when no one turns up.
  int n = 0;
  while (Bin(w, n == 0 ? first_ctx : rest_ctx) == 0) {
    if (++n >= kMaxUnary) {
      w->failed = true;
      break;
    }
  }
  return n;
}

int AecMbType(Work* w) {
  // A first bin of 1 gives 5; otherwise 01 gives 0, 001 gives 1, and so on up to 4. With p_loop
  // set, 0 to 3 are inter types and 4 and 5 intra; without it, 0 is intra 4x4 and the rest intra
  // 8x8.
  if (Bin(w, 3) == 1) return 5;
  static constexpr int kCtx[] = {4, 5, 6, 7};
  int zeros = 1;
  while (Bin(w, kCtx[std::min(zeros - 1, 3)]) == 0) {
    if (++zeros >= kMaxUnary) {
      w->failed = true;
      break;
    }
  }
  return std::min(zeros - 1, 4);
}

bool AecSkip(Work* w) {
  if (Bin(w, 0) == 1) return false;
  // The number behind the skip bin is not used, but its bins must be consumed to keep the decoder
  // in step.
  ReadUnaryUntilOne(w, 1, 1);
  return true;
}

int AecInterLayer(Work* w) {
  int n = 0;
  while (Bin(w, 18 + std::min(n, 2)) == 0) {
    if (++n >= kMaxUnary) {
      w->failed = true;
      break;
    }
  }
  return n != 0 ? 1 : 0;
}

int AecRemainder(Work* w) {
  if (Bin(w, 21) == 1) return 1;
  if (Bin(w, 22) == 1) return 2;
  if (Bin(w, 23) == 1) return 3;
  return 0;
}

int AecChromaMode(Work* w) {
  const MbInfo* a = Neighbour(w, kA);
  const MbInfo* b = Neighbour(w, kB);
  const int ctx =
      327 + (a != nullptr && a->chroma_mode != 0) + (b != nullptr && b->chroma_mode != 0);
  if (Bin(w, ctx) == 0) return 0;
  int v = 1;
  while (v < 3 && Bin(w, 330) == 1) ++v;
  return v;
}

// The pattern element: four luma bins and the chroma bins. `left` and `up`
// are the neighbours' patterns (-1 unavailable).
int AecCbp(Work* w, int left, int up) {
  int cbp = 0;
  for (int b = 0; b < 4; ++b) {
    const int bx = b & 1, by = b >> 1;
    // a and u are 1 when the 8x8 block to the left or above is known to have no coefficients; an
    // unavailable neighbour counts as coded. Block 0 looks at bit 1 of the left pattern and bit 2
    // of the upper one, the blocks that touch it.
    int a = 0, u = 0;
    if (bx == 1) {
      a = (cbp & 1 << (b - 1)) == 0;
    } else if (left >= 0) {
      a = (left & 1 << (b + 1)) == 0;
    }
    if (by == 1) {
      u = (cbp & 1 << (b - 2)) == 0;
    } else if (up >= 0) {
      u = (up & 1 << (b + 2)) == 0;
    }
    if (Bin(w, 28 + a + 2 * u) != 0) cbp |= 1 << b;
  }
  // Chroma bits are 16 for the first component and 32 for the second, so shifted down 1, 2 or 3
  // tells which are coded. The first bin says whether there is any chroma, the second whether it
  // is both, and the third picks 32 or 16 when it is one.
  const int lc = left >= 0 ? left >> 4 : 0, uc = up >= 0 ? up >> 4 : 0;
  if (Bin(w, 32 + (lc != 0) + 2 * (uc != 0)) == 0) return cbp;
  const int x = (lc == 2) + 2 * (uc == 2);
  if (Bin(w, 32 + x) == 1) return cbp | 48;
  return cbp | (Bin(w, 36 + x) == 1 ? 32 : 16);
}

int AecDqp(Work* w) {
  if (Bin(w, 24 + (w->last_dqp != 0)) == 0) return 0;
  int n = 1;
  while (Bin(w, n == 1 ? 26 : 27) == 1) {
    if (++n >= kMaxUnary) {
      w->failed = true;
      break;
    }
  }
  // Counts alternate between the signs: 1, 2, 3, 4 become 1, -1, 2, -2.
  return (n & 1) != 0 ? (n + 1) / 2 : -(n / 2);
}

int AecMvd(Work* w, int comp, int left_mvd) {
  const int base = comp == 0 ? 40 : 46;
  const int m = left_mvd < 0 ? -left_mvd : left_mvd;
  const int k = m < 2 ? 0 : m <= 15 ? 1 : 2;
  if (Bin(w, base + k) == 0) return 0;
  int mag;
  if (Bin(w, base + 3) == 0) {
    mag = 1;
    while (mag < 8 && Bin(w, mag == 1 ? base + 4 : base + 5) == 0) ++mag;
  } else {
    int n = 0;
    while (Bypass(w) == 1) {
      if (++n >= 16) {
        w->failed = true;
        break;
      }
    }
    int v = 0;
    for (int i = 0; i < n + 3; ++i) v = (v << 1) | Bypass(w);
    // Each escape one doubles the range: none and 3 bits cover 9 to 16, one and 4 bits 17 to 32,
    // two and 5 bits 33 to 64. Magnitudes 1 to 8 are the unary case above.
    mag = 9 + v + 8 * ((1 << n) - 1);
  }
  return Bypass(w) == 1 ? -mag : mag;
}

int AecRef(Work* w, int a, int b) {
  if (Bin(w, 52 + a + 2 * b) == 1) return 0;
  int v = 1;
  while (Bin(w, v == 1 ? 56 : 57) == 0) {
    if (++v >= kMaxUnary) {
      w->failed = true;
      break;
    }
  }
  return v;
}

// ---- Residual blocks ------------------------------------------------------

enum BlockKind { kIntraLumaBlock, kInterLumaBlock, kChromaBlock, kLuma4x4Block };

// Reads the (level, run) pairs of one block; false on failure.
bool ReadPairs(Context* c, Work* w, BlockKind kind, LevelRun* pairs, int* count) {
  const bool small = kind == kLuma4x4Block;
  int n = 0;
  if (w->arithmetic != 0) {
    const int chroma = kind == kChromaBlock;
    // Each set has 67 contexts: 5 groups of 7 by largest magnitude and 32 by position. So chroma
    // starts 67 further on, and the field sets start at 58 + 2 * 67 = 192.
    const int set = (w->field != 0 ? 192 : 58) + (chroma ? 67 : 0);
    int m = 0, p = 0;
    for (int i = 0; i < 65; ++i) {
      // m is the largest magnitude so far in the block and p the position reached. Groups 0 to 3
      // follow m, 4 shares group 3, and larger ones use group 4.
      const int g = m <= 3 ? m : m == 4 ? 3 : 4;
      const int a = 7 * g;
      int zeros = 0;
      for (;;) {
        int bin;
        if (zeros == 0) {
          if (m == 0) {
            bin = Bin(w, set + a + 1);
          } else {
            const int pos_ctx = set + 35 + 16 * (p >> 5) + ((p >> 1) & 15);
            bin = w->aec.DecodeMixed(&w->ctx[set + a], &w->ctx[pos_ctx]);
          }
        } else if (zeros == 1) {
          bin = Bin(w, m > 0 ? set + a + 1 : set + a + 2);
        } else {
          bin = Bin(w, set + a + 2);
        }
        if (bin == 1) break;
        if (++zeros >= kMaxUnary) return false;
      }
      // The first pair cannot be the end mark, so its count is one lower than the magnitude: no
      // zeros mean 1. From then on p is at least 1, the count is the magnitude itself, and 0 ends
      // the block.
      const int mag = zeros + (p == 0 ? 1 : 0);
      if (mag == 0) break;
      const bool negative = Bypass(w) == 1;
      const int e = mag == 1 ? 1 : 0;
      int run = 0;
      // Runs after magnitude 1 use contexts 3 and 4 of the group, after larger ones 5 and 6.
      while (Bin(w, run == 0 ? set + a + 5 - 2 * e : set + a + 6 - 2 * e) == 0) {
        if (++run > 64) return false;
      }
      pairs[n++] = {negative ? -mag : mag, run};
      m = std::max(m, mag);
      p = std::min(p + run + 1, small ? 15 : 63);
    }
    *count = n;
    return !w->failed;
  }
  const VlcTable* set = kind == kInterLumaBlock ? kInterLuma
                        : kind == kChromaBlock  ? kChroma
                                                : kIntraLuma;
  const int tables = kind == kChromaBlock ? 5 : 7;
  const int escape_order = kind == kIntraLumaBlock || kind == kLuma4x4Block ? 1 : 0;
  int t = 0;
  BitReader* r = &c->reader;
  for (int i = 0; i < 65; ++i) {
    const VlcTable& tab = set[t];
    const uint32_t code = r->UeK(tab.order);
    if (code == 0xFFFFFFFFu) return false;
    if (code < 59) {
      const int8_t* e = tab.entry[code];
      // Table codes give level, run and how far to move on among the tables, stopping at the last;
      // level 0 ends the block.
      if (e[0] == 0) break;
      pairs[n++] = {e[0], e[1]};
      t = std::min(t + e[2], tables - 1);
      continue;
    }
    // Escape codes pack run and sign: 59 is run 0 negative, 60 run 0 positive, 61 run 1 negative.
    // The magnitude follows as a separate code, raised by the table's offset for that run, or by 1
    // for runs at or beyond tab.runs.
    const uint32_t run = (code - 59) >> 1;
    if (run > 63) return false;
    const uint32_t esc = r->UeK(escape_order);
    if (esc > 0xFFFF) return false;
    const int mag = int(esc) + (int(run) < tab.runs ? tab.offset[run] : 1);
    pairs[n++] = {(code & 1) != 0 ? -mag : mag, int(run)};
    while (t < tables - 1 && set[t].limit < mag) ++t;
    if (Past(c, w)) return false;
  }
  *count = n;
  return true;
}

// Decodes one block's residual into w->coef (dequantised, raster).
bool ReadBlock(Context* c, Work* w, BlockKind kind, int qp) {
  LevelRun pairs[66];
  int n = 0;
  if (!ReadPairs(c, w, kind, pairs, &n)) return false;
  return PlaceCoefficients(pairs, n, kind == kLuma4x4Block, w->field != 0, qp, w->coef);
}

// ---- Intra prediction edges ---------------------------------------------

// Whether luma sample (x, y) relative to the macroblock (x or y may be
// negative or beyond) is available for the prediction of a block whose
// decode index is `order` (4x4 units: index within z-ordered 8x8 blocks).
int Decode4x4Order(int x4, int y4) {
  // Column 2, row 1 lies in the second 8x8 block: (0 * 2 + 1) * 4 + 1 * 2 + 0 = 6.
  return ((y4 >> 1) * 2 + (x4 >> 1)) * 4 + (y4 & 1) * 2 + (x4 & 1);
}

bool SampleAvailable(const Work* w, int x, int y, int cur_order, int unit) {
  if (y < 0) {
    if (x < 0) return (w->avail & kD) != 0;
    if (x < 16) return (w->avail & kB) != 0;
    return x < 32 && (w->avail & kC) != 0;
  }
  if (x < 0) return y < 16 && (w->avail & kA) != 0;
  if (x >= 16 || y >= 16) return false;
  if (unit == 8) {
    const int o = (y / 8) * 2 + x / 8;
    return o * 4 < cur_order;
  }
  // Inside the macroblock a sample can be used if its block was decoded earlier. For the 4x4 block
  // at (4, 4), order 3, the sample to its upper right at (8, 3) belongs to block 4 and is not
  // ready.
  return Decode4x4Order(x / 4, y / 4) < cur_order;
}

// Builds the top and left edges (corner at 0) of an n x n luma block at
// (bx, by) inside the macroblock.
void LumaEdges(const Work* w, const uint8_t* mb, int bx, int by, int n, int order, uint8_t* top,
               uint8_t* left) {
  const int s = w->stride;
  const int unit = n;
  const bool has_top = SampleAvailable(w, bx, by - 1, order, unit);
  const bool has_left = SampleAvailable(w, bx - 1, by, order, unit);
  if (has_top) {
    // Index 0 is the corner, 1 to n touch the block, n + 1 to 2n run past it and 2n + 1 repeats
    // the last, so an 8x8 block needs 18 entries. Where the samples past the block are not ready,
    // the last touching one is repeated.
    for (int i = 0; i < n; ++i) top[1 + i] = mb[(by - 1) * s + bx + i];
    const bool right = SampleAvailable(w, bx + n, by - 1, order, unit);
    for (int i = 0; i < n; ++i) top[1 + n + i] = right ? mb[(by - 1) * s + bx + n + i] : top[n];
  } else {
    memset(top + 1, 128, size_t(2 * n));
  }
  top[2 * n + 1] = top[2 * n];
  if (has_left) {
    for (int i = 0; i < n; ++i) left[1 + i] = mb[(by + i) * s + bx - 1];
    const bool below = SampleAvailable(w, bx - 1, by + n, order, unit);
    for (int i = 0; i < n; ++i) left[1 + n + i] = below ? mb[(by + n + i) * s + bx - 1] : left[n];
  } else {
    memset(left + 1, 128, size_t(2 * n));
  }
  left[2 * n + 1] = left[2 * n];
  int corner = 128;
  if (SampleAvailable(w, bx - 1, by - 1, order, unit)) {
    corner = mb[(by - 1) * s + bx - 1];
  } else if (has_top && has_left) {
    corner = (top[1] + left[1] + 1) >> 1;
  } else if (has_top) {
    corner = top[1];
  } else if (has_left) {
    corner = left[1];
  }
  top[0] = left[0] = uint8_t(corner);
}

void ChromaEdges(const Work* w, const uint8_t* mb, int comp, uint8_t* top, uint8_t* left) {
  const int s = w->stride;
  const bool a = (w->avail & kA) != 0, b = (w->avail & kB) != 0;
  if (b) {
    // Cb and Cr alternate in the plane, so samples are 2 bytes apart and comp picks the component.
    // Only one entry past the 8 is built per side.
    for (int i = 0; i < 8; ++i) top[1 + i] = mb[-s + 2 * i + comp];
    top[9] = (w->avail & kC) != 0 ? mb[-s + 16 + comp] : top[8];
  } else {
    memset(top + 1, 128, 9);
  }
  if (a) {
    for (int i = 0; i < 8; ++i) left[1 + i] = mb[i * s - 2 + comp];
  } else {
    memset(left + 1, 128, 8);
  }
  left[9] = left[8];
  int corner = 128;
  if ((w->avail & kD) != 0) {
    corner = mb[-s - 2 + comp];
  } else if (a && b) {
    corner = (top[1] + left[1] + 1) >> 1;
  } else if (b) {
    corner = top[1];
  } else if (a) {
    corner = left[1];
  }
  top[0] = left[0] = uint8_t(corner);
}

// Maps a predictor through the edge fallbacks; -1 fails.
int LumaPredictor(int mode, bool left_edge, bool top_edge, uint8_t avail) {
  int m = mode;
  // The two fallbacks chain: mode 2 without left becomes 6, and without top as well 7. Mode 0
  // without top gives -1. Only blocks on the macroblock's own left or top border are affected,
  // since further inside the samples to the left and above have been decoded already.
  if (left_edge && (avail & kA) == 0) m = kLumaNoLeft[m];
  if (m >= 0 && top_edge && (avail & kB) == 0) m = kLumaNoTop[m];
  return m;
}

// ---- Upsampling ---------------------------------------------------------

void UpsampleMb(Work* w) {
  const int s = w->stride, bs = w->base_stride;
  uint8_t* dl = w->luma + (w->mby * 16) * s + w->mbx * 16;
  const uint8_t* sl = w->base_luma + (w->mby * 8) * bs + w->mbx * 8;
  Upsample(sl, bs, dl, s, false);
  if (w->mono == 0) {
    uint8_t* dc = w->chroma + (w->mby * 8) * s + w->mbx * 16;
    const uint8_t* sc = w->base_chroma + (w->mby * 4) * bs + w->mbx * 8;
    Upsample(sc, bs, dc, s, true);
  }
}

// ---- Intra macroblock -------------------------------------------------------

int NeighbourMode(const Work* w, const int8_t* modes, int x4, int y4) {
  if (x4 < 0) {
    const MbInfo* a = (w->avail & kA) != 0 ? &w->info[w->addr - 1] : nullptr;
    return a != nullptr ? a->modes[y4 * 4 + 3] : -1;
  }
  if (y4 < 0) {
    const MbInfo* b = (w->avail & kB) != 0 ? &w->info[w->addr - w->mbw] : nullptr;
    return b != nullptr ? b->modes[12 + x4] : -1;
  }
  return modes[y4 * 4 + x4];
}

bool ReadQpDelta(Context* c, Work* w, int cbp) {
  if (cbp == 0) {
    // No coefficients means no delta in the stream, and the next delta's context starts from 0.
    w->last_dqp = 0;
    return true;
  }
  if (w->fixed_qp != 0) return true;
  int delta;
  if (w->arithmetic != 0) {
    delta = AecDqp(w);
    w->last_dqp = delta;
  } else {
    delta = c->reader.Se();
    if (delta == INT32_MIN) return false;
  }
  // Added in 64 bits, since an Exp-Golomb delta can be close to the 32-bit limits. The sum stays
  // in w->qp as the base for the next delta.
  const int64_t qp = int64_t{w->qp} + delta;
  // QPs outside the tables fail the macroblock.
  if (qp < 0 || qp > 55) return false;
  w->qp = int32_t(qp);
  return true;
}

int CbpFromCode(const Work* w, uint32_t code, bool intra) {
  if (w->mono != 0) {
    if (code > 15) return -1;
    return intra ? kCbpLumaIntra[code] : kCbpLumaInter[code];
  }
  if (code > 63) return -1;
  return intra ? kCbpIntra[code] : kCbpInter[code];
}

bool ChromaResidual(Context* c, Work* w, int cbp) {
  const int cqp = ChromaQp(c, w, w->qp);
  for (int comp = 0; comp < 2; ++comp) {
    if ((cbp & (16 << comp)) == 0) continue;
    if (!ReadBlock(c, w, kChromaBlock, cqp)) return false;
    Idct8Residual(w->chroma_res[comp], w->coef);
  }
  uint8_t* dst = w->chroma + (w->mby * 8) * w->stride + w->mbx * 16;
  if ((cbp & 48) != 0) {
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        uint8_t* d = dst + y * w->stride + 2 * x;
        d[0] = Clip255(d[0] + w->chroma_res[0][8 * y + x]);
        d[1] = Clip255(d[1] + w->chroma_res[1][8 * y + x]);
      }
    }
    // Cleared so that a component without coefficients adds zeros in a later macroblock that codes
    // only the other one.
    memset(w->chroma_res, 0, sizeof w->chroma_res);
  }
  return true;
}

bool DecodeIntra(Context* c, Work* w, int type_value) {
  MbInfo* mb = w->cur;
  BitReader* r = &c->reader;
  int v = type_value;
  if (v < 0) v = w->arithmetic != 0 ? AecMbType(w) : int(std::min<uint32_t>(r->Ue(), 1000));
  const bool intra4 = v == 0;
  int cbp = -1;
  if (!intra4 && w->arithmetic == 0) {
    // An 8x8 type carries the coefficient pattern in itself, as type minus 1; a 4x4 type reads it
    // after the modes.
    cbp = CbpFromCode(w, uint32_t(v - 1), true);
    if (cbp < 0) return false;
  }
  int inter_layer = 0;
  if (w->enh != 0) inter_layer = w->arithmetic != 0 ? AecInterLayer(w) : int(r->Get(1));
  int8_t modes[16];
  const int blocks = intra4 ? 16 : 4;
  if (inter_layer != 0) {
    for (int i = 0; i < 16; ++i) {
      // Upsampled macroblocks carry no modes in the stream. They still get derived ones, because
      // later macroblocks predict their modes from them.
      const int l = NeighbourMode(w, modes, (i & 3) - 1, i >> 2);
      const int u = NeighbourMode(w, modes, i & 3, (i >> 2) - 1);
      modes[i] = int8_t(l < 0 || u < 0 ? 2 : std::min(l, u));
    }
  } else {
    for (int i = 0; i < blocks; ++i) {
      int x4, y4, size;
      if (intra4) {
        const int b8 = i >> 2, s4 = i & 3;
        x4 = (b8 & 1) * 2 + (s4 & 1);
        y4 = (b8 >> 1) * 2 + (s4 >> 1);
        size = 1;
      } else {
        x4 = (i & 1) * 2;
        y4 = (i >> 1) * 2;
        size = 2;
      }
      const int l = NeighbourMode(w, modes, x4 - 1, y4);
      const int u = NeighbourMode(w, modes, x4, y4 - 1);
      const int pred = l < 0 || u < 0 ? 2 : std::min(l, u);
      int mode;
      const int flag = w->arithmetic != 0 ? Bin(w, 20) : int(r->Get(1));
      if (flag != 0) {
        mode = pred;
      } else {
        const int rem = w->arithmetic != 0 ? AecRemainder(w) : int(r->Get(2));
        // The remainder leaves out the predicted mode, which the flag would have signalled: with
        // prediction 2, remainders 0, 1, 2, 3 give modes 0, 1, 3, 4.
        mode = rem < pred ? rem : rem + 1;
      }
      if (mode > 4) return false;
      for (int dy = 0; dy < size; ++dy) {
        for (int dx = 0; dx < size; ++dx) modes[(y4 + dy) * 4 + x4 + dx] = int8_t(mode);
      }
    }
  }
  int chroma_mode = 0;
  if (w->mono == 0 && inter_layer == 0) {
    if (w->arithmetic != 0) {
      chroma_mode = AecChromaMode(w);
    } else {
      const uint32_t m = r->Ue();
      if (m > 3) return false;
      chroma_mode = int(m);
    }
  }
  const MbInfo* left = Neighbour(w, kA);
  const MbInfo* up = Neighbour(w, kB);
  if (w->arithmetic != 0) {
    cbp = AecCbp(w, left != nullptr ? left->cbp : -1, up != nullptr ? up->cbp : -1);
    if (w->mono != 0) cbp &= 15;
  } else if (intra4) {
    cbp = CbpFromCode(w, r->Ue(), true);
    if (cbp < 0) return false;
  }
  uint8_t sub[4] = {15, 15, 15, 15};
  if (intra4) {
    for (int b = 0; b < 4; ++b) {
      sub[b] = 0;
      if ((cbp & 1 << b) == 0) continue;
      if (w->arithmetic != 0) {
        // Each coded 8x8 block has its own pattern of four 4x4 blocks. AecCbp also consumes its
        // chroma bins here, which the mask drops.
        sub[b] = uint8_t(AecCbp(w, -1, -1) & 15);
      } else {
        const uint32_t code = r->Ue();
        if (code > 15) return false;
        sub[b] = kCbpLumaIntra[code];
      }
    }
  }
  // The arithmetic readers only raise the failed flag and still return a value, so the flag is
  // tested here before anything is stored or predicted.
  if (!ReadQpDelta(c, w, cbp) || w->failed) return false;
  mb->type = 1;
  mb->intra4 = intra4 ? 1 : 0;
  mb->cbp = uint8_t(cbp);
  memcpy(mb->sub_cbp, sub, 4);
  memcpy(mb->modes, modes, 16);
  mb->chroma_mode = int8_t(chroma_mode);
  mb->qp = int8_t(w->qp);

  // Reconstruction.
  const int s = w->stride;
  uint8_t* luma = w->luma + (w->mby * 16) * s + w->mbx * 16;
  if (inter_layer != 0) UpsampleMb(w);
  uint8_t top[34], lft[34];
  // Prediction and residual go block by block, because the next block's edges read the samples
  // just finished.
  for (int b = 0; b < 4; ++b) {
    const int bx = (b & 1) * 8, by = (b >> 1) * 8;
    if (intra4) {
      for (int k = 0; k < 4; ++k) {
        const int x = bx + (k & 1) * 4, y = by + (k >> 1) * 4;
        if (inter_layer == 0) {
          const int order = b * 4 + k;
          LumaEdges(w, luma, x, y, 4, order, top, lft);
          const int m = LumaPredictor(modes[(y / 4) * 4 + x / 4], x == 0, y == 0, w->avail);
          if (m < 0) return false;
          IntraLuma(m, 4, top, lft, luma + y * s + x, s);
        }
        if ((sub[b] & 1 << k) != 0) {
          if (!ReadBlock(c, w, kLuma4x4Block, w->qp)) return false;
          Idct4Add(luma + y * s + x, s, w->coef);
        }
      }
    } else {
      if (inter_layer == 0) {
        LumaEdges(w, luma, bx, by, 8, b * 4, top, lft);
        const int m = LumaPredictor(modes[(by / 4) * 4 + bx / 4], bx == 0, by == 0, w->avail);
        if (m < 0) return false;
        IntraLuma(m, 8, top, lft, luma + by * s + bx, s);
      }
      if ((cbp & 1 << b) != 0) {
        if (!ReadBlock(c, w, kIntraLumaBlock, w->qp)) return false;
        Idct8Add(luma + by * s + bx, s, w->coef);
      }
    }
  }
  if (w->mono == 0) {
    uint8_t* chroma = w->chroma + (w->mby * 8) * s + w->mbx * 16;
    if (inter_layer == 0) {
      int m = chroma_mode;
      if ((w->avail & kA) == 0) m = kChromaNoLeft[m];
      if (m >= 0 && (w->avail & kB) == 0) m = kChromaNoTop[m];
      if (m < 0) return false;
      for (int comp = 0; comp < 2; ++comp) {
        ChromaEdges(w, chroma, comp, top, lft);
        IntraChroma(m, top, lft, chroma + comp, s);
      }
    }
    if (!ChromaResidual(c, w, cbp)) return false;
  }
  for (int i = 0; i < 4; ++i) {
    // -2 marks intra, different from the -1 of an unavailable block: neither supplies a vector,
    // but only -1 triggers the above-left substitute and the zero skip vector in PredictMv.
    mb->ref[i] = -2;
    mb->mv[i][0] = mb->mv[i][1] = 0;
    mb->mvd[i][0] = mb->mvd[i][1] = 0;
    mb->dist[i] = 1;
  }
  return true;
}

// ---- Motion ---------------------------------------------------------------

struct Motion {
  int mx, my, ref, dist;
};

// The motion entry of 8x8 block (bx, by) relative to the macroblock; ref -1
// for none.
Motion BlockMotion(const Work* w, const MbInfo* cur, const bool* set, int bx, int by) {
  const MbInfo* mb = nullptr;
  int blk = 0;
  if (bx >= 0 && bx < 2 && by >= 0 && by < 2) {
    blk = by * 2 + bx;
    if (!set[blk]) return {0, 0, -1, 0};
    mb = cur;
  } else if (by < 0) {
    if (bx < 0) {
      if ((w->avail & kD) == 0) return {0, 0, -1, 0};
      mb = &w->info[w->addr - w->mbw - 1];
      // Blocks are numbered 0 1 over 2 3, so the neighbours touch with 3 (above left), 2 or 3
      // (above), 2 (above right) and 1 or 3 (left).
      blk = 3;
    } else if (bx < 2) {
      if ((w->avail & kB) == 0) return {0, 0, -1, 0};
      mb = &w->info[w->addr - w->mbw];
      blk = 2 + bx;
    } else {
      if ((w->avail & kC) == 0) return {0, 0, -1, 0};
      mb = &w->info[w->addr - w->mbw + 1];
      blk = 2;
    }
  } else if (bx < 0 && by < 2) {
    if ((w->avail & kA) == 0) return {0, 0, -1, 0};
    mb = &w->info[w->addr - 1];
    blk = by * 2 + 1;
  } else {
    return {0, 0, -1, 0};
  }
  return {mb->mv[blk][0], mb->mv[blk][1], mb->ref[blk], mb->dist[blk]};
}

enum PartKind { kPart16x16, kPartUpper, kPartLower, kPartLeft, kPartRight, kPart8x8, kPartSkip };

int32_t ScaleComponent(int64_t d, int64_t s, int32_t v) {
  // s is 512 divided by the neighbour's distance, and the shift by 9 undoes that. With d 2 and
  // distance 4, s is 128 and 3 gives (768 + 256) >> 9 = 2, while -3 gives (-768 - 1 + 256) >> 9 =
  // -2: the sign term rounds halves away from zero.
  const int64_t sign = v < 0 ? -1 : 0;
  return int32_t((d * s * v + sign + 256) >> 9);
}

void PredictMv(const Work* w, const MbInfo* cur, const bool* set, PartKind kind, int x0, int y0,
               int w8, int ref, int* px, int* py) {
  const Motion a = BlockMotion(w, cur, set, x0 - 1, y0);
  const Motion b = BlockMotion(w, cur, set, x0, y0 - 1);
  Motion cc = BlockMotion(w, cur, set, x0 + w8, y0 - 1);
  if (cc.ref == -1) cc = BlockMotion(w, cur, set, x0 - 1, y0 - 1);
  *px = *py = 0;
  if (kind == kPartSkip && a.ref == -1 && b.ref == -1) return;
  const int na = a.ref >= 0, nb = b.ref >= 0, nc = cc.ref >= 0;
  // A single inter neighbour is taken as it is, without scaling by distance.
  if (na + nb + nc == 1) {
    const Motion& m = na ? a : nb ? b : cc;
    *px = m.mx;
    *py = m.my;
    return;
  }
  const Motion* dir = nullptr;
  // Two-part shapes prefer the neighbour along their side, but only with the same reference;
  // otherwise they go on to the median.
  if (kind == kPartLower || kind == kPartLeft) dir = &a;
  if (kind == kPartUpper) dir = &b;
  if (kind == kPartRight) dir = &cc;
  if (dir != nullptr && dir->ref == ref) {
    *px = dir->mx;
    *py = dir->my;
    return;
  }
  const int64_t dcur = w->refs[ref].dist;
  const int o = w->second != 0 ? -2 : 2;
  int sx[3], sy[3];
  const Motion* ms[3] = {&a, &b, &cc};
  for (int i = 0; i < 3; ++i) {
    const Motion& m = *ms[i];
    // A neighbour without a reference has a zero vector, so its 512 has no effect on x; a zero
    // distance gives scale 0 instead of a division by zero.
    const int64_t s = m.ref >= 0 ? (m.dist != 0 ? 512 / m.dist : 0) : 512;
    int vy = m.my;
    const int32_t sign_src = vy;
    // In fields, references 0 and 2 shift the vertical part by 2 before scaling, and the shift is
    // taken back afterwards when the current reference is one of them. The rounding sign comes
    // from the unshifted value.
    if (w->field != 0 && (m.ref == 0 || m.ref == 2)) vy += o;
    sx[i] = ScaleComponent(dcur, s, m.mx);
    const int64_t sgn = sign_src < 0 ? -1 : 0;
    sy[i] = int32_t((dcur * s * vy + sgn + 256) >> 9);
    if (w->field != 0 && (ref == 0 || ref == 2) && m.ref >= 0) sy[i] -= o;
  }
  auto dist = [&](int i, int j) { return std::abs(sx[i] - sx[j]) + std::abs(sy[i] - sy[j]); };
  const int dab = dist(0, 1), dbc = dist(1, 2), dca = dist(2, 0);
  // The result is one whole vector, not a median per component: the middle of the three distances
  // names a pair, and the vector outside that pair wins. Distances ab 4, bc 10, ca 6 have middle
  // 6, so b is taken.
  const int med = std::max(std::min(dab, dbc), std::min(std::max(dab, dbc), dca));
  int pick = 1;
  if (med == dab) {
    pick = 2;
  } else if (med == dbc) {
    pick = 0;
  }
  *px = sx[pick];
  *py = sy[pick];
}

// Predicts an n x n block at luma (x, y) of the layer from reference `ref`.
void MotionCompensate(Work* w, int x, int y, int n, int mvx, int mvy, int ref) {
  // The position is clamped so that the block's last sample is at most column width + 28 and row
  // height + 16 for both sizes: 13 + 15 or 21 + 7, and 1 + 15 or 9 + 7. This relies on references
  // having the border that PadPicture adds. The vector stored in MbInfo is not changed.
  const int lo_x = -30, hi_x = w->width + (n == 16 ? 13 : 21);
  const int lo_y = -18, hi_y = w->height + (n == 16 ? 1 : 9);
  int64_t qx = int64_t{x} * 4 + mvx, qy = int64_t{y} * 4 + mvy;
  if (qx < lo_x * 4) qx = lo_x * 4;
  if (qx > hi_x * 4) qx = hi_x * 4;
  if (qy < lo_y * 4) qy = lo_y * 4;
  if (qy > hi_y * 4) qy = hi_y * 4;
  const int cx = int(qx - int64_t{x} * 4), cy = int(qy - int64_t{y} * 4);
  const int s = w->stride;
  const Reference& r = w->refs[ref];
  // Shift and mask split a negative vector correctly: -5 is -2 whole samples and 3 quarters.
  // Chroma reads the same number in eighths.
  LumaMc(w->luma + y * s + x, r.luma + (y + (cy >> 2)) * s + x + (cx >> 2), s, n, cx & 3, cy & 3,
         false);
  if (w->mono != 0) return;
  const int cxp = x / 2, cyp = y / 2;
  ChromaMc(w->chroma + cyp * s + 2 * cxp, r.chroma + (cyp + (cy >> 3)) * s + 2 * (cxp + (cx >> 3)),
           s, n / 2, cx & 7, cy & 7, false);
}

bool DecodeInter(Context* c, Work* w, int type) {
  MbInfo* mb = w->cur;
  BitReader* r = &c->reader;
  const MbInfo* left = Neighbour(w, kA);
  const MbInfo* up = Neighbour(w, kB);
  // Partitions: first 8x8 block, width and height in 8x8 blocks, kind.
  struct Part {
    int x0, y0, w8, h8;
    PartKind kind;
  };
  Part parts[4];
  int count = 0;
  switch (type) {
    case 2:
      parts[count++] = {0, 0, 2, 2, kPart16x16};
      break;
    case 3:
      parts[count++] = {0, 0, 2, 1, kPartUpper};
      parts[count++] = {0, 1, 2, 1, kPartLower};
      break;
    case 4:
      parts[count++] = {0, 0, 1, 2, kPartLeft};
      parts[count++] = {1, 0, 1, 2, kPartRight};
      break;
    case 5:
      for (int b = 0; b < 4; ++b) parts[count++] = {b & 1, b >> 1, 1, 1, kPart8x8};
      break;
    default:
      parts[count++] = {0, 0, 2, 2, kPartSkip};
      break;
  }
  int refs[4] = {0, 0, 0, 0};
  int8_t blk_ref[4] = {0, 0, 0, 0};
  if (type != 6 && w->single_ref == 0) {
    for (int i = 0; i < count; ++i) {
      const Part& p = parts[i];
      int v;
      if (w->arithmetic != 0) {
        // Neighbour blocks left of and above the partition's first block.
        auto ref_of = [&](int bx, int by) -> int {
          if (bx >= 0 && by >= 0) return blk_ref[by * 2 + bx];
          if (bx < 0) return left != nullptr ? left->ref[by * 2 + 1] : 0;
          return up != nullptr ? up->ref[2 + bx] : 0;
        };
        const int a = ref_of(p.x0 - 1, p.y0) > 0, b = ref_of(p.x0, p.y0 - 1) > 0;
        v = AecRef(w, a, b);
      } else {
        v = int(r->Get(w->ref_bits));
      }
      if (v >= w->nref) return false;
      refs[i] = v;
      for (int dy = 0; dy < p.h8; ++dy) {
        for (int dx = 0; dx < p.w8; ++dx) blk_ref[(p.y0 + dy) * 2 + p.x0 + dx] = int8_t(v);
      }
    }
  }
  bool set[4] = {false, false, false, false};
  for (int i = 0; i < count; ++i) {
    const Part& p = parts[i];
    int px, py;
    // Each part's motion is stored before the next part is predicted, as BlockMotion reads it for
    // the later ones.
    PredictMv(w, mb, set, p.kind, p.x0, p.y0, p.w8, refs[i], &px, &py);
    int dx = 0, dy = 0;
    if (type != 6) {
      if (w->arithmetic != 0) {
        auto left_mvd = [&](int comp) -> int {
          // The context comes from the block to the left: column 0 of this macroblock for a
          // right-hand part, otherwise the left macroblock's right column, with 0 for a skipped
          // one.
          if (p.x0 > 0) return mb->mvd[p.y0 * 2][comp];
          if (left == nullptr || left->skip != 0) return 0;
          return left->mvd[p.y0 * 2 + 1][comp];
        };
        dx = AecMvd(w, 0, left_mvd(0));
        dy = AecMvd(w, 1, left_mvd(1));
      } else {
        dx = r->Se();
        dy = r->Se();
        if (dx == INT32_MIN || dy == INT32_MIN) return false;
      }
    }
    const int mx = std::clamp(px + dx, -32768, 32767), my = std::clamp(py + dy, -32768, 32767);
    for (int y = 0; y < p.h8; ++y) {
      for (int x = 0; x < p.w8; ++x) {
        const int blk = (p.y0 + y) * 2 + p.x0 + x;
        mb->mv[blk][0] = int16_t(mx);
        mb->mv[blk][1] = int16_t(my);
        mb->mvd[blk][0] = int16_t(std::clamp(dx, -32768, 32767));
        mb->mvd[blk][1] = int16_t(std::clamp(dy, -32768, 32767));
        mb->ref[blk] = int8_t(refs[i]);
        mb->dist[blk] = int16_t(w->refs[refs[i]].dist);
        set[blk] = true;
      }
    }
  }
  if (w->failed) return false;
  // Prediction.
  const int x = w->mbx * 16, y = w->mby * 16;
  if (type == 2) {
    MotionCompensate(w, x, y, 16, mb->mv[0][0], mb->mv[0][1], mb->ref[0]);
  } else {
    for (int b = 0; b < 4; ++b) {
      MotionCompensate(w, x + (b & 1) * 8, y + (b >> 1) * 8, 8, mb->mv[b][0], mb->mv[b][1],
                       mb->ref[b]);
    }
  }
  // Later intra macroblocks predict their modes from these, so an inter macroblock counts as mode
  // 2.
  memset(mb->modes, 2, sizeof mb->modes);
  mb->type = uint8_t(type);
  mb->intra4 = 0;
  mb->chroma_mode = 0;
  mb->skip = type == 6 ? 1 : 0;
  memset(mb->sub_cbp, 15, 4);
  if (type == 6) {
    mb->cbp = 0;
    mb->qp = int8_t(w->qp);
    w->last_dqp = 0;
    return true;
  }
  int cbp;
  if (w->arithmetic != 0) {
    cbp = AecCbp(w, left != nullptr ? left->cbp : -1, up != nullptr ? up->cbp : -1);
    if (w->mono != 0) cbp &= 15;
  } else {
    cbp = CbpFromCode(w, r->Ue(), false);
    if (cbp < 0) return false;
  }
  if (!ReadQpDelta(c, w, cbp) || w->failed) return false;
  mb->cbp = uint8_t(cbp);
  mb->qp = int8_t(w->qp);
  const int s = w->stride;
  uint8_t* luma = w->luma + y * s + x;
  for (int b = 0; b < 4; ++b) {
    if ((cbp & 1 << b) == 0) continue;
    if (!ReadBlock(c, w, kInterLumaBlock, w->qp)) return false;
    Idct8Add(luma + (b >> 1) * 8 * s + (b & 1) * 8, s, w->coef);
  }
  if (w->mono == 0 && !ChromaResidual(c, w, cbp)) return false;
  return true;
}

// A background macroblock that is not coded.
void BackgroundMb(Work* w) {
  const int s = w->stride;
  // Enhancement frames take the background from the enlarged base layer. Otherwise it is copied
  // without motion from a reference, the one at index 1 for a field that has it and index 0 in the
  // other cases.
  if (w->enh != 0 && w->field == 0) {
    UpsampleMb(w);
    return;
  }
  // Slices set their references afresh: an unset one is null.
  const Reference& r = w->refs[w->field != 0 && w->refs[1].luma != nullptr ? 1 : 0];
  if (r.luma == nullptr) return;
  const ptrdiff_t lo = ptrdiff_t(w->mby * 16) * s + w->mbx * 16;
  for (int y = 0; y < 16; ++y) memcpy(w->luma + lo + y * s, r.luma + lo + y * s, 16);
  const ptrdiff_t co = ptrdiff_t(w->mby * 8) * s + w->mbx * 16;
  for (int y = 0; y < 8; ++y) memcpy(w->chroma + co + y * s, r.chroma + co + y * s, 16);
}

// ---- Deblocking -----------------------------------------------------------

bool HasCoefficients(const MbInfo* mb, int blk) { return (mb->cbp & 1 << blk) != 0; }

int InterStrength(const MbInfo* p, int pb, const MbInfo* q, int qb) {
  // Strength 2 is for coefficients on either side, 1 for different references or vectors at least
  // 4 quarter samples apart, which is one whole sample, and 0 for neither.
  if (HasCoefficients(p, pb) || HasCoefficients(q, qb)) return 2;
  if (p->ref[pb] != q->ref[qb]) return 1;
  if (std::abs(p->mv[pb][0] - q->mv[qb][0]) >= 4 || std::abs(p->mv[pb][1] - q->mv[qb][1]) >= 4) {
    return 1;
  }
  return 0;
}

void DeblockMb(Context* c, Work* w, int32_t addr) {
  MbInfo* q = &w->info[addr];
  const int mbx = addr % w->mbw, mby = addr / w->mbw;
  const int s = w->stride;
  uint8_t* luma = w->luma + (mby * 16) * s + mbx * 16;
  uint8_t* chroma = w->chroma + (mby * 8) * s + mbx * 16;
  const bool intra = q->type == 1;
  const int d = w->depth8, cd = w->chroma_depth8;
  auto th = [&](int qp, bool chroma_edge) {
    return Thresholds(qp, w->alpha_offset, w->beta_offset, chroma_edge ? cd : d);
  };
  const int qp = q->qp, cqp = ChromaQp(c, w, qp);
  const bool fixed = w->fixed_qp != 0;
  const int slice_cqp = ChromaQp(c, w, w->qp);
  auto mb_edge = [&](const MbInfo* p, bool vertical) {
    int bs[2];
    for (int k = 0; k < 2; ++k) {
      if (intra || p->type == 1) {
        bs[k] = 3;
      } else if (vertical) {
        bs[k] = InterStrength(p, k * 2 + 1, q, k * 2);
      } else {
        bs[k] = InterStrength(p, 2 + k, q, k);
      }
    }
    if (bs[0] == 0 && bs[1] == 0) return;
    // The edge uses the rounded mean of both QPs, so 30 and 33 give 32; chroma averages after
    // mapping each through ChromaQp. With a fixed QP the slice's value stands for both.
    const int lq = fixed ? w->qp : (p->qp + qp + 1) >> 1;
    const int pc = ChromaQp(c, w, p->qp);
    const int cq = fixed ? slice_cqp : (pc + cqp + 1) >> 1;
    const EdgeThresholds tl = th(lq, false), tc = th(cq, true);
    for (int k = 0; k < 2; ++k) {
      const int strength = bs[0] == 3 ? 3 : bs[k];
      if (vertical) {
        FilterLuma(luma + k * 8 * s, 1, s, strength, tl, d);
      } else {
        FilterLuma(luma + k * 8, s, 1, strength, tl, d);
      }
    }
    if (w->mono != 0) return;
    for (int k = 0; k < 2; ++k) {
      const int strength = bs[0] == 3 ? 3 : bs[k];
      if (vertical) {
        FilterChroma(chroma + k * 4 * s, 2, s, strength, tc, cd);
      } else {
        FilterChroma(chroma + k * 8, s, 2, strength, tc, cd);
      }
    }
  };
  const int own = fixed ? w->qp : qp;
  const EdgeThresholds ti = th(own, false);
  auto internal = [&](int pos, bool vertical) {
    for (int k = 0; k < 2; ++k) {
      int strength;
      if (intra) {
        // Inside a macroblock intra edges get 2, one below the 3 at its border, and inter ones are
        // compared only at the middle, position 8.
        strength = 2;
      } else if (pos != 8) {
        strength = 0;
      } else if (vertical) {
        strength = InterStrength(q, k * 2, q, k * 2 + 1);
      } else {
        strength = InterStrength(q, k, q, k + 2);
      }
      if (vertical) {
        FilterLuma(luma + k * 8 * s + pos, 1, s, strength, ti, d);
      } else {
        FilterLuma(luma + pos * s + k * 8, s, 1, strength, ti, d);
      }
    }
  };
  // Outer edges follow the availability that StartMb saved, as w->avail by now belongs to the last
  // macroblock started.
  if ((q->avail & kA) != 0) mb_edge(&w->info[addr - 1], true);
  const MbInfo* upper = (q->avail & kB) != 0 ? &w->info[addr - w->mbw] : nullptr;
  // The order matters, as later edges read samples that earlier ones have changed: 4x4 macroblocks
  // do the upper edge before their inner horizontal ones, the others after.
  if (q->intra4 != 0) {
    for (int pos = 4; pos < 16; pos += 4) internal(pos, true);
    if (upper != nullptr) mb_edge(upper, false);
    for (int pos = 4; pos < 16; pos += 4) internal(pos, false);
  } else {
    internal(8, true);
    internal(8, false);
    if (upper != nullptr) mb_edge(upper, false);
  }
}

// Marks a decoded macroblock and advances.
void StartMb(Work* w, int32_t addr) {
  w->addr = addr;
  w->mbx = addr % w->mbw;
  w->mby = addr / w->mbw;
  w->avail = Availability(w, w->mbx, w->mby);
  w->cur = &w->info[addr];
  MbInfo* mb = w->cur;
  // Wiping clears what an earlier use left here; the slice id written next lets the macroblocks
  // that follow see this one as a neighbour.
  memset(mb, 0, sizeof *mb);
  mb->slice = w->slice_id;
  mb->avail = w->avail;
  mb->qp = int8_t(w->qp);
}

}  // namespace

void PadPicture(uint8_t* luma, uint8_t* chroma, int32_t stride, int32_t width, int32_t height) {
  PadPlane(luma, stride, width, height, 32, 20, 1);
  if (chroma != nullptr) PadPlane(chroma, stride, width, height / 2, 32, 10, 2);
}

// Returns 1 when the slice ends, 2 when the picture or field is complete and kSliceFailed on an
// error. Without a map it runs on from first_mb. With one it decodes only macroblocks of w->region
// and, when p_loop and background_off are set, goes on through the later regions and then fills
// the background.
int DecodeSliceData(Context* c, Work* w) {
  const int32_t total = w->mbw * w->mbh;
  const bool regions = w->map != nullptr;
  const int32_t shift = w->enh != 0 ? 2 : 0;
  int32_t addr = w->first_mb;
  int32_t last = -1;
  w->last_mb = -1;
  int32_t coded = 0;     // entries of w->order
  int32_t pending = -1;  // skip run left, -1 when one is to be read
  int result = 1;
  bool background_fill = false;
  BitReader* r = &c->reader;
  // A second field of a single-layer pair counts on from its first field;
  // every other picture or field counts from 0.
  const int32_t origin = w->second != 0 && w->enh == 0 && c->two_layer == 0 ? total : 0;
  auto region_end = [&]() -> int32_t {
    // The region counts are cumulative, as is decoded_mbs. A count of 40 base macroblocks becomes
    // 40 << 2 = 160 in the enhancement layer; a field has half.
    int32_t n = c->region_mbs[std::min(w->region_index, int32_t(kMaxRegions))];
    if (w->field != 0) n /= 2;
    return origin + (n << shift);
  };
  // Regions are listed in base-layer frame addresses: the enhancement
  // layer doubles the row and column, a field map holds the even rows.
  auto region_start = [&](int k) -> int32_t {
    const int32_t base_w = c->active_sequence->width_mbs;
    const int32_t a = c->active_pps->first_mb[k];
    const int32_t scale = w->enh != 0 ? 2 : 1;
    // With a base width of 10, address 23 is row 2, column 3; an enhancement layer 20 wide starts
    // at 4 * 20 + 6 = 86. In a field an odd row rounds up, so row 3 becomes 2.
    int32_t row = a / base_w * scale;
    if (w->field != 0) row = (row + 1) / 2;
    return row * w->mbw + a % base_w * scale;
  };
  for (;;) {
    if (addr >= total) break;
    if (regions && w->map[addr] != w->region) {
      ++addr;
      continue;
    }
    StartMb(w, addr);
    bool ok = true;
    if (background_fill) {
      BackgroundMb(w);
      // A copy is detached from the slice and left out of w->order, so it is not filtered itself,
      // but it still counts in decoded_mbs.
      w->cur->type = 0;
      w->cur->slice = 0;
    } else if (w->p_loop != 0) {
      bool skip;
      int type_value = -1;
      if (w->arithmetic != 0) {
        skip = AecSkip(w);
        if (!skip) type_value = AecMbType(w);
      } else {
        // One run precedes each coded macroblock. A run of 2 gives two skips; then pending is 0,
        // the type is read without a new run, and -1 asks for the next one.
        if (pending < 0) {
          const uint32_t run = r->Ue();
          if (run == 0xFFFFFFFFu) return kSliceFailed;
          pending = int32_t(std::min<uint32_t>(run, uint32_t(total)));
        }
        skip = pending > 0;
        if (skip) {
          --pending;
        } else {
          pending = -1;
          const uint32_t v = r->Ue();
          type_value = int(std::min<uint32_t>(v, 1000));
        }
      }
      if (skip) {
        ok = DecodeInter(c, w, 6);
      } else if (type_value < 4) {
        ok = DecodeInter(c, w, type_value + 2);
      } else {
        // Arithmetic 4 and 5 become intra types 0 and 1, as their pattern is read separately.
        // Otherwise 4 is 4x4 and from 5 on the type includes the pattern code, so 7 becomes type 3
        // with pattern code 2.
        ok = DecodeIntra(c, w, w->arithmetic != 0 ? (type_value == 4 ? 0 : 1) : type_value - 4);
      }
    } else {
      ok = DecodeIntra(c, w, -1);
    }
    // Background copies read nothing: the reader may stand past the end
    // after the arithmetic slice-end bin.
    if (!ok || w->failed || (!background_fill && Past(c, w))) {
      // Detaches the half-decoded macroblock; the ones finished before it are still filtered below
      // before the failure is returned.
      w->cur->slice = 0;
      result = kSliceFailed;
      break;
    }
    last = addr;
    // Background copies start again at address 0: the slice's end is its
    // highest macroblock, not its last one.
    w->last_mb = std::max(w->last_mb, addr);
    ++c->decoded_mbs;
    ++addr;
    if (background_fill) continue;
    if (coded < total) w->order[coded++] = last;
    bool end = false;
    if (w->arithmetic != 0) {
      end = w->aec.Decode(&w->ctx[kCtxSliceEnd], true) == 1;
    } else {
      // With skips still pending the slice goes on although the bits are used up.
      end = pending <= 0 && r->position() >= r->bits();
    }
    if (regions && c->decoded_mbs >= region_end()) {
      if (w->p_loop != 0 && w->background_off != 0 && w->region != 0) {
        // The map numbers regions from 1 and keeps 0 for the background, so index 0 is region 1.
        // After the last region the walk starts again at address 0, because background macroblocks
        // may lie anywhere.
        ++w->region_index;
        if (w->region_index >= c->active_pps->region_count) {
          background_fill = true;
          w->region = 0;
          addr = 0;
          continue;
        }
        w->region = w->region_index + 1;
        addr = region_start(w->region_index);
        continue;
      }
      break;
    }
    if (end) break;
  }
  // The slice's coded macroblocks are filtered once the slice is done, in
  // decoding order: prediction inside the slice has read unfiltered samples,
  // and edges to other slices or regions are never filtered.
  if (w->loop_filter_off == 0) {
    for (int32_t i = 0; i < coded; ++i) DeblockMb(c, w, w->order[i]);
  }
  if (result == kSliceFailed) return kSliceFailed;
  // Reaching the last address completes the picture. With regions the count can complete it too,
  // since decoding may end at another address.
  if (last == total - 1 || (regions && c->decoded_mbs >= origin + total)) {
    return 2;
  }
  return 1;
}

}  // namespace svac
