// jpegdec as a user runs it: an MJPEG stream of pictures of several formats
// with a refused one among them, framemd5 lines that equal ffmpeg's, the
// info lines, the header writer and the exit codes.
#include <gtest/gtest.h>

#include <string>

#include "jpegdec/jpeg_split.h"
#include "qv_testing/judge.h"
#include "qv_testing/shell.h"

namespace {

using qv_testing::RunShell;

// Drives the built jpegdec binary through the shell and checks its exit status, printed lines and
// output files. The first test makes its own JPEGs with ffmpeg and cjpeg in a scratch directory
// and compares one picture's hash with ffmpeg's; the second needs neither program and covers
// header writing and argument errors.
std::string Tool() { return JPEGDEC_PATH; }

TEST(JpegdecTool, MjpegStreamWithARefusedPicture) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("cjpeg");
  qv_testing::ScratchDir dir;
  const std::string ppm = dir.File("src.ppm");
  ASSERT_EQ(
      RunShell(
          "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=1 -frames:v 1 -pix_fmt rgb24 " +
          ppm)
          .status,
      0);
  const std::string a = dir.File("a.jpg"), b = dir.File("b.jpg"), c = dir.File("c.jpg"),
                    s = dir.File("s.mjpeg");
  ASSERT_EQ(RunShell("cjpeg -quality 80 " + ppm + " > " + a).status, 0);
  // Arithmetic coding is the variant this test expects the decoder to refuse. Placed second, it
  // also shows that decoding goes on after a refusal.
  ASSERT_EQ(RunShell("cjpeg -arithmetic " + ppm + " > " + b).status, 0);
  // Full-size chroma and progressive coding change both the layout and the flag, so the decoder
  // has to be set up anew for picture 2 and again for picture 3.
  ASSERT_EQ(RunShell("cjpeg -progressive -sample 1x1 " + ppm + " > " + c).status, 0);
  ASSERT_EQ(RunShell("cat " + a + " " + b + " " + c + " " + a + " > " + s).status, 0);

  const std::string bytes = qv_testing::ReadFile(s);
  const auto pictures =
      qv::tools::SplitJpegPictures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // The splitter must count the refused picture as well; an assertion, since the numbers below
  // rest on four pictures.
  ASSERT_EQ(pictures.size(), 4u);

  // The info lines go to standard output and the summary to standard error; 2>&1 brings both into
  // r.out.
  auto r =
      RunShell(Tool() + " -i " + s + " -o " + dir.File("out.md5") + " -f framemd5 --info 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("picture 0: 320x240 layout 0x22111100 progressive 0"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("picture 2: 320x240 layout 0x11111100 progressive 1"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("pictures=4 decoded=3 refused=1"), std::string::npos) << r.out;

  // The 4:2:0 picture's planes are ffmpeg's (same transform), so are the hashes.
  const auto ff = RunShell("ffmpeg -v error -idct simple -i " + a + " -f framemd5 - | tail -1");
  const std::string ours = qv_testing::ReadFile(dir.File("out.md5"));
  // The hash is the last field of the line: skip the final comma and the space after it, then take
  // the 32 hex digits of an MD5.
  const std::string hash = ff.out.substr(ff.out.rfind(',') + 2, 32);
  ASSERT_EQ(hash.size(), 32u);
  size_t first = ours.find(hash), last = ours.rfind(hash);
  EXPECT_NE(first, std::string::npos) << ours;
  // Different first and last positions prove that the hash occurs at least twice.
  EXPECT_NE(first, last);  // pictures 0 and 3

  r = RunShell(Tool() + " -i " + a + " -o " + dir.File("a.yuv") + " --quiet");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(qv_testing::ReadFile(dir.File("a.yuv")).size(), 320u * 240 * 3 / 2);
}

TEST(JpegdecTool, HeaderAndUsage) {
  qv_testing::ScratchDir dir;
  auto r = RunShell(Tool() + " --header 75 640x480 -o " + dir.File("h.bin") + " --quiet");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(qv_testing::ReadFile(dir.File("h.bin")).size(), 615u);
  // The argument parser lets 100 through and the header generator turns it down; both routes end
  // in status 2.
  EXPECT_EQ(
      RunShell(Tool() + " --header 100 640x480 -o " + dir.File("h.bin") + " 2>/dev/null").status,
      2);
  // The unknown format is rejected during parsing, before the input name matters.
  EXPECT_EQ(RunShell(Tool() + " -f png -i x 2>/dev/null").status, 2);
  EXPECT_EQ(RunShell(Tool() + " -i " + dir.File("missing.jpg") + " 2>/dev/null").status, 2);
  EXPECT_EQ(RunShell(Tool() + " --help").status, 0);
}

}  // namespace
