// A frame the software decoder gives back while the port is paused goes in again with its own
// record. The decoder hands out pictures while that frame is still going in (its pool is taken
// by B pictures waiting to be put in order); when the renderer refuses such a picture on a paused
// port, the picture is kept and the frame goes in again once the port plays, and by then the
// decoder's current record is that picture's, not the frame's.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "decode_test_util.h"
#include "decoder_module_impl.h"
#include "mp_manager_link.h"
#include "qv_testing/judge.h"
#include "qv_testing/shell.h"

using namespace decode_test;

namespace {

std::atomic<int> g_state{2};  // the port's play state as its manager reports it
int State(CMPManager*) { return g_state.load(); }

// An x264 clip of 160x128 pictures with 16 B pictures in a row, split into access units, with
// what ffprobe and ffmpeg tell of it: each frame's place in display order and B type, and the
// pictures in display order (non-reference B pictures unfiltered, as the decoder leaves them).
struct Clip {
  std::vector<Frame> frames;
  std::vector<uint32_t> shown_at;
  std::vector<bool> b;
  std::string pictures;
};

bool MakeClip(const qv_testing::ScratchDir& dir, Clip* c) {
  const std::string es = dir.File("clip.264"), yuv = dir.File("clip.yuv");
  if (qv_testing::RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x128:rate=25 "
                           "-frames:v 40 -c:v libx264 -x264-params "
                           "aud=1:bframes=16:b-adapt=0:b-pyramid=none:ref=4 -f h264 '" +
                           es + "'")
              .status != 0 ||
      qv_testing::RunShell("ffmpeg -nostdin -v error -y -skip_loop_filter noref -i '" + es +
                           "' -f rawvideo -pix_fmt yuv420p '" + yuv + "'")
              .status != 0) {
    return false;
  }
  const auto probe = qv_testing::RunShell(
      "ffprobe -v error -show_frames -show_entries frame=pkt_pos,pict_type -of csv=p=0 '" + es +
      "'");
  if (probe.status != 0) return false;
  c->frames = SplitAccessUnits(qv_testing::ReadFile(es), false);
  c->pictures = qv_testing::ReadFile(yuv);
  std::vector<size_t> offsets;
  size_t at = 0;
  for (const Frame& f : c->frames) offsets.push_back(at), at += f.data.size();
  c->shown_at.assign(offsets.size(), UINT32_MAX);
  c->b.assign(offsets.size(), false);
  std::istringstream lines(probe.out);
  uint32_t shown = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const auto it = std::find(offsets.begin(), offsets.end(), std::stoul(line));
    if (it == offsets.end()) return false;
    c->shown_at[it - offsets.begin()] = shown++;
    c->b[it - offsets.begin()] = line.find(",B") != std::string::npos;
  }
  return shown == c->frames.size() && c->pictures.size() == shown * 160 * 128 * 3 / 2;
}

// Ends the program with a failure when the test takes longer than it ever should: a decoder that
// finds no picture to decode into and none to hand out asks again for good, on the test's own
// thread.
class Watchdog {
 public:
  explicit Watchdog(int seconds)
      : thread_([this, seconds] {
          std::unique_lock<std::mutex> l(mu_);
          if (!cv_.wait_for(l, std::chrono::seconds(seconds), [this] { return done_; })) {
            ADD_FAILURE() << "the decoder still works on the clip after " << seconds << " s";
            fflush(stdout);
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

class RefedFrameRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    calls_.GetCurrentStatus = State;
    MPSetManagerCalls(&calls_);
  }
  void TearDown() override {
    MPSetManagerCalls(nullptr);
    g_state = 2;
  }
  MPManagerCalls calls_{};
};

// For every frame of the clip in turn: the frames before it are played, then the port pauses
// with its renderer full and that frame is offered; the port plays again, the decoder is pushed
// and the rest of the clip is offered. Every picture comes out once, in display order, with its
// own frame's stamp, number and size, equal to ffmpeg's picture in that place. (One of these
// frames meets the pool taken by waiting B pictures, so that the decoder hands out a picture
// before the frame has gone in.)
TEST_F(RefedFrameRecord, AFrameGivenBackWhilePausedGoesInAgainWithItsOwnRecord) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  qv_testing::ScratchDir dir;
  Clip c;
  ASSERT_TRUE(MakeClip(dir, &c));
  const uint32_t n = static_cast<uint32_t>(c.frames.size());
  ASSERT_EQ(n, 40u);
  const size_t size = c.pictures.size() / n;
  Watchdog watchdog(300);
  for (uint32_t paused_at = 0; paused_at < n; ++paused_at) {
    SCOPED_TRACE("paused at frame " + std::to_string(paused_at));
    Recorder rec;
    int stand_in = 0;
    CDecoder dec(reinterpret_cast<CMPManager*>(&stand_in), 3);
    dec.SetNextModule(&rec);
    CBaseInput* in = dec.GetInput(0);
    uint32_t codec = 0x100;
    in->SetPinProp(&codec);
    // Each frame's record numbers and stamps it by its place in display order, as a file's do.
    const auto offer = [&](uint32_t i) {
      VIDEO_DEC_PARA p = Para(c.frames[i].key, c.shown_at[i], 160, 128);
      if (c.b[i]) p.nFrameType = p.stDisplay.nDataKind = p.stDisplay.nFrameType = 0x1008;
      return in->InputData(c.frames[i].data.data(), static_cast<uint32_t>(c.frames[i].data.size()),
                           &p);
    };
    g_state = 2;
    uint32_t next = 0;
    for (; next < paused_at; ++next) ASSERT_EQ(offer(next), MP_NOERROR) << next;
    g_state = 3;
    {
      std::lock_guard<std::mutex> g(rec.mu);
      rec.full_answers = -1;
    }
    // Refused: offered again after the push; kept or taken: not offered again.
    if (offer(next) != MP_E_BUF_FULL) ++next;
    g_state = 2;
    {
      std::lock_guard<std::mutex> g(rec.mu);
      rec.full_answers = 0;
    }
    ASSERT_EQ(dec.PushDecoder(0), MP_NOERROR);
    for (; next < n; ++next) ASSERT_EQ(offer(next), MP_NOERROR) << next;
    dec.PushRemainData(0);
    dec.Close();
    const auto pics = rec.Pictures();
    ASSERT_EQ(pics.size(), n);
    std::string wrong;
    for (uint32_t j = 0; j < n; ++j) {
      const VIDEO_DIS& d = pics[j].dis;
      const bool same = std::string(pics[j].bytes.begin(), pics[j].bytes.end()) ==
                        c.pictures.substr(j * size, size);
      if (d.nTimeStamp != 40 * j || d.nFrameNum != j || d.nWidth != 160 || d.nHeight != 128 ||
          !same) {
        wrong += " " + std::to_string(j) + " (stamp " + std::to_string(d.nTimeStamp) + ", number " +
                 std::to_string(d.nFrameNum) + ", " + std::to_string(d.nWidth) + "x" +
                 std::to_string(d.nHeight) + (same ? ")" : ", another picture)");
      }
    }
    EXPECT_EQ(wrong, "") << "pictures (display order) without their own frame's record";
  }
}

}  // namespace
