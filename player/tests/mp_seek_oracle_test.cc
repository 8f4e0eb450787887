// Seeking, stepping backward and back play of files ffmpeg makes, through
// the handle API on the real decoder module and the stand-in renderer:
// every picture shown is judged against ffmpeg's decode of the same frame.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demux_oracle_util.h"
#include "ffmpeg_pictures.h"
#include "legacy_test_util.h"
#include "manager_test_util.h"
#include "mp_api.h"
#include "tools/h264dec/md5.h"

namespace {

using qv::demux::testing::Fixture;
using qv::demux::testing::FixturePath;

constexpr int kNoProxy = static_cast<int>(0x8000000d);

// 4 s of 320x240 at 25 fps, a key frame every 25 frames, no B pictures,
// with AAC beside it: x264 and ffmpeg make the elementary streams, the PS
// mux tool puts them in a program stream (the file-analysis library does
// not analyse ffmpeg's own program streams, which carry no stream map).
const std::string& PsPath() {
  static const std::string* path = [] {
    Fixture("seek.264",
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=4 "
            "-c:v libx264 -preset veryfast -bf 0 -g 25 -pix_fmt yuv420p "
            "-x264-params scenecut=0 -f h264 OUT");
    Fixture("seek.aac",
            "ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=48000:duration=4 "
            "-c:a aac -ac 2 -f adts OUT");
    Fixture("seek.ps", std::string(PSMUX_PATH) + " " + FixturePath("seek.264") + " --audio " +
                           FixturePath("seek.aac") + " --quiet --first-frame 100 -o OUT");
    return new std::string(FixturePath("seek.ps"));
  }();
  return *path;
}

// ffmpeg's pictures of a file in display order, as md5 hex strings
// (`decoder` options come before the input).
std::vector<std::string> RefMd5s(const std::string& path, const std::string& decoder = "") {
  return mp_test::FfmpegPictureMd5s(path, decoder);
}

// A file handle that records the pictures it shows.
class Player {
 public:
  Player() {
    EXPECT_EQ(MP_CreateHandle(&h_, 1, 0), MP_NOERROR);
    EXPECT_EQ(MP_RegisterDisplayCB(h_, OnDisplay, this, 0, 0), MP_NOERROR);
    EXPECT_EQ(MP_RegisterPlayEndCB(h_, OnEnd, this), MP_NOERROR);
    EXPECT_EQ(MP_RegisterFileIndexCB(h_, OnIndex, this), MP_NOERROR);
  }
  ~Player() {
    MP_Stop(h_);
    MP_Close(h_);
    EXPECT_EQ(MP_DestroyHandle(h_), MP_NOERROR);
  }
  void* h() const { return h_; }
  std::vector<std::string> md5s() {
    std::lock_guard<std::mutex> l(mu_);
    return md5s_;
  }
  std::vector<uint32_t> frames() {
    std::lock_guard<std::mutex> l(mu_);
    return frames_;
  }
  size_t shown() {
    std::lock_guard<std::mutex> l(mu_);
    return md5s_.size();
  }
  int ends() const { return ends_; }
  int indexed() const { return indexed_; }

  // Opens, waits for the index, plays until a first picture is shown and
  // pauses there.
  void OpenPaused(const std::string& path) {
    ASSERT_EQ(MP_OpenFile(h_, path.c_str()), MP_NOERROR);
    ASSERT_TRUE(mp_test::WaitUntil([&] { return indexed_.load() > 0; }, 60));
    ASSERT_EQ(MP_Play(h_), MP_NOERROR);
    ASSERT_TRUE(mp_test::WaitUntil([&] { return shown() > 0; }, 60));
    ASSERT_EQ(MP_Pause(h_, 1), MP_NOERROR);
  }

 private:
  static void OnDisplay(void*, _MP_FRAME_INFO_* info, void* user, int) {
    Player* p = static_cast<Player*>(user);
    const uint32_t w = info->nWidth, h = info->nHeight;
    const size_t size = static_cast<size_t>(w) * h + 2 * ((w / 2) * (h / 2));
    ASSERT_EQ(info->nDataLength, size);
    qv_tools::Md5 md5;
    md5.Update(info->pData, info->nDataLength);
    std::lock_guard<std::mutex> l(p->mu_);
    p->md5s_.push_back(md5.HexDigest());
    p->frames_.push_back(info->nFrameNum);
  }
  static void OnEnd(void*, void* user, int) { ++static_cast<Player*>(user)->ends_; }
  static void OnIndex(void*, int, void* user) { ++static_cast<Player*>(user)->indexed_; }

  void* h_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> md5s_;
  std::vector<uint32_t> frames_;
  std::atomic<int> ends_{0};
  std::atomic<int> indexed_{0};
};

class SeekOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    ASSERT_FALSE(PsPath().empty());
    ref_ = RefMd5s(FixturePath("seek.264"));
    ASSERT_EQ(ref_.size(), 100u);
  }
  std::vector<std::string> ref_;
};

struct SeekCase {
  uint32_t kind;   // 0 ratio, 1 ms, 2 frame
  uint32_t value;  // ms or frame number
  float ratio;
  size_t frame;  // the frame ffmpeg places there
};

// By frame number (a key frame, mid-group, before a key frame, the first
// and the last), by time (on a frame's stamp and between two) and by ratio.
const SeekCase kSeekCases[] = {
    {2, 37, 0, 37}, {2, 0, 0, 0},   {2, 50, 0, 50},   {2, 49, 0, 49},   {2, 99, 0, 99},
    {2, 62, 0, 62}, {2, 25, 0, 25}, {1, 1480, 0, 37}, {1, 1000, 0, 25}, {1, 1999, 0, 49},
    {1, 60, 0, 1},  {1, 0, 0, 0},   {0, 0, 1.0f, 99}, {0, 0, 0.0f, 0},  {0, 0, 0.5f, 49},
};

// Each seek of kSeekCases shows first ffmpeg's picture of its frame; the
// position then reports that frame and, when given, ffprobe's time of it.
void ExpectSeeksShowFfmpegsFrames(Player& p, const std::vector<std::string>& ref,
                                  const std::vector<uint32_t>* ms) {
  for (const SeekCase& c : kSeekCases) {
    const size_t before = p.shown();
    _MP_POS_INFO_ v{};
    if (c.kind == 0) {
      v.fRelative = c.ratio;
    } else {
      v.nValue = c.value;
    }
    ASSERT_EQ(MP_SetPlayPosition(p.h(), c.kind, v), MP_NOERROR) << c.kind << " " << c.value;
    const std::vector<std::string> got = p.md5s();
    ASSERT_EQ(got.size(), before + 1) << c.kind << " " << c.value;
    EXPECT_EQ(got.back(), ref[c.frame]) << "kind " << c.kind << " value " << c.value;
    _MP_POS_INFO_ at{};
    ASSERT_EQ(MP_GetPlayPosition(p.h(), 2, &at), MP_NOERROR);
    EXPECT_EQ(at.nValue, c.frame) << "kind " << c.kind << " value " << c.value;
    if (ms == nullptr) continue;
    ASSERT_EQ(MP_GetPlayPosition(p.h(), 1, &at), MP_NOERROR);
    EXPECT_EQ(at.nValue, (*ms)[c.frame]) << "kind " << c.kind << " value " << c.value;
  }
}

// A seek to `frame` shows ffmpeg's picture of it at once.
void ExpectSeekShows(Player& p, uint32_t frame, const std::vector<std::string>& ref) {
  const size_t before = p.shown();
  _MP_POS_INFO_ v{};
  v.nValue = frame;
  ASSERT_EQ(MP_SetPlayPosition(p.h(), 2, v), MP_NOERROR) << frame;
  const std::vector<std::string> got = p.md5s();
  ASSERT_EQ(got.size(), before + 1) << frame;
  EXPECT_EQ(got.back(), ref[frame]) << frame;
}

// Seeks to `from`, then steps backward to frame 0: each step shows ffmpeg's
// picture of the frame before; the step at frame 0 is refused.
void ExpectBackwardStepsToTheFirstFrame(Player& p, uint32_t from,
                                        const std::vector<std::string>& ref) {
  _MP_POS_INFO_ v{};
  v.nValue = from;
  ASSERT_EQ(MP_SetPlayPosition(p.h(), 2, v), MP_NOERROR);
  for (int frame = static_cast<int>(from) - 1; frame >= 0; --frame) {
    const size_t before = p.shown();
    ASSERT_EQ(MP_FrameBackward(p.h()), MP_NOERROR) << frame;
    const std::vector<std::string> got = p.md5s();
    ASSERT_EQ(got.size(), before + 1) << frame;
    EXPECT_EQ(got.back(), ref[static_cast<size_t>(frame)]) << frame;
  }
  const size_t before = p.shown();
  EXPECT_EQ(MP_FrameBackward(p.h()), kNoProxy);
  EXPECT_EQ(p.shown(), before);
  _MP_POS_INFO_ at{};
  ASSERT_EQ(MP_GetPlayPosition(p.h(), 2, &at), MP_NOERROR);
  EXPECT_EQ(at.nValue, 0u);
}

// Seeks to `from` and plays backward until ten pictures are shown;
// `before` is the count shown when back play began.
void BackPlayAWhileFrom(Player& p, uint32_t from, size_t* before) {
  _MP_POS_INFO_ v{};
  v.nValue = from;
  ASSERT_EQ(MP_SetPlayPosition(p.h(), 2, v), MP_NOERROR);
  *before = p.shown();
  ASSERT_EQ(MP_BackPlay(p.h(), 1), MP_NOERROR);
  ASSERT_TRUE(mp_test::WaitUntil([&] { return p.shown() >= *before + 10; }, 120));
}

// ffmpeg's pictures from frame `last` down to frame 0.
std::vector<std::string> Reversed(const std::vector<std::string>& ref, size_t last) {
  std::vector<std::string> want(ref.begin(), ref.begin() + static_cast<long>(last) + 1);
  std::reverse(want.begin(), want.end());
  return want;
}

// The pictures shown after the first `before`.
std::vector<std::string> ShownSince(Player& p, size_t before) {
  const std::vector<std::string> got = p.md5s();
  if (got.size() < before) return {};
  return std::vector<std::string>(got.begin() + static_cast<long>(before), got.end());
}

// Back play from `from`, paused after ten pictures at frame c; a backward
// step shows c + 1, then back play goes on by itself from c down to frame 0.
void ExpectStepOutOfBackPlay(Player& p, const std::vector<std::string>& ref, uint32_t from = 62) {
  size_t before = 0;
  ASSERT_NO_FATAL_FAILURE(BackPlayAWhileFrom(p, from, &before));
  ASSERT_EQ(MP_Pause(p.h(), 1), MP_NOERROR);
  _MP_POS_INFO_ at{};
  ASSERT_EQ(MP_GetPlayPosition(p.h(), 2, &at), MP_NOERROR);
  const uint32_t c = at.nValue;
  ASSERT_LE(c, from - 9);
  EXPECT_EQ(p.md5s().back(), ref[c]);
  before = p.shown();
  ASSERT_EQ(MP_FrameBackward(p.h()), MP_NOERROR);
  const std::vector<std::string> got = p.md5s();
  ASSERT_EQ(got.size(), before + 1);
  EXPECT_EQ(got.back(), ref[c + 1]) << "at " << c << " shown as " << p.frames().back();
  ASSERT_TRUE(mp_test::WaitUntil([&] { return p.ends() > 0; }, 120));
  EXPECT_EQ(ShownSince(p, before + 1), Reversed(ref, c));
  EXPECT_EQ(p.ends(), 1);
}

// Forward steps from `from` to `to`, a while apart: each shows ffmpeg's
// picture of the next frame and nothing else, as the pictures queued behind
// it wait for the next step.
void ExpectForwardStepsTo(Player& p, uint32_t from, uint32_t to,
                          const std::vector<std::string>& ref) {
  ASSERT_NO_FATAL_FAILURE(ExpectSeekShows(p, from, ref));
  for (uint32_t frame = from + 1; frame <= to; ++frame) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t before = p.shown();
    ASSERT_EQ(MP_FrameForward(p.h()), MP_NOERROR) << frame;
    const std::vector<std::string> got = p.md5s();
    ASSERT_EQ(got.size(), before + 1) << frame;
    EXPECT_EQ(got.back(), ref[frame]) << frame;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  _MP_POS_INFO_ at{};
  ASSERT_EQ(MP_GetPlayPosition(p.h(), 2, &at), MP_NOERROR);
  EXPECT_EQ(at.nValue, to);
}

// Back play from `from` shows ffmpeg's pictures from..0, each group
// reversed, and reports the end once.
void ExpectBackPlayFrom(Player& p, uint32_t from, const std::vector<std::string>& ref) {
  _MP_POS_INFO_ v{};
  v.nValue = from;
  ASSERT_EQ(MP_SetPlayPosition(p.h(), 2, v), MP_NOERROR);
  const size_t before = p.shown();
  ASSERT_EQ(MP_BackPlay(p.h(), 1), MP_NOERROR);
  ASSERT_TRUE(mp_test::WaitUntil([&] { return p.ends() > 0; }, 120));
  EXPECT_EQ(ShownSince(p, before), Reversed(ref, from));
  EXPECT_EQ(p.ends(), 1);
}

}  // namespace

TEST_F(SeekOracle, FirstPictureAfterASeekIsFfmpegsFrame) {
  Player p;
  p.OpenPaused(PsPath());
  ExpectSeeksShowFfmpegsFrames(p, ref_, nullptr);
}

// After a seek into the middle of a group, play goes on from the target:
// the pictures that follow are ffmpeg's, in order, to the end of the file.
TEST_F(SeekOracle, PlayGoesOnFromTheTarget) {
  Player p;
  p.OpenPaused(PsPath());
  _MP_POS_INFO_ v{};
  v.nValue = 62;
  const size_t before = p.shown();
  ASSERT_EQ(MP_SetPlayPosition(p.h(), 2, v), MP_NOERROR);
  ASSERT_EQ(MP_Play(p.h()), MP_NOERROR);
  ASSERT_TRUE(mp_test::WaitUntil([&] { return p.ends() > 0; }, 120));
  const std::vector<std::string> got = p.md5s();
  const std::vector<std::string> want(ref_.begin() + 62, ref_.end());
  ASSERT_GE(got.size(), before);
  EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(before), got.end()), want);
  EXPECT_EQ(p.ends(), 1);
}

// Steps backward from the middle of the second group to frame 0: each step
// shows the frame before (decoded from its key frame), across the group's
// start, and a step at frame 0 is refused.
TEST_F(SeekOracle, BackwardStepsShowEachEarlierFrame) {
  Player p;
  p.OpenPaused(PsPath());
  ExpectBackwardStepsToTheFirstFrame(p, 30, ref_);
}

// Back play from frame 62 shows the file's pictures in reverse order, each
// group reversed, down to frame 0, and the end of play is reported once. A
// forward step there (the end of back play) is refused and shows nothing.
TEST_F(SeekOracle, BackPlayShowsThePicturesInReverse) {
  Player p;
  p.OpenPaused(PsPath());
  ExpectBackPlayFrom(p, 62, ref_);
  const size_t ended = p.shown();
  EXPECT_EQ(MP_FrameForward(p.h()), kNoProxy);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(p.shown(), ended);
  int reverse = 0;
  EXPECT_EQ(MP_GetNotSupportReversPlay(p.h(), &reverse), MP_NOERROR);
  EXPECT_EQ(reverse, 1);
}

// Play during back play turns back to forward play at the picture shown
// last: it is shown again, then the pictures after it to the end.
TEST_F(SeekOracle, PlayAfterBackPlayGoesOnForward) {
  Player p;
  p.OpenPaused(PsPath());
  size_t before = 0;
  ASSERT_NO_FATAL_FAILURE(BackPlayAWhileFrom(p, 62, &before));
  const size_t turned = p.shown();
  ASSERT_EQ(MP_Play(p.h()), MP_NOERROR);
  ASSERT_TRUE(mp_test::WaitUntil([&] { return p.ends() > 0; }, 120));
  const std::vector<std::string> got = p.md5s();
  // Back play may show a picture more before the turn: the turn is where a
  // picture is shown twice.
  size_t turn = turned - 1;
  while (turn + 1 < got.size() && got[turn] != got[turn + 1]) ++turn;
  ASSERT_LT(turn + 1, got.size());
  const auto at = std::find(ref_.begin(), ref_.end(), got[turn]);
  ASSERT_NE(at, ref_.end());
  const size_t c = static_cast<size_t>(at - ref_.begin());
  ASSERT_LE(c, 53u);
  std::vector<std::string> back(ref_.begin() + static_cast<long>(c), ref_.begin() + 63);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(before),
                                     got.begin() + static_cast<long>(turn) + 1),
            back);
  EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(turn) + 1, got.end()),
            std::vector<std::string>(ref_.begin() + static_cast<long>(c), ref_.end()));
  EXPECT_EQ(p.ends(), 1);
}

// A seek while playing: the target comes first, then play goes on from it.
TEST_F(SeekOracle, SeekWhilePlaying) {
  Player p;
  p.OpenPaused(PsPath());
  ASSERT_EQ(MP_Play(p.h()), MP_NOERROR);
  ASSERT_TRUE(mp_test::WaitUntil([&] { return p.shown() >= 5; }, 60));
  _MP_POS_INFO_ v{};
  v.nValue = 80;
  ASSERT_EQ(MP_SetPlayPosition(p.h(), 2, v), MP_NOERROR);
  ASSERT_TRUE(mp_test::WaitUntil([&] { return p.ends() > 0; }, 120));
  const std::vector<std::string> got = p.md5s();
  const auto at = std::find(got.begin(), got.end(), ref_[80]);
  ASSERT_NE(at, got.end());
  EXPECT_EQ(std::vector<std::string>(at, got.end()),
            std::vector<std::string>(ref_.begin() + 80, ref_.end()));
}

// A file damaged in its third group: seeks into and across the damage give
// 0 or an error code and come back; a seek before it still shows ffmpeg's
// frame.
TEST_F(SeekOracle, SeeksIntoADamagedGroupComeBack) {
  std::vector<uint8_t> bytes = qv::demux::testing::ReadBytes(PsPath());
  ASSERT_GT(bytes.size(), 10000u);
  const size_t at = bytes.size() * 11 / 20;
  for (size_t i = at; i < at + 6000 && i < bytes.size(); ++i) bytes[i] = 0xFF;
  const std::string path = FixturePath("seek_damaged.ps");
  qv::demux::testing::WriteBytes(path, bytes);
  Player p;
  p.OpenPaused(path);
  for (uint32_t frame : {60u, 70u, 85u, 99u, 55u}) {
    _MP_POS_INFO_ v{};
    v.nValue = frame;
    const int r = MP_SetPlayPosition(p.h(), 2, v);
    EXPECT_TRUE(r == MP_NOERROR || r == static_cast<int>(0x80000002) ||
                r == static_cast<int>(0x80000008) || r == static_cast<int>(0x80000016))
        << frame << " " << std::hex << r;
  }
  _MP_POS_INFO_ v{};
  v.nValue = 10;
  const size_t before = p.shown();
  ASSERT_EQ(MP_SetPlayPosition(p.h(), 2, v), MP_NOERROR);
  const std::vector<std::string> got = p.md5s();
  ASSERT_EQ(got.size(), before + 1);
  EXPECT_EQ(got.back(), ref_[10]);
}

// MP4 (H.264 with AAC beside it) and AVI files that ffmpeg writes: the
// demultiplexer reads them itself and is positioned by frame number.
struct ContainerCase {
  const char* name;
  const char* extension;
  const char* audio;  // ffmpeg's audio input and output options, or none
  bool back_play;     // back play of AVI is refused
};

class ContainerSeekOracle : public ::testing::TestWithParam<ContainerCase> {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    QV_REQUIRE_PROGRAM("ffprobe");
    const ContainerCase& c = GetParam();
    const std::string name = std::string("seek_") + c.name + "." + c.extension;
    Fixture(name, std::string("ffmpeg -nostdin -v error -y -f lavfi "
                              "-i testsrc2=size=320x240:rate=25:duration=4 ") +
                      c.audio +
                      " -c:v libx264 -preset veryfast -bf 0 -g 25 -pix_fmt yuv420p "
                      "-x264-params scenecut=0 OUT");
    path_ = FixturePath(name);
    ref_ = RefMd5s(path_);
    ASSERT_EQ(ref_.size(), 100u);
    // ffprobe's presentation time of each picture, in ms.
    std::istringstream lines(
        qv::demux::testing::Capture("ffprobe -v error -select_streams v -show_entries "
                                    "frame=best_effort_timestamp_time -of csv=p=0 '" +
                                    path_ + "'"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) ms_.push_back(static_cast<uint32_t>(std::stod(line) * 1000 + 0.5));
    }
    ASSERT_EQ(ms_.size(), 100u);
  }
  std::string path_;
  std::vector<std::string> ref_;
  std::vector<uint32_t> ms_;
};

const ContainerCase kContainers[] = {
    {"mp4_aac_stereo", "mp4", "-f lavfi -i sine=sample_rate=48000:duration=4 -c:a aac -ac 2", true},
    {"mp4_aac_mono", "mp4", "-f lavfi -i sine=sample_rate=48000:duration=4 -c:a aac -ac 1", true},
    {"avi", "avi", "-an", false},
};

INSTANTIATE_TEST_SUITE_P(Files, ContainerSeekOracle, ::testing::ValuesIn(kContainers),
                         [](const ::testing::TestParamInfo<ContainerCase>& i) {
                           return std::string(i.param.name);
                         });

// The time a seek reports is ffprobe's time of the frame.
TEST_P(ContainerSeekOracle, FirstPictureAfterASeekIsFfmpegsFrame) {
  Player p;
  p.OpenPaused(path_);
  ExpectSeeksShowFfmpegsFrames(p, ref_, &ms_);
}

TEST_P(ContainerSeekOracle, BackwardStepsShowEachEarlierFrame) {
  Player p;
  p.OpenPaused(path_);
  ExpectBackwardStepsToTheFirstFrame(p, 28, ref_);
}

// Back play of MP4 shows its pictures in reverse; AVI refuses it.
TEST_P(ContainerSeekOracle, BackPlayShowsThePicturesInReverse) {
  Player p;
  p.OpenPaused(path_);
  if (GetParam().back_play) {
    ExpectBackPlayFrom(p, 62, ref_);
    return;
  }
  _MP_POS_INFO_ v{};
  v.nValue = 62;
  ASSERT_EQ(MP_SetPlayPosition(p.h(), 2, v), MP_NOERROR);
  EXPECT_EQ(MP_BackPlay(p.h(), 1), static_cast<int>(0x80000004));
}

// MP4 only: AVI refuses back play.
TEST_P(ContainerSeekOracle, BackwardStepOutOfBackPlayGoesForward) {
  if (!GetParam().back_play) return;
  Player p;
  p.OpenPaused(path_);
  ExpectStepOutOfBackPlay(p, ref_);
}

// A seek while paused, then play: the frames after the target follow in
// order to the last, and the end of the file is reported once.
TEST_P(ContainerSeekOracle, PlayAfterASeekGoesToTheEndAndReportsIt) {
  Player p;
  p.OpenPaused(path_);
  _MP_POS_INFO_ v{};
  v.nValue = 80;
  ASSERT_EQ(MP_SetPlayPosition(p.h(), 2, v), MP_NOERROR);
  const size_t before = p.shown();
  ASSERT_EQ(MP_Play(p.h()), MP_NOERROR);
  ASSERT_TRUE(mp_test::WaitUntil([&] { return p.ends() > 0; }, 120));
  const std::vector<std::string> got = p.md5s();
  ASSERT_GE(got.size(), before);
  EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(before), got.end()),
            std::vector<std::string>(ref_.begin() + 81, ref_.end()));
  EXPECT_EQ(p.ends(), 1);
  // Reported once while the file stands at its end.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(p.ends(), 1);
  // The end left the file seekable; play goes on from there and the end is reported again.
  v.nValue = 90;
  const size_t ended = p.shown();
  ASSERT_EQ(MP_SetPlayPosition(p.h(), 2, v), MP_NOERROR);
  ASSERT_TRUE(mp_test::WaitUntil([&] { return p.ends() > 1; }, 60)) << "a second end";
  const std::vector<std::string> again = p.md5s();
  ASSERT_GT(again.size(), ended);
  EXPECT_EQ(std::vector<std::string>(again.begin() + static_cast<long>(ended), again.end()),
            std::vector<std::string>(ref_.begin() + 90, ref_.end()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(p.ends(), 2);
}

// Decoding key frames only, a seek shows the key frame at or before the
// target: the search ends on it although it is not the target.
TEST_F(SeekOracle, KeyFramesOnlySeekShowsTheKeyFrameBefore) {
  Player p;
  p.OpenPaused(PsPath());
  ASSERT_EQ(MP_SetDecodeType(p.h(), 6, 0), MP_NOERROR);
  const SeekCase cases[] = {
      {2, 37, 0, 25}, {2, 50, 0, 50}, {2, 10, 0, 0}, {2, 99, 0, 75}, {1, 1480, 0, 25},
  };
  for (const SeekCase& c : cases) {
    const size_t before = p.shown();
    _MP_POS_INFO_ v{};
    v.nValue = c.value;
    ASSERT_EQ(MP_SetPlayPosition(p.h(), c.kind, v), MP_NOERROR) << c.kind << " " << c.value;
    const std::vector<std::string> got = p.md5s();
    ASSERT_EQ(got.size(), before + 1) << c.kind << " " << c.value;
    EXPECT_EQ(got.back(), ref_[c.frame]) << c.kind << " " << c.value;
  }
}

// Out of back play a backward step goes forward in time: it shows the
// frame after the current one, and back play goes on from there by itself,
// from the frame before the step's down to frame 0.
TEST_F(SeekOracle, BackwardStepOutOfBackPlayGoesForward) {
  Player p;
  p.OpenPaused(PsPath());
  ExpectStepOutOfBackPlay(p, ref_);
}

// A file-like stream has no key-frame index: back play, backward steps and
// seeks are refused, as for a real-time stream.
TEST(SeekAnswers, AFileLikeStreamIsNotPositioned) {
  void* h = nullptr;
  ASSERT_EQ(MP_CreateHandle(&h, 1, 0), MP_NOERROR);
  _MP_STREAM_PARA_ para{1, 1};
  ASSERT_EQ(MP_SetStreamMode(h, &para), MP_NOERROR);
  std::vector<uint8_t> header = mp_test::Header(2, 0x100, 0);
  _MP_STREAM_DATA_ open{0, 40, header.data()};
  ASSERT_EQ(MP_OpenStream(h, &open), MP_NOERROR);
  ASSERT_EQ(MP_Play(h), MP_NOERROR);
  EXPECT_EQ(MP_BackPlay(h, 1), static_cast<int>(0x80000004));
  EXPECT_EQ(MP_FrameBackward(h), static_cast<int>(0x80000004));
  _MP_POS_INFO_ v{};
  v.nValue = 10;
  EXPECT_EQ(MP_SetPlayPosition(h, 1, v), static_cast<int>(0x80000004));
  MP_Stop(h);
  MP_Close(h);
  EXPECT_EQ(MP_DestroyHandle(h), MP_NOERROR);
}

// 50 frames of an MP4 with B pictures. The decoder skips deblocking in B
// pictures no other picture refers to, so the judge skips the same filter.
const std::string& BFramesMp4() {
  static const std::string* path = [] {
    Fixture("seek_b.mp4",
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 "
            "-c:v libx264 -preset veryfast -bf 2 -g 25 -pix_fmt yuv420p OUT");
    return new std::string(FixturePath("seek_b.mp4"));
  }();
  return *path;
}

class BFramesSeek : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    ref_ = RefMd5s(BFramesMp4(), "-skip_loop_filter noref");
    ASSERT_EQ(ref_.size(), 50u);
  }
  std::vector<std::string> ref_;
};

// Play shows ffmpeg's pictures in order, each with its own frame number
// (the first group's pictures after the key frame were numbered one too
// high).
TEST_F(BFramesSeek, AnMp4WithBPicturesPlaysInOrderWithItsFrameNumbers) {
  Player p;
  ASSERT_EQ(MP_OpenFile(p.h(), BFramesMp4().c_str()), MP_NOERROR);
  ASSERT_EQ(MP_Play(p.h()), MP_NOERROR);
  ASSERT_TRUE(mp_test::WaitUntil([&] { return p.ends() > 0; }, 120));
  EXPECT_EQ(p.md5s(), ref_);
  std::vector<uint32_t> numbers(50);
  for (uint32_t i = 0; i < 50; ++i) numbers[i] = i;
  EXPECT_EQ(p.frames(), numbers);
}

// Seeks in an MP4 with B pictures show ffmpeg's picture of the frame asked
// for, every frame of the file in a scattered order: the pictures a seek
// decodes are numbered in display order too, and the last frames, which the
// decoder holds back until the file ends, are drained out of it.
TEST_F(BFramesSeek, SeeksInAnMp4WithBPicturesShowTheirFrame) {
  Player p;
  p.OpenPaused(BFramesMp4());
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < 50; ++i) order.push_back(i * 17 % 50);  // 0, 17, 34, 1, 18, ...
  for (uint32_t frame : {49u, 48u, 47u, 49u}) order.push_back(frame);
  for (uint32_t frame : order) {
    ASSERT_NO_FATAL_FAILURE(ExpectSeekShows(p, frame, ref_));
    _MP_POS_INFO_ at{};
    ASSERT_EQ(MP_GetPlayPosition(p.h(), 2, &at), MP_NOERROR);
    EXPECT_EQ(at.nValue, frame);
  }
}

// A seek to a frame the decoder held back until the end of an MP4 with B
// pictures, then play: the frames after it follow and the end is reported
// once; backward steps from the last frame show each frame before it down
// to frame 0.
TEST_F(BFramesSeek, TheLastFramesOfAnMp4WithBPicturesPlayOn) {
  Player p;
  p.OpenPaused(BFramesMp4());
  ASSERT_NO_FATAL_FAILURE(ExpectSeekShows(p, 47, ref_));
  size_t before = p.shown();
  ASSERT_EQ(MP_Play(p.h()), MP_NOERROR);
  ASSERT_TRUE(mp_test::WaitUntil([&] { return p.ends() > 0; }, 120));
  EXPECT_EQ(ShownSince(p, before), std::vector<std::string>(ref_.begin() + 48, ref_.end()));
  EXPECT_EQ(p.ends(), 1);
}

// Play to the end, then backward steps from the last frame: each shows its
// frame alone. The steps to 48 and 47 drain the decoder at the file's end and
// queue the pictures after the target; the display thread, left running
// while stepping, showed them too (47 then 48, under load).
TEST_F(BFramesSeek, StepsBackFromTheEndOfAnMp4WithBPicturesAfterPlay) {
  Player p;
  p.OpenPaused(BFramesMp4());
  ASSERT_NO_FATAL_FAILURE(ExpectSeekShows(p, 47, ref_));
  ASSERT_EQ(MP_Play(p.h()), MP_NOERROR);
  ASSERT_TRUE(mp_test::WaitUntil([&] { return p.ends() > 0; }, 120));
  ASSERT_EQ(MP_Pause(p.h(), 1), MP_NOERROR);
  ExpectBackwardStepsToTheFirstFrame(p, 49, ref_);
}

// Forward steps while paused, across a group start in a program stream and
// to the last frame of an MP4 with B pictures (the last two come out of the
// drained decoder, queued behind 47): one picture a step. The display
// thread went on showing the queued pictures in the step state. A step at
// the last frame is refused and shows nothing.
TEST_F(BFramesSeek, ForwardStepsShowOnePictureEach) {
  {
    SCOPED_TRACE("mp4");
    Player p;
    p.OpenPaused(BFramesMp4());
    ExpectForwardStepsTo(p, 40, 49, ref_);
    const size_t before = p.shown();
    EXPECT_EQ(MP_FrameForward(p.h()), kNoProxy);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(p.shown(), before);
    _MP_POS_INFO_ at{};
    ASSERT_EQ(MP_GetPlayPosition(p.h(), 2, &at), MP_NOERROR);
    EXPECT_EQ(at.nValue, 49u);
  }
  SCOPED_TRACE("ps");
  ASSERT_FALSE(PsPath().empty());
  const std::vector<std::string> ref = RefMd5s(FixturePath("seek.264"));
  ASSERT_EQ(ref.size(), 100u);
  Player p;
  p.OpenPaused(PsPath());
  ExpectForwardStepsTo(p, 20, 30, ref);
}

// A step asked for right after Play, before any picture is known, steps and leaves play going:
// the display was switched off before the step's end check, which then refused it, and Play
// left the display off, so nothing was shown again.
TEST_F(BFramesSeek, AStepRightAfterPlayLeavesPlayGoing) {
  Player p;
  ASSERT_EQ(MP_OpenFile(p.h(), BFramesMp4().c_str()), MP_NOERROR);
  ASSERT_TRUE(mp_test::WaitUntil([&] { return p.indexed() > 0; }, 60));
  ASSERT_EQ(MP_Play(p.h()), MP_NOERROR);
  ASSERT_EQ(MP_FrameForward(p.h()), MP_NOERROR);
  ASSERT_TRUE(mp_test::WaitUntil([&] { return p.shown() > 0; }, 60));
  ASSERT_EQ(MP_Play(p.h()), MP_NOERROR);
  EXPECT_TRUE(mp_test::WaitUntil([&] { return p.ends() > 0; }, 120)) << p.shown() << " shown";
}

// Out of back play in an MP4 with B pictures a backward step shows the
// frame after the one paused at, and back play goes on from there to frame
// 0 (the last pictures of the first group, held by the decoder at the
// file's start, were lost: the read thread drained it in back play only).
TEST_F(BFramesSeek, BackwardStepOutOfBackPlayGoesForward) {
  Player p;
  p.OpenPaused(BFramesMp4());
  ExpectStepOutOfBackPlay(p, ref_, 45);
}

// Without audio the file analysis read past the first key frame before
// taking its number, so every frame of the file was numbered one too high
// and seeks by frame showed the frame before: now they show their frame.
TEST_F(SeekOracle, AProgramStreamWithoutAudioSeeksToItsFrames) {
  Fixture("seek_video.ps", std::string(PSMUX_PATH) + " " + FixturePath("seek.264") +
                               " --quiet --first-frame 100 -o OUT");
  Player p;
  p.OpenPaused(FixturePath("seek_video.ps"));
  uint32_t total = 0;
  ASSERT_EQ(MP_GetTotalFrameNum(p.h(), &total), MP_NOERROR);
  EXPECT_EQ(total, 100u);
  ExpectSeeksShowFfmpegsFrames(p, ref_, nullptr);
}

// A program stream without our descriptors, whose frames the
// demultiplexer counts: its index counts them from 1, the player from 0.
TEST_F(SeekOracle, AProgramStreamWithoutOurDescriptorsSeeksToItsFrames) {
  Fixture("seek_plain.ps", std::string(PSMUX_PATH) + " " + FixturePath("seek.264") + " --audio " +
                               FixturePath("seek.aac") + " --quiet --plain -o OUT");
  Player p;
  p.OpenPaused(FixturePath("seek_plain.ps"));
  ExpectSeeksShowFfmpegsFrames(p, ref_, nullptr);
  ExpectBackwardStepsToTheFirstFrame(p, 30, ref_);
}

// Sets the temporal-layer bit of the video descriptor in every stream map
// of a PS that our mux tool wrote: the file is then read as a Lean stream,
// whose P frames refer back to a distant reference (key) frame.
void MarkTemporalLayers(std::vector<uint8_t>* ps) {
  std::vector<uint8_t>& d = *ps;
  const auto mark = [&d](size_t at, size_t end) {
    while (at + 2 <= end && end <= d.size()) {
      if (d[at] == 0x42 && at + 10 < end) d[at + 10] |= 0x08;
      at += 2 + d[at + 1];
    }
  };
  for (size_t i = 0; i + 12 < d.size(); ++i) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1 || d[i + 3] != 0xBC) continue;
    const size_t info = static_cast<size_t>(d[i + 8] << 8 | d[i + 9]);
    mark(i + 10, i + 10 + info);
    const size_t es = i + 12 + info;
    if (es > d.size()) break;
    const size_t es_end = es + static_cast<size_t>(d[es - 2] << 8 | d[es - 1]);
    for (size_t at = es; at + 4 <= es_end && at + 4 <= d.size();) {
      const size_t n = static_cast<size_t>(d[at + 2] << 8 | d[at + 3]);
      mark(at + 4, at + 4 + n);
      at += 4 + n;
    }
  }
}

// A Lean stream: x264 with a key frame every 2 frames and no B pictures,
// so each P frame refers to the key frame before it only. The index holds
// the P frames as reference frames; a seek to one positions the file there
// and sends the key frame held for it first, so the picture shown is
// ffmpeg's. Seeks to the key frames and backward steps show their frames.
TEST_F(SeekOracle, ALeanStreamSeeksThroughItsReferenceFrames) {
  Fixture("lean.264",
          "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 "
          "-c:v libx264 -preset veryfast -bf 0 -g 2 -pix_fmt yuv420p -x264-params scenecut=0 "
          "-f h264 OUT");
  Fixture("lean_plain.ps", std::string(PSMUX_PATH) + " " + FixturePath("lean.264") +
                               " --quiet --first-frame 100 -o OUT");
  std::vector<uint8_t> ps = qv::demux::testing::ReadBytes(FixturePath("lean_plain.ps"));
  ASSERT_GT(ps.size(), 10000u);
  MarkTemporalLayers(&ps);
  const std::string path = FixturePath("lean.ps");
  qv::demux::testing::WriteBytes(path, ps);
  const std::vector<std::string> ref = RefMd5s(FixturePath("lean.264"));
  ASSERT_EQ(ref.size(), 50u);
  Player p;
  p.OpenPaused(path);
  MP_FRAME_POS pos{};
  ASSERT_EQ(MP_GetKeyFramePos(p.h(), 2, 37, &pos), MP_NOERROR);
  EXPECT_EQ(pos.nFrameNum, 37u);
  for (uint32_t frame : {37u, 36u, 1u, 49u, 0u, 21u, 48u, 3u}) {
    ASSERT_NO_FATAL_FAILURE(ExpectSeekShows(p, frame, ref));
  }
  ExpectBackwardStepsToTheFirstFrame(p, 9, ref);
}

// ffmpeg's own program streams carry no stream map, and H.264 goes on
// stream id 0xE2: the file analysis recognises a program stream by its map
// and takes key frames after one, so such a file is refused when opened
// (0x80000004), with a media header in front naming the codecs too. The
// handle stays usable: positioning answers that nothing is open, and the
// next file opens and seeks.
TEST_F(SeekOracle, AProgramStreamWithoutAMapIsRefusedWhenOpened) {
  struct Unmapped {
    const char* name;
    const char* video;
    uint16_t codec;
  };
  const Unmapped files[] = {{"seek_h264.vob", "-c:v libx264 -preset veryfast -bf 0", 0x100},
                            {"seek_mpeg2.vob", "-c:v mpeg2video -bf 2", 2}};
  for (const Unmapped& u : files) {
    SCOPED_TRACE(u.name);
    Fixture(u.name, std::string("ffmpeg -nostdin -v error -y -f lavfi "
                                "-i testsrc2=size=320x240:rate=25:duration=2 -f lavfi "
                                "-i sine=sample_rate=48000:duration=2 ") +
                        u.video + " -g 25 -pix_fmt yuv420p -c:a mp2 -f vob OUT");
    const std::string path = FixturePath(u.name);
    std::vector<uint8_t> headed = mp_test::Header(2, u.codec, 0x2000, 1, 16, 48000);
    const std::vector<uint8_t> body = qv::demux::testing::ReadBytes(path);
    ASSERT_GT(body.size(), 10000u);
    headed.insert(headed.end(), body.begin(), body.end());
    const std::string headed_path = path + ".headed";
    qv::demux::testing::WriteBytes(headed_path, headed);
    for (const std::string& file : {path, headed_path}) {
      Player p;
      EXPECT_EQ(MP_OpenFile(p.h(), file.c_str()), static_cast<int>(0x80000004)) << file;
      _MP_POS_INFO_ v{};
      v.nValue = 10;
      EXPECT_EQ(MP_SetPlayPosition(p.h(), 2, v), static_cast<int>(0x80000005));
      EXPECT_EQ(MP_FrameBackward(p.h()), static_cast<int>(0x80000005));
      EXPECT_EQ(MP_BackPlay(p.h(), 1), static_cast<int>(0x80000005));
      p.OpenPaused(PsPath());
      const size_t before = p.shown();
      ASSERT_EQ(MP_SetPlayPosition(p.h(), 2, v), MP_NOERROR);
      ASSERT_EQ(p.shown(), before + 1);
      EXPECT_EQ(p.md5s().back(), ref_[10]);
    }
  }
}

// Pictures shown by a legacy H.264 file played to its end with `type`,
// and the frame numbers they carry.
void PlayToTheEnd(const std::string& path, uint32_t type, std::vector<std::string>* md5s,
                  std::vector<uint32_t>* frames) {
  Player p;
  ASSERT_EQ(MP_OpenFile(p.h(), path.c_str()), MP_NOERROR);
  ASSERT_EQ(MP_SetDecodeType(p.h(), type, 0), MP_NOERROR);
  ASSERT_EQ(MP_Play(p.h()), MP_NOERROR);
  ASSERT_TRUE(mp_test::WaitUntil([&] { return p.ends() > 0; }, 120));
  *md5s = p.md5s();
  *frames = p.frames();
}

// B pictures thrown away (decode types 7 and 8) in a legacy H.264 file,
// where one frame carries an anchor picture and the two B pictures shown
// before it: type 8 decodes the anchors only, type 7 the first B picture
// and the anchor. No outside decoder reads the format: the pictures are
// judged against the same file decoded whole (type 0), which shows the key
// frame, then per frame the two B pictures and the anchor, numbered in that
// order (they were numbered from the frame's last picture: 0, 3, 4, ...,
// 26 for 25 pictures, so seeks to 1 and 2 showed nothing). Every frame can
// be sought; with type 8 a seek to any of a frame's three pictures shows
// its anchor.
TEST(SeekAnswers, ThrownBPicturesOfALegacyStream) {
  using namespace h264legacy_test;
  Writer w(176, 144, false);
  std::vector<ContainerBlock> blocks;
  blocks.push_back({H264_BLOCK_I, w.Frame(Textured(w, kI, 1))});
  for (uint32_t g = 0; g < 8; ++g) {
    blocks.push_back(
        {H264_BLOCK_TWO_B, w.Block({Textured(w, kP, 10 + g), Uniform(w, kB, Bi(4, 0, 4, 0)),
                                    Uniform(w, kB, Bi(0, 0, 0, 0))})});
  }
  const std::string path = FixturePath("seek_legacy.vek");
  qv::demux::testing::WriteBytes(path, LegacyContainer(176, 144, blocks));
  std::vector<std::string> all, anchors, one_b;
  std::vector<uint32_t> numbers;
  ASSERT_NO_FATAL_FAILURE(PlayToTheEnd(path, 0, &all, &numbers));
  ASSERT_EQ(all.size(), 25u);
  std::vector<uint32_t> in_order(25);
  for (uint32_t i = 0; i < 25; ++i) in_order[i] = i;
  EXPECT_EQ(numbers, in_order);
  anchors.push_back(all[0]);
  one_b.push_back(all[0]);
  for (size_t g = 0; g < 8; ++g) {
    EXPECT_NE(all[3 * g + 1], all[3 * g + 3]) << g;
    anchors.push_back(all[3 * g + 3]);
    one_b.push_back(all[3 * g + 1]);
    one_b.push_back(all[3 * g + 3]);
  }
  std::vector<std::string> got;
  ASSERT_NO_FATAL_FAILURE(PlayToTheEnd(path, 8, &got, &numbers));
  EXPECT_EQ(got, anchors);
  ASSERT_NO_FATAL_FAILURE(PlayToTheEnd(path, 7, &got, &numbers));
  EXPECT_EQ(got, one_b);

  Player p;
  ASSERT_EQ(MP_OpenFile(p.h(), path.c_str()), MP_NOERROR);
  ASSERT_EQ(MP_Play(p.h()), MP_NOERROR);
  ASSERT_TRUE(mp_test::WaitUntil([&] { return p.shown() > 0; }, 60));
  ASSERT_EQ(MP_Pause(p.h(), 1), MP_NOERROR);
  for (uint32_t i = 0; i < 25; ++i) {
    ASSERT_NO_FATAL_FAILURE(ExpectSeekShows(p, (i * 7 + 24) % 25, all));
  }
  ASSERT_EQ(MP_SetDecodeType(p.h(), 8, 0), MP_NOERROR);
  for (uint32_t g = 8; g >= 1; --g) {
    for (uint32_t frame : {3 * g, 3 * g - 2, 3 * g - 1}) {
      ASSERT_NO_FATAL_FAILURE(
          ExpectSeekShows(p, frame, std::vector<std::string>(frame + 1, anchors[g])));
    }
  }
}

// Back play of an MP4 with B pictures, from its last frame and from the
// middle of a group, shows ffmpeg's pictures in reverse down to frame 0.
// (The pictures the decoder held for reordering at the end of a group,
// stamped later than all of the group read next, came out only when play
// ended: 46 was shown first, and the earlier group in decoding order.)
TEST_F(BFramesSeek, BackPlayShowsThePicturesInReverse) {
  for (uint32_t from : {49u, 37u}) {
    SCOPED_TRACE(from);
    Player p;
    p.OpenPaused(BFramesMp4());
    ExpectBackPlayFrom(p, from, ref_);
  }
}

// Transport streams that ffmpeg writes, without and with B pictures, whose
// frames the demultiplexer numbers by counting them: seeks by time and by
// frame number to each frame show ffmpeg's picture of it, the last ones the
// decoder holds back included (drained at the end of the input), and the
// position reports that frame (a frame seek showed the key frame before
// the target and answered 0: the count ran on from where reading had got
// to). Then backward steps reach frame 0, and play after a seek shows the
// frames after the target with their numbers.
// 50 frames of a transport stream that ffmpeg writes, with `b_frames` B
// pictures.
std::string TransportStream(const char* b_frames) {
  const std::string name = std::string("seek_b") + b_frames + ".ts";
  Fixture(name, std::string("ffmpeg -nostdin -v error -y -f lavfi "
                            "-i testsrc2=size=320x240:rate=25:duration=2 -c:v libx264 "
                            "-preset veryfast -bf ") +
                    b_frames + " -g 25 -pix_fmt yuv420p -x264-params scenecut=0 OUT");
  return FixturePath(name);
}

TEST(SeekAnswers, SeeksInTransportStreams) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  for (const char* b_frames : {"0", "2"}) {
    SCOPED_TRACE(b_frames);
    const std::string path = TransportStream(b_frames);
    const std::vector<std::string> ref = RefMd5s(path, "-skip_loop_filter noref");
    ASSERT_EQ(ref.size(), 50u);
    Player p;
    p.OpenPaused(path);
    for (uint32_t i = 0; i < 50; ++i) {
      const uint32_t frame = (i * 17 + 49) % 50;
      const size_t before = p.shown();
      _MP_POS_INFO_ v{};
      v.nValue = frame * 40;
      ASSERT_EQ(MP_SetPlayPosition(p.h(), 1, v), MP_NOERROR) << frame;
      const std::vector<std::string> got = p.md5s();
      ASSERT_EQ(got.size(), before + 1) << frame;
      EXPECT_EQ(got.back(), ref[frame]) << frame;
      _MP_POS_INFO_ at{};
      ASSERT_EQ(MP_GetPlayPosition(p.h(), 1, &at), MP_NOERROR);
      EXPECT_EQ(at.nValue, frame * 40) << frame;
      ASSERT_EQ(MP_GetPlayPosition(p.h(), 2, &at), MP_NOERROR);
      EXPECT_EQ(at.nValue, frame) << frame;
      const uint32_t other = (i * 7 + 3) % 50;
      ASSERT_NO_FATAL_FAILURE(ExpectSeekShows(p, other, ref));
      ASSERT_EQ(MP_GetPlayPosition(p.h(), 2, &at), MP_NOERROR);
      EXPECT_EQ(at.nValue, other);
    }
    ExpectBackwardStepsToTheFirstFrame(p, 30, ref);
    ASSERT_NO_FATAL_FAILURE(ExpectSeekShows(p, 30, ref));
    const size_t before = p.shown();
    ASSERT_EQ(MP_Play(p.h()), MP_NOERROR);
    ASSERT_TRUE(mp_test::WaitUntil([&] { return p.ends() > 0; }, 120));
    EXPECT_EQ(ShownSince(p, before), std::vector<std::string>(ref.begin() + 31, ref.end()));
    const std::vector<uint32_t> numbers = p.frames();
    std::vector<uint32_t> want;
    for (uint32_t n = 31; n < 50; ++n) want.push_back(n);
    EXPECT_EQ(std::vector<uint32_t>(numbers.begin() + static_cast<long>(before), numbers.end()),
              want);
  }
}

// Back play of streams whose frames the demultiplexer counts (transport
// streams without and with B pictures, a program stream without our
// descriptors): the pictures come in reverse down to frame 0, each with its
// own frame number (the count ran on from where reading had got to, across
// the key-frame segments read last first), so a backward step out of back
// play shows the frame after the one paused at.
TEST(SeekAnswers, BackPlayOfCountedStreamsNumbersEachPicture) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  ASSERT_FALSE(PsPath().empty());
  Fixture("seek_plain.ps", std::string(PSMUX_PATH) + " " + FixturePath("seek.264") + " --audio " +
                               FixturePath("seek.aac") + " --quiet --plain -o OUT");
  struct Counted {
    std::string path;
    std::vector<std::string> ref;
    uint32_t from;
  };
  const Counted files[] = {
      {TransportStream("0"), RefMd5s(TransportStream("0"), "-skip_loop_filter noref"), 37},
      {TransportStream("2"), RefMd5s(TransportStream("2"), "-skip_loop_filter noref"), 37},
      {FixturePath("seek_plain.ps"), RefMd5s(FixturePath("seek.264")), 62},
  };
  for (const Counted& c : files) {
    SCOPED_TRACE(c.path);
    Player p;
    p.OpenPaused(c.path);
    ExpectBackPlayFrom(p, c.from, c.ref);
    const std::vector<uint32_t> numbers = p.frames();
    std::vector<uint32_t> want;
    for (uint32_t n = c.from + 1; n-- > 0;) want.push_back(n);
    ASSERT_GE(numbers.size(), want.size());
    EXPECT_EQ(std::vector<uint32_t>(numbers.end() - static_cast<long>(want.size()), numbers.end()),
              want);
    Player q;
    q.OpenPaused(c.path);
    ExpectStepOutOfBackPlay(q, c.ref, c.from);
  }
}
