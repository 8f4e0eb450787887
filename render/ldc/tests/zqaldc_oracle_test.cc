// The lens correction against OpenCV's camera model: a wide-angle lens on
// 1920 x 1080 at ratios 1, 2 and 0.5; tests/zqaldc_judge.py (run by the
// system python3 with cv2) holds both modes' source positions and the
// table-mode luma to cv2.initUndistortRectifyMap's maps.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "qv_testing/judge.h"
#include "qv_testing/shell.h"
#include "zqaldc_internal.h"
#include "zqaldc_test_util.h"

namespace zqaldc_test {
namespace {

// Writes the elements as raw bytes in the machine's own order, with no header, so the reader has
// to know type and count. n counts elements, not bytes. The stream closes on return, which puts
// the data on disk before the judge starts.
template <typename T>
void Dump(const std::string& path, const T* data, size_t n) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n * sizeof(T)));
}

// For each ratio the test runs table mode, computes the positions again from the model, writes
// both with the pictures to files and lets the Python script decide. Ratio 1 also compares
// per-pixel mode and the yuvfix tool with table mode's output.
TEST(ZqaldcOracle, PositionsAndLumaFollowOpenCv) {
  QV_REQUIRE_JUDGE(
      qv_testing::RunShell("/usr/bin/python3 -c 'import cv2, numpy' 2>/dev/null").status == 0,
      "python3-opencv");
  const int W = 1920, H = 1080;
  Picture in(W, H, 0, 90, 160);
  // Texture at every scale: the bilinear weights all matter.
  std::mt19937 rng(2);
  // A 7 x 5 checkerboard, a ramp that wraps at 100 and noise up to 29 add up to at most 248, so
  // nothing is clipped. The fixed seed gives the same picture on every run.
  for (int i = 0; i < H; ++i) {
    for (int j = 0; j < W; ++j) {
      const int v =
          ((j / 7 + i / 5) % 2) * 120 + (j * 255 / W + i) % 100 + static_cast<int>(rng() % 30);
      in.y[static_cast<size_t>(i) * W + j] = static_cast<uint8_t>(std::min(v, 255));
    }
  }
  // The three ratios take different paths: 1 has no crop and b = 0.38, 2 has b = 1, and 0.5 crops
  // to half the width and height.
  for (float ratio : {1.0f, 2.0f, 0.5f}) {
    qv_testing::ScratchDir dir;
    const ZQALDC_CAMERA cam = WideAngle();
    Ldc table;
    ASSERT_EQ(table.Make(W, H, ZQALDC_MODE_TABLE), ZQALDC_OK);
    ASSERT_EQ(table.Set(cam, ratio), ZQALDC_OK);
    Picture out(W, H);
    ASSERT_EQ(table.Run(ZQALDC_MODE_TABLE, in, out), ZQALDC_OK);
    // Looks into the instance for the table that the run above built. The pointers are good only
    // while table lives.
    const auto* inst = static_cast<const zqaldc::Instance*>(table.handle);

    // The per-pixel mode's positions, from the model it evaluates per pixel.
    double scratch[162];
    zqaldc::Model m;
    ASSERT_EQ(zqaldc::BuildModel(cam, ratio, W, H, scratch, &m), ZQALDC_OK);
    std::vector<double> pos(2 * static_cast<size_t>(W) * H);
    for (int i = 0; i < H; ++i) {
      for (int j = 0; j < W; ++j) {
        zqaldc::SourcePosition(m, W, H, j, i, &pos[2 * (static_cast<size_t>(i) * W + j)],
                               &pos[2 * (static_cast<size_t>(i) * W + j) + 1]);
      }
    }
    std::ofstream params(dir.File("params.txt"));
    char line[512];
    // Input size, output size, the nine lens values and the ratio, in that order. Nine significant
    // digits bring a float back exactly, so the judge works with the same camera.
    std::snprintf(line, sizeof(line),
                  "%d %d %d %d %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", W, H, W, H,
                  cam.fx, cam.fy, cam.cx, cam.cy, cam.k1, cam.k2, cam.k3, cam.p1, cam.p2, ratio);
    params << line;
    // Flushes the parameters; the judge is another process and would otherwise find an empty or
    // partial file.
    params.close();
    Dump(dir.File("pos.f64"), pos.data(), pos.size());
    Dump(dir.File("map.i16"), inst->map, 2 * static_cast<size_t>(W) * H);
    Dump(dir.File("frac.u8"), inst->frac, 2 * static_cast<size_t>(W) * H);
    Dump(dir.File("in_y.u8"), in.y.data(), in.y.size());
    Dump(dir.File("out_y.u8"), out.y.data(), out.y.size());
    // Standard error is joined to the output so that a Python traceback shows up in the failure
    // message.
    const auto r = qv_testing::RunShell("/usr/bin/python3 " QV_SOURCE_DIR
                                        "/render/ldc/tests/zqaldc_judge.py " +
                                        dir.path() + " 2>&1");
    std::printf("%s", r.out.c_str());
    EXPECT_EQ(r.status, 0) << r.out;

    if (ratio != 1.0f) continue;  // the rest once: the positions were judged above
    // The per-pixel mode samples the same positions in floating point.
    Ldc per_pixel;
    ASSERT_EQ(per_pixel.Make(W, H, ZQALDC_MODE_PER_PIXEL), ZQALDC_OK);
    ASSERT_EQ(per_pixel.Set(cam, ratio), ZQALDC_OK);
    Picture out1(W, H);
    ASSERT_EQ(per_pixel.Run(ZQALDC_MODE_PER_PIXEL, in, out1), ZQALDC_OK);
    size_t far = 0;
    // Table mode has fractions in 1/256 and cuts its sums, so small differences are expected.
    // Fewer than 2073 of the 2073600 luma samples may differ by more than 2.
    for (size_t k = 0; k < out.y.size(); ++k) far += std::abs(out.y[k] - out1.y[k]) > 2;
    EXPECT_LT(far, out.y.size() / 1000) << ratio;

    // yuvfix gives the table mode's picture.
    Bytes frame = in.y;
    frame.insert(frame.end(), in.u.begin(), in.u.end());
    frame.insert(frame.end(), in.v.begin(), in.v.end());
    qv_testing::WriteFile(dir.File("in.yuv"), std::string(frame.begin(), frame.end()));
    char camera[256];
    std::snprintf(camera, sizeof(camera), "%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g", cam.fx,
                  cam.fy, cam.cx, cam.cy, cam.k1, cam.k2, cam.k3, cam.p1, cam.p2);
    // The ratio is 1 here, which std::to_string writes without loss; the camera again goes through
    // nine digits.
    const auto t =
        qv_testing::RunShell(std::string(YUVFIX_PATH) + " undistort -i " + dir.File("in.yuv") +
                             " -o " + dir.File("out.yuv") + " --size 1920x1080 --camera " + camera +
                             " --ratio " + std::to_string(ratio) + " --mode 2 --yv12 --quiet");
    ASSERT_EQ(t.status, 0);
    Bytes expected = out.y;
    expected.insert(expected.end(), out.u.begin(), out.u.end());
    expected.insert(expected.end(), out.v.begin(), out.v.end());
    const std::string got = qv_testing::ReadFile(dir.File("out.yuv"));
    // Compared as a bool, so a mismatch does not print two strings of 3110400 bytes each.
    EXPECT_TRUE(got == std::string(expected.begin(), expected.end())) << ratio;
  }
}

}  // namespace
}  // namespace zqaldc_test
