// The m2vdec tool: an elementary stream, the same video in a program stream
// and in a transport stream give the same pictures in display order, close to
// ffmpeg's decode; framemd5 and y4m outputs; exit codes and the summary.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "qv_testing/judge.h"
#include "qv_testing/shell.h"

namespace {

using qv_testing::RunShell;

// Runs the m2vdec program as a child process through the shell and judges it by exit status,
// printed text and the files it writes. Inputs are made on the spot in a scratch directory, by
// ffmpeg or as plain bytes. One test compares the output for three wrappings of the same video
// with each other and with ffmpeg; the other provokes the failure statuses.
const std::string kTool = M2VDEC_PATH;

TEST(M2vdecTool, ContainersGiveTheSamePictures) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  const std::string es = dir.File("in.m2v"), ps = dir.File("in.mpg"), ts = dir.File("in.ts");
  // B pictures (-bf 2) make coding order differ from display order, so reordering is exercised.
  // Both remuxes use -c copy, so the three inputs carry the same coded pictures.
  ASSERT_EQ(RunShell("ffmpeg -v error -f lavfi -i testsrc2=size=352x288:rate=25 -frames:v 10 "
                     "-c:v mpeg2video -flags +ilme+ildct -g 6 -bf 2 -b:v 2M -f mpeg2video '" +
                     es + "' && ffmpeg -v error -fflags +genpts -r 25 -i '" + es +
                     "' -c copy -f vob '" + ps + "' && ffmpeg -v error -fflags +genpts -r 25 -i '" +
                     es + "' -c copy -f mpegts '" + ts + "'")
                .status,
            0);
  std::string outs[3];
  const std::string inputs[3] = {es, ps, ts};
  for (int i = 0; i < 3; ++i) {
    const std::string out = dir.File("out" + std::to_string(i) + ".yuv");
    const auto r = RunShell("'" + kTool + "' -i '" + inputs[i] + "' -o '" + out + "' -f yuv 2>&1");
    EXPECT_EQ(r.status, 0) << inputs[i] << ": " << r.out;
    EXPECT_NE(r.out.find("10 pictures 352x288 written of 10"), std::string::npos) << r.out;
    outs[i] = qv_testing::ReadFile(out);
  }
  // I420 takes 352 * 288 * 3 / 2 = 152064 bytes a picture, 1520640 for ten.
  EXPECT_EQ(outs[0].size(), 10u * 352 * 288 * 3 / 2);
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_EQ(outs[0], outs[2]);
  // Display order and content: ffmpeg's decode of the same stream.
  const std::string ff = dir.File("ffmpeg.yuv");
  // The comparing ffmpeg runs without -v error because the psnr filter reports at info level.
  // Identical files give "y:inf", which the grep pattern lets through and sscanf reads as
  // infinity.
  const auto p = RunShell("ffmpeg -v error -i '" + es + "' -f rawvideo -pix_fmt yuv420p '" + ff +
                          "' && ffmpeg -f rawvideo -pix_fmt yuv420p -s 352x288 -i '" +
                          dir.File("out0.yuv") + "' -f rawvideo -pix_fmt yuv420p -s 352x288 -i '" +
                          ff + "' -lavfi psnr -f null - 2>&1 | grep -o 'y:[0-9.inf]*' | tail -1");
  double psnr = 0;
  ASSERT_EQ(std::sscanf(p.out.c_str(), "y:%lf", &psnr), 1) << p.out;
  EXPECT_GE(psnr, 55.0);
  // framemd5 and y4m say the same.
  const auto md5 = RunShell("'" + kTool + "' -i '" + es + "' -f framemd5 --quiet | grep -c '^0,'");
  // Only picture lines start with "0,", the stream index; header lines start with "#".
  EXPECT_EQ(md5.out, "10\n");
  const auto y4m = RunShell("'" + kTool + "' -i '" + ts + "' -f y4m --quiet | head -c 9");
  EXPECT_EQ(y4m.out, "YUV4MPEG2");
}

TEST(M2vdecTool, ExitCodes) {
  qv_testing::ScratchDir dir;
  EXPECT_EQ(RunShell("'" + kTool + "' --help > /dev/null").status, 0);
  EXPECT_EQ(RunShell("'" + kTool + "' 2>/dev/null").status, 2);
  EXPECT_EQ(RunShell("'" + kTool + "' -i /nonexistent.m2v 2>/dev/null").status, 2);
  EXPECT_EQ(RunShell("'" + kTool + "' -i x -f png 2>/dev/null").status, 2);
  const std::string junk = dir.File("junk.m2v");
  ASSERT_TRUE(qv_testing::WriteFile(junk, std::string(1000, '\x11')));
  // Bytes of 0x11 hold no 00 00 01 start code, so nothing is decodable: status 2, not 1.
  EXPECT_EQ(RunShell("'" + kTool + "' -i '" + junk + "' -o /dev/null 2>/dev/null").status, 2);
  // A damaged picture: the others are still written, the exit says so.
  QV_REQUIRE_PROGRAM("ffmpeg");
  const std::string es = dir.File("in.m2v");
  ASSERT_EQ(RunShell("ffmpeg -v error -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 6 "
                     "-c:v mpeg2video -g 6 -bf 0 -f mpeg2video '" +
                     es + "'")
                .status,
            0);
  std::string bytes = qv_testing::ReadFile(es);
  // The explicit length 4 keeps the zero bytes in the pattern, a picture start code; the search
  // begins at the middle of the file.
  const size_t third = bytes.find(std::string("\0\0\1\0", 4), bytes.size() / 2);
  ASSERT_NE(third, std::string::npos);
  // The start code stays whole, so the picture is still cut out and handed to the decoder, and
  // 0xff bytes cannot form a new start code.
  for (size_t i = third + 40; i < third + 60 && i < bytes.size(); ++i) bytes[i] = '\xff';
  const std::string bad = dir.File("bad.m2v");
  ASSERT_TRUE(qv_testing::WriteFile(bad, bytes));
  const auto r = RunShell("'" + kTool + "' -i '" + bad + "' -o /dev/null -f yuv 2>&1");
  // Status 1 also shows that something was written, since the tool returns 2 when no picture comes
  // out.
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("damaged"), std::string::npos) << r.out;
}

}  // namespace
