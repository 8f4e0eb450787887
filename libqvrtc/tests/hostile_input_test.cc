// The transport under input that a peer or a careless caller chooses: a
// flood of datagrams, a probe at any bitrate, groups destroyed as they are
// created, report values at their extremes, and the id counter at its end.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "libqvrtc/src/channel_map.h"
#include "libqvrtc/src/gcc/congestion_controller_map.h"
#include "libqvrtc/src/id_set.h"
#include "libqvrtc/src/network_probe.h"
#include "libqvrtc/src/qvrtc_config.h"
#include "libqvrtc/tests/channel_test_util.h"
#include "libqvrtc/tests/loop_gate.h"
#include "libqvrtc/tests/test_peers.h"

namespace qvrtc::testing {
namespace {

long max_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// How long a call posted now takes to run on the runtime loop.
std::chrono::milliseconds loop_round_trip() {
  const auto start = std::chrono::steady_clock::now();
  flush_loop();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

TEST(HostileInput, AFloodWaitsInABoundedQueueAndOtherCallsGetThrough) {
  Recorder out;
  const int recv = qvrtc_create_recv_channel(&Recorder::on_output, &out);
  flush_loop();
  const unsigned long long drops_before = qvrtc_get_input_drops();
  const long rss_before = max_rss_kb();
  constexpr int kFlood = 200000;
  const std::vector<uint8_t> small = rtp_bytes(96, 1, 0, 0x1234, h264_slice());
  int accepted = 0, dropped = 0, source = 0;
  {
    // The loop is busy: every datagram has to wait.
    LoopGate gate;
    for (int i = 0; i < kFlood; ++i) {
      const int r = input(recv, QV_DATA_VIDEO_RTP, small);
      ASSERT_TRUE(r == 0 || r == -1) << r;
      (r == 0 ? accepted : dropped) += 1;
    }
    EXPECT_EQ(channel_map()->queued_input_packets(), QvrtcConfig::kDefaultInputQueuePackets);
    // Calls other than input are never dropped.
    source = qvrtc_create_source_channel();
  }
  flush_loop();
  EXPECT_EQ(accepted, QvrtcConfig::kDefaultInputQueuePackets);
  EXPECT_EQ(dropped, kFlood - accepted);
  EXPECT_EQ(qvrtc_get_input_drops() - drops_before, static_cast<unsigned long long>(dropped));
  EXPECT_EQ(channel_map()->queued_input_packets(), 0);
  EXPECT_TRUE(channel_map()->find_source_channel(source));
  const long growth_kb = max_rss_kb() - rss_before;
  std::printf("flood of %d datagrams: %d queued, %d dropped, peak RSS +%ld KiB\n", kFlood, accepted,
              dropped, growth_kb);
  EXPECT_LT(growth_kb, 64 * 1024);

  // The byte bound holds for large datagrams: 100 of 1200 bytes fit 120000.
  qvrtc_set_input_queue_limit(0, 120000);
  const std::vector<uint8_t> large = rtp_bytes(96, 2, 0, 0x1234, std::vector<uint8_t>(1188, 0x41));
  accepted = 0;
  {
    LoopGate gate;
    for (int i = 0; i < 1000; ++i) accepted += input(recv, QV_DATA_VIDEO_RTP, large) == 0;
  }
  qvrtc_set_input_queue_limit(QvrtcConfig::kDefaultInputQueuePackets,
                              QvrtcConfig::kDefaultInputQueueBytes);
  EXPECT_EQ(accepted, 100);
  qvrtc_destroy_channel(source);
  qvrtc_destroy_channel(recv);
  flush_loop();
}

// Control calls go ahead of a flood: with the input queue filled by four
// threads (8192 datagrams), a key-frame request and a read of the source's
// video number posted behind them run first: the number is read before any
// of the flood is numbered.
TEST(HostileInput, ControlCallsRunAheadOfAQueuedFlood) {
  const int source = qvrtc_create_source_channel();
  Recorder out;
  const int recv = qvrtc_create_recv_channel(&Recorder::on_output, &out);
  std::atomic<uint16_t> seq{0};
  std::atomic<uint32_t> ts{0};
  // A key frame the source numbers at once: parameter set and IDR slice.
  auto key_frame = [&] {
    const uint32_t t = ts.fetch_add(3000);
    const int a = input(source, QV_DATA_VIDEO_RTP, rtp_bytes(96, seq++, t, 0x55, h264_sps()));
    const int b = input(source, QV_DATA_VIDEO_RTP, rtp_bytes(96, seq++, t, 0x55, h264_idr(), true));
    return a == 0 && b == 0;
  };
  ASSERT_TRUE(key_frame());
  flush_loop();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int before = qvrtc_get_source_video_seq(source);
    ASSERT_GE(before, 0);
    int during = -2;
    {
      LoopGate gate;
      std::vector<std::thread> flood;
      for (int t = 0; t < 4; ++t) {
        flood.emplace_back([&] {
          while (key_frame()) {
          }
        });
      }
      for (auto& f : flood) f.join();
      EXPECT_GE(channel_map()->queued_input_packets(), QvrtcConfig::kDefaultInputQueuePackets - 1);
      const size_t queued = EventLoopTestPeer::queued(main_loop());
      std::thread reader([&] {
        qvrtc_force_Iframe_request(recv);
        during = qvrtc_get_source_video_seq(source);
      });
      // Both calls are queued before the loop is let go.
      ASSERT_TRUE(wait_until([&] { return EventLoopTestPeer::queued(main_loop()) == queued + 2; }));
      gate.open();
      reader.join();
    }
    EXPECT_EQ(during, before);
    flush_loop();
    // The flood was numbered after the read: the read did not wait for it.
    EXPECT_NE(qvrtc_get_source_video_seq(source), before);
  }
  qvrtc_destroy_channel(recv);
  qvrtc_destroy_channel(source);
  flush_loop();
}

TEST(HostileInput, OneProbeBurstCarriesAtMostItsPacketBudget) {
  struct Counter {
    int packets = 0;
    void on_packet(void*, int) { ++packets; }
  } counter;
  main_loop()->wait(qvutils::Function([&counter] {
    NetworkProbe probe(main_loop());
    probe.set_callback(qvutils::Function(&counter, &Counter::on_packet));
    for (int64_t kbps : {int64_t{INT_MAX}, int64_t{100000000}, int64_t{-5}, int64_t{20000}}) {
      counter.packets = 0;
      probe.set_new_bitrate(kbps);
      probe.send_probe_packet();
      // The short first packet, then the fragments: at least 2, at most the
      // budget of a burst at the highest probe rate.
      EXPECT_LE(counter.packets, NetworkProbe::kMaxBurstFragments + 1) << kbps;
      EXPECT_GE(counter.packets, 3) << kbps;
    }
  }));
}

// Counts what a send channel puts out.
std::atomic<int> g_sent{0};
int count_output(QvDataType, const char*, int length, void*) {
  g_sent.fetch_add(1);
  return length;
}

TEST(HostileInput, AProbeAtAnyBitrateLeavesTheLoopAnswering) {
  const int source = qvrtc_create_source_channel();
  const int send = qvrtc_create_send_channel(&count_output, nullptr);
  qvrtc_attach(source, send);
  EXPECT_EQ(qvrtc_start_source_probe(source, INT_MAX), 0);
  // Bursts every 100 ms: a round trip of the loop in between stays short.
  int seen = 0;
  for (int burst = 0; burst < 3; ++burst) {
    ASSERT_TRUE(wait_until([&] { return g_sent.load() > seen; }));
    seen = g_sent.load();
    const auto round_trip = loop_round_trip();
    EXPECT_LT(round_trip.count(), 1000) << "burst " << burst;
  }
  EXPECT_EQ(qvrtc_get_source_channel_stats(source).valid, 1);
  qvrtc_stop_source_probe(source);
  qvrtc_destroy_channel(source);
  qvrtc_destroy_channel(send);
  flush_loop();
}

TEST(HostileInput, GroupsDestroyedAsTheyAreCreatedAreNeverBuilt) {
  const size_t ids_before = IdSet::instance()->in_use_for_test();
  std::vector<int> ids;
  {
    // Every creation still pending when its destruction comes.
    LoopGate gate;
    for (int i = 0; i < 500; ++i) {
      const int send = qvrtc_create_send_transport_group(1);
      const int recv = qvrtc_create_recv_transport_group(1);
      EXPECT_EQ(qvrtc_destroy_send_transport_group(send), 0);
      EXPECT_EQ(qvrtc_destroy_recv_transport_group(recv), 0);
      ids.push_back(send);
      ids.push_back(recv);
    }
  }
  // And racing the loop from another thread.
  std::thread racer([&] {
    for (int i = 0; i < 1000; ++i) {
      const int send = qvrtc_create_send_transport_group(1);
      EXPECT_EQ(qvrtc_destroy_send_transport_group(send), 0);
    }
  });
  racer.join();
  flush_loop();
  flush_loop();  // removals that the loop posted behind the creations
  for (int id : ids) {
    EXPECT_FALSE(CongestionController_map()->find_send_CongestionController(id)) << id;
    EXPECT_FALSE(CongestionController_map()->find_recv_CongestionController(id)) << id;
    EXPECT_EQ(qvrtc_get_send_transport_stats(id).valid, 0);
  }
  // Every id given back: nothing of the 2000 groups is left.
  EXPECT_EQ(IdSet::instance()->in_use_for_test(), ids_before);
}

// A receive channel's quality after one report of the peer with these four
// application values (target, estimate, fraction lost, overuse count).
QvrtcNetworkQuality quality_after_report(const uint32_t (&values)[4]) {
  Recorder out;
  const int recv = qvrtc_create_recv_channel(&Recorder::on_output, &out);
  auto rtcp = create_rtcp_packet();
  rtcp->append_sr_packet()->set_sender_ssrc(0x5A5A);
  RtcpAppPacket* app = rtcp->append_app_packet();
  app->ssrc = 0x5A5A;
  app->app_type = 1;
  app->app_data_len = sizeof(values);
  std::memcpy(app->app_data, values, sizeof(values));
  EXPECT_EQ(input(recv, QV_DATA_RTCP, rtcp_bytes(rtcp)), 0);
  flush_loop();
  const QvrtcNetworkQuality quality = qvrtc_get_network_quality(recv);
  qvrtc_destroy_channel(recv);
  flush_loop();
  return quality;
}

TEST(HostileInput, PeerReportValuesAreHeldToTheirMeaning) {
  struct Case {
    uint32_t values[4];
    uint32_t bandwidth;
    float lost_percent;
    bool overuse;
  } cases[] = {
      {{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, 10000000, 99, false},
      {{0, 0, 256, 0x80000000u}, 0, 99, false},
      {{0x7FFFFFFFu, 1, 255, 16}, 1, 99, true},
      {{1000, 800, 26, 0}, 800, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.values[0] << " " << c.values[1] << " "
                                      << c.values[2] << " " << c.values[3]);
    const QvrtcNetworkQuality q = quality_after_report(c.values);
    EXPECT_EQ(q.estimated_bandwidth, c.bandwidth);
    EXPECT_FLOAT_EQ(q.lost_rate_percent, c.lost_percent);
    EXPECT_TRUE(std::isfinite(q.score));
    // No media arrived (jitter and round trip 0): the loss alone scores,
    // 0.03 a percent.
    EXPECT_NEAR(q.score, 0.03f * c.lost_percent, 1e-4f);
    if (c.overuse) {
      EXPECT_EQ(q.level, 1);
    } else {
      EXPECT_GE(q.level, 2);
      EXPECT_LE(q.level, 6);
    }
  }
}

TEST(HostileInput, IdsWrapWithinThePositiveRangeAndSkipIdsInUse) {
  IdSet* ids = IdSet::instance();
  // Where the count stands, to go on from there afterwards.
  const int resume = ids->get_id();
  ids->release(resume);
  const int live = qvrtc_create_source_channel();
  flush_loop();

  ids->set_next_for_test(INT_MAX - 1);
  const int last_but_one = qvrtc_create_source_channel();
  const int last = qvrtc_create_send_transport_group(1);
  const int wrapped = qvrtc_create_source_channel();
  EXPECT_EQ(last_but_one, INT_MAX - 1);
  EXPECT_EQ(last, INT_MAX);
  EXPECT_GE(wrapped, 1);
  // The next id would be the live channel's: it is skipped.
  ids->set_next_for_test(live);
  const int after_live = qvrtc_create_source_channel();
  EXPECT_NE(after_live, live);
  EXPECT_GT(after_live, live);
  flush_loop();
  for (int id : {live, last_but_one, wrapped, after_live}) {
    EXPECT_TRUE(channel_map()->find_source_channel(id)) << id;
  }
  EXPECT_NE(channel_map()->find_source_channel(live),
            channel_map()->find_source_channel(after_live));
  EXPECT_EQ(qvrtc_destroy_send_transport_group(last), 0);
  for (int id : {live, last_but_one, wrapped, after_live}) qvrtc_destroy_channel(id);
  flush_loop();
  ids->set_next_for_test(resume);
}

}  // namespace
}  // namespace qvrtc::testing
