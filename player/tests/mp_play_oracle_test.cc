// Real streams made at test time by ffmpeg and x264 played through the
// handle API alone (plain handles, the stand-in decoder and renderer
// modules): every picture shown is judged against ffmpeg's own decode.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <qv_testing/ffmpeg_rtp.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager_test_util.h"
#include "module_doubles.h"
#include "mp_api.h"
#include "mp_manager.h"
#include "tools/h264dec/md5.h"

namespace {

using qv_testing::RunShell;
using qv_testing::ScratchDir;
using Bytes = std::vector<uint8_t>;

Bytes ReadBytes(const std::string& path) {
  const std::string s = qv_testing::ReadFile(path);
  return Bytes(s.begin(), s.end());
}

std::string Md5(const uint8_t* p, size_t n) {
  qv_tools::Md5 md5;
  md5.Update(p, n);
  return md5.HexDigest();
}

// ffmpeg's pictures of the file's video, in display order.
std::vector<std::string> FfmpegMd5s(const std::string& input, const ScratchDir& dir) {
  const std::string out = dir.File("ref.framemd5");
  if (RunShell("ffmpeg -nostdin -v error -y " + input + " -map 0:v -pix_fmt yuv420p -f framemd5 '" +
               out + "'")
          .status != 0) {
    return {};
  }
  std::vector<std::string> md5s = qv_testing::Md5s(out);
  for (std::string& m : md5s) m.erase(0, m.find_first_not_of(' '));
  return md5s;
}

// Where two picture lists part.
std::string FirstDifference(const std::vector<std::string>& got,
                            const std::vector<std::string>& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  if (i == got.size() && i == want.size()) return "";
  return "shown " + std::to_string(got.size()) + " of " + std::to_string(want.size()) +
         ", first difference at " + std::to_string(i);
}

// A player handle that records what it shows.
class Player {
 public:
  explicit Player(int mode) {
    EXPECT_EQ(MP_CreateHandle(&h_, 1, 0), MP_NOERROR);
    _MP_STREAM_PARA_ para{1, static_cast<uint32_t>(mode)};
    EXPECT_EQ(MP_SetStreamMode(h_, &para), MP_NOERROR);
    EXPECT_EQ(MP_RegisterDisplayCB(h_, OnDisplay, this, 0, 0), MP_NOERROR);
    EXPECT_EQ(MP_RegisterPlayEndCB(h_, OnEnd, this), MP_NOERROR);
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
  size_t shown() {
    std::lock_guard<std::mutex> l(mu_);
    return md5s_.size();
  }
  // The record of each picture shown: stamp, frame number and size.
  struct Frame {
    uint32_t stamp, number, width, height;
  };
  std::vector<Frame> frames() {
    std::lock_guard<std::mutex> l(mu_);
    return frames_;
  }
  int ends() const { return ends_; }

  // Feeds `data` in blocks, retrying a block the full source refuses.
  void Feed(const Bytes& data, size_t block, const std::function<void(size_t)>& pace = {}) {
    for (size_t at = 0; at < data.size(); at += block) {
      if (pace) pace(at);
      const size_t n = std::min(block, data.size() - at);
      _MP_STREAM_DATA_ d{0, static_cast<uint32_t>(n), const_cast<uint8_t*>(data.data() + at)};
      for (int tries = 0; tries < 20000; ++tries) {
        const int r = MP_InputData(h_, &d, 0);
        if (r != static_cast<int>(0x80000007)) {
          EXPECT_EQ(r, MP_NOERROR) << at;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }

  // Opens a stream by its media header and plays it.
  void Start(Bytes header) {
    _MP_STREAM_DATA_ open{0, 40, header.data()};
    ASSERT_EQ(MP_OpenStream(h_, &open), MP_NOERROR);
    ASSERT_EQ(MP_Play(h_), MP_NOERROR);
  }

  void End() {
    _MP_STREAM_DATA_ end{0, 0, nullptr};
    EXPECT_EQ(MP_InputData(h_, &end, 0), MP_NOERROR);
  }

 private:
  static void OnDisplay(void*, _MP_FRAME_INFO_* info, void* user, int) {
    Player* p = static_cast<Player*>(user);
    const uint32_t w = info->nWidth, h = info->nHeight;
    const size_t size = static_cast<size_t>(w) * h + 2 * ((w / 2) * (h / 2));
    ASSERT_EQ(info->nKind, 3u);
    ASSERT_EQ(info->nDataLength, size);
    std::lock_guard<std::mutex> l(p->mu_);
    p->md5s_.push_back(Md5(info->pData, info->nDataLength));
    p->frames_.push_back({info->nTimeStamp, info->nFrameNum, w, h});
  }
  static void OnEnd(void*, void* user, int) { ++static_cast<Player*>(user)->ends_; }

  void* h_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> md5s_;
  std::vector<Frame> frames_;
  std::atomic<int> ends_{0};
};

// The largest video presentation time (ms) that begins in a block of TS
// packets, or -1.
int64_t LastVideoPts(const Bytes& ts, size_t at, size_t n, int pid) {
  int64_t last = -1;
  for (size_t p = at - at % 188; p + 188 <= at + n && p + 188 <= ts.size(); p += 188) {
    const uint8_t* k = &ts[p];
    if (k[0] != 0x47 || (k[1] & 0x40) == 0 || (((k[1] & 0x1F) << 8) | k[2]) != pid) continue;
    size_t o = 4;
    if (k[3] & 0x20) o += 1 + k[4];
    if (o + 14 > 188 || k[o] != 0 || k[o + 1] != 0 || k[o + 2] != 1 || (k[o + 7] & 0x80) == 0) {
      continue;
    }
    const uint8_t* t = k + o + 9;
    const int64_t pts = (static_cast<int64_t>(t[0] & 0x0E) << 29) | (t[1] << 22) |
                        ((t[2] & 0xFE) << 14) | (t[3] << 7) | (t[4] >> 1);
    last = std::max(last, pts / 90);
  }
  return last;
}

class PlayOracle : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_PROGRAM("ffmpeg"); }
  // A clip in `format` sent by ffmpeg's RTP with its session description, played through
  // MP_OpenStreamAdvanced: every picture as ffmpeg decodes the clip.
  void PlaySessionDescribedRtp(const std::string& format);

  // Two seconds of x264 video (a key frame a second; no B pictures: the
  // decoder leaves non-reference B pictures unfiltered by default) with a tone
  // in a container ffmpeg writes: AAC in a TS, MPEG audio in a PS (ffmpeg's
  // PS muxer takes no AAC).
  std::string Make(const std::string& format, const std::string& audio, const std::string& name,
                   int seconds = 2, const std::string& size = "320x240") {
    const std::string out = dir_.File(name);
    EXPECT_EQ(
        RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size +
                 ":rate=25 "
                 "-f lavfi -i sine=frequency=440:sample_rate=48000 -t " +
                 std::to_string(seconds) + " -c:v libx264 -preset veryfast -bf 0 -g 25 -c:a " +
                 audio + " -ac 1 -b:a 64k -f " + format + " '" + out + "'")
            .status,
        0);
    return out;
  }

  // Plays `path` in real time at the pace of its video stamps: every
  // picture once, in order, as ffmpeg decodes it. With `judge_pace`, the
  // median interval between the pictures shown is within 0.9-1.1x of the
  // stream's (40 ms) and the run from the first to the last within
  // 0.95-1.05x of their stamps' span.
  void PlayAtPace(const std::string& path, const Bytes& header, int video_pid, size_t pictures = 50,
                  bool judge_pace = false, int64_t lead_from = -1) {
    const Bytes data = ReadBytes(path);
    const std::vector<std::string> ref = FfmpegMd5s("-i '" + path + "'", dir_);
    ASSERT_EQ(ref.size(), pictures);
    Player p(0);
    _MP_STREAM_DATA_ open{0, 40, const_cast<uint8_t*>(header.data())};
    ASSERT_EQ(MP_OpenStream(p.h(), &open), MP_NOERROR);
    ASSERT_EQ(MP_Play(p.h()), MP_NOERROR);
    const auto start = std::chrono::steady_clock::now();
    int64_t first = -1;
    p.Feed(data, 4096, [&](size_t at) {
      const int64_t pts = video_pid > 0 ? LastVideoPts(data, at, 4096, video_pid) : -1;
      if (pts >= 0 && first < 0) first = pts;
      const int64_t span = static_cast<int64_t>(pictures) * 40;
      const int64_t t = pts >= 0 ? pts - first : static_cast<int64_t>(at) * span / data.size();
      // From `lead_from` on the feeder runs 400 ms ahead (before it, on time).
      const int64_t due = lead_from < 0 ? t - 200 : t < lead_from ? t : t - 400;
      std::this_thread::sleep_until(start + std::chrono::milliseconds(due));
    });
    p.End();
    EXPECT_TRUE(mp_test::WaitUntil([&] { return p.ends() > 0; }, 30));
    const std::vector<std::string> shown = p.md5s();
    EXPECT_TRUE(mp_test::InOrderSubsequence(shown, ref)) << FirstDifference(shown, ref);
    EXPECT_GE(shown.size(), ref.size() / 2) << FirstDifference(shown, ref);
    EXPECT_EQ(shown.back(), ref.back()) << "the last picture";
    const std::vector<MPShownFrame> s =
        MPDoubleShownFrames(static_cast<CMPManager*>(p.h())->renderer());
    ASSERT_GE(s.size(), 2u);
    // The clock brings a picture no nearer to the one before it than their stamps at its speed:
    // a catch-up that did so would make the queued pictures late at once, and they would be
    // thrown. Computed due times, which load does not move (2 ms for rounding).
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i].due_us == 0 || s[i - 1].due_us == 0 || s[i].clock_speed <= 0) continue;
      const double apart = (s[i].due_us - s[i - 1].due_us) / 1000.0;
      const double stamps = static_cast<double>(s[i].stamp - s[i - 1].stamp) / s[i].clock_speed;
      EXPECT_GE(apart, stamps - 2)
          << "stamp " << s[i].stamp << " after " << s[i - 1].stamp << " at " << s[i].clock_speed;
    }
    if (!judge_pace) return;
    std::vector<double> intervals;
    for (size_t i = 1; i < s.size(); ++i) {
      intervals.push_back((s[i].at_us - s[i - 1].at_us) / 1000.0);
    }
    std::sort(intervals.begin(), intervals.end());
    const double median = intervals[intervals.size() / 2];
    EXPECT_GE(median, 0.9 * 40);
    EXPECT_LE(median, 1.1 * 40);
    const double run = (s.back().at_us - s.front().at_us) / 1000.0;
    const double stamps = s.back().stamp - s.front().stamp;
    EXPECT_GE(run, 0.95 * stamps);
    EXPECT_LE(run, 1.05 * stamps);
  }

  ScratchDir dir_;
};

TEST_F(PlayOracle, TransportStreamAtItsPaceShowsFfmpegsPicturesInOrder) {
  PlayAtPace(Make("mpegts", "aac", "stream.ts"), mp_test::Header(3, 0x100, 0x2001, 1, 16, 48000),
             0x100);
}

// On time for 2 s, then 400 ms ahead: the queue grows long far from the clock's start and the
// catch-up begins there. The pictures queued early keep their due times and are not thrown for
// a lateness the catch-up made.
TEST_F(PlayOracle, ACatchUpStartingLateInAStreamKeepsTheQueuedPicturesOnTime) {
  PlayAtPace(Make("mpegts", "aac", "ahead.ts", 4), mp_test::Header(3, 0x100, 0x2001, 1, 16, 48000),
             0x100, 100, false, 2000);
}

// A PS (ffmpeg's own muxer takes no AAC: x264's stream and ffmpeg's AAC put in a PS by the
// project's mux tool), paced by its place in the file.
TEST_F(PlayOracle, ProgramStreamAtItsPaceShowsFfmpegsPicturesInOrder) {
  const std::string video = dir_.File("ps.264"), audio = dir_.File("ps.aac");
  const std::string ps = dir_.File("stream.ps");
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 "
                     "-c:v libx264 -preset veryfast -bf 0 -g 25 -f h264 '" +
                     video + "'")
                .status,
            0);
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=48000:duration=2 "
                     "-c:a aac -ac 1 -f adts '" +
                     audio + "'")
                .status,
            0);
  ASSERT_EQ(RunShell(std::string(PSMUX_PATH) + " '" + video + "' --audio '" + audio +
                     "' --quiet -o '" + ps + "'")
                .status,
            0);
  PlayAtPace(ps, mp_test::Header(2, 0x100, 0x2001, 1, 16, 48000), 0);
}

// Sound is off unless asked for: the stream's audio must not fill the renderer's queue,
// which nobody plays, and hold the video back (it stopped after about five seconds). Over its
// 8 s the pictures keep the stream's pace; the catch-up of the feeder's 200 ms lead at 1.1x
// takes about 2 s of it (on a 2 s stream the run is 0.94x of the stamps' span).
TEST_F(PlayOracle, ALiveStreamWithItsSoundOffPlaysToItsEnd) {
  PlayAtPace(Make("mpegts", "aac", "long.ts", 8), mp_test::Header(3, 0x100, 0x2001, 1, 16, 48000),
             0x100, 200, true);
}

TEST_F(PlayOracle, FileLikeStreamEndsOnceAfterTheLastPicture) {
  const std::string ps_path = Make("mpegts", "aac", "file_like.ts");
  const Bytes ts = ReadBytes(ps_path);
  const std::vector<std::string> ref = FfmpegMd5s("-i '" + ps_path + "'", dir_);
  ASSERT_EQ(ref.size(), 50u);
  Player p(1);
  p.Start(mp_test::Header(3, 0x100, 0x2001, 1, 16, 48000));
  p.Feed(ts, 4096);
  p.End();
  EXPECT_TRUE(mp_test::WaitUntil([&] { return p.ends() > 0; }, 30));
  EXPECT_EQ(FirstDifference(p.md5s(), ref), "");
  EXPECT_EQ(p.ends(), 1);
  uint32_t left = 0;
  EXPECT_EQ(MP_GetBufferValue(p.h(), 1, &left, 0), MP_NOERROR);
  EXPECT_EQ(left, 0xFFFFFFFFu) << "everything has been played";
}

TEST_F(PlayOracle, EightHandlesPlayAtOnce) {
  const std::string path = Make("mpegts", "aac", "shared.ts");
  const Bytes ts = ReadBytes(path);
  const std::vector<std::string> ref = FfmpegMd5s("-i '" + path + "'", dir_);
  ASSERT_EQ(ref.size(), 50u);
  std::vector<std::unique_ptr<Player>> players;
  for (int i = 0; i < 8; ++i) {
    players.push_back(std::make_unique<Player>(1));
    Bytes header = mp_test::Header(3, 0x100, 0x2001, 1, 16, 48000);
    _MP_STREAM_DATA_ open{0, 40, header.data()};
    ASSERT_EQ(MP_OpenStream(players.back()->h(), &open), MP_NOERROR);
    ASSERT_EQ(MP_Play(players.back()->h()), MP_NOERROR);
  }
  std::vector<std::thread> feeders;
  for (auto& p : players) {
    feeders.emplace_back([&ts, q = p.get()] {
      q->Feed(ts, 4096);
      q->End();
    });
  }
  for (std::thread& t : feeders) t.join();
  for (auto& p : players) {
    EXPECT_TRUE(mp_test::WaitUntil([&] { return p->ends() > 0; }, 60));
    EXPECT_EQ(FirstDifference(p->md5s(), ref), "");
  }
}

// Pass-through decodes no frame: the stream (320x180, coded 320x192 with a crop) is still
// probed, and every frame reaches the display once and in order with its own stamp (as ffprobe
// reads them) as the fixed picture labelled with its place in the stream.
TEST_F(PlayOracle, PassThroughHandsEveryFrameOnInOrderWithItsStampAndDecodesNothing) {
  QV_REQUIRE_PROGRAM("ffprobe");
  const std::string path = Make("mpegts", "aac", "pass.ts", 2, "320x180");
  const qv_testing::CommandResult probe = RunShell(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 '" + path + "'");
  ASSERT_EQ(probe.status, 0);
  std::vector<int64_t> pts;
  for (size_t at = 0; at < probe.out.size();) {
    const size_t end = probe.out.find('\n', at);
    const std::string line = probe.out.substr(at, end - at);
    if (!line.empty()) pts.push_back(std::stoll(line));
    at = end == std::string::npos ? probe.out.size() : end + 1;
  }
  ASSERT_EQ(pts.size(), 50u);
  struct PassThrough {
    PassThrough() { MPDoubleSetPassThrough(true); }
    ~PassThrough() { MPDoubleSetPassThrough(false); }
  } pass_through;
  Player p(1);
  p.Start(mp_test::Header(3, 0x100, 0x2001, 1, 16, 48000));
  p.Feed(ReadBytes(path), 4096);
  p.End();
  EXPECT_TRUE(mp_test::WaitUntil([&] { return p.ends() > 0; }, 30));
  EXPECT_EQ(p.ends(), 1);
  const std::vector<Player::Frame> frames = p.frames();
  const std::vector<std::string> md5s = p.md5s();
  ASSERT_EQ(frames.size(), pts.size());
  Bytes fixed(320 * 180, kMPPassThroughLuma);
  fixed.resize(320 * 180 * 3 / 2, kMPPassThroughChroma);
  for (uint32_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].stamp - frames[0].stamp, (pts[i] - pts[0]) / 90);
    EXPECT_EQ(frames[i].number - frames[0].number, i);
    EXPECT_EQ(frames[i].width, 320u);
    EXPECT_EQ(frames[i].height, 180u);
    memcpy(fixed.data(), &i, sizeof i);  // little endian, as this machine
    EXPECT_EQ(md5s[i], Md5(fixed.data(), fixed.size()));
  }
  // The picture last shown is kept apart from the queue's buffers, which later frames reuse.
  ASSERT_EQ(MP_RefreshPlay(p.h(), 0), MP_NOERROR);
  ASSERT_EQ(p.md5s().size(), frames.size() + 1);
  EXPECT_EQ(p.md5s().back(), md5s.back());
}

// An MP4 (its index first) fed as a stream in blocks plays every picture as ffmpeg decodes it
// and ends once, opened by its media header or without one. Without one, once the collected
// bytes are inspected as MP4 the stream opens by the header made of them (system 5, H.264, AAC
// at the tone's rate) and the collected bytes (the index among them) are played first. Its sound,
// off, does not keep it from ending.
TEST_F(PlayOracle, Mp4FedInBlocksPlaysFfmpegsPicturesWithOrWithoutAHeader) {
  const std::string path = dir_.File("stream.mp4");
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f "
                     "lavfi -i sine=sample_rate=48000 -t 2 -c:v libx264 -preset veryfast -bf 0 "
                     "-g 25 -c:a aac -ac 1 -movflags +faststart '" +
                     path + "'")
                .status,
            0);
  const std::vector<std::string> ref = FfmpegMd5s("-i '" + path + "'", dir_);
  ASSERT_EQ(ref.size(), 50u);
  // Without a header also into a source buffer smaller than the bytes collected by the time the
  // MP4 is recognised (its first 64 KiB block): they are all played all the same.
  const struct {
    bool with_header;
    uint32_t block, source_buffer;
  } cases[] = {{false, 4096, 0}, {true, 4096, 0}, {false, 65536, 51200}};
  for (const auto& [with_header, block, source_buffer] : cases) {
    SCOPED_TRACE(std::string(with_header ? "opened by its header" : "opened without a header") +
                 ", blocks of " + std::to_string(block));
    Player p(1);
    char head[40];
    if (source_buffer != 0) {
      ASSERT_EQ(MP_SetBufferValue(p.h(), static_cast<_MP_BUFFER_>(0), source_buffer, 0),
                MP_NOERROR);
    }
    if (with_header) {
      p.Start(mp_test::Header(5, 0x100, 0x2001, 1, 16, 48000));
    } else {
      _MP_STREAM_DATA_ none{0, 0, nullptr};
      ASSERT_EQ(MP_OpenStream(p.h(), &none), MP_NOERROR);
      EXPECT_NE(MP_GetHeadBuf(p.h(), head), MP_NOERROR) << "nothing inspected yet";
    }
    // Fed slower than it is read, so that blocks end inside samples.
    p.Feed(ReadBytes(path), block,
           [](size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    ASSERT_EQ(MP_GetHeadBuf(p.h(), head), MP_NOERROR);
    const std::vector<uint8_t> want = mp_test::Header(5, 0x100, 0x2001);
    EXPECT_EQ(memcmp(head, want.data(), 14), 0);
    uint32_t rate = 0;
    memcpy(&rate, head + 16, 4);
    EXPECT_EQ(rate, 48000u);
    p.End();
    EXPECT_TRUE(mp_test::WaitUntil([&] { return p.ends() > 0; }, 30)) << "the end is reported";
    EXPECT_EQ(FirstDifference(p.md5s(), ref), "");
    EXPECT_EQ(p.ends(), 1);
  }
}

// Without a header, an MP4 larger than the bytes collected before it opens, into the smallest
// source buffer: the collection (1 MiB, or all 2 MiB with the rest of the block past it) goes in
// while the stream plays at its own pace, some seconds of it, and every picture of ffmpeg's shows.
TEST_F(PlayOracle, AHeaderlessMp4CollectedBeyondTheSourceBufferPlaysWhole) {
  const std::string path = dir_.File("big.mp4");
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f "
                     "lavfi -i sine=sample_rate=48000 -t 10 -c:v libx264 -preset veryfast -bf 0 "
                     "-g 25 -b:v 2500k -minrate 2500k -maxrate 2500k -bufsize 500k -c:a aac -ac 1 "
                     "-movflags +faststart '" +
                     path + "'")
                .status,
            0);
  const Bytes mp4 = ReadBytes(path);
  ASSERT_GT(mp4.size(), CMPManager::kProbeSize + 65536) << "a rest past the collection";
  const std::vector<std::string> ref = FfmpegMd5s("-i '" + path + "'", dir_);
  ASSERT_EQ(ref.size(), 250u);
  for (const size_t first : {size_t{1} << 20, mp4.size()}) {
    SCOPED_TRACE("a first block of " + std::to_string(first));
    Player p(1);
    ASSERT_EQ(MP_SetBufferValue(p.h(), static_cast<_MP_BUFFER_>(0), 51200, 0), MP_NOERROR);
    _MP_STREAM_DATA_ none{0, 0, nullptr};
    ASSERT_EQ(MP_OpenStream(p.h(), &none), MP_NOERROR);
    p.Feed(Bytes(mp4.begin(), mp4.begin() + first), first);
    p.Feed(Bytes(mp4.begin() + first, mp4.end()), 32768);  // blocks the source buffer holds
    p.End();
    EXPECT_TRUE(mp_test::WaitUntil([&] { return p.ends() > 0; }, 60)) << "the end is reported";
    EXPECT_EQ(FirstDifference(p.md5s(), ref), "");
    EXPECT_EQ(p.ends(), 1);
  }
}

// Paused, a handle shows nothing until play resumes; speeds 2, 4 and -2 (half) scale the
// intervals between the pictures shown by 1/2, 1/4 and 2, and the pictures shown are ffmpeg's,
// once each and in order (a picture late at speed 2 or 4 may be let go). The median interval is
// held within 25 %: on a quiet machine it is within 1 %, with six runs at once and a load of 15
// a speed of 4 showed 11.3 ms for 10; a speed not applied is off by half or more.
TEST_F(PlayOracle, PauseShowsNothingAndSpeedsScaleTheShownIntervals) {
  const std::string path = Make("mpegts", "aac", "speeds.ts", 4);
  const Bytes ts = ReadBytes(path);
  const std::vector<std::string> ref = FfmpegMd5s("-i '" + path + "'", dir_);
  ASSERT_EQ(ref.size(), 100u);
  for (int code : {2, 4, -2}) {
    SCOPED_TRACE(code);
    Player p(1);
    p.Start(mp_test::Header(3, 0x100, 0x2001, 1, 16, 48000));
    ASSERT_EQ(MP_SetPlaySpeed(p.h(), code), MP_NOERROR);
    std::thread feeder([&] {
      p.Feed(ts, 4096);
      p.End();
    });
    EXPECT_TRUE(mp_test::WaitUntil([&] { return p.shown() >= 60; }, 60));
    EXPECT_EQ(MP_Pause(p.h(), 1), MP_NOERROR);
    const size_t paused = p.shown();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(p.shown(), paused) << "shown while paused";
    EXPECT_EQ(MP_Pause(p.h(), 0), MP_NOERROR);
    EXPECT_TRUE(mp_test::WaitUntil([&] { return p.ends() > 0; }, 60));
    feeder.join();
    const std::vector<std::string> shown = p.md5s();
    EXPECT_GT(shown.size(), paused) << "play resumed";
    EXPECT_TRUE(mp_test::InOrderSubsequence(shown, ref)) << FirstDifference(shown, ref);
    const std::vector<MPShownFrame> s =
        MPDoubleShownFrames(static_cast<CMPManager*>(p.h())->renderer());
    ASSERT_GE(s.size(), 60u);
    std::vector<double> intervals;
    for (size_t i = 1; i < 60; ++i) intervals.push_back((s[i].at_us - s[i - 1].at_us) / 1000.0);
    std::sort(intervals.begin(), intervals.end());
    const double want = code > 0 ? 40.0 / code : 40.0 * -code;
    EXPECT_NEAR(intervals[intervals.size() / 2], want, want / 4);
  }
}

// Fed 400 ms ahead of its stamps, the stream starts with a long queue and a catch-up at 1.1x;
// a 2 s stall comes inside it, and the burst after it (2 s of frames at once) is dropped or
// caught up at 1.1x: a backlog of about 2.3 s with the feeder's lead, which 1.1x eats in about
// 21 s. Once the queue has run dry the pictures come 40 ms apart again, as ffmpeg's stamps space
// them (a small picture keeps the 30 s cheap).
TEST_F(PlayOracle, AfterAStallAndABurstThePaceReturnsToItsStampsOnceTheQueueDrains) {
  const std::string path = Make("mpegts", "aac", "stall.ts", 30);
  const Bytes data = ReadBytes(path);
  const std::vector<std::string> ref = FfmpegMd5s("-i '" + path + "'", dir_);
  ASSERT_EQ(ref.size(), 750u);
  Player p(0);
  p.Start(mp_test::Header(3, 0x100, 0x2001, 1, 16, 48000));
  const auto start = std::chrono::steady_clock::now();
  int64_t first = -1, last = 0;
  p.Feed(data, 4096, [&](size_t at) {
    int64_t pts = LastVideoPts(data, at, 4096, 0x100);
    if (pts < 0) pts = last;
    if (first < 0) first = pts;
    last = pts;
    int64_t due = pts - first - 200;
    if (due >= 600) due = std::max<int64_t>(due, 2600);  // nothing from 600 to 2600 ms
    std::this_thread::sleep_until(start + std::chrono::milliseconds(due));
  });
  p.End();
  EXPECT_TRUE(mp_test::WaitUntil([&] { return p.ends() > 0; }, 60));
  const std::vector<std::string> shown = p.md5s();
  EXPECT_TRUE(mp_test::InOrderSubsequence(shown, ref)) << FirstDifference(shown, ref);

  const std::vector<MPShownFrame> s =
      MPDoubleShownFrames(static_cast<CMPManager*>(p.h())->renderer());
  ASSERT_FALSE(s.empty());
  const uint32_t base = s.front().stamp;
  // Nothing is shown in the stall: the pictures stop once the queue ran dry, and the burst's
  // first comes when its data do.
  size_t stalled = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i].at_us - s[i - 1].at_us >= 1500000) ++stalled;
  }
  EXPECT_EQ(stalled, 1u) << "one gap, the stall";
  // After the burst: the pictures shown back to back on the clock at 1.0x (the end of the input
  // may start a last short catch-up), and the catch-up of the burst before them.
  std::vector<double> at_pace;
  size_t caught_up = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i].stamp <= base + 3000) continue;
    if (s[i].clock_speed > 1 && at_pace.empty()) ++caught_up;
    if (s[i].clock_speed == 1 && s[i - 1].clock_speed == 1 && s[i].due_us != 0) {
      at_pace.push_back((s[i].at_us - s[i - 1].at_us) / 1000.0);
    }
  }
  EXPECT_GT(caught_up, 0u) << "the burst is caught up at 1.1x";
  ASSERT_GE(at_pace.size(), 25u) << "pictures at 1.0x after the burst; " << caught_up << " at 1.1x";
  std::sort(at_pace.begin(), at_pace.end());
  const double median = at_pace[at_pace.size() / 2];
  EXPECT_GE(median, 36.0);
  EXPECT_LE(median, 44.0);
}

// The RTP of a TS clip carries the parameter sets in its frames; that of an MP4 clip only in
// the session description, whose sets then go in front of each key frame.
TEST_F(PlayOracle, SessionDescriptionOfFfmpegOpensAndPlaysItsRtp) {
  for (const char* format : {"mpegts", "mp4"}) {
    SCOPED_TRACE(format);
    PlaySessionDescribedRtp(format);
  }
}

void PlayOracle::PlaySessionDescribedRtp(const std::string& format) {
  const int video = qv_testing::LoopbackUdpSocket(), audio = qv_testing::LoopbackUdpSocket();
  const std::string sdp = dir_.File(format + ".sdp");
  const std::string clip = Make(format, "aac", "sent." + format);
  const std::string cmd =
      "ffmpeg -nostdin -v error -y -re -i '" + clip +
      "' -map 0:v -c:v copy -f rtp "
      "'rtp://127.0.0.1:" +
      std::to_string(qv_testing::LocalPort(video)) +
      "?pkt_size=1200' -map 0:a -c:a aac -ar 16000 -ac 2 -b:a 48k -f rtp 'rtp://127.0.0.1:" +
      std::to_string(qv_testing::LocalPort(audio)) + "?pkt_size=1200' -sdp_file '" + sdp + "'";
  FILE* child = popen(cmd.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::vector<Bytes> packets;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  uint8_t buf[2048];
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[3] = {{video, POLLIN, 0}, {audio, POLLIN, 0}, {fileno(child), POLLIN, 0}};
    poll(fds, 3, 1000);
    for (int fd : {video, audio}) {
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) packets.emplace_back(buf, buf + n);
    }
    if (fds[2].revents != 0 && fread(buf, 1, sizeof buf, child) == 0) done = true;
  }
  for (int fd : {video, audio}) {
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) packets.emplace_back(buf, buf + n);
    close(fd);
  }
  ASSERT_EQ(pclose(child), 0);
  const std::string text = qv_testing::ReadFile(sdp);
  ASSERT_NE(text.find("sprop-parameter-sets"), std::string::npos) << text;
  ASSERT_NE(text.find("MPEG4-GENERIC"), std::string::npos) << text;
  const std::vector<std::string> ref = FfmpegMd5s("-i '" + clip + "'", dir_);
  ASSERT_EQ(ref.size(), 50u);

  Player p(1);
  _PLAYQ7_SESSION_INFO_ info{1, static_cast<int32_t>(text.size()), text.c_str()};
  ASSERT_EQ(MP_OpenStreamAdvanced(p.h(), 1, &info), MP_NOERROR);
  char head[40];
  ASSERT_EQ(MP_GetHeadBuf(p.h(), head), MP_NOERROR);
  EXPECT_EQ(head[8], 4) << "RTP";
  EXPECT_EQ(static_cast<uint8_t>(head[11]), 1) << "H.264 (0x100)";
  EXPECT_EQ(static_cast<uint8_t>(head[13]), 0x20) << "AAC (0x2001)";
  ASSERT_EQ(MP_Play(p.h()), MP_NOERROR);
  for (const Bytes& packet : packets) {
    _MP_STREAM_DATA_ d{0, static_cast<uint32_t>(packet.size()),
                       const_cast<uint8_t*>(packet.data())};
    for (int tries = 0; tries < 20000 && MP_InputData(p.h(), &d, 0) == static_cast<int>(0x80000007);
         ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  p.End();
  EXPECT_TRUE(mp_test::WaitUntil([&] { return p.ends() > 0; }, 30));
  EXPECT_EQ(FirstDifference(p.md5s(), ref), "");
}

}  // namespace
