// The port's IVS-draw callback against its registration from another thread: a call in progress
// ends before the registration that replaces it returns, and no call comes after a
// deregistration has returned. The callback is called through the port's trampoline, the one
// its handle's renderer is given.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "mp_types.h"
#include "playq7_api.h"

void PlayQ7IvsDrawForTest(int32_t port, void* context, const _MP_FRAME_INFO_* frame);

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
  std::thread render([&] { PlayQ7IvsDrawForTest(port, &context, nullptr); });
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
  PlayQ7IvsDrawForTest(port, &context, nullptr);
  std::lock_guard<std::mutex> g(gate.mu);
  EXPECT_FALSE(gate.overlapped);
  EXPECT_EQ(gate.calls, 1);
  EXPECT_EQ(gate.port, port);
  EXPECT_EQ(gate.context, &context);
  EXPECT_EQ(PlayQ7_FreePort(port), 1);
}

// The port's callback gets the shown picture as a frame record, and its private record (kind 2,
// length, address) as the sync record.
FRAME_INFO g_frame;
SYNCDATA_INFO g_sync;
int g_records = 0;
void KeepRecords(int32_t, void*, FRAME_INFO* frame, SYNCDATA_INFO* sync, void*, int) {
  if (frame == nullptr || sync == nullptr) return;
  g_frame = *frame, g_sync = *sync;
  ++g_records;
}

TEST(PortIvsDraw, TheCallbackGetsThePictureAndItsPrivateRecord) {
  int32_t port = -1;
  ASSERT_EQ(PlayQ7_GetPort(&port), 1);
  ASSERT_EQ(PlayQ7_RegisterIVSDrawFunCB(port, KeepRecords, nullptr), 1);
  uint8_t record[32] = {};
  const struct {
    float rate;
    int32_t frame_rate;
  } cases[] = {{25.0f, 25}, {29.97f, 29}, {0.0f, 25}, {1e30f, 25}, {std::nanf(""), 25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    _MP_FRAME_INFO_ in{};
    in.nKind = 3, in.nWidth = 352, in.nHeight = 288, in.nTimeStamp = 4040, in.nFrameNum = 101;
    in.fFrameRate = c.rate;
    in.nPrivateKind = 2, in.nPrivateLength = sizeof record, in.pPrivateData = record;
    g_records = 0;
    int context = 0;
    PlayQ7IvsDrawForTest(port, &context, &in);
    ASSERT_EQ(g_records, 1);
    EXPECT_EQ(g_frame.nWidth, 352);
    EXPECT_EQ(g_frame.nHeight, 288);
    EXPECT_EQ(g_frame.nStamp, 4040);
    EXPECT_EQ(g_frame.nType, 3);
    EXPECT_EQ(g_frame.nFrameRate, c.frame_rate);
    EXPECT_EQ(g_frame.nFrameNum, 101);
    EXPECT_EQ(g_sync.nWord0, 2u);
    EXPECT_EQ(g_sync.nWord1, sizeof record);
    EXPECT_EQ(g_sync.pPrivate, record);
  }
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
  PlayQ7IvsDrawForTest(port, &context, nullptr);
  std::lock_guard<std::mutex> g(gate.mu);
  EXPECT_EQ(gate.calls, 0);
}

}  // namespace
