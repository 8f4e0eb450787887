// The C API on the real transport thread and clock.
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "libuvr/src/uvr_config.h"
#include "libuvr/src/uvr_log.h"
#include "libuvr/tests/uvr_test_util.h"

namespace uvr {
namespace {

using uvr_test::Bytes;
using uvr_test::LogLines;
using uvr_test::wait_until;

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uvr_init();
    ASSERT_TRUE(wait_until([] { return UvrThread::instance()->looping(); }));
  }
  void TearDown() override {
    uvr_config_active_timeout(5000);
    uvr_config_send_window_size(32);
    uvr_config_recv_window_size(32);
    // Every session of the test is gone 100 ms after its destroy.
    EXPECT_TRUE(wait_until([] { return UvrSession::instances() == 0; }));
  }
};

TEST_F(ApiTest, VersionText) {
  const char* v = nullptr;
  uvr_version(&v);
  EXPECT_STREQ(v, "1.2.0.20231110_46366");
}

// The thread has ended when uvr_fini returns, so nothing of it outlives the
// caller's teardown; uvr_init starts a new one.
TEST_F(ApiTest, FiniEndsTheThreadBeforeItReturns) {
  uvr_fini();
  EXPECT_FALSE(UvrThread::instance()->looping());
  uvr_init();
  EXPECT_TRUE(wait_until([] { return UvrThread::instance()->looping(); }));
}

TEST_F(ApiTest, DestroyedHandleIsRefused) {
  uvr_handle s = uvr_create();
  uvr_destroy(s);
  LogLines log(2);
  const char d[] = {0x24, 0x00, 0x13, 0x00, 0x00};
  uvr_input(s, d, sizeof(d));
  uvr_send_reliable(s, "x", 1);
  uvr_destroy(s);  // a second destroy does nothing
  char want[64];
  snprintf(want, sizeof(want), "uvr_input fail,bad uvr %p", s);
  EXPECT_EQ(log.count(want), 1u);
  snprintf(want, sizeof(want), "uvr_send_reliable fail,bad uvr %p", s);
  EXPECT_EQ(log.count(want), 1u);
}

TEST_F(ApiTest, LogLevelAndLineLength) {
  {
    LogLines log(0);
    uvr_handle s = uvr_create();
    uvr_send_reliable(s, "x", 1);
    uvr_destroy(s);
    EXPECT_TRUE(log.take().empty());
  }
  {
    LogLines log(5);
    uvr_handle s = uvr_create();
    uvr_send_reliable(s, "x", 1);
    const char d[] = {0x24, 0x00, 0x15, 0x00, 0x00};
    uvr_input(s, d, sizeof(d));
    EXPECT_GE(log.count("send reliable len 1"), 1u);
    EXPECT_GE(log.count("input len 5"), 1u);
    EXPECT_GE(log.count("got heartbeat"), 1u);
    uvr_destroy(s);
  }
  LogLines log(1);
  const std::string big(3000, 'L');
  UvrLog::instance()->write(1, "%s", big.c_str());
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], big.substr(0, 1023));
}

struct SelfDestroy {
  uvr_handle self = nullptr;
  std::atomic<int> reports{0};
  std::atomic<int> reports_after{0};
  std::atomic<bool> destroyed{false};
  std::atomic<int> alive_after_destroy{-1};
  static int on_error(UvrError e, void* p) {
    auto* me = static_cast<SelfDestroy*>(p);
    if (me->destroyed) {
      ++me->reports_after;
      return 0;
    }
    ++me->reports;
    const int before = UvrSession::instances();
    uvr_destroy(me->self);  // returns at once, from any thread
    me->alive_after_destroy = UvrSession::instances() - before;
    me->destroyed = true;
    return 0;
  }
};

// Error 3 comes from the cycle on the transport thread.
TEST_F(ApiTest, DestroyFromTheErrorCallbackOnTheTransportThread) {
  uvr_config_active_timeout(60);
  SelfDestroy d;
  d.self = uvr_create();
  uvr_set_error_callback(d.self, &SelfDestroy::on_error, &d);
  ASSERT_TRUE(wait_until([&] { return d.destroyed.load(); }));
  EXPECT_EQ(d.alive_after_destroy, 0) << "not deleted inside the callback";
  ASSERT_TRUE(wait_until([] { return UvrSession::instances() == 0; }));
  EXPECT_EQ(d.reports, 1);
  EXPECT_EQ(d.reports_after, 0);
}

// Error 2 comes from uvr_input on the caller's thread, while the transport
// thread keeps cycling (and may be about to report inactivity).
TEST_F(ApiTest, DestroyFromTheErrorCallbackOnTheReceivingThread) {
  uvr_config_active_timeout(1);
  for (int round = 0; round < 20; ++round) {
    SelfDestroy d;
    d.self = uvr_create();
    uvr_set_error_callback(d.self, &SelfDestroy::on_error, &d);
    const char bye[] = {0x24, 0x00, 0x13, 0x00, 0x00};
    uvr_input(d.self, bye, sizeof(bye));
    ASSERT_TRUE(wait_until([&] { return d.destroyed.load(); }));
    ASSERT_TRUE(wait_until([] { return UvrSession::instances() == 0; }));
    EXPECT_EQ(d.reports_after, 0);
  }
}

// Two sessions joined directly, one way lossy, on the real thread and clock.
struct Pair {
  uvr_handle a = uvr_create();
  uvr_handle b = uvr_create();
  std::mutex mutex;
  std::mt19937 rng{7};
  double loss = 0;
  std::vector<Bytes> got;
  std::atomic<size_t> delivered{0};

  Pair() {
    uvr_set_output_callback(a, &Pair::a_out, this);
    uvr_set_output_callback(b, &Pair::b_out, this);
    uvr_set_recv_reliable_callback(b, &Pair::b_got, this);
  }
  bool lose() {
    std::lock_guard<std::mutex> hold(mutex);
    return std::uniform_real_distribution<double>(0, 1)(rng) < loss;
  }
  static int a_out(const char* d, int n, void* p) {
    auto* me = static_cast<Pair*>(p);
    if (!me->lose()) uvr_input(me->b, d, n);
    return 0;
  }
  static int b_out(const char* d, int n, void* p) {
    auto* me = static_cast<Pair*>(p);
    if (!me->lose()) uvr_input(me->a, d, n);
    return 0;
  }
  static int b_got(const char* d, int n, void* p) {
    auto* me = static_cast<Pair*>(p);
    {
      std::lock_guard<std::mutex> hold(me->mutex);
      me->got.emplace_back(d, d + n);
    }
    ++me->delivered;
    return 0;
  }
};

TEST_F(ApiTest, MessagesArriveOnceInOrderUnderLoss) {
  uvr_config_send_window_size(128);
  uvr_config_recv_window_size(128);
  Pair p;
  p.loss = 0.1;
  std::vector<Bytes> sent;
  std::mt19937 sizes(3);
  for (int i = 0; i < 60; ++i) {
    sent.push_back(uvr_test::pattern(1 + sizes() % 20000, i));
    uvr_send_reliable(p.a, reinterpret_cast<const char*>(sent.back().data()), sent.back().size());
    // At most a few messages in flight keeps the segments within the windows.
    ASSERT_TRUE(wait_until([&] { return p.delivered + 3 > sent.size(); }));
  }
  ASSERT_TRUE(wait_until([&] { return p.delivered == sent.size(); }));
  {
    std::lock_guard<std::mutex> hold(p.mutex);
    EXPECT_TRUE(p.got == sent);
  }
  uvr_destroy(p.a);
  uvr_destroy(p.b);
}

TEST_F(ApiTest, WaitDestroyReturnsOnceAcknowledged) {
  LogLines log(3);
  Pair p;
  const Bytes m = uvr_test::pattern(5000, 9);
  uvr_send_reliable(p.a, reinterpret_cast<const char*>(m.data()), m.size());
  // Acknowledgements come back through uvr_input while it waits.
  EXPECT_EQ(uvr_wait_destroy(p.a, 5000), 0);
  EXPECT_EQ(log.count("uvr stopped, legacy packet num 0 "), 1u) << "returned with all acknowledged";
  EXPECT_EQ(p.delivered, 1u);
  uvr_destroy(p.b);
}

TEST_F(ApiTest, TicksComeFromTheMonotonicClock) {
  timespec mono, wall;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_REALTIME, &wall);
  const int64_t ms = UvrTimerManager::now_ms();
  const int64_t mono_ms = mono.tv_sec * 1000LL + mono.tv_nsec / 1000000;
  const int64_t wall_ms = wall.tv_sec * 1000LL + wall.tv_nsec / 1000000;
  EXPECT_LT(std::llabs(ms - mono_ms), 1000);
  EXPECT_GT(std::llabs(ms - wall_ms), 1000) << "a wall-clock step must not move timers";
}

// A report raised on the transport thread while the receiving thread's
// callback destroys the session: neither waits for the other, and nothing is
// reported after the destroy.
TEST_F(ApiTest, DestroyFromACallbackWhileTheCycleReports) {
  LogLines log(5);
  struct Ctx {
    uvr_handle s;
    LogLines* log;
    std::atomic<int> reports_after{0};
    std::atomic<bool> destroyed{false}, waited{false}, saw_cycle{false};
  } ctx;
  ctx.s = uvr_create();
  ctx.log = &log;
  uvr_set_error_callback(
      ctx.s,
      [](UvrError e, void* p) {
        auto* c = static_cast<Ctx*>(p);
        if (c->destroyed) ++c->reports_after;
        if (e != UVR_ERROR_PEER_BYE || c->destroyed) return 0;
        // On the receiving thread, let the transport thread reach its own
        // report of this session first.
        if (!UvrThread::instance()->on_loop_thread()) {
          c->waited = true;
          const size_t before = c->log->count("active check FAIL");
          c->saw_cycle = wait_until([&] { return c->log->count("active check FAIL") > before; }, 5);
        }
        uvr_destroy(c->s);
        c->destroyed = true;
        return 0;
      },
      &ctx);
  uvr_config_active_timeout(1);
  const char bye[] = {0x24, 0x00, 0x13, 0x00, 0x00};
  uvr_input(ctx.s, bye, sizeof(bye));
  ASSERT_TRUE(wait_until([&] { return ctx.destroyed.load(); }));
  EXPECT_TRUE(ctx.saw_cycle || !ctx.waited);
  ASSERT_TRUE(wait_until([] { return UvrSession::instances() == 0; }));
  EXPECT_EQ(ctx.reports_after, 0) << "no report after the destroy";
}

// A destroy while a call is still inside the session delays its deletion
// until the call has returned.
TEST_F(ApiTest, DeletionWaitsForCallsInProgress) {
  LogLines log(5);
  struct Ctx {
    uvr_handle s;
    LogLines* log;
    std::atomic<bool> inside{false}, destroyed{false}, saw_delay{false};
  } ctx;
  ctx.s = uvr_create();
  ctx.log = &log;
  uvr_set_recv_reliable_callback(
      ctx.s,
      [](const char*, int, void* p) {
        auto* c = static_cast<Ctx*>(p);
        c->inside = true;
        wait_until([&] { return c->destroyed.load(); }, 5);
        c->saw_delay = wait_until([&] { return c->log->count("busy, delete later") > 0; }, 5);
        return 0;
      },
      &ctx);
  std::thread feeder([&] {
    const char seg[] = {0x24, 0x00, 0x03, 0x00, 0x03, 0x00,
                        0x00, 'x',  0x05, 0x00, 0x00};  // heartbeat after it: parsing goes on
    uvr_input(ctx.s, seg, sizeof(seg));
  });
  ASSERT_TRUE(wait_until([&] { return ctx.inside.load(); }));
  uvr_destroy(ctx.s);
  ctx.destroyed = true;
  feeder.join();
  EXPECT_TRUE(ctx.saw_delay);
}

}  // namespace
}  // namespace uvr
