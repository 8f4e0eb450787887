// Back play and backward steps of files through the port with the real video display (not the
// display stand-in the other port tests use), judged by ffmpeg's decode of the same file. In a
// process of its own: which display a port gets is a setting of the whole library.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demux_oracle_util.h"
#include "ffmpeg_pictures.h"
#include "manager_test_util.h"
#include "playq7_api.h"
#include "tools/h264dec/md5.h"

namespace {

using qv::demux::testing::Fixture;
using qv::demux::testing::FixturePath;

// The pictures shown, as the md5 of their planes in ffmpeg's order (Y, U, V): the video display
// hands the decoder's own buffers on, whose chroma planes come V first.
struct Shown {
  std::mutex lock;
  std::vector<std::string> md5s;
  size_t count() {
    std::lock_guard<std::mutex> hold(lock);
    return md5s.size();
  }
  std::vector<std::string> since(size_t from) {
    std::lock_guard<std::mutex> hold(lock);
    if (from > md5s.size()) return {};
    return std::vector<std::string>(md5s.begin() + static_cast<long>(from), md5s.end());
  }
};

void OnPicture(DISPLAY_INFO* info) {
  Shown* shown = static_cast<Shown*>(info->nUser);
  const size_t luma = static_cast<size_t>(info->nWidth) * static_cast<size_t>(info->nHeight);
  std::vector<uint8_t> planes(reinterpret_cast<const uint8_t*>(info->pBuf),
                              reinterpret_cast<const uint8_t*>(info->pBuf) + info->nBufLen);
  if (luma + luma / 2 <= planes.size()) {
    std::swap_ranges(planes.begin() + static_cast<long>(luma),
                     planes.begin() + static_cast<long>(luma + luma / 4),
                     planes.begin() + static_cast<long>(luma + luma / 4));
  }
  qv_tools::Md5 md5;
  md5.Update(planes.data(), planes.size());
  std::lock_guard<std::mutex> hold(shown->lock);
  shown->md5s.push_back(md5.HexDigest());
}

std::atomic<int> g_indexed{0};
void OnIndex(void*, int code, void*) {
  if (code == 0) ++g_indexed;
}

// ffmpeg's pictures of `path`. The decode manager leaves the pictures no other picture refers to
// unfiltered, as ffmpeg does when told to skip their loop filter.
std::vector<std::string> DecodedMd5s(const std::string& path) {
  return mp_test::FfmpegPictureMd5s(path, "-skip_loop_filter noref");
}

// x264 with two B pictures between references, a key frame every 25 frames, and AAC, in an MP4
// that ffmpeg writes.
std::string BFramesMp4(const std::string& name, const std::string& size,
                       const std::string& seconds) {
  Fixture(name, "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size +
                    ":rate=25:duration=" + seconds +
                    " -f lavfi -i sine=sample_rate=48000:duration=" + seconds +
                    " -c:v libx264 -preset veryfast -bf 2 -g 25 -x264-params scenecut=0 "
                    "-pix_fmt yuv420p -c:a aac -ac 2 OUT");
  return FixturePath(name);
}

// x264 without B pictures (a key frame every 25 frames) and AAC in a program stream; the path of
// the elementary video stream is `*video`.
std::string ProgramStream(std::string* video) {
  Fixture("back_video.264",
          "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=2.4 "
          "-c:v libx264 -preset veryfast -bf 0 -g 25 -x264-params scenecut=0 -pix_fmt yuv420p "
          "-f h264 OUT");
  Fixture("back_audio.aac",
          "ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=48000:duration=2.4 "
          "-c:a aac -ac 2 -f adts OUT");
  Fixture("back.ps", std::string(PSMUX_PATH) + " " + FixturePath("back_video.264") + " --audio " +
                         FixturePath("back_audio.aac") + " --quiet --first-frame 7 -o OUT");
  *video = FixturePath("back_video.264");
  return FixturePath("back.ps");
}

struct Case {
  const char* name;
  std::string path, decoded;  // the file, and what ffmpeg decodes as its pictures
  size_t frames;
};

// Where each picture shown lies among ffmpeg's (-1 for one ffmpeg does not decode).
std::vector<int> Frames(const std::vector<std::string>& shown,
                        const std::vector<std::string>& ref) {
  std::vector<int> out;
  for (const std::string& md5 : shown) {
    const auto at = std::find(ref.begin(), ref.end(), md5);
    out.push_back(at == ref.end() ? -1 : static_cast<int>(at - ref.begin()));
  }
  return out;
}

std::string Listed(const std::vector<int>& frames) {
  std::string out;
  for (int f : frames) out += " " + std::to_string(f);
  return out;
}

class BackOnTheVideoDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    PlayQ7UseVideoDisplay(true);
  }
  void TearDown() override { PlayQ7UseVideoDisplay(false); }

  std::vector<Case> Cases() {
    std::string video;
    const std::string ps = ProgramStream(&video);
    const std::string small = BFramesMp4("back_small.mp4", "320x240", "2.4");
    // 1080p pictures: the display's back-play list holds one group, no more.
    const std::string large = BFramesMp4("back_1080p.mp4", "1920x1080", "2");
    return {{"mp4", small, small, 60}, {"mp4_1080p", large, large, 50}, {"ps", ps, video, 60}};
  }

  // A port showing `path`, its index built, paused on its first picture.
  void Open(const std::string& path, Shown* shown, int32_t* port) {
    ASSERT_EQ(PlayQ7_GetPort(port), 1);
    g_indexed = 0;
    ASSERT_EQ(PlayQ7_SetFileRefCallBack(*port, &OnIndex, nullptr), 1);
    ASSERT_EQ(PlayQ7_SetDisplayCallBackEx(*port, &OnPicture, shown), 1);
    ASSERT_EQ(PlayQ7_OpenFile(*port, path.c_str()), 1);
    ASSERT_TRUE(mp_test::WaitUntil([] { return g_indexed.load() > 0; }, 60)) << "no index";
    ASSERT_EQ(PlayQ7_Play(*port, nullptr), 1);
    ASSERT_TRUE(mp_test::WaitUntil([&] { return shown->count() > 0; }, 60));
    ASSERT_EQ(PlayQ7_Pause(*port, 1), 1);
  }
};

}  // namespace

// From the last frame, each backward step shows the frame before, down to frame 0, where a
// further step is refused; back play from the last frame then shows every picture once, each
// group last to first, and nothing after frame 0; paused there, a step goes forward in time, as
// steps in back play do.
TEST_F(BackOnTheVideoDisplay, BackwardStepsAndBackPlayShowEveryPictureInReverse) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> ref = DecodedMd5s(c.decoded);
    ASSERT_EQ(ref.size(), c.frames);
    const size_t last = ref.size() - 1;
    Shown shown;
    int32_t port = -1;
    ASSERT_NO_FATAL_FAILURE(Open(c.path, &shown, &port));

    ASSERT_EQ(PlayQ7_GetFileTotalFrames(port), static_cast<int>(ref.size()));
    size_t before = shown.count();
    ASSERT_EQ(PlayQ7_SetCurrentFrameNum(port, static_cast<uint32_t>(last)), 1)
        << "error " << PlayQ7_GetLastError(port);
    ASSERT_EQ(shown.since(before), std::vector<std::string>{ref[last]});
    for (size_t frame = last; frame-- > 0;) {
      before = shown.count();
      ASSERT_EQ(PlayQ7_OneByOneBack(port), 1)
          << "to frame " << frame << ": error " << PlayQ7_GetLastError(port);
      ASSERT_EQ(Frames(shown.since(before), ref), std::vector<int>{static_cast<int>(frame)});
    }
    EXPECT_EQ(PlayQ7_OneByOneBack(port), 0);
    EXPECT_EQ(PlayQ7_GetLastError(port), PLAYQ7_ORDER_ERROR);

    before = shown.count();
    ASSERT_EQ(PlayQ7_SetCurrentFrameNum(port, static_cast<uint32_t>(last)), 1);
    ASSERT_EQ(shown.since(before), std::vector<std::string>{ref[last]});
    before = shown.count();
    ASSERT_EQ(PlayQ7_ReversePlay(port), 1);
    ASSERT_TRUE(mp_test::WaitUntil([&] { return shown.count() >= before + ref.size(); }, 120))
        << Listed(Frames(shown.since(before), ref));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<int> reversed(ref.size());
    for (size_t k = 0; k < ref.size(); ++k) reversed[k] = static_cast<int>(last - k);
    EXPECT_EQ(Frames(shown.since(before), ref), reversed);
    // Back play has come to its end.
    EXPECT_EQ(PlayQ7_GetPlayPos(port), 0.0f);

    ASSERT_EQ(PlayQ7_Pause(port, 1), 1);
    before = shown.count();
    ASSERT_EQ(PlayQ7_OneByOneBack(port), 1) << "error " << PlayQ7_GetLastError(port);
    EXPECT_EQ(Frames(shown.since(before), ref), std::vector<int>{1});
    // At the last frame, a step of paused back play (forward in time) is refused.
    before = shown.count();
    ASSERT_EQ(PlayQ7_SetCurrentFrameNum(port, static_cast<uint32_t>(last)), 1);
    ASSERT_EQ(Frames(shown.since(before), ref), std::vector<int>{static_cast<int>(last)});
    EXPECT_EQ(PlayQ7_OneByOneBack(port), 0);
    EXPECT_EQ(PlayQ7_GetLastError(port), PLAYQ7_ORDER_ERROR);
    EXPECT_EQ(PlayQ7_Stop(port), 1);
    EXPECT_EQ(PlayQ7_FreePort(port), 1);
  }
}

namespace {

// What a turn into back play asked for just after frame `at` was shown must show: the pictures
// the display still shows forwards meanwhile (later and later ones), then, from the last picture
// shown (which back play shows again), every picture down to frame 0 once.
std::vector<int> TurnAfter(int at, const std::vector<int>& got) {
  std::vector<int> want;
  int last = at;
  for (size_t k = 0; k < got.size() && got[k] > last; ++k) want.push_back(last = got[k]);
  for (int f = last; f >= 0; --f) want.push_back(f);
  return want;
}

}  // namespace

// Back play asked for while the file plays forward turns at the last picture shown, each time:
// a turn read there while the display went on came back from a picture before those it had shown.
TEST_F(BackOnTheVideoDisplay, BackPlayWhilePlayingTurnsAtTheLastPictureShown) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> ref = DecodedMd5s(c.decoded);
    ASSERT_EQ(ref.size(), c.frames);
    Shown shown;
    int32_t port = -1;
    ASSERT_NO_FATAL_FAILURE(Open(c.path, &shown, &port));
    for (int turn = 0; turn < 3; ++turn) {
      SCOPED_TRACE("turn " + std::to_string(turn));
      size_t before = shown.count();
      ASSERT_EQ(PlayQ7_Play(port, nullptr), 1);
      ASSERT_TRUE(mp_test::WaitUntil([&] { return shown.count() >= before + 30; }, 120));
      before = shown.count();
      const int at = Frames(shown.since(before - 1), ref)[0];
      ASSERT_EQ(PlayQ7_ReversePlay(port), 1);
      const std::string zero = ref[0];
      ASSERT_TRUE(mp_test::WaitUntil(
          [&] {
            const std::vector<std::string> got = shown.since(before);
            return !got.empty() && got.back() == zero;
          },
          120))
          << "after " << at << ":" << Listed(Frames(shown.since(before), ref));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const std::vector<int> got = Frames(shown.since(before), ref);
      EXPECT_EQ(got, TurnAfter(at, got)) << "after " << at;
    }
    EXPECT_EQ(PlayQ7_Stop(port), 1);
    EXPECT_EQ(PlayQ7_FreePort(port), 1);
  }
}

// Back play from a picture anywhere in a group of an MP4 with B pictures starts at that picture:
// a B picture is stored after the later picture it refers to, so reading the group only up to
// the picture's own number lost it (and the one before it) from the turn.
TEST_F(BackOnTheVideoDisplay, BackPlayFromAnyPictureOfAGroupStartsThere) {
  const std::string path = BFramesMp4("back_small.mp4", "320x240", "2.4");
  const std::vector<std::string> ref = DecodedMd5s(path);
  ASSERT_EQ(ref.size(), 60u);
  Shown shown;
  int32_t port = -1;
  ASSERT_NO_FATAL_FAILURE(Open(path, &shown, &port));
  // The last pictures of the first group and the first of the second: P, B and I pictures.
  for (int frame = 20; frame <= 33; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    size_t before = shown.count();
    ASSERT_EQ(PlayQ7_SetCurrentFrameNum(port, static_cast<uint32_t>(frame)), 1);
    ASSERT_EQ(Frames(shown.since(before), ref), std::vector<int>{frame});
    before = shown.count();
    ASSERT_EQ(PlayQ7_ReversePlay(port), 1);
    ASSERT_TRUE(mp_test::WaitUntil([&] { return shown.count() >= before + 3; }, 60));
    std::vector<int> got = Frames(shown.since(before), ref);
    got.resize(3);
    EXPECT_EQ(got, (std::vector<int>{frame, frame - 1, frame - 2}));
    // Forward play again, paused for the next turn.
    ASSERT_EQ(PlayQ7_Play(port, nullptr), 1);
    ASSERT_EQ(PlayQ7_Pause(port, 1), 1);
  }
  EXPECT_EQ(PlayQ7_Stop(port), 1);
  EXPECT_EQ(PlayQ7_FreePort(port), 1);
}

namespace {

// What a step asked for during back play just after frame `at` was shown must show: the pictures
// back play still shows meanwhile (at - 1, at - 2, ...), then the step's, the one after the last
// shown, then back play on from the one before it, down to frame 0.
std::vector<int> StepAfter(int at, const std::vector<int>& got) {
  std::vector<int> want;
  int last = at;
  for (size_t k = 0; k < got.size() && got[k] == last - 1; ++k) want.push_back(--last);
  want.push_back(last + 1);
  for (int f = last; f >= 0; --f) want.push_back(f);
  return want;
}

}  // namespace

// A backward step while back play runs goes forward in time: it shows the picture after the last
// one shown, and back play goes on from the one before, down to frame 0.
TEST_F(BackOnTheVideoDisplay, AStepDuringBackPlayShowsTheNextPictureAndBackPlayGoesOn) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> ref = DecodedMd5s(c.decoded);
    ASSERT_EQ(ref.size(), c.frames);
    Shown shown;
    int32_t port = -1;
    ASSERT_NO_FATAL_FAILURE(Open(c.path, &shown, &port));
    ASSERT_EQ(PlayQ7_SetCurrentFrameNum(port, static_cast<uint32_t>(ref.size() - 1)), 1);
    size_t before = shown.count();
    ASSERT_EQ(PlayQ7_ReversePlay(port), 1);
    ASSERT_TRUE(mp_test::WaitUntil([&] { return shown.count() >= before + 12; }, 120));
    before = shown.count();
    const int at = Frames(shown.since(before - 1), ref)[0];
    ASSERT_EQ(PlayQ7_OneByOneBack(port), 1) << "error " << PlayQ7_GetLastError(port);
    const std::string zero = ref[0];
    ASSERT_TRUE(mp_test::WaitUntil(
        [&] {
          const std::vector<std::string> got = shown.since(before);
          return !got.empty() && got.back() == zero;
        },
        120))
        << "after " << at << ":" << Listed(Frames(shown.since(before), ref));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<int> got = Frames(shown.since(before), ref);
    EXPECT_EQ(got, StepAfter(at, got)) << "after " << at;
    EXPECT_EQ(PlayQ7_Stop(port), 1);
    EXPECT_EQ(PlayQ7_FreePort(port), 1);
  }
}
