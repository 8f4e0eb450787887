#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/capture.h"

namespace {

// The camera stand-in's picture, pixel by pixel, written from its description: front camera,
// luma 16 + (i + j + 4n) % 220 under a 235 square of side max(8, min(w, h) / 5) at
// x = 6n % max(1, w - side), centred vertically; chroma U = 64 + (2j + 4n) % 128 and
// V = 192 - (2i) % 128. Back camera, a checkerboard of cells max(4, min(w, h) / 12) scrolling
// by 4n rows (200 and 40), chroma 128 + 60 cos(n / 20) and 128 + 60 sin(n / 20).
uint8_t ModelLuma(bool back, uint64_t n, int w, int h, int i, int j) {
  const int shift = static_cast<int>(n * 4 % 256);
  if (back) {
    const int cell = std::max(4, std::min(w, h) / 12);
    return (i / cell + (j + shift) / cell) % 2 == 1 ? 200 : 40;
  }
  const int side = std::max(8, std::min(w, h) / 5);
  const int sx = static_cast<int>(n * 6 % std::max(1, w - side));
  const int sy = (h - side) / 2;
  if (i >= sx && i < sx + side && j >= sy && j < sy + side) return 235;
  return static_cast<uint8_t>(16 + (i + j + shift) % 220);
}

void ModelChroma(bool back, uint64_t n, int i, int j, uint8_t* u, uint8_t* v) {
  const int shift = static_cast<int>(n * 4 % 256);
  if (back) {
    *u = static_cast<uint8_t>(128 + 60 * std::cos(n * 0.05));
    *v = static_cast<uint8_t>(128 + 60 * std::sin(n * 0.05));
    return;
  }
  *u = static_cast<uint8_t>(64 + (2 * j + shift) % 128);
  *v = static_cast<uint8_t>(192 - (2 * i) % 128);
}

struct Case {
  bool back;
  uint64_t frame;
  int width, height;
};

TEST(GeneratedPicture, EveryPixelIsThePatternAndNothingPastTheRowIsWritten) {
  const Case cases[] = {
      {false, 0, 368, 640},  {false, 1, 368, 640},   {false, 54, 368, 640},  // 4n wraps at 256
      {false, 63, 640, 360}, {false, 1000, 640, 360}, {false, 7, 10, 6},     // narrower than the square
      {false, 3, 250, 16},   {false, 2, 2, 2},        {true, 0, 368, 640},
      {true, 17, 640, 360},  {true, 126, 46, 30},     {true, 5, 2, 2},
  };
  constexpr uint8_t kGuard = 0xA5;
  constexpr size_t kPad = 24;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.back ? "back" : "front") << " frame " << c.frame << " "
                                    << c.width << "x" << c.height);
    const size_t y_stride = c.width + kPad, uv_stride = c.width + kPad;
    std::vector<uint8_t> y(y_stride * c.height, kGuard), uv(uv_stride * (c.height / 2), kGuard);
    platform::GeneratePattern(c.back, c.frame, c.width, c.height, y.data(), y_stride, uv.data(),
                              uv_stride);
    int wrong = 0;
    for (int j = 0; j < c.height; ++j) {
      for (int i = 0; i < c.width; ++i) {
        const uint8_t want = ModelLuma(c.back, c.frame, c.width, c.height, i, j);
        if (y[j * y_stride + i] != want && wrong++ < 3) {
          ADD_FAILURE() << "luma at " << i << "," << j << ": " << int(y[j * y_stride + i])
                        << " want " << int(want);
        }
      }
      for (size_t i = c.width; i < y_stride; ++i) EXPECT_EQ(y[j * y_stride + i], kGuard);
    }
    for (int j = 0; j < c.height / 2; ++j) {
      for (int i = 0; i < c.width / 2; ++i) {
        uint8_t u, v;
        ModelChroma(c.back, c.frame, i, j, &u, &v);
        const uint8_t* at = &uv[j * uv_stride + 2 * i];
        if ((at[0] != u || at[1] != v) && wrong++ < 3) {
          ADD_FAILURE() << "chroma at " << i << "," << j << ": " << int(at[0]) << "," << int(at[1])
                        << " want " << int(u) << "," << int(v);
        }
      }
      for (size_t i = 2 * (c.width / 2); i < uv_stride; ++i) {
        EXPECT_EQ(uv[j * uv_stride + i], kGuard);
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
