/*
 * Holds the plain per-row loops for scaling and NV12/RGB conversion, and picks between them and an
 * AVX2 set at run time. Scaling takes two steps: a horizontal pass leaves 16-bit values at 128
 * times the pixel, and a vertical pass blends two such rows back to bytes. Callers fetch the table
 * through Active, which can be forced to the plain set.
 */
#include "pixel_kernels.h"

#include <algorithm>
#include <atomic>

#include "platform/color_convert.h"

namespace platform::pixel_kernels {

namespace {

void HFilter(const uint8_t* src, const int32_t* off0, const int32_t* off1, const int16_t* f,
             int16_t* dst, int n) {
  for (int i = 0; i < n; ++i) {
    // The shift by one keeps the result within 16 bits: with weights adding to 256, the largest
    // value is 255 x 256 / 2 = 32640.
    dst[i] = static_cast<int16_t>((src[off0[i]] * (kWeightOne - f[i]) + src[off1[i]] * f[i]) >> 1);
  }
}

void HHalve(const uint8_t* src, int16_t* dst, int n, int step) {
  for (int i = 0; i < n; ++i) {
    // Skips to every second source pixel, same channel: with step 2, entry 3 reads bytes 5 and 7.
    const int j = i / step * 2 * step + i % step;
    dst[i] = static_cast<int16_t>((src[j] + src[j + step]) << 6);
  }
}

void VFilter(const int16_t* r0, const int16_t* r1, int f, uint8_t* dst, int n) {
  for (int i = 0; i < n; ++i) {
    // Removes the 7 scale bits of the rows and the 8 of the weight, rounding to nearest.
    dst[i] = static_cast<uint8_t>((r0[i] * (kWeightOne - f) + r1[i] * f + (1 << 14)) >> 15);
  }
}

inline uint8_t Clamp255(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

void Nv12RowToRgb(const uint8_t* y, const uint8_t* uv, uint8_t* rgb, int width, int r_at) {
  for (int x = 0; x < width; ++x) {
    const int c = kYToRgb * (y[x] - 16) + (1 << (kToRgbBits - 1));
    // Clearing the low bit makes pixels 4 and 5 share the pair at bytes 4 and 5.
    const int u = uv[x & ~1] - 128, v = uv[(x & ~1) + 1] - 128;
    uint8_t* px = rgb + 4 * x;
    px[r_at] = Clamp255((c + kCrToR * v) >> kToRgbBits);
    px[1] = Clamp255((c - kCbToG * u - kCrToG * v) >> kToRgbBits);
    px[2 - r_at] = Clamp255((c + kCbToB * u) >> kToRgbBits);
    px[3] = 255;
  }
}

inline uint8_t LumaOf(const uint8_t* px, int r_at) {
  return Clamp255((kRToY * px[r_at] + kGToY * px[1] + kBToY * px[2 - r_at] + (16 << kToYuvBits) +
                   (1 << (kToYuvBits - 1))) >>
                  kToYuvBits);
}

void RgbRowsToNv12(const uint8_t* rgb0, const uint8_t* rgb1, uint8_t* y0, uint8_t* y1, uint8_t* uv,
                   int width, int r_at) {
  for (int x = 0; x < width; ++x) {
    y0[x] = LumaOf(rgb0 + 4 * x, r_at);
    y1[x] = LumaOf(rgb1 + 4 * x, r_at);
  }
  for (int x = 0; x < width; x += 2) {
    // On an odd width the last column stands in for its missing neighbour, so four samples are
    // still summed.
    const int x1 = std::min(x + 1, width - 1);
    const uint8_t* p[4] = {rgb0 + 4 * x, rgb0 + 4 * x1, rgb1 + 4 * x, rgb1 + 4 * x1};
    int r = 0, g = 0, b = 0;
    for (const uint8_t* q : p) {
      r += q[r_at];
      g += q[1];
      b += q[2 - r_at];
    }
    // Sums of four: two more bits to shift away.
    constexpr int kShift = kToYuvBits + 2;
    constexpr int kBias = (128 << kShift) + (1 << (kShift - 1));
    uv[x] = Clamp255((kRToCb * r + kGToCb * g + kBToCb * b + kBias) >> kShift);
    uv[x + 1] = Clamp255((kRToCr * r + kGToCr * g + kBToCr * b + kBias) >> kShift);
  }
}

constexpr Kernels kPlain{HFilter, HHalve, VFilter, Nv12RowToRgb, RgbRowsToNv12};

std::atomic<bool> g_force_plain{false};

}  // namespace

#if defined(QV_PIXEL_KERNELS_X86)
const Kernels* VectorAvx2();  // x86/pixel_kernels_avx2.cc
#endif

const Kernels& Plain() { return kPlain; }

const Kernels* Vector() {
#if defined(QV_PIXEL_KERNELS_X86)
  // The processor is queried once, on the first call.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? VectorAvx2() : nullptr;
#else
  return nullptr;
#endif
}

const Kernels& Active() {
  // Relaxed order is enough because the flag only chooses a table and guards no other data.
  const Kernels* v = Vector();
  return v != nullptr && !g_force_plain.load(std::memory_order_relaxed) ? *v : kPlain;
}

}  // namespace platform::pixel_kernels

namespace platform {

void UsePlainPixelKernels(bool plain) { pixel_kernels::g_force_plain = plain; }

bool VectorPixelKernelsAvailable() { return pixel_kernels::Vector() != nullptr; }

}  // namespace platform
