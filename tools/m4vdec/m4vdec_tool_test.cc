// The m4vdec tool: an elementary stream and the same video in MP4, AVI and
// program stream files give the same pictures in display order, close to
// ffmpeg's decode; libxvid's packed B-frames in AVI come apart; the
// watermark, the post-filter, framemd5 and y4m outputs; exit codes and the
// summary.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "mpeg4_writer.h"
#include "qv_testing/judge.h"
#include "qv_testing/shell.h"

namespace {

using qv_testing::RunShell;

// Runs the m4vdec program through the shell and checks its exit status, messages and decoded
// pictures. Most of the video comes from ffmpeg, whose own decode serves as the reference; the
// watermark stream is built VOP by VOP in memory, so that test needs no ffmpeg. Each test works in
// its own scratch directory, and standard error is merged into the captured text where the summary
// or the watermark line is checked.
const std::string kTool = M4VDEC_PATH;

// Luma PSNR of two I420 files of 352x288 pictures, by ffmpeg.
double Psnr(const std::string& a, const std::string& b) {
  // Raw files carry no size or pixel format, so both are stated for each input. The last "y:"
  // match is taken, and the psnr filter's report needs ffmpeg's default log level.
  const auto p = RunShell("ffmpeg -f rawvideo -pix_fmt yuv420p -s 352x288 -i '" + a +
                          "' -f rawvideo -pix_fmt yuv420p -s 352x288 -i '" + b +
                          "' -lavfi psnr -f null - 2>&1 | grep -o 'y:[0-9.inf]*' | tail -1");
  double psnr = 0;
  // With no figure to read, as when ffmpeg fails, the result is 0, which fails the callers' lower
  // bounds. Identical files give "inf", which sscanf accepts.
  if (std::sscanf(p.out.c_str(), "y:%lf", &psnr) != 1) return 0;
  return psnr;
}

TEST(M4vdecTool, ContainersGiveTheSamePictures) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  const std::string es = dir.File("in.m4v"), mp4 = dir.File("in.mp4"), avi = dir.File("in.avi"),
                    ps = dir.File("in.mpg");
  // The containers are filled with -c copy, so all four inputs hold the same coded VOPs and any
  // difference in the output comes from how the tool takes them apart. B-VOPs (-bf 2) bring in
  // display reordering.
  ASSERT_EQ(RunShell("ffmpeg -v error -f lavfi -i testsrc2=size=352x288:rate=25 -frames:v 12 "
                     "-c:v mpeg4 -flags +qpel+mv4 -g 6 -bf 2 -b:v 1M -f m4v '" +
                     es + "' && ffmpeg -v error -r 25 -i '" + es + "' -c copy '" + mp4 +
                     "' && ffmpeg -v error -r 25 -i '" + es + "' -c copy '" + avi +
                     "' && ffmpeg -v error -fflags +genpts -r 25 -i '" + es + "' -c copy -f vob '" +
                     ps + "'")
                .status,
            0);
  std::string outs[4];
  const std::string inputs[4] = {es, mp4, avi, ps};
  for (int i = 0; i < 4; ++i) {
    const std::string out = dir.File("out" + std::to_string(i) + ".yuv");
    const auto r = RunShell("'" + kTool + "' -i '" + inputs[i] + "' -o '" + out + "' -f yuv 2>&1");
    EXPECT_EQ(r.status, 0) << inputs[i] << ": " << r.out;
    // The second 12 counts VOPs that went in, so a container that lost or split one would show
    // here even if the picture count were right.
    EXPECT_NE(r.out.find("12 pictures 352x288 written of 12 VOPs"), std::string::npos) << r.out;
    outs[i] = qv_testing::ReadFile(out);
  }
  EXPECT_EQ(outs[0].size(), 12u * 352 * 288 * 3 / 2);
  // EXPECT_TRUE on the comparison keeps a failure message to the input's name; EXPECT_EQ would
  // print megabytes of picture data.
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(outs[0] == outs[i]) << inputs[i];
  const std::string ff = dir.File("ffmpeg.yuv");
  ASSERT_EQ(
      RunShell("ffmpeg -v error -i '" + es + "' -f rawvideo -pix_fmt yuv420p '" + ff + "'").status,
      0);
  EXPECT_GE(Psnr(dir.File("out0.yuv"), ff), 52.0);
  // framemd5 and y4m say the same.
  const auto md5 = RunShell("'" + kTool + "' -i '" + es + "' -f framemd5 --quiet | grep -c '^0,'");
  EXPECT_EQ(md5.out, "12\n");
  // No -f is given here, so this also checks that y4m is the default.
  const auto y4m = RunShell("'" + kTool + "' -i '" + avi + "' --quiet | head -c 9");
  EXPECT_EQ(y4m.out, "YUV4MPEG2");
}

TEST(M4vdecTool, PackedBFramesComeApart) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  const std::string avi = dir.File("xvid.avi"), out = dir.File("out.yuv"),
                    ff = dir.File("ffmpeg.yuv");
  ASSERT_EQ(RunShell("ffmpeg -v error -f lavfi -i testsrc2=size=352x288:rate=25 -frames:v 15 "
                     "-c:v libxvid -bf 2 -g 15 '" +
                     avi + "' && ffmpeg -v error -i '" + avi + "' -f rawvideo -pix_fmt yuv420p '" +
                     ff + "'")
                .status,
            0);
  const auto r = RunShell("'" + kTool + "' -i '" + avi + "' -o '" + out + "' -f yuv 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  // The text must be absent: at least one empty VOP has to be counted, or the stream had no packed
  // B-frames to test. The leading space keeps a count such as "10 not coded" from matching.
  EXPECT_EQ(r.out.find(" 0 not coded"), std::string::npos) << r.out;  // the placeholders
  const std::string ours = qv_testing::ReadFile(out);
  // Equal sizes show that the empty VOPs added no pictures and that no B-VOP was lost.
  EXPECT_EQ(ours.size(), qv_testing::ReadFile(ff).size());
  EXPECT_GE(Psnr(out, ff), 52.0);
}

TEST(M4vdecTool, WatermarkAndPostFilter) {
  qv_testing::ScratchDir dir;
  // An intra VOP whose chroma DC levels carry "ZWMI", length 3, "abc".
  const std::vector<uint8_t> block = {'Z', 'W', 'M', 'I', 3, 0, 'a', 'b', 'c'};
  mpeg4_test::VolParams vol;
  vol.width = 176;
  vol.height = 144;
  // 11 by 9 macroblocks of 16x16 make the 176x144 picture, hence the 99 rounds below.
  mpeg4_test::VopWriter w(mpeg4_test::VopParams{}, 11, 9);
  for (int i = 0; i < 99; ++i) {
    int dc[6];
    // Levels run from 40 to 69 and differ between neighbouring blocks, which gives the deblocking
    // filter edges to change.
    for (int b = 0; b < 6; ++b) dc[b] = 40 + (i * 11 + b * 7) % 30;
    for (int b = 4; b < 6; ++b) {
      // Each macroblock carries two bits in the lowest bits of its chroma levels, block 4 the even
      // bit and block 5 the odd one, lowest first, so four macroblocks make a byte. 'Z' is 0x5A:
      // macroblocks 0 to 3 carry the pairs 0,1 then 0,1 then 1,0 then 1,0. The nine bytes fill
      // macroblocks 0 to 35; the rest carry zeros.
      const size_t byte = size_t(i) / 4;
      const int bit = (i % 4) * 2 + (b == 5);
      dc[b] = (dc[b] & ~1) | (byte < block.size() ? (block[byte] >> bit) & 1 : 0);
    }
    w.Intra(i, dc);
  }
  std::vector<uint8_t> stream = mpeg4_test::VosAndVo();
  // The VOL has to come before the VOP, because the tool creates its decoder from the VOL and
  // skips VOPs that arrive earlier.
  for (const auto& part : {mpeg4_test::Vol(vol), w.Finish()}) {
    stream.insert(stream.end(), part.begin(), part.end());
  }
  const std::string in = dir.File("wm.m4v");
  ASSERT_TRUE(qv_testing::WriteFile(in, std::string(stream.begin(), stream.end())));
  const auto r = RunShell("'" + kTool + "' -i '" + in + "' -o /dev/null --watermark 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  // 616263 is "abc" in hex; the tag and length are not printed. VOPs are numbered from 0.
  EXPECT_NE(r.out.find("watermark at VOP 0: 616263"), std::string::npos) << r.out;
  const auto plain = RunShell("'" + kTool + "' -i '" + in + "' -f framemd5 --quiet");
  const auto filtered = RunShell("'" + kTool + "' -i '" + in + "' -f framemd5 --quiet --deblock");
  const auto dering = RunShell("'" + kTool + "' -i '" + in + "' -f framemd5 --quiet --dering");
  EXPECT_NE(plain.out, filtered.out);
  EXPECT_EQ(plain.out, dering.out);  // deringing works inside the deblocking filter
}

TEST(M4vdecTool, ExitCodes) {
  qv_testing::ScratchDir dir;
  EXPECT_EQ(RunShell("'" + kTool + "' --help > /dev/null").status, 0);
  EXPECT_EQ(RunShell("'" + kTool + "' 2>/dev/null").status, 2);
  EXPECT_EQ(RunShell("'" + kTool + "' -i /nonexistent.m4v 2>/dev/null").status, 2);
  EXPECT_EQ(RunShell("'" + kTool + "' -i x -f png 2>/dev/null").status, 2);
  EXPECT_EQ(RunShell("'" + kTool + "' -i x --format mkv 2>/dev/null").status, 2);
  const std::string junk = dir.File("junk.m4v");
  ASSERT_TRUE(qv_testing::WriteFile(junk, std::string(1000, '\x11')));
  EXPECT_EQ(RunShell("'" + kTool + "' -i '" + junk + "' -o /dev/null 2>/dev/null").status, 2);
  // A damaged VOP: the others are still written, the exit says so.
  QV_REQUIRE_PROGRAM("ffmpeg");
  const std::string es = dir.File("in.m4v");
  ASSERT_EQ(RunShell("ffmpeg -v error -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 6 "
                     "-c:v mpeg4 -g 6 -bf 0 -f m4v '" +
                     es + "'")
                .status,
            0);
  std::string bytes = qv_testing::ReadFile(es);
  // Finds the first VOP start code in the second half of the file; the length 4 keeps the leading
  // zero bytes in the pattern.
  const size_t third = bytes.find(std::string("\0\0\1\xb6", 4), bytes.size() / 2);
  ASSERT_NE(third, std::string::npos);
  // The first 12 bytes stay whole, so the VOP header still reads as coded. If its vop_coded bit
  // were zeroed, the tool would count a failed VOP as not coded instead of damaged, and the status
  // would be 0.
  for (size_t i = third + 12; i < third + 40 && i < bytes.size(); ++i) bytes[i] = '\0';
  const std::string bad = dir.File("bad.m4v");
  ASSERT_TRUE(qv_testing::WriteFile(bad, bytes));
  const auto r = RunShell("'" + kTool + "' -i '" + bad + "' -o /dev/null -f yuv 2>&1");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("damaged"), std::string::npos) << r.out;
}

}  // namespace
