/*
 * Checks the base tracker through a small derived class: report() logs the kinds that have a line
 * and hands type, value and user pointer to the callback, until end() cuts the callback off for
 * good. The callback is a plain function pointer, so calls are recorded in a global that the
 * fixture empties before each test. That record needs no lock because the tests using it report on
 * the test thread. The last test uses two more threads and atomic flags instead.
 */
#include "libqvrtc/src/channel_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/tests/log_capture.h"
#include "libqvrtc/tests/test_peers.h"

namespace qvrtc {
namespace {

class TestTracker : public ChannelTracker {
 public:
  TestTracker() : ChannelTracker(nullptr, 7) {}
  void stop() override {
    qvutils::guard<qvutils::mutex> hold(mutex_);
    stopped_ = true;
  }
  // A derived tracker's periodic work: reports while holding its own mutex.
  void report_under_lock(QvrtcQulityType type, QvrtcQulityValue value) {
    // The guard is held across report(), so report() has to cope with a mutex that the calling
    // thread already owns.
    qvutils::guard<qvutils::mutex> hold(mutex_);
    report(type, value);
    // Had report() released the mutex on its way out, this lock would succeed and return 0,
    // leaving the flag false.
    held_after_report = mutex_.lock() != 0;  // still ours: the nested lock fails
  }
  bool held_after_report = false;
};

struct Call {
  QvrtcQulityType type;
  QvrtcQulityValue value;
  void* user;
};
std::vector<Call> g_calls;
void on_quality(QvrtcQulityType type, QvrtcQulityValue value, void* user) {
  g_calls.push_back({type, value, user});
}

QvrtcQulityValue uvalue(int id, uint32_t v) {
  QvrtcQulityValue value;
  value.id = id;
  value.value.u = v;
  return value;
}

class ChannelTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override { g_calls.clear(); }
  TestTracker tracker_;
};

TEST_F(ChannelTrackerTest, SendLostRateLogsTheTickAndPassesTheSameBytes) {
  // The clock counts microseconds, so 123456 * 1000 shows up as now_ms 123456 in the line.
  ManualClock clock(Timestamp(int64_t{123456} * 1000));
  RtpTime::set_tick_clock(&clock);
  LogCapture log(5);
  int user = 0;
  tracker_.set_qulity_callback(&on_quality, &user);
  QvrtcQulityValue value;
  value.id = 7;
  value.value.f = 0.25f;
  tracker_.report(QVRTC_QULITY_SEND_LOST_RATE, value);
  // The tick clock is a global pointer to a local object, so it is taken back before an ASSERT can
  // leave the test.
  RtpTime::set_tick_clock(nullptr);
  EXPECT_EQ(log.take(), std::vector<std::string>{"now_ms: 123456, channel_id: 7, send lost rate "
                                                 "0.250000"});
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].type, QVRTC_QULITY_SEND_LOST_RATE);
  EXPECT_EQ(g_calls[0].value.id, 7);
  EXPECT_EQ(g_calls[0].value.value.u, value.value.u);
  EXPECT_EQ(g_calls[0].user, &user);
}

TEST_F(ChannelTrackerTest, LogTextOfEachKind) {
  struct Case {
    QvrtcQulityType type;
    uint32_t word;
    const char* text;  // empty: no line
  };
  // Kinds that carry a float get the bit pattern of 0.5, which a loss rate line must print as
  // 0.500000.
  float f = 0.5f;
  uint32_t half;
  memcpy(&half, &f, sizeof half);
  // The id in the text is the 3 from the value, not the 7 the tracker was built with. Two words
  // show signedness: 4000000000 is above INT32_MAX and must print unsigned, while 0xFFFFFFFF as an
  // rtt must print as -1.
  const Case cases[] = {
      {QVRTC_QULITY_SOURCE_FRAME_SIZE, 9, "channel_id: 3, source frame size 9"},
      {QVRTC_QULITY_SOURCE_FRAME_RATE, 9, "channel_id: 3, source frame rate 9"},
      {QVRTC_QULITY_SOURCE_VIDEO_BITRATE, 9, "channel_id: 3, source video bitrate 9"},
      {QVRTC_QULITY_SEND_BITRATE, 4000000000u, "channel_id: 3, send bitrate 4000000000"},
      {QVRTC_QULITY_SEND_AUDIO_BITRATE, 9, ""},
      {QVRTC_QULITY_SEND_AUDIO_LOST_RATE, half, ""},
      {QVRTC_QULITY_RECV_LOST_RATE, half, "channel_id: 3, recv lost rate 0.500000"},
      {QVRTC_QULITY_RECV_RTT, 0xFFFFFFFFu, "channel_id: 3, recv rtt -1"},
      {QVRTC_QULITY_RECV_BITRATE, 9, "channel_id: 3, recv bitrate 9"},
      {QVRTC_QULITY_RECV_AUDIO_BITRATE, 9, ""},
      {QVRTC_QULITY_RECV_AUDIO_LOST_RATE, half, ""},
      {QVRTC_QULITY_PLAY_FRAME_RATE, 9, "channel_id: 3, play framerate 9"},
      {QVRTC_QULITY_PLAY_BITRATE, 9, "channel_id: 3, play bitrate 9"},
      {QVRTC_QULITY_PLAY_DELAY, 9, "channel_id: 3, play delay 9"},
      {QVRTC_QULITY_PLAY_AUDIO_DELAY, 9, "channel_id: 3, play audio delay 9"},
      {QVRTC_QULITY_PLAY_LAG, 9, "channel_id: 3, play lag 9"},
      {QVRTC_QULITY_PLAY_FRAME_SIZE, 9, "channel_id: 3, play frame size 9"},
      {QVRTC_QULITY_RESERVED_18, 9, ""},
      {QVRTC_QULITY_ESTIMATED_BANDWIDTH, 9, "channel_id: 3, estimate bitrate 9"},
      {QVRTC_QULITY_INCOMING_BITRATE, 9, "channel_id: 3, incoming bitrate 9"},
      {QVRTC_QULITY_SEND_AUDIO_LEVEL, 9, ""},
      {QVRTC_QULITY_PLAY_AUDIO_LEVEL, 9, ""},
  };
  LogCapture log(5);
  tracker_.set_qulity_callback(&on_quality, nullptr);
  for (const Case& c : cases) {
    tracker_.report(c.type, uvalue(3, c.word));
    const std::vector<std::string> lines = log.take();
    if (*c.text == '\0') {
      EXPECT_TRUE(lines.empty()) << c.type;
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.text}) << c.type;
    }
  }
  // Every kind reaches the callback, with or without a line.
  EXPECT_EQ(g_calls.size(), std::size(cases));
}

TEST_F(ChannelTrackerTest, NothingIsLoggedAboveTheLevelButTheCallbackStillRuns) {
  LogCapture log(4);
  tracker_.set_qulity_callback(&on_quality, nullptr);
  tracker_.report(QVRTC_QULITY_SEND_BITRATE, uvalue(7, 1));
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(g_calls.size(), 1u);
}

TEST_F(ChannelTrackerTest, EndedIsFinalAndANullCallbackClears) {
  LogCapture log(5);
  tracker_.report(QVRTC_QULITY_SEND_BITRATE, uvalue(7, 1));  // no callback: logs only
  EXPECT_EQ(log.take().size(), 1u);
  tracker_.set_qulity_callback(&on_quality, nullptr);
  tracker_.set_qulity_callback(nullptr, nullptr);
  tracker_.report(QVRTC_QULITY_SEND_BITRATE, uvalue(7, 2));
  EXPECT_TRUE(g_calls.empty());
  tracker_.set_qulity_callback(&on_quality, nullptr);
  tracker_.end();
  EXPECT_TRUE(tracker_.ended());
  // Setting a callback after end() must have no effect, or a user whose channel is going away
  // could be called again.
  tracker_.set_qulity_callback(&on_quality, nullptr);
  tracker_.report(QVRTC_QULITY_SEND_BITRATE, uvalue(7, 3));
  // take() empties the capture, so the two lines are the reports of 2 and 3 made since the first
  // take().
  EXPECT_EQ(log.take().size(), 2u);  // still logged
  EXPECT_TRUE(g_calls.empty());
  // end() closes the callback only; the stopped state is left to stop().
  EXPECT_FALSE(tracker_.stopped());
  tracker_.stop();
  EXPECT_TRUE(tracker_.stopped());
}

TEST_F(ChannelTrackerTest, AReportInsideTheHeldMutexNeitherBlocksNorReleasesIt) {
  tracker_.set_qulity_callback(&on_quality, nullptr);
  tracker_.report_under_lock(QVRTC_QULITY_SEND_BITRATE, uvalue(7, 1));
  EXPECT_EQ(g_calls.size(), 1u);
  EXPECT_TRUE(tracker_.held_after_report);
}

// end() from another thread waits for a callback that is running.
std::atomic<bool> g_in_callback{false};
std::atomic<bool> g_end_returned{false};
std::atomic<bool> g_end_seen_by_callback{false};
void slow_quality(QvrtcQulityType, QvrtcQulityValue, void*) {
  g_in_callback = true;
  // Give end() every chance to slip past; it must not.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (!g_end_returned && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // True here means that end() returned while this callback was still running.
  g_end_seen_by_callback = g_end_returned.load();
}

TEST_F(ChannelTrackerTest, EndWaitsForARunningCallback) {
  // The flags are globals, so a repeated run must not start with the values of the last one.
  g_in_callback = false;
  g_end_returned = false;
  g_end_seen_by_callback = false;
  tracker_.set_qulity_callback(&slow_quality, nullptr);
  std::thread loop([this] { tracker_.report(QVRTC_QULITY_SEND_BITRATE, uvalue(7, 1)); });
  // end() may be called only once the callback is known to be running; if it came first, the
  // callback would not run at all.
  ASSERT_TRUE(wait_until([] { return g_in_callback.load(); }));
  std::thread api([this] {
    tracker_.end();
    g_end_returned = true;
  });
  api.join();
  loop.join();
  EXPECT_FALSE(g_end_seen_by_callback);
  EXPECT_TRUE(g_end_returned);
}

}  // namespace
}  // namespace qvrtc
