// SSE2 inverse transforms, the same integer arithmetic as the plain ones:
// products in 32-bit lanes (pmaddwd of coefficient pairs), sums that wrap,
// the row pass truncated to 16 bits and its DC-only shortcut chosen per row.
#include <emmintrin.h>

#include <cstring>

#include "jpgdec_idct.h"
#include "jpgdec_internal.h"

namespace jpgdec {
namespace {

// The weights are int16 because pmaddwd multiplies signed 16-bit lanes. W4 is 16383, not 16384,
// and the DC-only path of IdctPutSse2 repeats that number, so the two must change together.
constexpr int16_t W1 = 22725, W2 = 21407, W3 = 19266, W4 = 16383, W5 = 12873, W6 = 8867, W7 = 4520;

// _mm_set_epi16 takes the highest lane first, so a lands in the even lanes and b in the odd ones.
// pmaddwd against registers interleaved as (x, y) then gives x * a + y * b in each 32-bit lane.
inline __m128i Pair(int16_t a, int16_t b) { return _mm_set_epi16(b, a, b, a, b, a, b, a); }

// Interleaves 16-bit, then 32-bit, then 64-bit units, which turns rows into columns in place.
// Applying it twice restores the input.
inline void Transpose(__m128i* r) {
  const __m128i t0 = _mm_unpacklo_epi16(r[0], r[1]), t1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i t2 = _mm_unpacklo_epi16(r[2], r[3]), t3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i t4 = _mm_unpacklo_epi16(r[4], r[5]), t5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i t6 = _mm_unpacklo_epi16(r[6], r[7]), t7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
  const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
  const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
  const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
  r[0] = _mm_unpacklo_epi64(u0, u4);
  r[1] = _mm_unpackhi_epi64(u0, u4);
  r[2] = _mm_unpacklo_epi64(u1, u5);
  r[3] = _mm_unpackhi_epi64(u1, u5);
  r[4] = _mm_unpacklo_epi64(u2, u6);
  r[5] = _mm_unpackhi_epi64(u2, u6);
  r[6] = _mm_unpacklo_epi64(u3, u7);
  r[7] = _mm_unpackhi_epi64(u3, u7);
}

// The eight outputs of one half (four lanes) in 32 bits, before the shift.
struct Half {
  __m128i o[8];
};

// Each argument interleaves two coefficients of the same four lanes. Even coefficients give e0-e3,
// odd ones b0-b3, and outputs k and 7 - k are the sum and difference of the same pair.
inline Half Butterfly(__m128i c02, __m128i c46, __m128i c13, __m128i c57, __m128i bias) {
  const __m128i e0 =
      _mm_add_epi32(_mm_madd_epi16(c02, Pair(W4, W2)), _mm_madd_epi16(c46, Pair(W4, W6)));
  const __m128i e1 =
      _mm_add_epi32(_mm_madd_epi16(c02, Pair(W4, W6)), _mm_madd_epi16(c46, Pair(-W4, -W2)));
  const __m128i e2 =
      _mm_add_epi32(_mm_madd_epi16(c02, Pair(W4, -W6)), _mm_madd_epi16(c46, Pair(-W4, W2)));
  const __m128i e3 =
      _mm_add_epi32(_mm_madd_epi16(c02, Pair(W4, -W2)), _mm_madd_epi16(c46, Pair(W4, -W6)));
  const __m128i b0 =
      _mm_add_epi32(_mm_madd_epi16(c13, Pair(W1, W3)), _mm_madd_epi16(c57, Pair(W5, W7)));
  const __m128i b1 =
      _mm_add_epi32(_mm_madd_epi16(c13, Pair(W3, -W7)), _mm_madd_epi16(c57, Pair(-W1, -W5)));
  const __m128i b2 =
      _mm_add_epi32(_mm_madd_epi16(c13, Pair(W5, -W1)), _mm_madd_epi16(c57, Pair(W7, W3)));
  const __m128i b3 =
      _mm_add_epi32(_mm_madd_epi16(c13, Pair(W7, -W5)), _mm_madd_epi16(c57, Pair(W3, -W1)));
  // The rounding bias goes into the even sums alone, so it reaches both the sum and the difference
  // exactly once.
  const __m128i a0 = _mm_add_epi32(e0, bias), a1 = _mm_add_epi32(e1, bias);
  const __m128i a2 = _mm_add_epi32(e2, bias), a3 = _mm_add_epi32(e3, bias);
  Half h;
  h.o[0] = _mm_add_epi32(a0, b0);
  h.o[7] = _mm_sub_epi32(a0, b0);
  h.o[1] = _mm_add_epi32(a1, b1);
  h.o[6] = _mm_sub_epi32(a1, b1);
  h.o[2] = _mm_add_epi32(a2, b2);
  h.o[5] = _mm_sub_epi32(a2, b2);
  h.o[3] = _mm_add_epi32(a3, b3);
  h.o[4] = _mm_sub_epi32(a3, b3);
  return h;
}

// One 1-D pass over registers c[k] (coefficient k of eight lanes); out[k] the
// results shifted, still in two 32-bit halves.
inline void Pass(const __m128i* c, __m128i bias, int shift, __m128i* lo_out, __m128i* hi_out) {
  // The low unpack serves lanes 0-3 and the high unpack lanes 4-7, so the two halves packed in the
  // order lo, hi restore the lane order.
  const Half lo = Butterfly(_mm_unpacklo_epi16(c[0], c[2]), _mm_unpacklo_epi16(c[4], c[6]),
                            _mm_unpacklo_epi16(c[1], c[3]), _mm_unpacklo_epi16(c[5], c[7]), bias);
  const Half hi = Butterfly(_mm_unpackhi_epi16(c[0], c[2]), _mm_unpackhi_epi16(c[4], c[6]),
                            _mm_unpackhi_epi16(c[1], c[3]), _mm_unpackhi_epi16(c[5], c[7]), bias);
  const __m128i s = _mm_cvtsi32_si128(shift);
  for (int k = 0; k < 8; ++k) {
    lo_out[k] = _mm_sra_epi32(lo.o[k], s);
    hi_out[k] = _mm_sra_epi32(hi.o[k], s);
  }
}

// Low 16 bits of each 32-bit lane, as a cast to int16 keeps them.
inline __m128i Truncate16(__m128i lo, __m128i hi) {
  // Sign-extending the low half first keeps the saturating pack from changing the value: 40000
  // becomes -25536 here, while packing it directly would give 32767.
  lo = _mm_srai_epi32(_mm_slli_epi32(lo, 16), 16);
  hi = _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16);
  return _mm_packs_epi32(lo, hi);
}

// True when coefficients 1-63 are zero, whatever coef[0] holds. The aligned loads require coef on
// a 16-byte boundary.
bool DcOnly(const int16_t* coef) {
  // Row 0 without its first coefficient, then the other rows whole.
  __m128i any = _mm_andnot_si128(_mm_cvtsi32_si128(0xFFFF),
                                 _mm_load_si128(reinterpret_cast<const __m128i*>(coef)));
  for (int r = 1; r < 8; ++r)
    any = _mm_or_si128(any, _mm_load_si128(reinterpret_cast<const __m128i*>(coef + 8 * r)));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF;
}

}  // namespace

void IdctPutSse2(int16_t* coef, uint8_t* dst, ptrdiff_t stride) {
  if (DcOnly(coef)) {
    // Rows become eight copies of c0 x 8, columns then a constant.
    const int32_t v = static_cast<int16_t>(static_cast<int32_t>(coef[0]) * 8);
    // 524256 is 32 * 16383, the bias the column pass also uses, so this shortcut gives the same
    // pixel as the long way. For coef[0] = 1024, v is 8192 and (8192 + 32) * 16383 >> 20 is 128.
    const int32_t s = static_cast<int32_t>(static_cast<uint32_t>(v) * 16383u + 524256u) >> 20;
    const uint8_t px = static_cast<uint8_t>(s < 0 ? 0 : (s > 255 ? 255 : s));
    const __m128i fill = _mm_set1_epi8(static_cast<char>(px));
    for (int y = 0; y < 8; ++y)
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * stride), fill);
    // DcOnly has shown the other 63 coefficients to be zero, so this one store leaves the whole
    // block cleared, as the full path does.
    coef[0] = 0;
    return;
  }
  __m128i r[8];
  for (int k = 0; k < 8; ++k) r[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(coef + 8 * k));
  Transpose(r);  // r[k]: coefficient k of every row
  // A lane of ac stays zero only if coefficients 1-7 of that row are all zero, which makes dc_only
  // a per-row mask.
  __m128i ac = r[1];
  for (int k = 2; k < 8; ++k) ac = _mm_or_si128(ac, r[k]);
  const __m128i dc_only = _mm_cmpeq_epi16(ac, _mm_setzero_si128());
  // The shortcut is not equal to the full sum, so it has to be selected exactly where the plain
  // code does: a DC of 2000 gives 16000 here, but (2000 * 16383 + 1024) >> 11 is 15999.
  const __m128i dc = _mm_slli_epi16(r[0], 3);
  __m128i lo[8], hi[8];
  Pass(r, _mm_set1_epi32(1024), 11, lo, hi);
  for (int k = 0; k < 8; ++k) {
    const __m128i full = Truncate16(lo[k], hi[k]);
    // Overwriting r[k] is fine at this point, since Pass has already read all eight registers and
    // dc was taken from r[0] beforehand.
    r[k] = _mm_or_si128(_mm_and_si128(dc_only, dc), _mm_andnot_si128(dc_only, full));
  }
  Transpose(r);  // r[k]: row k of the intermediate
  Pass(r, _mm_set1_epi32(524256), 20, lo, hi);
  for (int k = 0; k < 8; ++k) {
    // A 32-bit sum shifted right by 20 lies within -2048..2047, so this pack never saturates; the
    // clamp to 0..255 happens in the unsigned pack below.
    const __m128i w = _mm_packs_epi32(lo[k], hi[k]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + k * stride), _mm_packus_epi16(w, w));
  }
  for (int k = 0; k < 8; ++k)
    _mm_store_si128(reinterpret_cast<__m128i*>(coef + 8 * k), _mm_setzero_si128());
}

namespace {

// Reads exactly eight bytes, needs no alignment and leaves the upper half of the register zero.
inline __m128i Load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

// (a + b + 1) >> 1 of each byte's column pair, 8 rows of 8 -> 8 rows of 4.
inline __m128i PairColumns(__m128i rows) {
  const __m128i mask = _mm_set1_epi16(0x00FF);
  const __m128i even = _mm_and_si128(rows, mask), odd = _mm_srli_epi16(rows, 8);
  return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(even, odd), _mm_set1_epi16(1)), 1);
}

}  // namespace

void IdctPutHalfWidthSse2(int16_t* coef, uint8_t* dst, ptrdiff_t stride) {
  alignas(16) uint8_t t[64];
  // A stride of 8 packs the block tightly, so one aligned 16-byte load below takes two rows at
  // once.
  IdctPutSse2(coef, t, 8);
  for (int y = 0; y < 8; y += 2) {
    const __m128i rows = _mm_load_si128(reinterpret_cast<const __m128i*>(t + 8 * y));  // two rows
    const __m128i avg = PairColumns(rows);
    const __m128i packed = _mm_packus_epi16(avg, avg);  // row y in bytes 0-3, row y+1 in 4-7
    const uint32_t a = static_cast<uint32_t>(_mm_cvtsi128_si32(packed));
    const uint32_t b = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(packed, 4)));
    // Just four bytes per row belong to this output, and memcpy puts no alignment demand on dst.
    std::memcpy(dst + y * stride, &a, 4);
    std::memcpy(dst + (y + 1) * stride, &b, 4);
  }
}

void IdctPutHalfHeightSse2(int16_t* coef, uint8_t* dst, ptrdiff_t stride) {
  alignas(16) uint8_t t[64];
  IdctPutSse2(coef, t, 8);
  for (int y = 0; y < 4; ++y) {
    // Rows 2y and 2y + 1 of the full block start at 16 * y and 16 * y + 8, giving four output rows
    // of eight pixels.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * stride),
                     _mm_avg_epu8(Load8(t + 16 * y), Load8(t + 16 * y + 8)));  // (a + b + 1) >> 1
  }
}

void IdctPutQuarterSse2(int16_t* coef, uint8_t* dst, ptrdiff_t stride) {
  alignas(16) uint8_t t[64];
  IdctPutSse2(coef, t, 8);
  const __m128i mask = _mm_set1_epi16(0x00FF), two = _mm_set1_epi16(2);
  for (int y = 0; y < 4; ++y) {
    const __m128i a = Load8(t + 16 * y), b = Load8(t + 16 * y + 8);
    // The four pixels are summed before the single rounding. For 0, 0, 0, 1 this gives (1 + 2) >>
    // 2 = 0, while averaging two rounded averages would give 1.
    const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(a, mask), _mm_srli_epi16(a, 8)),
                                      _mm_add_epi16(_mm_and_si128(b, mask), _mm_srli_epi16(b, 8)));
    const __m128i q = _mm_srli_epi16(_mm_add_epi16(sum, two), 2);
    const uint32_t v = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(q, q)));
    std::memcpy(dst + y * stride, &v, 4);
  }
}

void SelectIdctX86(Instance* inst) {
  __builtin_cpu_init();
  // Without SSE2 the function pointers stay as the caller had set them.
  if (!__builtin_cpu_supports("sse2")) return;
  inst->idct_put = IdctPutSse2;
  // Bit 0 of the index halves the width and bit 1 halves the height, so index 3 does both.
  inst->idct_var[0] = IdctPutSse2;
  inst->idct_var[1] = IdctPutHalfWidthSse2;
  inst->idct_var[2] = IdctPutHalfHeightSse2;
  inst->idct_var[3] = IdctPutQuarterSse2;
}

}  // namespace jpgdec
