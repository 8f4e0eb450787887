// The congestion controller of one send transport group: the send channels
// towards one peer. It numbers their outgoing packets with one transport-wide
// sequence, paces each channel through a PaceSender of its own (5 ms tick),
// turns the peer's transport-wide feedback into a bandwidth estimate
// (feedback matching, acknowledged bitrate, delay-based estimation, bitrate
// controller) and lets every channel work out its own bitrate from each new
// estimate; only the loudest audio channels may send (TopNAudio).
//
// Packet path: a channel's packet -> on_send_packet (fresh copy with this
// transport's header extensions) -> the channel's pacer -> pacer tick ->
// send_packet_callback (transport-wide number, send history) -> the channel's
// send_out. Answers to NACKs of all channels first pass one repair budget. Feedback path: the
// channel's RTCP -> on_feedback -> estimators -> on_bitrate_changed -> abr_adjust per channel ->
// channel and pacer bitrates.
//
// Loop thread, except get_stats() and end(). Bitrates between the controller
// and its channels are kbit/s; the estimators take bit/s.
#ifndef LIBQVRTC_SRC_GCC_SENDER_CONGESTION_CONTROLLER_H_
#define LIBQVRTC_SRC_GCC_SENDER_CONGESTION_CONTROLLER_H_

#include <stdint.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "libqvrtc/network/timer_queue.h"
#include "libqvrtc/src/estimator/ack_bitrate_estimator.h"
#include "libqvrtc/src/estimator/bitrate_controller.h"
#include "libqvrtc/src/estimator/delay_base_bwe.h"
#include "libqvrtc/src/estimator/feedback_adapter.h"
#include "libqvrtc/src/gcc/cc_tracker.h"
#include "libqvrtc/src/gcc/interval_budget.h"
#include "libqvrtc/src/gcc/pace_sender.h"
#include "libqvrtc/src/gcc/queue_delay_tracker.h"
#include "libqvrtc/src/gcc/topn_audio.h"
#include "libqvrtc/src/rtcp_packet.h"
#include "libqvrtc/src/rtp_packet.h"
#include "qvrtc.h"
#include "qvutils/smart_ptr/enable_shared_from_this.h"
#include "qvutils/smart_ptr/shared_ptr.h"
#include "qvutils/smart_ptr/unique_ptr.h"

namespace qvrtc {

class EventLoop;
class SendChannel;

class SenderCongestionController
    : public qvutils::enable_shared_from_this<SenderCongestionController> {
 public:
  static constexpr double kHeartbeatIntervalMs = 300;
  static constexpr double kPacerIntervalMs = 5;
  // Start factor of a channel's bitrate over its target.
  static constexpr double kTargetHeadroom = 1.2;
  static constexpr int32_t kStepKbps = 50;
  // Largest bitrate a channel is given or starts at (caller's target, the
  // configured default and minimum), kbit/s: above any real stream, and far
  // from the products' 32-bit range (a target in bit/s by mistake lands here).
  static constexpr int32_t kMaxChannelKbps = 100000;
  // Largest sum of the channels' bitrates handed to the estimators, bit/s
  // (their bit/s are 32-bit, the upper bound is this times the headroom).
  static constexpr int64_t kMaxTotalBps = 1000000000;
  static constexpr int32_t kProbeStepKbps = 100;
  static constexpr int32_t kLossVarianceLimit = 3000;
  static constexpr int32_t kLossyStep = 50;
  static constexpr int32_t kDecayingStep = 25;
  static constexpr uint32_t kProbeQuietMs = 60000;
  static constexpr uint32_t kDecreaseQuietMs = 10000;
  static constexpr uint8_t kProbeMaxFractionLost = 50;
  // Loss above the loss-based estimator's high threshold (10 %) over a whole
  // window of transport-wide feedback cuts the bitrate in force as erratic
  // loss does, when it is congestion: it comes with a queue of kQueueMs or
  // more, with the delay-based detector's overuse within the window, or in
  // runs of kBurstyRunTenths / 10 packets on average (an overflowing queue
  // drops packets one after another; independent loss comes in runs of
  // 1 / (1 - p), 1.8 at 44 %). Loss without any of them is the path's own:
  // cutting the rate does not lessen it, and answers to it are what repairs
  // the media.
  static constexpr int32_t kSustainedLossPercent = 10;
  static constexpr int64_t kQueueMs = 50;
  static constexpr uint64_t kBurstyRunTenths = 18;
  // Loss above its low threshold (2 %) in this many windows in a row cuts
  // the bitrate in force by the ordinary step while the channel's share of
  // the estimate lies below it: without that the offer could stay a few
  // percent over the path's capacity for good.
  static constexpr int32_t kLastingLossPercent = 2;
  static constexpr int32_t kLastingLossWindows = 3;
  static constexpr uint32_t kLossWindowMs = 1000;
  // Answers to NACKs may use what the peer acknowledges beyond the media the
  // group sends and, while the transport feedback reports no more loss than
  // kSustainedLossPercent, at least that share of the media; loss reported
  // without a sign of congestion holds none back. Rates and loss are
  // measured over this window.
  static constexpr uint32_t kMediaWindowMs = 1000;

  // The record of one attached channel.
  struct SendChannelSt {
    int32_t priority_ = 0;
    qvutils::shared_ptr<SendChannel> channel_;
    qvutils::unique_ptr<PaceSender> pacer_;
    uint32_t abr_change_tick_ = 0;
    int32_t now_abr_kbps_ = 0;
    int32_t max_abr_kbps_ = 0;
    int32_t output_kbps_ = 0;
    int32_t abr_step_50kbps_ = 0;
    int32_t random_factor_ = 100;
    std::map<int32_t, int32_t> loss_by_step_;
    bool need_probe_ = false;
    int32_t best_bwe_threshold_50kbps_ = 0;
    uint32_t best_threshold_tick_ = 0;
    uint32_t down_tick_ = 0;
    int32_t fractionlost_avg_ = 0;
    int32_t fractionlost_var_ = 0;
    // The feedback of the current loss window, and whether the last closed
    // window lost more than kSustainedLossPercent on average.
    uint32_t loss_window_start_ = 0;
    int32_t loss_window_sum_ = 0;
    int32_t loss_window_count_ = 0;
    bool sustained_loss_ = false;
    // Closed windows in a row that lost more than kLastingLossPercent.
    int32_t lasting_loss_windows_ = 0;
    // The channel's share of the group estimate at its last step (kbit/s,
    // capped like the bitrate in force); 0 before the first.
    int32_t share_kbps_ = 0;
    // Its share of the acknowledged bitrate, worked out alike; 0 while that
    // is unknown.
    int32_t acked_share_kbps_ = 0;
    // Set when the record leaves the map while a pass over the records still
    // holds it: the pass skips it.
    bool detached_ = false;
  };
  using SendChannelStPtr = qvutils::shared_ptr<SendChannelSt>;

  // mode 0: no transport-wide congestion control (unpaced, unnumbered,
  // feedback ignored); 2: as 1, and the sent bitrate counts as a REMB value.
  static qvutils::shared_ptr<SenderCongestionController> create(int mode);
  SenderCongestionController(uint32_t pace_delay_ms, int mode);
  ~SenderCongestionController();
  SenderCongestionController(const SenderCongestionController&) = delete;
  SenderCongestionController& operator=(const SenderCongestionController&) = delete;

  void set_cc_id(int id);
  void set_uid(const std::string& src_uid, const std::string& dst_uid);
  int insert_send_channel(const qvutils::shared_ptr<SendChannel>& channel, int priority);
  int remove_send_channel(const qvutils::shared_ptr<SendChannel>& channel);
  // The caller's target bitrate of one channel, kbit/s.
  void set_bitrates(int channel_id, int target_kbps);
  void set_qulity_callback(QvrtcQulityCallback callback, void* user);
  // Caller's thread.
  QvrtcSendTransportStats get_stats() { return tracker_.get_stats(); }
  // Caller's thread: ends the quality reports; false when an earlier call
  // already did (the group is on its way out).
  bool end() {
    if (ended_.exchange(true)) return false;
    tracker_.end();
    return true;
  }
  // Detaches every channel and cancels the timers; later calls do nothing.
  void destroy();

  // Hooks given to the bitrate controller, the channels and the pacers.
  void on_bitrate_changed(uint32_t bps, uint8_t fraction_lost, bool probe);
  void on_send_packet(qvutils::shared_ptr<RtpPacket> packet);
  void send_packet_callback(uint16_t seq, qvutils::shared_ptr<RtpPacket> packet,
                            SendChannel* channel);
  int on_feedback(FeedbackMsg msg);
  int on_audio_level(int channel_id, int level);
  void on_top_level(int channel_id, float level);

  void update_rtt(int ms);
  uint8_t get_fraction_lost() const { return tracker_.get_franction_lost(); }

  // The 300 ms and 5 ms timers.
  void heartbeat();
  void pacer_interval();

  // Per-channel step of the bitrate split, and the loss record update of one
  // transport feedback.
  void abr_adjust(SendChannelSt& record, uint32_t bps, uint8_t fraction_lost, uint32_t now);
  // Sets a new bitrate in force on the channel and its pacer.
  void apply_abr(SendChannelSt& r, int32_t kbps, uint32_t now);
  // 30 % down, or, under sustained loss, down to the channel's share of the
  // estimate where that lies lower; not below the configured minimum.
  void decrease(SendChannelSt& r, uint32_t now);
  void update_loss_record(SendChannelSt& record, uint8_t fraction_lost, uint32_t now);

  // State for tests, statistics and the demo (loop thread).
  int cc_id() const { return cc_id_; }
  int mode() const { return mode_; }
  bool stopped() const { return stopped_; }
  uint16_t tcc_seq() const { return tcc_seq_; }
  int32_t rtt_ms() const { return rtt_ms_; }
  int64_t total_min_bps() const { return total_min_bps_; }
  int64_t total_target_bps() const { return total_target_bps_; }
  const std::map<int32_t, SendChannelStPtr>& channels() const { return channels_; }
  const SendChannelSt* record(int32_t channel_id) const;
  const DelayBaseBwe& delay_based() const { return delay_base_bwe_; }
  const BitrateController& bitrate_controller() const { return bitrate_controller_; }
  const AckBitrateEstimator& ack_bitrate() const { return ack_bitrate_; }
  const FeedbackAdapter& feedback_adapter() const { return feedback_adapter_; }
  CcTracker& tracker() { return tracker_; }
  TopNAudio& topn_audio() { return topn_audio_; }
  // Packets sent without a transport-wide number because it did not fit.
  uint64_t unnumbered_packets() const { return unnumbered_packets_; }
  uint64_t repeated_feedbacks() const { return repeated_feedbacks_; }
  // Transport feedbacks handled, and the sent packets they acknowledged.
  uint64_t feedbacks() const { return feedbacks_; }
  uint64_t matched_packets() const { return matched_packets_; }
  // The rate answers to NACKs may use (kbit/s, as of the last window; not
  // applied before the peer acknowledged a packet, nor while the loss is not
  // congestion), and the answers held back for it.
  int32_t repair_kbps() const { return repair_budget_.target_rate_kbps(); }
  uint64_t held_answers() const { return held_answers_; }
  // Whether loss now would be congestion (see kSustainedLossPercent); tests
  // may set the last window's loss-run verdict.
  bool congestion_signal(uint32_t now) const;
  void set_loss_in_runs(bool in_runs) { bursty_loss_ = in_runs; }
  int64_t queue_ms() const { return queue_delay_.queue_ms(); }

 private:
  void insert_send_channel_in_loop(const qvutils::shared_ptr<SendChannel>& channel, int priority);
  void remove_send_channel_in_loop(const qvutils::shared_ptr<SendChannel>& channel);
  void set_bitrates_in_loop(int channel_id, int target_kbps);
  void stop_in_loop();
  void push_totals();
  // The records as they are now: a pass over them survives a callback that
  // detaches a channel or destroys the group.
  std::vector<SendChannelStPtr> snapshot() const;
  // Clears the hooks the controller gave the channel.
  static void release_channel(SendChannel* channel);
  // The packet rebuilt with this transport's extensions; empty when even the
  // bare payload does not fit (it always does: it came from a packet).
  qvutils::shared_ptr<RtpPacket> rebuild(const RtpPacket& packet, bool with_extensions);
  bool probe_duplicate(const SendChannelSt& record, QvDataType type, int32_t* draw);
  // True for a transport feedback already handled: the peer's receive group
  // sends each feedback through every channel that received media.
  bool repeated_feedback(const FeedbackMsg& msg);
  // The repair budget's rate from the media sent and the acknowledged
  // bitrate, and its growth since the last pacer interval.
  void update_repair_budget(uint32_t now);
  // False when the answer does not fit the repair budget (it is not sent).
  bool admit(const RtpPacket& packet, uint64_t size, uint32_t now);
  void count_loss_runs(const FeedbackMsg& msg);

  DelayBaseBwe delay_base_bwe_;
  BitrateController bitrate_controller_;
  AckBitrateEstimator ack_bitrate_;
  FeedbackAdapter feedback_adapter_;
  std::string src_uid_;
  std::string dst_uid_;
  EventLoop* loop_;
  TimerPtr heartbeat_timer_;
  TimerPtr pacer_timer_;
  uint32_t pace_delay_ms_;
  int32_t rtt_ms_ = 50;
  int64_t total_min_bps_ = 0;
  int64_t total_target_bps_ = 0;
  int32_t cc_id_ = 0;
  int32_t mode_;
  std::map<int32_t, SendChannelStPtr> channels_;
  uint16_t tcc_seq_ = 0;
  CcTracker tracker_;
  TopNAudio topn_audio_;
  bool stopped_ = false;
  // Chooses probe duplicates.
  std::mt19937 random_;
  uint64_t unnumbered_packets_ = 0;
  std::atomic<bool> ended_{false};
  // Fingerprints of the last transport feedbacks handled.
  static constexpr size_t kFeedbackMemory = 16;
  uint64_t recent_feedbacks_[kFeedbackMemory] = {};
  size_t recent_index_ = 0;
  uint64_t repeated_feedbacks_ = 0;
  uint64_t feedbacks_ = 0;
  uint64_t matched_packets_ = 0;
  // Answers to NACKs share one budget for the group: every channel's pacer
  // has its own allowance with a floor, and together they exceed a narrow
  // path, so under congestion the answers would add to the loss they answer.
  IntervalBudget repair_budget_{0, true};
  bool repair_held_ = false;
  // The last window's feedback reported loss without a sign of congestion:
  // answers are not held (the pacers' caps bound them).
  bool repair_free_ = false;
  QueueDelayTracker queue_delay_;
  // When the delay-based detector last reported overuse; 0: never.
  uint32_t overuse_tick_ = 0;
  // Lost packets and the runs they came in, over the window; whether the
  // last window's runs were long.
  uint64_t run_lost_ = 0;
  uint64_t loss_runs_ = 0;
  bool bursty_loss_ = false;
  uint64_t media_bytes_ = 0;
  uint64_t acked_bytes_ = 0;
  // Fractions lost (x 256) of the window's transport feedback, summed.
  int32_t repair_loss_sum_ = 0;
  int32_t repair_loss_count_ = 0;
  uint32_t media_window_start_ = 0;
  uint32_t last_repair_tick_ = 0;
  uint64_t held_answers_ = 0;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_GCC_SENDER_CONGESTION_CONTROLLER_H_
