// The picture helpers' PSNR, worked by hand, and the PNG listing.
#include <gtest/gtest.h>
#include <qv_testing/pictures.h>
#include <qv_testing/shell.h>

#include <string>
#include <vector>

namespace {

TEST(Pictures, PsnrOfKnownErrors) {
  const std::string a(100, '\x10');
  std::string b = a;
  EXPECT_EQ(qv_testing::Psnr(a, b), 99);
  b[7] = '\x1a';  // one sample 10 off: 10 log10(255^2 * 100 / 100) = 48.13 dB
  EXPECT_NEAR(qv_testing::Psnr(a, b), 48.13, 0.01);
  b[8] = '\x06';  // two 10 off: 3.01 dB less
  EXPECT_NEAR(qv_testing::Psnr(a, b), 45.12, 0.01);
  EXPECT_EQ(qv_testing::Psnr(a, a.substr(1)), 0);
  EXPECT_EQ(qv_testing::Psnr("", ""), 0);
}

TEST(Pictures, PngFilesAreTheSortedPngsOfAFolder) {
  qv_testing::ScratchDir dir;
  for (const char* name : {"b.png", "a.png", "c.jpg", "png", ".png"}) {
    ASSERT_TRUE(qv_testing::WriteFile(dir.File(name), "x"));
  }
  EXPECT_EQ(qv_testing::PngFiles(dir.path()), (std::vector<std::string>{"a.png", "b.png"}));
  EXPECT_TRUE(qv_testing::PngFiles(dir.File("none")).empty());
}

}  // namespace
