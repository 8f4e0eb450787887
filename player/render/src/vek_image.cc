/*
 * Converts, crops and encodes decoded pictures, mostly in YV12: a luma plane, then V, then U, each
 * chroma plane at half width and height. A JPEG request runs through EncodeYv12; a BMP request
 * writes a header and then 32-bit rows made by Yv12ToPixels, which works out chroma terms once per
 * row pair and adds luma row by row. The file methods encode into memory through the buffer
 * methods and then write the result out. Vector kernels take as many samples as fit, and plain
 * loops with the same integer arithmetic finish the rest.
 */
#include "vek_image.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "jpgenc.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint64_t kMaxSide = 6000;
// The smallest picture encoded into memory: one crop block (a crop keeps 16 x 16 at least, so a
// 32-pixel minimum would refuse the crops of 16 to 31 rows or columns).
constexpr uint32_t kMinSide = 16;

uint64_t Yuv420Length(uint64_t w, uint64_t h) { return w * h * 3 / 2; }

// Arrays that are freed on every road out.
struct FreeDeleter {
  // Memory from aligned_alloc must go back through free, not delete.
  void operator()(void* p) const { free(p); }
};
using Bytes = std::unique_ptr<uint8_t[]>;
// Gives null for zero bytes, for more than 2^31 - 1 and when memory runs out, so callers have one
// test to make. The bytes are not initialised.
Bytes NewBytes(uint64_t n) {
  if (n == 0 || n > 0x7FFFFFFFu) return nullptr;
  return Bytes(new (std::nothrow) uint8_t[n]);
}

// BMP fields are little-endian; storing byte by byte makes the result independent of the host's
// byte order and of the alignment of `p`. 0x1234 is stored as 34 12.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Snapshot files hold decoded pictures: owner-only.
int OpenOwnerOnly(const char* path) {
  return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

// write may take fewer bytes than asked, so the loop moves on by what was accepted, at most 1 GiB
// a call. A zero or negative result ends it with false, and the bytes already written stay in the
// file.
bool WriteAll(int fd, const uint8_t* data, uint64_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, std::min<uint64_t>(n, 1u << 30));
    if (w <= 0) return false;
    data += w;
    n -= static_cast<uint64_t>(w);
  }
  return true;
}

#if defined(__x86_64__)
// AVX2 kernels, chosen at run time; each does what the loops after it do, on as many samples as
// fill its vectors, and returns how far it got.
bool HasAvx2() {
  // The processor is asked once; the static keeps the answer for every later row.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Sixteen pixels at a time, as PixelRow's eight; the packs and unpacks work per 128-bit half, so
// the halves are put back in order at the store.
template <bool kBgr>
__attribute__((target("avx2"))) uint32_t PixelRowAvx2(const uint8_t* y_row, const int16_t* rt,
                                                      const int16_t* gt, const int16_t* bt,
                                                      uint32_t w, uint8_t* out) {
  // (No lambdas here: they would not take the function's target.)
  const __m256i opaque = _mm256_set1_epi8(-1);
  uint32_t j = 0;
  // Whole groups of sixteen only, so nothing past the row is read or written. For w = 45 this
  // stops at 32 and the caller finishes from there.
  for (; j + 16 <= w; j += 16) {
    const __m256i y =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y_row + j)));
    const __m256i r =
        _mm256_add_epi16(y, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rt + j)));
    const __m256i g =
        _mm256_sub_epi16(y, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gt + j)));
    const __m256i b =
        _mm256_add_epi16(y, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bt + j)));
    // The sums are signed 16-bit; the unsigned saturating pack clamps them to 0..255, so -20
    // becomes 0 and 300 becomes 255. Packing a register with itself puts the eight wanted bytes at
    // the bottom of each half.
    const __m256i first = _mm256_packus_epi16(kBgr ? b : r, kBgr ? b : r);
    const __m256i third = _mm256_packus_epi16(kBgr ? r : b, kBgr ? r : b);
    const __m256i pairs = _mm256_unpacklo_epi8(first, _mm256_packus_epi16(g, g));
    const __m256i rest = _mm256_unpacklo_epi8(third, opaque);
    // Joining the (first, green) pairs with the (third, 255) pairs completes the pixels. Because
    // each half works alone, `lo` holds pixels 0-3 and 8-11, and `hi` holds 4-7 and 12-15.
    const __m256i lo = _mm256_unpacklo_epi16(pairs, rest), hi = _mm256_unpackhi_epi16(pairs, rest);
    // 0x20 joins the two low halves, pixels 0-7; 0x31 below joins the high halves, pixels 8-15.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * size_t{j}),
                        _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * size_t{j} + 32),
                        _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  return j;
}

// Thirty-two chroma pairs at a time, as the NV12 split's sixteen; the pack works per 128-bit
// half, so the quarters are put back in order after it.
__attribute__((target("avx2"))) uint64_t SplitPairsAvx2(const uint8_t* uv, uint64_t pairs,
                                                        uint8_t* u, uint8_t* v) {
  const __m256i low = _mm256_set1_epi16(0x00FF);
  uint64_t k = 0;
  for (; k + 32 <= pairs; k += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(uv + 2 * k));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(uv + 2 * k + 32));
    // Masking keeps the low byte of each pair (U) and shifting keeps the high byte (V). Both are
    // at most 255 already, so the saturating pack changes no value.
    const __m256i us = _mm256_packus_epi16(_mm256_and_si256(a, low), _mm256_and_si256(b, low));
    const __m256i vs = _mm256_packus_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8));
    // After the pack the quarters lie as a-low, b-low, a-high, b-high; 0xD8 swaps the middle two
    // so the samples run in picture order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + k), _mm256_permute4x64_epi64(us, 0xD8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + k), _mm256_permute4x64_epi64(vs, 0xD8));
  }
  return k;
}
#endif

// The parts of the YUV rule that depend on U and V, for each pixel of a row (two per chroma
// sample; an odd last column repeats the last). All fit in 16 bits, as do the sums with luma.
void ChromaTerms(const uint8_t* u_row, const uint8_t* v_row, uint32_t w, int16_t* rt, int16_t* gt,
                 int16_t* bt) {
  // Callers pass a width of at least 2, so there is at least one chroma sample for an odd last
  // column to repeat.
  const uint32_t cw = w / 2;
  uint32_t c = 0;
#if defined(__SSE2__)
  // Eight chroma samples at a time; the same integer steps as below, lane by lane.
  const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi16(128);
  auto spread = [](int16_t* to, __m128i t) {  // each term to its two pixels
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi16(t, t));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 8), _mm_unpackhi_epi16(t, t));
  };
  for (; c + 8 <= cw; c += 8) {
    const __m128i u = _mm_sub_epi16(
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u_row + c)), zero),
        half);
    const __m128i v = _mm_sub_epi16(
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v_row + c)), zero),
        half);
    // The low 16 bits of the product are enough: the largest factor, 198, times -128 gives -25344.
    // The arithmetic shift rounds downwards just as >> does in the plain loop, so both give equal
    // terms.
    auto part = [](__m128i x, int k) {
      return _mm_srai_epi16(_mm_mullo_epi16(x, _mm_set1_epi16(k)), 8);
    };
    spread(rt + 2 * c, _mm_add_epi16(v, part(v, 103)));
    spread(gt + 2 * c, _mm_add_epi16(part(u, 88), part(v, 183)));
    spread(bt + 2 * c, _mm_add_epi16(u, part(u, 198)));
  }
#endif
  // Worked example: a V sample of 228 gives v = 100, so the red term is 100 + (10300 >> 8) = 140
  // and the V part of the green term is 18300 >> 8 = 71. The green term is stored positive and is
  // subtracted from luma later.
  for (; c < cw; ++c) {
    const int u = u_row[c] - 128, v = v_row[c] - 128;
    rt[2 * c] = rt[2 * c + 1] = static_cast<int16_t>(v + ((v * 103) >> 8));
    gt[2 * c] = gt[2 * c + 1] = static_cast<int16_t>(((u * 88) >> 8) + ((v * 183) >> 8));
    bt[2 * c] = bt[2 * c + 1] = static_cast<int16_t>(u + ((u * 198) >> 8));
  }
  if (w % 2 != 0) {
    rt[w - 1] = rt[w - 2];
    gt[w - 1] = gt[w - 2];
    bt[w - 1] = bt[w - 2];
  }
}

// One row of 32-bit pixels: blue, green, red, 255 (`kBgr`) or red, green, blue, 255.
template <bool kBgr>
void PixelRow(const uint8_t* y_row, const int16_t* rt, const int16_t* gt, const int16_t* bt,
              uint32_t w, uint8_t* out) {
  // `j` is handed from one loop to the next. With AVX2, a row of 45 pixels goes 32 by sixteens, 8
  // by eights and 5 one at a time.
  uint32_t j = 0;
#if defined(__x86_64__)
  if (HasAvx2()) j = PixelRowAvx2<kBgr>(y_row, rt, gt, bt, w, out);
#endif
#if defined(__SSE2__)
  // Eight pixels at a time: the saturating pack is the clamp to 0..255.
  const __m128i zero = _mm_setzero_si128(), opaque = _mm_set1_epi8(-1);
  auto at = [](const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  for (; j + 8 <= w; j += 8) {
    const __m128i y =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y_row + j)), zero);
    const __m128i r = _mm_add_epi16(y, at(rt + j)), g = _mm_sub_epi16(y, at(gt + j)),
                  b = _mm_add_epi16(y, at(bt + j));
    // kBgr settles which colour comes first and which third; green is second and 255 fourth in
    // either order. The unpacks below interleave these bytes into whole pixels.
    const __m128i first = _mm_packus_epi16(kBgr ? b : r, kBgr ? b : r);
    const __m128i third = _mm_packus_epi16(kBgr ? r : b, kBgr ? r : b);
    const __m128i pairs = _mm_unpacklo_epi8(first, _mm_packus_epi16(g, g));
    const __m128i rest = _mm_unpacklo_epi8(third, opaque);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * size_t{j}),
                     _mm_unpacklo_epi16(pairs, rest));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * size_t{j} + 16),
                     _mm_unpackhi_epi16(pairs, rest));
  }
#endif
  for (; j < w; ++j) {
    const int y = y_row[j];
    const uint8_t r = Clamp(y + rt[j]), g = Clamp(y - gt[j]), b = Clamp(y + bt[j]);
    uint8_t* o = out + 4 * size_t{j};
    o[0] = kBgr ? b : r;
    o[1] = g;
    o[2] = kBgr ? r : b;
    o[3] = 255;
  }
}

// The YV12 picture as 32-bit pixels; an odd last row keeps the last chroma row.
template <bool kBgr>
void Yv12ToPixels(const uint8_t* pic, uint8_t* out, uint32_t w, uint32_t h) {
  const uint64_t luma = uint64_t{w} * h;
  const uint32_t cw = w / 2, ch = h / 2;
  // V comes directly after luma and U a quarter of the luma size later. Swapping these two
  // pointers would exchange the red and blue shifts.
  const uint8_t* vp = pic + luma;
  const uint8_t* up = pic + luma * 5 / 4;
  std::unique_ptr<int16_t[]> terms(new int16_t[3 * size_t{w}]);
  // One allocation holds three rows of `w` terms: red, green, blue. They are filled on row 0,
  // which needs h >= 2 so that a chroma row exists.
  int16_t* rt = terms.get();
  int16_t* gt = rt + w;
  int16_t* bt = gt + w;
  for (uint32_t i = 0; i < h; ++i) {
    // Terms are computed on even rows and used again on the odd row below. With h = 5 there are
    // two chroma rows, so row 4 skips this and uses the terms of rows 2 and 3.
    if (i % 2 == 0 && i / 2 < ch) {
      ChromaTerms(up + uint64_t{i / 2} * cw, vp + uint64_t{i / 2} * cw, w, rt, gt, bt);
    }
    PixelRow<kBgr>(pic + uint64_t{i} * w, rt, gt, bt, w, out + uint64_t{i} * w * 4);
  }
}

int MapEncoderFailure(int32_t r) {
  if (r == JPGENC_E_BUFFER) return MP_E_BUF_FULL;
  if (r == JPGENC_E_SIZE) return MP_E_PARAMETER;
  // Codes other than the two above are all reported as an allocation failure.
  return MP_E_ALLOC;
}

// Encodes a YV12 picture (checked by the caller) into out/capacity; 0 and the length, or a code.
int EncodeYv12(const uint8_t* pic, uint32_t w, uint32_t h, int32_t* quality, uint8_t* out,
               uint32_t capacity, uint32_t* written) {
  JPGENC_PARAM param{};
  param.width = w;
  param.height = h;
  param.quality = quality;
  // The encoder first states how much working memory it wants in param.size; that block must be in
  // param.buffer before JPGENC_Create is called.
  if (JPGENC_GetMemSize(&param) != JPGENC_OK) return MP_E_ALLOC;
  // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding to 64. The
  // owner frees the block on every return below.
  std::unique_ptr<void, FreeDeleter> memory(aligned_alloc(64, (param.size + 63) / 64 * 64));
  if (memory == nullptr) return MP_E_ALLOC;
  param.buffer = memory.get();
  void* ctx = nullptr;
  int32_t r = JPGENC_Create(&param, &ctx);
  if (r != JPGENC_OK || ctx == nullptr) return r == JPGENC_OK ? MP_E_ALLOC : MapEncoderFailure(r);

  const uint64_t luma = uint64_t{w} * h;
  const uint8_t* y = pic;
  const uint8_t* u = pic + luma * 5 / 4;
  const uint8_t* v = pic + luma;
  Bytes padded;
  // Sizes that are already multiples of 16 skip the copy, and the encoder reads the caller's
  // planes directly.
  if (w % 16 != 0 || h % 16 != 0) {
    // The encoder reads whole 16 x 16 blocks: the rows are padded by repeating the last pixel
    // and the last row, so the edge blocks carry no false edge.
    const uint32_t ys = (w + 15) / 16 * 16, rows = (h + 15) / 16 * 16;
    const uint32_t cs = ys / 2, crows = rows / 2, cw = w / 2, ch = h / 2;
    padded = NewBytes(uint64_t{ys} * rows + 2ull * cs * crows);
    if (padded == nullptr) return MP_E_ALLOC;
    uint8_t* py = padded.get();
    uint8_t* pu = py + uint64_t{ys} * rows;
    uint8_t* pv = pu + uint64_t{cs} * crows;
    auto fill = [](uint8_t* dst, uint32_t stride, uint32_t dst_rows, const uint8_t* src,
                   uint32_t sw, uint32_t sh) {
      // Rows past the source take its last row through the min, and the memset repeats the last
      // sample up to the stride. When only rows need padding, its count is zero.
      for (uint32_t r = 0; r < dst_rows; ++r) {
        uint8_t* d = dst + uint64_t{r} * stride;
        if (sw == 0 || sh == 0) {
          memset(d, 128, stride);
          continue;
        }
        const uint8_t* s = src + uint64_t{std::min(r, sh - 1)} * sw;
        memcpy(d, s, sw);
        memset(d + sw, s[sw - 1], stride - sw);
      }
    };
    fill(py, ys, rows, y, w, h);
    fill(pu, cs, crows, u, cw, ch);
    fill(pv, cs, crows, v, cw, ch);
    y = py, u = pu, v = pv;
  }
  // The encoder is given Y, U, V in that order, although YV12 stores V before U. The picture size
  // below stays the real one, without the padding.
  uint8_t* planes[3] = {const_cast<uint8_t*>(y), const_cast<uint8_t*>(u), const_cast<uint8_t*>(v)};
  JPGENC_PICTURE picture{};
  picture.width = w;
  picture.height = h;
  JPGENC_ENCODE_PARAM enc{};
  enc.planes = planes;
  enc.output = out;
  enc.output_size = capacity;
  enc.picture = &picture;
  r = JPGENC_Compress(ctx, &enc);
  // `written` is set on success only; when the output does not fit, JPGENC_E_BUFFER comes back to
  // the caller as MP_E_BUF_FULL.
  if (r != JPGENC_OK) return MapEncoderFailure(r);
  *written = enc.output_length;
  return 0;
}

}  // namespace

// The rule of ChromaTerms and PixelRow for a single pixel, with the result as red, green, blue.
// For y = 100, u = 128, v = 228 it gives 240, 29, 100. A change to the factors must be made in all
// three places.
void VekYuvToRgb(int y, int u, int v, uint8_t out[3]) {
  const int up = u - 128, vp = v - 128;
  out[0] = Clamp(y + vp + ((vp * 103) >> 8));
  out[1] = Clamp(y - ((up * 88) >> 8) - ((vp * 183) >> 8));
  out[2] = Clamp(y + up + ((up * 198) >> 8));
}

// Writes kBmpHeaderBytes bytes and no pixels. A negative height tells BMP readers that the top row
// comes first, so the sign is kept in the height field but removed for the byte count: 4 by -2 at
// 32 bits counts 32 bytes.
void VekWriteBmpHeader(uint8_t* out, int32_t width, int32_t height, uint32_t bits) {
  int64_t area = static_cast<int64_t>(width) * height;
  if (area < 0) area = -area;
  const uint32_t pixels = static_cast<uint32_t>(area * (bits / 8));
  // Fields not written below stay zero, among them the compression field, where zero means plain
  // pixels.
  memset(out, 0, kBmpHeaderBytes);
  out[0] = 0x42;
  out[1] = 0x4D;
  Put32(out + 2, kBmpHeaderBytes + pixels);
  Put32(out + 10, kBmpHeaderBytes);
  Put32(out + 14, 40);
  Put32(out + 18, static_cast<uint32_t>(width));
  Put32(out + 22, static_cast<uint32_t>(height));
  Put16(out + 26, 1);
  Put16(out + 28, static_cast<uint16_t>(bits));
}

// The sizes taken as a single field, with half the rows of a frame; the encoders double them to
// 480 or 576 rows.
bool VekIsFieldPicture(uint32_t width, uint32_t height) {
  return width == 704 && (height == 240 || height == 288);
}

// Source row k lands on row 2k, and row 2k + 1 gets the mean of rows k and k + 1, rounded down: 10
// and 13 give 11. The last row has no successor and is repeated. `out` needs twice the input's
// size and must not overlap it.
void VekDoubleFieldPicture(const uint8_t* in, uint32_t w, uint32_t h, uint8_t* out) {
  auto plane = [](const uint8_t* src, uint32_t pw, uint32_t ph, uint8_t* dst) {
    for (uint32_t k = 0; k < ph; ++k) {
      const uint8_t* a = src + uint64_t{k} * pw;
      uint8_t* d0 = dst + uint64_t{2 * k} * pw;
      uint8_t* d1 = d0 + pw;
      memcpy(d0, a, pw);
      if (k + 1 < ph) {
        const uint8_t* b = a + pw;
        for (uint32_t x = 0; x < pw; ++x) d1[x] = static_cast<uint8_t>((a[x] + b[x]) >> 1);
      } else {
        memcpy(d1, a, pw);
      }
    }
  };
  const uint64_t luma = uint64_t{w} * h;
  plane(in, w, h, out);
  // Doubled luma moves the chroma planes: for 704 x 288 the V plane goes from offset 202752 to
  // 405504 and the U plane from 253440 to 506880.
  plane(in + luma, w / 2, h / 2, out + 2 * luma);
  plane(in + luma * 5 / 4, w / 2, h / 2, out + 2 * luma * 5 / 4);
}

// Writes bare pixels, with no header, and answers 1 for success and 0 for refusal, unlike the
// IMAGE_ methods, where 0 is success. The length must match the size exactly.
int YV12toBMP(uint8_t* out, const uint8_t* picture, uint32_t length, uint32_t width,
              uint32_t height) {
  if (out == nullptr || picture == nullptr || width < 2 || height < 2) return 0;
  if (length != Yuv420Length(width, height)) return 0;
  Yv12ToPixels<true>(picture, out, width, height);
  return 1;
}

int UYVYtoBMP(uint8_t* out, const uint8_t* picture, uint32_t length, uint32_t width,
              uint32_t height) {
  if (out == nullptr || picture == nullptr) return 0;
  if (width % 2 != 0 || height % 2 != 0 || width < 32 || height < 32 || width > kMaxSide ||
      height > kMaxSide || length != 2ull * width * height) {
    return 0;
  }
  const uint64_t luma = uint64_t{width} * height;
  // The packed picture is first rearranged as YV12, so that the conversion to pixels is shared
  // with YV12toBMP.
  Bytes planar = NewBytes(Yuv420Length(width, height));
  if (planar == nullptr) return 0;
  uint8_t* y = planar.get();
  uint8_t* v = y + luma;
  uint8_t* u = y + luma * 5 / 4;
  const uint32_t cw = width / 2;
  for (uint32_t i = 0; i < height; ++i) {
    const uint8_t* row = picture + uint64_t{i} * width * 2;
    for (uint32_t k = 0; k < cw; ++k) {
      // Four bytes describe two pixels: U, Y0, V, Y1.
      const uint8_t* q = row + 4 * k;
      y[uint64_t{i} * width + 2 * k] = q[1];
      y[uint64_t{i} * width + 2 * k + 1] = q[3];
      // YV12 has half the chroma rows of UYVY, so those of even rows are kept and those of odd
      // rows dropped, without averaging.
      if (i % 2 == 0) {
        u[uint64_t{i / 2} * cw + k] = q[0];
        v[uint64_t{i / 2} * cw + k] = q[2];
      }
    }
  }
  return YV12toBMP(out, planar.get(), static_cast<uint32_t>(Yuv420Length(width, height)), width,
                   height);
}

int RGB32toBMP(uint8_t*, const uint8_t*, uint32_t, uint32_t, uint32_t) { return 1; }

// `src` and `dst` must not overlap, and `dst` needs room for the luma and both chroma planes. Null
// pointers or sizes of zero or less leave `dst` untouched, and no result tells the caller.
void vek_pbkctl_NV12ToYV12(const uint8_t* src, uint8_t* dst, int width, int height) {
  if (src == nullptr || dst == nullptr || width <= 0 || height <= 0) return;
  const uint64_t luma = uint64_t(width) * height;
  memcpy(dst, src, luma);
  const uint64_t chroma = uint64_t(width / 2) * (height / 2);
  const uint8_t* uv = src + luma;
  uint8_t* v = dst + luma;
  uint8_t* u = v + chroma;
  // `k` counts chroma pairs through all three stages: with AVX2, 50 pairs go as 32, then 16, then
  // 2 singly.
  uint64_t k = 0;
#if defined(__x86_64__)
  if (HasAvx2()) k = SplitPairsAvx2(uv, chroma, u, v);
#endif
#if defined(__SSE2__)
  // Sixteen pairs at a time: U is each pair's low byte, V its high byte.
  const __m128i low = _mm_set1_epi16(0x00FF);
  for (; k + 16 <= chroma; k += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + 2 * k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + 2 * k + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + k),
                     _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + k),
                     _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
  }
#endif
  for (; k < chroma; ++k) {
    u[k] = uv[2 * k];
    v[k] = uv[2 * k + 1];
  }
}

// Gives red first, where IMAGE_YUVToRGB32 gives blue first. No length is passed, so the caller
// must see to a whole YV12 picture and 4 * width * height bytes of output.
void vek_pbkctl_YUVToRGB32(const uint8_t* picture, uint8_t* out, int width, int height) {
  if (picture == nullptr || out == nullptr || width < 2 || height < 2) return;
  Yv12ToPixels<false>(picture, out, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
}

int CVekImage::IMAGE_SetJpegQuality(int q) {
  // A value above 100 falls back to 80 instead of being cut to 100. The setting stays in the
  // object for later JPEGs.
  quality_ = q <= 100 ? q : 80;
  return 0;
}

int CVekImage::IMAGE_VideoDataToJpeg(uint32_t format, uint8_t* picture, uint32_t length,
                                     uint32_t width, uint32_t height, _MP_PICDATA_INFO_* request) {
  if (request == nullptr || request->pSize == nullptr || request->pBuffer == nullptr ||
      picture == nullptr || length == 0 || length != Yuv420Length(width, height) ||
      format != kVekYV12 || width < kMinSide || height < kMinSide) {
    return MP_E_PARAMETER;
  }
  // Declared outside the block because `picture` may point into it until EncodeYv12 has finished.
  Bytes doubled;
  if (VekIsFieldPicture(width, height)) {
    doubled = NewBytes(Yuv420Length(width, 2ull * height));
    if (doubled == nullptr) return MP_E_ALLOC;
    VekDoubleFieldPicture(picture, width, height, doubled.get());
    picture = doubled.get();
    height *= 2;
  }
  uint32_t written = 0;
  // The encoder gets a pointer to the quality, so it is given a local copy and cannot alter the
  // stored setting.
  int32_t quality = quality_;
  const int r =
      EncodeYv12(picture, width, height, &quality, request->pBuffer, *request->pSize, &written);
  if (r != 0) return r;
  *request->pSize = written;
  return 0;
}

int CVekImage::IMAGE_VideoDataToJpegFile(uint32_t format, uint8_t* picture, uint32_t length,
                                         uint32_t width, uint32_t height, const char* path) {
  if (path == nullptr || picture == nullptr || format != kVekYV12 ||
      length != Yuv420Length(width, height) || width < 32 || height < 32 || width > kMaxSide ||
      height > kMaxSide) {
    return MP_E_PARAMETER;
  }
  const int fd = OpenOwnerOnly(path);
  if (fd < 0) return MP_E_PARAMETER;
  int r = MP_E_ALLOC;
  // The raw picture's length serves as the room for the JPEG; one that came out larger would end
  // in MP_E_BUF_FULL.
  Bytes out = NewBytes(length);
  if (out != nullptr) {
    uint32_t size = length;
    _MP_PICDATA_INFO_ request{1, 0, out.get(), &size};
    r = IMAGE_VideoDataToJpeg(format, picture, length, width, height, &request);
    // `size` went in as the capacity and now holds the encoded length, so just the JPEG's own
    // bytes are written.
    if (r == 0) r = WriteAll(fd, out.get(), size) ? 0 : MP_E_NO_PROXY;
  }
  close(fd);
  return r;
}

int CVekImage::IMAGE_VideoDataToBmp(uint32_t format, uint8_t* picture, uint32_t length,
                                    uint32_t width, uint32_t height, _MP_PICDATA_INFO_* request) {
  if (picture == nullptr || request == nullptr || request->pBuffer == nullptr ||
      request->pSize == nullptr || width < kMinSide || height < kMinSide) {
    return MP_E_PARAMETER;
  }
  Bytes doubled;
  // Only YV12 pictures are doubled, since VekDoubleFieldPicture works on separate planes.
  if (format == kVekYV12 && VekIsFieldPicture(width, height)) {
    // A short picture cannot be doubled; the conversion below refuses it.
    if (length != Yuv420Length(width, height)) return MP_E_ALLOC;
    doubled = NewBytes(Yuv420Length(width, 2ull * height));
    if (doubled == nullptr) return MP_E_ALLOC;
    VekDoubleFieldPicture(picture, width, height, doubled.get());
    picture = doubled.get();
    height *= 2;
    // YV12toBMP compares the length with the size exactly, so it has to follow the doubled height.
    length = static_cast<uint32_t>(Yuv420Length(width, height));
  }
  const uint64_t need = 4ull * width * height + kBmpHeaderBytes;
  if (need > *request->pSize) return MP_E_BUF_FULL;
  uint8_t* out = request->pBuffer;
  // The converters write the top row first, which the negative height declares. The header is
  // stored before the conversion, so a refused picture still leaves it in the buffer, with *pSize
  // unchanged.
  VekWriteBmpHeader(out, static_cast<int32_t>(width), -static_cast<int32_t>(height), 32);
  int ok;
  switch (format) {
    case kVekUYVY:
      ok = UYVYtoBMP(out + kBmpHeaderBytes, picture, length, width, height);
      break;
    case kVekYV12:
      ok = YV12toBMP(out + kBmpHeaderBytes, picture, length, width, height);
      break;
    case kVekRGB32:
      ok = RGB32toBMP(out + kBmpHeaderBytes, picture, length, width, height);
      break;
    default:
      ok = 0;
  }
  if (ok == 0) return MP_E_ALLOC;
  *request->pSize = static_cast<uint32_t>(need);
  return 0;
}

int CVekImage::IMAGE_VideoDataToBmpFile(uint32_t format, uint8_t* picture, uint32_t length,
                                        uint32_t width, uint32_t height, const char* path) {
  if (path == nullptr || picture == nullptr || format != kVekYV12 ||
      length != Yuv420Length(width, height) || width < 32 || height < 32 || width > kMaxSide ||
      height > kMaxSide) {
    return MP_E_PARAMETER;
  }
  const int fd = OpenOwnerOnly(path);
  if (fd < 0) return MP_E_ORDER;
  // The buffer has to be sized for what IMAGE_VideoDataToBmp will produce: a 704 x 288 field needs
  // room for 576 rows, or that method answers MP_E_BUF_FULL.
  const uint32_t h = VekIsFieldPicture(width, height) ? 2 * height : height;
  uint32_t size = static_cast<uint32_t>(4ull * width * h + kBmpHeaderBytes);
  Bytes out = NewBytes(size);
  // One code stands for a failed allocation, conversion or write.
  int r = MP_E_NO_PROXY;
  if (out != nullptr) {
    _MP_PICDATA_INFO_ request{0, 0, out.get(), &size};
    if (IMAGE_VideoDataToBmp(format, picture, length, width, height, &request) == 0 &&
        WriteAll(fd, out.get(), size)) {
      r = 0;
    }
  }
  close(fd);
  return r;
}

int CVekImage::IMAGE_YUVToRGB32(const uint8_t* picture, const void* p2, const void* p3,
                                uint8_t* out, int, int width, int height) {
  if (picture == nullptr || p2 == nullptr || p3 == nullptr || out == nullptr) {
    return MP_E_PARAMETER;
  }
  if (width < 2 || height < 2) return MP_E_PARAMETER;
  // `p2` and `p3` are tested for null but not read: the chroma planes are found from `picture`,
  // which must hold the whole YV12 picture in one piece.
  Yv12ToPixels<true>(picture, out, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  return 0;
}

int CVekImage::IMAGE_AdjustYV12(uint8_t* picture, int, int, int, int, int, int) {
  return picture == nullptr ? MP_E_PARAMETER : 0;
}
int CVekImage::IMAGE_DeinterlaceYV12(uint8_t* picture, uint8_t* out, int, int) {
  return picture == nullptr || out == nullptr ? MP_E_PARAMETER : 0;
}
int CVekImage::IMAGE_ZoomImageRGB32(uint8_t* picture, uint8_t* out, int, int, int, int) {
  return picture == nullptr || out == nullptr ? MP_E_PARAMETER : 0;
}
int CVekImage::IMAGE_RGB32To24(uint8_t* picture, uint8_t* out, int, int) {
  return picture == nullptr || out == nullptr ? MP_E_PARAMETER : 0;
}
int CVekImage::IMAGE_RGB32To16_565(uint8_t* picture, uint8_t* out, int, int) {
  return picture == nullptr || out == nullptr ? MP_E_PARAMETER : 0;
}
int CVekImage::IMAGE_SharpenYV12(uint8_t* picture, uint8_t* out, int, int, int) {
  return picture == nullptr || out == nullptr ? MP_E_PARAMETER : 0;
}
int CVekImage::IMAGE_QuaterYV12(uint8_t* picture, uint8_t* out, int width, int height) {
  if (picture == nullptr || out == nullptr || width % 16 != 0 || height % 16 != 0) {
    return MP_E_PARAMETER;
  }
  return 0;
}
int CVekImage::IMAGE_YCScaleYV12(uint8_t* picture, uint8_t* out, int width, int height) {
  if (picture == nullptr || out == nullptr || width % 16 != 0 || height % 16 != 0) {
    return MP_E_PARAMETER;
  }
  return 0;
}

// Copies a block-aligned part of a YV12 picture to `out`, packed without gaps, again as YV12. A
// null rectangle copies the whole picture, so `out` should have room for that.
int VekCropPicture(const uint8_t* picture, uint32_t w, uint32_t h, _MP_RECT_* rect, uint8_t* out,
                   uint32_t* out_width, uint32_t* out_height, uint32_t* out_length) {
  if (picture == nullptr || out == nullptr) return MP_E_PARAMETER;
  const uint64_t luma = uint64_t{w} * h;
  if (rect == nullptr) {
    memcpy(out, picture, Yuv420Length(w, h));
    *out_width = w, *out_height = h;
    *out_length = static_cast<uint32_t>(Yuv420Length(w, h));
    return 0;
  }
  // Signed 64-bit copies let the edges be compared with the unsigned sizes without a negative
  // value turning into a huge one.
  int64_t l = rect->left, t = rect->top, r = rect->right, b = rect->bottom;
  // Negative edges and pictures narrower than one block would have the copy start outside
  // the picture.
  if (l < 0 || t < 0 || w < 16 || h < 16) return MP_E_PARAMETER;
  // Right and bottom belong to the rectangle, so the largest right edge in a 1920-pixel row is
  // 1919.
  if (t >= h || l >= w || b >= h || r >= w || b < t || r < l) return MP_E_PARAMETER;
  // A chroma sample covers 2 x 2 pixels; an odd start would put the colours out of step with the
  // luma.
  l &= ~int64_t{1};
  t &= ~int64_t{1};
  // A start too close to the far edge moves back to leave a full block: with w = 1920, left 1910
  // becomes 1904 and right 1919.
  if (w - l < 16) l = w - 16, r = w - 1;
  if (h - t < 16) t = h - 16, b = h - 1;
  rect->left = l, rect->top = t, rect->right = r, rect->bottom = b;
  // The size is cut down to whole blocks after the rectangle is written back: edges 0 to 99 stay
  // in `rect`, but 96 columns are copied.
  const uint32_t ow = static_cast<uint32_t>(r - l + 1) / 16 * 16;
  const uint32_t oh = static_cast<uint32_t>(b - t + 1) / 16 * 16;
  uint8_t* o = out;
  for (uint32_t y = 0; y < oh; ++y, o += ow) memcpy(o, picture + (t + y) * w + l, ow);
  // V and then U, as in the source, so the output keeps the YV12 order. Offsets and sizes are
  // halved, and `o` runs on from the luma.
  for (const uint8_t* plane : {picture + luma, picture + luma * 5 / 4}) {
    for (uint32_t y = 0; y < oh / 2; ++y, o += ow / 2) {
      memcpy(o, plane + (t / 2 + y) * uint64_t{w / 2} + l / 2, ow / 2);
    }
  }
  *out_width = ow, *out_height = oh;
  *out_length = static_cast<uint32_t>(Yuv420Length(ow, oh));
  return 0;
}

// Rewrites a 32-bit capture in its own buffer as a 24-bit BMP and returns the file's length, or 0
// when there is no whole pixel or no memory. The buffer must have room for the header plus three
// bytes per pixel.
uint32_t VekCaptureToBmp24(uint8_t* buffer, uint32_t bytes, int width, int height, bool metal) {
  const uint32_t pixels = bytes / 4;
  // The pixels are gathered elsewhere first, because the header goes over the start of the
  // capture.
  Bytes tmp = NewBytes(uint64_t{pixels} * 3);
  if (tmp == nullptr) return 0;
  for (uint32_t k = 0; k < pixels; ++k) {
    const uint8_t* p = buffer + 4ull * k;
    uint8_t* d = tmp.get() + 3ull * k;
    // BMP stores blue, green, red. With `metal` the bytes are taken in the order they have;
    // otherwise the first and third change places.
    if (metal) {
      d[0] = p[0], d[1] = p[1], d[2] = p[2];
    } else {
      d[0] = p[2], d[1] = p[1], d[2] = p[0];
    }
  }
  // The sign of the height records the row order: top row first with `metal`, bottom row first
  // without. The rows themselves are not moved.
  VekWriteBmpHeader(buffer, width, metal ? -height : height, 24);
  // The file size counts the capture's bytes, as the size answered does.
  Put32(buffer + 2, kBmpHeaderBytes + bytes / 4 * 3);
  memcpy(buffer + kBmpHeaderBytes, tmp.get(), uint64_t{pixels} * 3);
  return kBmpHeaderBytes + pixels * 3;
}
