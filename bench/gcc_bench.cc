// The send side of a transport group: packets per second from the channels'
// sent callback (on_send_packet: a fresh copy with this transport's
// extensions) through the pacers to the channels' output, with 1, 8 and 24
// channels; and the CPU of one 5 ms pacer tick of 24 channels at 2 Mbit/s
// each (target: under 5 % of one core, 250 us per tick).
//
// The runtime loop sits on a clock that never moves, so none of the group's
// timers fires by itself: the benchmark drives the ticks from its own thread
// with a tick clock of its own.
#include <benchmark/benchmark.h>

#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/src/gcc/sender_congestion_controller.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/src/send_channel.h"
#include "qvrtc.h"

namespace qvrtc {
namespace {

int count_output(QvDataType, const char*, int length, void* user) {
  ++*static_cast<uint64_t*>(user);
  return length;
}

class Group {
 public:
  Group(int channels, int target_kbps) : tick_(Timestamp(int64_t{1000} * 1000 * 1000)) {
    static ManualClock frozen(Timestamp(int64_t{1} << 40));
    EventLoop* loop = main_loop();
    loop->wait(qvutils::Function([loop] { loop->set_clock(&frozen); }));
    RtpTime::set_tick_clock(&tick_);
    qvrtc_set_log_callback1(1, &drop_log);
    cc_ = SenderCongestionController::create(1);
    cc_->set_cc_id(1);
    for (int i = 0; i < channels; ++i) {
      auto ch = SendChannel::create();
      ch->set_channel_id(100 + i);
      ch->set_output_callback(&count_output, &sent_);
      cc_->insert_send_channel(ch, 0);
      cc_->set_bitrates(100 + i, target_kbps);
      channels_.push_back(ch);
      auto packet = make_rtp_packet(1188);  // 1200 bytes on the wire
      packet->set_payloadtype(96);
      packet->set_ssrc(0x1000u + i);
      packet->set_qv_type(QV_DATA_VIDEO_RTP);
      packet->set_channel_id(100 + i);
      packets_.push_back(packet);
    }
  }
  ~Group() {
    cc_->destroy();
    for (auto& ch : channels_) ch->destroy();
    RtpTime::set_tick_clock(nullptr);
  }

  // One packet from channel i, as its sent callback hands it over.
  void offer(size_t i) {
    packets_[i]->set_seq(seq_++);
    cc_->on_send_packet(packets_[i]);
  }
  // Five milliseconds later: the pacer tick.
  void tick() {
    tick_.advance_ms(5);
    cc_->pacer_interval();
  }
  size_t channels() const { return channels_.size(); }
  uint64_t sent() const { return sent_; }

 private:
  static void drop_log(const char*) {}

  ManualClock tick_;
  qvutils::shared_ptr<SenderCongestionController> cc_;
  std::vector<qvutils::shared_ptr<SendChannel>> channels_;
  std::vector<qvutils::shared_ptr<RtpPacket>> packets_;
  uint64_t sent_ = 0;
  uint16_t seq_ = 0;
};

// Every channel offers 4 packets per tick; the targets leave the pacers room.
void BM_PacketsThroughPacer(benchmark::State& state) {
  Group group(static_cast<int>(state.range(0)), 100000);
  for (auto _ : state) {
    for (size_t i = 0; i < group.channels(); ++i) {
      for (int k = 0; k < 4; ++k) group.offer(i);
    }
    group.tick();
  }
  state.SetItemsProcessed(static_cast<int64_t>(group.sent()));
  state.counters["sent_per_offered"] =
      benchmark::Counter(static_cast<double>(group.sent()) /
                         static_cast<double>(state.iterations() * group.channels() * 4));
}
BENCHMARK(BM_PacketsThroughPacer)->Arg(1)->Arg(8)->Arg(24);

// 24 channels at 2 Mbit/s: 1250 bytes per channel per 5 ms, about one
// 1200-byte packet each (every 24th tick a second one). The time per
// iteration is the CPU of one tick: 250 us would be 5 % of a core.
void BM_PacerTick24x2Mbps(benchmark::State& state) {
  Group group(24, 2000);
  uint64_t ticks = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < group.channels(); ++i) {
      group.offer(i);
      if ((ticks + i) % 24 == 0) group.offer(i);
    }
    group.tick();
    ++ticks;
  }
  state.SetItemsProcessed(static_cast<int64_t>(group.sent()));
}
BENCHMARK(BM_PacerTick24x2Mbps);

}  // namespace
}  // namespace qvrtc

BENCHMARK_MAIN();
