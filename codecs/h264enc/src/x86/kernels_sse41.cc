// SSE4.1 versions of the encoder's pixel kernels, identical in result to the
// plain ones in kernels_c.cc.
#include <smmintrin.h>

#include <cstring>

#include "enc_context.h"
#include "x86/kernels_x86.h"

namespace h264enc {
namespace {

// Computes the encoder's block kernels with vectors: absolute-difference sums, half-sample planes,
// luma and chroma motion compensation, the forward 4x4 transform, quantisation and luma
// deblocking. Samples are loaded unaligned, widened to 16 or 32 bits where sums outgrow a byte,
// and packed back with saturation, which doubles as the clip to 0..255. No state is kept between
// calls; InitSse41Kernels puts the functions into a Kernels table, through which callers reach
// them. The interpolation and deblocking kernels also read samples around the block they are
// given, so the picture needs a readable margin there.
inline __m128i Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
// Reads exactly 8 bytes. The widened samples leave headroom for the weighted sums below, which
// stay inside signed 16 bits.
inline __m128i Load8x16(const uint8_t* p) {  // 8 samples widened to 16 bits
  return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
// _mm_sad_epu8 leaves two partial sums, one in each 64-bit half. The shift brings the upper one
// down, and 32 bits are ample because 256 samples give at most 256 * 255 = 65280.
inline int HorizontalSum(__m128i sad) {
  return _mm_cvtsi128_si32(_mm_add_epi32(sad, _mm_srli_si128(sad, 8)));
}

// Sums the full block with no early exit, so the result is exact even when a caller already has a
// better match.
int Sad16x16(const uint8_t* src, int ss, const uint8_t* ref, int rs) {
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < 16; ++y, src += ss, ref += rs)
    acc = _mm_add_epi64(acc, _mm_sad_epu8(Load16(src), Load16(ref)));
  return HorizontalSum(acc);
}

// Scores the four positions one sample away from ref in a single pass, loading each source row
// once. The order of out is below, right, above, left, and callers must index it that way. The
// centre itself is not scored. Because of the offsets, ref must be readable one row above and
// below the block and one column to either side.
void Sad16x16x4(const uint8_t* src, int ss, const uint8_t* ref, int rs, int out[4]) {
  __m128i below = _mm_setzero_si128(), right = below, above = below, left = below;
  const uint8_t* r = ref;
  for (int y = 0; y < 16; ++y, src += ss, r += rs) {
    const __m128i s = Load16(src);
    below = _mm_add_epi64(below, _mm_sad_epu8(s, Load16(r + rs)));
    right = _mm_add_epi64(right, _mm_sad_epu8(s, Load16(r + 1)));
    above = _mm_add_epi64(above, _mm_sad_epu8(s, Load16(r - rs)));
    left = _mm_add_epi64(left, _mm_sad_epu8(s, Load16(r - 1)));
  }
  out[0] = HorizontalSum(below);
  out[1] = HorizontalSum(right);
  out[2] = HorizontalSum(above);
  out[3] = HorizontalSum(left);
}

// Scores the average of two predictions without storing it. _mm_avg_epu8 rounds up, (a + b + 1) >>
// 1, so 3 and 4 give 4, the same rounding LumaMc uses for its quarter samples.
int AvgSad16x16(const uint8_t* src, int ss, const uint8_t* a, int as, const uint8_t* b, int bs) {
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < 16; ++y, src += ss, a += as, b += bs)
    acc = _mm_add_epi64(acc, _mm_sad_epu8(Load16(src), _mm_avg_epu8(Load16(a), Load16(b))));
  return HorizontalSum(acc);
}

// 6-tap sums of 8 positions from six rows of widened samples.
inline __m128i Tap6(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f) {
  // The weights are 1, -5, 20, 20, -5, 1 and sum to 32. With 8-bit input the result lies between
  // -5 * 510 = -2550 and 42 * 255 = 10710, so 16-bit lanes cannot overflow. The result is neither
  // rounded nor scaled; Round5 or Centre does that.
  const __m128i twenty = _mm_set1_epi16(20), five = _mm_set1_epi16(5);
  const __m128i cd = _mm_mullo_epi16(_mm_add_epi16(c, d), twenty);
  const __m128i be = _mm_mullo_epi16(_mm_add_epi16(b, e), five);
  return _mm_add_epi16(_mm_sub_epi16(_mm_add_epi16(a, f), be), cd);
}

// Divides by the filter gain of 32 with rounding. A flat area of 100 sums to 3200, and (3200 + 16)
// >> 5 is 100 again. Negative results become 0 and those above 255 become 255 in the pack; lo
// supplies samples 0-7 and hi samples 8-15.
inline __m128i Round5(__m128i lo, __m128i hi) {  // (v + 16) >> 5 clipped, 16 samples
  const __m128i r = _mm_set1_epi16(16);
  return _mm_packus_epi16(_mm_srai_epi16(_mm_add_epi16(lo, r), 5),
                          _mm_srai_epi16(_mm_add_epi16(hi, r), 5));
}

// Horizontal 6-tap sums of 8 positions starting at p (taps p-2 .. p+3).
inline __m128i HTap8(const uint8_t* p) {
  return Tap6(Load8x16(p - 2), Load8x16(p - 1), Load8x16(p), Load8x16(p + 1), Load8x16(p + 2),
              Load8x16(p + 3));
}

// The same filter run down the columns. The result lies halfway between row p and the row below
// it, and rows -2 to +3 around p are read.
inline __m128i VTap8(const uint8_t* p, int rs) {
  return Tap6(Load8x16(p - 2 * rs), Load8x16(p - rs), Load8x16(p), Load8x16(p + rs),
              Load8x16(p + 2 * rs), Load8x16(p + 3 * rs));
}

// 16 horizontal half samples between p[x] and p[x + 1], x = 0..15.
inline __m128i HalfRow(const uint8_t* p) { return Round5(HTap8(p), HTap8(p + 8)); }
// 16 vertical half samples between p[x] and p[x + rs]. Passing p + 1 gives the column to the
// right, passing p - rs the row above.
inline __m128i HalfCol(const uint8_t* p, int rs) { return Round5(VTap8(p, rs), VTap8(p + 8, rs)); }

inline void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Writes 17 half samples per row, with rows 32 bytes apart in out: out[0] lies left of ref[0] and
// out[x + 1] lies right of ref[x]. One plane thus serves both the left and the right half-sample
// candidate.
void HalfHor(const uint8_t* ref, int rs, uint8_t* out) {
  for (int y = 0; y < 16; ++y, ref += rs, out += 32) {
    // This store fills out[1..16] and the next one out[0..15]. Both are needed to get 17 values,
    // and in the overlap both compute the same filter on the same samples, so their order doesn't
    // matter.
    Store16(out + 1, HalfRow(ref));  // x + 1/2
    Store16(out, HalfRow(ref - 1));  // x - 1/2 (overlaps the same values)
  }
}

// Writes 17 rows of 16: row 0 lies half a sample above the block's first row and row 16 half a
// sample below its last. The taps reach from three rows above the block to row 18.
void HalfVer(const uint8_t* ref, int rs, uint8_t* out) {
  for (int y = 0; y < 17; ++y, out += 16) Store16(out, HalfCol(ref + (y - 1) * rs, rs));
}

// Centre half samples j of 16 x 16 positions: vertical 6-tap over the unrounded
// horizontal sums, in 32 bits.
void Centre(const uint8_t* ref, int rs, uint8_t* out) {
  // 16 output rows need five more for the vertical taps. mid[y] comes from reference row y - 2, so
  // mid[y + 2] is the row that output row y sits on. The values stay unrounded; rounding here
  // would change the final result.
  int16_t mid[21][16];
  for (int y = 0; y < 21; ++y) {
    const uint8_t* p = ref + (y - 2) * rs;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(mid[y]), HTap8(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(mid[y] + 8), HTap8(p + 8));
  }
  // The second pass can reach 42 * 10710 = 449820, too much for 16 bits. The two passes together
  // have a gain of 32 * 32 = 1024, hence the offset 512 and the shift by 10: a flat 100 becomes
  // 3200, then 102400, and (102400 + 512) >> 10 is 100.
  const __m128i k20 = _mm_set1_epi32(20), k5 = _mm_set1_epi32(5), r = _mm_set1_epi32(512);
  for (int y = 0; y < 16; ++y) {
    __m128i v[4];
    for (int q = 0; q < 4; ++q) {
      // Fetches four sums of row y + k, columns 4q to 4q + 3, and sign-extends them, since
      // first-pass sums can be negative.
      auto row = [&](int k) {
        return _mm_cvtepi16_epi32(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(mid[y + k] + 4 * q)));
      };
      const __m128i cd = _mm_mullo_epi32(_mm_add_epi32(row(2), row(3)), k20);
      const __m128i be = _mm_mullo_epi32(_mm_add_epi32(row(1), row(4)), k5);
      v[q] = _mm_srai_epi32(
          _mm_add_epi32(_mm_add_epi32(_mm_sub_epi32(_mm_add_epi32(row(0), row(5)), be), cd), r),
          10);
    }
    // The signed pack to 16 bits comes first and keeps negative values negative, so the unsigned
    // pack can clip them to 0.
    Store16(out + 16 * y,
            _mm_packus_epi16(_mm_packs_epi32(v[0], v[1]), _mm_packs_epi32(v[2], v[3])));
  }
}

// Predicts a 16x16 block at a quarter-sample offset; fx and fy must be 0..3. Half positions are
// filtered directly, and a quarter position is the rounded-up average of two neighbouring full or
// half samples. Each row is computed on its own, except for the centre samples, which are prepared
// for the whole block beforehand.
void LumaMc(const uint8_t* ref, int rs, int fx, int fy, uint8_t* dst, int ds) {
  if (fx == 0 && fy == 0) {
    for (int y = 0; y < 16; ++y) Store16(dst + y * ds, Load16(ref + y * rs));
    return;
  }
  alignas(16) uint8_t j[256];
  // True for the five positions that use centre samples, cases 6, 9, 10, 11 and 14 of the switch.
  // For the others j stays uninitialised, so a new case that reads it must be added here too.
  const bool need_j = fx == 2 ? fy != 0 : (fy == 2 && fx != 0);
  if (need_j) Centre(ref, rs, j);
  for (int y = 0; y < 16; ++y) {
    const uint8_t* p = ref + y * rs;
    __m128i v;
    // The case number is fy * 4 + fx. For example fx = 1, fy = 2 gives case 9, the average of the
    // vertical half sample and the centre sample to its right.
    switch (fy * 4 + fx) {
      case 1:
        v = _mm_avg_epu8(Load16(p), HalfRow(p));
        break;
      case 2:
        v = HalfRow(p);
        break;
      case 3:
        v = _mm_avg_epu8(HalfRow(p), Load16(p + 1));
        break;
      case 4:
        v = _mm_avg_epu8(Load16(p), HalfCol(p, rs));
        break;
      case 5:
        v = _mm_avg_epu8(HalfRow(p), HalfCol(p, rs));
        break;
      case 6:
        v = _mm_avg_epu8(HalfRow(p), Load16(j + 16 * y));
        break;
      case 7:
        // At fx = 3 the nearer vertical half samples belong to the next column, hence p + 1; cases
        // 11 and 15 do the same.
        v = _mm_avg_epu8(HalfRow(p), HalfCol(p + 1, rs));
        break;
      case 8:
        v = HalfCol(p, rs);
        break;
      case 9:
        v = _mm_avg_epu8(HalfCol(p, rs), Load16(j + 16 * y));
        break;
      case 10:
        v = Load16(j + 16 * y);
        break;
      case 11:
        v = _mm_avg_epu8(Load16(j + 16 * y), HalfCol(p + 1, rs));
        break;
      case 12:
        // At fy = 3 the nearer full row is the one below, hence p + rs. Cases 13 to 15 take their
        // horizontal half samples from that row for the same reason.
        v = _mm_avg_epu8(Load16(p + rs), HalfCol(p, rs));
        break;
      case 13:
        v = _mm_avg_epu8(HalfCol(p, rs), HalfRow(p + rs));
        break;
      case 14:
        v = _mm_avg_epu8(Load16(j + 16 * y), HalfRow(p + rs));
        break;
      // With both offsets in 0..3 this is case 15, as case 0 has returned above. A default label
      // also guarantees that v is set.
      default:
        v = _mm_avg_epu8(HalfCol(p + 1, rs), HalfRow(p + rs));
        break;
    }
    Store16(dst + y * ds, v);
  }
}

// Blends an 8x8 block bilinearly; fx and fy are eighths of a sample, 0..7. The four weights sum to
// 64: fx = 2, fy = 4 gives 24, 8, 24 and 8. Nine rows of nine samples are read even at offset 0,
// where the extra ones merely get weight 0.
void ChromaMc(const uint8_t* ref, int rs, int fx, int fy, uint8_t* dst, int ds) {
  const __m128i wa = _mm_set1_epi16(static_cast<int16_t>((8 - fx) * (8 - fy)));
  const __m128i wb = _mm_set1_epi16(static_cast<int16_t>(fx * (8 - fy)));
  const __m128i wc = _mm_set1_epi16(static_cast<int16_t>((8 - fx) * fy));
  const __m128i wd = _mm_set1_epi16(static_cast<int16_t>(fx * fy));
  const __m128i r = _mm_set1_epi16(32);
  for (int y = 0; y < 8; ++y, ref += rs, dst += ds) {
    __m128i v =
        _mm_add_epi16(_mm_mullo_epi16(Load8x16(ref), wa), _mm_mullo_epi16(Load8x16(ref + 1), wb));
    v = _mm_add_epi16(v, _mm_mullo_epi16(Load8x16(ref + rs), wc));
    v = _mm_add_epi16(v, _mm_mullo_epi16(Load8x16(ref + rs + 1), wd));
    // The largest sum is 64 * 255 + 32 = 16352, so the 16-bit lanes hold it and a logical shift is
    // enough.
    v = _mm_srli_epi16(_mm_add_epi16(v, r), 6);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(v, v));
  }
}

// Transposes the 4x4 blocks of two blocks side by side: rows r0..r3 (8 lanes,
// 4 per block) become columns c0..c3 (lanes 0-3 block 0, 4-7 block 1).
inline void Transpose2x4x4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  // t0 and t2 hold the left block and t1 and t3 the right one. The 32-bit step gathers four
  // samples of one column, and the 64-bit step then puts equal columns of both blocks side by side
  // again. Applying the function twice restores the input.
  const __m128i t0 = _mm_unpacklo_epi16(a, b), t1 = _mm_unpackhi_epi16(a, b);
  const __m128i t2 = _mm_unpacklo_epi16(c, d), t3 = _mm_unpackhi_epi16(c, d);
  const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
  const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
  a = _mm_unpacklo_epi64(u0, u2);
  b = _mm_unpackhi_epi64(u0, u2);
  c = _mm_unpacklo_epi64(u1, u3);
  d = _mm_unpackhi_epi64(u1, u3);
}

// One pass of the 4-point forward transform, in each of the eight lanes. Outputs 1 and 3 double
// one of the two differences by adding it to itself. Four equal inputs of 5 give 20, 0, 0, 0.
// Starting from residuals of at most 255, two passes stay within 36 * 255 = 9180.
inline void Fwd4(__m128i& x0, __m128i& x1, __m128i& x2, __m128i& x3) {
  const __m128i s03 = _mm_add_epi16(x0, x3), d03 = _mm_sub_epi16(x0, x3);
  const __m128i s12 = _mm_add_epi16(x1, x2), d12 = _mm_sub_epi16(x1, x2);
  x0 = _mm_add_epi16(s03, s12);
  x1 = _mm_add_epi16(_mm_add_epi16(d03, d03), d12);
  x2 = _mm_sub_epi16(s03, s12);
  x3 = _mm_sub_epi16(d03, _mm_add_epi16(d12, d12));
}

// Two 4x4 blocks side by side (8 columns, 4 rows). The forward transform has
// no rounding, so the columns can go first.
inline void DctPair(const uint8_t* src, int ss, const uint8_t* pred, int ps, int16_t* b0,
                    int16_t* b1) {
  // Each vector holds one row of residuals, four for the left block and four for the right, in the
  // range -255 to 255.
  __m128i r[4];
  for (int y = 0; y < 4; ++y) r[y] = _mm_sub_epi16(Load8x16(src + y * ss), Load8x16(pred + y * ps));
  Fwd4(r[0], r[1], r[2], r[3]);  // vertical
  Transpose2x4x4(r[0], r[1], r[2], r[3]);
  Fwd4(r[0], r[1], r[2], r[3]);  // horizontal: r[k] holds frequency k of each row
  // Transposing back restores row order, so the coefficients land row by row. A residual of 1
  // everywhere leaves 16 in the first coefficient and 0 in the rest.
  Transpose2x4x4(r[0], r[1], r[2], r[3]);
  // r[y] lanes 0-3: row y of the left block, lanes 4-7: of the right block.
  for (int y = 0; y < 4; ++y) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(b0 + 4 * y), r[y]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(b1 + 4 * y), _mm_srli_si128(r[y], 8));
  }
}

// Blocks are stored in raster order, four to a row of blocks, and not in the order of 8x8
// quarters. For by = 1 and half = 1 the samples at x 8-15, y 4-7 go to out[6] and out[7].
void SubDct16x16(const uint8_t* src, int ss, const uint8_t* pred, int ps, int16_t out[16][16]) {
  for (int by = 0; by < 4; ++by)
    for (int half = 0; half < 2; ++half)
      DctPair(src + by * 4 * ss + half * 8, ss, pred + by * 4 * ps + half * 8, ps,
              out[by * 4 + half * 2], out[by * 4 + half * 2 + 1]);
}

void SubDct8x8(const uint8_t* src, int ss, const uint8_t* pred, int ps, int16_t out[4][16]) {
  DctPair(src, ss, pred, ps, out[0], out[1]);
  DctPair(src + 4 * ss, ss, pred + 4 * ps, ps, out[2], out[3]);
}

// Quantises 16 coefficients in place to sign(c) * ((|c| * mf + f) >> qbits) and returns how many
// levels are not zero. With mf = 10000, f = 21845 and qbits = 17, a coefficient of -30 gives
// 321845 >> 17 = 2 and is stored as -2. |c| * mf + f must stay below 2^31, as the shift is signed.
int Quant4x4(int16_t* coef, const int32_t* mf, int32_t f, int qbits) {
  const __m128i fv = _mm_set1_epi32(f);
  const __m128i shift = _mm_cvtsi32_si128(qbits);
  __m128i zero_mask[2];
  for (int h = 0; h < 2; ++h) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 8 * h));
    // The absolute value of -32768 keeps its bit pattern, which is why the widening below is
    // unsigned and reads it as 32768.
    const __m128i a = _mm_abs_epi16(c);
    const __m128i* m = reinterpret_cast<const __m128i*>(mf + 8 * h);
    const __m128i lo = _mm_sra_epi32(
        _mm_add_epi32(_mm_mullo_epi32(_mm_cvtepu16_epi32(a), _mm_loadu_si128(m)), fv), shift);
    const __m128i hi = _mm_sra_epi32(
        _mm_add_epi32(
            _mm_mullo_epi32(_mm_cvtepu16_epi32(_mm_srli_si128(a, 8)), _mm_loadu_si128(m + 1)), fv),
        shift);
    // Restores the sign of the original coefficient. _mm_sign_epi16 also yields 0 where c is 0,
    // whatever f contributed.
    const __m128i level = _mm_sign_epi16(_mm_packs_epi32(lo, hi), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(coef + 8 * h), level);
    zero_mask[h] = _mm_cmpeq_epi16(level, _mm_setzero_si128());
  }
  // Zero lanes are 0xFF bytes after packing: their byte sum is 255 each.
  const __m128i bytes = _mm_packs_epi16(zero_mask[0], zero_mask[1]);
  // Subtracting from zero turns each 0xFF into 1, so the sum against zero counts the zero levels,
  // one partial count per half. With 13 zeros the function returns 3.
  const __m128i sums = _mm_sad_epu8(_mm_sub_epi8(_mm_setzero_si128(), bytes), _mm_setzero_si128());
  return 16 - (_mm_cvtsi128_si32(sums) + _mm_extract_epi32(sums, 2));
}

// Deblocking: the 16 lines of a luma edge as eight vectors p3 .. q3.
struct Edge {
  // Lane i of each vector belongs to line i across the edge. p0 and q0 touch the edge and higher
  // numbers lie further away. The filters change p2 to q2 at most; p3 and q3 are input.
  __m128i p3, p2, p1, p0, q0, q1, q2, q3;
};

// The saturating subtraction gives 0 in the direction that would go negative, so the OR keeps the
// true difference: 5 and 9 give 0 | 4 = 4.
inline __m128i AbsDiff(__m128i a, __m128i b) {
  return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}
// a < thr for unsigned bytes, 1 <= thr <= 256.
inline __m128i Below(__m128i a, int thr) {
  // SSE compares bytes as signed, so a < thr is tested as max(a, thr - 1) == thr - 1. A thr of 256
  // becomes 255 and accepts everything. A thr of 0 would wrap to the same value, which is why
  // alpha and beta must be at least 1.
  const __m128i t = _mm_set1_epi8(static_cast<char>(thr - 1));
  return _mm_cmpeq_epi8(_mm_max_epu8(a, t), t);
}
inline __m128i Lo16(__m128i v) { return _mm_cvtepu8_epi16(v); }
inline __m128i Hi16(__m128i v) { return _mm_cvtepu8_epi16(_mm_srli_si128(v, 8)); }
inline __m128i Clamp16(__m128i v, __m128i lo, __m128i hi) {
  return _mm_min_epi16(_mm_max_epi16(v, lo), hi);
}

// The bounded filter: p0 and q0 move by at most tc, p1 and q1 by at most tc0. Each tc0 entry
// governs four consecutive lines, and a negative one leaves its lines untouched. Decisions and new
// values come from the unfiltered samples; e changes only in the blends at the end.
void FilterNormal(Edge& e, int alpha, int beta, const int8_t tc0[4]) {
  const __m128i tcv = _mm_setr_epi8(tc0[0], tc0[0], tc0[0], tc0[0], tc0[1], tc0[1], tc0[1], tc0[1],
                                    tc0[2], tc0[2], tc0[2], tc0[2], tc0[3], tc0[3], tc0[3], tc0[3]);
  __m128i mask = _mm_and_si128(
      Below(AbsDiff(e.p0, e.q0), alpha),
      _mm_and_si128(Below(AbsDiff(e.p1, e.p0), beta), Below(AbsDiff(e.q1, e.q0), beta)));
  mask = _mm_and_si128(mask, _mm_cmpgt_epi8(tcv, _mm_set1_epi8(-1)));
  if (_mm_movemask_epi8(mask) == 0) return;
  const __m128i ap = Below(AbsDiff(e.p2, e.p0), beta), aq = Below(AbsDiff(e.q2, e.q0), beta);
  __m128i out[4][2];  // p1, p0, q0, q1
  for (int h = 0; h < 2; ++h) {
    auto w = [h](__m128i v) { return h ? Hi16(v) : Lo16(v); };
    // Sign extension keeps a byte mask of 0xFF as -1 in 16 bits, which the computation of tc
    // depends on.
    auto ws = [h](__m128i v) { return _mm_cvtepi8_epi16(h ? _mm_srli_si128(v, 8) : v); };
    const __m128i P2 = w(e.p2), P1 = w(e.p1), P0 = w(e.p0), Q0 = w(e.q0), Q1 = w(e.q1),
                  Q2 = w(e.q2);
    const __m128i TC0 = ws(tcv);
    // Subtracting a mask of -1 adds 1, so tc grows by one for each side that is smooth up to its
    // third sample: tc0 = 2 with ap set and aq clear gives 3. Lines with a negative tc0 get
    // meaningless limits here, but the mask discards them.
    const __m128i tc = _mm_sub_epi16(_mm_sub_epi16(TC0, ws(ap)), ws(aq));
    const __m128i ntc = _mm_sub_epi16(_mm_setzero_si128(), tc);
    // Computes (4 * (q0 - p0) + (p1 - q1) + 4) >> 3. For p1 = p0 = 60 and q0 = q1 = 70 that is 34
    // >> 3 = 4; with tc = 3 it is cut to 3, and the edge becomes 63 | 67.
    __m128i delta = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(Q0, P0), 2), _mm_sub_epi16(P1, Q1));
    delta = Clamp16(_mm_srai_epi16(_mm_add_epi16(delta, _mm_set1_epi16(4)), 3), ntc, tc);
    out[1][h] = _mm_add_epi16(P0, delta);
    out[2][h] = _mm_sub_epi16(Q0, delta);
    const __m128i avg = _mm_avg_epu16(P0, Q0);
    const __m128i ntc0 = _mm_sub_epi16(_mm_setzero_si128(), TC0);
    const __m128i dp =
        _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(P2, avg), _mm_add_epi16(P1, P1)), 1);
    const __m128i dq =
        _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(Q2, avg), _mm_add_epi16(Q1, Q1)), 1);
    out[0][h] = _mm_add_epi16(P1, Clamp16(dp, ntc0, TC0));
    out[3][h] = _mm_add_epi16(Q1, Clamp16(dq, ntc0, TC0));
  }
  // p1 and q1 need their own side's smoothness test in addition to the line mask, while p0 and q0
  // need the mask alone.
  e.p1 = _mm_blendv_epi8(e.p1, _mm_packus_epi16(out[0][0], out[0][1]), _mm_and_si128(mask, ap));
  e.p0 = _mm_blendv_epi8(e.p0, _mm_packus_epi16(out[1][0], out[1][1]), mask);
  e.q0 = _mm_blendv_epi8(e.q0, _mm_packus_epi16(out[2][0], out[2][1]), mask);
  e.q1 = _mm_blendv_epi8(e.q1, _mm_packus_epi16(out[3][0], out[3][1]), _mm_and_si128(mask, aq));
}

// The filter without a tc0 limit. Each side chooses by itself between a long filter that rewrites
// three samples and a short one that rewrites the sample at the edge. Both results are computed
// for each line and the blends pick one.
void FilterStrong(Edge& e, int alpha, int beta) {
  const __m128i mask = _mm_and_si128(
      Below(AbsDiff(e.p0, e.q0), alpha),
      _mm_and_si128(Below(AbsDiff(e.p1, e.p0), beta), Below(AbsDiff(e.q1, e.q0), beta)));
  if (_mm_movemask_epi8(mask) == 0) return;
  // The long filter also needs a small step at the edge: with alpha = 40 the limit is 12, so a
  // step of 11 qualifies and 12 does not.
  const __m128i strong = Below(AbsDiff(e.p0, e.q0), (alpha >> 2) + 2);
  const __m128i ap = _mm_and_si128(strong, Below(AbsDiff(e.p2, e.p0), beta));
  const __m128i aq = _mm_and_si128(strong, Below(AbsDiff(e.q2, e.q0), beta));
  __m128i out[8][2];  // p2, p1, p0 strong, p0 weak, q0 strong, q0 weak, q1, q2
  const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
  for (int h = 0; h < 2; ++h) {
    auto w = [h](__m128i v) { return h ? Hi16(v) : Lo16(v); };
    const __m128i P3 = w(e.p3), P2 = w(e.p2), P1 = w(e.p1), P0 = w(e.p0);
    const __m128i Q0 = w(e.q0), Q1 = w(e.q1), Q2 = w(e.q2), Q3 = w(e.q3);
    const __m128i pq = _mm_add_epi16(P0, Q0);
    const __m128i p_sum = _mm_add_epi16(_mm_add_epi16(P1, pq), P2);  // p2 + p1 + p0 + q0
    const __m128i q_sum = _mm_add_epi16(_mm_add_epi16(Q1, pq), Q2);
    // With p_sum this is (2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3; the q side mirrors it in
    // out[7].
    out[0][h] = _mm_srai_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_add_epi16(P3, P2), 1), p_sum), four), 3);
    out[1][h] = _mm_srai_epi16(_mm_add_epi16(p_sum, two), 2);
    out[2][h] = _mm_srai_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(p_sum, _mm_add_epi16(P1, pq)), Q1), four), 3);
    out[3][h] = _mm_srai_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(P1, P1), _mm_add_epi16(P0, Q1)), two), 2);
    out[4][h] = _mm_srai_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(q_sum, _mm_add_epi16(Q1, pq)), P1), four), 3);
    out[5][h] = _mm_srai_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(Q1, Q1), _mm_add_epi16(Q0, P1)), two), 2);
    out[6][h] = _mm_srai_epi16(_mm_add_epi16(q_sum, two), 2);
    out[7][h] = _mm_srai_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_add_epi16(Q3, Q2), 1), q_sum), four), 3);
  }
  auto pack = [&](int i) { return _mm_packus_epi16(out[i][0], out[i][1]); };
  const __m128i mp = _mm_and_si128(mask, ap), mq = _mm_and_si128(mask, aq);
  e.p2 = _mm_blendv_epi8(e.p2, pack(0), mp);
  e.p1 = _mm_blendv_epi8(e.p1, pack(1), mp);
  // The inner blend picks the long or the short result by ap, and the outer one keeps lines that
  // failed the mask unchanged.
  e.p0 = _mm_blendv_epi8(e.p0, _mm_blendv_epi8(pack(3), pack(2), ap), mask);
  e.q0 = _mm_blendv_epi8(e.q0, _mm_blendv_epi8(pack(5), pack(4), aq), mask);
  e.q1 = _mm_blendv_epi8(e.q1, pack(6), mq);
  e.q2 = _mm_blendv_epi8(e.q2, pack(7), mq);
}

// 16 rows of 8 bytes (pix - 4 .. pix + 3) into eight columns, and back.
void LoadColumns(const uint8_t* pix, int stride, Edge& e) {
  __m128i a[8], b[8], c[8];
  for (int i = 0; i < 8; ++i)
    a[i] = _mm_unpacklo_epi8(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pix - 4 + 2 * i * stride)),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pix - 4 + (2 * i + 1) * stride)));
  for (int i = 0; i < 4; ++i) {
    b[2 * i] = _mm_unpacklo_epi16(a[2 * i], a[2 * i + 1]);
    b[2 * i + 1] = _mm_unpackhi_epi16(a[2 * i], a[2 * i + 1]);
  }
  c[0] = _mm_unpacklo_epi32(b[0], b[2]);
  c[1] = _mm_unpackhi_epi32(b[0], b[2]);
  c[2] = _mm_unpacklo_epi32(b[1], b[3]);
  c[3] = _mm_unpackhi_epi32(b[1], b[3]);
  c[4] = _mm_unpacklo_epi32(b[4], b[6]);
  c[5] = _mm_unpackhi_epi32(b[4], b[6]);
  c[6] = _mm_unpacklo_epi32(b[5], b[7]);
  c[7] = _mm_unpackhi_epi32(b[5], b[7]);
  e.p3 = _mm_unpacklo_epi64(c[0], c[4]);
  e.p2 = _mm_unpackhi_epi64(c[0], c[4]);
  e.p1 = _mm_unpacklo_epi64(c[1], c[5]);
  e.p0 = _mm_unpackhi_epi64(c[1], c[5]);
  e.q0 = _mm_unpacklo_epi64(c[2], c[6]);
  e.q1 = _mm_unpackhi_epi64(c[2], c[6]);
  e.q2 = _mm_unpacklo_epi64(c[3], c[7]);
  e.q3 = _mm_unpackhi_epi64(c[3], c[7]);
}

// Writes back the full eight bytes of each row, p3 and q3 included, so those two must still hold
// what LoadColumns read.
void StoreColumns(uint8_t* pix, int stride, const Edge& e) {
  const __m128i col[8] = {e.p3, e.p2, e.p1, e.p0, e.q0, e.q1, e.q2, e.q3};
  __m128i a[8], b[8], c[8];
  for (int i = 0; i < 4; ++i) {
    a[2 * i] = _mm_unpacklo_epi8(col[2 * i], col[2 * i + 1]);
    a[2 * i + 1] = _mm_unpackhi_epi8(col[2 * i], col[2 * i + 1]);
  }
  b[0] = _mm_unpacklo_epi16(a[0], a[2]);
  b[1] = _mm_unpackhi_epi16(a[0], a[2]);
  b[2] = _mm_unpacklo_epi16(a[1], a[3]);
  b[3] = _mm_unpackhi_epi16(a[1], a[3]);
  b[4] = _mm_unpacklo_epi16(a[4], a[6]);
  b[5] = _mm_unpackhi_epi16(a[4], a[6]);
  b[6] = _mm_unpacklo_epi16(a[5], a[7]);
  b[7] = _mm_unpackhi_epi16(a[5], a[7]);
  for (int i = 0; i < 4; ++i) {
    // b[i] carries p3..p0 and b[i + 4] carries q0..q3 of the same four lines. Each c then holds
    // two complete rows, 2i in the low half and 2i + 1 in the high half.
    c[2 * i] = _mm_unpacklo_epi32(b[i], b[i + 4]);
    c[2 * i + 1] = _mm_unpackhi_epi32(b[i], b[i + 4]);
  }
  for (int i = 0; i < 8; ++i) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pix - 4 + 2 * i * stride), c[i]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pix - 4 + (2 * i + 1) * stride),
                     _mm_srli_si128(c[i], 8));
  }
}

void LoadRows(const uint8_t* pix, int step, Edge& e) {
  e.p3 = Load16(pix - 4 * step);
  e.p2 = Load16(pix - 3 * step);
  e.p1 = Load16(pix - 2 * step);
  e.p0 = Load16(pix - step);
  e.q0 = Load16(pix);
  e.q1 = Load16(pix + step);
  e.q2 = Load16(pix + 2 * step);
  e.q3 = Load16(pix + 3 * step);
}

// p3 and q3 are not written because neither filter changes them.
void StoreRows(uint8_t* pix, int step, const Edge& e) {
  Store16(pix - 3 * step, e.p2);
  Store16(pix - 2 * step, e.p1);
  Store16(pix - step, e.p0);
  Store16(pix, e.q0);
  Store16(pix + step, e.q1);
  Store16(pix + 2 * step, e.q2);
}

// step 1: a vertical edge (lines are rows); otherwise a horizontal one.
void DeblockLuma(uint8_t* pix, int step, int stride, int alpha, int beta, const int8_t tc0[4]) {
  Edge e;
  // pix points at q0 of the first line. Four samples on either side of the edge are read along 16
  // lines. For a horizontal edge step is the distance between rows and stride is not used.
  if (step == 1) {
    LoadColumns(pix, stride, e);
    FilterNormal(e, alpha, beta, tc0);
    StoreColumns(pix, stride, e);
  } else {
    LoadRows(pix, step, e);
    FilterNormal(e, alpha, beta, tc0);
    StoreRows(pix, step, e);
  }
}

// Same access pattern as DeblockLuma, with the strong filter, which takes no tc0 and so treats the
// 16 lines alike.
void DeblockLumaIntra(uint8_t* pix, int step, int stride, int alpha, int beta) {
  Edge e;
  if (step == 1) {
    LoadColumns(pix, stride, e);
    FilterStrong(e, alpha, beta);
    StoreColumns(pix, stride, e);
  } else {
    LoadRows(pix, step, e);
    FilterStrong(e, alpha, beta);
    StoreRows(pix, step, e);
  }
}

}  // namespace

// Replaces just the entries listed here. Others, such as idct4x4_add, keep their earlier value, so
// the table must be filled with the plain kernels first. The caller also has to make sure that the
// CPU has SSE4.1.
void InitSse41Kernels(Kernels* k) {
  k->sad16x16 = Sad16x16;
  k->sad16x16_x4 = Sad16x16x4;
  k->avg_sad16x16 = AvgSad16x16;
  k->half_hor = HalfHor;
  k->half_ver = HalfVer;
  k->luma_mc = LumaMc;
  k->chroma_mc = ChromaMc;
  k->sub_dct16x16 = SubDct16x16;
  k->sub_dct8x8 = SubDct8x8;
  k->quant4x4 = Quant4x4;
  k->deblock_luma = DeblockLuma;
  k->deblock_luma_intra = DeblockLumaIntra;
}

}  // namespace h264enc
