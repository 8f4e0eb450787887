// Soak: hostile and valid traffic from one thread, channels and groups
// created and destroyed by another, statistics read by a third, for about
// 15 s (QV_SOAK_SECONDS). The process stays small and the runtime loop keeps
// answering.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "libqvrtc/src/channel_map.h"
#include "libqvrtc/src/qvrtc_config.h"
#include "libqvrtc/src/rtp_packet.h"
#include "libqvrtc/src/rtp_rtcp/rtp_header_extensions.h"
#include "libqvrtc/tests/channel_test_util.h"

#if defined(__SANITIZE_ADDRESS__)
// The soak watches the process's size: AddressSanitizer's quarantine of freed
// blocks (256 MB by default) would be most of it and hide what the
// transport holds.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace qvrtc::testing {
namespace {

using Clock = std::chrono::steady_clock;

// ru_maxrss is the high-water mark of the resident size and never falls, so memory that was freed
// again still counts in a later reading.
long max_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Claims the whole datagram as sent and touches no state, so one function can serve every channel
// here, whichever thread calls it.
int discard(QvDataType, const char*, int length, void*) { return length; }

// Ids the threads share: what churn builds, traffic and statistics use.
class Ids {
 public:
  void add(int id) {
    std::lock_guard<std::mutex> hold(lock_);
    ids_.push_back(id);
  }
  // The lock covers only the draw: by the time the caller uses the id, churn may have destroyed
  // its channel or group. An empty pool yields 1, so the caller still has a number to pass.
  int any(std::mt19937* random) {
    std::lock_guard<std::mutex> hold(lock_);
    if (ids_.empty()) return 1;
    return ids_[(*random)() % ids_.size()];
  }
  // Takes one out (to destroy it); 0 when none.
  int take(std::mt19937* random) {
    // Choosing and erasing under one lock keeps a taken id from being drawn again, unless it is
    // added back.
    std::lock_guard<std::mutex> hold(lock_);
    if (ids_.empty()) return 0;
    const size_t i = (*random)() % ids_.size();
    const int id = ids_[i];
    ids_.erase(ids_.begin() + static_cast<long>(i));
    return id;
  }
  // Returns a copy, so the caller can walk the ids without holding the lock.
  std::vector<int> all() {
    std::lock_guard<std::mutex> hold(lock_);
    return ids_;
  }
  size_t size() {
    std::lock_guard<std::mutex> hold(lock_);
    return ids_.size();
  }

 private:
  std::mutex lock_;
  std::vector<int> ids_;
};

// Builds a one-packet H.264 frame: the marker is set and the timestamp moves 3000 per number, 1/30
// s on the 90 kHz video clock. When seq wraps from 65535 to 0, the timestamp drops from 196605000
// to 0 with it.
std::vector<uint8_t> video_with_tcc(uint16_t seq, uint16_t tcc) {
  RtpPacket packet;
  packet.set_payloadtype(96);
  packet.set_seq(seq);
  packet.set_timestamp(seq * 3000u);
  packet.set_marker(true);
  packet.set_ssrc(0xC0FFEE);
  packet.set_extension<TransportSequenceNumber>(tcc);
  const std::vector<uint8_t> slice = h264_slice();
  std::copy(slice.begin(), slice.end(), packet.allocate_payload(slice.size()));
  return std::vector<uint8_t>(packet.data(), packet.data() + packet.len());
}

// A sender report followed by an APP packet from the same SSRC. All 16 data bytes are FF, so an
// unsigned field read from them has its largest value and a signed one is -1.
std::vector<uint8_t> extreme_report() {
  auto rtcp = create_rtcp_packet();
  rtcp->append_sr_packet()->set_sender_ssrc(0xBAD);
  RtcpAppPacket* app = rtcp->append_app_packet();
  app->ssrc = 0xBAD;
  app->app_type = 1;
  app->app_data_len = 16;
  std::memset(app->app_data, 0xFF, 16);
  return rtcp_bytes(rtcp);
}

TEST(Soak, HostileTrafficChurnAndStatisticsTogether) {
  const char* env = getenv("QV_SOAK_SECONDS");
  // Unset, non-numeric, zero and negative values all fall back to 15.
  const int seconds = env != nullptr && atoi(env) > 0 ? atoi(env) : 15;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<bool> stop{false};

  // Long-lived receiving and sending stacks that the traffic aims at.
  const int recv = qvrtc_create_recv_channel(&discard, nullptr);
  const int play = qvrtc_create_play_channel(&discard, nullptr);
  const int source = qvrtc_create_source_channel();
  const int send = qvrtc_create_send_channel(&discard, nullptr);
  const int recv_group = qvrtc_create_recv_transport_group(1);
  const int send_group = qvrtc_create_send_transport_group(1);
  qvrtc_attach(recv, play);
  qvrtc_attach(source, send);
  qvrtc_attach_recv_channel_to_transport_group(recv_group, recv);
  qvrtc_attach_send_channel_to_transport_group(send_group, send, QVRTC_PRIORITY_NORMAL);
  // Lets the loop work through the setup before the memory baseline is read, so that setup does
  // not count as growth.
  flush_loop();
  Ids channels, groups;
  // Only these two long-lived channels enter the pool, where churn may attach them and must put
  // them back if it takes them. The others stay out and are destroyed by name at the end.
  channels.add(recv);
  channels.add(source);

  const long rss_start = max_rss_kb();
  std::atomic<long> datagrams{0}, churned{0}, reads{0};

  // Traffic: about 10,000 datagrams a second, paced in 1 ms slices.
  std::thread traffic([&] {
    // The fixed seed repeats this thread's random numbers on each run; how the threads interleave
    // still varies.
    std::mt19937 random(46);
    const std::vector<uint8_t> report = extreme_report();
    uint16_t seq = 0, tcc = 0;
    auto next = Clock::now();
    while (!stop.load()) {
      for (int i = 0; i < 10; ++i) {
        const uint32_t pick = random() % 100;
        std::vector<uint8_t> bytes;
        int id = recv;
        QvDataType type = QV_DATA_VIDEO_RTP;
        if (pick < 40) {
          // Valid video with transport-wide numbers, some lost, some far ahead.
          tcc = static_cast<uint16_t>(tcc + 1 + (random() % 10 == 0 ? random() % 500 : 0));
          bytes = video_with_tcc(seq++, tcc);
        } else if (pick < 70) {
          bytes.resize(random() % 1600);  // garbage, some over 1500 bytes
          for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
          // Forces the top two bits to 10, RTP version 2, so FF becomes BF. An empty buffer has no
          // first byte to change.
          if (!bytes.empty()) bytes[0] = 0x80 | (bytes[0] & 0x3F);
          type = static_cast<QvDataType>(random() % 12);
        } else if (pick < 80) {
          bytes = report;
          type = QV_DATA_RTCP;
        } else if (pick < 95) {
          // Takes the next sequence number but repeats the last transport-wide one. When the
          // packet goes to another channel, recv sees a gap in its sequence numbers.
          bytes = video_with_tcc(seq++, tcc);
          id = channels.any(&random);  // whatever the channel is by now
        } else {
          const int bitrates[] = {0, -1, 500, 20000, 100000000, INT_MAX};
          // About half of these probes are left running until a later pick or the end of the
          // thread. The continue skips the input and the count, so roughly 9,500 of the 10,000
          // picks a second become datagrams.
          qvrtc_start_source_probe(source, bitrates[random() % 6]);
          if (random() % 2 == 0) qvrtc_stop_source_probe(source);
          continue;
        }
        input(id, type, bytes);
        datagrams.fetch_add(1);
      }
      // Advances from the planned time, not from now: after a slow slice the sleep returns at once
      // until the thread has caught up.
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
    qvrtc_stop_source_probe(source);
  });

  // Churn: channels and groups come and go, attached and detached; about 40
  // of each live at a time.
  std::thread churn([&] {
    std::mt19937 random(18);
    while (!stop.load()) {
      uint32_t step = random() % 8;
      // Above 40, a create step turns into a destroy step: with 41 channels, step 0 becomes 5 and
      // leaves 40, or 41 if it drew recv or source.
      if (step <= 2 && channels.size() > 40) step = 5;
      if (step == 3 && groups.size() > 40) step = 6;
      switch (step) {
        case 0:
          channels.add(qvrtc_create_recv_channel(&discard, nullptr));
          break;
        case 1:
          channels.add(qvrtc_create_send_channel(&discard, nullptr));
          break;
        case 2:
          channels.add(qvrtc_create_source_channel());
          break;
        case 3: {
          const int g = random() % 2 ? qvrtc_create_send_transport_group(1)
                                     : qvrtc_create_recv_transport_group(1);
          groups.add(g);
          // Half of them go at once, before the loop has built them.
          if (random() % 2) {
            qvrtc_destroy_send_transport_group(groups.take(&random));
          }
          break;
        }
        case 4: {
          // The pool does not record kinds, so the same pair goes to both attach calls whatever
          // the ids are. The bitrate is any 32-bit value, negative about half the time.
          const int g = groups.any(&random);
          const int c = channels.any(&random);
          qvrtc_attach_send_channel_to_transport_group(g, c, QVRTC_PRIORITY_NORMAL);
          qvrtc_attach_recv_channel_to_transport_group(g, c);
          qvrtc_set_send_transport_bitrate(g, c, static_cast<int>(random()));
          break;
        }
        case 5: {
          const int c = channels.take(&random);
          if (c != 0 && c != recv && c != source) qvrtc_destroy_channel(c);
          // The traffic and the probes need these two for the whole run, so they go straight back
          // into the pool.
          if (c == recv || c == source) channels.add(c);
          break;
        }
        case 6: {
          // The id may be of either kind, so both destroy calls get it; with an empty pool both
          // get 0.
          const int g = groups.take(&random);
          qvrtc_destroy_send_transport_group(g);
          qvrtc_destroy_recv_transport_group(g);
          break;
        }
        default:
          qvrtc_attach(channels.any(&random), channels.any(&random));
          break;
      }
      churned.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });

  // Statistics of whatever exists.
  std::thread stats([&] {
    std::mt19937 random(99);
    while (!stop.load()) {
      // One id goes through every channel getter, whatever its kind, and may be destroyed between
      // two calls. The quality is read from recv, which lives until the threads are joined.
      const int c = channels.any(&random);
      qvrtc_get_source_channel_stats(c);
      qvrtc_get_send_channel_stats(c);
      qvrtc_get_recv_channel_stats(c);
      qvrtc_get_play_channel_stats(c);
      const QvrtcNetworkQuality q = qvrtc_get_network_quality(recv);
      EXPECT_LE(q.lost_rate_percent, 100.0f);
      QvReport report{};
      qvrtc_report(c, &report);
      qvrtc_get_send_transport_stats(groups.any(&random));
      reads.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  // Watch: the loop's round trip and the process's size.
  long worst_round_trip_ms = 0;
  long worst_growth_kb = 0;
  while (Clock::now() < deadline) {
    const auto start = Clock::now();
    flush_loop();
    const long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    worst_round_trip_ms = std::max(worst_round_trip_ms, ms);
    worst_growth_kb = std::max(worst_growth_kb, max_rss_kb() - rss_start);
    // Checked while traffic still runs, so the bound has to hold under load and not just after the
    // queue drains.
    EXPECT_LE(channel_map()->queued_input_packets(),
              QvrtcConfig::instance()->input_queue_packets());
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // The threads use this function's locals by reference and must be joined before those go away.
  // After the joins no id is added, so the pools list what is left to destroy.
  stop.store(true);
  traffic.join();
  churn.join();
  stats.join();

  for (int g : groups.all()) {
    qvrtc_destroy_send_transport_group(g);
    qvrtc_destroy_recv_transport_group(g);
  }
  for (int c : channels.all()) qvrtc_destroy_channel(c);
  qvrtc_destroy_send_transport_group(send_group);
  qvrtc_destroy_recv_transport_group(recv_group);
  for (int c : {play, send}) qvrtc_destroy_channel(c);
  flush_loop();
  flush_loop();

  std::printf(
      "soak %d s: %ld datagrams, %ld churn steps, %ld statistics rounds, %llu dropped; "
      "worst loop round trip %ld ms, peak RSS +%ld KiB\n",
      seconds, datagrams.load(), churned.load(), reads.load(), qvrtc_get_input_drops(),
      worst_round_trip_ms, worst_growth_kb);
  // A wedged loop never answers; a loaded machine under ASan can take seconds.
  EXPECT_LT(worst_round_trip_ms, 10000);
  // 128 MiB in KiB. The figure comes from a peak, so even a short spike beyond it fails the test.
  EXPECT_LT(worst_growth_kb, 128 * 1024);
  // With the input threads joined and the loop flushed, a count other than 0 would mean packets
  // that were queued and never accounted for.
  EXPECT_EQ(channel_map()->queued_input_packets(), 0);
}

}  // namespace
}  // namespace qvrtc::testing
