/*
 * Checks the row kernels in two layers. First the vector set is compared byte for byte with the
 * plain one on random rows; then colour conversion and image rendering, which sit on top, are
 * compared with known values or a reference in double precision. UsePlainPixelKernels switches the
 * set for the whole process, so the tests that use it turn it back to false at the end.
 */
#include "pixel_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "platform/block_buffer.h"
#include "platform/color_convert.h"
#include "platform/image.h"
#include "platform/pixel_buffer.h"

namespace platform {
namespace {

// The seed fixes the bytes, so a failing width fails again on the next run.
std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The vector kernels give the plain kernels' bytes, for every width up to past two vectors
// and both channel orders.
TEST(PixelKernelsTest, VectorKernelsMatchThePlainOnes) {
  const pixel_kernels::Kernels* vec = pixel_kernels::Vector();
  if (vec == nullptr) GTEST_SKIP() << "no vector kernels on this CPU";
  const pixel_kernels::Kernels& plain = pixel_kernels::Plain();
  std::mt19937 rng(7);
  // The vector loops take 8 or 16 values a step, so these widths cover rows with no full step,
  // exact multiples and the leftovers in between.
  for (int width = 1; width <= 41; ++width) {
    // Offsets go up to 4 x width + 4, and a four-byte read there ends on the last byte, 4 x width
    // + 7.
    const auto src = Noise(4 * width + 8, width);
    // Horizontal filter: arbitrary positions inside the row, offsets with three bytes after.
    std::vector<int32_t> o0(width), o1(width);
    std::vector<int16_t> f(width), a(width), b(width);
    for (int i = 0; i < width; ++i) {
      o0[i] = static_cast<int32_t>(rng() % (4 * width + 5));
      // At the highest offset the neighbour is the sample itself, as at the right edge of a row.
      o1[i] = std::min<int32_t>(o0[i] + 1, 4 * width + 4);
      // Modulo 257 so that 256, the full weight of the second sample, occurs too.
      f[i] = static_cast<int16_t>(rng() % 257);
    }
    plain.hfilter(src.data(), o0.data(), o1.data(), f.data(), a.data(), width);
    vec->hfilter(src.data(), o0.data(), o1.data(), f.data(), b.data(), width);
    ASSERT_EQ(a, b) << "hfilter width " << width;
    // Halving, luma and interleaved chroma: the general filter's bytes at weight 128.
    for (int step : {1, 2}) {
      const int n = width * step;
      const auto row = Noise(2 * n, 500 + width);
      std::vector<int32_t> h0(n), h1(n);
      for (int i = 0; i < n; ++i) {
        // With step 2, output 3 is channel 1 of the second pair: 3 / 2 x 4 + 1 = 5, and its
        // neighbour is byte 7.
        h0[i] = i / step * 2 * step + i % step;
        h1[i] = h0[i] + step;
      }
      const std::vector<int16_t> half(n, 128);
      std::vector<int16_t> ref(n), pa(n), pb(n);
      // The plain filter supplies the reference because row ends exactly at 2n bytes: a four-byte
      // gather at the last offset would run past it.
      plain.hfilter(row.data(), h0.data(), h1.data(), half.data(), ref.data(), n);
      plain.hhalve(row.data(), pa.data(), n, step);
      vec->hhalve(row.data(), pb.data(), n, step);
      ASSERT_EQ(ref, pa) << "plain hhalve width " << width << " step " << step;
      ASSERT_EQ(ref, pb) << "hhalve width " << width << " step " << step;
    }
    // Vertical filter over 15-bit rows, every weight.
    std::vector<int16_t> r0(width), r1(width);
    for (int i = 0; i < width; ++i) {
      // Modulo 32641 gives 0 to 32640, which is 255 x 128, the full range hfilter can produce.
      r0[i] = static_cast<int16_t>(rng() % 32641);
      r1[i] = static_cast<int16_t>(rng() % 32641);
    }
    // Both ends, where one row counts alone, their nearest neighbours, and the middle.
    for (int w : {0, 1, 128, 255, 256}) {
      std::vector<uint8_t> pa(width), pb(width);
      plain.vfilter(r0.data(), r1.data(), w, pa.data(), width);
      vec->vfilter(r0.data(), r1.data(), w, pb.data(), width);
      ASSERT_EQ(pa, pb) << "vfilter width " << width << " weight " << w;
    }
    for (int r_at : {0, 2}) {
      // An odd width needs (width + 1) / 2 pairs, which is width + 1 bytes; an even one leaves a
      // byte to spare.
      const auto y = Noise(width, 100 + width), uv = Noise(width + 1, 200 + width);
      std::vector<uint8_t> ra(4 * width), rb(4 * width);
      plain.nv12_row_to_rgb(y.data(), uv.data(), ra.data(), width, r_at);
      vec->nv12_row_to_rgb(y.data(), uv.data(), rb.data(), width, r_at);
      ASSERT_EQ(ra, rb) << "to rgb width " << width;
      const auto rgb0 = Noise(4 * width, 300 + width), rgb1 = Noise(4 * width, 400 + width);
      std::vector<uint8_t> ya0(width), ya1(width), uva(width + 1), yb0(width), yb1(width),
          uvb(width + 1);
      plain.rgb_rows_to_nv12(rgb0.data(), rgb1.data(), ya0.data(), ya1.data(), uva.data(), width,
                             r_at);
      vec->rgb_rows_to_nv12(rgb0.data(), rgb1.data(), yb0.data(), yb1.data(), uvb.data(), width,
                            r_at);
      ASSERT_EQ(ya0, yb0);
      ASSERT_EQ(ya1, yb1);
      ASSERT_EQ(uva, uvb) << "to nv12 width " << width;
    }
  }
}

struct Rgb {
  int r, g, b;
};

// BT.601 video range, both ways, on the corners of the colour cube: the values of the
// matrix's definition, rounded.
TEST(ColorConvertTest, Bt601VideoRangeBothWays) {
  struct Case {
    Rgb rgb;
    int y, cb, cr;
  };
  // Red, for example: luma is 16 + 0.299 x 219 = 81.48, so 81, and Cr reaches its upper limit of
  // 240.
  const Case cases[] = {
      {{0, 0, 0}, 16, 128, 128},        {{255, 255, 255}, 235, 128, 128},
      {{255, 0, 0}, 81, 90, 240},       {{0, 255, 0}, 145, 54, 34},
      {{0, 0, 255}, 41, 240, 110},      {{255, 255, 0}, 210, 16, 146},
      {{128, 128, 128}, 126, 128, 128},
  };
  // Both passes must meet the same expected values. The checks inside do not stop the test, so the
  // switch back after the loop is reached.
  for (bool plain : {true, false}) {
    UsePlainPixelKernels(plain);
    for (const Case& c : cases) {
      // A 10x2 block of one colour.
      std::vector<uint8_t> rgba(10 * 2 * 4);
      for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = static_cast<uint8_t>(c.rgb.r);
        rgba[i + 1] = static_cast<uint8_t>(c.rgb.g);
        rgba[i + 2] = static_cast<uint8_t>(c.rgb.b);
        rgba[i + 3] = 255;
      }
      // Ten pixels are one step of eight plus a tail of two.
      std::vector<uint8_t> y(20), uv(10);
      RgbToNv12(rgba.data(), 40, 10, 2, RgbOrder::kRgba, y.data(), 10, uv.data(), 10);
      // Pixel 7 and the third chroma pair lie within the first eight columns, the part a vector
      // step covers.
      EXPECT_EQ(y[7], c.y) << c.rgb.r << "," << c.rgb.g << "," << c.rgb.b;
      EXPECT_EQ(uv[4], c.cb);
      EXPECT_EQ(uv[5], c.cr);
      std::vector<uint8_t> back(10 * 2 * 4);
      // Written back in the other channel order, so red is now at index 2 and blue at index 0.
      Nv12ToRgb(y.data(), 10, uv.data(), 10, 10, 2, back.data(), 40, RgbOrder::kBgra);
      // Two levels of slack, since luma and chroma were rounded to whole numbers on the way.
      EXPECT_NEAR(back[2], c.rgb.r, 2);
      EXPECT_NEAR(back[1], c.rgb.g, 2);
      EXPECT_NEAR(back[0], c.rgb.b, 2);
      EXPECT_EQ(back[3], 255);
    }
  }
  UsePlainPixelKernels(false);
}

std::shared_ptr<PixelBuffer> NoisyBuffer(int w, int h, uint32_t format, uint32_t seed) {
  std::shared_ptr<PixelBuffer> pb;
  EXPECT_EQ(PixelBuffer::Create(w, h, format, &pb), kMediaBufferNoErr);
  pb->Lock(0);
  std::mt19937 rng(seed);
  for (size_t p = 0; p < pb->plane_count(); ++p) {
    for (int j = 0; j < pb->PlaneHeight(p); ++j) {
      uint8_t* row = pb->BaseAddress(p) + j * pb->BytesPerRow(p);
      // Bytes of real pixels in a row: four each for BGRA, otherwise one for luma and two for a
      // chroma pair. Padding up to the stride is not filled.
      const int bytes =
          pb->PlaneWidth(p) * (format == kPixelFormatBGRA ? 4 : static_cast<int>(p + 1));
      for (int i = 0; i < bytes; ++i) row[i] = static_cast<uint8_t>(rng());
    }
  }
  pb->Unlock(0);
  return pb;
}

// The fixed-point rendering of a scaled, moved and cropped image stays within one level of a
// bilinear evaluation in double precision; both kernel sets give the same bytes.
TEST(ImageRenderTest, ScaledImageMatchesABilinearReference) {
  for (uint32_t format : {kPixelFormat420v, kPixelFormatBGRA}) {
    const auto src = NoisyBuffer(70, 46, format, 3);
    // The crop is moved to the origin before scaling, so 60x40 becomes 42x28. The 44x30 target is
    // larger on purpose and leaves a strip on the right and at the bottom that the image does not
    // reach.
    const auto img = Image::WithPixelBuffer(src)
                         ->Cropped(Rect{5, 3, 60, 40})
                         ->Transformed(AffineTransform::Translation(-5, -3))
                         ->Transformed(AffineTransform::Scale(0.7, 0.7));
    std::shared_ptr<PixelBuffer> out[2];
    for (int v = 0; v < 2; ++v) {
      UsePlainPixelKernels(v == 0);
      ASSERT_EQ(PixelBuffer::Create(44, 30, format, &out[v]), kMediaBufferNoErr);
      ASSERT_EQ(img->Render(out[v].get()), kMediaBufferNoErr);
    }
    UsePlainPixelKernels(false);
    src->Lock(kPixelBufferLockReadOnly);
    out[0]->Lock(kPixelBufferLockReadOnly);
    out[1]->Lock(kPixelBufferLockReadOnly);
    for (size_t p = 0; p < src->plane_count(); ++p) {
      const int step = format == kPixelFormatBGRA ? 4 : static_cast<int>(p + 1);
      // A chroma sample spans two pixels each way, so positions are worked out in pixels and
      // divided by this for the plane.
      const double sub = format == kPixelFormat420v && p == 1 ? 2 : 1;
      for (int j = 0; j < out[0]->PlaneHeight(p); ++j) {
        for (int i = 0; i < out[0]->PlaneWidth(p); ++i) {
          // Sample centres decide what is inside: chroma column 20 lies at 41 and is covered,
          // column 21 at 43 is not.
          const double ix = (i + 0.5) * sub, iy = (j + 0.5) * sub;
          const bool inside = ix < 42 && iy < 28;  // the crop's 60x40 at 0.7
          for (int ch = 0; ch < step; ++ch) {
            const size_t at = j * out[0]->BytesPerRow(p) + i * step + ch;
            ASSERT_EQ(out[0]->BaseAddress(p)[at], out[1]->BaseAddress(p)[at]);
            double want;
            if (!inside) {
              // Outside the image the target is black: 16 and 128 in video range, zeros with full
              // alpha in BGRA.
              want = format == kPixelFormat420v ? (p == 0 ? 16 : 128) : (ch == 3 ? 255 : 0);
            } else {
              auto clampd = [](double v, int n) { return std::clamp(v, 0.0, n - 1.0); };
              // The transform backwards: undo the scale, add the crop's corner, go to plane
              // samples and take off the half-sample centre. Luma column 0 gives 0.5 / 0.7 + 5 -
              // 0.5 = 5.214, so samples 5 and 6 with weight 0.214 on the latter.
              const double sx = clampd((ix / 0.7 + 5) / sub - 0.5, src->PlaneWidth(p));
              const double sy = clampd((iy / 0.7 + 3) / sub - 0.5, src->PlaneHeight(p));
              const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
              // On the last column or row both neighbours are the same sample, which repeats the
              // edge.
              const int x1 = std::min(x0 + 1, src->PlaneWidth(p) - 1);
              const int y1 = std::min(y0 + 1, src->PlaneHeight(p) - 1);
              auto at_src = [&](int x, int y) {
                return static_cast<double>(
                    src->BaseAddress(p)[y * src->BytesPerRow(p) + x * step + ch]);
              };
              const double fx = sx - x0, fy = sy - y0;
              want = (at_src(x0, y0) * (1 - fx) + at_src(x1, y0) * fx) * (1 - fy) +
                     (at_src(x0, y1) * (1 - fx) + at_src(x1, y1) * fx) * fy;
            }
            // The reference is not rounded, so the one level covers the final rounding and the
            // fixed-point weights.
            ASSERT_NEAR(out[0]->BaseAddress(p)[at], want, 1.0)
                << "plane " << p << " at " << i << "," << j << " ch " << ch;
          }
        }
      }
    }
    out[1]->Unlock(kPixelBufferLockReadOnly);
    out[0]->Unlock(kPixelBufferLockReadOnly);
    src->Unlock(kPixelBufferLockReadOnly);
  }
}

// 420v rendered into BGRA (and back) converts on the way, as one render into the other
// format's buffer.
TEST(ImageRenderTest, RendersAcrossFormats) {
  const auto src = NoisyBuffer(32, 16, kPixelFormat420v, 9);
  std::shared_ptr<PixelBuffer> bgra, expect, nv12;
  ASSERT_EQ(PixelBuffer::Create(32, 16, kPixelFormatBGRA, &bgra), kMediaBufferNoErr);
  ASSERT_EQ(PixelBuffer::Create(32, 16, kPixelFormatBGRA, &expect), kMediaBufferNoErr);
  // Same size and no transform, so the render has to equal a direct conversion byte for byte.
  ASSERT_EQ(Image::WithPixelBuffer(src)->Render(bgra.get()), kMediaBufferNoErr);
  ASSERT_EQ(ConvertPixelBuffer(src.get(), expect.get()), kMediaBufferNoErr);
  bgra->Lock(kPixelBufferLockReadOnly);
  expect->Lock(kPixelBufferLockReadOnly);
  // Row by row and 32 x 4 bytes each, because what lies between the row end and the stride is not
  // part of the picture.
  for (int j = 0; j < 16; ++j) {
    ASSERT_EQ(0, std::memcmp(bgra->BaseAddress(0) + j * bgra->BytesPerRow(0),
                             expect->BaseAddress(0) + j * expect->BytesPerRow(0), 32 * 4));
  }
  bgra->Unlock(kPixelBufferLockReadOnly);
  expect->Unlock(kPixelBufferLockReadOnly);
  ASSERT_EQ(PixelBuffer::Create(32, 16, kPixelFormat420v, &nv12), kMediaBufferNoErr);
  EXPECT_EQ(Image::WithPixelBuffer(bgra)->Render(nv12.get()), kMediaBufferNoErr);
  std::shared_ptr<PixelBuffer> other_size;
  ASSERT_EQ(PixelBuffer::Create(30, 16, kPixelFormatBGRA, &other_size), kMediaBufferNoErr);
  // Conversion does not scale: a target 30 wide for a source 32 wide is refused.
  EXPECT_EQ(ConvertPixelBuffer(src.get(), other_size.get()), kMediaBufferErrParam);
}

}  // namespace
}  // namespace platform
