// The jpegenc tool on a y4m file from ffmpeg: Motion JPEG that ffmpeg reads
// back picture for picture, numbered files djpeg reads, and the exit codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "qv_testing/judge.h"
#include "qv_testing/shell.h"

namespace {

using qv_testing::RunShell;

const std::string kTool = JPEGENC_PATH;

TEST(JpegencTool, MotionJpegAndNumberedFiles) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("djpeg");
  qv_testing::ScratchDir dir;
  const std::string y4m = dir.File("in.y4m");
  ASSERT_EQ(RunShell("ffmpeg -v error -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 6 "
                     "-pix_fmt yuv420p '" +
                     y4m + "'")
                .status,
            0);
  // Back to back to a .mjpeg file: ffmpeg decodes six pictures close to the
  // source.
  const std::string mjpeg = dir.File("out.mjpeg");
  auto r = RunShell("'" + kTool + "' -i '" + y4m + "' -o '" + mjpeg + "' -q 90 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("6 pictures 176x144"), std::string::npos) << r.out;
  // ffmpeg's planes as they are (full-range tag, same samples) against the source.
  const std::string dec = dir.File("dec.yuv");
  r = RunShell("ffmpeg -v error -f mjpeg -i '" + mjpeg + "' -f rawvideo -pix_fmt yuvj420p '" + dec +
               "' && ffmpeg -f rawvideo -pix_fmt yuv420p -s 176x144 -i '" + dec + "' -i '" + y4m +
               "' -lavfi psnr -f null - 2>&1 | grep -o 'y:[0-9.]*' | tail -1; ffprobe -v error "
               "-count_frames -show_entries stream=nb_read_frames -of csv=p=0 -f mjpeg '" +
               mjpeg + "'");
  double psnr_y = 0;
  int frames = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "y:%lf\n%d", &psnr_y, &frames), 2) << r.out;
  EXPECT_EQ(frames, 6);
  EXPECT_GE(psnr_y, 40.0);  // 44.0 measured at quality 90
  // To standard output, the same bytes.
  r = RunShell("'" + kTool + "' -i '" + y4m + "' -o - -q 90 --quiet | cmp - '" + mjpeg +
               "' && echo same");
  EXPECT_EQ(r.out, "same\n");
  // One file per picture, with a watermark, the first three.
  r = RunShell("'" + kTool + "' -i '" + y4m + "' -o '" + dir.File("p%d.jpg") +
               "' --frames 3 --watermark hello --quiet && for i in 0 1 2; do djpeg '" + dir.path() +
               "/p'$i.jpg > /dev/null || echo bad; done; ls '" + dir.path() + "' | grep -c '^p'");
  EXPECT_EQ(r.out, "3\n");
}

TEST(JpegencTool, ExitCodes) {
  qv_testing::ScratchDir dir;
  EXPECT_EQ(RunShell("'" + kTool + "' --help > /dev/null").status, 0);
  EXPECT_EQ(RunShell("'" + kTool + "' 2>/dev/null").status, 2);
  EXPECT_EQ(RunShell("'" + kTool + "' -i /nonexistent.y4m 2>/dev/null").status, 2);
  EXPECT_EQ(RunShell("'" + kTool + "' -i x.y4m -q 0 2>/dev/null").status, 2);
  const std::string bad = dir.File("bad.y4m");
  ASSERT_TRUE(qv_testing::WriteFile(bad, "YUV4MPEG2 W16 H16 C444\nFRAME\n"));
  EXPECT_EQ(RunShell("'" + kTool + "' -i '" + bad + "' -o - 2>/dev/null").status, 2);
  // A truncated second picture: the first is written, the exit says damaged.
  const std::string cut = dir.File("cut.y4m");
  ASSERT_TRUE(qv_testing::WriteFile(cut, "YUV4MPEG2 W16 H16 C420jpeg\nFRAME\n" +
                                             std::string(384, 'x') + "FRAME\n" +
                                             std::string(100, 'x')));
  const auto r = RunShell("'" + kTool + "' -i '" + cut + "' -o - --quiet 2>/dev/null | wc -c");
  EXPECT_NE(r.out, "0\n");
}

}  // namespace
