// AVX2 motion-compensation kernels for the shapes that fill a 256-bit
// register: bilinear chroma of 8-wide blocks with Cb in the low lane and Cr
// in the high lane, and bi-prediction weighting of 16-wide luma (two rows a
// register) and 8-wide chroma (both planes a register). The arithmetic is
// the SSE4.1 kernels' lane for lane, so every value equals the plain
// kernels'; the other shapes keep the SSE4.1 kernels.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "inter.h"
#include "mc_source.h"

namespace {

inline __m128i Load64(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
inline __m128i LoadU(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store64(void* p, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }
inline void StoreU(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// lo in the low lane, hi in the high lane.
inline __m256i Lanes(__m128i lo, __m128i hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}
inline __m128i Low(__m256i v) { return _mm256_castsi256_si128(v); }
inline __m128i High(__m256i v) { return _mm256_extracti128_si256(v, 1); }

// Bilinear chroma of an 8 x H block in both planes: per row, each sample
// with its right neighbour (a byte shuffle of a 16-byte load), then
// (a s0 + b s1) + (c t0 + e t1) as byte multiply-adds, at most 64 x 255 a
// lane. The 16-byte loads need 16 samples from xi in the row, which the
// caller's source test provides.
template <int H, bool kAvg>
void ChromaPredict8(const uint8_t* scb, const uint8_t* scr, ptrdiff_t ss, uint8_t* dcb,
                    uint8_t* dcr, ptrdiff_t ds, int xf, int yf) {
  if (xf == 0 && yf == 0) {
    // Weight 64 on the sample itself: (64 s + 32) >> 6 is s.
    for (int y = 0; y < H; ++y) {
      __m128i b = Load64(scb + y * ss), r = Load64(scr + y * ss);
      if (kAvg) {
        b = _mm_avg_epu8(b, Load64(dcb + y * ds));
        r = _mm_avg_epu8(r, Load64(dcr + y * ds));
      }
      Store64(dcb + y * ds, b);
      Store64(dcr + y * ds, r);
    }
    return;
  }
  const int a = (8 - xf) * (8 - yf), b = xf * (8 - yf), c = (8 - xf) * yf, e = xf * yf;
  const __m256i ab = _mm256_set1_epi16(static_cast<int16_t>(a | (b << 8)));
  const __m256i ce = _mm256_set1_epi16(static_cast<int16_t>(c | (e << 8)));
  const __m256i r32 = _mm256_set1_epi16(32);
  const __m256i shuf = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8,  //
                                        0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8);
  auto pairs = [&](ptrdiff_t off) {
    return _mm256_shuffle_epi8(Lanes(LoadU(scb + off), LoadU(scr + off)), shuf);
  };
  __m256i cur = pairs(0);
  for (int y = 0; y < H; ++y) {
    const __m256i next = pairs((y + 1) * ss);
    const __m256i v =
        _mm256_add_epi16(_mm256_maddubs_epi16(cur, ab), _mm256_maddubs_epi16(next, ce));
    const __m256i px = _mm256_srli_epi16(_mm256_add_epi16(v, r32), 6);
    __m256i out = _mm256_packus_epi16(px, px);
    if (kAvg) {
      out = _mm256_avg_epu8(out, Lanes(Load64(dcb + y * ds), Load64(dcr + y * ds)));
    }
    Store64(dcb + y * ds, Low(out));
    Store64(dcr + y * ds, High(out));
    cur = next;
  }
}

template <int H, bool kAvg>
void ChromaMc8(H264D_INTER_CTX* c, const H264D_MC_BLOCK* b) {
  const int32_t xi = (b->x >> 1) + (b->mvx >> 3), yi = (b->y >> 1) + (b->chroma_mvy >> 3);
  // Rows are read 16 bytes wide.
  const McChromaSrc src = McChromaSource(16, H + 1, c, b, xi, yi);
  ChromaPredict8<H, kAvg>(src.cb, src.cr, src.stride, b->dst[1], b->dst[2], b->dst_stride[1],
                          b->mvx & 7, b->chroma_mvy & 7);
}

// Whether p0 w0 + p1 w1 + 2^(s-1) stays inside 16 bits for any samples,
// with both weights signed bytes (the SSE4.1 kernels' test).
inline bool BytesWeights(int32_t w0, int32_t w1, int32_t shift) {
  if (w0 < -128 || w0 > 127 || w1 < -128 || w1 > 127) return false;
  const int32_t hi = 255 * (std::max(w0, 0) + std::max(w1, 0)) + (1 << (shift - 1));
  const int32_t lo = 255 * (std::min(w0, 0) + std::min(w1, 0));
  return hi <= 32767 && lo >= -32768;
}

// Weights outside the byte bound (damaged streams only): 32-bit scalar.
void BiWeightScalar(int w, int h, ptrdiff_t stride, int32_t w0, int32_t w1, int32_t shift,
                    int32_t o, const uint8_t* p0, ptrdiff_t p0_stride, uint8_t* b) {
  for (int y = 0; y < h; ++y, b += stride, p0 += p0_stride) {
    for (int x = 0; x < w; ++x) {
      const int64_t v = (static_cast<int64_t>(o) * (1 << shift) + (1 << (shift - 1)) +
                         static_cast<int64_t>(p0[x]) * w0 + static_cast<int64_t>(b[x]) * w1) >>
                        shift;
      b[x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
  }
}

// ((p0 w0 + p1 w1 + 2^(s-1)) >> s) + o over interleaved sample pairs and
// interleaved byte weights, saturated to 16 bits like the SSE4.1 kernels.
inline __m256i BiHalf(__m256i pairs, __m256i wb, __m256i r16, __m128i sh, __m256i o16) {
  return _mm256_adds_epi16(
      _mm256_sra_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(pairs, wb), r16), sh), o16);
}

inline __m256i ByteWeights(int32_t w0, int32_t w1) {
  return _mm256_set1_epi16(static_cast<int16_t>((w0 & 0xFF) | (w1 << 8)));
}

// 16 x H luma, two rows a register (the first prediction is packed 16 a row).
template <int H>
void LumaBiWeight16(ptrdiff_t stride, int32_t w0, int32_t w1, int32_t shift, int32_t o,
                    const uint8_t* p0, uint8_t* b) {
  if (!BytesWeights(w0, w1, shift)) {
    BiWeightScalar(16, H, stride, w0, w1, shift, o, p0, 16, b);
    return;
  }
  const __m256i wb = ByteWeights(w0, w1);
  const __m256i r16 = _mm256_set1_epi16(static_cast<int16_t>(1 << (shift - 1)));
  const __m128i sh = _mm_cvtsi32_si128(shift);
  const __m256i o16 = _mm256_set1_epi16(static_cast<int16_t>(o));
  for (int y = 0; y < H; y += 2, b += 2 * stride, p0 += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0));
    const __m256i c = Lanes(LoadU(b), LoadU(b + stride));
    const __m256i lo = BiHalf(_mm256_unpacklo_epi8(a, c), wb, r16, sh, o16);
    const __m256i hi = BiHalf(_mm256_unpackhi_epi8(a, c), wb, r16, sh, o16);
    const __m256i out = _mm256_packus_epi16(lo, hi);
    StoreU(b, Low(out));
    StoreU(b + stride, High(out));
  }
}

// 8 x H chroma, Cb in the low lane and Cr in the high lane, each with its
// own weights and offset (the first prediction is packed 8 a row).
template <int H>
void ChromaBiWeight8(ptrdiff_t stride, const int32_t w0[2], const int32_t w1[2], int32_t shift,
                     const int32_t o[2], const uint8_t* p0_cb, const uint8_t* p0_cr, uint8_t* cb,
                     uint8_t* cr) {
  if (!BytesWeights(w0[0], w1[0], shift) || !BytesWeights(w0[1], w1[1], shift)) {
    BiWeightScalar(8, H, stride, w0[0], w1[0], shift, o[0], p0_cb, 8, cb);
    BiWeightScalar(8, H, stride, w0[1], w1[1], shift, o[1], p0_cr, 8, cr);
    return;
  }
  const __m256i wb = Lanes(Low(ByteWeights(w0[0], w1[0])), Low(ByteWeights(w0[1], w1[1])));
  const __m256i r16 = _mm256_set1_epi16(static_cast<int16_t>(1 << (shift - 1)));
  const __m128i sh = _mm_cvtsi32_si128(shift);
  const __m256i o16 = Lanes(_mm_set1_epi16(static_cast<int16_t>(o[0])),
                            _mm_set1_epi16(static_cast<int16_t>(o[1])));
  for (int y = 0; y < H; ++y, cb += stride, cr += stride, p0_cb += 8, p0_cr += 8) {
    const __m256i a = Lanes(Load64(p0_cb), Load64(p0_cr));
    const __m256i c = Lanes(Load64(cb), Load64(cr));
    const __m256i v = BiHalf(_mm256_unpacklo_epi8(a, c), wb, r16, sh, o16);
    const __m256i out = _mm256_packus_epi16(v, v);
    Store64(cb, Low(out));
    Store64(cr, High(out));
  }
}

}  // namespace

void H264D_INTER_InstallAvx2(H264D_INTER_KERNELS* k) {
  k->chroma_put[kMc16x16] = ChromaMc8<8, false>;
  k->chroma_put[kMc16x8] = ChromaMc8<4, false>;
  k->chroma_avg[kMc16x16] = ChromaMc8<8, true>;
  k->chroma_avg[kMc16x8] = ChromaMc8<4, true>;
  k->luma_biweight[kMc16x16] = LumaBiWeight16<16>;
  k->luma_biweight[kMc16x8] = LumaBiWeight16<8>;
  k->chroma_biweight[kMc16x16] = ChromaBiWeight8<8>;
  k->chroma_biweight[kMc16x8] = ChromaBiWeight8<4>;
}
