// The bridge's road through the port API alone, driven by a C harness: an
// x264 PS stream with its header repeated mid-way, then a different header
// and a TS stream (with data of kind 6 beside its pictures) on the same port.
// Every picture the display callback gets is ffmpeg's decode of its stream,
// with ffmpeg's size and stamps.
#include <gtest/gtest.h>
#include <qv_testing/ffmpeg_rtp.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <qv_testing/threads.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "manager_test_util.h"
#include "platform/audio_session.h"
#include "platform/dispatch_queue.h"
#include "playq7_api.h"
#include "playq7_bridge_harness.h"
#include "tools/h264dec/md5.h"

namespace {

using qv_testing::RunShell;
using qv_testing::ScratchDir;
using Bytes = std::vector<uint8_t>;

std::string Md5(const void* p, size_t n) {
  qv_tools::Md5 md5;
  md5.Update(static_cast<const uint8_t*>(p), n);
  return md5.HexDigest();
}

// What ffmpeg makes of a stream: each picture's MD5 and its stamp in ms.
struct Reference {
  std::vector<std::string> md5s;
  std::vector<int64_t> stamps_ms;
};

Reference Decode(const std::string& path, const ScratchDir& dir) {
  Reference ref;
  const std::string out = dir.File("ref.framemd5");
  if (RunShell("ffmpeg -nostdin -v error -y -i '" + path +
               "' -map 0:v -pix_fmt yuv420p -f framemd5 '" + out + "'")
          .status != 0) {
    return ref;
  }
  ref.md5s = qv_testing::Md5s(out);
  for (std::string& m : ref.md5s) m.erase(0, m.find_first_not_of(' '));
  const auto probe =
      RunShell("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 '" +
               path + "'");
  std::istringstream lines(probe.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ref.stamps_ms.push_back(std::llround(std::stod(line) * 1000));
  }
  return ref;
}

// Where each shown picture stands in `want` (want.size() for none), for a
// failure message.
std::string Places(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  std::string places =
      "shown " + std::to_string(got.size()) + " of " + std::to_string(want.size()) + ", at:";
  for (const std::string& g : got) {
    places += " " + std::to_string(std::find(want.begin(), want.end(), g) - want.begin());
  }
  return places;
}

// The names of the threads started since `before`, for a failure message.
std::string NewThreads(const std::set<int>& before) {
  std::string names;
  for (int id : qv_testing::ThreadIds()) {
    if (before.count(id) != 0) continue;
    std::string comm = qv_testing::ReadFile("/proc/self/task/" + std::to_string(id) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names += comm + " ";
  }
  return names;
}

Bytes Read(const std::string& path) {
  const std::string s = qv_testing::ReadFile(path);
  return Bytes(s.begin(), s.end());
}

// The CRC of MPEG-2 sections (polynomial 0x04C11DB7, no reflection).
uint32_t SectionCrc(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint32_t>(p[i]) << 24;
    for (int b = 0; b < 8; ++b) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// Where a TS packet's payload starts.
size_t PayloadAt(const uint8_t* packet) { return (packet[3] & 0x20) != 0 ? 5u + packet[4] : 4u; }

// The data of kind 6 a camera sends beside its pictures: one private frame after every fifth
// picture of a transport stream, each carried as the bridge's streams carry it (a private
// stream 0xBD in the map, a PES with the picture's time stamp, the 12-byte block header of kind
// 6 before the data). Returns the stream and, in `data`, each frame's data in order.
Bytes WithAdditions(const Bytes& ts, std::vector<Bytes>* data) {
  constexpr uint16_t kPid = 0x1FF0;
  Bytes out;
  uint16_t pmt_pid = 0xFFFF, video_pid = 0xFFFF;
  uint8_t cc = 0;
  size_t pictures = 0;
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    Bytes packet(ts.begin() + at, ts.begin() + at + 188);
    const uint16_t pid = static_cast<uint16_t>((packet[1] & 0x1F) << 8 | packet[2]);
    const bool start = (packet[1] & 0x40) != 0;
    const size_t o = PayloadAt(packet.data());
    if (pid == 0 && start && pmt_pid == 0xFFFF) {
      const size_t section = o + 1 + packet[o];
      pmt_pid = static_cast<uint16_t>((packet[section + 10] & 0x1F) << 8 | packet[section + 11]);
    } else if (pid == pmt_pid && start) {
      // The private stream joins the map's streams; the section's CRC follows it.
      const size_t section = o + 1 + packet[o];
      const size_t length = (packet[section + 1] & 0x0F) << 8 | packet[section + 2];
      const size_t end = section + 3 + length - 4;
      for (size_t e = section + 12 + ((packet[section + 10] & 0x0F) << 8 | packet[section + 11]);
           e + 5 <= end; e += 5 + ((packet[e + 3] & 0x0F) << 8 | packet[e + 4])) {
        if (packet[e] == 0x1B)
          video_pid = static_cast<uint16_t>((packet[e + 1] & 0x1F) << 8 | packet[e + 2]);
      }
      const uint8_t entry[5] = {0xBD, static_cast<uint8_t>(0xE0 | kPid >> 8),
                                static_cast<uint8_t>(kPid & 0xFF), 0xF0, 0x00};
      packet.insert(packet.begin() + static_cast<long>(end), entry, entry + 5);
      packet.resize(188);
      const size_t grown = length + 5;
      packet[section + 1] = static_cast<uint8_t>((packet[section + 1] & 0xF0) | grown >> 8);
      packet[section + 2] = static_cast<uint8_t>(grown & 0xFF);
      const uint32_t crc = SectionCrc(packet.data() + section, end + 5 - section);
      for (int i = 0; i < 4; ++i) packet[end + 5 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    }
    out.insert(out.end(), packet.begin(), packet.end());
    if (pid != video_pid || !start || pictures++ % 5 != 0) continue;
    // The picture's PES time stamp, for the private frame after it.
    const uint8_t* pts = packet.data() + o + 9;
    const uint8_t n = static_cast<uint8_t>(data->size());
    Bytes body = {'Q', 'V', 'A', n};
    body.resize(16, n);
    Bytes pes = {0, 0, 1, 0xBD, 0, 0, 0x80, 0x80, 5};
    pes.insert(pes.end(), pts, pts + 5);
    const uint8_t block[12] = {
        0, 6, 0, static_cast<uint8_t>((12 + body.size() - 4) / 4), 0, 0, 0x80, 0, 0, 0xFF, 0, 0};
    pes.insert(pes.end(), block, block + 12);
    pes.insert(pes.end(), body.begin(), body.end());
    pes[4] = static_cast<uint8_t>((pes.size() - 6) >> 8);
    pes[5] = static_cast<uint8_t>((pes.size() - 6) & 0xFF);
    // One packet, the room before the PES stuffed in its adaptation field.
    const size_t stuffing = 184 - pes.size();
    Bytes own = {0x47,
                 static_cast<uint8_t>(0x40 | kPid >> 8),
                 static_cast<uint8_t>(kPid & 0xFF),
                 static_cast<uint8_t>(0x30 | (cc++ & 0x0F)),
                 static_cast<uint8_t>(stuffing - 1),
                 0x00};
    own.resize(4 + stuffing, 0xFF);
    own.insert(own.end(), pes.begin(), pes.end());
    out.insert(out.end(), own.begin(), own.end());
    data->push_back(body);
  }
  return out;
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    QV_REQUIRE_PROGRAM("ffprobe");
    platform::MainQueue::Shared()->StartThread();  // the host's main loop
    const std::string es = dir_.File("v.264"), aac = dir_.File("a.aac");
    ps_path_ = dir_.File("first.ps");
    ts_path_ = dir_.File("second.ts");
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25:"
                       "duration=2 -c:v libx264 -preset ultrafast -bf 0 -g 25 -pix_fmt yuv420p "
                       "-x264-params scenecut=0 -f h264 '" +
                       es + "'")
                  .status,
              0);
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=48000:duration=2 "
                       "-c:a aac -ac 2 -f adts '" +
                       aac + "'")
                  .status,
              0);
    ASSERT_EQ(RunShell(std::string(PSMUX_PATH) + " '" + es + "' --audio '" + aac +
                       "' --quiet -o '" + ps_path_ + "'")
                  .status,
              0);
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=352x288:rate=25 "
                       "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -c:v libx264 "
                       "-preset veryfast -bf 0 -g 25 -c:a aac -ac 1 -b:a 64k -f mpegts '" +
                       ts_path_ + "'")
                  .status,
              0);
    ps_ = Read(ps_path_);
    ts_ = WithAdditions(Read(ts_path_), &ts_additions_);
    ASSERT_EQ(ts_additions_.size(), 10u) << "a private frame after every fifth picture";
    ASSERT_TRUE(qv_testing::WriteFile(ts_path_, std::string(ts_.begin(), ts_.end())));
    ps_ref_ = Decode(ps_path_, dir_);
    ts_ref_ = Decode(ts_path_, dir_);
    ASSERT_EQ(ps_ref_.md5s.size(), 50u);
    ASSERT_EQ(ts_ref_.md5s.size(), 50u);
  }
  void TearDown() override { platform::MainQueue::Shared()->StopThread(); }

  BridgeRun Run(int mode, int fast_steps, int pace_ms) {
    BridgeRun run{};
    run.mode = mode;
    run.fast_steps = fast_steps;
    run.pace_ms = pace_ms;
    run.block = 1400;
    run.wait_seconds = 60;
    run.first = {ps_header_.data(), ps_.data(), ps_.size(), ps_ref_.md5s.size()};
    run.second = {ts_header_.data(), ts_.data(), ts_.size(), ts_ref_.md5s.size()};
    EXPECT_EQ(bridge_run(&run), 1) << run.why;
    printf("%zu pictures, %zu before the new header\n", run.count, run.first_count);
    return run;
  }

  // A port in file-like mode on the PS stream, its display callback set, playing.
  void OpenPlaying(PLAYQ7_DISPLAY_CB callback, int32_t* port) {
    ASSERT_EQ(PlayQ7_GetPort(port), 1);
    ASSERT_EQ(PlayQ7_SetStreamOpenMode(*port, 1), 1);
    ASSERT_EQ(PlayQ7_SetDisplayCallBack(*port, callback), 1);
    ASSERT_EQ(PlayQ7_OpenStream(*port, ps_header_.data(), 40, 2097152), 1);
    ASSERT_EQ(PlayQ7_Play(*port, nullptr), 1);
  }

  // The addition-data callback, set before the first open, hears every datum of the new stream,
  // in order.
  void ExpectEveryAdditionAfterTheNewHeader(const BridgeRun& run) const {
    Bytes want;
    for (const Bytes& d : ts_additions_) want.insert(want.end(), d.begin(), d.end());
    EXPECT_EQ(run.additions_second, static_cast<int>(ts_additions_.size()));
    EXPECT_EQ(Bytes(run.addition_data, run.addition_data + run.addition_bytes), want);
  }

  ScratchDir dir_;
  std::string ps_path_, ts_path_;
  Bytes ps_, ts_;
  Bytes ps_header_ = mp_test::Header(2, 0x100, 0x2001, 2, 16, 48000);
  Bytes ts_header_ = mp_test::Header(3, 0x100, 0x2001, 1, 16, 48000);
  Reference ps_ref_, ts_ref_;
  std::vector<Bytes> ts_additions_;  // the TS's data of kind 6, in order
};

// Every picture of both streams: a live stream's last picture is complete
// once something follows it, the new header for the PS, the end of the input
// for the TS.
std::vector<std::string> Expected(const Reference& first, const Reference& second) {
  std::vector<std::string> want(first.md5s.begin(), first.md5s.end());
  want.insert(want.end(), second.md5s.begin(), second.md5s.end());
  return want;
}

// How many pictures lead with the first stream's size (the PS's last one is
// shown after its header went in).
size_t FirstShown(const BridgeRun& run) {
  size_t n = 0;
  while (n < run.count && run.pictures[n].width == 320) ++n;
  return n;
}

// Each picture: its stream's size, the port, and ffmpeg's stamp (relative to
// the stream's first picture, within a ms).
void CheckPictures(const BridgeRun& run, const Reference& first, const Reference& second,
                   size_t* from_second) {
  *from_second = 0;
  const size_t first_shown = FirstShown(run);
  for (size_t i = 0; i < run.count; ++i) {
    const BridgePicture& p = run.pictures[i];
    const bool is_first = i < first_shown;
    *from_second += is_first ? 0 : 1;
    EXPECT_EQ(p.width, is_first ? 320 : 352) << i;
    EXPECT_EQ(p.height, is_first ? 240 : 288) << i;
    EXPECT_EQ(p.port, run.port) << i;
    const Reference& ref = is_first ? first : second;
    const std::string md5 = Md5(p.data, p.size);
    const auto at = std::find(ref.md5s.begin(), ref.md5s.end(), md5);
    ASSERT_NE(at, ref.md5s.end()) << "picture " << i << " is none of ffmpeg's";
    const size_t k = static_cast<size_t>(at - ref.md5s.begin());
    const BridgePicture& base = run.pictures[is_first ? 0 : first_shown];
    const std::string base_md5 = Md5(base.data, base.size);
    const size_t k0 = static_cast<size_t>(std::find(ref.md5s.begin(), ref.md5s.end(), base_md5) -
                                          ref.md5s.begin());
    ASSERT_LT(k, ref.stamps_ms.size());
    ASSERT_LT(k0, ref.stamps_ms.size());
    EXPECT_NEAR(p.stamp - base.stamp, ref.stamps_ms[k] - ref.stamps_ms[k0], 1) << i;
  }
}

std::vector<std::string> Md5List(const BridgeRun& run) {
  std::vector<std::string> md5s;
  for (size_t i = 0; i < run.count; ++i)
    md5s.push_back(Md5(run.pictures[i].data, run.pictures[i].size));
  return md5s;
}

// File-like mode (1) lets no picture go: every one of both streams, in order
// (the old stream's last one too, held until the new header came); speed 2
// set before the new header is in force once the new stream plays.
TEST_F(Bridge, EveryPictureOfBothStreamsInOrderAndTheSettingsSurviveTheNewHeader) {
  BridgeRun run = Run(1, 1, 0);
  const std::vector<std::string> want = Expected(ps_ref_, ts_ref_);
  size_t from_second = 0;
  CheckPictures(run, ps_ref_, ts_ref_, &from_second);
  EXPECT_EQ(run.first_count, ps_ref_.md5s.size() - 1) << "the last waits for what follows";
  EXPECT_EQ(FirstShown(run), ps_ref_.md5s.size());
  EXPECT_EQ(from_second, ts_ref_.md5s.size());
  const std::vector<std::string> md5s = Md5List(run);
  EXPECT_EQ(md5s, want) << Places(md5s, want);
  EXPECT_EQ(run.fast_left_after, 6) << "speed 2 kept: 2 -> 4 -> ... -> 128";
  EXPECT_EQ(run.source_size_before, 2097152);
  EXPECT_EQ(run.source_size_after, 2097152);
  EXPECT_TRUE(run.display_ex_refused) << "the plain display callback is still set";
  ExpectEveryAdditionAfterTheNewHeader(run);
  bridge_free(&run);
}

// The bridge's own mode (0, real time) at the streams' pace: the pictures are
// ffmpeg's in order (a late one may be let go), the sound plays on after the
// new header, and closing the audio device deactivates the session the audio
// output set up. Run twice: the first sound of the process starts the
// output's process-wide threads, so the second run shows what a port leaves.
TEST_F(Bridge, RealTimeAtPaceKeepsOrderAndSoundAndTheAudioDeviceCloses) {
  BridgeRun first = Run(0, 0, 2000);
  bridge_free(&first);
  const std::set<int> threads_before = qv_testing::ThreadIds();
  BridgeRun run = Run(0, 0, 2000);
  const std::vector<std::string> want = Expected(ps_ref_, ts_ref_);
  size_t from_second = 0;
  CheckPictures(run, ps_ref_, ts_ref_, &from_second);
  const std::vector<std::string> md5s = Md5List(run);
  EXPECT_TRUE(mp_test::InOrderSubsequence(md5s, want)) << Places(md5s, want);
  EXPECT_GE(run.first_count, ps_ref_.md5s.size() / 2);
  EXPECT_GE(from_second, ts_ref_.md5s.size() / 2);
  EXPECT_EQ(run.source_size_after, 2097152);
  EXPECT_TRUE(run.display_ex_refused) << "the plain display callback is still set";
  EXPECT_GT(run.audio_first, 0u);
  EXPECT_GT(run.audio_second, 0u) << "the sound plays on after the new header";
  ExpectEveryAdditionAfterTheNewHeader(run);
  bridge_free(&run);
  EXPECT_TRUE(qv_testing::WaitForThreadsSince(threads_before))
      << "stop, close and free leave no thread: " << qv_testing::ThreadsStartedSince(threads_before)
      << " left: " << NewThreads(threads_before);

  EXPECT_EQ(m_bInitSessionFlag.load(), 1) << "the audio output set the session up";
  EXPECT_TRUE(platform::AudioSession::Shared().active());
  EXPECT_EQ(PlayQ7_CloseAudioDevice(run.port), 1);
  EXPECT_FALSE(platform::AudioSession::Shared().active());
  EXPECT_EQ(m_bInitSessionFlag.load(), 0);
  EXPECT_EQ(PlayQ7_CloseAudioDevice(run.port), 0) << "once";
}

// A pause or a frame step asked for from inside the display callback while
// the renderer's queue is full and the read thread waits for room in it: the
// call returns, playing on afterwards works, and no picture is lost (file-like
// mode shows every one, in order). The plain display callback carries no
// user pointer: one port at a time.
std::mutex g_seen_mu;
std::vector<std::string> g_seen;
// 1 pause, 2 one step forward, 3 one step forward by another thread while the callback waits
std::atomic<int> g_action{0};
std::atomic<int> g_action_result{-1};
std::atomic<bool> g_action_done{false};
std::atomic<int> g_action_error{0};
std::atomic<bool> g_picture_kept{true};  // the callback's picture outlived the action

std::atomic<bool> g_chroma_swapped{false};  // the display callback's pictures come as Y, V, U

// The MD5 of a picture as ffmpeg's framemd5 takes it (Y, U, V), from Y, V, U when `swapped`.
std::string PictureMd5(const char* buf, int32_t size, int32_t w, int32_t h, bool swapped) {
  if (!swapped) return Md5(buf, static_cast<size_t>(size));
  const size_t luma = static_cast<size_t>(w) * static_cast<size_t>(h);
  const size_t chroma = luma / 4;
  std::vector<char> planes(buf, buf + size);
  if (luma + 2 * chroma <= planes.size()) {
    std::swap_ranges(planes.begin() + luma, planes.begin() + luma + chroma,
                     planes.begin() + luma + chroma);
  }
  return Md5(planes.data(), planes.size());
}

void OnDisplayActing(int32_t port, char* buf, int32_t size, int32_t w, int32_t h, int32_t, int32_t,
                     void*) {
  if (buf == nullptr || size <= 0) return;
  size_t seen;
  const std::string md5 = PictureMd5(buf, size, w, h, g_chroma_swapped);
  {
    std::lock_guard<std::mutex> g(g_seen_mu);
    g_seen.push_back(md5);
    seen = g_seen.size();
  }
  // By the tenth picture the decoder, fed the whole stream, has filled the renderer's queue and
  // waits for room in it (the display goes at the stream's pace).
  if (seen < 10) return;
  const int action = g_action.exchange(0);
  if (action == 0) return;
  if (action == 1) {
    g_action_result = PlayQ7_Pause(port, 1);
  } else {
    // A slow decoder (a loaded host, a sanitizer) may not have filled the queue yet: a step
    // that finds no picture (error 31) is asked again while the callback waits.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      if (action == 3) {
        std::thread([port] { g_action_result = PlayQ7_OneByOne(port); }).join();
      } else {
        g_action_result = PlayQ7_OneByOne(port);
      }
      if (g_action_result == 1 || PlayQ7_GetLastError(port) != 31) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
  }
  g_action_error = PlayQ7_GetLastError(port);
  g_picture_kept = PictureMd5(buf, size, w, h, g_chroma_swapped) == md5;
  g_action_done = true;
}

using mp_test::ReturnsWithin;

// The pictures the callbacks saw, once there are `n` (or 50 s have passed).
std::vector<std::string> SeenOnceThereAre(size_t n) {
  ReturnsWithin("every picture", [n] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    for (;;) {
      {
        std::lock_guard<std::mutex> g(g_seen_mu);
        if (g_seen.size() >= n) return 1;
      }
      if (std::chrono::steady_clock::now() > end) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::lock_guard<std::mutex> g(g_seen_mu);
  return g_seen;
}

// On the display stand-in and on the real video display: both call back once the render step
// has let go of its locks.
struct DisplayCase {
  const char* name;
  bool video_display;
  // The real display hands the decoder's own YV12 buffers on (Y, V, U).
  bool chroma_swapped;
};

class BridgeDisplay : public Bridge, public ::testing::WithParamInterface<DisplayCase> {
 protected:
  void SetUp() override {
    Bridge::SetUp();
    PlayQ7UseVideoDisplay(GetParam().video_display);
    g_chroma_swapped = GetParam().chroma_swapped;
  }
  void TearDown() override {
    PlayQ7UseVideoDisplay(false);
    Bridge::TearDown();
  }
};

TEST_P(BridgeDisplay, PauseOrStepFromTheDisplayCallbackWithTheQueueFullReturnsAndLosesNothing) {
  const std::vector<std::string> want(ps_ref_.md5s.begin(), ps_ref_.md5s.end());
  for (int action : {1, 2, 3}) {
    SCOPED_TRACE(action == 1 ? "pause" : action == 2 ? "step" : "step by another thread");
    {
      std::lock_guard<std::mutex> g(g_seen_mu);
      g_seen.clear();
    }
    g_action_done = false;
    g_action_result = -1;
    g_picture_kept = true;
    g_action = action;
    int32_t port = -1;
    ASSERT_NO_FATAL_FAILURE(OpenPlaying(OnDisplayActing, &port));
    ASSERT_EQ(PlayQ7_PlaySound(port), 1);  // a step switches the sound off, under the read lock
    // The whole stream and its end at once: the source holds it all.
    ASSERT_EQ(PlayQ7_InputData(port, ps_.data(), static_cast<uint32_t>(ps_.size())), 1);
    ASSERT_EQ(PlayQ7_InputData(port, nullptr, 0), 1);
    // Meanwhile the host calls the same port from a thread of its own (its lock, then the
    // display's and the renderer's).
    std::atomic<bool> host_on{true};
    std::thread host([&] {
      std::vector<uint8_t> jpeg(1 << 20);
      while (host_on) {
        uint32_t length = 0;
        int32_t w = 0, h = 0;
        PlayQ7_SetDisplayCallBack(port, OnDisplayActing);
        PlayQ7_GetPictureSize(port, &w, &h);
        PlayQ7_GetJPEG(port, jpeg.data(), static_cast<uint32_t>(jpeg.size()), &length);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    ReturnsWithin("the call from the display callback", [] {
      while (!g_action_done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return 1;
    });
    EXPECT_EQ(g_action_result.load(), 1) << "error " << g_action_error.load();
    EXPECT_TRUE(g_picture_kept.load()) << "the picture the callback was given was replaced";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Playing on takes the read lock (the decode type): the read step let go of it.
    EXPECT_EQ(ReturnsWithin("PlayQ7_Play", [port] { return PlayQ7_Play(port, nullptr); }), 1);
    const std::vector<std::string> seen = SeenOnceThereAre(want.size());
    EXPECT_EQ(seen, want) << Places(seen, want);
    host_on = false;
    ReturnsWithin("the host's calls", [&] {
      host.join();
      return 1;
    });
    EXPECT_EQ(ReturnsWithin("PlayQ7_Stop", [port] { return PlayQ7_Stop(port); }), 1);
    EXPECT_EQ(PlayQ7_CloseStream(port), 1);
    EXPECT_EQ(PlayQ7_FreePort(port), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Displays, BridgeDisplay,
                         // The real display, with its default buffer, keeps the pictures it
                         // queued in the decoder's pool: paused, the decoder finds no free one.
                         ::testing::Values(DisplayCase{"StandIn", false, false},
                                           DisplayCase{"VideoDisplay", true, true}),
                         [](const ::testing::TestParamInfo<DisplayCase>& info) {
                           return std::string(info.param.name);
                         });

// A pause from a host thread while the display callback calls the same port: the pause waits
// for the callback under the port lock, and the callback's call gives up instead of waiting for
// that lock, so the pause does not run into its 1 s bound.
std::atomic<int> g_pause_stage{0};  // 1: a callback is under way, 2: the host pauses

void OnDisplayCallingItsPort(int32_t port, char* buf, int32_t size, int32_t, int32_t, int32_t,
                             int32_t, void*) {
  if (buf == nullptr || size <= 0) return;
  int idle = 0;
  if (!g_pause_stage.compare_exchange_strong(idle, 1)) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (g_pause_stage.load() != 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Long enough for the pause to take the port lock and wait for this callback.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int32_t w = 0, h = 0;
  PlayQ7_GetPictureSize(port, &w, &h);
}

TEST_F(Bridge, APauseFromTheHostWhileTheDisplayCallbackCallsItsPortReturnsSoon) {
  g_pause_stage = 0;
  int32_t port = -1;
  ASSERT_NO_FATAL_FAILURE(OpenPlaying(OnDisplayCallingItsPort, &port));
  ASSERT_EQ(PlayQ7_InputData(port, ps_.data(), static_cast<uint32_t>(ps_.size())), 1);
  ASSERT_EQ(PlayQ7_InputData(port, nullptr, 0), 1);
  ASSERT_TRUE(mp_test::WaitUntil([] { return g_pause_stage.load() == 1; }, 30))
      << "no picture reached the display callback";
  const auto start = std::chrono::steady_clock::now();
  g_pause_stage = 2;
  EXPECT_EQ(ReturnsWithin("PlayQ7_Pause", [port] { return PlayQ7_Pause(port, 1); }), 1);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  printf("the pause took %lld ms\n", static_cast<long long>(took));
  // The callback's own 100 ms, and room for a loaded host; waiting for it to give up takes 1 s.
  EXPECT_LT(took, 700);
  EXPECT_EQ(ReturnsWithin("PlayQ7_Stop", [port] { return PlayQ7_Stop(port); }), 1);
  EXPECT_EQ(PlayQ7_CloseStream(port), 1);
  EXPECT_EQ(PlayQ7_FreePort(port), 1);
}

// A resume from the host while a decode callback calls its port: the call waits for the port
// lock and is made; only a pause gives such calls up. The port lock is held meanwhile by a pause
// from the display callback, which waits (bounded) for the read step the decode callback is in.
std::atomic<int> g_resume_stage{0};  // 1: a decode callback waits, 2: the display pauses,
                                     // 3: the host resumes, 4: the call is made
std::atomic<int> g_resume_call{-1};  // what the decode callback's call answered
std::atomic<int> g_resume_shown{0};
std::atomic<int> g_resume_decoded{0};

void OnDecodeWhileResumed(int32_t port, char* buf, int32_t size, FRAME_INFO* info, void*, void*) {
  if (buf == nullptr || size <= 0 || info == nullptr || info->nType == 101) return;
  // Waits once pictures are queued ahead of the display, so that one is shown meanwhile.
  const int decoded = ++g_resume_decoded;
  int idle = 0;
  if (g_resume_shown.load() == 0 || decoded < g_resume_shown.load() + 3 ||
      !g_resume_stage.compare_exchange_strong(idle, 1)) {
    return;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (g_resume_stage.load() != 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The host's resume is waiting for the port lock by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int32_t w = 0, h = 0;
  g_resume_call = PlayQ7_GetPictureSize(port, &w, &h);
  g_resume_stage = 4;
}

void OnDisplayPausing(int32_t port, char* buf, int32_t size, int32_t, int32_t, int32_t, int32_t,
                      void*) {
  if (buf == nullptr || size <= 0) return;
  ++g_resume_shown;
  int waiting = 1;
  if (g_resume_stage.compare_exchange_strong(waiting, 2)) PlayQ7_Pause(port, 1);
}

TEST_F(Bridge, AResumeFromTheHostLetsACallbacksCallToItsPortThrough) {
  g_resume_stage = 0;
  g_resume_call = -1;
  g_resume_shown = 0;
  g_resume_decoded = 0;
  int32_t port = -1;
  ASSERT_EQ(PlayQ7_GetPort(&port), 1);
  ASSERT_EQ(PlayQ7_SetStreamOpenMode(port, 1), 1);
  ASSERT_EQ(PlayQ7_SetDisplayCallBack(port, OnDisplayPausing), 1);
  ASSERT_EQ(PlayQ7_SetDecCallBackMend(port, OnDecodeWhileResumed, nullptr), 1);
  ASSERT_EQ(PlayQ7_OpenStream(port, ps_header_.data(), 40, 2097152), 1);
  ASSERT_EQ(PlayQ7_Play(port, nullptr), 1);
  ASSERT_EQ(PlayQ7_InputData(port, ps_.data(), static_cast<uint32_t>(ps_.size())), 1);
  ASSERT_EQ(PlayQ7_InputData(port, nullptr, 0), 1);
  ASSERT_TRUE(mp_test::WaitUntil([] { return g_resume_stage.load() == 2; }, 30))
      << "no display callback came while a decode callback waited";
  // Long enough for the display callback's pause to take the port lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::atomic<int> resumed{-1};
  std::thread host([&] { resumed = PlayQ7_Pause(port, 0); });
  g_resume_stage = 3;
  const bool called = mp_test::WaitUntil([] { return g_resume_stage.load() == 4; }, 30);
  ReturnsWithin("the host's resume", [&] {
    host.join();
    return 1;
  });
  ASSERT_TRUE(called) << "the decode callback's call did not return";
  EXPECT_EQ(g_resume_call.load(), 1) << "the callback's call was given up during a resume";
  EXPECT_EQ(resumed.load(), 1);
  EXPECT_EQ(ReturnsWithin("PlayQ7_Stop", [port] { return PlayQ7_Stop(port); }), 1);
  EXPECT_EQ(PlayQ7_CloseStream(port), 1);
  EXPECT_EQ(PlayQ7_FreePort(port), 1);
}

// A decode callback that asks its own port for the picture size, while the host calls the port
// from a thread of its own (its lock, then what the callbacks read): the calls return and every
// picture reaches the callback, in order.
void OnDecodeAsking(int32_t port, char* buf, int32_t size, FRAME_INFO* info, void*, void*) {
  if (buf == nullptr || size <= 0 || info == nullptr || info->nType == 101) return;
  // Long enough for the host's call to come in between.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  int32_t w = 0, h = 0;
  PlayQ7_GetPictureSize(port, &w, &h);
  const std::string md5 = PictureMd5(buf, size, info->nWidth, info->nHeight, true);
  std::lock_guard<std::mutex> g(g_seen_mu);
  g_seen.push_back(md5);
}

TEST_F(Bridge, ADecodeCallbackCallsItsPortWhileTheHostCallsItToo) {
  const std::vector<std::string> want(ps_ref_.md5s.begin(), ps_ref_.md5s.end());
  {
    std::lock_guard<std::mutex> g(g_seen_mu);
    g_seen.clear();
  }
  int32_t port = -1;
  ASSERT_EQ(PlayQ7_GetPort(&port), 1);
  ASSERT_EQ(PlayQ7_SetStreamOpenMode(port, 1), 1);
  ASSERT_EQ(PlayQ7_OpenStream(port, ps_header_.data(), 40, 2097152), 1);
  ASSERT_EQ(PlayQ7_SetDecCallBackMend(port, OnDecodeAsking, nullptr), 1);
  ASSERT_EQ(PlayQ7_Play(port, nullptr), 1);
  ASSERT_EQ(PlayQ7_InputData(port, ps_.data(), static_cast<uint32_t>(ps_.size())), 1);
  ASSERT_EQ(PlayQ7_InputData(port, nullptr, 0), 1);
  std::atomic<bool> host_on{true};
  std::thread host([&] {
    while (host_on) {
      PlayQ7_SetDisplayCallBack(port, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const std::vector<std::string> seen = SeenOnceThereAre(want.size());
  host_on = false;
  ReturnsWithin("the host's calls", [&] {
    host.join();
    return 1;
  });
  EXPECT_EQ(seen, want) << Places(seen, want);
  EXPECT_EQ(ReturnsWithin("PlayQ7_Stop", [port] { return PlayQ7_Stop(port); }), 1);
  EXPECT_EQ(PlayQ7_CloseStream(port), 1);
  EXPECT_EQ(PlayQ7_FreePort(port), 1);
}

}  // namespace
