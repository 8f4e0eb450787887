// Row kernels behind image rendering and colour conversion: the plain ones are the reference,
// the vector ones in x86/ give the same bytes.
#ifndef PLATFORM_MEDIA_BUFFER_SRC_PIXEL_KERNELS_H_
#define PLATFORM_MEDIA_BUFFER_SRC_PIXEL_KERNELS_H_

#include <stddef.h>
#include <stdint.h>

namespace platform::pixel_kernels {

// Bilinear weights are in 1/256; a horizontally filtered row keeps 15 bits (value x 128).
inline constexpr int kWeightOne = 256;

// BT.601, video range, in 1/2^14 (to RGB) and 1/2^15 (to YCbCr).
constexpr double kKr = 0.299, kKb = 0.114, kKg = 1.0 - kKr - kKb;
constexpr int Fixed(double v, int bits) {
  return static_cast<int>(v * (1 << bits) + (v >= 0 ? 0.5 : -0.5));
}
inline constexpr int kToRgbBits = 14;
inline constexpr int kYToRgb = Fixed(255.0 / 219.0, kToRgbBits);
inline constexpr int kCrToR = Fixed(2 * (1 - kKr) * 255.0 / 224.0, kToRgbBits);
inline constexpr int kCbToG = Fixed(2 * kKb * (1 - kKb) / kKg * 255.0 / 224.0, kToRgbBits);
inline constexpr int kCrToG = Fixed(2 * kKr * (1 - kKr) / kKg * 255.0 / 224.0, kToRgbBits);
inline constexpr int kCbToB = Fixed(2 * (1 - kKb) * 255.0 / 224.0, kToRgbBits);

inline constexpr int kToYuvBits = 15;
inline constexpr int kRToY = Fixed(kKr * 219.0 / 255.0, kToYuvBits);
inline constexpr int kGToY = Fixed(kKg * 219.0 / 255.0, kToYuvBits);
inline constexpr int kBToY = Fixed(kKb * 219.0 / 255.0, kToYuvBits);
inline constexpr int kRToCb = Fixed(-kKr / (2 * (1 - kKb)) * 224.0 / 255.0, kToYuvBits);
inline constexpr int kGToCb = Fixed(-kKg / (2 * (1 - kKb)) * 224.0 / 255.0, kToYuvBits);
inline constexpr int kBToCb = Fixed(0.5 * 224.0 / 255.0, kToYuvBits);
inline constexpr int kRToCr = Fixed(0.5 * 224.0 / 255.0, kToYuvBits);
inline constexpr int kGToCr = Fixed(-kKg / (2 * (1 - kKr)) * 224.0 / 255.0, kToYuvBits);
inline constexpr int kBToCr = Fixed(-kKb / (2 * (1 - kKr)) * 224.0 / 255.0, kToYuvBits);

struct Kernels {
  // dst[i] = (src[off0[i]] x (256 - f[i]) + src[off1[i]] x f[i]) >> 1, for i < n.
  void (*hfilter)(const uint8_t* src, const int32_t* off0, const int32_t* off1, const int16_t* f,
                  int16_t* dst, int n);
  // hfilter of a halving (every weight 128, neighbours one sample apart, `step` 1 or 2
  // interleaved channels): dst[i] = (src[j] + src[j + step]) << 6, j = i / step x 2 step + i %
  // step. Reads 2n bytes of src.
  void (*hhalve)(const uint8_t* src, int16_t* dst, int n, int step);
  // dst[i] = (r0[i] x (256 - f) + r1[i] x f + 2^14) >> 15, for i < n.
  void (*vfilter)(const int16_t* r0, const int16_t* r1, int f, uint8_t* dst, int n);
  // One row of `width` pixels; uv holds (width + 1) / 2 pairs. r_at is 0 (RGBA) or 2 (BGRA).
  void (*nv12_row_to_rgb)(const uint8_t* y, const uint8_t* uv, uint8_t* rgb, int width, int r_at);
  // Two rows (rgb1 may equal rgb0 for the last row of an odd height) to two luma rows and one
  // chroma row; an odd last column counts twice.
  void (*rgb_rows_to_nv12)(const uint8_t* rgb0, const uint8_t* rgb1, uint8_t* y0, uint8_t* y1,
                           uint8_t* uv, int width, int r_at);
};

const Kernels& Active();
const Kernels& Plain();
// Null where the CPU or the build has no vector kernels.
const Kernels* Vector();

}  // namespace platform::pixel_kernels

#endif  // PLATFORM_MEDIA_BUFFER_SRC_PIXEL_KERNELS_H_
