// A display callback that closes its own port (stop, close or free) on the real video display
// with a view, while the port plays, steps or seeks a file: a stop or close succeeds, a free is
// refused, the call that showed the picture returns, and nothing the display or its thread still
// runs touches what the close or the later free destroyed (the sanitizer build reports any such
// use).
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "demux_oracle_util.h"
#include "manager_test_util.h"
#include "platform/display_layer.h"
#include "playq7_api.h"

namespace {

using qv::demux::testing::Fixture;
using qv::demux::testing::FixturePath;

const std::string& PsPath() {
  static const std::string* path = [] {
    Fixture("cfc_video.264",
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=25:duration=4 "
            "-c:v libx264 -preset ultrafast -bf 0 -g 25 -pix_fmt yuv420p "
            "-x264-params scenecut=0 -f h264 OUT");
    Fixture("cfc.ps",
            std::string(PSMUX_PATH) + " " + FixturePath("cfc_video.264") + " --quiet -o OUT");
    return new std::string(FixturePath("cfc.ps"));
  }();
  return *path;
}

enum Close { kStop, kCloseFile, kFreePort };

// What the callback does once armed: closes its port on the picture it is handed next.
struct Closer {
  int32_t port = -1;
  Close how = kStop;
  std::atomic<int> shown{0};
  std::atomic<bool> armed{false};
  std::atomic<bool> done{false};
  std::atomic<int> result{-1};
};

void OnPicture(DISPLAY_INFO* info) {
  Closer* c = static_cast<Closer*>(info->nUser);
  ++c->shown;
  if (!c->armed.exchange(false)) return;
  switch (c->how) {
    case kStop:
      c->result = PlayQ7_Stop(c->port);
      break;
    case kCloseFile:
      c->result = PlayQ7_CloseFile(c->port);
      break;
    case kFreePort:
      c->result = PlayQ7_FreePort(c->port);
      break;
  }
  c->done = true;
}

std::atomic<int> g_index{0};
void OnIndex(void*, int code, void*) {
  if (code == 0) ++g_index;
}

// How the picture comes, and how the callback closes the port.
enum Road { kPlay, kStep, kSeek };
struct Case {
  const char* what;
  Road road;
  Close how;
};

class CloseFromCallback : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    ASSERT_FALSE(PsPath().empty());
    PlayQ7UseVideoDisplay(true);
  }
  void TearDown() override { PlayQ7UseVideoDisplay(false); }

  // A port playing the file into an off-screen view, its index made, once it showed a picture.
  void OpenPlaying(Closer* c) {
    ASSERT_EQ(PlayQ7_GetPort(&c->port), 1);
    g_index = 0;
    ASSERT_EQ(PlayQ7_SetFileRefCallBack(c->port, &OnIndex, nullptr), 1);
    ASSERT_EQ(PlayQ7_SetDisplayCallBackEx(c->port, &OnPicture, c), 1);
    ASSERT_EQ(PlayQ7_OpenFile(c->port, PsPath().c_str()), 1);
    ASSERT_TRUE(mp_test::WaitUntil([] { return g_index.load() > 0; }, 60)) << "no file index";
    ASSERT_EQ(PlayQ7_Play(c->port, view_.get()), 1);
    ASSERT_TRUE(mp_test::WaitUntil([c] { return c->shown.load() > 0; }, 60)) << "nothing shown";
  }

  void Run(const Case& k);

  std::shared_ptr<platform::View> view_ = platform::View::Create({0, 0, 176, 144});
};

void CloseFromCallback::Run(const Case& k) {
  SCOPED_TRACE(k.what);
  Closer c;
  c.how = k.how;
  ASSERT_NO_FATAL_FAILURE(OpenPlaying(&c));
  if (k.road == kPlay) {
    c.armed = true;  // the render thread's next picture
  } else {
    ASSERT_EQ(PlayQ7_Pause(c.port, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.armed = true;
    // The call that shows the picture returns; what it answers once its port is gone is not
    // looked at.
    mp_test::ReturnsWithin(k.what, [&] {
      return k.road == kStep ? PlayQ7_OneByOne(c.port) : PlayQ7_SetPlayPos(c.port, 0.5f);
    });
  }
  mp_test::ReturnsWithin("the close from the callback", [&] {
    return mp_test::WaitUntil([&] { return c.done.load(); }, 50) ? 1 : 0;
  });
  ASSERT_TRUE(c.done.load()) << "the callback never closed the port";
  if (k.how == kFreePort) {
    // The call that made the callback still runs in the handle: the free is refused.
    EXPECT_EQ(c.result.load(), 0);
    EXPECT_EQ(PlayQ7_GetLastError(c.port), PLAYQ7_ORDER_ERROR);
  } else {
    EXPECT_EQ(c.result.load(), 1) << "error " << PlayQ7_GetLastError(c.port);
  }
  // Whatever the display had queued behind the callback has run by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  PlayQ7_Stop(c.port);
  if (k.how != kCloseFile) PlayQ7_CloseFile(c.port);
  EXPECT_EQ(PlayQ7_FreePort(c.port), 1);
  // A display thread the free did not wait for meets the freed handle within this while.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// A step or a seek shows its picture on the caller's thread; the draw queued behind the callback
// must not run on the display the close destroyed.
TEST_F(CloseFromCallback, ACloseFromTheCallbackOfAStepOrASeekSucceedsAndDrawsNothingFreed) {
  for (const Case& k : {Case{"step, stop", kStep, kStop}, Case{"step, close", kStep, kCloseFile},
                        Case{"seek, stop", kSeek, kStop}, Case{"seek, close", kSeek, kCloseFile}}) {
    ASSERT_NO_FATAL_FAILURE(Run(k));
  }
}

// During play the callback runs on the display thread, which cannot wait for its own end: the
// stop or close succeeds, and the thread is waited for before the later free deletes the handle.
TEST_F(CloseFromCallback, AStopOrCloseOnTheDisplayThreadSucceedsAndTheLaterFreeWaitsForIt) {
  for (const Case& k : {Case{"play, stop", kPlay, kStop}, Case{"play, close", kPlay, kCloseFile}}) {
    ASSERT_NO_FATAL_FAILURE(Run(k));
  }
}

// A free from any display callback of the port is refused with the order error; the free made
// afterwards from the test's thread succeeds.
TEST_F(CloseFromCallback, AFreeFromTheCallbackIsRefusedAndTheFreeAfterItSucceeds) {
  for (const Case& k : {Case{"play, free", kPlay, kFreePort}, Case{"step, free", kStep, kFreePort},
                        Case{"seek, free", kSeek, kFreePort}}) {
    ASSERT_NO_FATAL_FAILURE(Run(k));
  }
}

}  // namespace
