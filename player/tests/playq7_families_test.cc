// The port API families: argument checks and their public errors, the
// packed times, the members that are not offered, and the file index of a
// program stream through the port (key frames by frame number, records
// exported from one port and imported by another).
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demux_oracle_util.h"
#include "ffmpeg_pictures.h"
#include "manager_test_util.h"
#include "mp_manager.h"
#include "playq7_api.h"
#include "prerecord.h"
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

// The pictures shown; once armed, the next one steps its own port forward from its callback.
struct Shown {
  std::mutex lock;
  std::vector<std::string> md5s;
  std::atomic<bool> step_armed{false};
  std::atomic<int> step_result{-1};
  size_t count() {
    std::lock_guard<std::mutex> hold(lock);
    return md5s.size();
  }
};

void OnSeekPicture(DISPLAY_INFO* info) {
  Shown* shown = static_cast<Shown*>(info->nUser);
  qv_tools::Md5 md5;
  md5.Update(reinterpret_cast<const uint8_t*>(info->pBuf), static_cast<size_t>(info->nBufLen));
  {
    std::lock_guard<std::mutex> hold(shown->lock);
    shown->md5s.push_back(md5.HexDigest());
  }
  if (shown->step_armed.exchange(false)) shown->step_result = PlayQ7_OneByOne(info->nPort);
}

// ffmpeg's pictures of the program stream's video, as md5 hex strings.
std::vector<std::string> PsReference() {
  return mp_test::FfmpegPictureMd5s(FixturePath("fam_video.264"));
}

// A port playing the program stream, paused once it showed a picture, and ffmpeg's pictures of
// the stream.
void OpenPaused(Shown* shown, int* port, std::vector<std::string>* ref) {
  ASSERT_FALSE(PsPath().empty());
  *ref = PsReference();
  ASSERT_EQ(ref->size(), 150u);
  g_seek_index = 0;
  *port = NewPort();
  ASSERT_EQ(PlayQ7_SetFileRefCallBack(*port, &OnSeekIndex, nullptr), 1);
  ASSERT_EQ(PlayQ7_SetDisplayCallBackEx(*port, &OnSeekPicture, shown), 1);
  ASSERT_EQ(PlayQ7_OpenFile(*port, PsPath().c_str()), 1);
  ASSERT_TRUE(mp_test::WaitUntil([] { return g_seek_index.load() > 0; }, 60));
  ASSERT_EQ(PlayQ7_Play(*port, nullptr), 1);
  ASSERT_TRUE(mp_test::WaitUntil([&] { return shown->count() > 0; }, 60));
  ASSERT_EQ(PlayQ7_Pause(*port, 1), 1);
}

}  // namespace

// Seeking and stepping back through the port: each call shows first the
// picture ffmpeg decodes for the frame it names.
TEST(PortFamilies, SeeksAndBackwardStepsShowFfmpegsFrames) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  Shown shown;
  int port = -1;
  std::vector<std::string> ref;
  OpenPaused(&shown, &port, &ref);
  if (HasFatalFailure()) return;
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
    const size_t before = shown.count();
    ASSERT_EQ(c.call(), 1) << c.what;
    ASSERT_EQ(shown.count(), before + 1) << c.what;
    std::lock_guard<std::mutex> hold(shown.lock);
    EXPECT_EQ(shown.md5s.back(), ref[c.frame]) << c.what;
  }
  EXPECT_EQ(PlayQ7_Stop(port), 1);
  EXPECT_EQ(PlayQ7_FreePort(port), 1);
}

// The display callback of the picture a seek or a backward step shows steps its own port forward
// while another thread calls the port: the step reads on (the positioning has let go of its locks
// by then), both calls return, and the two pictures are ffmpeg's, in order.
TEST(PortFamilies, AStepFromTheCallbackOfASeekOrABackwardStepGoesOn) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  std::vector<std::string> ref;
  Shown shown;
  int port = -1;
  OpenPaused(&shown, &port, &ref);
  if (HasFatalFailure()) return;
  std::atomic<bool> host_on{true};
  std::thread host([&] {
    while (host_on) {
      int32_t w = 0, h = 0;
      PlayQ7_GetPictureSize(port, &w, &h);
      PlayQ7_GetCurrentFrameNum(port);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  struct Case {
    const char* what;
    std::function<int()> call;
    size_t frame;  // shown by the call, then the next one by the step
  } cases[] = {
      {"frame 37", [&] { return PlayQ7_SetCurrentFrameNum(port, 37); }, 37},
      {"frame 100", [&] { return PlayQ7_SetCurrentFrameNum(port, 100); }, 100},
      {"back", [&] { return PlayQ7_OneByOneBack(port); }, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = shown.count();
    shown.step_result = -1;
    shown.step_armed = true;
    EXPECT_EQ(mp_test::ReturnsWithin(c.what, c.call), 1);
    EXPECT_FALSE(shown.step_armed.load()) << "no picture was shown";
    EXPECT_EQ(shown.step_result.load(), 1) << "error " << PlayQ7_GetLastError(port);
    std::lock_guard<std::mutex> hold(shown.lock);
    EXPECT_EQ(shown.md5s.size(), before + 2);
    if (shown.md5s.size() < before + 2) continue;
    EXPECT_EQ(shown.md5s[before], ref[c.frame]);
    EXPECT_EQ(shown.md5s[before + 1], ref[c.frame + 1]);
  }
  host_on = false;
  host.join();
  EXPECT_EQ(PlayQ7_Stop(port), 1);
  EXPECT_EQ(PlayQ7_FreePort(port), 1);
}

namespace {

// A display callback on the display thread that waits, inside, until a callback on the host
// thread (`host`) has paused the port, and then calls the port, whose lock the host holds.
struct Crossing {
  std::thread::id host;
  std::atomic<int> shown{0};
  std::atomic<bool> armed{false}, display_inside{false}, paused{false}, display_done{false};
  std::atomic<int> pause_result{-1}, display_result{-1};
};

void OnCrossing(DISPLAY_INFO* info) {
  Crossing* c = static_cast<Crossing*>(info->nUser);
  ++c->shown;
  if (std::this_thread::get_id() == c->host) {
    if (c->display_inside && !c->paused) {
      c->pause_result = PlayQ7_Pause(info->nPort, 1);
      c->paused = true;
    }
    return;
  }
  if (!c->armed.exchange(false)) return;
  c->display_inside = true;
  mp_test::WaitUntil([c] { return c->paused.load(); }, 30);
  int32_t w = 0, h = 0;
  c->display_result = PlayQ7_GetPictureSize(info->nPort, &w, &h);
  c->display_done = true;
}

}  // namespace

// A seek while playing whose target's callback pauses the port, while the display thread's
// callback waits to call the port: the pause does not wait for that callback (it waits for the
// port lock the seek holds), so nothing waits out the pause's bound, and every call returns.
TEST(PortFamilies, APauseFromACallbackDoesNotWaitForAnotherCallbackWaitingForThePort) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  ASSERT_FALSE(PsPath().empty());
  Crossing c;
  c.host = std::this_thread::get_id();
  const int port = NewPort();
  ASSERT_EQ(PlayQ7_SetDisplayCallBackEx(port, &OnCrossing, &c), 1);
  ASSERT_EQ(PlayQ7_OpenFile(port, PsPath().c_str()), 1);
  ASSERT_EQ(PlayQ7_Play(port, nullptr), 1);
  ASSERT_TRUE(mp_test::WaitUntil([&] { return c.shown.load() > 0; }, 60));
  const int cut_short = MPPauseCallbackWaitsCutShortForTest();
  c.armed = true;
  ASSERT_TRUE(mp_test::WaitUntil([&] { return c.display_inside.load(); }, 60));
  EXPECT_EQ(PlayQ7_SetCurrentFrameNum(port, 37), 1);
  EXPECT_TRUE(c.paused.load()) << "the target's callback ran on the seeking thread";
  EXPECT_EQ(c.pause_result.load(), 1);
  EXPECT_TRUE(mp_test::WaitUntil([&] { return c.display_done.load(); }, 60));
  EXPECT_EQ(c.display_result.load(), 1);
  EXPECT_EQ(MPPauseCallbackWaitsCutShortForTest(), cut_short)
      << "the pause waited out its bound for the callback that waited for it";
  EXPECT_EQ(PlayQ7_Stop(port), 1);
  EXPECT_EQ(PlayQ7_FreePort(port), 1);
}

namespace {

struct RecordPieces {
  std::mutex lock;
  std::vector<uint32_t> kinds;
  std::vector<uint8_t> ps;  // the pieces after the media header
  std::vector<uint8_t> header;
};

void OnRecordPiece(void*, const _MP_RECORD_DATA_INFO_* info, void* user, int) {
  RecordPieces* r = static_cast<RecordPieces*>(user);
  std::lock_guard<std::mutex> hold(r->lock);
  r->kinds.push_back(info->nKind);
  if (r->kinds.size() == 1) {
    r->header.assign(info->pData, info->pData + info->nLength);
  } else {
    r->ps.insert(r->ps.end(), info->pData, info->pData + info->nLength);
  }
}

std::vector<std::vector<uint8_t>> DelimitedUnits(const std::vector<uint8_t>& es) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 5 <= es.size(); ++i) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 0 && es[i + 3] == 1 &&
        (es[i + 4] & 0x1F) == 9) {
      starts.push_back(i);
    }
  }
  std::vector<std::vector<uint8_t>> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
    units.emplace_back(es.begin() + static_cast<long>(starts[k]),
                       es.begin() + static_cast<long>(end));
  }
  return units;
}

}  // namespace

// A live x264 + AAC program stream fed to a real-time port; pre-recording
// is switched on in the second group of pictures: the pieces begin with a
// media header, and ffmpeg copies the input's video back out of them from
// that group's key frame on, byte for byte.
TEST(PortFamilies, PreRecordPiecesOfALivePortReadBack) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  Fixture("rec_video.264",
          "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=25:duration=4 "
          "-c:v libx264 -preset ultrafast -bf 0 -g 25 -pix_fmt yuv420p "
          "-x264-params scenecut=0:aud=1 -f h264 OUT");
  Fixture("rec_audio.aac",
          "ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=48000:duration=4 "
          "-c:a aac -ac 2 -f adts OUT");
  const std::vector<uint8_t>& ps =
      Fixture("rec.ps", std::string(PSMUX_PATH) + " " + FixturePath("rec_video.264") + " --audio " +
                            FixturePath("rec_audio.aac") + " --quiet -o OUT");
  ASSERT_FALSE(ps.empty());
  const std::vector<std::vector<uint8_t>> units =
      DelimitedUnits(qv::demux::testing::ReadBytes(FixturePath("rec_video.264")));
  ASSERT_EQ(units.size(), 100u);
  Shown shown;
  RecordPieces pieces;
  const int port = NewPort();
  ASSERT_EQ(PlayQ7_SetStreamOpenMode(port, 0), 1);
  ASSERT_EQ(PlayQ7_SetDisplayCallBackEx(port, &OnSeekPicture, &shown), 1);
  const std::vector<uint8_t> header = mp_test::Header(2, 0x100, 0x2001, 2, 16, 48000);
  ASSERT_EQ(PlayQ7_OpenStream(port, header.data(), 40, 2 << 20), 1);
  ASSERT_EQ(PlayQ7_Play(port, nullptr), 1);
  auto feed = [&](size_t from, size_t to) {
    for (size_t at = from; at < to; at += 4096) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(4096, to - at));
      for (int tries = 0; tries < 20000 && PlayQ7_InputData(port, ps.data() + at, n) != 1;
           ++tries) {
        usleep(2000);
      }
    }
  };
  // About the first 42 frames; the second group has begun once 30 are shown.
  const size_t cut = ps.size() * 42 / 100;
  feed(0, cut);
  ASSERT_TRUE(mp_test::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> hold(shown.lock);
        return shown.md5s.size() >= 30;
      },
      60));
  ASSERT_EQ(PlayQ7_SetPreRecordFlag(port, 1), 1);
  ASSERT_EQ(PlayQ7_SetPreRecordCallBack(port, &OnRecordPiece, &pieces), 1);
  feed(cut, ps.size());
  // Every frame from key frame 25 on makes one piece (and the audio more);
  // a live stream's last frame waits for a next one that never comes.
  auto video_pieces = [&] {
    size_t video = 0;
    for (uint32_t k : pieces.kinds) video += k >= 0x1000 && k < 0x2000 ? 1 : 0;
    return video;
  };
  ASSERT_TRUE(mp_test::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> hold(pieces.lock);
        return video_pieces() >= 74;
      },
      60));
  ASSERT_EQ(PlayQ7_SetPreRecordFlag(port, 0), 1);
  std::lock_guard<std::mutex> hold(pieces.lock);
  ASSERT_EQ(pieces.header.size(), 40u);
  EXPECT_EQ(memcmp(pieces.header.data(), "IMQZ", 4), 0);
  const std::string path = FixturePath("rec_pieces.ps");
  qv::demux::testing::WriteBytes(path, pieces.ps);
  const std::string streams = qv::demux::testing::Capture(
      "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path + "'");
  EXPECT_NE(streams.find("h264"), std::string::npos);
  EXPECT_NE(streams.find("aac"), std::string::npos);
  const std::string out = qv::demux::testing::Capture("ffmpeg -nostdin -v error -i '" + path +
                                                      "' -map 0:v -c copy -f h264 -");
  const std::vector<uint8_t> copied(out.begin(), out.end());
  // The input's access units from key frame 25 on, all of them or all but
  // the last (which a live stream releases only with the next frame).
  std::vector<uint8_t> from_key;
  for (size_t i = 25; i < 99; ++i) {
    from_key.insert(from_key.end(), units[i].begin(), units[i].end());
  }
  std::vector<uint8_t> all = from_key;
  all.insert(all.end(), units[99].begin(), units[99].end());
  const bool same = copied == from_key || copied == all;
  EXPECT_TRUE(same) << copied.size() << " bytes against " << from_key.size() << " or "
                    << all.size();
  EXPECT_EQ(PlayQ7_Stop(port), 1);
  EXPECT_EQ(PlayQ7_FreePort(port), 1);
}

namespace {

std::atomic<int> g_mp4_index{0};
void OnMp4Index(void*, int code, void*) {
  if (code == 0) ++g_mp4_index;
}

// ffmpeg's pictures of `path` in display order, as md5 hex strings.
std::vector<std::string> DecodedMd5s(const std::string& path) {
  return mp_test::FfmpegPictureMd5s(path, "-skip_loop_filter noref");
}

// 50 frames of x264 with B pictures and AAC in an MP4 that ffmpeg writes.
std::string BFramesMp4() {
  Fixture("fam_b.mp4",
          "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 "
          "-f lavfi -i sine=sample_rate=48000:duration=2 -c:v libx264 -preset veryfast -bf 2 "
          "-g 25 -pix_fmt yuv420p -c:a aac -ac 2 OUT");
  return FixturePath("fam_b.mp4");
}

// A port showing a file, its pictures recorded.
class Mp4Port {
 public:
  Mp4Port(const std::string& path, PLAYQ7_FILEREF_CB on_index) : port_(NewPort()) {
    if (on_index != nullptr) {
      EXPECT_EQ(PlayQ7_SetFileRefCallBack(port_, on_index, nullptr), 1);
    }
    EXPECT_EQ(PlayQ7_SetDisplayCallBackEx(port_, &OnSeekPicture, &shown_), 1);
    EXPECT_EQ(PlayQ7_OpenFile(port_, path.c_str()), 1);
  }
  ~Mp4Port() {
    PlayQ7_Stop(port_);
    EXPECT_EQ(PlayQ7_FreePort(port_), 1);
  }
  int port() const { return port_; }
  size_t count() {
    std::lock_guard<std::mutex> hold(shown_.lock);
    return shown_.md5s.size();
  }
  std::vector<std::string> since(size_t from) {
    std::lock_guard<std::mutex> hold(shown_.lock);
    if (from > shown_.md5s.size()) return {};
    return std::vector<std::string>(shown_.md5s.begin() + static_cast<long>(from),
                                    shown_.md5s.end());
  }
  // Plays until a first picture is shown and pauses there.
  void PlayAndPause() {
    ASSERT_EQ(PlayQ7_Play(port_, nullptr), 1);
    ASSERT_TRUE(mp_test::WaitUntil([&] { return count() > 0; }, 60));
    ASSERT_EQ(PlayQ7_Pause(port_, 1), 1);
  }
  // `call` shows ffmpeg's picture of `frame` at once, and nothing else.
  void ExpectShows(const char* what, const std::function<int()>& call, size_t frame,
                   const std::vector<std::string>& ref) {
    const size_t before = count();
    ASSERT_EQ(call(), 1) << what;
    const std::vector<std::string> got = since(before);
    ASSERT_EQ(got.size(), 1u) << what;
    EXPECT_EQ(got[0], ref[frame]) << what;
  }

 private:
  int port_;
  Shown shown_;
};

}  // namespace

// An MP4 with B pictures and AAC that ffmpeg writes, through the port: the
// index is reported once and counts ffprobe's frames; seeks by frame, by
// time (ffprobe's time of the frame) and by ratio show ffmpeg's picture of
// the frame first, and play then shows the frames after it in order;
// backward steps from the last frame show each frame before it down to
// frame 0; a second port given the first's index records positions the
// same without building its own.
TEST(PortFamilies, AnMp4WithBPicturesSeeksAndStepsBack) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  const std::string path = BFramesMp4();
  const std::vector<std::string> ref = DecodedMd5s(path);
  ASSERT_EQ(ref.size(), 50u);
  const std::string frames = qv::demux::testing::Capture(
      "ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames "
      "-of csv=p=0 '" +
      path + "'");
  std::vector<uint32_t> ms;
  {
    std::istringstream lines(qv::demux::testing::Capture(
        "ffprobe -v error -select_streams v -show_entries frame=best_effort_timestamp_time "
        "-of csv=p=0 '" +
        path + "'"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) ms.push_back(static_cast<uint32_t>(std::stod(line) * 1000 + 0.5));
    }
  }
  ASSERT_EQ(ms.size(), 50u);

  g_mp4_index = 0;
  Mp4Port a(path, &OnMp4Index);
  const int port = a.port();
  ASSERT_TRUE(mp_test::WaitUntil([] { return g_mp4_index.load() > 0; }, 60));
  EXPECT_EQ(PlayQ7_GetFileTotalFrames(port), std::stoi(frames));
  ASSERT_NO_FATAL_FAILURE(a.PlayAndPause());
  a.ExpectShows(
      "frame 37", [&] { return PlayQ7_SetCurrentFrameNum(port, 37); }, 37, ref);
  a.ExpectShows(
      "time of 13", [&] { return PlayQ7_SetPlayedTimeEx(port, ms[13]); }, 13, ref);
  a.ExpectShows(
      "ratio 0.5", [&] { return PlayQ7_SetPlayPos(port, 0.5f); }, 24, ref);
  a.ExpectShows(
      "ratio 1", [&] { return PlayQ7_SetPlayPos(port, 1.0f); }, 49, ref);
  a.ExpectShows(
      "frame 30", [&] { return PlayQ7_SetCurrentFrameNum(port, 30); }, 30, ref);
  size_t before = a.count();
  ASSERT_EQ(PlayQ7_Play(port, nullptr), 1);
  ASSERT_TRUE(mp_test::WaitUntil([&] { return a.count() >= before + 19; }, 120));
  ASSERT_EQ(PlayQ7_Pause(port, 1), 1);
  EXPECT_EQ(a.since(before), std::vector<std::string>(ref.begin() + 31, ref.end()));

  a.ExpectShows(
      "frame 49", [&] { return PlayQ7_SetCurrentFrameNum(port, 49); }, 49, ref);
  for (int frame = 48; frame >= 0; --frame) {
    ASSERT_NO_FATAL_FAILURE(a.ExpectShows(
        "back", [&] { return PlayQ7_OneByOneBack(port); }, frame, ref));
  }
  EXPECT_EQ(PlayQ7_OneByOneBack(port), 0);

  uint32_t size = 0;
  EXPECT_EQ(PlayQ7_GetRefValue(port, nullptr, &size), 0);
  ASSERT_GT(size, 0u);
  std::vector<uint8_t> records(size);
  ASSERT_EQ(PlayQ7_GetRefValue(port, records.data(), &size), 1);
  Mp4Port b(path, nullptr);
  ASSERT_EQ(PlayQ7_SetRefValue(b.port(), records.data(), size), 1);
  for (uint32_t frame : {0u, 24u, 25u, 49u}) {
    PLAYQ7_FRAME_POS pos{}, other{};
    ASSERT_EQ(PlayQ7_GetKeyFramePos(port, frame, 1, &pos), 1) << frame;
    ASSERT_EQ(PlayQ7_GetKeyFramePos(b.port(), frame, 1, &other), 1) << frame;
    EXPECT_EQ(pos.nFrameNum, other.nFrameNum) << frame;
    EXPECT_EQ(pos.nFrameTime, other.nFrameTime) << frame;
  }
  ASSERT_NO_FATAL_FAILURE(b.PlayAndPause());
  b.ExpectShows(
      "frame 37", [&] { return PlayQ7_SetCurrentFrameNum(b.port(), 37); }, 37, ref);
  EXPECT_EQ(g_mp4_index.load(), 1);
}

namespace {

// ffprobe's presentation times (ms, from the first key frame's) of the key frames of `path`.
std::vector<double> KeyFrameMs(const std::string& path) {
  std::istringstream lines(qv::demux::testing::Capture(
      "ffprobe -v error -select_streams v -show_entries packet=pts_time,flags -of csv=p=0 '" +
      path + "'"));
  std::vector<double> keys;
  for (std::string line; std::getline(lines, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos || line.find('K', comma) == std::string::npos) continue;
    keys.push_back(std::stod(line.substr(0, comma)) * 1000);
  }
  std::sort(keys.begin(), keys.end());
  for (size_t i = keys.size(); i-- > 0;) keys[i] -= keys[0];
  return keys;
}

}  // namespace

// A program stream whose frames carry the global time 2023-06-20 16:00:00 and whose two
// pictures lie 90 499 or 90 500 ms apart (at one frame per 90.4995 s or 90.5005 s: the muxer's
// 45 kHz stamps are cut down to whole ticks): the port reads the time of the picture shown,
// packed, and the file's length in seconds, rounded from 500 ms up.
TEST(PortFamilies, SpecialDataAndFileTimeOfProgramStreams) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  Fixture("fam_two.264",
          "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -frames:v 2 "
          "-c:v libx264 -preset ultrafast -bf 0 -g 25 -pix_fmt yuv420p -f h264 OUT");
  struct Case {
    const char* name;
    const char* fps;  // 45000 / (ticks + 0.5)
    int32_t seconds;
  } cases[] = {{"fam_90499.ps", "0.011049844498", 90}, {"fam_90500.ps", "0.011049722400", 91}};
  // Year since 1984 in 6 bits from bit 26, month from 22, day from 17, hour from 12.
  const int32_t packed = (39 - 16) << 26 | 6 << 22 | 20 << 17 | 16 << 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture(c.name, std::string(PSMUX_PATH) + " " + FixturePath("fam_two.264") + " --fps " + c.fps +
                        " --date 2023-6-20-16-0-0 --quiet -o OUT");
    Mp4Port a(FixturePath(c.name), nullptr);
    ASSERT_NO_FATAL_FAILURE(a.PlayAndPause());
    // The first picture, or on a loaded machine the second (shown at the
    // stream's end before the pause lands): 90 s later, minute 1 second 30.
    const int32_t shown = PlayQ7_GetSpecialData(a.port());
    EXPECT_TRUE(shown == packed || shown == (packed | 1 << 6 | 30)) << shown;
    EXPECT_EQ(PlayQ7_GetFileTime(a.port()), c.seconds) << "error " << PlayQ7_GetLastError(a.port());
  }
}

namespace {

// A copy of `from` cut to `fraction` of its bytes plus `extra`.
std::string CutCopy(const std::string& from, const std::string& name, double fraction,
                    size_t extra) {
  std::vector<uint8_t> bytes = qv::demux::testing::ReadBytes(from);
  bytes.resize(std::min(bytes.size(), static_cast<size_t>(bytes.size() * fraction) + extra));
  const std::string path = FixturePath(name);
  qv::demux::testing::WriteBytes(path, bytes);
  return path;
}

}  // namespace

// Files cut in the middle of a frame play what they hold: a program stream and an MP4 whose
// index comes first show ffmpeg's first pictures of the whole file, in order, and then stop
// (nothing is read outside the file: the build checks every access); an MP4 whose index was
// at the end, now cut off, is refused.
TEST(PortFamilies, FilesCutInTheMiddleOfAFrame) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  Fixture("fam_cut_front.mp4",
          "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 "
          "-c:v libx264 -preset veryfast -bf 2 -g 25 -pix_fmt yuv420p -movflags +faststart OUT");
  const std::string front = FixturePath("fam_cut_front.mp4");
  struct Case {
    std::string path, decoded;  // the cut file, and what ffmpeg decodes of the whole one
    size_t frames;              // of the whole file
  } cases[] = {
      {CutCopy(PsPath(), "fam_cut.ps", 0.6, 101), FixturePath("fam_video.264"), 150},
      {CutCopy(front, "fam_cut.mp4", 0.6, 101), front, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::vector<std::string> ref = DecodedMd5s(c.decoded);
    ASSERT_EQ(ref.size(), c.frames);
    Mp4Port a(c.path, nullptr);
    ASSERT_EQ(PlayQ7_Play(a.port(), nullptr), 1);
    // Until no picture has come for 3 s (at most 120 s).
    size_t seen = 0;
    for (int waited = 0, quiet = 0; waited < 120 && (quiet < 3 || seen == 0); ++waited) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const size_t now = a.count();
      quiet = now == seen ? quiet + 1 : 0;
      seen = now;
    }
    const std::vector<std::string> got = a.since(0);
    ASSERT_GT(got.size(), 0u);
    ASSERT_LT(got.size(), ref.size());
    EXPECT_EQ(got,
              std::vector<std::string>(ref.begin(), ref.begin() + static_cast<long>(got.size())));
  }
  Fixture("fam_cut_back_whole.mp4",
          "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 "
          "-c:v libx264 -preset veryfast -pix_fmt yuv420p OUT");
  const std::string whole = FixturePath("fam_cut_back_whole.mp4");
  const std::string cut = CutCopy(whole, "fam_cut_back.mp4", 0.6, 0);
  const int port = NewPort();
  EXPECT_EQ(PlayQ7_OpenFile(port, cut.c_str()), 0);
  EXPECT_EQ(PlayQ7_GetLastError(port), 16);  // not supported
  EXPECT_EQ(PlayQ7_FreePort(port), 1);
}

// Each key frame of an MP4 that the port reports carries its presentation time, as ffprobe
// gives it (whole ms, so within 1 ms), with and without B pictures (which shift presentation
// from decoding, by more for some key frames of open groups) and at rates whose frames last no
// whole number of ms.
TEST(PortFamilies, Mp4KeyFramesCarryTheirPresentationTimes) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  struct Case {
    const char* name;
    const char* rate;
    const char* b_frames;
    const char* x264;
  } cases[] = {{"fam_keys_b30.mp4", "30", "2", "scenecut=0"},
               {"fam_keys_p25.mp4", "25", "0", "scenecut=0"},
               {"fam_keys_open.mp4", "30", "3", "scenecut=0:open-gop=1"},
               {"fam_keys_b2997.mp4", "30000/1001", "3", "scenecut=0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture(c.name, std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:"
                                "rate=") +
                        c.rate + ":duration=4 -c:v libx264 -preset veryfast -bf " + c.b_frames +
                        " -g 25 -x264-params " + c.x264 + " -pix_fmt yuv420p OUT");
    const std::string path = FixturePath(c.name);
    const std::vector<double> want = KeyFrameMs(path);
    ASSERT_GE(want.size(), 4u);
    g_mp4_index = 0;
    Mp4Port a(path, &OnMp4Index);
    ASSERT_TRUE(mp_test::WaitUntil([] { return g_mp4_index.load() > 0; }, 60));
    const int frames = PlayQ7_GetFileTotalFrames(a.port());
    ASSERT_GT(frames, 0);
    std::map<uint32_t, uint32_t> got;  // key frame number -> its time
    for (int frame = 0; frame < frames; ++frame) {
      PLAYQ7_FRAME_POS pos{};
      ASSERT_EQ(PlayQ7_GetKeyFramePos(a.port(), static_cast<uint32_t>(frame), 1, &pos), 1);
      got[pos.nFrameNum] = pos.nFrameTime;
    }
    ASSERT_EQ(got.size(), want.size());
    size_t k = 0;
    for (const auto& [number, ms] : got) {
      EXPECT_NEAR(ms, want[k], 1.0) << "key frame " << k << " (frame " << number << ")";
      ++k;
    }
  }
}

// Back play hands the display each group forwards (on the MP4, 25..49, then 0..24); the
// pictures shown must be every group last to first, down to frame 0.
TEST(PortFamilies, FilesPlayBackThroughThePort) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  ASSERT_FALSE(PsPath().empty());
  struct Case {
    std::string path, decoded;  // the file, and what ffmpeg decodes as its pictures
    size_t frames, from;
  } cases[] = {
      {BFramesMp4(), BFramesMp4(), 50, 49},  // B pictures
      {PsPath(), FixturePath("fam_video.264"), 150, 100},
  };
  static std::atomic<int> indexed{0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::vector<std::string> ref = DecodedMd5s(c.decoded);
    ASSERT_EQ(ref.size(), c.frames);
    indexed = 0;
    Mp4Port a(c.path, [](void*, int code, void*) { indexed += code == 0 ? 1 : 0; });
    ASSERT_TRUE(mp_test::WaitUntil([] { return indexed.load() > 0; }, 60));
    ASSERT_NO_FATAL_FAILURE(a.PlayAndPause());
    a.ExpectShows(
        "start", [&] { return PlayQ7_SetCurrentFrameNum(a.port(), c.from); }, c.from, ref);
    const size_t before = a.count();
    ASSERT_EQ(PlayQ7_ReversePlay(a.port()), 1);
    ASSERT_TRUE(mp_test::WaitUntil([&] { return a.count() >= before + c.from + 1; }, 120));
    const auto first = ref.rend() - static_cast<long>(c.from + 1);
    EXPECT_EQ(a.since(before), std::vector<std::string>(first, ref.rend()));
    // Paused at the end of back play, a step goes forward in time and shows frame 1.
    ASSERT_EQ(PlayQ7_Pause(a.port(), 1), 1);
    a.ExpectShows(
        "step of paused back play", [&] { return PlayQ7_OneByOneBack(a.port()); }, 1, ref);
  }
}

namespace {

// The next unit as a byte-by-byte walk finds it: the first start code (00 00 00 01 or 00 00 01,
// then an H.264 unit of type 1, 5, 6, 7, 8 or 9) from byte 4 on, at most 6 bytes before the end.
int64_t NextUnitByBytes(const std::vector<uint8_t>& d) {
  const auto header = [](uint8_t b) {
    const int type = b & 0x1F;
    return type == 1 || type == 5 || type == 6 || type == 7 || type == 8 || type == 9;
  };
  const auto start = [&](size_t i) {
    if (d.size() - i < 5) return false;
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1 && header(d[i + 4])) {
      return true;
    }
    return d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && header(d[i + 3]);
  };
  if (!start(0)) return static_cast<int64_t>(0x80000008u);
  for (size_t i = 4; i + 6 <= d.size(); ++i) {
    if (start(i)) return static_cast<int64_t>(i);
  }
  return static_cast<int64_t>(d.size());
}

}  // namespace

// The muxer's split of a frame into its units finds each unit where a byte-by-byte walk does:
// both start-code forms, a form that would begin before byte 4, a unit type that does not count,
// codes near the end, and frames of random bytes rich in zeros.
TEST(PsMuxUnits, TheNextUnitIsWhereAByteWalkFindsIt) {
  using Bytes = std::vector<uint8_t>;
  const Bytes head = {0, 0, 0, 1, 0x65};
  const auto frame = [&](const Bytes& tail) {
    Bytes f = head;
    f.insert(f.end(), tail.begin(), tail.end());
    return f;
  };
  const std::vector<Bytes> cases = {
      frame({}),
      frame({0, 0, 1, 0x41, 9, 9}),               // three-byte form at byte 5
      frame({9, 9, 0, 0, 0, 1, 0x41, 9, 9, 9}),   // four-byte form
      Bytes{0, 0, 1, 0x65, 0, 0, 1, 0x41, 9, 9},  // three-byte frame, code at byte 4
      Bytes{0, 0, 0, 1, 0, 0, 0, 1, 0x41, 9, 9},  // four-byte form at 4
      Bytes{0, 0, 1, 0x65, 0, 0, 0, 1, 0x41, 9},  // three-byte frame, four-byte code at 4
      Bytes{0, 0, 0, 1, 0x65, 9, 0, 0, 1, 0x41},  // three-byte code too near the end
      Bytes{0, 0, 0, 1, 0x65, 0, 0, 0, 1, 0x41},  // four-byte code too near the end
      frame({9, 0, 0, 1, 0x4E, 9, 9, 0, 0, 1, 0x41, 9, 9}),  // type 14 does not count
      frame({9, 0, 0, 0, 1, 0x67, 9}),  // four-byte code 6 from the end: the last one found
      frame({9, 0, 0, 1, 0x67, 9, 9}),  // three-byte code 6 from the end: found
      frame({9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 1, 0x67}),  // four-byte code 5 from the end: not
      Bytes{0, 0, 1, 0x41, 9, 9, 9, 9, 9},                // shorter than 10
      Bytes{1, 0, 1, 0x41, 9, 9, 9, 9, 9, 9, 9},          // no start code first
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    EXPECT_EQ(CZQPSMux::SplitterNalu(cases[c].data(), static_cast<uint32_t>(cases[c].size())),
              NextUnitByBytes(cases[c]))
        << "case " << c;
  }
  uint32_t seed = 84;
  const auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 24;
  };
  for (int round = 0; round < 20000; ++round) {
    Bytes f = head;
    const size_t size = next() % 48;
    for (size_t i = 0; i < size; ++i) {
      const uint32_t r = next();
      f.push_back(r < 128 ? 0 : r < 170 ? 1 : static_cast<uint8_t>(next()));
    }
    ASSERT_EQ(CZQPSMux::SplitterNalu(f.data(), static_cast<uint32_t>(f.size())), NextUnitByBytes(f))
        << "round " << round;
  }
}
