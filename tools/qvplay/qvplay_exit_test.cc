// qvplay's exit status when the port stops before the end of its input: a file cut short (its
// index holds more pictures than its bytes do) and a port whose decoding stops (the tool's hold
// hook) exit 1 with a line that says after how many pictures; the pictures that did come are
// ffmpeg's. Complete runs, key frames only among them, exit 0.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "qv_testing/judge.h"
#include "qv_testing/shell.h"

namespace {

using qv_testing::ReadFile;
using qv_testing::RunShell;
using qv_testing::WriteFile;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The MD5 column of a framemd5 file's video lines.
std::vector<std::string> Md5s(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '0') continue;
    out.push_back(line.substr(line.rfind(',') + 2));
  }
  return out;
}

// The 40-byte media header of a program stream of H.264 without sound.
std::string Header() {
  std::string h(40, '\0');
  memcpy(&h[0], "IMQZ", 4);
  h[4] = 1, h[5] = 1;
  h[8] = 2;   // PS
  h[11] = 1;  // H.264
  h[14] = 2, h[15] = 16;
  const uint32_t rate = 44100;
  memcpy(&h[16], &rate, 4);
  return h;
}

class QvplayExit : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    QV_REQUIRE_PROGRAM("ffprobe");
    // 75 pictures, a key frame every 25, no B pictures (decode order is display order); the
    // index in front of the pictures, so that a file cut short still has all of it.
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
                       "-frames:v 75 -c:v libx264 -bf 0 -x264-params keyint=25:min-keyint=25 "
                       "-pix_fmt yuv420p -movflags +faststart -f mp4 " +
                       Quote(mp4_))
                  .status,
              0);
    const std::string es = dir_.File("clip.264"), ps = dir_.File("clip.ps");
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i " + Quote(mp4_) +
                       " -c copy -bsf:v h264_mp4toannexb -f h264 " + Quote(es))
                  .status,
              0);
    ASSERT_EQ(
        RunShell(std::string(PSMUX_PATH) + " " + Quote(es) + " --quiet -o " + Quote(ps)).status, 0);
    ASSERT_TRUE(WriteFile(stream_, Header() + ReadFile(ps)));
  }
  // ffmpeg's pictures of a file (MD5 of each, I420).
  std::vector<std::string> Ffmpeg(const std::string& in) {
    const std::string f = dir_.File("ref.framemd5");
    RunShell("ffmpeg -nostdin -v quiet -y -i " + Quote(in) +
             " -map 0:v -pix_fmt yuv420p -f framemd5 " + Quote(f));
    return Md5s(f);
  }
  qv_testing::CommandResult Play(const std::string& in, const std::string& args,
                                 const std::string& env = "") {
    return RunShell(env + " " + QVPLAY_PATH + " -i " + Quote(in) + " --framemd5 " + Quote(got_) +
                    " " + args + " 2>&1");
  }
  qv_testing::ScratchDir dir_;
  const std::string mp4_ = dir_.File("clip.mp4"), stream_ = dir_.File("clip.mhps"),
                    got_ = dir_.File("got.framemd5");
};

// The MP4 cut after 55 % of its bytes: its index (ffprobe reads it) still holds 75 pictures,
// ffmpeg decodes those whose bytes are there, and so does the port before its input ends.
TEST_F(QvplayExit, AFileCutShortExitsOneAndSaysAfterHowManyPictures) {
  const std::string whole = ReadFile(mp4_), cut = dir_.File("cut.mp4");
  ASSERT_TRUE(WriteFile(cut, whole.substr(0, whole.size() * 55 / 100)));
  const auto indexed = RunShell(
      "ffprobe -v error -select_streams v -show_entries "
      "stream=nb_frames -of csv=p=0 " +
      Quote(cut));
  ASSERT_EQ(indexed.status, 0);
  const int m = atoi(indexed.out.c_str());
  ASSERT_EQ(m, 75);
  const auto want = Ffmpeg(cut);
  ASSERT_GT(want.size(), 10u);
  ASSERT_LT(want.size(), 60u);

  const auto r = Play(cut, "");
  EXPECT_EQ(r.status, 1) << r.out;
  const size_t at = r.out.find("qvplay: playback stopped after ");
  ASSERT_NE(at, std::string::npos) << r.out;
  unsigned long long n = 0, of = 0;
  ASSERT_EQ(
      sscanf(r.out.c_str() + at, "qvplay: playback stopped after %llu of %llu pictures", &n, &of),
      2)
      << r.out;
  EXPECT_EQ(n, want.size());
  EXPECT_EQ(of, static_cast<unsigned long long>(m));
  // What came out is kept, and right.
  EXPECT_EQ(Md5s(got_), want);
}

// Complete runs exit 0 without the line, also where fewer pictures come out by choice: key
// frames only gives ffprobe's key frames.
TEST_F(QvplayExit, CompleteRunsExitZero) {
  const auto all = Ffmpeg(mp4_);
  ASSERT_EQ(all.size(), 75u);
  const std::vector<std::string> keys = {all[0], all[25], all[50]};
  const auto types = RunShell(
      "ffprobe -v error -select_streams v -show_entries frame=pict_type "
      "-of csv=p=0 " +
      Quote(mp4_));
  ASSERT_EQ(std::count(types.out.begin(), types.out.end(), 'I'), 3) << types.out;
  struct Case {
    const char* name;
    std::string in, args;
    std::vector<std::string> want;
  } cases[] = {
      {"MP4", mp4_, "", all},
      {"MP4, key frames only", mp4_, "--decode-type 1", keys},
      {"stream behind a media header", stream_, "", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Play(c.in, c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("stopped"), std::string::npos) << r.out;
    EXPECT_EQ(Md5s(got_), c.want);
  }
}

// The port's decoding held after 10 pictures, as when a decoder stops taking frames: the port
// never plays its input to the end. A file says of how many pictures its index holds; a stream
// has no index.
TEST_F(QvplayExit, APortThatStopsDecodingExitsOne) {
  const auto all = Ffmpeg(mp4_);
  ASSERT_EQ(all.size(), 75u);
  const std::vector<std::string> first(all.begin(), all.begin() + 10);
  struct Case {
    const char* name;
    std::string in, line;
  } cases[] = {
      {"MP4", mp4_, "qvplay: playback stopped after 10 of 75 pictures\n"},
      {"stream behind a media header", stream_,
       "qvplay: playback stopped after 10 pictures, before the end of the input\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Play(c.in, "", "QVPLAY_HOLD_DECODE_AFTER=10");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(Md5s(got_), first);
  }
}

}  // namespace
