// CPU per transport-wide feedback of 100 packets through the send-side
// estimators, as the send congestion controller runs them: feedback matching,
// acknowledged bitrate, delay-based estimate and bitrate controller. The
// second benchmark starts from the RTCP bytes (parse included).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/src/estimator/ack_bitrate_estimator.h"
#include "libqvrtc/src/estimator/bitrate_controller.h"
#include "libqvrtc/src/estimator/delay_base_bwe.h"
#include "libqvrtc/src/estimator/feedback_adapter.h"
#include "libqvrtc/src/estimator/tick64.h"
#include "libqvrtc/src/rtcp_packet.h"
#include "libqvrtc/src/rtp_time.h"

namespace qvrtc {
namespace {

constexpr int kPackets = 100;

void on_bitrate(uint32_t, uint8_t, bool) {}

// A sender at 2.4 Mbit/s: 100 packets of 1200 bytes in 400 ms, acknowledged
// by one feedback whose arrival times carry a slowly swinging queue.
class Flow {
 public:
  Flow() : clock_(Timestamp(int64_t{1000} * 1000 * 1000)) {
    RtpTime::set_tick_clock(&clock_);
    bwe_.reset(new DelayBaseBwe());
    controller_.reset(new BitrateController());
    bwe_->set_start_bitrate(2000000);
    controller_->set_bitrates(2000000, 50000, 10000000);
    controller_->set_bitrate_changed_callback(qvutils::Function(&on_bitrate));
  }
  ~Flow() { RtpTime::set_tick_clock(nullptr); }

  // Sends the next 100 packets and builds their feedback (not timed).
  void next(FeedbackMsg* msg) {
    msg->kinds = FeedbackMsg::kTransportFeedback;
    msg->samples.clear();
    for (int i = 0; i < kPackets; ++i) {
      clock_.advance_us(4000);
      adapter_.add_packet(seq_, 1200, get_curtick64());
      const int64_t queue_us = (round_ % 40 < 20 ? round_ % 20 : 20 - round_ % 20) * 500 + i * 10;
      msg->samples.push_back({seq_, (arrival_base_us_ + sent_us_ + queue_us) / 1000});
      sent_us_ += 4000;
      ++seq_;
    }
    msg->packet_num = kPackets;
    msg->base_seq = msg->samples.front().seq;
    ++round_;
    clock_.advance_us(20000);
  }

  void process(const FeedbackMsg& msg) {
    if (adapter_.on_feedback(&msg) < 1) return;
    ack_.incoming(adapter_.packets());
    const BweResult r = bwe_->incoming(adapter_.packets(), ack_.bitrate_bps(), get_curtick64());
    controller_->on_basedelay_result(r.updated, r.probe, r.target_bitrate, bwe_->overuse_state());
  }

 private:
  ManualClock clock_;
  FeedbackAdapter adapter_;
  AckBitrateEstimator ack_;
  qvutils::unique_ptr<DelayBaseBwe> bwe_;
  qvutils::unique_ptr<BitrateController> controller_;
  uint16_t seq_ = 0;
  int64_t round_ = 0;
  int64_t sent_us_ = 0;
  const int64_t arrival_base_us_ = int64_t{3600} * 1000 * 1000;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FeedbackMessage100(benchmark::State& state) {
  Flow flow;
  FeedbackMsg msg;
  for (auto _ : state) {
    flow.next(&msg);
    const auto start = std::chrono::steady_clock::now();
    flow.process(msg);
    state.SetIterationTime(seconds_since(start));
  }
  state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_FeedbackMessage100)->UseManualTime();

void BM_FeedbackFromRtcp100(benchmark::State& state) {
  Flow flow;
  FeedbackMsg msg;
  std::vector<uint8_t> wire(1500);
  for (auto _ : state) {
    flow.next(&msg);
    // The receiver's message carries microseconds.
    FeedbackMsg receiver = msg;
    for (FeedbackSample& s : receiver.samples) s.recv_time *= 1000;
    receiver.base_time_us = receiver.samples.front().recv_time;
    RtcpFBPacket out;
    out.set_fmt(RtcpFBPacket::kFmtTransportFeedback);
    out.set_tcc_seq(receiver);
    const ssize_t length = out.build(wire.data(), wire.size());
    const auto start = std::chrono::steady_clock::now();
    RtcpFBPacket in;
    if (length > 0 && in.parse(wire.data(), static_cast<size_t>(length)))
      flow.process(in.tcc_msg());
    state.SetIterationTime(seconds_since(start));
  }
  state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_FeedbackFromRtcp100)->UseManualTime();

}  // namespace
}  // namespace qvrtc

BENCHMARK_MAIN();
