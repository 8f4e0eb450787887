// AVX2 versions of the row kernels: the same integer arithmetic as the plain ones, eight or
// sixteen values a step, the rest of a row by the plain code.
#include <immintrin.h>

#include <algorithm>

#include "../pixel_kernels.h"

namespace platform::pixel_kernels {

namespace {

void HFilterAvx2(const uint8_t* src, const int32_t* off0, const int32_t* off1, const int16_t* f,
                 int16_t* dst, int n) {
  // The gathers read four bytes at each offset: callers pass only positions whose offsets
  // leave three bytes of the row behind them (Plain() finishes the rest).
  const __m256i mask = _mm256_set1_epi32(0xff);
  // Weights run from 0 to 256 inclusive, which is why they come as 16-bit values and the products
  // are formed in 32 bits.
  const __m256i one = _mm256_set1_epi32(kWeightOne);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i i0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(off0 + i));
    const __m256i i1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(off1 + i));
    // Scale 1 makes the offsets byte offsets. Each lane loads four bytes, and the mask keeps the
    // lowest, which on little-endian x86 is the sample at the offset itself.
    const __m256i p0 =
        _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(src), i0, 1), mask);
    const __m256i p1 =
        _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(src), i1, 1), mask);
    const __m256i w =
        _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(f + i)));
    // Samples 10 and 20 at weight 64 give (10 x 192 + 20 x 64) >> 1 = 1600, which is 12.5 x 128.
    // The largest result is 255 x 256 / 2 = 32640.
    const __m256i v =
        _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(p0, _mm256_sub_epi32(one, w)),
                                           _mm256_mullo_epi32(p1, w)),
                          1);
    // Values fit 15 bits: a signed pack keeps them.
    const __m128i packed =
        _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), packed);
  }
  // The offsets count from the start of the row, so src stays put while the per-output arrays move
  // on by i.
  if (i < n) Plain().hfilter(src, off0 + i, off1 + i, f + i, dst + i, n - i);
}

void HHalveAvx2(const uint8_t* src, int16_t* dst, int n, int step) {
  // Neighbours side by side (chroma pairs reordered u0 u1 v0 v1 within each lane), summed by
  // a multiply-add with ones: sixteen outputs from 32 bytes.
  const __m256i ones = _mm256_set1_epi8(1);
  // For one channel the order is the identity, so a single loop serves both steps. For two, u0 v0
  // u1 v1 becomes u0 u1 v0 v1, and the pair sums come out as u, v again.
  const __m256i order =
      step == 2 ? _mm256_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15, 0, 2, 1, 3,
                                   4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15)
                : _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3,
                                   4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i p = _mm256_shuffle_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * i)), order);
    // Samples 10 and 20 give 30 << 6 = 1920, or 15 x 128, the same as two weights of 128 in
    // hfilter. The sum is at most 510, and 510 << 6 = 32640 still fits a signed 16-bit value. The
    // samples must be the first operand, since maddubs takes that one as unsigned.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_slli_epi16(_mm256_maddubs_epi16(p, ones), 6));
  }
  // Sixteen outputs cover whole chroma pairs, so the rest starts on channel 0.
  if (i < n) Plain().hhalve(src + 2 * i, dst + i, n - i, step);
}

void VFilterAvx2(const int16_t* r0, const int16_t* r1, int f, uint8_t* dst, int n) {
  // The low half weights r0 and the high half r1, matching the unpack below, which puts a's value
  // under b's in each 32-bit lane.
  const __m256i w = _mm256_set1_epi32((f << 16) | (kWeightOne - f));
  // Half of the 2^15 divisor, which takes off 7 bits from the horizontal pass and 8 from the
  // weight. Rows holding 15 x 128 and 30 x 128 at f = 128 come to 22.5 and round to 23.
  const __m256i round = _mm256_set1_epi32(1 << 14);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + i));
    // Per 128-bit lane: lo holds 0-3 and 8-11, hi 4-7 and 12-15; the packs put them back.
    const __m256i lo = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w), round), 15);
    const __m256i hi = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w), round), 15);
    const __m256i words = _mm256_packs_epi32(lo, hi);
    // Packing words with itself leaves outputs 0-7 in quadword 0 and 8-15 in quadword 2; 0x08
    // brings these two together in the low half.
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm256_castsi256_si128(bytes));
  }
  if (i < n) Plain().vfilter(r0 + i, r1 + i, f, dst + i, n - i);
}

inline __m256i Clamp255(__m256i v) {
  return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

void Nv12RowToRgbAvx2(const uint8_t* y, const uint8_t* uv, uint8_t* rgb, int width, int r_at) {
  // Each chroma sample serves two neighbouring pixels, so its index appears twice; -1 writes zero.
  const __m128i u_pick = _mm_setr_epi8(0, 0, 2, 2, 4, 4, 6, 6, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i v_pick = _mm_setr_epi8(1, 1, 3, 3, 5, 5, 7, 7, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i k16 = _mm256_set1_epi32(16), k128 = _mm256_set1_epi32(128);
  const __m256i half = _mm256_set1_epi32(1 << (kToRgbBits - 1));
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000u));
  // Bit positions within a little-endian pixel: r_at 0 puts red in byte 0 and blue in byte 2, r_at
  // 2 swaps them. Green stays in byte 1 and alpha in byte 3.
  const int r_shift = r_at * 8, b_shift = 16 - r_at * 8;
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i yy = _mm256_sub_epi32(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + x))), k16);
    // Eight pixels use four pairs, that is eight bytes. As x is a multiple of 8, the pair for
    // pixel x starts at byte x of uv.
    const __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(uv + x));
    const __m256i u = _mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_shuffle_epi8(c, u_pick)), k128);
    const __m256i v = _mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_shuffle_epi8(c, v_pick)), k128);
    // The rounding half is added here once for the three channels. With neutral chroma, y = 16
    // gives 0 and y = 235 gives (219 x 19077 + 8192) >> 14 = 255.
    const __m256i base = _mm256_add_epi32(_mm256_mullo_epi32(yy, _mm256_set1_epi32(kYToRgb)), half);
    const __m256i r = Clamp255(_mm256_srai_epi32(
        _mm256_add_epi32(base, _mm256_mullo_epi32(v, _mm256_set1_epi32(kCrToR))), kToRgbBits));
    // Both green factors are stored as positive numbers, hence the subtractions.
    const __m256i g = Clamp255(_mm256_srai_epi32(
        _mm256_sub_epi32(_mm256_sub_epi32(base, _mm256_mullo_epi32(u, _mm256_set1_epi32(kCbToG))),
                         _mm256_mullo_epi32(v, _mm256_set1_epi32(kCrToG))),
        kToRgbBits));
    const __m256i b = Clamp255(_mm256_srai_epi32(
        _mm256_add_epi32(base, _mm256_mullo_epi32(u, _mm256_set1_epi32(kCbToB))), kToRgbBits));
    // The channels must already be clamped: a negative or larger value would spill into its
    // neighbours' bytes.
    const __m256i px = _mm256_or_si256(
        _mm256_or_si256(_mm256_sll_epi32(r, _mm_cvtsi32_si128(r_shift)), _mm256_slli_epi32(g, 8)),
        _mm256_or_si256(_mm256_sll_epi32(b, _mm_cvtsi32_si128(b_shift)), alpha));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rgb + 4 * x), px);
  }
  if (x < width) Plain().nv12_row_to_rgb(y + x, uv + x, rgb + 4 * x, width - x, r_at);
}

// Luma of eight pixels (channels as 32-bit lanes), as the plain code rounds it.
inline __m256i Luma(__m256i r, __m256i g, __m256i b) {
  // The last term holds the offset of 16 and the rounding half together. Black gives 16; white
  // gives (255 x 28141 + 540672) >> 15 = 235.
  const __m256i sum = _mm256_add_epi32(
      _mm256_add_epi32(_mm256_mullo_epi32(r, _mm256_set1_epi32(kRToY)),
                       _mm256_mullo_epi32(g, _mm256_set1_epi32(kGToY))),
      _mm256_add_epi32(_mm256_mullo_epi32(b, _mm256_set1_epi32(kBToY)),
                       _mm256_set1_epi32((16 << kToYuvBits) + (1 << (kToYuvBits - 1)))));
  return Clamp255(_mm256_srai_epi32(sum, kToYuvBits));
}

// Byte 0 of each 32-bit lane, eight lanes to eight bytes.
inline void StoreLowBytes(__m256i v, uint8_t* out) {
  // The shuffle cannot cross 128-bit lanes, so each lane first gathers its own four bytes, and the
  // unpack then joins the two groups. Higher bytes are dropped, so values must already lie in
  // 0-255.
  const __m256i pick =
      _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i s = _mm256_shuffle_epi8(v, pick);
  const __m128i both =
      _mm_unpacklo_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), both);
}

void RgbRowsToNv12Avx2(const uint8_t* rgb0, const uint8_t* rgb1, uint8_t* y0, uint8_t* y1,
                       uint8_t* uv, int width, int r_at) {
  const __m256i m = _mm256_set1_epi32(0xff);
  const int r_shift = r_at * 8, b_shift = 16 - r_at * 8;
  // Chroma is computed from sums of four pixels, so two more bits come off than for luma.
  constexpr int kShift = kToYuvBits + 2;
  // The neutral level 128 plus the rounding half. Pure blue sums to 1020 and gives (1020 x 14392 +
  // bias) >> 17 = 240 for Cb.
  const __m256i bias = _mm256_set1_epi32((128 << kShift) + (1 << (kShift - 1)));
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rgb0 + 4 * x));
    const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rgb1 + 4 * x));
    const __m128i rs = _mm_cvtsi32_si128(r_shift), bs = _mm_cvtsi32_si128(b_shift);
    const __m256i r0 = _mm256_and_si256(_mm256_srl_epi32(p0, rs), m);
    const __m256i g0 = _mm256_and_si256(_mm256_srli_epi32(p0, 8), m);
    const __m256i b0 = _mm256_and_si256(_mm256_srl_epi32(p0, bs), m);
    const __m256i r1 = _mm256_and_si256(_mm256_srl_epi32(p1, rs), m);
    const __m256i g1 = _mm256_and_si256(_mm256_srli_epi32(p1, 8), m);
    const __m256i b1 = _mm256_and_si256(_mm256_srl_epi32(p1, bs), m);
    StoreLowBytes(Luma(r0, g0, b0), y0 + x);
    StoreLowBytes(Luma(r1, g1, b1), y1 + x);
    // Column pairs summed: lanes 0, 1, 4, 5 hold the four 2x2 sums.
    const __m256i sr = _mm256_add_epi32(r0, r1), sg = _mm256_add_epi32(g0, g1);
    const __m256i sb = _mm256_add_epi32(b0, b1);
    const __m256i r = _mm256_hadd_epi32(sr, sr), g = _mm256_hadd_epi32(sg, sg);
    const __m256i b = _mm256_hadd_epi32(sb, sb);
    auto mix = [&](int kr, int kg, int kb) {
      const __m256i s =
          _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(r, _mm256_set1_epi32(kr)),
                                            _mm256_mullo_epi32(g, _mm256_set1_epi32(kg))),
                           _mm256_add_epi32(_mm256_mullo_epi32(b, _mm256_set1_epi32(kb)), bias));
      return Clamp255(_mm256_srai_epi32(s, kShift));
    };
    const __m256i cb = mix(kRToCb, kGToCb, kBToCb);
    const __m256i cr = mix(kRToCr, kGToCr, kBToCr);
    // Cb in the low byte and Cr above it gives the interleaved order in memory; the permute moves
    // the four useful lanes to the bottom.
    const __m256i pairs = _mm256_permutevar8x32_epi32(_mm256_or_si256(cb, _mm256_slli_epi32(cr, 8)),
                                                      _mm256_setr_epi32(0, 1, 4, 5, 0, 1, 4, 5));
    // The pack has to be the unsigned one: a pair with Cr of 128 or more exceeds 32767, and a
    // signed pack would saturate it.
    const __m128i words =
        _mm_packus_epi32(_mm256_castsi256_si128(pairs), _mm256_castsi256_si128(pairs));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(uv + x), words);
  }
  // The tail starts on a multiple of 8, so no 2x2 block is split and uv + x is the start of a
  // pair.
  if (x < width) {
    Plain().rgb_rows_to_nv12(rgb0 + 4 * x, rgb1 + 4 * x, y0 + x, y1 + x, uv + x, width - x, r_at);
  }
}

// Filled by position, so the order has to follow the members of Kernels.
constexpr Kernels kAvx2{HFilterAvx2, HHalveAvx2, VFilterAvx2, Nv12RowToRgbAvx2, RgbRowsToNv12Avx2};

}  // namespace

// Does no CPU check of its own: the kernels behind the pointer execute AVX2 instructions, so the
// caller must know the CPU has them. The table is static and stays valid for the program's life.
const Kernels* VectorAvx2() { return &kAvx2; }

}  // namespace platform::pixel_kernels
