// A fisheye sub-port window given through the renderer module from a host thread while the main
// queue keeps calling the module (a window change, a setter). The module holds its lock while the
// display binds the window; the sub-port's view is made on the main queue. Sound only while the
// binding never waits for the main queue: a wait there would meet a main-queue step that waits
// for the module's lock. A deadlock fails the test and ends the process instead of hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "display_views.h"
#include "manager_test_util.h"
#include "platform/dispatch_queue.h"
#include "platform/main_screen.h"
#include "renderer_host.h"
#include "video_display.h"

namespace {

class MainQueueThread : public ::testing::Environment {
 public:
  void SetUp() override {
    platform::SetMainScreenScale(1.0);
    platform::MainQueue::Shared()->StartThread();
  }
  void TearDown() override { platform::MainQueue::Shared()->StopThread(); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new MainQueueThread);

IRenderer* MakeDisplay(CRenderer*, CMPManager* owner, void* view, int port) {
  return new CVideoDisplay(owner, 0, view, port);
}

void Drain() {
  ASSERT_TRUE(platform::MainQueue::Shared()->Sync([] {}));
}

bool HasDisplayView(const std::shared_ptr<platform::View>& window) {
  bool found = false;
  EXPECT_TRUE(platform::MainQueue::Shared()->Sync([&] {
    for (const auto& sub : window->subviews()) {
      if (dynamic_cast<BasicDisplayView*>(sub.get()) != nullptr) found = true;
    }
  }));
  return found;
}

// Posts itself again until stopped: every run changes window 1 and a display setting through
// the module, each taking the module's lock on the main queue.
struct MainCaller {
  CRenderer* r;
  std::shared_ptr<platform::View> window;
  std::atomic<bool> stop{false};
  std::atomic<int> runs{0};
  std::atomic<bool> ended{false};

  void Step() {
    if (stop.load()) {
      ended.store(true);
      return;
    }
    const int n = runs.fetch_add(1);
    r->SetVideoWindow(n % 2 == 0 ? window.get() : nullptr, 1, 0);
    r->SetRotateEffect(n % 2);
    platform::MainQueue::Shared()->Async([this] { Step(); });
  }
};

void BindWhileTheMainQueueCallsTheModule() {
  RendererSetVideoDisplayMaker(MakeDisplay);
  {
    CRenderer r(nullptr, 6);
    auto main_window = platform::View::Create({0, 0, 96, 64});
    auto side_window = platform::View::Create({0, 0, 48, 32});
    auto fish_window = platform::View::Create({0, 0, 64, 64});
    ASSERT_EQ(r.SetVideoWindow(main_window.get(), 0, 0), 0);
    ASSERT_NO_FATAL_FAILURE(Drain());  // the main view (and its context) exists now
    ASSERT_EQ(r.FEC_Enable(), 0);
    uint32_t port = 0;
    ASSERT_EQ(r.FEC_GetPort(2, 0x100, &port), 0);

    // The module's answer alone, with nothing else running: the view is made on the main queue.
    ASSERT_EQ(r.FEC_SetWnd(port, fish_window.get()), 0);
    ASSERT_NO_FATAL_FAILURE(Drain());
    ASSERT_TRUE(HasDisplayView(fish_window));
    ASSERT_EQ(r.FEC_SetWnd(port, nullptr), 0);

    MainCaller caller{&r, side_window};
    platform::MainQueue::Shared()->Async([&caller] { caller.Step(); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int rounds = 0;
    int bound = 0;
    while (rounds < 40 || std::chrono::steady_clock::now() < until || caller.runs.load() < 40) {
      if (r.FEC_SetWnd(port, fish_window.get()) == 0) ++bound;
      EXPECT_EQ(r.FEC_SetWnd(port, nullptr), 0);
      ++rounds;
    }
    caller.stop.store(true);
    // A run under way when stopped posts one more, behind a single drain.
    while (!caller.ended.load()) ASSERT_NO_FATAL_FAILURE(Drain());
    EXPECT_EQ(bound, rounds) << "every binding taken";
    EXPECT_GE(caller.runs.load(), 40);

    // The last binding's view is made after the main queue has moved on.
    ASSERT_EQ(r.FEC_SetWnd(port, fish_window.get()), 0);
    ASSERT_NO_FATAL_FAILURE(Drain());
    EXPECT_TRUE(HasDisplayView(fish_window));
    EXPECT_EQ(r.FEC_Disable(), 0);
    ASSERT_NO_FATAL_FAILURE(Drain());
  }
  ASSERT_NO_FATAL_FAILURE(Drain());
  RendererSetVideoDisplayMaker(nullptr);
}

TEST(RendererFisheyeWindow, BindingFromAHostThreadWhileTheMainQueueCallsTheModule) {
  EXPECT_EQ(mp_test::ReturnsWithin("bindings while the main queue calls the module",
                                   [] {
                                     BindWhileTheMainQueueCallsTheModule();
                                     return 0;
                                   }),
            0);
}

}  // namespace
