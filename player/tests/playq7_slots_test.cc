// The port's callback slots while pictures flow: what a close keeps (the video-frame callback),
// a refresh asked from a display callback, callbacks swapped from another thread, calls on ports
// that do not exist while the port locks are held, and closes, a new play or a seek from another
// thread while the display thread still has calls to make.
#include <gtest/gtest.h>
#include <qv_testing/ffmpeg_rtp.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demux_oracle_util.h"
#include "manager_test_util.h"
#include "platform/display_layer.h"
#include "playq7_api.h"
#include "tools/h264dec/md5.h"

namespace {

using qv::demux::testing::Fixture;
using qv::demux::testing::FixturePath;
using qv_testing::RunShell;

constexpr int kWidth = 176, kHeight = 144, kFrames = 50;

std::string Md5(const void* p, size_t n) {
  qv_tools::Md5 md5;
  md5.Update(static_cast<const uint8_t*>(p), n);
  return md5.HexDigest();
}

// A 2 s x264 stream of 176 x 144 pictures at 25 fps in a program stream, and what ffmpeg makes
// of it: the MD5 of each coded frame as the elementary stream carries it, and of each picture.
struct Stream {
  std::vector<uint8_t> ps;
  std::vector<std::string> frame_md5s;
  std::vector<std::string> picture_md5s;
};

std::vector<std::string> Md5sOf(const std::string& command, const std::string& name) {
  const std::string out = FixturePath(name);
  if (RunShell(command + " '" + out + "'").status != 0) return {};
  std::vector<std::string> md5s = qv_testing::Md5s(out);
  for (std::string& m : md5s) m.erase(0, m.find_first_not_of(' '));
  return md5s;
}

const Stream& TheStream() {
  static const Stream* stream = [] {
    auto* s = new Stream;
    Fixture("slots_video.264",
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=25:duration=2 "
            "-c:v libx264 -preset ultrafast -bf 0 -g 25 -pix_fmt yuv420p "
            "-x264-params scenecut=0 -f h264 OUT");
    s->ps = Fixture("slots.ps", std::string(PSMUX_PATH) + " " + FixturePath("slots_video.264") +
                                    " --quiet -o OUT");
    const std::string es = FixturePath("slots_video.264");
    s->frame_md5s = Md5sOf("ffmpeg -nostdin -v error -y -i '" + es + "' -c copy -f framemd5",
                           "slots_frames.framemd5");
    s->picture_md5s =
        Md5sOf("ffmpeg -nostdin -v error -y -i '" + es + "' -pix_fmt yuv420p -f framemd5",
               "slots_pictures.framemd5");
    return s;
  }();
  return *stream;
}

std::vector<uint8_t> PsHeader() { return mp_test::Header(2, 0x100, 0x2001, 2, 16, 48000); }

class Slots : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    ASSERT_FALSE(TheStream().ps.empty());
    ASSERT_EQ(TheStream().frame_md5s.size(), size_t{kFrames});
    ASSERT_EQ(TheStream().picture_md5s.size(), size_t{kFrames});
  }
  // Every port a test took is given back, freed already or not.
  void TearDown() override { std::for_each(taken_.begin(), taken_.end(), PlayQ7_FreePort); }
  int32_t Take() {
    int32_t port = -1;
    EXPECT_EQ(PlayQ7_GetPort(&port), 1) << "every port in use";
    return taken_.emplace_back(port);
  }
  // Opens the program stream in file-like mode (every picture is shown).
  static void Open(int32_t port) {
    const auto header = PsHeader();
    ASSERT_EQ(PlayQ7_SetStreamOpenMode(port, 1), 1);
    ASSERT_EQ(PlayQ7_OpenStream(port, header.data(), 40, 2 << 20), 1);
  }
  // The whole stream and its end.
  static void Feed(int32_t port) {
    const auto& ps = TheStream().ps;
    ASSERT_EQ(PlayQ7_InputData(port, ps.data(), static_cast<uint32_t>(ps.size())), 1);
    ASSERT_EQ(PlayQ7_InputData(port, nullptr, 0), 1);
  }
  std::vector<int32_t> taken_;
};

// ---- The video-frame callback ------------------------------------------------

struct Frames {
  std::mutex mu;
  std::vector<PLAYQ7_FRAME_INFO> infos;
  std::vector<std::string> md5s;
  size_t count() {
    std::lock_guard<std::mutex> g(mu);
    return infos.size();
  }
};
Frames* g_frames = nullptr;

void OnVideoFrame(PLAYQ7_FRAME_INFO* frame, PLAYQ7_SYSTEM_TIME* time, int32_t reserved) {
  if (frame == nullptr || time == nullptr || reserved != 0 || g_frames == nullptr) return;
  std::lock_guard<std::mutex> g(g_frames->mu);
  g_frames->infos.push_back(*frame);
  g_frames->md5s.push_back(Md5(frame->pData, frame->nDataLength));
}

// Registered before the first open or on an open stream, the video-frame callback is kept by a
// close and hands on every coded frame of the next stream as it was sent, with the port and the
// picture size; once the port is freed it hears nothing more.
TEST_F(Slots, TheVideoFrameCallbackSurvivesACloseAndGetsEveryFrameOfTheNextStream) {
  for (const bool before_open : {false, true}) {
    SCOPED_TRACE(before_open ? "registered before any open" : "registered on an open stream");
    Frames frames;
    g_frames = &frames;
    const int32_t port = Take();
    int32_t user = 0;
    if (before_open) {
      // No stream yet: the port keeps the callback for the open.
      PlayQ7_RegisterVideoFrameCallBack(port, OnVideoFrame, &user);
      ASSERT_NO_FATAL_FAILURE(Open(port));
    } else {
      ASSERT_NO_FATAL_FAILURE(Open(port));
      ASSERT_EQ(PlayQ7_RegisterVideoFrameCallBack(port, OnVideoFrame, &user), 1);
      ASSERT_EQ(PlayQ7_CloseStream(port), 1);
      ASSERT_NO_FATAL_FAILURE(Open(port));
    }
    ASSERT_EQ(PlayQ7_Play(port, nullptr), 1);
    ASSERT_NO_FATAL_FAILURE(Feed(port));
    EXPECT_TRUE(mp_test::WaitUntil([&] { return frames.count() >= size_t{kFrames}; }, 60))
        << frames.count() << " frames";
    EXPECT_EQ(PlayQ7_Stop(port), 1);
    EXPECT_EQ(PlayQ7_CloseStream(port), 1);
    EXPECT_EQ(PlayQ7_FreePort(port), 1);
    taken_.pop_back();
    const size_t at_free = frames.count();
    {
      std::lock_guard<std::mutex> g(frames.mu);
      EXPECT_EQ(frames.md5s, TheStream().frame_md5s);
      for (const PLAYQ7_FRAME_INFO& f : frames.infos) {
        EXPECT_EQ(f.nPort, port);
        EXPECT_EQ(f.nWidth, uint32_t{kWidth});
        EXPECT_EQ(f.nHeight, uint32_t{kHeight});
        EXPECT_EQ(f.nMediaType, 0x100u);
        EXPECT_EQ(std::memcmp(f.reserved, "\0\0\0\0\0\0\0\0", 8), 0);
      }
    }
    // Another stream on a port taken anew: the freed port's callback is gone.
    const int32_t again = Take();
    ASSERT_EQ(again, port);
    ASSERT_NO_FATAL_FAILURE(Open(again));
    ASSERT_EQ(PlayQ7_Play(again, nullptr), 1);
    ASSERT_NO_FATAL_FAILURE(Feed(again));
    int32_t w = 0, h = 0;
    EXPECT_TRUE(mp_test::WaitUntil(
        [&] { return PlayQ7_GetPictureSize(again, &w, &h) == 1 && w == kWidth; }, 60));
    EXPECT_EQ(frames.count(), at_free);
    EXPECT_EQ(PlayQ7_FreePort(again), 1);
    taken_.pop_back();
    g_frames = nullptr;
  }
}

// ---- Pictures seen by the display callbacks ------------------------------------------------

struct Pictures {
  std::mutex mu;
  std::vector<std::string> md5s;
  size_t count() {
    std::lock_guard<std::mutex> g(mu);
    return md5s.size();
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> g(mu);
    return md5s;
  }
};

// A refresh asked from a display callback: the view given there is drawn, and the picture the
// handle shows again for it reaches no callback as a new one (it comes after the callback).
struct Refresher {
  Pictures pictures;
  std::shared_ptr<platform::View> view = platform::View::Create({0, 0, kWidth, kHeight});
  std::atomic<int> refreshed{-1};
};
Refresher* g_refresher = nullptr;

void OnPictureRefreshing(int32_t port, char* buf, int32_t size, int32_t, int32_t, int32_t, int32_t,
                         void*) {
  Refresher* r = g_refresher;
  if (r == nullptr || buf == nullptr || size <= 0) return;
  size_t n;
  {
    std::lock_guard<std::mutex> g(r->pictures.mu);
    r->pictures.md5s.push_back(Md5(buf, static_cast<size_t>(size)));
    n = r->pictures.md5s.size();
  }
  if (n != 5) return;
  // A view only now: the port kept no picture for it, the handle shows its last one again.
  if (PlayQ7_SetVideoWindow(port, 0, r->view.get()) != 1) return;
  r->refreshed = PlayQ7_RefreshPlay(port);
}

TEST_F(Slots, ARefreshFromTheDisplayCallbackIsNoNewPicture) {
  Refresher refresher;
  g_refresher = &refresher;
  const int32_t port = Take();
  ASSERT_EQ(PlayQ7_SetDisplayCallBack(port, OnPictureRefreshing), 1);
  ASSERT_NO_FATAL_FAILURE(Open(port));
  ASSERT_EQ(PlayQ7_Play(port, nullptr), 1);
  ASSERT_NO_FATAL_FAILURE(Feed(port));
  EXPECT_TRUE(mp_test::WaitUntil([&] { return refresher.pictures.count() >= size_t{kFrames}; }, 60))
      << refresher.pictures.count() << " pictures";
  EXPECT_EQ(PlayQ7_Stop(port), 1);
  EXPECT_EQ(PlayQ7_CloseStream(port), 1);
  g_refresher = nullptr;
  EXPECT_EQ(refresher.refreshed.load(), 1) << "error " << PlayQ7_GetLastError(port);
  EXPECT_EQ(refresher.pictures.all(), TheStream().picture_md5s);
}

// ---- Callbacks swapped while pictures flow -------------------------------------------------

// Two display-Ex callbacks, each with its own user word, put in place in turn by another thread
// as fast as it can: every picture reaches one of them, with that one's user word.
struct Swapped {
  std::atomic<int> a{0}, b{0}, mixed{0};
};
Swapped* g_swapped = nullptr;
int g_user_a = 0, g_user_b = 0;

void OnPictureA(DISPLAY_INFO* info) {
  if (g_swapped == nullptr) return;
  ++g_swapped->a;
  if (info->nUser != &g_user_a) ++g_swapped->mixed;
}
void OnPictureB(DISPLAY_INFO* info) {
  if (g_swapped == nullptr) return;
  ++g_swapped->b;
  if (info->nUser != &g_user_b) ++g_swapped->mixed;
}
void OnDecodeA(int32_t, char*, int32_t, FRAME_INFO*, void* user, void*) {
  if (g_swapped == nullptr) return;
  ++g_swapped->a;
  if (user != &g_user_a) ++g_swapped->mixed;
}
void OnDecodeB(int32_t, char*, int32_t, FRAME_INFO*, void* user, void*) {
  if (g_swapped == nullptr) return;
  ++g_swapped->b;
  if (user != &g_user_b) ++g_swapped->mixed;
}

TEST_F(Slots, ACallbackSwappedWhilePicturesFlowGetsItsOwnUserWord) {
  const struct {
    const char* name;
    std::function<int(int32_t, bool)> set;  // puts A (true) or B in place
  } cases[] = {
      {"display-Ex",
       [](int32_t port, bool a) {
         return PlayQ7_SetDisplayCallBackEx(port, a ? OnPictureA : OnPictureB,
                                            a ? &g_user_a : &g_user_b);
       }},
      {"decode-Ex",
       [](int32_t port, bool a) {
         return PlayQ7_SetDecCallBackExMend(port, a ? OnDecodeA : OnDecodeB, nullptr, 0,
                                            a ? &g_user_a : &g_user_b);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Swapped swapped;
    g_swapped = &swapped;
    const int32_t port = Take();
    ASSERT_NO_FATAL_FAILURE(Open(port));
    ASSERT_EQ(PlayQ7_SetDecCBStream(port, 1), 1);  // decoded pictures only
    ASSERT_EQ(c.set(port, true), 1);
    ASSERT_EQ(PlayQ7_Play(port, nullptr), 1);
    std::atomic<bool> swapping{true};
    std::atomic<int> swaps{0}, refused{0};
    std::thread swapper([&] {
      for (bool a = false; swapping.load(); a = !a) {
        if (c.set(port, a) != 1) ++refused;
        ++swaps;
      }
    });
    ASSERT_NO_FATAL_FAILURE(Feed(port));
    EXPECT_TRUE(mp_test::WaitUntil([&] { return swapped.a + swapped.b >= kFrames; }, 60))
        << swapped.a + swapped.b << " pictures";
    swapping = false;
    swapper.join();
    EXPECT_EQ(PlayQ7_Stop(port), 1);
    EXPECT_EQ(PlayQ7_CloseStream(port), 1);
    g_swapped = nullptr;
    printf("%s: %d swaps, %d + %d pictures\n", c.name, swaps.load(), swapped.a.load(),
           swapped.b.load());
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(swapped.a + swapped.b, kFrames) << "each picture reaches one callback";
    EXPECT_EQ(swapped.mixed.load(), 0) << "a callback got the other one's user word";
  }
}

// ---- Ports -1 and 32 take no lock ----------------------------------------------------------

// Holds a call inside the log line it writes (while it holds its locks) until let go.
struct LogGate {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;  // the line to stop at
  bool held = false, released = false;
};
LogGate* g_gate = nullptr;

void OnLogLine(int, int, int, const char* text, int) {
  LogGate* gate = g_gate;
  if (gate == nullptr || text == nullptr) return;
  std::unique_lock<std::mutex> g(gate->mu);
  if (gate->held || gate->text.empty() || std::string(text).find(gate->text) == std::string::npos) {
    return;
  }
  gate->held = true;
  gate->cv.notify_all();
  // Bounded: a call that did wait for these locks makes the test fail, not hang.
  gate->cv.wait_for(g, std::chrono::seconds(60), [&] { return gate->released; });
}

// While a free holds its port's lock and the port table's lock, or a sound call holds its port's
// lock and the sound switch, calls naming port -1 or 32 give their failure value at once.
TEST_F(Slots, PortsMinusOneAndThirtyTwoTakeNoLock) {
  const struct {
    const char* name;
    const char* line;
    std::function<int(int32_t)> held;  // on the port; returns through the held log line
  } holders[] = {
      {"a free", "PlayQ7_FreePort,ret", [](int32_t port) { return PlayQ7_FreePort(port); }},
      {"a sound", "PlayQ7_PlaySound ret", [](int32_t port) { return PlayQ7_PlaySound(port); }},
  };
  ASSERT_EQ(PlayQ7_OpenDebugLogByCB(2, OnLogLine, nullptr), 1);
  for (const auto& holder : holders) {
    SCOPED_TRACE(holder.name);
    const int32_t port = Take();
    ASSERT_NO_FATAL_FAILURE(Open(port));
    LogGate gate;
    gate.text = holder.line;
    g_gate = &gate;
    std::atomic<int> held_result{-1};
    std::thread holding([&] { held_result = holder.held(port); });
    {
      std::unique_lock<std::mutex> g(gate.mu);
      EXPECT_TRUE(gate.cv.wait_for(g, std::chrono::seconds(30), [&] { return gate.held; }))
          << "the call never wrote its line";
    }
    std::atomic<bool> done{false};
    std::thread calls([&] {
      for (const int32_t bad : {-1, 32}) {
        SCOPED_TRACE(bad);
        uint8_t data[4] = {};
        int32_t w = 0, h = 0;
        EXPECT_EQ(PlayQ7_GetLastError(bad), PLAYQ7_INVALID_PORT);
        EXPECT_EQ(PlayQ7_Play(bad, nullptr), 0);
        EXPECT_EQ(PlayQ7_Stop(bad), 0);
        EXPECT_EQ(PlayQ7_InputData(bad, data, sizeof data), 0);
        EXPECT_EQ(PlayQ7_GetStreamOpenMode(bad), -1);
        EXPECT_EQ(PlayQ7_GetPictureSize(bad, &w, &h), 0);
        EXPECT_EQ(PlayQ7_PlaySound(bad), 0);
        EXPECT_EQ(PlayQ7_StopSoundEx(bad), 0);
        EXPECT_EQ(PlayQ7_CloseAudioDevice(bad), 0);
        EXPECT_EQ(PlayQ7_SetDisplayEngine(bad, 3), 0);
        EXPECT_EQ(PlayQ7_FreePort(bad), 0);
      }
      done = true;
    });
    EXPECT_TRUE(mp_test::WaitUntil([&] { return done.load(); }, 30))
        << "a call on port -1 or 32 waited for a lock";
    {
      std::lock_guard<std::mutex> g(gate.mu);
      gate.released = true;
      gate.cv.notify_all();
    }
    calls.join();
    holding.join();
    g_gate = nullptr;
    EXPECT_EQ(held_result.load(), 1);
    PlayQ7_StopSound();
  }
  PlayQ7_OpenDebugLogByCB(2, nullptr, nullptr);
}

// ---- Another thread against the display thread -------------------------------------------------

// The display callback, armed, stops on the picture it is handed next: it reports, waits to be
// let go, and then calls its port (or first stops it itself, for `stop_first`).
struct Holder {
  int32_t port = -1;
  bool stop_first = false;
  std::atomic<bool> armed{false}, inside{false}, go{false}, done{false}, closed{false};
  std::atomic<int> stop_result{-1}, late{0};
};

void OnPictureHolding(DISPLAY_INFO* info) {
  Holder* h = static_cast<Holder*>(info->nUser);
  if (h->closed.load()) ++h->late;
  if (!h->armed.exchange(false)) return;
  if (h->stop_first) h->stop_result = PlayQ7_Stop(h->port);
  h->inside = true;
  mp_test::WaitUntil([h] { return h->go.load(); }, 60);
  int32_t w = 0, ht = 0;
  PlayQ7_GetPictureSize(h->port, &w, &ht);  // what it answers is not looked at
  h->done = true;
}

// Shows the pictures on the real video display for one test.
struct VideoDisplayOn {
  explicit VideoDisplayOn(bool on) : on_(on) { PlayQ7UseVideoDisplay(on); }
  ~VideoDisplayOn() {
    if (on_) PlayQ7UseVideoDisplay(false);
  }
  bool on_;
};

// Starts a port playing the stream into a view and waits until its display callback holds a
// picture (the display has more calls queued behind it).
void StartHeld(Holder* h, platform::View* view) {
  ASSERT_EQ(PlayQ7_SetDisplayCallBackEx(h->port, OnPictureHolding, h), 1);
  const auto header = PsHeader();
  ASSERT_EQ(PlayQ7_SetStreamOpenMode(h->port, 1), 1);
  ASSERT_EQ(PlayQ7_OpenStream(h->port, header.data(), 40, 2 << 20), 1);
  ASSERT_EQ(PlayQ7_Play(h->port, view), 1);
  const auto& ps = TheStream().ps;
  ASSERT_EQ(PlayQ7_InputData(h->port, ps.data(), static_cast<uint32_t>(ps.size())), 1);
  ASSERT_EQ(PlayQ7_InputData(h->port, nullptr, 0), 1);
  ASSERT_TRUE(mp_test::WaitUntil([h] { return h->inside.load(); }, 60)) << "nothing shown";
}

// A free, close or stop from another thread while the display callback runs with the display's
// later calls queued behind it: it returns once the callback has, no callback follows it, and
// nothing queued runs on what it destroyed (the sanitizer build reports any such use).
TEST_F(Slots, ACloseFromAnotherThreadWhileDisplayCallsAreQueuedReturnsAndFreesNothingInUse) {
  const struct {
    const char* name;
    bool video_display;
    int (*close)(int32_t);
  } cases[] = {
      {"stand-in, free", false, PlayQ7_FreePort},
      {"video display, free", true, PlayQ7_FreePort},
      {"video display, close", true, PlayQ7_CloseStream},
      {"video display, stop", true, PlayQ7_Stop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoDisplayOn display(c.video_display);
    auto view = platform::View::Create({0, 0, kWidth, kHeight});
    Holder h;
    h.port = Take();
    h.armed = true;
    ASSERT_NO_FATAL_FAILURE(StartHeld(&h, view.get()));
    std::atomic<int> result{-1};
    std::thread closer([&] {
      result = c.close(h.port);
      h.closed = true;
    });
    // Long enough for the close to take the port lock and wait for the callback.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    h.go = true;
    mp_test::ReturnsWithin(c.name, [&] {
      closer.join();
      return 1;
    });
    EXPECT_TRUE(h.done.load());
    EXPECT_EQ(result.load(), 1) << "error " << PlayQ7_GetLastError(h.port);
    // Whatever the display still had queued has run by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(h.late.load(), 0) << "a callback came after the call returned";
    PlayQ7_Stop(h.port);
    PlayQ7_CloseStream(h.port);
    PlayQ7_FreePort(h.port);
  }
}

// The display callback stops its own port (its display thread cannot wait for itself and is left
// to the next start), then calls the port while another thread plays it again: that play waits
// for the old display thread, which waits for the port lock the play holds, unless one of them
// gives way.
TEST_F(Slots, APlayFromAnotherThreadWhileTheOldDisplayThreadCallsItsPortReturns) {
  for (const bool video_display : {false, true}) {
    SCOPED_TRACE(video_display ? "video display" : "stand-in");
    VideoDisplayOn display(video_display);
    auto view = platform::View::Create({0, 0, kWidth, kHeight});
    Holder h;
    h.port = Take();
    h.stop_first = true;
    h.armed = true;
    ASSERT_NO_FATAL_FAILURE(StartHeld(&h, view.get()));
    EXPECT_EQ(h.stop_result.load(), 1);
    std::atomic<int> result{-1};
    std::thread player([&] { result = PlayQ7_Play(h.port, view.get()); });
    // Long enough for the play to take the port lock before the callback calls its port.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    h.go = true;
    mp_test::ReturnsWithin("the play", [&] {
      player.join();
      return 1;
    });
    EXPECT_EQ(result.load(), 1) << "error " << PlayQ7_GetLastError(h.port);
    EXPECT_TRUE(mp_test::WaitUntil([&] { return h.done.load(); }, 60));
    EXPECT_EQ(PlayQ7_Stop(h.port), 1);
    EXPECT_EQ(PlayQ7_CloseStream(h.port), 1);
    EXPECT_EQ(PlayQ7_FreePort(h.port), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// The program stream with its pictures numbered in the pack headers, as a file a port opens: its
// index counts every picture.
const std::string& NumberedPs() {
  static const std::string path = [] {
    TheStream();
    Fixture("slots_numbered.ps", std::string(PSMUX_PATH) + " " + FixturePath("slots_video.264") +
                                     " --first-frame 0 --quiet -o OUT");
    return FixturePath("slots_numbered.ps");
  }();
  return path;
}

// What the display callback does before it holds, then calls its port: nothing, a stop (its
// display thread is left to the next start), or a stop and a play from the callback itself.
enum class BeforeHold { kNothing, kStop, kStopAndPlay };

struct SeekHolder : Holder {
  BeforeHold before = BeforeHold::kNothing;
  std::atomic<int> shown{0}, play_result{-1};
};

// Holds on the fifth picture, so that there is one to step back to.
void OnPictureHoldingForSeek(DISPLAY_INFO* info) {
  auto* h = static_cast<SeekHolder*>(info->nUser);
  if (++h->shown < 5 || !h->armed.exchange(false)) return;
  if (h->before != BeforeHold::kNothing) h->stop_result = PlayQ7_Stop(h->port);
  if (h->before == BeforeHold::kStopAndPlay) h->play_result = PlayQ7_Play(h->port, nullptr);
  h->inside = true;
  mp_test::WaitUntil([h] { return h->go.load(); }, 60);
  int32_t w = 0, ht = 0;
  PlayQ7_GetPictureSize(h->port, &w, &ht);  // what it answers is not looked at
  h->done = true;
}

// Each seek or step of a playing file port, from another thread while the display thread's
// callback holds and then calls its port. A seek that started the display thread again would
// wait, under the port lock, for the thread a stop from its callback left; that callback waits
// for the same lock. A stopped port refuses every seek before it gets there.
TEST_F(Slots, ASeekFromAnotherThreadWhileTheDisplayThreadCallsItsPortReturns) {
  const struct {
    const char* name;
    std::function<int(int32_t)> seek;
  } seeks[] = {
      {"SetPlayPos", [](int32_t p) { return PlayQ7_SetPlayPos(p, 0.5f); }},
      {"SetPlayedTimeEx", [](int32_t p) { return PlayQ7_SetPlayedTimeEx(p, 1000); }},
      {"SetCurrentFrameNum", [](int32_t p) { return PlayQ7_SetCurrentFrameNum(p, 25); }},
      {"OneByOne", PlayQ7_OneByOne},
      {"OneByOneBack", PlayQ7_OneByOneBack},
      {"ReversePlay", PlayQ7_ReversePlay},
  };
  const struct {
    const char* name;
    BeforeHold before;
  } befores[] = {{"callback calls its port", BeforeHold::kNothing},
                 {"callback stops its port", BeforeHold::kStop},
                 {"callback stops and plays its port", BeforeHold::kStopAndPlay}};
  for (const auto& b : befores) {
    for (const auto& c : seeks) {
      SCOPED_TRACE(std::string(b.name) + ", " + c.name);
      SeekHolder h;
      h.port = Take();
      h.before = b.before;
      std::atomic<int> indexed{0};
      ASSERT_EQ(PlayQ7_SetFileRefCallBack(
                    h.port,
                    [](void*, int code, void* user) {
                      if (code == 0) ++*static_cast<std::atomic<int>*>(user);
                    },
                    &indexed),
                1);
      ASSERT_EQ(PlayQ7_SetDisplayCallBackEx(h.port, OnPictureHoldingForSeek, &h), 1);
      ASSERT_EQ(PlayQ7_OpenFile(h.port, NumberedPs().c_str()), 1);
      ASSERT_TRUE(mp_test::WaitUntil([&] { return indexed.load() > 0; }, 60)) << "no index";
      ASSERT_EQ(PlayQ7_GetFileTotalFrames(h.port), kFrames);
      h.armed = true;
      ASSERT_EQ(PlayQ7_Play(h.port, nullptr), 1);
      ASSERT_TRUE(mp_test::WaitUntil([&] { return h.inside.load(); }, 60)) << "nothing shown";
      std::atomic<int> result{-1};
      std::thread seeker([&] { result = c.seek(h.port); });
      // Long enough for the seek to take the port lock before the callback calls its port.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      h.go = true;
      mp_test::ReturnsWithin(c.name, [&] {
        seeker.join();
        return 1;
      });
      EXPECT_TRUE(mp_test::WaitUntil([&] { return h.done.load(); }, 60));
      if (b.before != BeforeHold::kNothing) {
        EXPECT_EQ(h.stop_result.load(), 1);
      }
      if (b.before == BeforeHold::kStopAndPlay) {
        EXPECT_EQ(h.play_result.load(), 1);
      }
      if (b.before == BeforeHold::kStop) {
        EXPECT_EQ(result.load(), 0);
        EXPECT_EQ(PlayQ7_GetLastError(h.port), PLAYQ7_ORDER_ERROR);
      } else {
        EXPECT_EQ(result.load(), 1) << "error " << PlayQ7_GetLastError(h.port);
      }
      PlayQ7_Stop(h.port);
      EXPECT_EQ(PlayQ7_CloseFile(h.port), 1);
      EXPECT_EQ(PlayQ7_FreePort(h.port), 1);
    }
  }
}

}  // namespace
