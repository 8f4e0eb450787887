// Two transport stacks through the C API only, joined by an emulated path:
// transport-wide feedback, the estimate against the path's capacity, bitrate
// events towards the encoder, top-N audio. Each scenario runs in a fresh
// process whose runtime loop is on a manual clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "libqvrtc/tests/gcc/gcc_test_util.h"
#include "qvrtc.h"
#include "tools/qvrtc_loopback/loopback_session.h"

namespace qvrtc::testing {
namespace {

void silent(const char*) {}

struct PathRun {
  std::vector<qvtools::SessionStats> seconds;
  qvtools::SessionStats totals;
  std::vector<uint32_t> events;

  uint32_t max_estimate(int from_s, int to_s) const {
    uint32_t top = 0;
    for (int s = from_s; s < to_s && s < static_cast<int>(seconds.size()); ++s) {
      top = std::max(top, seconds[s].estimate_kbps);
    }
    return top;
  }
  double mean_offered(int from_s, int to_s) const {
    double sum = 0;
    int n = 0;
    for (int s = from_s; s < to_s && s < static_cast<int>(seconds.size()); ++s, ++n) {
      sum += seconds[s].offered_kbps;
    }
    return n == 0 ? 0 : sum / n;
  }
  double mean_estimate(int from_s, int to_s) const {
    double sum = 0;
    int n = 0;
    for (int s = from_s; s < to_s && s < static_cast<int>(seconds.size()); ++s, ++n) {
      sum += seconds[s].estimate_kbps;
    }
    return n == 0 ? 0 : sum / n;
  }
};

// The forward path's capacity: `schedule[i].second` kbit/s from second
// `schedule[i].first` on.
PathRun run_path(qvtools::SessionConfig config,
                 const std::vector<std::pair<int, uint32_t>>& schedule, int duration_s) {
  qvrtc_set_log_callback1(1, &silent);
  ManualRuntime runtime;
  config.forward.capacity_kbps = schedule.front().second;
  qvtools::LoopbackSession session(config);
  PathRun out;
  if (!session.start()) return out;
  for (int ms = 1; ms <= duration_s * 1000; ++ms) {
    for (const auto& [at_s, kbps] : schedule) {
      if (ms == at_s * 1000) session.forward().set_capacity_kbps(kbps);
    }
    runtime.advance(1);
    const int64_t now_us = runtime.clock().now().microseconds_since_epoch();
    session.step(now_us);
    // What the step posted runs before time moves on: the run is the same
    // every time.
    runtime.on_loop([] {});
    if (ms % 1000 == 0) out.seconds.push_back(session.take_second(now_us));
  }
  out.totals = session.totals();
  out.events = session.bitrate_events();
  session.stop();
  for (size_t s = 0; s < out.seconds.size(); ++s) {
    const qvtools::SessionStats& x = out.seconds[s];
    fprintf(stderr,
            "t=%zu cap=%u offered=%u est=%u send=%u enc=%u loss=%u fb=%llu drops=%llu fec=%llu "
            "pacer=%llu audio=%u\n",
            s + 1, x.capacity_kbps, x.offered_kbps, x.estimate_kbps, x.send_kbps, x.encoder_kbps,
            x.loss_percent, static_cast<unsigned long long>(x.feedbacks),
            static_cast<unsigned long long>(x.link_drops),
            static_cast<unsigned long long>(x.fec_recoveries),
            static_cast<unsigned long long>(x.pacer_packets), x.audio_encoder_kbps);
  }
  return out;
}

qvtools::SessionConfig path(uint32_t delay_ms, uint32_t jitter_ms) {
  qvtools::SessionConfig config;
  config.forward.delay_ms = delay_ms;
  config.forward.jitter_ms = jitter_ms;
  config.forward.queue_ms = 300;
  config.forward.seed = 7;
  config.backward.delay_ms = delay_ms;
  config.backward.seed = 8;
  return config;
}

using GroupEndToEndDeathTest = ::testing::Test;

TEST_F(GroupEndToEndDeathTest, EstimateFollowsTheCapacityDownAndFeedbackFlowsEvery50Ms) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The audio encoders held at 64 kbit/s: the estimate alone is judged.
        qvtools::SessionConfig config = path(20, 2);
        config.audio_min_kbps = config.audio_max_kbps = 64;
        const PathRun r = run_path(config, {{0, 2000}, {15, 1000}, {35, 2000}}, 50);
        bool ok = r.seconds.size() == 50;
        // Transport-wide feedback every 50 ms on each channel while media
        // flows without loss.
        for (int s = 2; ok && s < 14; ++s) {
          ok = r.seconds[s].video_feedbacks >= 19 && r.seconds[s].video_feedbacks <= 21;
          if (!ok)
            fprintf(stderr, "feedbacks in second %d: %llu\n", s + 1,
                    static_cast<unsigned long long>(r.seconds[s].video_feedbacks));
        }
        // Below the capacity the estimate stays above the traffic; once the
        // capacity halves it comes down to it within 10 s, and the traffic
        // stays under it while the path is narrow (the estimate may then
        // creep up over traffic that no longer tests the path); it climbs
        // again once the path is wide.
        const double before = r.mean_estimate(8, 14);
        const uint32_t halved = r.max_estimate(24, 29);
        const double narrow_traffic = r.mean_offered(24, 35);
        const double restored = r.mean_estimate(45, 50);
        const double sent = r.seconds[10].send_kbps;
        fprintf(stderr, "estimate before %.0f halved at most %u restored %.0f traffic %.0f\n",
                before, halved, restored, narrow_traffic);
        ok = ok && before >= sent && before <= 3000;
        ok = ok && halved <= 1300 && narrow_traffic <= 1000;
        ok = ok && restored >= 1500;
        // The encoder heard about it.
        ok = ok && !r.events.empty() && *std::min_element(r.events.begin(), r.events.end()) < 1500;
        // Top-N 3: of the four audio streams, the first three pass.
        for (int s = 1; ok && s <= 3; ++s) ok = r.totals.audio_received[s] > 1000;
        ok = ok && r.totals.audio_received[4] == 0;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The demo's scenario (video FEC at a fixed 20 %): when the capacity halves,
// the loss that follows cuts the video's bitrate in force until what stack A
// offers fits; FEC and retransmissions count inside it.
TEST_F(GroupEndToEndDeathTest, OfferedLoadFitsAHalvedCapacityWithinFiveSeconds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        qvtools::use_fixed_video_fec(20);
        qvtools::SessionConfig config = path(30, 2);
        config.video_kbps = 1200;
        config.forward.loss = 0.01;
        const PathRun r = run_path(config, {{0, 2000}, {15, 1000}}, 30);
        bool ok = r.seconds.size() == 30;
        // Second 20 is the fifth after the halving.
        ok = ok && r.seconds[19].offered_kbps < 1000;
        const double rest = r.mean_offered(19, 30);
        fprintf(stderr, "offered in second 20: %u, mean after: %.0f\n", r.seconds[19].offered_kbps,
                rest);
        ok = ok && rest >= 500 && rest <= 1000;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The demo at its defaults on a 100 kbit/s path (video 1200 kbit/s with 20 %
// FEC, four audio streams of 6 to 32 kbit/s, 1 % random loss): about nine
// packets in ten are lost at first, and what stack A offers must fall under
// 150 kbit/s within 10 s.
TEST_F(GroupEndToEndDeathTest, OfferedLoadFallsUnder150KbpsWithin10SecondsOnA100KbpsPath) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        qvtools::use_fixed_video_fec(20);
        qvtools::SessionConfig config = path(30, 2);
        config.video_kbps = 1200;
        config.forward.loss = 0.01;
        const PathRun r = run_path(config, {{0, 100}}, 15);
        bool ok = r.seconds.size() == 15;
        // Feedback in every second, loss or not.
        for (int s = 0; ok && s < 15; ++s) ok = r.seconds[s].video_feedbacks >= 1;
        // Second 10 and after.
        for (int s = 9; ok && s < 15; ++s) {
          ok = r.seconds[s].offered_kbps < 150;
          if (!ok) fprintf(stderr, "offered in second %d: %u\n", s + 1, r.seconds[s].offered_kbps);
        }
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qvrtc::testing
