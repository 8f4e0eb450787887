// CABAC: context initialisation and the macroblock-layer syntax elements of
// slices with entropy_coding_mode_flag 1, over the engine of cabac_engine.h.
#include <cstring>

#include "bitstream.h"
#include "cabac_engine.h"
#include "cabac_tables.h"
#include "ecd.h"
#include "h264d_tables.h"
#include "residual.h"

namespace {

using Engine = CabacEngine<>;

// Loads the context into a temporary engine, pulls in six bytes and stores it back;
// H264D_CABAC_init_decoder uses it to fill the registers before the first bin.
inline void Refill(H264D_CABAC_CTX* c) {
  Engine e(c);
  e.Refill();
  e.Save(c);
}

// Bits moved into the offset register so far.
inline int64_t ConsumedBits(const H264D_CABAC_CTX* c) {
  // The engine reads ahead, so ptr alone overstates progress; the unread bits still held in value
  // are subtracted. Right after initialisation ptr is 6 bytes in and bits is 39, so 48 - 39 = 9
  // bits count as consumed, the width of the offset register.
  return static_cast<int64_t>(c->ptr - c->start) * 8 - c->bits;
}

// Refill moves ptr on by six even past the end, supplying zeros, so ptr > end is no sign of
// damage. In a 10-byte slice ptr can stand at 12 while 41 of the 80 bits are consumed. The slice
// is overrun once consumed bits exceed its size.
inline bool Overrun(const H264D_CABAC_CTX* c) {
  return ConsumedBits(c) > static_cast<int64_t>(c->end - c->start) * 8;
}

inline H264D_CABAC_CTX* Ctx(void* cur) { return static_cast<H264D_CABAC_CTX*>(cur); }

// --------------------------------------------------------------------------
// Elements.

int32_t PrepareIPCM(void* cur, H264D_MB_CTX* mb) {
  // Must follow an mb_type of 25, whose terminate bin ends arithmetic decoding. The offset
  // register has then read exactly up to the last coded bit, so rounding up to a byte skips the
  // alignment bits: 17 consumed bits put the samples at byte 3.
  H264D_CABAC_CTX* c = Ctx(cur);
  const int64_t bytes = (ConsumedBits(c) + 7) >> 3;
  const int64_t len = c->end - c->start;
  // The 384 bytes are 256 luma and two times 64 chroma samples, one byte each. Nothing is changed
  // in the context or in mb->pcm when they do not fit.
  if (bytes < 0 || bytes + 384 > len) return H264D_ERR_DAMAGED;
  const uint8_t* pcm = c->start + bytes;
  mb->pcm = pcm;
  const uint8_t* end = c->end;
  // Restarts the engine on the byte after the samples. The adapted context states are kept, but
  // start moves, so ConsumedBits and Overrun measure from the new position afterwards.
  H264D_CABAC_init_decoder(c, pcm + 384, static_cast<int32_t>(end - (pcm + 384)));
  return H264D_OK;
}

// Runs one element's bins on a local copy of the engine, whose registers
// then stay in locals between the bins (the context states are bytes: a
// store to one would otherwise reload the engine from the context), and
// stores the engine back.
template <typename F>
[[gnu::always_inline]] inline int32_t WithEngine(H264D_CABAC_CTX* c, F&& bins) {
  // Save writes back the registers alone; the context states are adapted in place through
  // c->states. Both are kept when the bins end in an error value too.
  Engine e(c);
  const int32_t r = bins(e, c->states);
  e.Save(c);
  return r;
}

// Builds mb_type 1 to 24 from the luma flag, a chroma value of 0 to 2 and a prediction mode of 0
// to 3. Luma 1, chroma 2 and mode 3 give 1 + 3 + 8 + 12 = 24. The second chroma bin exists only
// when the first is 1, so reading it unconditionally would desynchronise all later bins.
[[gnu::always_inline]] inline int DecodeI16Suffix(Engine& e, uint8_t* st, int luma_ctx, int cnz_ctx,
                                                  int c2_ctx, int m0_ctx, int m1_ctx) {
  const int luma = e.Decision(&st[luma_ctx]);
  int chroma = e.Decision(&st[cnz_ctx]);
  if (chroma) chroma += e.Decision(&st[c2_ctx]);
  int mode = e.Decision(&st[m0_ctx]) << 1;
  mode |= e.Decision(&st[m1_ctx]);
  return 1 + mode + 4 * chroma + 12 * luma;
}

// Intra mb_type inside a P or B slice (prefix already read); offset 17 or 32.
[[gnu::always_inline]] inline int DecodeIntraSuffix(Engine& e, uint8_t* st, int offset) {
  if (!e.Decision(&st[offset])) return 0;
  if (e.Terminate()) return 25;
  return DecodeI16Suffix(e, st, offset + 1, offset + 2, offset + 2, offset + 3, offset + 3);
}

// The returned number has meaning only together with *kind, which selects the numbering: 0 intra,
// 1 P, 2 B. An intra macroblock in a P or B slice is therefore reported with kind 0 and an I-slice
// number.
int32_t ParseMbType(void* cur, H264D_MB_CTX* mb, int32_t slice_type, int32_t* kind) {
  return WithEngine(Ctx(cur), [&](Engine& e, uint8_t* st) -> int32_t {
    if (slice_type == kSliceI) {
      *kind = 0;
      // types[1] is the left neighbour and types[2] the upper one. A neighbour with none of the
      // masked bits set, a zero type included, leaves the context increment unchanged.
      const int inc = ((mb->types[1] & 0x0050) != 0) + ((mb->types[2] & 0x0050) != 0);
      if (!e.Decision(&st[3 + inc])) return 0;
      if (e.Terminate()) return 25;
      return DecodeI16Suffix(e, st, 6, 7, 8, 9, 10);
    }
    if (slice_type == kSliceP) {
      if (e.Decision(&st[14])) {
        *kind = 0;
        return DecodeIntraSuffix(e, st, 17);
      }
      *kind = 1;
      // After the leading 0, bins 00 give type 0, 01 give 3, 11 give 1 and 10 give 2. State 17 is
      // shared with the first bin of the intra suffix, so both uses adapt the same probability.
      if (!e.Decision(&st[15])) return e.Decision(&st[16]) ? 3 : 0;
      return e.Decision(&st[17]) ? 1 : 2;
    }
    // A zero type is tested explicitly, since it also lacks the direct bit and would otherwise be
    // counted as a non-direct neighbour.
    const int inc = (mb->types[1] != 0 && !(mb->types[1] & MBT_DIRECT)) +
                    (mb->types[2] != 0 && !(mb->types[2] & MBT_DIRECT));
    *kind = 2;
    if (!e.Decision(&st[27 + inc])) return 0;
    if (!e.Decision(&st[30])) return 1 + e.Decision(&st[32]);
    // Four bins select among the longer codes. Values 0 to 7 map to types 3 to 10, 13 is the intra
    // prefix, and 14 and 15 are the complete codes of types 11 and 22.
    int bits = e.Decision(&st[31]) << 3;
    bits |= e.Decision(&st[32]) << 2;
    bits |= e.Decision(&st[32]) << 1;
    bits |= e.Decision(&st[32]);
    if (bits < 8) return bits + 3;
    if (bits == 13) {
      *kind = 0;
      return DecodeIntraSuffix(e, st, 32);
    }
    if (bits == 14) return 11;
    if (bits == 15) return 22;
    // Values 8 to 12 take a fifth bin and fill types 12 to 21: 8 followed by 1 becomes 17, less 4
    // is type 13.
    bits = (bits << 1) | e.Decision(&st[32]);
    return bits - 4;
  });
}

// Returns -1 when the predicted mode is to be used, otherwise the 3-bit remaining mode. Its bins
// arrive least significant first, so 1, 1, 0 means 3.
int32_t ParseIntraLumaPredMode(void* cur) {
  return WithEngine(Ctx(cur), [&](Engine& e, uint8_t* st) -> int32_t {
    if (e.Decision(&st[68])) return -1;
    int rem = e.Decision(&st[69]);
    rem |= e.Decision(&st[69]) << 1;
    rem |= e.Decision(&st[69]) << 2;
    return rem;
  });
}

// The mode is a truncated unary code: 0, 10, 110 and 111 stand for 0 to 3, so the last bin has no
// terminating zero. PCM and non-intra neighbours add nothing to the context, whatever mode is
// passed for them.
int32_t ParseIntraChromaPredMode(void* cur, H264D_MB_CTX* mb, int32_t left_mode, int32_t top_mode) {
  const uint16_t a = mb->types[1], b = mb->types[2];
  const int inc = (MbIsIntra(a) && !MbIsIPCM(a) && left_mode != 0) +
                  (MbIsIntra(b) && !MbIsIPCM(b) && top_mode != 0);
  return WithEngine(Ctx(cur), [&](Engine& e, uint8_t* st) -> int32_t {
    if (!e.Decision(&st[64 + inc])) return 0;
    if (!e.Decision(&st[67])) return 1;
    return e.Decision(&st[67]) ? 3 : 2;
  });
}

// Bounds the unary prefix, and with it the shift count, on damaged data. Starting from k = 3, a
// prefix of this length already gives sums just under 2^34, which is why the arithmetic is 64-bit.
constexpr int kMaxEgLength = 30;

// k-th order Exp-Golomb bypass suffix; -1 when it is longer than any stream
// can need.
inline int64_t ExpGolombBypass(Engine& e, int k) {
  int64_t v = 0;
  int n = 0;
  // Each 1 adds the size of the current group and doubles the next one. With k = 0, bins 1, 1, 0
  // give a base of 1 + 2 = 3 and leave two suffix bits; 01 then makes the result 4.
  while (e.Bypass()) {
    v += int64_t{1} << k;
    ++k;
    if (++n > kMaxEgLength) return -1;
  }
  int64_t suffix = 0;
  while (k-- > 0) suffix = (suffix << 1) | e.Bypass();
  return v + suffix;
}

// left and top are the neighbours' vector differences for the same component. The sum of their
// magnitudes picks the first bin's context: below 3, from 3 to 32, or above 32. Each component has
// its own seven states.
int32_t ParseMVD(void* cur, int32_t left, int32_t top, int32_t comp) {
  const int32_t sum = (left < 0 ? -left : left) + (top < 0 ? -top : top);
  const int base = comp ? 47 : 40;
  const int inc = sum < 3 ? 0 : (sum > 32 ? 2 : 1);
  return WithEngine(Ctx(cur), [&](Engine& e, uint8_t* st) -> int32_t {
    uint8_t* const ctx = &st[base];
    if (!e.Decision(&ctx[inc])) return 0;
    // Indexed by the number of ones read so far. Entry 0 is not used, because the first bin takes
    // its context from the neighbours.
    static constexpr uint8_t kInc[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
    int32_t v = 1;
    while (v < 9 && e.Decision(&ctx[kInc[v]])) ++v;
    // Nine ones exhaust the context-coded prefix and the rest follows as bypass bins. A suffix of
    // 0 and then 101 adds 5, for a magnitude of 14.
    if (v >= 9) {
      const int64_t suffix = ExpGolombBypass(e, 3);
      // Accepted magnitudes stay within 9 + 2^24, so INT32_MIN cannot be confused with a decoded
      // value.
      if (suffix < 0 || suffix > (1 << 24)) return INT32_MIN;  // damaged: refused by the caller
      v += static_cast<int32_t>(suffix);
    }
    // The mask is 0 or -1, and xor then subtract negates for -1: 5 becomes -6, then -5. A zero
    // difference has returned earlier because it carries no sign bin.
    const int32_t sign = e.BypassMask();
    return (v ^ sign) - sign;
  });
}

int32_t ParseRefIdx(void* cur, H264D_MB_CTX* mb, const int8_t* ref, const uint8_t* direct,
                    int32_t num_active, int32_t b8) {
  const bool is_b = mb->slice->slice_type == kSliceB && direct != nullptr;
  // ref points into a cache eight entries wide, so -1 is the left and -8 the upper neighbour.
  // Negative and zero indices count alike.
  int a = ref[-1] > 0, b = ref[-8] > 0;
  if (is_b) {
    // A neighbour marked 0x80 counts as index 0 even if its cached reference is larger, because
    // directly predicted indices were not coded in the stream.
    if (direct[b8 - 1] == 0x80) a = 0;
    if (direct[b8 - 3] == 0x80) b = 0;
  }
  return WithEngine(Ctx(cur), [&](Engine& e, uint8_t* st) -> int32_t {
    if (!e.Decision(&st[54 + a + 2 * b])) return 0;
    if (!e.Decision(&st[58])) return 1;
    int32_t v = 2;
    // The code is unary and has no natural end on damaged data, so it is cut off with -1 once the
    // value would pass 32.
    while (e.Decision(&st[59])) {
      if (++v > 32) return -1;
    }
    return v;
  });
}

int32_t ParseCodedBlockPattern(void* cur, H264D_MB_CTX* mb, int32_t chroma_format_idc) {
  const uint32_t left = mb->cbp_left, top = mb->cbp_top;
  return WithEngine(Ctx(cur), [&](Engine& e, uint8_t* st) -> int32_t {
    int cbp = 0;
    // Block 0: left block 1 of the left MB, upper block 2 of the upper MB.
    int a = !((left >> 1) & 1), b = !((top >> 2) & 1);
    // The context counts neighbours whose luma bit is clear, hence the negations. With left bits
    // all set and top bits all clear, a = 0 and b = 1 select state 75.
    cbp |= e.Decision(&st[73 + a + 2 * b]);
    // From here on a neighbour may be a block of this macroblock decoded just above, so the four
    // bins must stay in order: block 1 uses block 0, block 2 uses block 0, and block 3 uses blocks
    // 2 and 1.
    a = !(cbp & 1);
    b = !((top >> 3) & 1);
    cbp |= e.Decision(&st[73 + a + 2 * b]) << 1;
    a = !((left >> 3) & 1);
    b = !(cbp & 1);
    cbp |= e.Decision(&st[73 + a + 2 * b]) << 2;
    a = !((cbp >> 2) & 1);
    b = !((cbp >> 1) & 1);
    cbp |= e.Decision(&st[73 + a + 2 * b]) << 3;
    if (chroma_format_idc == 1 || chroma_format_idc == 2) {
      const int ca = ((left >> 4) & 3) != 0, cb = ((top >> 4) & 3) != 0;
      // Bits 4 and 5 hold the chroma value: 0 none, 1 DC only, 2 DC and AC. The first bin looks at
      // whether the neighbours have any chroma, the second at whether they have AC. Full luma with
      // value 2 gives 15 + 32 = 47.
      if (e.Decision(&st[77 + ca + 2 * cb])) {
        const int da = ((left >> 4) & 3) == 2, db = ((top >> 4) & 3) == 2;
        cbp |= (1 + e.Decision(&st[81 + da + 2 * db])) << 4;
      }
    }
    return cbp;
  });
}

int32_t ParseMbQpDelta(void* cur, int32_t prev_delta, int32_t* delta) {
  return WithEngine(Ctx(cur), [&](Engine& e, uint8_t* st) -> int32_t {
    // prev_delta enters the context only as zero or non-zero; its sign and size do not matter.
    if (!e.Decision(&st[60 + (prev_delta != 0)])) {
      *delta = 0;
      return H264D_OK;
    }
    int k = 1;
    if (e.Decision(&st[62])) {
      k = 2;
      while (e.Decision(&st[63])) {
        // The unary count k maps to 1, -1, 2, -2 and so on, so a limit of 102 keeps the delta
        // within -51 to 51. On the error return *delta has not been written.
        if (++k > 102) return H264D_ERR_DAMAGED;
      }
    }
    *delta = (k & 1) ? (k + 1) / 2 : -(k / 2);
    return H264D_OK;
  });
}

int32_t ParseTransformSize8x8Flag(void* cur, H264D_MB_CTX* mb) {
  const int inc = ((mb->types[1] & MBT_T8x8) != 0) + ((mb->types[2] & MBT_T8x8) != 0);
  return WithEngine(Ctx(cur),
                    [&](Engine& e, uint8_t* st) -> int32_t { return e.Decision(&st[399 + inc]); });
}

int32_t ParseMoreDataFlag(void* cur, H264D_MB_CTX* mb) {
  H264D_CABAC_CTX* c = Ctx(cur);
  // Tested before decoding, since past the end the engine goes on producing bins from zero bytes
  // and might not meet a terminate bin.
  if (Overrun(c)) return H264D_ERR_STREAM;
  return WithEngine(c, [&](Engine& e, uint8_t*) -> int32_t { return e.Terminate() ? 0 : 1; });
}

int32_t ParseSubMbType(void* cur, int32_t is_b) {
  return WithEngine(Ctx(cur), [&](Engine& e, uint8_t* st) -> int32_t {
    // P codes 1, 00, 011 and 010 stand for sub-types 0, 1, 2 and 3.
    if (!is_b) {
      if (e.Decision(&st[21])) return 0;
      if (!e.Decision(&st[22])) return 1;
      return e.Decision(&st[23]) ? 2 : 3;
    }
    if (!e.Decision(&st[36])) return 0;
    if (!e.Decision(&st[37])) return 1 + e.Decision(&st[39]);
    // State 39 serves all the remaining B bins. A 0 here leads to types 3 to 6; a 1 leads to 7 to
    // 10 after a 0, or to 11 and 12 after another 1.
    if (e.Decision(&st[38])) {
      if (e.Decision(&st[39])) return 11 + e.Decision(&st[39]);
      int t = e.Decision(&st[39]) << 1;
      t |= e.Decision(&st[39]);
      return 7 + t;
    }
    int t = e.Decision(&st[39]) << 1;
    t |= e.Decision(&st[39]);
    return 3 + t;
  });
}

int32_t ParseMbSkipFlag(void* cur, H264D_MB_CTX* mb, int32_t is_b) {
  // Available neighbours that were not skipped raise the increment; a zero type is excluded
  // explicitly because it has no skip bit either.
  const int inc = (mb->types[1] != 0 && !(mb->types[1] & MBT_SKIP)) +
                  (mb->types[2] != 0 && !(mb->types[2] & MBT_SKIP));
  return WithEngine(Ctx(cur), [&](Engine& e, uint8_t* st) -> int32_t {
    return e.Decision(&st[(is_b ? 24 : 11) + inc]);
  });
}

// First state index by residual category; the two-row tables have frame first and field second.
// The coded_block_flag table is one entry shorter because ResidualBlock reads no such flag for 8x8
// blocks.
constexpr uint16_t kCbfOffset[5] = {85, 89, 93, 97, 101};
constexpr uint16_t kSigOffset[2][6] = {{105, 120, 134, 149, 152, 402},
                                       {277, 292, 306, 321, 324, 436}};
constexpr uint16_t kLastOffset[2][6] = {{166, 181, 195, 210, 213, 417},
                                        {338, 353, 367, 382, 385, 451}};
constexpr uint16_t kAbsOffset[6] = {227, 237, 247, 257, 266, 426};

// State indices of the 8x8 blocks' significance and last flags by scan
// position, frame and field.
struct Sig8x8Contexts {
  uint16_t sig[63];
  uint16_t last[63];
};

// Adds the per-position increments to the category's base once, so the decoding loop needs a
// single lookup. The significance increments differ between frame and field, the last-flag ones do
// not. There are 63 entries because position 63 has no flags, and 16 bits because the indices
// exceed 255.
Sig8x8Contexts MakeSig8x8Contexts(int field) {
  Sig8x8Contexts t{};
  const uint8_t* sig_inc = field ? kCabacSig8x8Field : kCabacSig8x8Frame;
  for (int i = 0; i < 63; ++i) {
    t.sig[i] = static_cast<uint16_t>(kSigOffset[field][kCatLuma8x8] + sig_inc[i]);
    t.last[i] = static_cast<uint16_t>(kLastOffset[field][kCatLuma8x8] + kCabacLast8x8[i]);
  }
  return t;
}

const Sig8x8Contexts kSig8x8Contexts[2] = {MakeSig8x8Contexts(0), MakeSig8x8Contexts(1)};

// One residual block of category kCat: its coded_block_flag (but for 8x8
// blocks), significance map and levels; false on a damaged level. Each
// category is its own instance: context offsets, the scan length and the
// flag's neighbours are constants. Inlined into the macroblock loop, the
// engine's registers stay in locals across the blocks.
template <int kCat>
[[gnu::always_inline]] inline bool ResidualBlock(Engine& e, H264D_CABAC_CTX* c, H264D_MB_CTX* mb,
                                                 const uint8_t* scan, int32_t blk, int16_t* coeff) {
  constexpr bool kDc = kCat == kCatLumaDC || kCat == kCatChromaDC;
  constexpr int kMaxCoeff = kCat == kCatLuma8x8                            ? 64
                            : kCat == kCatChromaDC                         ? 4
                            : (kCat == kCatLumaAC || kCat == kCatChromaAC) ? 15
                                                                           : 16;
  uint8_t* const states = c->states;
  uint8_t* nnz = mb->nnz_cache;
  // blk numbers the blocks 0 to 15 luma, 16 to 23 chroma AC, 24 luma DC, 25 and 26 chroma DC. The
  // cache is eight entries wide, so pos - 1 and pos - 8 are the left and upper blocks.
  const int pos = H264D_NNZ_SCAN[blk];
  if constexpr (kCat != kCatLuma8x8) {
    int a, b;
    if constexpr (kDc) {
      // DC blocks keep their flags in the macroblock's cbp word, bit 6 for luma, 7 for Cb and 8
      // for Cr, above the six bits of the coded block pattern.
      const int bit = 6 + (blk - 24);
      a = (mb->cbp_left >> bit) & 1;
      b = (mb->cbp_top >> bit) & 1;
    } else {
      a = nnz[pos - 1] != 0;
      b = nnz[pos - 8] != 0;
    }
    if (!e.Decision(&states[kCbfOffset[kCat] + a + 2 * b])) {
      nnz[pos] = 0;
      return true;
    }
  }
  uint8_t at[64];  // coefficient positions of the significant flags
  int n = 0;
  constexpr int kEnd = kMaxCoeff - 1;
  int i = 0;
  if constexpr (kCat == kCatLuma8x8) {
    // Absolute state indices: one load gives each flag's context.
    const Sig8x8Contexts& ctx = kSig8x8Contexts[c->field];
    for (; i < kEnd; ++i) {
      if (e.Decision(&states[ctx.sig[i]])) {
        at[n++] = scan[i];
        if (e.Decision(&states[ctx.last[i]])) break;
      }
    }
  } else {
    uint8_t* sig = &states[kSigOffset[c->field][kCat]];
    uint8_t* last = &states[kLastOffset[c->field][kCat]];
    for (; i < kEnd; ++i) {
      if (e.Decision(&sig[i])) {
        at[n++] = scan[i];
        if (e.Decision(&last[i])) break;
      }
    }
  }
  // Reaching kEnd without a last flag implies that the final coefficient is non-zero, so it has no
  // flag of its own. For chroma DC, three 0 flags leave i at 3 and n becomes 1. A break leaves i
  // below kEnd, so n is at least 1 either way.
  if (i == kEnd) at[n++] = scan[kEnd];

  if constexpr (kDc) {
    mb->cbp |= static_cast<uint16_t>(1u << (6 + (blk - 24)));
    nnz[pos] = static_cast<uint8_t>(n);
  } else if constexpr (kCat == kCatLuma8x8) {
    // The count is copied to all four 4x4 positions, so that later 4x4 blocks find it as their
    // left or upper neighbour.
    nnz[pos] = nnz[pos + 1] = nnz[pos + 8] = nnz[pos + 9] = static_cast<uint8_t>(n);
  } else {
    nnz[pos] = static_cast<uint8_t>(n);
  }

  // Levels in reverse scan order. While every level so far is 1, the
  // first bin's context counts them (1 + ones, at most 4); after the first
  // level above 1 it is 0, and the later bins' context counts the levels
  // above 1 (5 + that count, at most 9, chroma DC 8).
  uint8_t* abs_ctx = &states[kAbsOffset[kCat]];
  constexpr int kMaxRest = kCat == kCatChromaDC ? 8 : 9;
  int k = n - 1;
  int ones = 0;
  for (; k >= 0; --k) {
    if (e.Decision(&abs_ctx[1 + ones])) break;
    // The mask 0 or -1 with bit 0 set is directly the level 1 or -1. Only significant positions
    // are written; the other entries of coeff keep what they held.
    coeff[at[k]] = static_cast<int16_t>(e.BypassMask() | 1);
    ones += ones < 3;
  }
  if (k < 0) return true;
  uint8_t* rc = &abs_ctx[5];
  for (;;) {
    // The first bin was 1: the level is above 1.
    int32_t v = 1;
    while (v < 14 && e.Decision(rc)) ++v;
    // v is the magnitude minus 1, with the first bin already counted. Bins 1, 1, 0 make v 3 and
    // the level 4; fourteen ones switch to the bypass suffix.
    if (v >= 14) {
      const int64_t suffix = ExpGolombBypass(e, 0);
      if (suffix < 0) return false;
      v += static_cast<int32_t>(suffix);
    }
    const int32_t level = v + 1;
    const int32_t sign = e.BypassMask();
    coeff[at[k]] = static_cast<int16_t>((level ^ sign) - sign);
    // Moves on after the level is decoded, so the first level above 1 uses context 5 and the state
    // stops at kMaxRest.
    rc += rc < &abs_ctx[kMaxRest];
    // The levels after it: 1 while the first bin (context 0) is 0.
    for (;;) {
      if (--k < 0) return true;
      if (e.Decision(&abs_ctx[0])) break;
      coeff[at[k]] = static_cast<int16_t>(e.BypassMask() | 1);
    }
  }
}

// The residual syntax of one macroblock (I_16x16 DC and AC, 4x4 or 8x8
// luma blocks by coded_block_pattern, chroma DC and AC); false on damaged
// data.
[[gnu::always_inline]] inline bool MacroblockResidual(Engine& e, H264D_CABAC_CTX* c,
                                                      H264D_MB_CTX* mb, H264D_QT_CTX* qt) {
  const int cbp = mb->cbp;
  const uint8_t* scan = mb->field ? kField4x4T : kZigzag4x4T;
  if (MbIsI16x16(mb->types[0])) {
    // The DC block is parsed whatever cbp says, while the AC blocks depend on its luma bits. The
    // array is cleared because ResidualBlock writes non-zero levels only.
    std::memset(qt->dc_luma, 0, sizeof(qt->dc_luma));
    if (!ResidualBlock<kCatLumaDC>(e, c, mb, scan, 24, qt->dc_luma)) return false;
    if (cbp & 15) {
      for (int b = 0; b < 16; ++b) {
        // scan + 1 skips the DC position, which matches the 15-coefficient length of the AC
        // categories.
        if (!ResidualBlock<kCatLumaAC>(e, c, mb, scan + 1, b, qt->coef_luma + 16 * b)) return false;
      }
    }
  } else if (mb->types[0] & MBT_T8x8) {
    const uint8_t* scan8 = mb->field ? kField8x8T : kZigzag8x8T;
    for (int k = 0; k < 4; ++k) {
      if (!(cbp & (1 << k))) continue;
      // One 8x8 block covers four 4x4 block numbers and 64 coefficients, hence the steps of 4 and
      // 64. A block skipped by cbp leaves its nnz_cache entries unwritten here.
      if (!ResidualBlock<kCatLuma8x8>(e, c, mb, scan8, 4 * k, qt->coef_luma + 64 * k)) return false;
    }
  } else {
    for (int k = 0; k < 4; ++k) {
      if (!(cbp & (1 << k))) continue;
      for (int j = 0; j < 4; ++j) {
        const int b = 4 * k + j;
        if (!ResidualBlock<kCatLuma4x4>(e, c, mb, scan, b, qt->coef_luma + 16 * b)) return false;
      }
    }
  }
  const int chroma = (cbp >> 4) & 3;
  if (chroma == 0) return true;
  static constexpr uint8_t kIdentity[4] = {0, 1, 2, 3};
  std::memset(qt->dc_cb, 0, sizeof(qt->dc_cb));
  std::memset(qt->dc_cr, 0, sizeof(qt->dc_cr));
  // Both DC blocks precede all AC blocks in the stream. Blocks 16 to 19 are then Cb and 20 to 23
  // Cr, stored consecutively in coef_chroma.
  if (!ResidualBlock<kCatChromaDC>(e, c, mb, kIdentity, 25, qt->dc_cb)) return false;
  if (!ResidualBlock<kCatChromaDC>(e, c, mb, kIdentity, 26, qt->dc_cr)) return false;
  if (chroma == 2) {
    for (int b = 0; b < 8; ++b) {
      if (!ResidualBlock<kCatChromaAC>(e, c, mb, scan + 1, 16 + b, qt->coef_chroma + 16 * b)) {
        return false;
      }
    }
  }
  return true;
}

int32_t ByteStreamCheck(void* cur) { return Overrun(Ctx(cur)) ? H264D_ERR_DAMAGED : H264D_OK; }

}  // namespace

// Keeps one engine copy for the whole macroblock instead of one per element. The context c must
// not be decoded from in between, as its registers are stale until Save.
int32_t H264D_CABAC_ParseResidual(H264D_CABAC_CTX* c, H264D_MB_CTX* mb, H264D_QT_CTX* qt) {
  Engine e(c);
  const bool ok = MacroblockResidual(e, c, mb, qt);
  e.Save(c);
  return ok ? H264D_OK : H264D_ERR_DAMAGED;
}

int32_t H264D_CABAC_init_decoder(H264D_CABAC_CTX* c, const uint8_t* bytes, int32_t length) {
  c->start = bytes;
  c->ptr = bytes;
  c->end = bytes + (length > 0 ? length : 0);
  c->value = 0;
  // Refill adds 48 and leaves bits at 39, so value >> 39 is the 9-bit offset and the low 39 bits
  // are read ahead.
  c->bits = -9;  // the first 9 bits form the offset
  c->range = 510;
  Refill(c);
  // A valid offset is below the range, which starts at 510; 510 and 511 cannot come from an
  // encoder.
  return (c->value >> c->bits) >= 510 ? H264D_ERR_DAMAGED : H264D_OK;
}

void H264D_CABAC_init_states(H264D_CABAC_CTX* c, int32_t slice_type, int32_t slice_qp,
                             int32_t cabac_init_idc) {
  const int8_t(*table)[2] = slice_type == kSliceI
                                ? kCabacInitI
                                : kCabacInitPB[cabac_init_idc < 0 ? 0 : cabac_init_idc % 3];
  const int qp = slice_qp < 0 ? 0 : (slice_qp > 51 ? 51 : slice_qp);
  for (int i = 0; i < kCabacContexts; ++i) {
    // Each state starts from a line in qp, clamped to 1 to 126. The distance from the middle is
    // the probability index and the side is the likelier bin value: 60 gives byte 6 (index 3,
    // value 0), 70 gives 13 (index 6, value 1).
    int pre = ((table[i][0] * qp) >> 4) + table[i][1];
    pre = pre < 1 ? 1 : (pre > 126 ? 126 : pre);
    c->states[i] =
        pre <= 63 ? static_cast<uint8_t>(2 * (63 - pre)) : static_cast<uint8_t>(2 * (pre - 64) + 1);
  }
  std::memset(c->states + kCabacContexts, 0, sizeof(c->states) - kCabacContexts);
}

int32_t H264D_CABAC_Init(H264D_CABAC_CTX* c, H264D_BITSTREAM* bs, int32_t slice_type,
                         int32_t slice_qp, int32_t cabac_init_idc) {
  // Slice data starts on a byte boundary after the header. If the header already reached past the
  // buffer, the start is clamped to its end with length 0 and the engine reads zeros.
  H264D_UVLC_StreamByteAlign(bs);
  const int32_t offset = static_cast<int32_t>(bs->pos >> 3);
  const int32_t length = bs->size_bytes > offset ? bs->size_bytes - offset : 0;
  H264D_CABAC_init_decoder(c, bs->data + (offset < bs->size_bytes ? offset : bs->size_bytes),
                           length);
  H264D_CABAC_init_states(c, slice_type, slice_qp, cabac_init_idc);
  return H264D_OK;
}

// Installs the element parsers behind the table's void* interface, so the cur passed to them must
// be an H264D_CABAC_CTX. Residuals are not among these entries; H264D_CABAC_ParseResidual takes
// the typed context.
void H264D_CABAC_FillTable(H264D_ECD_CTX* e) {
  e->PrepareIPCM = PrepareIPCM;
  e->ParseMbType = ParseMbType;
  e->ParseIntraLumaPredMode = ParseIntraLumaPredMode;
  e->ParseIntraChromaPredMode = ParseIntraChromaPredMode;
  e->ParseMVD = ParseMVD;
  e->ParseRefIdx = ParseRefIdx;
  e->ParseCodedBlockPattern = ParseCodedBlockPattern;
  e->ParseMbQpDelta = ParseMbQpDelta;
  e->ParseTransformSize8x8Flag = ParseTransformSize8x8Flag;
  e->ParseMoreDataFlag = ParseMoreDataFlag;
  e->ParseSubMbType = ParseSubMbType;
  e->ParseMbSkipFlag = ParseMbSkipFlag;
  e->ByteStreamCheck = ByteStreamCheck;
}
