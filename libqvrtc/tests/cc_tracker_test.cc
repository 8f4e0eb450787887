/*
 * Checks how CcTracker turns what it is fed into figures for each second. Bitrate estimates,
 * payload sizes and loss fractions go in; stats_interval closes a second, and the results come out
 * through the quality callback, the getters and the log. Trackers built with a null loop have
 * stats_interval called by hand, so a second passes just when the test says so. The timer test
 * takes the same path on a running loop with a clock it moves itself, and the last test reads
 * statistics from a second thread.
 */
#include "libqvrtc/src/gcc/cc_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/network/event_loop_thread.h"
#include "libqvrtc/tests/log_capture.h"

namespace qvrtc {
namespace {

struct Report {
  QvrtcQulityType type;
  QvrtcQulityValue value;
};

// The user pointer is the vector given at registration. Nothing locks it, so read it on the thread
// that runs stats_interval; the timer test goes through its loop for that.
void collect(QvrtcQulityType type, QvrtcQulityValue value, void* user) {
  static_cast<std::vector<Report>*>(user)->push_back({type, value});
}

// The loss rate arrives as a float, while both bitrates use the unsigned member, in kbps.
float as_float(const QvrtcQulityValue& v) { return v.value.f; }

// The periodic work is driven by hand here; the timer has its own test.
class CcTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override { tracker_.set_qulity_callback(&collect, &reports_); }

  CcTracker tracker_{nullptr, 9, true};
  std::vector<Report> reports_;
};

TEST_F(CcTrackerTest, LossSampleOnceFortyPacketsAreExpected) {
  // 10 received at fraction 128: (2560 + 128) / 128 = 21 expected, 11 lost.
  tracker_.update_lost_rate(128, 10, 0);
  tracker_.update_lost_rate(0, 18, 0);  // 39 expected
  // 39 is one short of a sample, so the fraction stays 0. This interval must also keep the counts,
  // or the next single packet could not bring them to 40.
  tracker_.stats_interval();
  EXPECT_EQ(tracker_.get_franction_lost(), 0);
  tracker_.update_lost_rate(0, 1, 0);  // 40: one sample, 11 x 256 / 40
  tracker_.stats_interval();
  // 2816 / 40, rounded down to 70.
  EXPECT_EQ(tracker_.get_franction_lost(), 11 * 256 / 40);
  // The average goes halfway to each new fraction without waiting for 40 packets: 128 gives 64,
  // then the two zeros give 32 and 16.
  EXPECT_EQ(tracker_.smoothed_fraction(), (64 / 2) / 2);
  // Counts that do not fit 32-bit products stay in range.
  tracker_.update_lost_rate(255, INT32_MAX, 0);
  // At fraction 255 the divisor is 256 - 255 = 1, so about 5.5e11 packets are expected and 255 of
  // every 256 count as lost.
  tracker_.stats_interval();
  EXPECT_EQ(tracker_.get_franction_lost(), 255);
  // No packets: only the compensated fraction is taken.
  tracker_.update_lost_rate(100, 0, 51);
  EXPECT_EQ(tracker_.get_stats().compensated_lost_rate_percent, 51u * 100 / 256);
}

TEST_F(CcTrackerTest, ReportsEstimateIncomingAndLossEverySecond) {
  tracker_.bitrate_changed(1000000);
  tracker_.bitrate_changed(2000000);
  // 100 payloads of 9600 bits make 960000 bits in this second, reported as 960 kbps.
  for (int i = 0; i < 100; ++i) tracker_.add_payload_size(1200 * 8);
  tracker_.update_lost_rate(64, 100, 30);
  tracker_.stats_interval();
  ASSERT_EQ(reports_.size(), 3u);
  EXPECT_EQ(reports_[0].type, QVRTC_QULITY_ESTIMATED_BANDWIDTH);
  EXPECT_EQ(reports_[0].value.id, 9);
  // The mean of the two estimates given during the second, 1000 and 2000 kbps.
  EXPECT_EQ(reports_[0].value.value.u, 1500u);
  EXPECT_EQ(reports_[1].type, QVRTC_QULITY_INCOMING_BITRATE);
  EXPECT_EQ(reports_[1].value.value.u, 960u);
  EXPECT_EQ(reports_[2].type, QVRTC_QULITY_SEND_LOST_RATE);
  const int64_t expected = (100 * 256 + 128) / 192;
  // 25728 / 192 gives 134 expected and 34 lost, so the sample is 8704 / 134 = 64: reported as 0.25
  // to the callback and as 25 percent in the statistics.
  const uint32_t sample = static_cast<uint32_t>((expected - 100) * 256 / expected);
  EXPECT_FLOAT_EQ(as_float(reports_[2].value), static_cast<float>(sample / 256.0));
  EXPECT_EQ(tracker_.get_incoming_bitrate(), 960000u);
  // A quiet second: the estimate repeats, nothing came in, the loss repeats.
  reports_.clear();
  tracker_.stats_interval();
  ASSERT_EQ(reports_.size(), 3u);
  EXPECT_EQ(reports_[0].value.value.u, 1500u);
  EXPECT_EQ(reports_[1].value.value.u, 0u);
  EXPECT_FLOAT_EQ(as_float(reports_[2].value), static_cast<float>(sample / 256.0));
  EXPECT_EQ(tracker_.get_incoming_bitrate(), 0u);

  const QvrtcSendTransportStats stats = tracker_.get_stats();
  EXPECT_EQ(stats.valid, 1);
  EXPECT_EQ(stats.estimated_bandwidth_kbps, 1500u);
  EXPECT_EQ(stats.incoming_bitrate_kbps, 0u);
  EXPECT_EQ(stats.lost_rate_percent, sample * 100 / 256);
  EXPECT_EQ(stats.compensated_lost_rate_percent, 30u * 100 / 256);
}

TEST_F(CcTrackerTest, LogsEveryTenthSecondOrEverySecondWhileLossIsHigh) {
  LogCapture log(3);
  for (int i = 1; i <= 10; ++i) tracker_.stats_interval();
  std::vector<std::string> lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "CcTracker::stats_interval: channel_id: 9, estimate_bandwidth_kbps=0, "
            "incoming_bitrate_kbps=0, send_packet_lostrate_percent=0%, "
            "send_compensate_packet_lostrate_percent=0%");
  // A loss average of 21: 1000 received at fraction 22 is 1094 expected, 94 lost.
  tracker_.update_lost_rate(22, 1000, 22);
  // Seconds eleven and twelve: neither is a tenth one, so both lines must come from the high loss.
  tracker_.stats_interval();
  tracker_.stats_interval();
  lines = log.take();
  ASSERT_EQ(tracker_.get_franction_lost(), 21);
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("send_packet_lostrate_percent=8%, "
                          "send_compensate_packet_lostrate_percent=8%"),
            std::string::npos)
      << lines[0];
}

TEST_F(CcTrackerTest, StoppedOrEndedTrackersReportNothing) {
  tracker_.bitrate_changed(1000000);
  tracker_.stats_interval();
  EXPECT_EQ(tracker_.get_stats().valid, 1);
  tracker_.stop();
  reports_.clear();
  tracker_.stats_interval();
  EXPECT_TRUE(reports_.empty());
  const QvrtcSendTransportStats stats = tracker_.get_stats();
  EXPECT_EQ(stats.valid, 0);
  // The estimate of 1000 kbps taken before the stop is no longer handed out.
  EXPECT_EQ(stats.estimated_bandwidth_kbps, 0u);

  CcTracker ended(nullptr, 3, true);
  ended.set_qulity_callback(&collect, &reports_);
  ended.end();
  ended.stats_interval();
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(ended.get_stats().valid, 0);
}

// The statistics timer on a loop whose clock the test moves.
TEST(CcTrackerTimer, SetCcidStartsOneSecondStatisticsAndStopCancelsThem) {
  // Declared before the thread, so it is destroyed after it: the loop is given this clock's
  // address.
  ManualClock clock;
  EventLoopThread thread;
  EventLoop* loop = thread.start_loop();
  ASSERT_NE(loop, nullptr);
  // The clock is changed on the loop and waited for, so that the timer started below is measured
  // by it from the beginning.
  loop->wait(qvutils::Function([&] { loop->set_clock(&clock); }));
  std::vector<Report> reports;
  CcTracker tracker(loop, 0, true);
  auto on_loop = [&](auto f) { loop->wait(qvutils::Function(f)); };
  on_loop([&] {
    tracker.set_qulity_callback(&collect, &reports);
    tracker.set_ccid(42);
    tracker.set_ccid(43);  // the id moves, the timer stays single
    tracker.bitrate_changed(800000);
  });
  clock.advance_ms(999);
  loop->sync();
  size_t count = 0;
  on_loop([&] { count = reports.size(); });
  EXPECT_EQ(count, 0u);
  clock.advance_ms(2);
  loop->sync();
  on_loop([&] {
    // Three reports, not six: the second set_ccid did not add a timer of its own.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].value.id, 43);
    EXPECT_EQ(reports[0].value.value.u, 800u);
  });
  clock.advance_ms(1000);
  loop->sync();
  on_loop([&] { EXPECT_EQ(reports.size(), 6u); });
  on_loop([&] { tracker.stop(); });
  clock.advance_ms(5000);
  loop->sync();
  on_loop([&] { EXPECT_EQ(reports.size(), 6u); });
}

// The statistics call comes from the caller's thread while the loop thread
// feeds the tracker; the tsan build checks that the two never race.
TEST(CcTrackerThreads, StatisticsWhileTheLoopAccumulates) {
  CcTracker tracker(nullptr, 5, true);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      const QvrtcSendTransportStats stats = tracker.get_stats();
      EXPECT_EQ(stats.valid, 1);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    tracker.bitrate_changed(1000000 + i);
    tracker.add_payload_size(1200 * 8);
    tracker.update_lost_rate(25, 50, 10);
    // The last interval, at i = 1900, averages the hundred estimates since i = 1801, about 1001
    // kbps, which keeps the final check above 0.
    if (i % 100 == 0) tracker.stats_interval();
  }
  done = true;
  reader.join();
  EXPECT_GT(tracker.get_stats().estimated_bandwidth_kbps, 0u);
}

}  // namespace
}  // namespace qvrtc
