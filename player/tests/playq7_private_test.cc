// The port's IVS-draw callback against its registration from another thread: a call in progress
// ends before the registration that replaces it returns, and no call comes after a
// deregistration has returned. The callback is called through the port's trampoline, the one
// its handle's renderer is given.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "playq7_api.h"

void PlayQ7IvsDrawForTest(int32_t port, void* context);

namespace {

// The first call is held until the deregistration has returned, or for a few seconds.
struct Gate {
  int calls = 0;
  int32_t port = -1;
  void* context = nullptr;
  bool entered = false;
  bool deregistered = false;
  bool overlapped = false;  // the deregistration returned while a call was running
  std::mutex mu;
  std::condition_variable cv;
};

void OnIvsDraw(int32_t port, void* context, FRAME_INFO*, SYNCDATA_INFO*, void* user, int) {
  Gate* g = static_cast<Gate*>(user);
  std::unique_lock<std::mutex> l(g->mu);
  ++g->calls;
  g->port = port, g->context = context;
  if (g->entered) return;
  g->entered = true;
  g->cv.notify_all();
  g->cv.wait_for(l, std::chrono::seconds(3), [&] { return g->deregistered; });
  g->overlapped = g->deregistered;
}

TEST(PortIvsDraw, ACallInProgressEndsBeforeTheDeregistrationReturns) {
  int32_t port = -1;
  ASSERT_EQ(PlayQ7_GetPort(&port), 1);
  Gate gate;
  int context = 0;
  ASSERT_EQ(PlayQ7_RegisterIVSDrawFunCB(port, OnIvsDraw, &gate), 1);
  std::thread render([&] { PlayQ7IvsDrawForTest(port, &context); });
  {
    std::unique_lock<std::mutex> l(gate.mu);
    ASSERT_TRUE(gate.cv.wait_for(l, std::chrono::seconds(30), [&] { return gate.entered; }));
  }
  // Deregistered from another thread while the first call waits.
  EXPECT_EQ(PlayQ7_RegisterIVSDrawFunCB(port, nullptr, nullptr), 1);
  {
    std::lock_guard<std::mutex> g(gate.mu);
    gate.deregistered = true;
    gate.cv.notify_all();
  }
  render.join();
  // No call after it.
  PlayQ7IvsDrawForTest(port, &context);
  std::lock_guard<std::mutex> g(gate.mu);
  EXPECT_FALSE(gate.overlapped);
  EXPECT_EQ(gate.calls, 1);
  EXPECT_EQ(gate.port, port);
  EXPECT_EQ(gate.context, &context);
  EXPECT_EQ(PlayQ7_FreePort(port), 1);
}

// A registration the port refuses (it has no handle) leaves nothing to call.
TEST(PortIvsDraw, ARefusedRegistrationIsNotKept) {
  int32_t port = -1;
  ASSERT_EQ(PlayQ7_GetPort(&port), 1);
  ASSERT_EQ(PlayQ7_FreePort(port), 1);
  Gate gate;
  gate.entered = true;  // count the calls only
  int context = 0;
  EXPECT_EQ(PlayQ7_RegisterIVSDrawFunCB(port, OnIvsDraw, &gate), 0);
  PlayQ7IvsDrawForTest(port, &context);
  std::lock_guard<std::mutex> g(gate.mu);
  EXPECT_EQ(gate.calls, 0);
}

}  // namespace
