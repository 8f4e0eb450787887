/*
 * Simulates a media sender, a bottleneck link and a receiver in steps of 1 ms on a manual clock,
 * with the transport library's own estimators in the sender. Packets go from Sender through Link
 * to Receiver; feedback packets and loss reports come back after the one-way delay and change the
 * rate at which Sender paces the next packets. Capacity and loss follow schedules that are parsed
 * and looked up here. The seeded generator in Link is the only source of randomness. The library's
 * tick clock is process-wide state, so run_simulation installs its own clock before building the
 * parts and removes it after they are gone.
 */
#include "tools/bwe_sim/bwe_simulation.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <sstream>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/network/timestamp.h"
#include "libqvrtc/src/estimator/ack_bitrate_estimator.h"
#include "libqvrtc/src/estimator/bitrate_controller.h"
#include "libqvrtc/src/estimator/delay_base_bwe.h"
#include "libqvrtc/src/estimator/feedback_adapter.h"
#include "libqvrtc/src/estimator/tick64.h"
#include "libqvrtc/src/gcc/cc_tracker.h"
#include "libqvrtc/src/rtcp_packet.h"
#include "libqvrtc/src/rtp_time.h"
#include "qvutils/callback.h"

namespace bwe_sim {

namespace {

using qvrtc::FeedbackMsg;

// Where the sender's tick starts, and how far the receiver's clock is ahead:
// the two sides share no clock, as on a real path.
constexpr int64_t kClockStartUs = int64_t{1000} * 1000 * 1000;
// One hour and 123.457 ms. Being constant, it leaves the spacing between arrivals unchanged.
constexpr int64_t kReceiverClockOffsetUs = int64_t{3600} * 1000 * 1000 + 123457;
// The loop tests these intervals against a millisecond counter.
constexpr int64_t kPacerIntervalMs = 5;
constexpr int64_t kFeedbackIntervalMs = 50;
constexpr size_t kMinFeedbackPackets = 10;
constexpr size_t kMaxFeedbackPackets = 128;
constexpr int64_t kReportIntervalMs = 2000;
constexpr int64_t kHeartbeatIntervalMs = 300;
constexpr int64_t kStatsIntervalMs = 1000;

// splitmix64: the same sequence on every platform.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  // The top 53 bits scaled by 2^-53 give a value in [0, 1). As 1 is never reached, a loss of 1
  // drops every packet, and a loss of 0 drops none.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t state_;
};

// `index` does not wrap within a run, while `seq` is its low 16 bits and returns to 0 after 65535.
// Ordering and loss counting therefore use `index`.
struct Packet {
  uint64_t index = 0;  // counts every packet sent: the receiver's loss bookkeeping
  uint16_t seq = 0;    // transport-wide sequence number
  uint32_t bytes = 0;
  int64_t arrival_us = 0;
};

// Bottleneck: random loss, then a FIFO drained at the capacity of the moment,
// dropping at the tail once the queue holds more than queue_ms.
class Link {
 public:
  // Keeps a reference, so the configuration has to outlive the link.
  explicit Link(const SimConfig& config) : config_(config), random_(config.seed) {}

  // At least 1, because `send` divides by it and an empty schedule or a fraction below 1 would
  // give 0.
  uint32_t capacity_kbps(int64_t now_us) const {
    return std::max<uint32_t>(static_cast<uint32_t>(value_at(config_.capacity, now_us)), 1);
  }
  // The queue is measured as the time until the link is free again. An idle link has that moment
  // in the past, which counts as 0.
  double queue_ms(int64_t now_us) const {
    return std::max<int64_t>(free_at_us_ - now_us, 0) / 1000.0;
  }

  void send(Packet packet, int64_t now_us) {
    // The random number is drawn before the queue is looked at, so every packet uses up exactly
    // one.
    if (random_.uniform() < value_at(config_.loss, now_us)) return;
    // The test looks at the queue before this packet joins, so the packet let in last can carry it
    // past the limit.
    if (queue_ms(now_us) > config_.queue_ms) return;
    const int64_t start = std::max(now_us, free_at_us_);
    // Bits times 1000 divided by kbit/s gives microseconds: 1200 bytes at 2000 kbit/s take 4800.
    // The capacity at the start of transmission holds for the whole packet, and packets already
    // queued keep their times when capacity changes.
    free_at_us_ = start + static_cast<int64_t>(packet.bytes) * 8 * 1000 / capacity_kbps(start);
    packet.arrival_us = free_at_us_ + int64_t{config_.one_way_delay_ms} * 1000;
    in_flight_.push_back(packet);
  }
  // Moves the packets that have arrived by now into out.
  void arrivals(int64_t now_us, std::vector<Packet>* out) {
    // Looking at the front is enough: `free_at_us_` never goes back and the propagation delay is
    // constant, so the queue is in arrival order.
    while (!in_flight_.empty() && in_flight_.front().arrival_us <= now_us) {
      out->push_back(in_flight_.front());
      in_flight_.pop_front();
    }
  }

 private:
  const SimConfig& config_;
  Random random_;
  int64_t free_at_us_ = 0;
  std::deque<Packet> in_flight_;
};

// What travels back to the sender.
struct Feedback {
  int64_t deliver_us = 0;
  std::vector<uint8_t> rtcp;  // a transport-wide feedback packet
};
// `fraction_lost` is in 256ths. Receiver fills in the counts; run_simulation adds the delivery
// time and the round trip.
struct LossReport {
  int64_t deliver_us = 0;
  uint8_t fraction_lost = 0;
  int32_t received = 0;
  int32_t rtt_ms = 0;
};

// Records arrivals on its own clock and reports them as a receive transport
// group and a receive channel would.
class Receiver {
 public:
  void on_arrival(const Packet& packet) {
    batch_.push_back({packet.index, packet.seq, packet.arrival_us + kReceiverClockOffsetUs});
    ++received_;
    // One past the highest index seen, which equals the number of packets sent up to that one.
    highest_index_ = std::max(highest_index_, packet.index + 1);
  }

  // Every 50 ms: one feedback once at least 10 arrivals are waiting.
  bool take_feedback(std::vector<uint8_t>* rtcp) {
    // Too few arrivals stay in `batch_` and are looked at again at the next interval.
    if (batch_.size() < kMinFeedbackPackets) return false;
    std::vector<Arrival> batch;
    batch.swap(batch_);
    // The swap has already emptied `batch_`, so a batch above the limit is gone and the sender
    // gets no feedback for it.
    if (batch.size() > kMaxFeedbackPackets) return false;
    // Sorting by `seq` would put 0 before 65535 at a wrap. The first entry then supplies the base
    // sequence number and time.
    std::sort(batch.begin(), batch.end(),
              [](const Arrival& a, const Arrival& b) { return a.index < b.index; });
    FeedbackMsg msg;
    msg.kinds = FeedbackMsg::kTransportFeedback;
    msg.base_seq = batch.front().seq;
    msg.base_time_us = batch.front().local_us;
    for (const Arrival& a : batch) msg.samples.push_back({a.seq, a.local_us});
    msg.packet_num = static_cast<int32_t>(msg.samples.size());
    qvrtc::RtcpFBPacket packet;
    packet.set_fmt(qvrtc::RtcpFBPacket::kFmtTransportFeedback);
    packet.set_tcc_seq(msg);
    // Room for a full packet, cut to the built length below. If building fails, no feedback goes
    // out for this batch.
    rtcp->resize(1500);
    const ssize_t length = packet.build(rtcp->data(), rtcp->size());
    if (length < 0) return false;
    rtcp->resize(static_cast<size_t>(length));
    return true;
  }

  // Every 2 s: the fraction lost and the packets received since the last one.
  void take_report(LossReport* report) {
    // With 100 packets expected and 90 received, 10 * 256 / 100 gives 25. Packets lost after the
    // highest arrival are counted once a later one gets through, so an interval without arrivals
    // reports 0.
    const uint64_t expected = highest_index_ - reported_index_;
    const uint64_t lost = expected > received_ ? expected - received_ : 0;
    // 256 would not fit the byte, hence the cap at 255.
    report->fraction_lost =
        expected == 0 ? 0 : static_cast<uint8_t>(std::min<uint64_t>(255, lost * 256 / expected));
    report->received = static_cast<int32_t>(received_);
    reported_index_ = highest_index_;
    received_ = 0;
  }

 private:
  struct Arrival {
    uint64_t index;
    uint16_t seq;
    int64_t local_us;
  };
  std::vector<Arrival> batch_;
  uint64_t received_ = 0;
  uint64_t highest_index_ = 0;
  uint64_t reported_index_ = 0;
};

// The estimators, fed as a send congestion controller feeds them.
class Sender {
 public:
  // The rate starts at the configured start bitrate, so pacing works before the controller has
  // reported anything. The callback is registered after the bitrates are set, so setting them
  // cannot call back into this object.
  explicit Sender(const SimConfig& config)
      : config_(config), tracker_(nullptr, 1, true), rate_bps_(config.start_kbps * 1000) {
    const uint32_t start = config.start_kbps * 1000;
    const uint32_t min = config.min_kbps * 1000;
    const uint32_t max = config.max_kbps * 1000;
    bwe_.set_start_bitrate(start);
    bwe_.set_min_bitrate(min);
    bwe_.set_max_bitrate(max);
    controller_.set_bitrates(start, min, max);
    controller_.set_bitrate_changed_callback(qvutils::Function(this, &Sender::on_bitrate_changed));
  }

  // After construction this is the one place where the sending rate changes; `pace` uses the new
  // value from its next call.
  void on_bitrate_changed(uint32_t bps, uint8_t /*fraction_lost*/, bool /*probe*/) {
    rate_bps_ = bps;
    tracker_.bitrate_changed(bps);
  }

  // One 5 ms pacer tick: the packets that the rate allows now.
  void pace(int64_t now_ms, int64_t now_us, Link* link) {
    const double packet_bits = config_.packet_bytes * 8.0;
    // Each tick adds the bits that 5 ms allow, and what is left under one packet carries over. At
    // 300 kbit/s a tick adds 1500 bits, so a packet of 9600 bits goes out on the seventh tick and
    // leaves 900.
    budget_bits_ = std::min(budget_bits_ + rate_bps_ * kPacerIntervalMs / 1000.0,
                            rate_bps_ * kPacerIntervalMs / 1000.0 + packet_bits);
    while (budget_bits_ >= packet_bits) {
      budget_bits_ -= packet_bits;
      Packet packet;
      packet.index = next_index_++;
      packet.seq = static_cast<uint16_t>(packet.index);
      packet.bytes = config_.packet_bytes;
      // Registered before the link decides its fate, so the adapter also knows the packets that
      // get lost.
      adapter_.add_packet(packet.seq, packet.bytes, now_ms);
      tracker_.add_payload_size(packet.bytes * 8);
      link->send(packet, now_us);
    }
  }

  void on_feedback(const std::vector<uint8_t>& rtcp, int64_t now_ms) {
    qvrtc::RtcpFBPacket packet;
    if (!packet.parse(rtcp.data(), rtcp.size())) return;
    FeedbackMsg msg = packet.tcc_msg();
    // These two come from the latest loss report, not from the feedback packet, and are 0 until
    // the first report arrives.
    msg.rtt_ms = rtcp_rtt_ms_;
    msg.rtcp_fraction_lost = rtcp_fraction_lost_;

    tracker_.update_lost_rate(msg.tcc_fraction_lost, msg.packet_num, msg.rtcp_fraction_lost);
    // Below 1 the estimators are not updated; the tracker has had its loss figures by then.
    if (adapter_.on_feedback(&msg) < 1) return;
    // The smaller of the two round trips is used. If it is not positive, the earlier value stays,
    // which is 50 ms at the start.
    const int32_t rtt = std::min(msg.rtt_ms, adapter_.get_feedback_rtt());
    if (rtt > 0) {
      rtt_ms_ = rtt;
      bwe_.rtt_update(static_cast<uint32_t>(rtt));
    }
    // Has to come before the bitrate is read, so that the delay-based estimator gets a figure that
    // includes this feedback.
    ack_.incoming(adapter_.packets());
    const uint32_t acked =
        config_.feed_acked_bitrate ? ack_.bitrate_bps() : tracker_.get_incoming_bitrate();
    const qvrtc::BweResult result = bwe_.incoming(adapter_.packets(), acked, now_ms);
    controller_.on_basedelay_result(result.updated, result.probe, result.target_bitrate,
                                    bwe_.overuse_state());
  }

  // The report's round trip is kept for the next feedback, while the controller is given
  // `rtt_ms_`, the value derived from feedback.
  void on_report(const LossReport& report, int64_t now_ms) {
    rtcp_rtt_ms_ = report.rtt_ms;
    rtcp_fraction_lost_ = report.fraction_lost;
    controller_.on_report(static_cast<uint32_t>(rtt_ms_), now_ms, report.fraction_lost,
                          report.received, ack_.bitrate_bps());
  }

  void heartbeat(int64_t now_ms) { controller_.heartbeat(now_ms, 0); }
  void stats_interval() { tracker_.stats_interval(); }

  // Supplies the sender's part of a row, with bits per second rounded down to kbit/s.
  // run_simulation fills in time, capacity, loss and queue.
  void fill(Sample* s) const {
    s->target_kbps = rate_bps_ / 1000;
    s->delay_based_kbps = bwe_.rate_controller().cur_rate() / 1000;
    s->loss_based_kbps = controller_.estimator().cur_bitrate() / 1000;
    s->acked_kbps = ack_.bitrate_bps() / 1000;
    s->sent_kbps = tracker_.get_incoming_bitrate() / 1000;
    s->fraction_lost = controller_.estimator().last_fraction_loss();
    s->rtt_ms = rtt_ms_;
    s->usage = bwe_.overuse_state();
  }

 private:
  const SimConfig& config_;
  qvrtc::DelayBaseBwe bwe_;
  qvrtc::BitrateController controller_;
  qvrtc::AckBitrateEstimator ack_;
  qvrtc::FeedbackAdapter adapter_;
  qvrtc::CcTracker tracker_;
  uint32_t rate_bps_;
  double budget_bits_ = 0;
  uint64_t next_index_ = 0;
  int32_t rtt_ms_ = 50;
  int32_t rtcp_rtt_ms_ = 0;
  uint8_t rtcp_fraction_lost_ = 0;
};

}  // namespace

// The last step whose time has come wins, which needs the steps in rising order. For
// 0:2000,30:1000 the value changes at exactly 30 s. Before the first step its value already
// applies; an empty schedule gives 0.
double value_at(const Schedule& schedule, int64_t t_us) {
  double value = schedule.empty() ? 0 : schedule.front().value;
  for (const Step& step : schedule) {
    if (t_us >= static_cast<int64_t>(step.at_s * 1e6)) value = step.value;
  }
  return value;
}

// Takes one plain value or a comma-separated list of time:value steps. `out` is written only when
// the whole text is valid.
bool parse_schedule(const std::string& text, double lo, double hi, Schedule* out) {
  auto number = [lo, hi](const std::string& t, double* v) {
    char* end = nullptr;
    *v = strtod(t.c_str(), &end);
    return end != t.c_str() && *end == '\0' && *v >= lo && *v <= hi;
  };
  Schedule steps;
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, ',')) {
    const size_t colon = item.find(':');
    Step step;
    if (colon == std::string::npos) {
      // A plain value has no time, so it may stand only as the first item.
      if (!steps.empty() || !number(item, &step.value)) return false;
    } else {
      char* end = nullptr;
      step.at_s = strtod(item.c_str(), &end);
      // The time has to end right at the colon, which refuses "5x:100". The negated comparison
      // also refuses NaN.
      if (end != item.c_str() + colon || !(step.at_s >= 0)) return false;
      if (!number(item.substr(colon + 1), &step.value)) return false;
      // Times must strictly rise, the order `value_at` depends on; 10:100,5:200 is refused.
      if (!steps.empty() && step.at_s <= steps.back().at_s) return false;
    }
    steps.push_back(step);
  }
  if (steps.empty()) return false;
  *out = steps;
  return true;
}

// Returns one row per sample interval, with both time 0 and the end included. It is not meant to
// run twice at once in a process, as the tick clock it replaces is shared.
std::vector<Sample> run_simulation(const SimConfig& config) {
  qvrtc::ManualClock clock{qvrtc::Timestamp(kClockStartUs)};
  qvrtc::RtpTime::set_tick_clock(&clock);

  std::vector<Sample> samples;
  {
    // The inner scope destroys the sender and its estimators while the manual clock is still
    // installed.
    Link link(config);
    Receiver receiver;
    Sender sender(config);
    std::deque<Feedback> feedbacks;
    std::deque<LossReport> reports;
    std::vector<Packet> arrived;
    const int64_t one_way_us = int64_t{config.one_way_delay_ms} * 1000;
    const int64_t end_ms = static_cast<int64_t>(config.duration_s * 1000);
    const int64_t sample_ms = std::max<uint32_t>(config.sample_ms, 1);

    // The order within a step matters. The clock moves first; feedback and reports come before
    // pacing, so a new rate applies in the same step; arrivals come before feedback is taken, so
    // packets that land now are in it.
    for (int64_t t = 0; t <= end_ms; ++t) {
      const int64_t now_us = t * 1000;
      clock.set(qvrtc::Timestamp(kClockStartUs + now_us));
      // The sender works with the library's tick, which starts at kClockStartUs, while the link
      // and the delivery times count from 0.
      const int64_t now_ms = qvrtc::get_curtick64();

      // The delay back is constant, so both queues are in delivery order and checking the front is
      // enough.
      while (!feedbacks.empty() && feedbacks.front().deliver_us <= now_us) {
        sender.on_feedback(feedbacks.front().rtcp, now_ms);
        feedbacks.pop_front();
      }
      while (!reports.empty() && reports.front().deliver_us <= now_us) {
        sender.on_report(reports.front(), now_ms);
        reports.pop_front();
      }
      arrived.clear();
      link.arrivals(now_us, &arrived);
      for (const Packet& p : arrived) receiver.on_arrival(p);

      if (t % kPacerIntervalMs == 0) sender.pace(now_ms, now_us, &link);
      if (t > 0 && t % kFeedbackIntervalMs == 0) {
        Feedback fb;
        if (receiver.take_feedback(&fb.rtcp)) {
          fb.deliver_us = now_us + one_way_us;
          feedbacks.push_back(std::move(fb));
        }
      }
      if (t > 0 && t % kReportIntervalMs == 0) {
        LossReport report;
        receiver.take_report(&report);
        report.deliver_us = now_us + one_way_us;
        // As the report round trip would measure it: both ways plus the queue.
        report.rtt_ms = static_cast<int32_t>(2 * config.one_way_delay_ms + link.queue_ms(now_us));
        reports.push_back(report);
      }
      // Unlike the feedback, report and statistics intervals, this one also fires at time 0.
      if (t % kHeartbeatIntervalMs == 0) sender.heartbeat(now_ms);
      if (t > 0 && t % kStatsIntervalMs == 0) sender.stats_interval();
      // Taken last, so the row shows the state after everything that happened in this step.
      if (t % sample_ms == 0) {
        Sample s;
        s.t_ms = t;
        s.capacity_kbps = link.capacity_kbps(now_us);
        s.loss_percent = value_at(config.loss, now_us) * 100;
        s.queue_ms = link.queue_ms(now_us);
        sender.fill(&s);
        samples.push_back(s);
      }
    }
  }
  // The clock is a local variable, so the library must stop pointing at it before the function
  // returns.
  qvrtc::RtpTime::set_tick_clock(nullptr);
  return samples;
}

// The twelve names have to stay in the order in which `csv_line` prints its values.
std::string csv_header() {
  return "t_ms,capacity_kbps,loss_percent,target_kbps,delay_based_kbps,loss_based_kbps,acked_kbps,"
         "sent_kbps,queue_ms,fraction_lost,rtt_ms,usage";
}

std::string csv_line(const Sample& s) {
  // snprintf never writes past the buffer; twelve numbers of ordinary size fit well within it.
  char line[256];
  snprintf(line, sizeof line, "%lld,%u,%.1f,%u,%u,%u,%u,%u,%.1f,%u,%d,%d",
           static_cast<long long>(s.t_ms), s.capacity_kbps, s.loss_percent, s.target_kbps,
           s.delay_based_kbps, s.loss_based_kbps, s.acked_kbps, s.sent_kbps, s.queue_ms,
           s.fraction_lost, s.rtt_ms, s.usage);
  return line;
}

}  // namespace bwe_sim
