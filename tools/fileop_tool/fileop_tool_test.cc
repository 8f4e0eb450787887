// fileop_tool as a user runs it, judged by ffprobe on a transport stream
// that ffmpeg makes: one index line per key frame, one packet line per video
// frame with ffprobe's time, and the exit codes.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "demux_oracle_util.h"

namespace {

using qv::demux::testing::Capture;
using qv::demux::testing::FfprobeFlat;
using qv::demux::testing::Fixture;
using qv::demux::testing::FixturePath;
using qv::demux::testing::FlatColumn;
using qv::demux::testing::WriteBytes;

// The path comes from a macro that the build must define as a string. It goes unquoted into shell
// commands, so it must hold no spaces or shell characters; the file arguments beside it are put in
// single quotes.
const std::string kTool = FILEOP_TOOL_PATH;

// Runs the command through the shell with its output discarded. A run that did not end by a normal
// exit gives -1, which matches none of the codes 0, 1 and 2 expected below.
int Exit(const std::string& command) {
  const int status = system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// getline drops the line ends and adds no empty entry after a final one, so "a\nb\n" gives two
// lines and empty text gives none. The tests rely on this when they compare size() with a frame
// count.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(FileopTool, IndexAndPacketsOfATransportStream) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  // The B frames make decoding order differ from display order, so the packet times below do not
  // simply rise. ClipAndMerge uses the same fixture name, so keep the two commands alike.
  ASSERT_FALSE(Fixture("tool.ts",
                       "ffmpeg -nostdin -v error -y -f lavfi "
                       "-i testsrc=size=128x96:rate=25:duration=3 -c:v libx264 "
                       "-preset ultrafast -bf 2 -g 20 -pix_fmt yuv420p -f mpegts OUT")
                   .empty());
  const std::string path = FixturePath("tool.ts");
  const auto flat = FfprobeFlat(
      "-select_streams v -show_entries packet=pts_time,flags "
      "-show_packets '" +
      path + "'");
  // Both columns come from one ffprobe run, so entry i of each describes the same packet.
  const auto pts = FlatColumn(flat, "packets.packet", "pts_time");
  const auto flags = FlatColumn(flat, "packets.packet", "flags");
  size_t keys = 0;
  // A K in ffprobe's flags marks a key frame; each comparison adds 0 or 1.
  for (const auto& f : flags) keys += f.find('K') != std::string::npos;

  EXPECT_EQ(Lines(Capture(kTool + " index '" + path + "' 2>/dev/null")).size(), keys);
  const auto packets = Lines(Capture(kTool + " packets '" + path + "' 2>/dev/null"));
  // Fatal on a mismatch, because the loop below reads packets[i + 1] without a further check.
  ASSERT_EQ(packets.size(), pts.size() + 1);  // the header packet first
  // rfind limited to position 0 is a prefix test.
  EXPECT_EQ(packets[0].rfind("header 40 ", 0), 0u);
  for (size_t i = 0; i < pts.size(); ++i) {
    std::istringstream line(packets[i + 1]);
    std::string type;
    long length = 0, time = 0;
    line >> type >> length >> time;
    // ffprobe gives seconds and the tool milliseconds: 1.48 becomes 1480. A tolerance of 1 absorbs
    // rounding, yet frames 40 ms apart cannot be confused.
    EXPECT_NEAR(time, std::lround(atof(pts[i].c_str()) * 1000), 1) << i;
    // Checked both ways: a key frame must be typed I, and no other frame may be.
    EXPECT_EQ(type == "I", flags[i].find('K') != std::string::npos) << i;
  }
  const std::string analysed = Capture(kTool + " analyse '" + path + "' 2>/dev/null");
  EXPECT_NE(analysed.find("system_format 0x3"), std::string::npos);
  EXPECT_NE(analysed.find("size 128x96"), std::string::npos);
}

// MP4 and AVI: what analyse prints and one index line per key frame of
// ffprobe, at its frame number (MP4: the 1-based sample of `stss` or of the
// fragments' runs); `packets` says the format gives none.
TEST(FileopTool, AnalyseAndIndexOfMp4AndAvi) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  // `format` is pasted after "-f ", so it can carry further muxer options. `first_number` turns
  // ffprobe's position from 0 into the format's own numbering.
  struct Case {
    const char* name;
    const char* format;
    const char* system;
    size_t first_number;
  };
  // The fragmented MP4 (samples in movie fragments only) reads the same.
  for (const Case& c :
       {Case{"tool.mp4", "mp4", "system_format 0x5", 1},
        Case{"tool_frag.mp4", "mp4 -movflags frag_keyframe+empty_moov", "system_format 0x5", 1},
        Case{"tool.avi", "avi", "system_format 0x7", 0}}) {
    ASSERT_FALSE(Fixture(c.name, std::string("ffmpeg -nostdin -v error -y -f lavfi "
                                             "-i testsrc=size=128x96:rate=25:duration=2 "
                                             "-c:v libx264 -preset ultrafast -bf 0 -g 10 "
                                             "-pix_fmt yuv420p -f ") +
                                     c.format + " OUT")
                     .empty());
    const std::string path = FixturePath(c.name);
    const auto flags = FlatColumn(
        FfprobeFlat("-select_streams v -show_entries packet=flags -show_packets '" + path + "'"),
        "packets.packet", "flags");
    std::vector<size_t> keys;
    for (size_t i = 0; i < flags.size(); ++i) {
      // With key frames at packets 0 and 10, MP4 expects 1 and 11, AVI 0 and 10.
      if (flags[i].find('K') != std::string::npos) keys.push_back(i + c.first_number);
    }
    const std::string analysed = Capture(kTool + " analyse '" + path + "' 2>/dev/null");
    EXPECT_NE(analysed.find(c.system), std::string::npos) << c.name;
    EXPECT_NE(analysed.find("size 128x96"), std::string::npos) << c.name;
    // This range counts from 0 for MP4 too, unlike its index: 50 packets give "frames 0..49".
    EXPECT_NE(analysed.find("frames 0.." + std::to_string(flags.size() - 1)), std::string::npos)
        << c.name;
    const auto index = Lines(Capture(kTool + " index '" + path + "' 2>/dev/null"));
    ASSERT_EQ(index.size(), keys.size()) << c.name;
    for (size_t i = 0; i < keys.size(); ++i) {
      std::istringstream line(index[i]);
      long n = 0, position = 0, time = 0, frame = 0;
      // The frame number is the fourth field; the first three are read only to reach it.
      line >> n >> position >> time >> frame;
      EXPECT_EQ(static_cast<size_t>(frame), keys[i]) << c.name << " " << i;
    }
    // No packets from their analysis: said, not an empty file.
    const std::string said =
        Capture(kTool + " packets '" + path + "' 2>&1 >/dev/null; echo exit=$?");
    // The redirections are applied from left to right: stderr joins the capture first, then stdout
    // alone is discarded. The echo puts the exit status into the same text.
    EXPECT_NE(said.find("file analysis gives no packets"), std::string::npos) << said;
    EXPECT_NE(said.find("exit=2"), std::string::npos) << said;
  }
}

// A clip and a merge as a user runs them: ffprobe reads what they write.
TEST(FileopTool, ClipAndMerge) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  ASSERT_FALSE(Fixture("tool.ts",
                       "ffmpeg -nostdin -v error -y -f lavfi "
                       "-i testsrc=size=128x96:rate=25:duration=3 -c:v libx264 "
                       "-preset ultrafast -bf 2 -g 20 -pix_fmt yuv420p -f mpegts OUT")
                   .empty());
  const std::string path = FixturePath("tool.ts");
  // Counts video packets, one for each frame, as ffprobe sees them.
  const auto count = [](const std::string& file) {
    const auto flat =
        FfprobeFlat("-select_streams v -show_entries packet=pts_time -show_packets '" + file + "'");
    return FlatColumn(flat, "packets.packet", "pts_time").size();
  };
  const size_t frames = count(path);
  // 3 s at 25 frames per second; the bounds below are worked out from this count.
  ASSERT_EQ(frames, 75u);
  const std::string clip = FixturePath("tool_clip.ts");
  EXPECT_EQ(Exit(kTool + " clip '" + path + "' 1000 2000 '" + clip + "'"), 0);
  // From the key frame at 0.8 s to the last frame before the P frame past
  // 2 s.
  const size_t clipped = count(clip);
  // From 0.8 s to 2 s is 1.2 s, or 30 frames of 40 ms; the upper bound leaves room for the few up
  // to the next P frame.
  EXPECT_GE(clipped, 30u);
  EXPECT_LT(clipped, 40u);
  const std::string merged = FixturePath("tool_merged.ts");
  const std::string said =
      Capture(kTool + " merge '" + merged + "' '" + path + "' '" + path + ":0:1000' 2>/dev/null");
  EXPECT_EQ(said, "Merge Files Done!!\n");
  // The whole file and then about its first second: 75 + 25 = 100 frames, accepted from 96 to 109
  // as the cut falls on frame types.
  EXPECT_GT(count(merged), frames + 20);
  EXPECT_LT(count(merged), frames + 35);
}

// Status 2 covers wrong usage and files that cannot be opened, 1 a file that can be read but not
// analysed.
TEST(FileopTool, ExitCodes) {
  EXPECT_EQ(Exit(kTool + " --help"), 0);
  EXPECT_EQ(Exit(kTool), 2);
  EXPECT_EQ(Exit(kTool + " cut x"), 2);
  EXPECT_EQ(Exit(kTool + " clip x.ts 10"), 2);
  EXPECT_EQ(Exit(kTool + " clip x.ts ten 20 y.ts"), 2);
  EXPECT_EQ(Exit(kTool + " merge out.ts"), 2);
  EXPECT_EQ(Exit(kTool + " merge out.ts /nonexistent/file.ts"), 2);
  EXPECT_EQ(Exit(kTool + " analyse /nonexistent/file.ts"), 2);
  const std::string text = FixturePath("text.txt");
  // Long enough for fifteen 188-byte transport packets, but without a single 0x47 sync byte.
  WriteBytes(text, std::vector<uint8_t>(3000, 'x'));
  EXPECT_EQ(Exit(kTool + " analyse '" + text + "'"), 1);
}

}  // namespace
