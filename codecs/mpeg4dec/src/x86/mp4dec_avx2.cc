// x86 vector kernels, bit-identical to the plain ones: the intra
// dequantisers on 32-bit lanes, the half-sample predictions and the
// quarter-sample filter passes on 16-bit lanes with the plain kernels'
// formulas (every intermediate fits: the 8-tap sum lies in [-3570, 11746]),
// the post-filter on eight lines at once, and the shared inverse DCT's AVX2
// form.
#include <immintrin.h>

#include <cstring>

#include "mp4dec_kernels.h"
#include "mpeg_idct.h"

namespace mp4dec {
namespace {

inline __m128i Load8(const uint8_t* p) {
  return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
inline void Store8(uint8_t* p, __m128i v16) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v16, v16));
}

// --- Inverse DCT -------------------------------------------------------------

// Whether the block's 63 AC coefficients are all zero.
inline bool DcOnly(const int16_t* block) {
  const __m256i* b = reinterpret_cast<const __m256i*>(block);
  const __m256i no_dc =
      _mm256_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i any = _mm256_or_si256(
      _mm256_or_si256(_mm256_and_si256(_mm256_loadu_si256(b), no_dc), _mm256_loadu_si256(b + 1)),
      _mm256_or_si256(_mm256_loadu_si256(b + 2), _mm256_loadu_si256(b + 3)));
  return _mm256_testz_si256(any, any) != 0;
}

// A block of DC c alone transforms to clip((8 c + 32) >> 6) everywhere: the
// row pass gives 8 c in row 0, each column pass its DC-only form.
inline int32_t DcValue(int16_t c) {
  const int32_t v = (8 * c + 32) >> 6;
  return v < -256 ? -256 : (v > 255 ? 255 : v);
}

void IdctIntra(int16_t* blocks, uint8_t* const* dst, const int32_t* stride, int32_t count) {
  const mpeg_idct::PutFn put = mpeg_idct::Best().put;
  for (int32_t i = 0; i < count; ++i) {
    int16_t* b = blocks + 64 * i;
    if (!DcOnly(b)) {
      put(b, dst[i], stride[i], 0);
      continue;
    }
    const int32_t v = DcValue(b[0]);
    const __m128i row = _mm_set1_epi8(char(v < 0 ? 0 : v));
    for (int y = 0; y < 8; ++y) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst[i] + ptrdiff_t(y) * stride[i]), row);
    }
    b[0] = 0;
  }
}

void IdctInter(int16_t* blocks, uint8_t* const* dst, const int32_t* stride, int32_t count) {
  const mpeg_idct::AddFn add = mpeg_idct::Best().add;
  for (int32_t i = 0; i < count; ++i) {
    int16_t* b = blocks + 64 * i;
    if (!DcOnly(b)) {
      add(b, dst[i], stride[i]);
      continue;
    }
    const __m128i v = _mm_set1_epi16(int16_t(DcValue(b[0])));
    for (int y = 0; y < 8; ++y) {
      uint8_t* d = dst[i] + ptrdiff_t(y) * stride[i];
      Store8(d, _mm_add_epi16(Load8(d), v));
    }
    b[0] = 0;
  }
}

// --- Intra dequantisation ----------------------------------------------------

// Sixteen coefficients at a time on 32-bit lanes: sign(l) x (|l| x mul + add)
// (H.263) or sign(l) x ((|l| x quant x W) >> 3) (MPEG), clipped to
// [-2048, 2047]; zero levels stay zero. The DC is scaled apart.
template <bool kMpeg>
void DequantIntra(int16_t* blocks, int32_t quant, int32_t dc_scaler_luma, int32_t dc_scaler_chroma,
                  const int16_t* matrix) {
  const __m256i mul = _mm256_set1_epi32(kMpeg ? quant : 2 * quant);
  const __m256i add = _mm256_set1_epi32(kMpeg ? 0 : ((quant & 1) ? quant : quant - 1));
  const __m256i lo = _mm256_set1_epi32(-2048), hi = _mm256_set1_epi32(2047);
  for (int b = 0; b < 6; ++b) {
    int16_t* c = blocks + 64 * b;
    const int32_t dc = c[0] * (b < 4 ? dc_scaler_luma : dc_scaler_chroma);
    for (int i = 0; i < 64; i += 16) {
      __m256i v[2];
      for (int h = 0; h < 2; ++h) {
        const __m256i l =
            _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i + 8 * h)));
        __m256i m = _mm256_mullo_epi32(_mm256_abs_epi32(l), mul);
        if (kMpeg) {
          const __m256i w = _mm256_cvtepi16_epi32(
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(matrix + i + 8 * h)));
          m = _mm256_srai_epi32(_mm256_mullo_epi32(m, w), 3);
        } else {
          m = _mm256_add_epi32(m, add);
        }
        v[h] = _mm256_min_epi32(_mm256_max_epi32(_mm256_sign_epi32(m, l), lo), hi);
      }
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(v[0], v[1]), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + i), packed);
    }
    c[0] = int16_t(dc < -2048 ? -2048 : (dc > 2047 ? 2047 : dc));
  }
}

void DequantH263Intra(int16_t* blocks, int32_t quant, int32_t dc_scaler_luma,
                      int32_t dc_scaler_chroma) {
  DequantIntra<false>(blocks, quant, dc_scaler_luma, dc_scaler_chroma, nullptr);
}
void DequantMpegIntra(int16_t* blocks, int32_t quant, int32_t dc_scaler_luma,
                      int32_t dc_scaler_chroma, const int16_t* matrix) {
  DequantIntra<true>(blocks, quant, dc_scaler_luma, dc_scaler_chroma, matrix);
}

// --- Half samples ------------------------------------------------------------

// W x W block (W 8 or 16) of case (Fx, Fy), written or averaged in.
// (a + b + 1 - r) >> 1 on bytes: the rounding-up average, less the lost
// half when r is 1.
inline __m128i Average(__m128i a, __m128i b, __m128i r_mask) {
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), r_mask));
}

template <int W>
inline __m128i LoadRow(const uint8_t* p) {
  return W == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
                 : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
template <int W>
inline void StoreRow(uint8_t* p, __m128i v) {
  if (W == 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  } else {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
  }
}

// W x W block (W 8 or 16) of case (Fx, Fy), written or averaged in: the
// full- and one-direction cases on bytes, the two-direction one on 16 bits.
template <int W, int Fx, int Fy, bool kAdd>
void Halfpel(uint8_t* dst, const uint8_t* src, int32_t stride, int32_t r) {
  const __m128i r_mask = _mm_set1_epi8(char(r));
  const __m128i two_r = _mm_set1_epi16(int16_t(2 - r));
  const __m128i one = _mm_set1_epi16(1), two = _mm_set1_epi16(2);
  for (int y = 0; y < W; ++y, dst += stride, src += stride) {
    if (!(Fx && Fy)) {
      const __m128i a = LoadRow<W>(src);
      __m128i p = a;
      if (Fx || Fy) p = Average(a, LoadRow<W>(src + (Fx ? 1 : stride)), r_mask);
      if (kAdd) {
        const __m128i d = LoadRow<W>(dst);
        // One direction: (d + p + 1) >> 1; full sample: with r.
        p = (Fx || Fy) ? _mm_avg_epu8(d, p) : Average(d, p, r_mask);
      }
      StoreRow<W>(dst, p);
      continue;
    }
    for (int x = 0; x < W; x += 8) {
      const __m128i sum =
          _mm_add_epi16(_mm_add_epi16(Load8(src + x), Load8(src + x + 1)),
                        _mm_add_epi16(Load8(src + x + stride), Load8(src + x + stride + 1)));
      __m128i p;
      if (!kAdd) {
        p = _mm_srli_epi16(_mm_add_epi16(sum, two_r), 2);
      } else {
        const __m128i d = Load8(dst + x);
        p = r ? _mm_srli_epi16(_mm_add_epi16(d, _mm_srli_epi16(_mm_add_epi16(sum, one), 2)), 1)
              : _mm_srli_epi16(
                    _mm_add_epi16(_mm_add_epi16(d, _mm_srli_epi16(_mm_add_epi16(sum, two), 2)),
                                  one),
                    1);
      }
      Store8(dst + x, p);
    }
  }
}

template <int W, bool kAdd>
void Switch(uint8_t* dst_plane, const uint8_t* src_plane, int32_t x, int32_t y, int32_t dx,
            int32_t dy, int32_t stride, int32_t r) {
  uint8_t* d = dst_plane + ptrdiff_t(y) * stride + x;
  const uint8_t* s = src_plane + ptrdiff_t(y + (dy >> 1)) * stride + x + (dx >> 1);
  switch ((dx & 1) * 2 + (dy & 1)) {
    case 0:
      Halfpel<W, 0, 0, kAdd>(d, s, stride, r);
      break;
    case 1:
      Halfpel<W, 0, 1, kAdd>(d, s, stride, r);
      break;
    case 2:
      Halfpel<W, 1, 0, kAdd>(d, s, stride, r);
      break;
    default:
      Halfpel<W, 1, 1, kAdd>(d, s, stride, r);
      break;
  }
}

void Copy8x8(uint8_t* dst, const uint8_t* src, int32_t stride) {
  for (int y = 0; y < 8; ++y)
    StoreRow<8>(dst + ptrdiff_t(y) * stride, LoadRow<8>(src + ptrdiff_t(y) * stride));
}

void HalfpelAdd8x8(uint8_t* dst, const uint8_t* src, int32_t stride, int32_t r) {
  Halfpel<8, 0, 0, true>(dst, src, stride, r);
}

// --- Quarter samples ---------------------------------------------------------

// The filter of eight outputs from t[0..14] (t[k] = s(n - 3 + k) for output
// n = 0..7), then the average with s(n) or s(n + 1) (kAvg 1, 2), as 16 bits.
template <int kAvg>
inline __m128i Filter(const __m128i* t, __m128i bias, __m128i one_r) {
  const __m128i c20 = _mm_set1_epi16(20), c6 = _mm_set1_epi16(6), c3 = _mm_set1_epi16(3);
  __m128i v = _mm_mullo_epi16(_mm_add_epi16(t[3], t[4]), c20);
  v = _mm_sub_epi16(v, _mm_mullo_epi16(_mm_add_epi16(t[2], t[5]), c6));
  v = _mm_add_epi16(v, _mm_mullo_epi16(_mm_add_epi16(t[1], t[6]), c3));
  v = _mm_sub_epi16(v, _mm_add_epi16(t[0], t[7]));
  v = _mm_srai_epi16(_mm_add_epi16(v, bias), 5);
  v = _mm_max_epi16(_mm_min_epi16(v, _mm_set1_epi16(255)), _mm_setzero_si128());
  if (kAvg == 1) v = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(v, t[3]), one_r), 1);
  if (kAvg == 2) v = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(v, t[4]), one_r), 1);
  return v;
}

inline void Put(uint8_t* d, __m128i v16, bool add) {
  __m128i v = _mm_packus_epi16(v16, v16);
  if (add) v = _mm_avg_epu8(v, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d)));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v);
}

// Horizontal pass over `count` rows: each row's N + 1 samples go to a
// 16-bit line with the mirrored ends, from which the taps load shifted.
template <int N, int kAvg, bool kAdd>
void PassH(uint8_t* dst, const uint8_t* src, int32_t count, int32_t stride, int32_t r) {
  const __m128i bias = _mm_set1_epi16(int16_t(16 - r)), one_r = _mm_set1_epi16(int16_t(1 - r));
  alignas(16) int16_t line[N + 7 + 8];
  for (int32_t row = 0; row < count; ++row, dst += stride, src += stride) {
    for (int i = 0; i < N; i += 8) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(line + 3 + i), Load8(src + i));
    }
    line[N + 3] = src[N];
    line[0] = line[5];
    line[1] = line[4];
    line[2] = line[3];
    line[N + 4] = line[N + 3];
    line[N + 5] = line[N + 2];
    line[N + 6] = line[N + 1];
    for (int n = 0; n < N; n += 8) {
      __m128i t[8];
      for (int k = 0; k < 8; ++k) {
        t[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + n + k));
      }
      Put(dst + n, Filter<kAvg>(t, bias, one_r), kAdd);
    }
  }
}

// Vertical pass over `count` columns, eight at a time: the rows are the
// lanes' taps, with the mirrored rows by index.
template <int N, int kAvg, bool kAdd>
void PassV(uint8_t* dst, const uint8_t* src, int32_t count, int32_t stride, int32_t r) {
  const __m128i bias = _mm_set1_epi16(int16_t(16 - r)), one_r = _mm_set1_epi16(int16_t(1 - r));
  int32_t col = 0;
  for (; col + 8 <= count; col += 8) {
    __m128i rows[N + 7];
    for (int i = 0; i <= N; ++i) rows[i + 3] = Load8(src + ptrdiff_t(i) * stride + col);
    rows[0] = rows[5];
    rows[1] = rows[4];
    rows[2] = rows[3];
    rows[N + 4] = rows[N + 3];
    rows[N + 5] = rows[N + 2];
    rows[N + 6] = rows[N + 1];
    for (int n = 0; n < N; ++n) {
      Put(dst + ptrdiff_t(n) * stride + col, Filter<kAvg>(rows + n, bias, one_r), kAdd);
    }
  }
  if (col < count) {
    // Columns past the last group of eight: the plain pass.
    const int slot = (N == 16 ? kQpelV16 : kQpelV8) + kAvg;
    (kAdd ? MP4DEC_QP_Add_Funcs_C : MP4DEC_QP_Funcs_C)[slot](dst + col, src + col, count - col,
                                                             stride, r);
  }
}

template <bool kAdd>
constexpr QpelPassFn kPasses[12] = {
    PassH<16, 0, kAdd>, PassH<16, 1, kAdd>, PassH<16, 2, kAdd>, PassV<16, 0, kAdd>,
    PassV<16, 1, kAdd>, PassV<16, 2, kAdd>, PassH<8, 0, kAdd>,  PassH<8, 1, kAdd>,
    PassH<8, 2, kAdd>,  PassV<8, 0, kAdd>,  PassV<8, 1, kAdd>,  PassV<8, 2, kAdd>,
};

// --- Post-filter ---------------------------------------------------------------

// The eight lines across one edge at once, line j in lane j: v[0..9] the
// samples as read; out[0..7] gets v1..v8 as the plain filter leaves them.
// Every intermediate fits 16 bits (|a| <= 1785, |5 (a0' - a0)| <= 17850).
void FilterLines(const __m128i* v, __m128i* out, int32_t qp, int32_t dering) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i q = _mm_set1_epi16(int16_t(qp));
  auto absdiff = [](__m128i a, __m128i b) { return _mm_abs_epi16(_mm_sub_epi16(a, b)); };
  auto lt = [](__m128i a, __m128i b) { return _mm_cmpgt_epi16(b, a); };
  auto blend = [](__m128i mask, __m128i yes, __m128i no) { return _mm_blendv_epi8(no, yes, mask); };
  // eq_cnt >= 6: the sum of eight masks of -1 is -6 or less.
  __m128i eq = zero;
  for (int k = 0; k < 8; ++k)
    eq = _mm_add_epi16(eq, lt(absdiff(v[k], v[k + 1]), _mm_set1_epi16(2)));
  const __m128i flat = lt(eq, _mm_set1_epi16(-5));
  __m128i mx = v[1], mn = v[1];
  for (int k = 2; k <= 8; ++k) {
    mx = _mm_max_epi16(mx, v[k]);
    mn = _mm_min_epi16(mn, v[k]);
  }
  const __m128i smooth =
      _mm_and_si128(flat, lt(_mm_sub_epi16(mx, mn), _mm_set1_epi16(int16_t(2 * qp))));
  // DC offset mode.
  __m128i p[18];  // p[i + 4] = p_i, i = -4 .. 13
  const __m128i p0 = blend(lt(absdiff(v[1], v[0]), q), v[0], v[1]);
  const __m128i p9 = blend(lt(absdiff(v[8], v[9]), q), v[9], v[8]);
  for (int i = -4; i <= 13; ++i) p[i + 4] = i <= 0 ? p0 : (i >= 9 ? p9 : v[i]);
  __m128i dc[8];
  for (int n = 1; n <= 8; ++n) {
    const __m128i* t = p + n + 4;
    __m128i sum = _mm_add_epi16(_mm_add_epi16(t[-4], t[-3]), _mm_add_epi16(t[3], t[4]));
    sum = _mm_add_epi16(
        sum,
        _mm_slli_epi16(_mm_add_epi16(_mm_add_epi16(t[-2], t[-1]), _mm_add_epi16(t[1], t[2])), 1));
    sum = _mm_add_epi16(sum, _mm_slli_epi16(t[0], 2));
    dc[n - 1] = _mm_srai_epi16(_mm_add_epi16(sum, _mm_set1_epi16(8)), 4);
  }
  // Default mode: the step at the edge.
  auto a = [&](int i) {  // 2 v_i - 5 v_(i+1) + 5 v_(i+2) - 2 v_(i+3)
    const __m128i two = _mm_slli_epi16(_mm_sub_epi16(v[i], v[i + 3]), 1);
    const __m128i five = _mm_mullo_epi16(_mm_sub_epi16(v[i + 2], v[i + 1]), _mm_set1_epi16(5));
    return _mm_add_epi16(two, five);
  };
  const __m128i a0 = a(3), a1 = a(1), a2 = a(5);
  const __m128i m =
      _mm_min_epi16(_mm_abs_epi16(a0), _mm_min_epi16(_mm_abs_epi16(a1), _mm_abs_epi16(a2)));
  const __m128i a0p = blend(_mm_cmpgt_epi16(a0, zero), m, _mm_sub_epi16(zero, m));
  __m128i d = _mm_mullo_epi16(_mm_sub_epi16(a0p, a0), _mm_set1_epi16(5));
  d = _mm_srai_epi16(_mm_add_epi16(d, _mm_set1_epi16(32)), 6);
  const __m128i diff = _mm_sub_epi16(v[4], v[5]);
  const __m128i h = _mm_srai_epi16(_mm_add_epi16(diff, _mm_srli_epi16(diff, 15)), 1);
  d = _mm_min_epi16(_mm_max_epi16(d, _mm_min_epi16(h, zero)), _mm_max_epi16(h, zero));
  const __m128i step = _mm_andnot_si128(flat, lt(_mm_abs_epi16(diff), q));
  for (int i = 0; i < 8; ++i) out[i] = blend(smooth, dc[i], v[i + 1]);
  out[3] = blend(step, _mm_sub_epi16(v[4], d), out[3]);
  out[4] = blend(step, _mm_add_epi16(v[5], d), out[4]);
  if (!dering) return;
  // Deringing on the lines that are not flat.
  const __m128i t = _mm_set1_epi16(int16_t(qp + 2));
  __m128i c[10];
  __m128i any = zero;
  for (int k = 0; k <= 8; ++k) {
    any = _mm_or_si128(any, _mm_cmpgt_epi16(absdiff(v[k], v[k + 1]), t));
    c[k] = any;
  }
  c[9] = c[8];
  for (int i = 1; i <= 8; ++i) {
    const __m128i two = _mm_srai_epi16(_mm_add_epi16(v[i - 1], v[i]), 1);
    const __m128i three = _mm_srai_epi16(
        _mm_add_epi16(_mm_add_epi16(v[i - 1], _mm_slli_epi16(v[i], 1)), v[i + 1]), 2);
    const __m128i r = blend(c[i], v[i], blend(c[i + 1], two, three));
    out[i - 1] = blend(flat, out[i - 1], r);
  }
}

// A horizontal edge: the lines are columns, each row of the ten a load.
void DeblockH(uint8_t* p, int32_t stride, int32_t qp, int32_t dering) {
  __m128i v[10], out[8];
  for (int k = 0; k < 10; ++k) v[k] = Load8(p + ptrdiff_t(k - 5) * stride);
  FilterLines(v, out, qp, dering);
  for (int k = 0; k < 8; ++k) Store8(p + ptrdiff_t(k - 4) * stride, out[k]);
}

// A vertical edge: the lines are rows, gathered into lanes and scattered
// back.
void DeblockV(uint8_t* p, int32_t stride, int32_t qp, int32_t dering) {
  alignas(16) int16_t in[10][8], res[8][8];
  for (int j = 0; j < 8; ++j) {
    const uint8_t* row = p + ptrdiff_t(j) * stride - 5;
    for (int k = 0; k < 10; ++k) in[k][j] = row[k];
  }
  __m128i v[10], out[8];
  for (int k = 0; k < 10; ++k) v[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(in[k]));
  FilterLines(v, out, qp, dering);
  for (int k = 0; k < 8; ++k) _mm_store_si128(reinterpret_cast<__m128i*>(res[k]), out[k]);
  for (int j = 0; j < 8; ++j) {
    uint8_t* row = p + ptrdiff_t(j) * stride - 4;
    for (int k = 0; k < 8; ++k) row[k] = uint8_t(res[k][j]);
  }
}

}  // namespace

bool FillX86Kernels(KernelTable* t) {
  if (!__builtin_cpu_supports("avx2")) return false;
  if (mpeg_idct::Best().vector) {
    t->idct_intra = IdctIntra;
    t->idct_inter = IdctInter;
  }
  t->dequant_h263_intra_MB = DequantH263Intra;
  t->dequant_mpeg_intra_MB = DequantMpegIntra;
  t->transfer8x8_copy = Copy8x8;
  t->interpolate8x8_halfpel_add = HalfpelAdd8x8;
  t->interpolate8x8_switch = Switch<8, false>;
  t->interpolate8x8_add_switch = Switch<8, true>;
  t->interpolate16x16_switch = Switch<16, false>;
  t->interpolate16x16_add_switch = Switch<16, true>;
  t->qp_funcs = kPasses<false>;
  t->qp_add_funcs = kPasses<true>;
  t->deblock8x8_h = DeblockH;
  t->deblock8x8_v = DeblockV;
  return true;
}

}  // namespace mp4dec
