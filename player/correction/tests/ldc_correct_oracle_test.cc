// The display's lens correction judged by OpenCV: a wide-angle lens block through
// CLDCCorrect on a 1920 x 1080 YV12 picture; render/ldc/tests/zqaldc_judge.py (the system
// python3 with cv2) holds the luma and both chroma planes to cv2.initUndistortRectifyMap's
// maps.
#include <gtest/gtest.h>
#include <string.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

#include "ldc_correct.h"
#include "qv_testing/judge.h"
#include "qv_testing/shell.h"

namespace {

// Writes the bytes raw, with no header, so the reader has to learn the plane sizes from
// params.txt.
void Dump(const std::string& path, const uint8_t* data, size_t n) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
}

TEST(LensCorrectionOracle, OutputPlanesFollowOpenCv) {
  QV_REQUIRE_JUDGE(
      qv_testing::RunShell("/usr/bin/python3 -c 'import cv2, numpy' 2>/dev/null").status == 0,
      "python3-opencv");
  const int W = 1920, H = 1080;
  const size_t luma = static_cast<size_t>(W) * H;
  std::vector<uint8_t> picture(luma * 3 / 2);
  // The fixed seed gives the same noise, and so the same picture, on every run.
  std::mt19937 rng(5);
  for (int i = 0; i < H; ++i) {
    for (int j = 0; j < W; ++j) {
      // The sum peaks at 120 + 99 + 29 = 248, so it fits a byte before the clamp below is applied.
      const int v =
          ((j / 7 + i / 5) % 2) * 120 + (j * 255 / W + i) % 100 + static_cast<int>(rng() % 30);
      picture[static_cast<size_t>(i) * W + j] = static_cast<uint8_t>(std::min(v, 255));
    }
  }
  // Smooth chroma, a different slope in each plane, so that a plane read from the wrong place
  // shows.
  uint8_t* second = picture.data() + luma;
  // With 2073600 luma bytes, the second plane starts at 2073600 and the third at 2592000, each
  // 518400 bytes long.
  uint8_t* third = picture.data() + luma * 5 / 4;
  for (int i = 0; i < H / 2; ++i) {
    for (int j = 0; j < W / 2; ++j) {
      // Neither slope wraps a byte: this plane runs from 20 to 20 + 1498 / 8 = 207, the third from
      // 230 down to 230 - 159 - 44 = 27.
      second[static_cast<size_t>(i) * (W / 2) + j] = static_cast<uint8_t>(20 + (i + j) / 8);
      third[static_cast<size_t>(i) * (W / 2) + j] = static_cast<uint8_t>(230 - j / 6 - i / 12);
    }
  }
  ZQALDC_CAMERA cam{};
  cam.fx = 1800, cam.fy = 1050, cam.cx = 960, cam.cy = 540;
  cam.k1 = -0.3f, cam.k2 = 0.1f, cam.k3 = -0.01f, cam.p1 = 0.001f, cam.p2 = -0.0015f;
  const ZQALDC_RATIO ratio{1.0f, {0, 0, 0}, 0};
  uint8_t block[kLdcBlockBytes];
  // The block is the camera record with the ratio record directly behind it.
  memcpy(block, &cam, sizeof cam);
  memcpy(block + sizeof cam, &ratio, sizeof ratio);

  CLDCCorrect c(0);
  ASSERT_EQ(c.ProcessTolmiLDCPara(block, kLdcBlockBytes, 0), 0);
  DATA_NODE node{};
  // The node only points into the vector, so picture must stay alive and unresized while the node
  // is used.
  node.pData = picture.data();
  node.nDataLength = static_cast<uint32_t>(picture.size());
  node.stRenderPara.nWidth = W;
  node.stRenderPara.nHeight = H;
  ASSERT_EQ(c.InitTolmiLDC(W, H), 0);
  ASSERT_EQ(c.ProcessTolmiLDC(&node), 0);
  const uint8_t* out = c.GetTolmiLDCDataNode()->pData;

  qv_testing::ScratchDir dir;
  std::ofstream params(dir.File("params.txt"));
  char line[512];
  // Nine significant digits carry a float through text unchanged, so the judge works from the same
  // lens values. The size appears twice because input and output are equally large.
  std::snprintf(
      line, sizeof(line), "%d %d %d %d %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", W, H,
      W, H, cam.fx, cam.fy, cam.cx, cam.cy, cam.k1, cam.k2, cam.k3, cam.p1, cam.p2, ratio.ratio);
  params << line;
  // Closing flushes the line to disk before the script opens the file.
  params.close();
  Dump(dir.File("in_y.u8"), picture.data(), luma);
  Dump(dir.File("out_y.u8"), out, luma);
  Dump(dir.File("in_c1.u8"), second, luma / 4);
  Dump(dir.File("out_c1.u8"), out + luma, luma / 4);
  Dump(dir.File("in_c2.u8"), third, luma / 4);
  Dump(dir.File("out_c2.u8"), out + luma * 5 / 4, luma / 4);
  // Joining stderr to stdout puts a Python traceback into r.out, which the failure message prints.
  const auto r =
      qv_testing::RunShell("/usr/bin/python3 " QV_SOURCE_DIR "/render/ldc/tests/zqaldc_judge.py " +
                           dir.path() + " 2>&1");
  std::printf("%s", r.out.c_str());
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
