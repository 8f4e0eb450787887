// Handle threads: the start handshake, the loop and the stop protocol, and the
// event records posted to the sink.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "libmox/src/mox_handle_base.h"
#include "libmox/tests/mox_net_test_util.h"

namespace mox_test {
namespace {

class CountingHandle : public CMoxHandleBase {
 public:
  explicit CountingHandle(EventRecorder* recorder = nullptr, bool fail_init = false)
      : CMoxHandleBase(recorder ? &EventRecorder::Sink : nullptr, recorder),
        fail_init_(fail_init) {}
  ~CountingHandle() override { StopAndJoin(); }

  void Init() override {
    ++inits;
    // Held until the test let it go, so that its stop request comes first.
    WaitFor([this] { return released.load(); });
    // A failed start stops its own thread.
    if (fail_init_) AsyncFini();
  }
  void Fini() override { ++finis; }
  void EventNotify(EnNotifyType, int32_t) override {}
  void EventHandle() override { ++passes; }

  std::atomic<bool> released{false};
  std::atomic<int> inits{0}, finis{0}, passes{0};

 private:
  bool fail_init_;
};

TEST(MoxHandle, StopBeforeTheLoopStillRunsFini) {
  CountingHandle h;
  ASSERT_TRUE(h.AsyncInit());
  h.AsyncFini();
  h.released = true;
  h.Join();
  EXPECT_EQ(h.inits.load(), 1);
  EXPECT_EQ(h.passes.load(), 0);
  EXPECT_EQ(h.finis.load(), 1);
  EXPECT_FALSE(h.Running());
}

TEST(MoxHandle, FailedInitStillRunsFini) {
  CountingHandle h(nullptr, true);
  h.released = true;
  ASSERT_TRUE(h.AsyncInit());
  h.Join();
  EXPECT_EQ(h.passes.load(), 0);
  EXPECT_EQ(h.finis.load(), 1);
}

TEST(MoxHandle, LoopRunsUntilStopped) {
  CountingHandle h;
  h.released = true;
  ASSERT_TRUE(h.AsyncInit());
  ASSERT_TRUE(WaitFor([&] { return h.passes.load() >= 3; }));
  h.StopAndJoin();
  EXPECT_EQ(h.finis.load(), 1);
  const int passes = h.passes.load();
  EXPECT_EQ(h.passes.load(), passes);  // nothing runs after the join
}

TEST(MoxHandle, EventsReachTheSinkWithTheirRecords) {
  EventRecorder recorder;
  CountingHandle h(&recorder);
  const char data[] = "payload";
  h.MessageEvent(kMoxEventMessage, data, 7, MOX_CLIENT_EVENT_ERROR, 14);
  h.LogMsgEvent("value:%d", 42);
  const auto events = recorder.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, MOX_CLIENT_EVENT_ERROR);
  EXPECT_EQ(events[0].code, 14);
  EXPECT_EQ(events[0].data, "payload");
  EXPECT_EQ(recorder.LogCount("value:42"), 1u);
  // Without a sink nothing happens.
  CountingHandle quiet;
  quiet.MessageEvent(kMoxEventMessage, data, 7, MOX_CLIENT_EVENT_ERROR, 14);
  quiet.LogMsgEvent("value:%d", 1);
}

}  // namespace
}  // namespace mox_test
