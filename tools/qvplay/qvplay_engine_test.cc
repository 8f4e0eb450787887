// qvplay --engine hw against ffmpeg: x264 and libx265 streams made at test time, in a program
// stream behind a media header, decoded by the platform's hardware decoder (the stand-in with
// libavcodec behind) into NV12 pictures whose I420 form must be framemd5-equal to ffmpeg's own
// decode; where the hardware path cannot serve (B frames, no platform decoder) software takes
// over and every picture is still equal. A frame the platform decoder drops, or whose picture
// cannot be locked, is a run-time report line naming that frame by its time stamp (as ffprobe
// reads it from the program stream).
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "qv_testing/judge.h"
#include "qv_testing/shell.h"

namespace {

using qv_testing::RunShell;

std::string Header(uint16_t video) {
  std::string h(40, '\0');
  memcpy(&h[0], "IMQZ", 4);
  h[4] = 1, h[5] = 1;
  h[8] = 2;  // PS
  h[10] = static_cast<char>(video & 0xFF), h[11] = static_cast<char>(video >> 8);
  return h;
}

std::vector<std::string> Md5s(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(qv_testing::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '0') continue;
    out.push_back(line.substr(line.rfind(',') + 2));
  }
  return out;
}

// The time stamps (first column) of qvplay's --shown lines.
std::vector<long> ShownStamps(const std::string& path) {
  std::vector<long> out;
  std::istringstream in(qv_testing::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(strtol(line.c_str(), nullptr, 10));
  }
  return out;
}

// The run-time report lines of qvplay's output.
std::vector<std::string> Reports(const std::string& out) {
  std::vector<std::string> got;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("qvplay: report ", 0) == 0) got.push_back(line);
  }
  return got;
}

struct Case {
  const char* name;
  const char* codec;   // h264 or hevc
  const char* params;  // encoder parameters
  const char* env;     // the platform decoder's knobs
  const char* summary;
  int lost = 0;  // the frame (from 1) the platform decoder loses and a report names
};

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffmpeg"), "ffmpeg"); }
  qv_testing::CommandResult Play(const std::string& env, const std::string& in,
                                 const std::string& args) {
    return RunShell(env + " " + QVPLAY_PATH + " -i '" + in + "' " + args + " 2>&1");
  }
  bool Video(const Case& c, int w, int h, int n, const std::string& es) {
    const std::string enc =
        std::string(c.codec) == "hevc"
            ? std::string("-c:v libx265 -x265-params log-level=0:") + c.params + " -f hevc"
            : std::string("-c:v libx264 -x264-params ") + c.params + " -f h264";
    return RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) +
                    "x" + std::to_string(h) + ":rate=25 -frames:v " + std::to_string(n) +
                    " -pix_fmt yuv420p " + enc + " '" + es + "'")
               .status == 0;
  }
  std::vector<std::string> Ref(const std::string& es) {
    const std::string f = dir_.File("ref.framemd5");
    if (RunShell("ffmpeg -nostdin -v error -y -i '" + es + "' -pix_fmt yuv420p -f framemd5 '" + f +
                 "'")
            .status != 0) {
      return {};
    }
    return Md5s(f);
  }
  // ffprobe's time stamps of the video frames of the program stream, in ms from the first.
  std::vector<long> PsStamps() {
    const auto r = RunShell(
        "ffprobe -v error -select_streams v:0 -show_entries frame=pts_time "
        "-of csv=p=0 '" +
        dir_.File("clip.ps") + "'");
    std::vector<long> ms;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] < '0' || line[0] > '9') continue;
      ms.push_back(std::lround(strtod(line.c_str(), nullptr) * 1000));
    }
    for (size_t i = ms.size(); i-- > 0;) ms[i] -= ms[0];
    return ms;
  }
  bool Pack(const std::string& es, uint16_t video, const std::string& out) {
    const std::string ps = dir_.File("clip.ps");
    if (RunShell(std::string(PSMUX_PATH) + " '" + es + "' --quiet -o '" + ps + "'").status != 0) {
      return false;
    }
    return qv_testing::WriteFile(out, Header(video) + qv_testing::ReadFile(ps));
  }
  qv_testing::ScratchDir dir_;
};

class QvplayEngine : public EngineFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(QvplayEngine, EveryPictureEqualsFfmpegs) {
  const Case& c = GetParam();
  const bool hevc = std::string(c.codec) == "hevc";
  const std::string es = dir_.File(hevc ? "clip.265" : "clip.264");
  ASSERT_TRUE(Video(c, 320, 240, 40, es));
  const auto ref = Ref(es);
  ASSERT_EQ(ref.size(), 40u);
  const std::string in = dir_.File("in.mhps"), md5 = dir_.File("out.framemd5");
  ASSERT_TRUE(Pack(es, hevc ? 5 : 0x100, in));
  const auto r = Play(c.env, in, "--engine hw --framemd5 '" + md5 + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(c.summary), std::string::npos) << r.out;
  EXPECT_EQ(Md5s(md5), ref);
  const auto reports = Reports(r.out);
  if (c.lost == 0) {
    EXPECT_TRUE(reports.empty()) << r.out;
    return;
  }
  const auto stamps = PsStamps();
  ASSERT_EQ(stamps.size(), 40u);
  ASSERT_EQ(reports.size(), 1u) << r.out;
  // The decoder module's report of a frame it could not decode.
  EXPECT_EQ(reports[0].rfind("qvplay: report module=2 kind=1 code=0 ", 0), 0u) << r.out;
  EXPECT_NE(reports[0].find(" stamp=" + std::to_string(stamps[c.lost - 1]) + " "),
            std::string::npos)
      << r.out;

  // Shown in a view: the hardware pictures the display queued before software took over are
  // all shown, each once and in the stream's order.
  const std::string shown = dir_.File("shown.txt");
  const auto v = Play(c.env, in, "--engine hw --view 320x240 --shown '" + shown + "'");
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_NE(v.out.find(c.summary), std::string::npos) << v.out;
  EXPECT_EQ(ShownStamps(shown), stamps) << v.out;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, QvplayEngine,
    ::testing::Values(
        // Every picture from the hardware path.
        Case{"H264", "h264", "bframes=0:keyint=12", "",
             "engine=hw nv12=40 yv12=0 fallbacks=0 reports=0"},
        Case{"H264SlicesAud", "h264", "bframes=0:keyint=12:slices=4:aud=1", "",
             "engine=hw nv12=40 yv12=0 fallbacks=0 reports=0"},
        Case{"H265", "hevc", "bframes=0:keyint=12", "",
             "engine=hw nv12=40 yv12=0 fallbacks=0 reports=0"},
        // No platform decoder: everything through software.
        Case{"NoPlatformDecoder", "h264", "bframes=0:keyint=12", "QV_HW_DECODER=none",
             "engine=hw nv12=0 yv12=40 fallbacks=0 reports=0"},
        // The platform decoder drops frame 10, or frame 20's picture cannot be locked: one report
        // names it, software takes over with the group given again from its key frame, so no
        // picture is lost and playback does not stall (how many came from each path depends on
        // the frames in flight).
        Case{"DroppedFrame10", "h264", "bframes=0:keyint=12", "QV_HW_DECODER=drop=10",
             "fallbacks=1 reports=1", 10},
        Case{"LockFailsOnFrame20", "h264", "bframes=0:keyint=12", "QV_HW_DECODER=lock-fail=20",
             "fallbacks=1 reports=1", 20},
        // The frame before the last, or the last, is dropped: no frame comes after it, and the
        // end of the stream hands the rest to software.
        Case{"DroppedFrame39", "h264", "bframes=0:keyint=12", "QV_HW_DECODER=drop=39",
             "fallbacks=1 reports=1", 39},
        Case{"DroppedLastFrame", "h264", "bframes=0:keyint=12", "QV_HW_DECODER=drop=40",
             "fallbacks=1 reports=1", 40}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A stream with B frames: software takes over at the first B frame (the fourth frame) with the
// group given again, leaving out the key frame's picture where the hardware path gave it already
// (it may still be inside the platform decoder then), and the pictures equal those of
// --engine sw on the same road.
TEST_F(EngineFixture, AStreamWithBFramesGivesTheSoftwarePictures) {
  const Case c{"", "h264", "bframes=2:b-adapt=0:keyint=12", "", "", 0};
  const std::string es = dir_.File("clip.264");
  ASSERT_TRUE(Video(c, 320, 240, 40, es));
  const std::string in = dir_.File("in.mhps"), hw = dir_.File("hw.framemd5"),
                    sw = dir_.File("sw.framemd5");
  ASSERT_TRUE(Pack(es, 0x100, in));
  const auto s = Play("", in, "--engine sw --framemd5 '" + sw + "'");
  EXPECT_EQ(s.status, 0) << s.out;
  const auto r = Play("", in, "--engine hw --framemd5 '" + hw + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  unsigned nv12 = 99, yv12 = 0;
  const size_t at = r.out.find("engine=hw ");
  ASSERT_NE(at, std::string::npos) << r.out;
  ASSERT_EQ(sscanf(r.out.c_str() + at, "engine=hw nv12=%u yv12=%u", &nv12, &yv12), 2) << r.out;
  EXPECT_LE(nv12, 1u) << r.out;  // the P frame's picture waits for the next frame, a B frame
  EXPECT_EQ(nv12 + yv12, 40u) << r.out;
  EXPECT_EQ(Md5s(hw).size(), 40u);
  EXPECT_EQ(Md5s(hw), Md5s(sw));
}

// 320x240 then 640x360 in one stream: the hardware decoder is made again for the new size and
// every picture of both parts comes from it.
TEST_F(EngineFixture, ASizeChangeGivesEveryPictureOfBothParts) {
  const Case c{"", "h264", "bframes=0:keyint=10", "", "", 0};
  const std::string a = dir_.File("a.264"), b = dir_.File("b.264"), ab = dir_.File("ab.264");
  ASSERT_TRUE(Video(c, 320, 240, 20, a));
  ASSERT_TRUE(Video(c, 640, 360, 20, b));
  ASSERT_TRUE(qv_testing::WriteFile(ab, qv_testing::ReadFile(a) + qv_testing::ReadFile(b)));
  auto ref = Ref(a);
  const auto ref_b = Ref(b);
  ref.insert(ref.end(), ref_b.begin(), ref_b.end());
  ASSERT_EQ(ref.size(), 40u);
  const std::string in = dir_.File("in.mhps"), md5 = dir_.File("out.framemd5");
  ASSERT_TRUE(Pack(ab, 0x100, in));
  const auto r = Play("", in, "--engine hw --framemd5 '" + md5 + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("engine=hw nv12=40 yv12=0 fallbacks=0 reports=0"), std::string::npos)
      << r.out;
  EXPECT_EQ(Md5s(md5), ref);
}

// Two streams on two ports of one qvplay at once, one decoded in hardware: each gives every
// picture as ffmpeg decodes it, and the snapshots of each port are of its own stream (its size).
TEST_F(EngineFixture, TwoStreamsOnTwoPortsAtOnce) {
  const Case c{"", "h264", "bframes=0:keyint=12", "", "", 0};
  struct Input {
    int w, h;
    std::string es, in, md5, bmp;
    std::vector<std::string> ref;
  } inputs[] = {{320, 240, "", "", "", "", {}}, {176, 144, "", "", "", "", {}}};
  std::string args;
  for (size_t k = 0; k < 2; ++k) {
    Input& i = inputs[k];
    const std::string n = std::to_string(k);
    i.es = dir_.File("clip" + n + ".264"), i.in = dir_.File("in" + n + ".mhps");
    i.md5 = dir_.File("out" + n + ".framemd5"), i.bmp = dir_.File("bmp" + n);
    ASSERT_TRUE(Video(c, i.w, i.h, 40, i.es));
    i.ref = Ref(i.es);
    ASSERT_EQ(i.ref.size(), 40u);
    ASSERT_TRUE(Pack(i.es, 0x100, i.in));
    ASSERT_EQ(mkdir(i.bmp.c_str(), 0700), 0);
    args += " -i '" + i.in + "'" + (k == 0 ? " --engine hw" : "") + " --framemd5 '" + i.md5 +
            "' --bmp '" + i.bmp + "' --snap-every 8";
  }
  const auto r = RunShell(std::string(QVPLAY_PATH) + args + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(inputs[0].in + ": qvplay: engine=hw nv12=40 yv12=0 fallbacks=0"),
            std::string::npos)
      << r.out;
  for (const Input& i : inputs) {
    SCOPED_TRACE(i.in);
    EXPECT_NE(r.out.find(i.in + ": qvplay: video decoded=40 "), std::string::npos) << r.out;
    EXPECT_EQ(Md5s(i.md5), i.ref);
    const auto sizes = RunShell("for f in '" + i.bmp +
                                "'/*.bmp; do ffprobe -v error -show_entries stream=width,height "
                                "-of csv=p=0 \"$f\"; done");
    std::istringstream lines(sizes.out);
    size_t snapshots = 0;
    for (std::string line; std::getline(lines, line); ++snapshots) {
      EXPECT_EQ(line, std::to_string(i.w) + "," + std::to_string(i.h));
    }
    EXPECT_GT(snapshots, 0u) << r.out;
  }
}

TEST(QvplayEngineFlags, AValueTheFlagsDoNotTakeIsAUsageError) {
  for (const char* bad : {"--engine gpu", "--hw-max 0x10", "--hw-max 640"}) {
    const auto r =
        RunShell(std::string(QVPLAY_PATH) + " -i /dev/null --decode-type 0 " + bad + " 2>&1");
    EXPECT_EQ(r.status, 2) << bad << "\n" << r.out;
  }
}

}  // namespace
