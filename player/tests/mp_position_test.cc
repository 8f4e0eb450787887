// Positions of files through the handle API on the stand-in modules: the
// key-frame index of a program stream reported and looked up, exported from
// one handle and imported by another, the play position at the end of
// play, and the answers of seeking, stepping backward, back play and MP4
// offsets that files and streams give.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "demux_oracle_util.h"
#include "manager_test_util.h"
#include "mp_api.h"
#include "mp_manager.h"

namespace {

using qv::demux::testing::Fixture;
using qv::demux::testing::FixturePath;
using qv::demux::testing::ReadBytes;
using qv::demux::testing::WriteBytes;

constexpr int kOrder = static_cast<int>(0x80000005);
constexpr int kSupport = static_cast<int>(0x80000004);
constexpr int kParameter = static_cast<int>(0x80000008);
constexpr int kNoProxy = static_cast<int>(0x8000000d);

// 2 s at 25 fps with a key frame every 25 frames.
const std::string& PsPath() {
  static const std::string* path = [] {
    Fixture("pos_video.264",
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=25:duration=2 "
            "-c:v libx264 -preset ultrafast -bf 0 -g 25 -pix_fmt yuv420p "
            "-x264-params scenecut=0 -f h264 OUT");
    Fixture("pos_audio.aac",
            "ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=48000:duration=2 "
            "-c:a aac -ac 2 -f adts OUT");
    Fixture("pos.ps", std::string(PSMUX_PATH) + " " + FixturePath("pos_video.264") + " --audio " +
                          FixturePath("pos_audio.aac") + " --quiet --first-frame 100 -o OUT");
    return new std::string(FixturePath("pos.ps"));
  }();
  return *path;
}

const std::string& AviPath() {
  static const std::string* path = [] {
    Fixture("pos.avi",
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=25:duration=1 "
            "-c:v mpeg4 -g 25 -an OUT");
    return new std::string(FixturePath("pos.avi"));
  }();
  return *path;
}

struct Handle {
  void* h = nullptr;
  std::atomic<int> index_reports{0};
  std::atomic<int> index_code{-1};
  std::atomic<int> ends{0};
  Handle() {
    EXPECT_EQ(MP_CreateHandle(&h, 1, 0), MP_NOERROR);
    EXPECT_EQ(MP_RegisterPlayEndCB(h, &Handle::OnEnd, this), MP_NOERROR);
  }
  ~Handle() {
    MP_Stop(h);
    MP_Close(h);
    MP_DestroyHandle(h);
  }
  static void OnIndex(void*, int code, void* user) {
    auto* self = static_cast<Handle*>(user);
    self->index_code = code;
    ++self->index_reports;
  }
  static void OnEnd(void*, void* user, int) { ++static_cast<Handle*>(user)->ends; }
};

}  // namespace

// The host's index callback runs on the library's index thread and may read
// the index from there: the library's handle is not released on its own
// thread, and the index stays readable afterwards.
TEST(MpPosition, IndexReadFromTheIndexCallback) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  struct Seen {
    void* h = nullptr;
    std::atomic<int> reports{0};
    std::atomic<int> answer{0};
    std::atomic<uint32_t> size{0};
  } seen;
  Handle a;
  seen.h = a.h;
  auto on_index = [](void*, int, void* user) {
    auto* self = static_cast<Seen*>(user);
    uint32_t size = 0;
    self->answer = MP_GetRefValue(self->h, nullptr, &size);
    self->size = size;
    std::vector<uint8_t> records(size);
    if (size != 0) MP_GetRefValue(self->h, records.data(), &size);
    ++self->reports;
  };
  ASSERT_EQ(MP_RegisterFileIndexCB(a.h, on_index, &seen), MP_NOERROR);
  ASSERT_EQ(MP_OpenFile(a.h, PsPath().c_str()), MP_NOERROR);
  ASSERT_TRUE(mp_test::WaitUntil([&] { return seen.reports.load() > 0; }, 60));
  EXPECT_EQ(seen.answer.load(), kParameter);
  EXPECT_EQ(seen.size.load(), 2u * 48);
  MP_FRAME_POS pos{};
  ASSERT_EQ(MP_GetKeyFramePos(a.h, 2, 30, &pos), MP_NOERROR);
  EXPECT_EQ(pos.nFrameNum, 25u);
  uint32_t size = 0;
  EXPECT_EQ(MP_GetRefValue(a.h, nullptr, &size), kParameter);
  EXPECT_EQ(size, 2u * 48);
}

// The same recording twice over: frame numbers run backwards in the middle,
// and the library reports a revised index in the middle of its pass. The
// host's callback reads the index from there; the pass goes on unharmed.
TEST(MpPosition, IndexReadFromTheCallbackOfARevisedIndex) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  std::vector<uint8_t> twice = ReadBytes(PsPath());
  ASSERT_FALSE(twice.empty());
  twice.insert(twice.end(), twice.begin(), twice.end());
  WriteBytes(FixturePath("pos_twice.ps"), twice);
  struct Seen {
    void* h = nullptr;
    std::atomic<int> reports{0};
    std::atomic<int> answers{0};
  } seen;
  {
    Handle a;
    seen.h = a.h;
    auto on_index = [](void*, int, void* user) {
      auto* self = static_cast<Seen*>(user);
      uint32_t size = 0;
      MP_GetRefValue(self->h, nullptr, &size);
      MP_FRAME_POS pos{};
      MP_GetKeyFramePos(self->h, 2, 0, &pos);
      ++self->answers;
      ++self->reports;
    };
    ASSERT_EQ(MP_RegisterFileIndexCB(a.h, on_index, &seen), MP_NOERROR);
    ASSERT_EQ(MP_OpenFile(a.h, FixturePath("pos_twice.ps").c_str()), MP_NOERROR);
    ASSERT_TRUE(mp_test::WaitUntil([&] { return seen.reports.load() > 0; }, 60));
    uint32_t size = 0;
    MP_GetRefValue(a.h, nullptr, &size);
  }
  EXPECT_GE(seen.answers.load(), 1);
}

// Several threads read the index for the first time at once: it is fetched
// from the library once, and each gets the same records.
TEST(MpPosition, IndexFirstReadFromManyThreads) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  for (int round = 0; round < 16; ++round) {
    Handle a;
    ASSERT_EQ(MP_RegisterFileIndexCB(a.h, &Handle::OnIndex, &a), MP_NOERROR);
    ASSERT_EQ(MP_OpenFile(a.h, PsPath().c_str()), MP_NOERROR);
    ASSERT_TRUE(mp_test::WaitUntil([&] { return a.index_reports.load() > 0; }, 60));
    std::atomic<int> ready{0};
    std::vector<std::thread> readers;
    std::vector<uint32_t> sizes(4, 0);
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&, t] {
        ++ready;
        while (ready.load() < 4) {
        }
        uint32_t size = 0;
        MP_GetRefValue(a.h, nullptr, &size);
        sizes[t] = size;
      });
    }
    for (std::thread& r : readers) r.join();
    for (uint32_t size : sizes) EXPECT_EQ(size, 2u * 48) << round;
  }
}

TEST(MpPosition, IndexOfAProgramStreamFileAndItsExport) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  Handle a;
  ASSERT_EQ(MP_RegisterFileIndexCB(a.h, &Handle::OnIndex, &a), MP_NOERROR);
  ASSERT_EQ(MP_OpenFile(a.h, PsPath().c_str()), MP_NOERROR);
  ASSERT_TRUE(mp_test::WaitUntil([&] { return a.index_reports.load() > 0; }, 60));
  EXPECT_EQ(a.index_code.load(), 0);
  MP_FRAME_POS pos{};
  ASSERT_EQ(MP_GetKeyFramePos(a.h, 2, 30, &pos), MP_NOERROR);
  EXPECT_EQ(pos.nFrameNum, 25u);
  EXPECT_EQ(pos.nTimeStamp, 1000u);
  EXPECT_EQ(MP_GetNextKeyFramePos(a.h, 2, 30, &pos), static_cast<int>(0x80000013));
  // The total is the number of video packets ffprobe counts.
  const auto probe = qv::demux::testing::FfprobeFlat(
      "-select_streams v -count_packets -show_entries stream=nb_read_packets '" + PsPath() + "'");
  const auto it = probe.find("streams.stream.0.nb_read_packets");
  ASSERT_NE(it, probe.end());
  uint32_t frames = 0;
  ASSERT_EQ(static_cast<CMPManager*>(a.h)->GetTotalFrameNum(&frames), MP_NOERROR);
  EXPECT_EQ(frames, static_cast<uint32_t>(atol(it->second.c_str())));
  uint32_t size = 0;
  ASSERT_EQ(MP_GetRefValue(a.h, nullptr, &size), kParameter);
  ASSERT_EQ(size, 2u * 48);
  std::vector<uint8_t> records(size);
  ASSERT_EQ(MP_GetRefValue(a.h, records.data(), &size), MP_NOERROR);

  // A second handle takes the records: the same positions, no index built.
  Handle b;
  ASSERT_EQ(MP_OpenFile(b.h, PsPath().c_str()), MP_NOERROR);
  EXPECT_EQ(MP_GetKeyFramePos(b.h, 2, 30, &pos), kOrder);  // no index yet
  ASSERT_EQ(MP_SetRefValue(b.h, records.data(), static_cast<int>(size)), MP_NOERROR);
  MP_FRAME_POS other{};
  for (uint32_t frame : {0u, 24u, 25u, 49u}) {
    ASSERT_EQ(MP_GetKeyFramePos(a.h, 2, frame, &pos), MP_NOERROR);
    ASSERT_EQ(MP_GetKeyFramePos(b.h, 2, frame, &other), MP_NOERROR);
    EXPECT_EQ(pos.nFrameNum, other.nFrameNum) << frame;
    EXPECT_EQ(pos.nFileOffset, other.nFileOffset) << frame;
  }
  EXPECT_EQ(b.index_reports.load(), 0);
}

TEST(MpPosition, AnswersOfFilesAndStreams) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  Handle f;
  ASSERT_EQ(MP_OpenFile(f.h, PsPath().c_str()), MP_NOERROR);
  int offset = 0;
  EXPECT_EQ(MP_GetMpOffset(f.h, 0, &offset), kOrder);  // not running
  _MP_POS_INFO_ v{};
  EXPECT_EQ(MP_SetPlayPosition(f.h, 2, v), kOrder);  // opened, idle
  ASSERT_EQ(MP_Play(f.h), MP_NOERROR);
  EXPECT_EQ(MP_GetMpOffset(f.h, 0, &offset), kSupport);  // a file
  v.nValue = 50;                                         // not below the total
  EXPECT_EQ(MP_SetPlayPosition(f.h, 2, v), kParameter);
  v.fRelative = 1.5f;
  EXPECT_EQ(MP_SetPlayPosition(f.h, 0, v), kParameter);
  EXPECT_EQ(MP_SetPlayPosition(f.h, 5, v), kParameter);
  int reverse = -1;
  EXPECT_EQ(MP_GetNotSupportReversPlay(f.h, &reverse), MP_NOERROR);
  EXPECT_EQ(reverse, 0);
  // Played to the end: the position is 1.0.
  ASSERT_TRUE(mp_test::WaitUntil([&] { return f.ends.load() > 0; }, 60));
  _MP_POS_INFO_ at{};
  ASSERT_EQ(MP_GetPlayPosition(f.h, 0, &at), MP_NOERROR);
  EXPECT_FLOAT_EQ(at.fRelative, 1.0f);
  EXPECT_EQ(MP_GetPlayPosition(f.h, 7, &at), kSupport);

  // Back play of an AVI file is not offered.
  Handle avi;
  ASSERT_EQ(MP_OpenFile(avi.h, AviPath().c_str()), MP_NOERROR);
  ASSERT_EQ(MP_Play(avi.h), MP_NOERROR);
  EXPECT_EQ(MP_BackPlay(avi.h, 1), kSupport);

  // A real-time stream: no back play, no relative position.
  Handle s;
  _MP_STREAM_PARA_ para{1, 0};
  ASSERT_EQ(MP_SetStreamMode(s.h, &para), MP_NOERROR);
  std::vector<uint8_t> header = mp_test::Header(2, 0x100, 0);
  _MP_STREAM_DATA_ open{0, 40, header.data()};
  ASSERT_EQ(MP_OpenStream(s.h, &open), MP_NOERROR);
  ASSERT_EQ(MP_Play(s.h), MP_NOERROR);
  EXPECT_EQ(MP_BackPlay(s.h, 1), kSupport);
  EXPECT_EQ(MP_FrameBackward(s.h), kSupport);
  EXPECT_EQ(MP_GetPlayPosition(s.h, 0, &at), kSupport);
  EXPECT_FLOAT_EQ(at.fRelative, -1.0f);
  v.nValue = 0;
  EXPECT_EQ(MP_SetPlayPosition(s.h, 1, v), kSupport);
  EXPECT_EQ(MP_GetMpOffset(s.h, 0, nullptr), kParameter);
  (void)kNoProxy;
}
