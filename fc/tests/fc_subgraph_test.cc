// FC_GetSubGraphYUV: a rectangle of a YV12 picture, judged against ffmpeg's
// crop of the same picture, and the table of its refusals.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>

#include <string>

#include "fc_api.h"

namespace {

// Cuts rectangles, given as fractions of the picture, out of a 1920x1080 frame through
// FC_GetSubGraphYUV and checks both the pixels and the refusals. The first test has ffmpeg write
// one frame and three crops of it, then compares each result byte for byte with the matching crop.
// The second needs no ffmpeg: it runs a table of sources and rectangles and looks only at the
// returned codes. Both hold their session in a small owner whose destructor destroys it, so a
// failed ASSERT, which returns from the test at once, still releases the handle.
struct Handle {
  void* h = FC_CreateHandle();
  ~Handle() { FC_DestroyHandle(h); }
};

TEST(FcSubGraph, RectangleEqualsFfmpegsCrop) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  const std::string ff = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080 ";
  const std::string cut = "-frames:v 1 -pix_fmt yuv420p -f rawvideo ";
  ASSERT_EQ(qv_testing::RunShell(ff + cut + dir.File("full.yuv")).status, 0);
  ASSERT_EQ(
      qv_testing::RunShell(ff + "-vf crop=960:540:480:540 " + cut + dir.File("crop.yuv")).status,
      0);
  ASSERT_EQ(
      qv_testing::RunShell(ff + "-vf crop=384:216:1152:216 " + cut + dir.File("small.yuv")).status,
      0);
  // At an odd corner the chroma of each 2x2 block is its odd row's and
  // column's, which is where ffmpeg's exact crop takes it.
  ASSERT_EQ(
      qv_testing::RunShell(ff + "-vf crop=384:216:961:541:exact=1 " + cut + dir.File("odd.yuv"))
          .status,
      0);
  std::string full = qv_testing::ReadFile(dir.File("full.yuv"));
  ASSERT_EQ(full.size(), 1920u * 1080 * 3 / 2);
  // Copied before src gets a writable pointer into full, so the last check can show that no call
  // wrote to the source.
  const std::string before = full;
  Handle h;
  ASSERT_NE(h.h, nullptr);
  FC_YUV_DATA_STRU src{0x801, reinterpret_cast<unsigned char*>(full.data()),
                       static_cast<uint32_t>(full.size()), 1920, 1080};
  FC_YUV_DATA_STRU out{};
  FC_SUBGRAPH_INFO_STRU rect{0.25f, 0.5f, 0.5f, 0.5f};
  // The fractions scale to ffmpeg's crop numbers: 0.25 * 1920 = 480 and 0.5 * 1080 = 540 for the
  // corner, 960x540 for the size.
  ASSERT_EQ(FC_GetSubGraphYUV(h.h, &src, &rect, &out), FC_OK);
  EXPECT_EQ(out.enDataType, 0x801u);
  EXPECT_EQ(out.nWidth, 960u);
  EXPECT_EQ(out.nHeight, 540u);
  // 960 * 540 luma bytes plus half as many for chroma, 518400 + 259200. A wrong length ends the
  // test here, before it is used to read out.pData.
  ASSERT_EQ(out.nDataLen, 777600u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both pictures. ffmpeg's yuv420p
  // stores U before V and YV12 the reverse, but both planes have the same size and are cut alike,
  // so the order does not matter here.
  EXPECT_TRUE(std::string(reinterpret_cast<char*>(out.pData), out.nDataLen) ==
              qv_testing::ReadFile(dir.File("crop.yuv")));
  // 0.2 of 1920 is 384 and 0.2 of 1080 is 216, both multiples of 4.
  FC_SUBGRAPH_INFO_STRU small{0.6f, 0.2f, 0.2f, 0.2f};
  ASSERT_EQ(FC_GetSubGraphYUV(h.h, &src, &small, &out), FC_OK);
  EXPECT_EQ(out.nWidth, 384u);
  EXPECT_EQ(out.nHeight, 216u);
  EXPECT_TRUE(std::string(reinterpret_cast<char*>(out.pData), out.nDataLen) ==
              qv_testing::ReadFile(dir.File("small.yuv")));
  // Half a pixel in, so that the products round down to 961, 541, 384, 216.
  FC_SUBGRAPH_INFO_STRU odd{961.5f / 1920, 541.5f / 1080, 384.5f / 1920, 216.5f / 1080};
  // Without the extra half pixel, a float quotient slightly below 961 / 1920 could scale to just
  // under 961 and round down to 960.
  ASSERT_EQ(FC_GetSubGraphYUV(h.h, &src, &odd, &out), FC_OK);
  EXPECT_EQ(out.nWidth, 384u);
  EXPECT_EQ(out.nHeight, 216u);
  EXPECT_TRUE(std::string(reinterpret_cast<char*>(out.pData), out.nDataLen) ==
              qv_testing::ReadFile(dir.File("odd.yuv")));
  EXPECT_TRUE(full == before) << "the source is left as it was";
}

TEST(FcSubGraph, RefusalsTable) {
  std::string picture(1920 * 1080 * 3 / 2, '\x10');
  auto* bytes = reinterpret_cast<unsigned char*>(picture.data());
  const uint32_t size = static_cast<uint32_t>(picture.size());
  struct Case {
    FC_YUV_DATA_STRU source;
    FC_SUBGRAPH_INFO_STRU rect;
    uint32_t result;
  };
  // Rows differ from a plain valid call in one respect each. The 94x94 row passes the exact length
  // for its size, 13254 bytes, so its refusal cannot come from a short buffer. In the last row
  // 0.4f + 0.6f is a hair over 1 in double and exactly 1 in float, so a stricter edge check could
  // wrongly refuse it.
  const Case cases[] = {
      {{0x801, bytes, size, 1920, 1080}, {0.6f, 0, 0.5f, 0.5f}, FC_E_PARAMETER},  // past the side
      {{0x801, bytes, size, 1920, 1080}, {0, 0.6f, 0.5f, 0.5f}, FC_E_PARAMETER},
      {{0x802, bytes, size, 1920, 1080}, {0, 0, 0.5f, 0.5f}, FC_E_SUPPORT},  // only YV12
      {{0x801, bytes, size, 1920, 1080}, {1.01f, 0, 0.5f, 0.5f}, FC_E_PARAMETER},
      {{0x801, bytes, size, 1920, 1080}, {0, 0, 0, 0.5f}, FC_E_PARAMETER},
      {{0x801, bytes, size, 1920, 1080}, {0, 0, 0.5f, -0.1f}, FC_E_PARAMETER},
      {{0x801, bytes, size - 1, 1920, 1080}, {0, 0, 0.5f, 0.5f}, FC_E_PARAMETER},
      {{0x801, bytes, 94 * 94 * 3 / 2, 94, 94}, {0, 0, 0.5f, 0.5f}, FC_E_PARAMETER},
      {{0x801, nullptr, size, 1920, 1080}, {0, 0, 0.5f, 0.5f}, FC_E_PARAMETER},
      {{0x801, bytes, size, 1920, 1080}, {0.4f, 0.5f, 0.6f, 0.5f}, FC_OK},  // to the edges
  };
  Handle h;
  ASSERT_NE(h.h, nullptr);
  for (const Case& c : cases) {
    // Fresh copies keep anything a call writes into its structures out of the table and the next
    // row.
    FC_YUV_DATA_STRU source = c.source;
    FC_SUBGRAPH_INFO_STRU rect = c.rect;
    FC_YUV_DATA_STRU out{};
    EXPECT_EQ(FC_GetSubGraphYUV(h.h, &source, &rect, &out), c.result)
        << std::hex << c.source.enDataType << " " << c.rect.fLeft << "," << c.rect.fTop << " "
        << c.rect.fWidth << "x" << c.rect.fHeight << " " << std::dec << c.source.nDataLen;
  }
  FC_YUV_DATA_STRU source{0x801, bytes, size, 1920, 1080};
  FC_SUBGRAPH_INFO_STRU rect{0, 0, 0.5f, 0.5f};
  FC_YUV_DATA_STRU out{};
  // One argument is null at a time and the others stay usable, so each code can be traced to that
  // pointer; a null handle has its own code.
  EXPECT_EQ(FC_GetSubGraphYUV(h.h, nullptr, &rect, &out), FC_E_PARAMETER);
  EXPECT_EQ(FC_GetSubGraphYUV(h.h, &source, nullptr, &out), FC_E_PARAMETER);
  EXPECT_EQ(FC_GetSubGraphYUV(h.h, &source, &rect, nullptr), FC_E_PARAMETER);
  EXPECT_EQ(FC_GetSubGraphYUV(nullptr, &source, &rect, &out), FC_E_HANDLE);
}

}  // namespace
