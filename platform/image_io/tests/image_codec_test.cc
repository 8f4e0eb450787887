/*
 * Checks the codecs by round trips and by refusals. PNG must return the exact bytes, while JPEG is
 * lossy and only has to stay within an average error. Damaged, truncated and oversized PNGs must
 * fail with the output picture unchanged. Files go to the test temp directory and are removed
 * after use; the oversized case reads a stored corpus file.
 */
#include "platform/image_codec.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>

namespace platform {
namespace {

// The process id keeps test processes running at the same time from overwriting each other's
// files.
std::string TempPath(const char* name) {
  return std::string(::testing::TempDir()) + "/" + std::to_string(getpid()) + "_" + name;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ImageCodecTest, PngRoundTripsWithAndWithoutAlpha) {
  std::vector<uint8_t> rgba(5 * 3 * 4);
  std::mt19937 rng(1);
  for (auto& b : rgba) b = static_cast<uint8_t>(rng());
  for (bool alpha : {true, false}) {
    const std::string path = TempPath("round.png");
    std::string error;
    ASSERT_TRUE(WritePngFile(path, rgba.data(), 5, 3, 20, alpha, &error)) << error;
    RgbaPicture back;
    ASSERT_TRUE(ReadPngFile(path, &back, &error)) << error;
    ASSERT_EQ(back.width, 5);
    ASSERT_EQ(back.height, 3);
    for (size_t i = 0; i < rgba.size(); ++i) {
      // Without alpha the file holds RGB only, and reading it as RGBA fills every fourth byte with
      // 255.
      ASSERT_EQ(back.pixels[i], (i % 4 == 3 && !alpha) ? 255 : rgba[i]) << i;
    }
    unlink(path.c_str());
  }
}

// Damage anywhere is refused with a reason; the picture given is left as it was.
TEST(ImageCodecTest, DamagedPngRefused) {
  std::vector<uint8_t> rgba(64 * 64 * 4, 90);
  const std::string path = TempPath("damaged.png");
  ASSERT_TRUE(WritePngFile(path, rgba.data(), 64, 64, 256, true, nullptr));
  std::vector<uint8_t> bytes = ReadAll(path);
  unlink(path.c_str());
  RgbaPicture kept;
  // A marker value: it survives only if no failed decode assigns the picture.
  kept.width = 7;
  std::string error;
  // 64 x 64 needs at least 64 * 9 = 576 bytes, below the 4096 allowance, so the size check passes
  // and libpng itself must notice the missing half.
  const std::vector<uint8_t> cut(bytes.begin(),
                                 bytes.begin() + static_cast<long>(bytes.size() / 2));
  EXPECT_FALSE(DecodePng(cut.data(), cut.size(), &kept, &error));
  EXPECT_FALSE(error.empty());
  // Seven bytes are one short of the PNG signature.
  EXPECT_FALSE(DecodePng(bytes.data(), 7, &kept, &error));
  EXPECT_FALSE(DecodePng(nullptr, 0, &kept, &error));
  EXPECT_EQ(kept.width, 7);

  // A header claiming 16384 x 16384 over a few bytes of data: refused before a gigabyte is
  // allocated for it.
  const std::string huge = std::string(QV_SOURCE_DIR) + "/fuzz/corpus/png_texture/huge.png";
  error.clear();
  EXPECT_FALSE(ReadPngFile(huge, &kept, &error));
  // 16384 is still within the side limit, so this refusal has to come from the check of size
  // against data.
  EXPECT_NE(error.find("refused"), std::string::npos) << error;
}

TEST(ImageCodecTest, JpegOfAPictureDecodesCloseToIt) {
  std::vector<uint8_t> rgba(48 * 32 * 4);
  for (int j = 0; j < 32; ++j) {
    for (int i = 0; i < 48; ++i) {
      uint8_t* p = &rgba[(j * 48 + i) * 4];
      // Slopes peak at 47 * 5 = 235 and 31 * 7 = 217, so no byte wraps and the gradient stays
      // smooth enough for halved chroma.
      p[0] = static_cast<uint8_t>(i * 5);
      p[1] = static_cast<uint8_t>(j * 7);
      p[2] = 128;
      p[3] = 255;
    }
  }
  std::vector<uint8_t> jpeg;
  std::string error;
  ASSERT_TRUE(EncodeJpeg(rgba.data(), 48, 32, 48 * 4, 95, &jpeg, &error)) << error;
  int w = 0, h = 0;
  ASSERT_TRUE(JpegSize(jpeg.data(), jpeg.size(), &w, &h));
  EXPECT_EQ(w, 48);
  EXPECT_EQ(h, 32);
  RgbaPicture back;
  ASSERT_TRUE(DecodeJpeg(jpeg.data(), jpeg.size(), &back, &error)) << error;
  double err = 0;
  for (size_t i = 0; i < rgba.size(); ++i) {
    // Alpha is skipped, leaving 48 * 32 * 3 = 4608 colour samples to average over.
    if (i % 4 != 3) err += std::abs(back.pixels[i] - rgba[i]);
  }
  EXPECT_LT(err / (48 * 32 * 3), 3.0);
  EXPECT_FALSE(JpegSize(rgba.data(), 100, &w, &h));
}

}  // namespace
}  // namespace platform
