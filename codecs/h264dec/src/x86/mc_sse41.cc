// SSE4.1 motion-compensation kernels: six-tap luma half samples in 16-bit
// lanes (the centre sample's second pass in 32-bit), bilinear chroma with
// byte multiply-adds, rounded averages, weighted prediction. Every value
// equals the plain kernels' (see the ranges noted at each step).
#include <smmintrin.h>

#include <algorithm>
#include <cstring>

#include "inter.h"
#include "mc_source.h"

namespace {

// Builds the inter-prediction samples of one block and applies weights to samples already in
// place. LumaMc and ChromaMc split a motion vector into whole and fractional parts, ask
// McLumaSource or McChromaSource for a pointer and stride, and run the interpolators that
// LumaPredict or ChromaPredict select. The put variants write straight to b->dst; the avg variants
// build the block in scratch buffers of the context and average it into what b->dst already holds,
// so a first prediction has to be there. Because that scratch belongs to H264D_INTER_CTX, two
// calls sharing a context must not overlap. The weight kernels work in place, and the installer
// places one instantiation per block size in the kernel table.
inline __m128i Load64(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
inline __m128i LoadU(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store64(void* p, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }
inline void StoreU(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
inline __m128i Load32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
inline void Store32(uint8_t* p, __m128i v) {
  const int32_t x = _mm_cvtsi128_si32(v);
  std::memcpy(p, &x, 4);
}
// Only the low eight bytes are widened, so kernels for 16-byte rows need a second step for the
// upper half.
inline __m128i Widen(__m128i v) { return _mm_cvtepu8_epi16(v); }

// Rows of W bytes (4, 8 or 16).
template <int W>
inline __m128i LoadRow(const uint8_t* p) {
  // The 4- and 8-byte loads clear the rest of the register, and they read no byte beyond the row.
  if constexpr (W == 16) return LoadU(p);
  if constexpr (W == 8) return Load64(p);
  return Load32(p);
}
template <int W>
inline void StoreRow(uint8_t* p, __m128i v) {
  if constexpr (W == 16) {
    StoreU(p, v);
  } else if constexpr (W == 8) {
    Store64(p, v);
  } else {
    Store32(p, v);
  }
}

// (a + f) - 5 (b + e) + 20 (c + d) = (a + f) + 5 (4 (c + d) - (b + e)), in
// 16-bit lanes: the sum lies in -2550..10710, 4 (c + d) - (b + e) in
// -510..2040.
inline __m128i Tap6(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f) {
  const __m128i t = _mm_sub_epi16(_mm_slli_epi16(_mm_add_epi16(c, d), 2), _mm_add_epi16(b, e));
  return _mm_add_epi16(_mm_add_epi16(a, f), _mm_add_epi16(t, _mm_slli_epi16(t, 2)));
}

// Adding 16 before the shift rounds to nearest. The shift is arithmetic because sums can be
// negative: -2550 becomes -80 and 10710 becomes 335, and the unsigned pack that follows in the
// callers clamps these to 0 and 255. A flat area of 100 sums to 3200 and comes back as 100.
inline __m128i Round5(__m128i v) { return _mm_srai_epi16(_mm_add_epi16(v, _mm_set1_epi16(16)), 5); }

// Eight horizontal six-tap sums starting at s (reads s - 2 .. s + 10).
inline __m128i HSum8(const uint8_t* s) {
  // The six loads are the same row shifted by one byte each, so lane x holds the sum centred
  // between s[x] and s[x + 1]. Eight columns are computed even for a 4-wide block, so the source
  // must stay readable up to s + 10 in that case too.
  return Tap6(Widen(Load64(s - 2)), Widen(Load64(s - 1)), Widen(Load64(s)), Widen(Load64(s + 1)),
              Widen(Load64(s + 2)), Widen(Load64(s + 3)));
}

// Half sample between s[x] and s[x + 1]. Each row stands alone, so no rows above or below the
// block are read.
template <int W, int H>
void HPel(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds) {
  for (int y = 0; y < H; ++y, s += ss, d += ds) {
    const __m128i lo = Round5(HSum8(s));
    if constexpr (W == 16) {
      // The second group starts 8 samples on, which extends the bytes read per row to s - 2 .. s +
      // 18 for 16-wide blocks.
      const __m128i hi = Round5(HSum8(s + 8));
      StoreU(d, _mm_packus_epi16(lo, hi));
    } else {
      StoreRow<W>(d, _mm_packus_epi16(lo, lo));
    }
  }
}

// Half sample between rows y and y + 1. A sliding window of six rows means each source row is
// loaded once; in total rows -2 to H + 2 are read.
template <int W, int H>
void VPel(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds) {
  const uint8_t* r = s - 2 * ss;
  __m128i row[6];
  for (int k = 0; k < 5; ++k) row[k] = LoadRow<W>(r + k * ss);
  for (int y = 0; y < H; ++y, d += ds) {
    // With r two rows above s, this is source row y + 3, the last tap for output row y. The five
    // earlier rows are already in the window.
    row[5] = LoadRow<W>(r + (y + 5) * ss);
    const __m128i lo = Round5(Tap6(Widen(row[0]), Widen(row[1]), Widen(row[2]), Widen(row[3]),
                                   Widen(row[4]), Widen(row[5])));
    if constexpr (W == 16) {
      // Interleaving the upper bytes with zero widens columns 8 to 15, which Widen cannot reach.
      const __m128i z = _mm_setzero_si128();
      const __m128i hi = Round5(Tap6(_mm_unpackhi_epi8(row[0], z), _mm_unpackhi_epi8(row[1], z),
                                     _mm_unpackhi_epi8(row[2], z), _mm_unpackhi_epi8(row[3], z),
                                     _mm_unpackhi_epi8(row[4], z), _mm_unpackhi_epi8(row[5], z)));
      StoreU(d, _mm_packus_epi16(lo, hi));
    } else {
      StoreRow<W>(d, _mm_packus_epi16(lo, lo));
    }
    // Moves the window down one row; slot 5 is refilled at the top of the next pass.
    for (int k = 0; k < 5; ++k) row[k] = row[k + 1];
  }
}

// Second pass of j over 16-bit sums, 32-bit: (t + 512) >> 10 of
// (a + f) - 5 (b + e) + 20 (c + d), four lanes of eight.
inline __m128i VTap32(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f) {
  // Each constant is a pair of equal 16-bit weights, so a multiply-add over interleaved a and f, b
  // and e, or c and d gives one weighted 32-bit sum per column. The second pass needs this width:
  // 20 (c + d) alone can reach 20 x 21420 = 428400.
  const __m128i k1 = _mm_set1_epi32(0x00010001);                         // (1, 1)
  const __m128i k5 = _mm_set1_epi32(static_cast<int32_t>(0xFFFBFFFBu));  // (-5, -5)
  const __m128i k20 = _mm_set1_epi32(0x00140014);                        // (20, 20)
  const __m128i r = _mm_set1_epi32(512);
  const __m128i lo = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, f), k1),
                                                 _mm_madd_epi16(_mm_unpacklo_epi16(b, e), k5)),
                                   _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(c, d), k20), r));
  const __m128i hi = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, f), k1),
                                                 _mm_madd_epi16(_mm_unpackhi_epi16(b, e), k5)),
                                   _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(c, d), k20), r));
  // The pack to 16 bits puts the low and high four columns back in order. The shift by 10 undoes
  // both passes' gain of 32 x 32: a flat 100 gives 3200, then 102400, and (102400 + 512) >> 10 is
  // 100 again.
  return _mm_packs_epi32(_mm_srai_epi32(lo, 10), _mm_srai_epi32(hi, 10));
}

// Centre half sample: horizontal sums first, then the vertical filter over those sums. The first
// pass must stay unrounded, since rounding between the passes would change the final value.
template <int W, int H>
void CPel(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds) {
  constexpr int kGroups = W == 16 ? 2 : 1;
  // Output row y uses sums y to y + 5, so H outputs need H + 5 rows, beginning two above the
  // block. The second group exists only for 16-wide blocks.
  __m128i t[H + 5][kGroups];
  const uint8_t* r = s - 2 * ss;
  for (int y = 0; y < H + 5; ++y, r += ss) {
    t[y][0] = HSum8(r);
    if constexpr (W == 16) t[y][1] = HSum8(r + 8);
  }
  for (int y = 0; y < H; ++y, d += ds) {
    const __m128i lo =
        VTap32(t[y][0], t[y + 1][0], t[y + 2][0], t[y + 3][0], t[y + 4][0], t[y + 5][0]);
    if constexpr (W == 16) {
      const __m128i hi =
          VTap32(t[y][1], t[y + 1][1], t[y + 2][1], t[y + 3][1], t[y + 4][1], t[y + 5][1]);
      StoreU(d, _mm_packus_epi16(lo, hi));
    } else {
      StoreRow<W>(d, _mm_packus_epi16(lo, lo));
    }
  }
}

template <int W, int H>
void Copy(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds) {
  for (int y = 0; y < H; ++y) StoreRow<W>(d + y * ds, LoadRow<W>(s + y * ss));
}

// Replaces d with (d + o + 1) >> 1 per sample, so 10 and 13 give 12. d is both an input and the
// output, and must be filled before the call.
template <int W, int H>
void Avg(uint8_t* d, ptrdiff_t ds, const uint8_t* o, ptrdiff_t os) {
  // The rows are read back from memory (store forwarding makes that cheap):
  // kept in registers, the 8-byte rows take a register move that zeroes
  // the upper half in a form valgrind's decoder, which the instruction
  // counts use, does not know.
  asm volatile("" ::: "memory");
  for (int y = 0; y < H; ++y) {
    StoreRow<W>(d + y * ds, _mm_avg_epu8(LoadRow<W>(d + y * ds), LoadRow<W>(o + y * os)));
  }
}

// Here pos is 4 times the vertical quarter plus the horizontal quarter. Positions 0, 2, 8 and 10
// come from one kernel; the others average two neighbouring samples, the first built in d and the
// second taken from the source or built in tmp. tmp is packed with stride W and must not overlap
// d, or the second kernel would destroy the first result.
template <int W, int H>
void LumaPredict(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds, int pos, uint8_t* tmp) {
  switch (pos) {
    case 0:
      Copy<W, H>(s, ss, d, ds);
      break;
    case 1:
      HPel<W, H>(s, ss, d, ds);
      Avg<W, H>(d, ds, s, ss);
      break;
    case 2:
      HPel<W, H>(s, ss, d, ds);
      break;
    case 3:
      HPel<W, H>(s, ss, d, ds);
      // Three quarters across lies nearer the next whole sample, hence s + 1 where position 1 uses
      // s. Position 12 does the same downwards with s + ss.
      Avg<W, H>(d, ds, s + 1, ss);
      break;
    case 4:
      VPel<W, H>(s, ss, d, ds);
      Avg<W, H>(d, ds, s, ss);
      break;
    case 5:
      HPel<W, H>(s, ss, d, ds);
      VPel<W, H>(s, ss, tmp, W);
      Avg<W, H>(d, ds, tmp, W);
      break;
    case 6:
      HPel<W, H>(s, ss, d, ds);
      CPel<W, H>(s, ss, tmp, W);
      Avg<W, H>(d, ds, tmp, W);
      break;
    case 7:
      HPel<W, H>(s, ss, d, ds);
      // Diagonal positions average the closest horizontal and vertical half samples. With the
      // horizontal quarter at 3 the nearest vertical one is in the next column; with the vertical
      // quarter at 3, as in 13, the nearest horizontal one is in the next row.
      VPel<W, H>(s + 1, ss, tmp, W);
      Avg<W, H>(d, ds, tmp, W);
      break;
    case 8:
      VPel<W, H>(s, ss, d, ds);
      break;
    case 9:
      VPel<W, H>(s, ss, d, ds);
      CPel<W, H>(s, ss, tmp, W);
      Avg<W, H>(d, ds, tmp, W);
      break;
    case 10:
      CPel<W, H>(s, ss, d, ds);
      break;
    case 11:
      CPel<W, H>(s, ss, d, ds);
      VPel<W, H>(s + 1, ss, tmp, W);
      Avg<W, H>(d, ds, tmp, W);
      break;
    case 12:
      VPel<W, H>(s, ss, d, ds);
      Avg<W, H>(d, ds, s + ss, ss);
      break;
    case 13:
      HPel<W, H>(s + ss, ss, d, ds);
      VPel<W, H>(s, ss, tmp, W);
      Avg<W, H>(d, ds, tmp, W);
      break;
    case 14:
      HPel<W, H>(s + ss, ss, d, ds);
      CPel<W, H>(s, ss, tmp, W);
      Avg<W, H>(d, ds, tmp, W);
      break;
    default:
      HPel<W, H>(s + ss, ss, d, ds);
      VPel<W, H>(s + 1, ss, tmp, W);
      Avg<W, H>(d, ds, tmp, W);
      break;
  }
}

template <int W, int H, bool kAvg>
void LumaMc(H264D_INTER_CTX* c, H264D_MC_BLOCK* b) {
  // The arithmetic shift rounds down and the mask below keeps the remainder non-negative, so the
  // two parts agree for negative vectors: mvx = -3 gives whole part -1 and fraction 1, which is -4
  // + 1.
  const int32_t xi = b->x + (b->mvx >> 2), yi = b->y + (b->mvy >> 2);
  ptrdiff_t stride;
  const uint8_t* src = McLumaSource(c, b, xi, yi, &stride);
  const int pos = 4 * (b->mvy & 3) + (b->mvx & 3);
  if (!kAvg) {
    LumaPredict<W, H>(src, stride, b->dst[0], b->dst_stride[0], pos, c->qpel_tmp);
  } else if (pos == 0) {
    // A whole-sample vector: its prediction is the reference itself.
    Avg<W, H>(b->dst[0], b->dst_stride[0], src, stride);
  } else {
    // The new prediction goes to bi_luma first, because b->dst still holds the one it is averaged
    // with. LumaPredict needs qpel_tmp at the same time, so the two buffers have to be distinct.
    LumaPredict<W, H>(src, stride, c->bi_luma, W, pos, c->qpel_tmp);
    Avg<W, H>(b->dst[0], b->dst_stride[0], c->bi_luma, W);
  }
}

// Bilinear chroma: per row, (a s0 + b s1) + (c t0 + e t1) as byte
// multiply-adds over interleaved neighbours; at most 64 x 255 per lane.
template <int W, int H>
void ChromaPredict(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds, int xf, int yf) {
  // The four weights sum to 64, which the final shift by 6 removes. For xf = 2 and yf = 4 they are
  // 24, 8, 24 and 8; for a whole-sample vector they are 64, 0, 0 and 0 and the sample comes back
  // unchanged.
  const int a = (8 - xf) * (8 - yf), b = xf * (8 - yf), c = (8 - xf) * yf, e = xf * yf;
  // The low byte weights the sample itself and the high byte its right neighbour, matching the
  // order in which pairs interleaves them. Weights reach 64 at most, so they fit the signed bytes
  // the multiply-add expects.
  const __m128i ab = _mm_set1_epi16(static_cast<int16_t>(a | (b << 8)));
  const __m128i ce = _mm_set1_epi16(static_cast<int16_t>(c | (e << 8)));
  const __m128i r32 = _mm_set1_epi16(32);
  // Row y interleaved with its right neighbours: s[x], s[x + 1], ...
  auto pairs = [](const uint8_t* p) {
    const __m128i v = Load64(p);
    const __m128i v1 = Load64(p + 1);
    return _mm_unpacklo_epi8(v, v1);
  };
  __m128i cur = pairs(s);
  for (int y = 0; y < H; ++y, d += ds) {
    // The lower row of one output row is the upper row of the next, so each row is loaded once.
    // Row H is read even when yf is 0 and its weights are zero, which is why ChromaMc asks for H +
    // 1 rows.
    const __m128i next = pairs(s + (y + 1) * ss);
    const __m128i v = _mm_add_epi16(_mm_maddubs_epi16(cur, ab), _mm_maddubs_epi16(next, ce));
    const __m128i px = _mm_srli_epi16(_mm_add_epi16(v, r32), 6);
    const __m128i out = _mm_packus_epi16(px, px);
    if constexpr (W == 8) {
      Store64(d, out);
    } else if constexpr (W == 4) {
      Store32(d, out);
    } else {
      // Two samples are one 16-bit value; a 4-byte store would overwrite the neighbours to the
      // right.
      const int16_t two = static_cast<int16_t>(_mm_extract_epi16(out, 0));
      std::memcpy(d, &two, 2);
    }
    cur = next;
  }
}

template <int W, int H>
void ChromaAvg(uint8_t* d, ptrdiff_t ds, const uint8_t* o) {
  for (int y = 0; y < H; ++y) {
    if constexpr (W == 2) {
      // Done by sample because the narrowest StoreRow writes four bytes, two more than the block
      // is wide.
      for (int x = 0; x < 2; ++x)
        d[y * ds + x] = static_cast<uint8_t>((d[y * ds + x] + o[y * W + x] + 1) >> 1);
    } else {
      StoreRow<W>(d + y * ds, _mm_avg_epu8(LoadRow<W>(d + y * ds), LoadRow<W>(o + y * W)));
    }
  }
}

template <int W, int H, bool kAvg>
void ChromaMc(H264D_INTER_CTX* c, const H264D_MC_BLOCK* b) {
  // Block positions are in luma samples and halved for chroma, so the same vector counts in
  // eighths of a chroma sample: mvx = 13 means 1 whole sample and 5/8. The vertical part comes
  // from chroma_mvy, not mvy.
  const int32_t xi = (b->x >> 1) + (b->mvx >> 3), yi = (b->y >> 1) + (b->chroma_mvy >> 3);
  const int xf = b->mvx & 7, yf = b->chroma_mvy & 7;
  // Rows are read 9 bytes wide (8-byte loads at x and x + 1).
  const McChromaSrc src = McChromaSource(9, H + 1, c, b, xi, yi);
  const ptrdiff_t ds = b->dst_stride[1];
  if (!kAvg) {
    ChromaPredict<W, H>(src.cb, src.stride, b->dst[1], ds, xf, yf);
    ChromaPredict<W, H>(src.cr, src.stride, b->dst[2], ds, xf, yf);
  } else {
    // Both planes are predicted into packed scratch with stride W, the stride ChromaAvg assumes
    // for its second input.
    ChromaPredict<W, H>(src.cb, src.stride, c->bi_cb, W, xf, yf);
    ChromaPredict<W, H>(src.cr, src.stride, c->bi_cr, W, xf, yf);
    ChromaAvg<W, H>(b->dst[1], ds, c->bi_cb);
    ChromaAvg<W, H>(b->dst[2], ds, c->bi_cr);
  }
}

// Single-list weighting: ((p w + 2^(L-1)) >> L) + o. With |w| <= 128 the
// product and rounding stay inside 16 bits.
template <int W>
inline __m128i WeightRow(__m128i p, __m128i w, __m128i round, __m128i shift, __m128i o) {
  // Zero-extending the samples keeps them positive in the signed multiply. As an example, p = 100,
  // w = 40, L = 5 and o = 3 give (4000 + 16) >> 5 = 125, then 128. The closing pack clamps to
  // 0..255.
  const __m128i z = _mm_setzero_si128();
  const __m128i lo = _mm_add_epi16(
      _mm_sra_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(p, z), w), round), shift), o);
  if constexpr (W == 16) {
    const __m128i hi = _mm_add_epi16(
        _mm_sra_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(p, z), w), round), shift), o);
    return _mm_packus_epi16(lo, hi);
  }
  return _mm_packus_epi16(lo, lo);
}

template <int W, int H>
void WeightPlane(ptrdiff_t stride, int32_t w, int32_t log_wd, int32_t o, uint8_t* b) {
  if (w < -128 || w > 128) {
    // Out of the 16-bit-safe range: only a damaged stream; 32-bit scalar.
    for (int y = 0; y < H; ++y, b += stride) {
      for (int x = 0; x < W; ++x) {
        // The offset is scaled by 2^L and added before the shift. Being a multiple of 2^L it
        // passes through unchanged, so the result equals shifting first and adding o afterwards,
        // as WeightRow does.
        const int32_t v =
            ((o * (1 << log_wd)) + (log_wd > 0 ? 1 << (log_wd - 1) : 0) + b[x] * w) >> log_wd;
        b[x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
      }
    }
    return;
  }
  const __m128i wv = _mm_set1_epi16(static_cast<int16_t>(w));
  // With log_wd = 0 there is nothing to round, and 1 << (log_wd - 1) would be a shift by a
  // negative count.
  const __m128i round = _mm_set1_epi16(static_cast<int16_t>(log_wd > 0 ? 1 << (log_wd - 1) : 0));
  const __m128i shift = _mm_cvtsi32_si128(log_wd);
  const __m128i ov = _mm_set1_epi16(static_cast<int16_t>(o));
  for (int y = 0; y < H; ++y, b += stride)
    StoreRow<W>(b, WeightRow<W>(LoadRow<W>(b), wv, round, shift, ov));
}

template <int W, int H>
void LumaWeight(ptrdiff_t stride, int32_t w, int32_t log_wd, int32_t o, uint8_t* b) {
  WeightPlane<W, H>(stride, w, log_wd, o, b);
}

template <int W, int H>
void ChromaWeight(ptrdiff_t stride, const int32_t w[2], int32_t log_wd, const int32_t o[2],
                  uint8_t* cb, uint8_t* cr) {
  // The 2-wide case stays scalar for the same reason as in ChromaAvg. Both planes share log_wd but
  // have their own weight and offset.
  if constexpr (W == 2) {
    for (int p = 0; p < 2; ++p) {
      uint8_t* b = p == 0 ? cb : cr;
      const int32_t round = log_wd > 0 ? 1 << (log_wd - 1) : 0;
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < 2; ++x) {
          const int32_t v = ((o[p] * (1 << log_wd)) + round + b[y * stride + x] * w[p]) >> log_wd;
          b[y * stride + x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    }
  } else {
    WeightPlane<W, H>(stride, w[0], log_wd, o[0], cb);
    WeightPlane<W, H>(stride, w[1], log_wd, o[1], cr);
  }
}

// Bi-prediction: (p0 w0 + p1 w1 + 2^(s-1)) >> s, then + o, in 32 bits.
inline __m128i BiHalf(__m128i p0, __m128i p1, __m128i w01, __m128i round, __m128i shift) {
  // Interleaving puts p0 and p1 side by side, so one multiply-add yields p0 w0 + p1 w1 per lane.
  // w01 must hold w0 in its low half and w1 in its high half.
  const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(p0, p1), w01);
  const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(p0, p1), w01);
  return _mm_packs_epi32(_mm_sra_epi32(_mm_add_epi32(lo, round), shift),
                         _mm_sra_epi32(_mm_add_epi32(hi, round), shift));
}

// Whether p0 w0 + p1 w1 + 2^(s-1) stays inside 16 bits for any samples,
// with both weights signed bytes: the usual implicit and explicit weights.
inline bool BytesWeights(int32_t w0, int32_t w1, int32_t shift) {
  if (w0 < -128 || w0 > 127 || w1 < -128 || w1 > 127) return false;
  // The largest sum takes 255 wherever a weight is positive and 0 elsewhere, the smallest the
  // reverse. Weights 64 and 64 with shift 7 reach 32640 + 64 = 32704 and pass; 127 and 127 reach
  // 64770 and go to the 32-bit path. The shift must be at least 1.
  const int32_t hi = 255 * (std::max(w0, 0) + std::max(w1, 0)) + (1 << (shift - 1));
  const int32_t lo = 255 * (std::min(w0, 0) + std::min(w1, 0));
  return hi <= 32767 && lo >= -32768;
}

// Combines p0 with the samples in b and writes the result to b. It picks among 16-bit lanes for
// small weights, 32-bit lanes for weights that fit 16 bits, and scalar code for larger weights and
// for 2-wide blocks.
template <int W, int H>
void BiWeightPlane(ptrdiff_t stride, int32_t w0, int32_t w1, int32_t shift, int32_t o,
                   const uint8_t* p0, ptrdiff_t p0_stride, uint8_t* b) {
  if constexpr (W != 2) {
    if (BytesWeights(w0, w1, shift)) {
      // Interleaved samples times interleaved byte weights: one multiply-add
      // per eight samples, exact (no saturation inside these bounds).
      const __m128i wb = _mm_set1_epi16(static_cast<int16_t>((w0 & 0xFF) | (w1 << 8)));
      const __m128i r16 = _mm_set1_epi16(static_cast<int16_t>(1 << (shift - 1)));
      const __m128i sh16 = _mm_cvtsi32_si128(shift);
      const __m128i o16 = _mm_set1_epi16(static_cast<int16_t>(o));
      auto half = [&](__m128i pairs) {
        // The multiply-add treats its first operand as unsigned and its second as signed, so
        // samples must come first and weights second.
        return _mm_adds_epi16(_mm_sra_epi16(_mm_add_epi16(_mm_maddubs_epi16(pairs, wb), r16), sh16),
                              o16);
      };
      for (int y = 0; y < H; ++y, b += stride, p0 += p0_stride) {
        const __m128i a = LoadRow<W>(p0), c = LoadRow<W>(b);
        const __m128i lo = half(_mm_unpacklo_epi8(a, c));
        if constexpr (W == 16) {
          StoreU(b, _mm_packus_epi16(lo, half(_mm_unpackhi_epi8(a, c))));
        } else {
          StoreRow<W>(b, _mm_packus_epi16(lo, lo));
        }
      }
      return;
    }
  }
  // The same layout in 16-bit halves: the cast of w0 to uint16_t drops its sign extension, which
  // would otherwise overwrite w1.
  const __m128i w01 = _mm_set1_epi32(
      static_cast<int32_t>((static_cast<uint32_t>(w1) << 16) | static_cast<uint16_t>(w0)));
  const __m128i round = _mm_set1_epi32(1 << (shift - 1));
  const __m128i sh = _mm_cvtsi32_si128(shift);
  const __m128i ov = _mm_set1_epi16(static_cast<int16_t>(o));
  const __m128i z = _mm_setzero_si128();
  // Weights outside the signed 16-bit range cannot be held in the multiply-add lanes.
  const bool safe = w0 >= -32768 && w0 <= 32767 && w1 >= -32768 && w1 <= 32767;
  for (int y = 0; y < H; ++y, b += stride, p0 += p0_stride) {
    if (!safe || W == 2) {
      for (int x = 0; x < W; ++x) {
        const int32_t v =
            ((o * (1 << shift)) + (1 << (shift - 1)) + p0[x] * w0 + b[x] * w1) >> shift;
        b[x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
      }
      continue;
    }
    // A 2-wide block has already left through the continue above, but the rest of the loop body is
    // still instantiated for it, so the load needs a width LoadRow offers.
    const __m128i a = LoadRow < W == 2 ? 4 : W > (p0), c = LoadRow < W == 2 ? 4 : W > (b);
    const __m128i lo = _mm_adds_epi16(
        BiHalf(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(c, z), w01, round, sh), ov);
    if constexpr (W == 16) {
      const __m128i hi = _mm_adds_epi16(
          BiHalf(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(c, z), w01, round, sh), ov);
      StoreU(b, _mm_packus_epi16(lo, hi));
    } else if constexpr (W != 2) {
      StoreRow<W>(b, _mm_packus_epi16(lo, lo));
    }
  }
}

template <int W, int H>
void LumaBiWeight(ptrdiff_t stride, int32_t w0, int32_t w1, int32_t shift, int32_t o,
                  const uint8_t* p0, uint8_t* b) {
  // p0 is read with a fixed stride of 16 for all block widths, while b uses the caller's stride.
  // The chroma version uses 8 in the same way.
  BiWeightPlane<W, H>(stride, w0, w1, shift, o, p0, 16, b);
}

template <int W, int H>
void ChromaBiWeight(ptrdiff_t stride, const int32_t w0[2], const int32_t w1[2], int32_t shift,
                    const int32_t o[2], const uint8_t* p0_cb, const uint8_t* p0_cr, uint8_t* cb,
                    uint8_t* cr) {
  BiWeightPlane<W, H>(stride, w0[0], w1[0], shift, o[0], p0_cb, 8, cb);
  BiWeightPlane<W, H>(stride, w0[1], w1[1], shift, o[1], p0_cr, 8, cr);
}

}  // namespace

// The widening loads are SSE4.1 instructions, so this may be called only where the CPU supports
// them. Entries are indexed by luma block size.
void H264D_INTER_InstallSse41(H264D_INTER_KERNELS* k) {
  k->luma_put[kMc16x16] = LumaMc<16, 16, false>;
  k->luma_put[kMc16x8] = LumaMc<16, 8, false>;
  k->luma_put[kMc8x16] = LumaMc<8, 16, false>;
  k->luma_put[kMc8x8] = LumaMc<8, 8, false>;
  k->luma_put[kMc4x4] = LumaMc<4, 4, false>;
  k->luma_avg[kMc16x16] = LumaMc<16, 16, true>;
  k->luma_avg[kMc16x8] = LumaMc<16, 8, true>;
  k->luma_avg[kMc8x16] = LumaMc<8, 16, true>;
  k->luma_avg[kMc8x8] = LumaMc<8, 8, true>;
  k->luma_avg[kMc4x4] = LumaMc<4, 4, true>;
  // Chroma blocks have half the luma width and height, so the 16x16 entry is an 8x8 kernel and the
  // 4x4 entry a 2x2 one.
  k->chroma_put[kMc16x16] = ChromaMc<8, 8, false>;
  k->chroma_put[kMc16x8] = ChromaMc<8, 4, false>;
  k->chroma_put[kMc8x16] = ChromaMc<4, 8, false>;
  k->chroma_put[kMc8x8] = ChromaMc<4, 4, false>;
  k->chroma_put[kMc4x4] = ChromaMc<2, 2, false>;
  k->chroma_avg[kMc16x16] = ChromaMc<8, 8, true>;
  k->chroma_avg[kMc16x8] = ChromaMc<8, 4, true>;
  k->chroma_avg[kMc8x16] = ChromaMc<4, 8, true>;
  k->chroma_avg[kMc8x8] = ChromaMc<4, 4, true>;
  k->chroma_avg[kMc4x4] = ChromaMc<2, 2, true>;
  k->luma_weight[kMc16x16] = LumaWeight<16, 16>;
  k->luma_weight[kMc16x8] = LumaWeight<16, 8>;
  k->luma_weight[kMc8x16] = LumaWeight<8, 16>;
  k->luma_weight[kMc8x8] = LumaWeight<8, 8>;
  k->luma_weight[kMc4x4] = LumaWeight<4, 4>;
  k->luma_biweight[kMc16x16] = LumaBiWeight<16, 16>;
  k->luma_biweight[kMc16x8] = LumaBiWeight<16, 8>;
  k->luma_biweight[kMc8x16] = LumaBiWeight<8, 16>;
  k->luma_biweight[kMc8x8] = LumaBiWeight<8, 8>;
  k->luma_biweight[kMc4x4] = LumaBiWeight<4, 4>;
  k->chroma_weight[kMc16x16] = ChromaWeight<8, 8>;
  k->chroma_weight[kMc16x8] = ChromaWeight<8, 4>;
  k->chroma_weight[kMc8x16] = ChromaWeight<4, 8>;
  k->chroma_weight[kMc8x8] = ChromaWeight<4, 4>;
  k->chroma_weight[kMc4x4] = ChromaWeight<2, 2>;
  k->chroma_biweight[kMc16x16] = ChromaBiWeight<8, 8>;
  k->chroma_biweight[kMc16x8] = ChromaBiWeight<8, 4>;
  k->chroma_biweight[kMc8x16] = ChromaBiWeight<4, 8>;
  k->chroma_biweight[kMc8x8] = ChromaBiWeight<4, 4>;
  k->chroma_biweight[kMc4x4] = ChromaBiWeight<2, 2>;
}
