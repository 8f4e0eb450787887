// The port API families: argument checks and their public errors, the
// packed times, the members that are not offered, and the file index of a
// program stream through the port (key frames by frame number, records
// exported from one port and imported by another).
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "demux_oracle_util.h"
#include "manager_test_util.h"
#include "playq7_api.h"
#include "tools/h264dec/md5.h"

namespace {

using qv::demux::testing::Fixture;
using qv::demux::testing::FixturePath;

int NewPort() {
  int32_t port = -1;
  EXPECT_EQ(PlayQ7_GetPort(&port), 1);
  return port;
}

const std::string& PsPath() {
  static const std::string* path = [] {
    Fixture("fam_video.264",
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=25:duration=6 "
            "-c:v libx264 -preset ultrafast -bf 0 -g 25 -pix_fmt yuv420p "
            "-x264-params scenecut=0 -f h264 OUT");
    Fixture("fam_audio.aac",
            "ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=48000:duration=6 "
            "-c:a aac -ac 2 -f adts OUT");
    Fixture("fam.ps", std::string(PSMUX_PATH) + " " + FixturePath("fam_video.264") + " --audio " +
                          FixturePath("fam_audio.aac") + " --quiet --first-frame 7 -o OUT");
    return new std::string(FixturePath("fam.ps"));
  }();
  return *path;
}

std::atomic<int> g_index_reports{0};
void OnIndex(void*, int code, void*) {
  if (code == 0) ++g_index_reports;
}

}  // namespace

TEST(PortFamilies, ChecksAndPublicErrors) {
  const int port = NewPort();
  EXPECT_EQ(PlayQ7_SetDecodeFrameType(port, 7), 0);
  EXPECT_EQ(PlayQ7_GetLastError(port), PLAYQ7_PARA_OVER);
  EXPECT_EQ(PlayQ7_SetDecodeFrameType(port, 0), 1);
  EXPECT_EQ(PlayQ7_ThrowBFrameNum(port, 3), 0);
  EXPECT_EQ(PlayQ7_GetLastError(port), PLAYQ7_PARA_OVER);
  EXPECT_EQ(PlayQ7_GetBufferValue(port, 7), -1);
  EXPECT_EQ(PlayQ7_GetLastError(port), PLAYQ7_PARA_OVER);
  EXPECT_EQ(PlayQ7_GetBufferValue(port, 0), -1);
  EXPECT_EQ(PlayQ7_InputVideoData(port, nullptr, 0), 0);
  EXPECT_EQ(PlayQ7_GetLastError(port), PLAYQ7_NOT_SUPPORT);
  EXPECT_EQ(PlayQ7_InputAudioData(port, nullptr, 0), 0);
  EXPECT_EQ(PlayQ7_RegisterHDErrCallback(), static_cast<int>(0x80000004));
  EXPECT_EQ(PlayQ7_RegisterDecodeErrCallback(), static_cast<int>(0x80000004));
  PLAYQ7_FRAME_POS pos{};
  EXPECT_EQ(PlayQ7_GetKeyFramePos(port, 100, 3, &pos), 0);
  EXPECT_EQ(PlayQ7_GetLastError(port), PLAYQ7_PARA_OVER);
  EXPECT_EQ(PlayQ7_GetKeyFramePos(port, 100, 1, nullptr), 0);
  EXPECT_EQ(PlayQ7_FreePort(port), 1);

  // Wanted picture sizes are checked before any lock, also on a port that
  // was never taken.
  const int fresh = PLAYQ7_MAX_PORTS - 1;
  uint32_t size = 0;
  for (int bad : {15, 4097}) {
    EXPECT_EQ(PlayQ7_GetBMPFixPixelEx(fresh, nullptr, 0, &size, bad, 288), 0);
    EXPECT_EQ(PlayQ7_GetLastError(fresh), PLAYQ7_PARA_OVER);
    EXPECT_EQ(PlayQ7_GetBMPFixPixelEx(fresh, nullptr, 0, &size, 352, bad), 0);
    EXPECT_EQ(PlayQ7_GetLastError(fresh), PLAYQ7_PARA_OVER);
  }
}

TEST(PortFamilies, DisplayEngines) {
  const int port = NewPort();
  struct Case {
    float system;
    int engine;
    int result;
    int error;
  } cases[] = {
      {16.0f, 8, 1, PLAYQ7_NOERROR}, {16.0f, 3, 1, PLAYQ7_NOERROR},
      {16.0f, 6, 1, PLAYQ7_NOERROR}, {8.0f, 8, 0, PLAYQ7_NOT_SUPPORT},
      {8.0f, 3, 1, PLAYQ7_NOERROR},  {16.0f, 4, 0, PLAYQ7_PARA_OVER},
  };
  for (const Case& c : cases) {
    PlayQ7SetSystemForTest(c.system, false);
    EXPECT_EQ(PlayQ7_SetDisplayEngine(port, c.engine), c.result) << c.system << " " << c.engine;
    if (c.result == 0) {
      EXPECT_EQ(PlayQ7_GetLastError(port), c.error) << c.engine;
    }
  }
  PlayQ7SetSystemForTest(16.0f, false);
  EXPECT_EQ(PlayQ7_FreePort(port), 1);
}

TEST(PortFamilies, PackedTimesAndFileSeconds) {
  EXPECT_EQ(PlayQ7PackTime(2023, 6, 20, 16, 0, 0),
            (23u << 26) | (6u << 22) | (20u << 17) | (16u << 12));
  EXPECT_EQ(PlayQ7PackTime(2000, 1, 1, 0, 0, 0), (1u << 22) | (1u << 17));
  struct Case {
    int64_t start, end;
    int32_t seconds;
  } cases[] = {{0, 90499, 90}, {0, 90500, 91}, {1000, 91500, 91}, {0, 0, 0}, {5000, 4999, 4294967}};
  for (const Case& c : cases) {
    EXPECT_EQ(PlayQ7FileSeconds(c.start, c.end), c.seconds) << c.end;
  }
}

TEST(PortFamilies, FileIndexThroughThePorts) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  const int a = NewPort();
  ASSERT_EQ(PlayQ7_SetFileRefCallBack(a, &OnIndex, nullptr), 1);
  ASSERT_EQ(PlayQ7_OpenFile(a, PsPath().c_str()), 1);
  ASSERT_TRUE(mp_test::WaitUntil([] { return g_index_reports.load() > 0; }, 60));
  EXPECT_EQ(PlayQ7_GetFileTotalFrames(a), 150);
  EXPECT_EQ(PlayQ7_GetFileTime(a), 6);
  PLAYQ7_FRAME_POS pos{};
  // Type 1 asks by frame number.
  ASSERT_EQ(PlayQ7_GetKeyFramePos(a, 100, 1, &pos), 1);
  EXPECT_EQ(pos.nFrameNum, 100u);
  EXPECT_EQ(pos.nFrameTime, 4000u);
  ASSERT_EQ(PlayQ7_GetKeyFramePos(a, 2500, 2, &pos), 1);
  EXPECT_EQ(pos.nFrameNum, 50u);
  ASSERT_EQ(PlayQ7_GetNextKeyFramePos(a, 60, 1, &pos), 1);
  EXPECT_EQ(pos.nFrameNum, 75u);
  EXPECT_EQ(PlayQ7_GetNextKeyFramePos(a, 130, 1, &pos), 0);
  uint32_t size = 0;
  EXPECT_EQ(PlayQ7_GetRefValue(a, nullptr, &size), 0);
  ASSERT_EQ(size, 6u * 48);
  std::vector<uint8_t> records(size);
  ASSERT_EQ(PlayQ7_GetRefValue(a, records.data(), &size), 1);
  uint64_t size_ex = 0;
  EXPECT_EQ(PlayQ7_GetRefValueEx(a, nullptr, &size_ex), 0);
  EXPECT_EQ(size_ex, 6u * 64);

  const int b = NewPort();
  ASSERT_EQ(PlayQ7_OpenFile(b, PsPath().c_str()), 1);
  EXPECT_EQ(PlayQ7_GetKeyFramePos(b, 100, 1, &pos), 0);  // no index on this port
  EXPECT_EQ(PlayQ7_GetLastError(b), PLAYQ7_ORDER_ERROR);
  ASSERT_EQ(PlayQ7_SetRefValue(b, records.data(), size), 1);
  PLAYQ7_FRAME_POS other{};
  for (uint32_t frame : {0u, 30u, 99u, 149u}) {
    ASSERT_EQ(PlayQ7_GetKeyFramePos(a, frame, 1, &pos), 1);
    ASSERT_EQ(PlayQ7_GetKeyFramePos(b, frame, 1, &other), 1);
    EXPECT_EQ(pos.nFrameNum, other.nFrameNum) << frame;
    EXPECT_EQ(pos.nFilePos, other.nFilePos) << frame;
  }
  EXPECT_EQ(g_index_reports.load(), 1);
  EXPECT_EQ(PlayQ7_FreePort(a), 1);
  EXPECT_EQ(PlayQ7_FreePort(b), 1);
}

namespace {

std::atomic<int> g_seek_index{0};
void OnSeekIndex(void*, int code, void*) {
  if (code == 0) ++g_seek_index;
}

struct Shown {
  std::mutex lock;
  std::vector<std::string> md5s;
};

void OnSeekPicture(DISPLAY_INFO* info) {
  Shown* shown = static_cast<Shown*>(info->nUser);
  qv_tools::Md5 md5;
  md5.Update(reinterpret_cast<const uint8_t*>(info->pBuf), static_cast<size_t>(info->nBufLen));
  std::lock_guard<std::mutex> hold(shown->lock);
  shown->md5s.push_back(md5.HexDigest());
}

}  // namespace

// Seeking and stepping back through the port: each call shows first the
// picture ffmpeg decodes for the frame it names.
TEST(PortFamilies, SeeksAndBackwardStepsShowFfmpegsFrames) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  ASSERT_FALSE(PsPath().empty());
  std::vector<std::string> ref;
  {
    std::istringstream lines(
        qv::demux::testing::FrameMd5("-i '" + FixturePath("fam_video.264") + "'"));
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find_first_not_of(' ');
      if (at != std::string::npos) ref.push_back(line.substr(at));
    }
  }
  ASSERT_EQ(ref.size(), 150u);
  Shown shown;
  auto count = [&] {
    std::lock_guard<std::mutex> hold(shown.lock);
    return shown.md5s.size();
  };
  const int port = NewPort();
  ASSERT_EQ(PlayQ7_SetFileRefCallBack(port, &OnSeekIndex, nullptr), 1);
  ASSERT_EQ(PlayQ7_SetDisplayCallBackEx(port, &OnSeekPicture, &shown), 1);
  ASSERT_EQ(PlayQ7_OpenFile(port, PsPath().c_str()), 1);
  ASSERT_TRUE(mp_test::WaitUntil([] { return g_seek_index.load() > 0; }, 60));
  ASSERT_EQ(PlayQ7_Play(port, nullptr), 1);
  ASSERT_TRUE(mp_test::WaitUntil([&] { return count() > 0; }, 60));
  ASSERT_EQ(PlayQ7_Pause(port, 1), 1);
  struct Case {
    const char* what;
    std::function<int()> call;
    size_t frame;
  } cases[] = {
      {"frame 37", [&] { return PlayQ7_SetCurrentFrameNum(port, 37); }, 37},
      {"1480 ms", [&] { return PlayQ7_SetPlayedTimeEx(port, 1480); }, 37},
      {"ratio 1", [&] { return PlayQ7_SetPlayPos(port, 1.0f); }, 149},
      {"frame 100", [&] { return PlayQ7_SetCurrentFrameNum(port, 100); }, 100},
      {"back", [&] { return PlayQ7_OneByOneBack(port); }, 99},
      {"back again", [&] { return PlayQ7_OneByOneBack(port); }, 98},
  };
  for (const Case& c : cases) {
    const size_t before = count();
    ASSERT_EQ(c.call(), 1) << c.what;
    ASSERT_EQ(count(), before + 1) << c.what;
    std::lock_guard<std::mutex> hold(shown.lock);
    EXPECT_EQ(shown.md5s.back(), ref[c.frame]) << c.what;
  }
  EXPECT_EQ(PlayQ7_Stop(port), 1);
  EXPECT_EQ(PlayQ7_FreePort(port), 1);
}
