// swd_decode end to end: x264 clips with B-frames in MP4 and MPEG-TS give
// ffmpeg's pictures (B deblocking as the decoder does it) at 1 and 4
// threads with a holding display thread; usage errors exit 2.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/video_judges.h>

#include <sstream>
#include <string>

#include "audio_codec_testing.h"

namespace {

using qv::acodec::testing::RunCommand;
using qv::acodec::testing::TempDir;

// The hash column of framemd5 lines.
std::string Hashes(const std::string& framemd5) {
  std::string out, line;
  std::istringstream in(framemd5);
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    out += line.substr(line.rfind(',') + 1) + "\n";
  }
  return out;
}

TEST(SwdDecodeTool, ContainersGiveFfmpegsPictures) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("x264");
  TempDir dir;
  const std::string src = dir.File("src.y4m"), mkv = dir.File("c.mkv"), es = dir.File("c.264");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
                       "-frames:v 30 -pix_fmt yuv420p " +
                       src),
            0);
  ASSERT_EQ(RunCommand("x264 --quiet --no-progress --bframes 3 --b-adapt 0 --b-pyramid normal "
                       "--keyint 12 --qp 28 -o " +
                       mkv + " " + src),
            0);
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -i " + mkv +
                       " -c copy -bsf:v h264_mp4toannexb -f h264 " + es),
            0);
  const std::string reference = Hashes(qv_testing::Capture(
      "ffmpeg -nostdin -v error -skip_loop_filter noref -i " + es + " -f framemd5 -"));
  ASSERT_FALSE(reference.empty());
  for (const char* ext : {"mp4", "ts"}) {
    const std::string clip = dir.File(std::string("c.") + ext);
    ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -i " + mkv + " -c copy " + clip), 0);
    for (const char* args : {"--threads 1", "--threads 4 --hold 3"}) {
      SCOPED_TRACE(std::string(ext) + " " + args);
      const std::string out = dir.File("out.md5");
      EXPECT_EQ(RunCommand(std::string(SWD_DECODE_PATH) + " -i " + clip + " -f framemd5 --quiet " +
                           args + " -o " + out),
                0);
      EXPECT_EQ(Hashes(qv_testing::Capture("cat " + out)), reference);
    }
  }
  EXPECT_EQ(RunCommand(std::string(SWD_DECODE_PATH) + " --threads 10 -i x 2>/dev/null"), 2);
  EXPECT_EQ(RunCommand(std::string(SWD_DECODE_PATH) + " -i " + dir.File("none") + " 2>/dev/null"),
            2);
}

}  // namespace
