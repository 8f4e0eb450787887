#include "libqvrtc/src/gcc/sender_congestion_controller.h"

#include <algorithm>
#include <utility>

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/src/estimator/tick64.h"
#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/qvrtc_config.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/rtp_rtcp/rtp_header_extensions.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/src/send_channel.h"

// Log lines name the group and its users right after the operation.
#define CC_LOG(level, op, format, ...)                                                            \
  QVRTC_LOG(level,                                                                                \
            "SenderCongestionController::" op ": send-cc-id:%d, src_uid:%s, dst_uid:%s, " format, \
            cc_id_, src_uid_.c_str(), dst_uid_.c_str(), ##__VA_ARGS__)

namespace qvrtc {

namespace {

// The configuration, its bitrates held to what a channel can be given.
CongestionControlConfig cc_config() {
  CongestionControlConfig config = QvrtcConfig::instance()->config().congestion_control;
  const auto max = static_cast<uint32_t>(SenderCongestionController::kMaxChannelKbps);
  config.default_bitrate_kbps = std::min(config.default_bitrate_kbps, max);
  config.min_bitrate_kbps = std::min(config.min_bitrate_kbps, max);
  return config;
}

// A bitrate with the start headroom, kbit/s; at most 1.2 x kMaxChannelKbps.
int32_t with_headroom(int64_t kbps) {
  return static_cast<int32_t>(static_cast<double>(kbps) *
                              SenderCongestionController::kTargetHeadroom);
}

// The configured start bitrate of a channel with its headroom, kbit/s.
int32_t default_limit_kbps(const CongestionControlConfig& config) {
  return with_headroom(config.default_bitrate_kbps);
}

}  // namespace

qvutils::shared_ptr<SenderCongestionController> SenderCongestionController::create(int mode) {
  QVRTC_LOG(2, "create SenderCongestionController, mode:%d", mode);
  return qvutils::make_shared<SenderCongestionController>(cc_config().pace_delay_ms, mode);
}

SenderCongestionController::SenderCongestionController(uint32_t pace_delay_ms, int mode)
    : loop_(main_loop()),
      pace_delay_ms_(pace_delay_ms),
      mode_(mode),
      tracker_(loop_, 0, true),
      topn_audio_(loop_, static_cast<int32_t>(cc_config().top_n)),
      random_(std::random_device()()) {
  bitrate_controller_.set_bitrate_changed_callback(
      qvutils::Function(this, &SenderCongestionController::on_bitrate_changed));
  heartbeat_timer_ = loop_->run_every(
      kHeartbeatIntervalMs, qvutils::Function(this, &SenderCongestionController::heartbeat));
  pacer_timer_ = loop_->run_every(
      kPacerIntervalMs, qvutils::Function(this, &SenderCongestionController::pacer_interval));
  topn_audio_.start();
}

SenderCongestionController::~SenderCongestionController() {
  // destroy() has run on the loop (the registry sees to it); this only covers
  // a controller that never got that far.
  if (!stopped_) {
    if (heartbeat_timer_) loop_->cancel_timer(heartbeat_timer_);
    if (pacer_timer_) loop_->cancel_timer(pacer_timer_);
    topn_audio_.stop();
    tracker_.stop();
  }
}

void SenderCongestionController::set_cc_id(int id) {
  cc_id_ = id;
  tracker_.set_ccid(id);
  topn_audio_.set_ccid(id);
}

void SenderCongestionController::set_uid(const std::string& src_uid, const std::string& dst_uid) {
  src_uid_ = src_uid;
  dst_uid_ = dst_uid;
  QVRTC_LOG(2, "SenderCongestionController::set_uid: send-cc-id:%d, src_uid:%s, dst_uid:%s", cc_id_,
            src_uid_.c_str(), dst_uid_.c_str());
}

void SenderCongestionController::set_qulity_callback(QvrtcQulityCallback callback, void* user) {
  tracker_.set_qulity_callback(callback, user);
}

int SenderCongestionController::insert_send_channel(const qvutils::shared_ptr<SendChannel>& channel,
                                                    int priority) {
  insert_send_channel_in_loop(channel, priority);
  return 1;
}

int SenderCongestionController::remove_send_channel(
    const qvutils::shared_ptr<SendChannel>& channel) {
  remove_send_channel_in_loop(channel);
  return 1;
}

void SenderCongestionController::set_bitrates(int channel_id, int target_kbps) {
  set_bitrates_in_loop(channel_id, target_kbps);
}

const SenderCongestionController::SendChannelSt* SenderCongestionController::record(
    int32_t channel_id) const {
  auto it = channels_.find(channel_id);
  return it == channels_.end() ? nullptr : it->second.get();
}

std::vector<SenderCongestionController::SendChannelStPtr> SenderCongestionController::snapshot()
    const {
  std::vector<SendChannelStPtr> records;
  records.reserve(channels_.size());
  for (const auto& [id, record] : channels_) records.push_back(record);
  return records;
}

void SenderCongestionController::insert_send_channel_in_loop(
    const qvutils::shared_ptr<SendChannel>& channel, int priority) {
  if (stopped_ || !channel) return;
  const int32_t id = channel->get_channel_id();
  CC_LOG(2, "insert_send_channel_in_loop", "insert send channel: send-channel-id:%d, priority:%d",
         id, priority);
  if (channels_.count(id) != 0) {
    CC_LOG(2, "insert_send_channel_in_loop",
           "insert send channel: send-channel-id:%d already exists", id);
    return;
  }
  const CongestionControlConfig config = cc_config();
  const uint32_t now = RtpTime::get_curtick();
  const int32_t limit = default_limit_kbps(config);

  auto record = qvutils::make_shared<SendChannelSt>();
  record->priority_ = priority;
  record->channel_ = channel;
  record->pacer_ = qvutils::unique_ptr<PaceSender>(new PaceSender(pace_delay_ms_, priority));
  record->pacer_->set_send_callback(
      qvutils::Function(this, &SenderCongestionController::send_packet_callback));
  record->abr_change_tick_ = now;
  record->now_abr_kbps_ = limit;
  record->max_abr_kbps_ = limit;
  record->output_kbps_ = limit;
  record->abr_step_50kbps_ = limit / kStepKbps;
  record->best_threshold_tick_ = now;
  record->down_tick_ = now;
  channels_[id] = record;

  channel->set_sent_callback(qvutils::Function(this, &SenderCongestionController::on_send_packet));
  channel->set_level_callback(
      qvutils::ResultFunc<int>(this, &SenderCongestionController::on_audio_level));
  channel->set_top_level_callback(
      qvutils::Function(this, &SenderCongestionController::on_top_level));
  channel->set_feedback_callback(
      qvutils::ResultFunc<int>(this, &SenderCongestionController::on_feedback));
  channel->set_uid(src_uid_, dst_uid_);

  total_min_bps_ += int64_t{config.min_bitrate_kbps} * 1000;
  total_target_bps_ += int64_t{limit} * 1000;
  push_totals();
}

void SenderCongestionController::release_channel(SendChannel* channel) {
  channel->set_sent_callback(qvutils::Function());
  channel->set_feedback_callback(qvutils::ResultFunc<int>());
  channel->set_level_callback(qvutils::ResultFunc<int>());
  channel->set_top_level_callback(qvutils::Function());
}

void SenderCongestionController::remove_send_channel_in_loop(
    const qvutils::shared_ptr<SendChannel>& channel) {
  if (stopped_ || !channel) return;
  const int32_t id = channel->get_channel_id();
  CC_LOG(2, "remove_send_channel_in_loop", "remove send channel: send-channel-id:%d", id);
  auto it = channels_.find(id);
  if (it != channels_.end()) {
    SendChannelStPtr record = it->second;
    release_channel(record->channel_.get());
    total_min_bps_ =
        std::max<int64_t>(total_min_bps_ - int64_t{cc_config().min_bitrate_kbps} * 1000, 0);
    total_target_bps_ =
        std::max<int64_t>(total_target_bps_ - int64_t{record->max_abr_kbps_} * 1000, 0);
    record->detached_ = true;
    channels_.erase(it);
    push_totals();
  }
  topn_audio_.remove_channel(id);
}

void SenderCongestionController::push_totals() {
  // Many channels at the largest bitrate exceed what the estimators count.
  const auto target =
      static_cast<uint32_t>(std::clamp<int64_t>(total_target_bps_, 0, kMaxTotalBps));
  const auto min = static_cast<uint32_t>(std::clamp<int64_t>(total_min_bps_, 0, target));
  const auto max = static_cast<uint32_t>(target * kTargetHeadroom);
  delay_base_bwe_.set_start_bitrate(target);
  delay_base_bwe_.set_min_bitrate(min);
  delay_base_bwe_.set_max_bitrate(max);
  bitrate_controller_.set_bitrates(target, min, max);
}

void SenderCongestionController::set_bitrates_in_loop(int channel_id, int target_kbps) {
  if (stopped_) return;
  CC_LOG(2, "set_bitrates_in_loop",
         "set channel id %d target bitrate %d, now total target bitrate %u.", channel_id,
         target_kbps, static_cast<uint32_t>(total_target_bps_));
  if (target_kbps < 1) return;
  if (target_kbps > kMaxChannelKbps) {
    CC_LOG(2, "set_bitrates_in_loop", "channel id %d target bitrate %d above %d, clamped",
           channel_id, target_kbps, kMaxChannelKbps);
    target_kbps = kMaxChannelKbps;
  }
  auto it = channels_.find(channel_id);
  if (it == channels_.end()) {
    CC_LOG(2, "set_bitrates_in_loop", "no find channel id %d in map.", channel_id);
    return;
  }
  SendChannelSt& record = *it->second;
  const CongestionControlConfig config = cc_config();
  const int32_t limit = with_headroom(target_kbps);
  const bool limit_changed = limit != record.max_abr_kbps_;
  if (limit_changed) {
    total_target_bps_ =
        std::max<int64_t>(total_target_bps_ - int64_t{record.max_abr_kbps_} * 1000, 0);
  }
  record.max_abr_kbps_ = limit;
  record.output_kbps_ = limit;
  record.now_abr_kbps_ = limit;
  record.abr_step_50kbps_ = limit / kStepKbps;
  record.pacer_->set_estimate_bitrate(static_cast<uint32_t>(target_kbps) * 1000);
  record.pacer_->set_bitrate_limits(config.min_bitrate_kbps * 1000,
                                    static_cast<uint32_t>(target_kbps) * 1000);
  record.channel_->set_bitrate(static_cast<uint32_t>(target_kbps));
  if (limit_changed) {
    total_target_bps_ += int64_t{limit} * 1000;
    push_totals();
    CC_LOG(2, "set_bitrates_in_loop",
           "set channel id %d target bitrate %d, total target bitrate %u.", channel_id, target_kbps,
           static_cast<uint32_t>(total_target_bps_));
    return;
  }
  // The same target again: the channel's adaptation starts afresh.
  const uint32_t now = RtpTime::get_curtick();
  record.abr_change_tick_ = now;
  record.random_factor_ = 100;
  record.need_probe_ = false;
  record.best_bwe_threshold_50kbps_ = 0;
  record.best_threshold_tick_ = now;
  record.down_tick_ = now;
}

void SenderCongestionController::heartbeat() {
  if (channels_.empty() || stopped_ || tcc_seq_ == 0 || mode_ == 0) return;
  const uint8_t fraction_lost = tracker_.get_franction_lost();
  for (const auto& [id, record] : channels_) {
    record->channel_->set_rtt(rtt_ms_);
    record->channel_->set_fraction_lost(fraction_lost);
  }
  bitrate_controller_.heartbeat(get_curtick64(), ack_bitrate_.bitrate_bps());
}

void SenderCongestionController::pacer_interval() {
  if (stopped_ || mode_ == 0 || channels_.empty()) return;
  // Released packets reach the caller's output callback, which may detach a
  // channel or destroy this group before the pass ends.
  qvutils::shared_ptr<SenderCongestionController> self = shared_from_this();
  const uint32_t now = RtpTime::get_curtick();
  update_repair_budget(now);
  for (const SendChannelStPtr& record : snapshot()) {
    if (record->detached_ || stopped_) continue;
    record->pacer_->try_transmit(now, record->channel_.get());
  }
}

int SenderCongestionController::on_audio_level(int channel_id, int level) {
  if (level <= 0) return 1;
  return topn_audio_.check_output_level(channel_id, static_cast<uint32_t>(level)) ? 1 : 0;
}

void SenderCongestionController::on_top_level(int channel_id, float level) {
  // The relaying receive channel measures raw RTP audio levels (lower is
  // louder); the slots compare loudness.
  topn_audio_.set_top_level(channel_id, TopNAudio::loudness(level));
}

void SenderCongestionController::update_rtt(int ms) {
  rtt_ms_ = ms;
  delay_base_bwe_.rtt_update(static_cast<uint32_t>(ms));
}

void SenderCongestionController::destroy() {
  if (stopped_) return;
  QVRTC_LOG(2, "SenderCongestionController::destroy");
  stopped_ = true;
  stop_in_loop();
}

void SenderCongestionController::stop_in_loop() {
  QVRTC_LOG(2, "SenderCongestionController::stop_in_loop");
  for (auto& [id, record] : channels_) {
    release_channel(record->channel_.get());
    record->detached_ = true;
  }
  channels_.clear();
  tracker_.stop();
  if (heartbeat_timer_) loop_->cancel_timer(heartbeat_timer_);
  if (pacer_timer_) loop_->cancel_timer(pacer_timer_);
  topn_audio_.stop();
}

// ---- Packet path ----

qvutils::shared_ptr<RtpPacket> SenderCongestionController::rebuild(const RtpPacket& packet,
                                                                   bool with_extensions) {
  auto out = make_rtp_packet();
  out->copy_header(packet);
  const QvDataType type = packet.get_qv_type();
  if (with_extensions) {
    const int level = packet.get_audio_level();
    const int rotation = packet.get_video_rotate();
    if ((type == QV_DATA_AUDIO_RTP || type == QV_DATA_AUDIO_FLEXFEC) && level > 0 && level <= 127) {
      out->set_extension<AudioLevel>(false, level);
    } else if ((type == QV_DATA_VIDEO_RTP || type == QV_DATA_VIDEO_RTX ||
                type == QV_DATA_VIDEO_FLEXFEC) &&
               rotation > 0) {
      out->set_extension<VideoOrientation>(static_cast<VideoRotation>(rotation));
    }
  }
  if (!out->copy_payload(packet)) return qvutils::shared_ptr<RtpPacket>();
  if (packet.has_padding() && !out->set_padding(packet.padding_len())) {
    return qvutils::shared_ptr<RtpPacket>();
  }
  return out;
}

bool SenderCongestionController::probe_duplicate(const SendChannelSt& record, QvDataType type,
                                                 int32_t* draw) {
  if (type != QV_DATA_VIDEO_RTP || !record.need_probe_ || record.random_factor_ <= 0) return false;
  if (tracker_.get_franction_lost() >= kProbeMaxFractionLost) return false;
  *draw = static_cast<int32_t>(random_() >> 1);
  return *draw % record.random_factor_ == 0;
}

void SenderCongestionController::on_send_packet(qvutils::shared_ptr<RtpPacket> packet) {
  if (stopped_ || !packet) return;
  const int32_t channel_id = packet->get_channel_id();
  auto it = channels_.find(channel_id);
  if (it == channels_.end()) {
    if (packet->seq() % 100 == 0) {
      CC_LOG(2, "on_send_packet", "no find channel id %d in map.", channel_id);
    }
    return;
  }
  const SendChannelStPtr record = it->second;
  // The optional extensions give way to a payload that leaves no room for
  // them: the packet goes out without them rather than empty.
  qvutils::shared_ptr<RtpPacket> out = rebuild(*packet, true);
  if (!out) out = rebuild(*packet, false);
  if (!out) return;
  out->copy(packet);
  // An audio answer keeps the audio data type: the pacer tells it from the
  // original by its answer count, which the copy does not take.
  while (out->get_nack_count() < packet->get_nack_count()) out->add_nack_count();
  const uint32_t now = RtpTime::get_curtick();
  const uint64_t size = out->len();
  if (mode_ != 0) {
    if (!admit(*out, size, now)) {
      ++held_answers_;
      CC_LOG(5, "on_send_packet", "channel id %d answer seq %d held, repair rate %d kbps",
             channel_id, out->seq(), repair_budget_.target_rate_kbps());
      return;
    }
    record->pacer_->insert_packet(out->seq(), size, now, out);
    int32_t draw = 0;
    if (probe_duplicate(*record, out->get_qv_type(), &draw)) {
      const bool queued = record->pacer_->insert_packet(out->seq(), size, now, out);
      if (queued) media_bytes_ += size;
      CC_LOG(5, "on_send_packet", "channel id %d insert packet twice %d, random %d, tcc_seq %d",
             channel_id, queued ? 1 : 0, draw, tcc_seq_);
    }
  } else {
    // Straight to the wire: the caller's callback may end this group meanwhile.
    qvutils::shared_ptr<SenderCongestionController> self = shared_from_this();
    send_packet_callback(out->seq(), out, record->channel_.get());
  }
  tracker_.add_payload_size(static_cast<uint32_t>(size * 8));
}

bool SenderCongestionController::admit(const RtpPacket& packet, uint64_t size, uint32_t now) {
  const auto bytes = static_cast<int32_t>(std::min<uint64_t>(size, INT32_MAX));
  if (!PacerQueue::is_answer(packet)) {
    media_bytes_ += size;
    return true;
  }
  // Congestion that starts within the window ends the free pass at once.
  if (!repair_held_ || (repair_free_ && !congestion_signal(now))) return true;
  if (repair_budget_.remaining() <= 0) return false;
  repair_budget_.use(bytes);
  return true;
}

void SenderCongestionController::update_repair_budget(uint32_t now) {
  if (media_window_start_ == 0) {
    media_window_start_ = now;
    last_repair_tick_ = now;
    return;
  }
  const uint32_t window = now - media_window_start_;
  if (window >= kMediaWindowMs) {
    // bytes x 8 / ms is kbit/s; held to what the estimators count.
    constexpr uint64_t kMaxKbps = kMaxTotalBps / 1000;
    const auto media_kbps = static_cast<int64_t>(std::min(media_bytes_ * 8 / window, kMaxKbps));
    const auto acked_kbps = static_cast<int64_t>(std::min(acked_bytes_ * 8 / window, kMaxKbps));
    // Nothing is known of the path before the peer acknowledged a packet.
    repair_held_ = repair_held_ || acked_kbps > 0;
    // A path losing more than kSustainedLossPercent in congestion: answers
    // get only what the acknowledgements leave above the media. Below it
    // they keep a share of the media as large as that loss. Loss of any
    // size without congestion holds no answer back: it is what they repair,
    // and a share of a tenth falls short of a tenth lost (the answers, and
    // the answers to lost answers, come to p / (1 - p) of the media).
    const bool lossy = repair_loss_sum_ > 0;
    const bool heavy =
        int64_t{repair_loss_sum_} * 100 > int64_t{kSustainedLossPercent} * 256 * repair_loss_count_;
    bursty_loss_ = loss_runs_ > 0 && run_lost_ * 10 >= kBurstyRunTenths * loss_runs_;
    run_lost_ = 0;
    loss_runs_ = 0;
    const bool signal = congestion_signal(now);
    const bool congested = heavy && signal;
    repair_free_ = lossy && !signal;
    const int64_t floor_kbps = congested ? 0 : media_kbps * kSustainedLossPercent / 100;
    const int64_t kbps = std::max(acked_kbps - media_kbps, floor_kbps);
    repair_budget_.set_target_rate_kbps(static_cast<int32_t>(kbps));
    media_bytes_ = 0;
    acked_bytes_ = 0;
    repair_loss_sum_ = 0;
    repair_loss_count_ = 0;
    media_window_start_ = now;
  }
  repair_budget_.increase(
      static_cast<int32_t>(std::min<uint32_t>(now - last_repair_tick_, kMediaWindowMs)));
  last_repair_tick_ = now;
}

void SenderCongestionController::count_loss_runs(const FeedbackMsg& msg) {
  uint16_t expected = msg.base_seq;
  for (const FeedbackSample& sample : msg.samples) {
    const auto gap = static_cast<uint16_t>(sample.seq - expected);
    // A sample before the expected number (reordered) is no gap.
    if (gap != 0 && gap < 0x8000) {
      run_lost_ += gap;
      ++loss_runs_;
    }
    if (gap < 0x8000) expected = static_cast<uint16_t>(sample.seq + 1);
  }
}

bool SenderCongestionController::congestion_signal(uint32_t now) const {
  return bursty_loss_ || queue_delay_.queue_ms() >= kQueueMs ||
         (overuse_tick_ != 0 && now - overuse_tick_ <= kMediaWindowMs);
}

void SenderCongestionController::send_packet_callback(uint16_t seq,
                                                      qvutils::shared_ptr<RtpPacket> packet,
                                                      SendChannel* channel) {
  if (!packet || channel == nullptr) return;
  const uint32_t now = RtpTime::get_curtick();
  bool numbered = true;
  if (mode_ != 0) {
    numbered = packet->set_extension<TransportSequenceNumber>(tcc_seq_);
    if (numbered) {
      feedback_adapter_.add_packet(tcc_seq_, packet->len(), get_curtick64());
    } else {
      // Unrecorded, and the number stays free: the peer never sees a gap
      // that would read as a loss.
      ++unnumbered_packets_;
    }
  }
  CC_LOG(5, "send_packet_callback", "send-channel-id:%d, send seq: %d, tcc_seq: %d, ts: %u",
         channel->get_channel_id(), seq, tcc_seq_, now);
  if (numbered) ++tcc_seq_;
  channel->send_out(packet);
}

// ---- Feedback path ----

int SenderCongestionController::on_feedback(FeedbackMsg msg) {
  if (stopped_ || mode_ == 0) return msg.rtt_ms;
  // A new estimate reaches the channels, whose event callbacks may end this
  // group meanwhile.
  qvutils::shared_ptr<SenderCongestionController> self = shared_from_this();
  const uint32_t now = RtpTime::get_curtick();
  const int64_t now64 = get_curtick64();
  if ((msg.kinds & FeedbackMsg::kTransportFeedback) != 0 && repeated_feedback(msg)) {
    ++repeated_feedbacks_;
    return msg.rtt_ms;
  }
  if ((msg.kinds & FeedbackMsg::kTransportFeedback) != 0) {
    tracker_.update_lost_rate(msg.tcc_fraction_lost, msg.packet_num, msg.rtcp_fraction_lost);
    ++feedbacks_;
    const int32_t matched = feedback_adapter_.on_feedback(&msg);
    if (matched < 1) return msg.rtt_ms;
    matched_packets_ += static_cast<uint64_t>(matched);
    // The smaller of the two round-trip times; one that is not known yet
    // (0 or less) does not count.
    const int32_t feedback_rtt = feedback_adapter_.get_feedback_rtt();
    int32_t rtt = msg.rtt_ms;
    if (rtt <= 0 || (feedback_rtt > 0 && feedback_rtt < rtt)) rtt = feedback_rtt;
    if (rtt > 0) update_rtt(rtt);
    ack_bitrate_.incoming(feedback_adapter_.packets());
    for (const FeedBackPacket& packet : feedback_adapter_.packets()) {
      acked_bytes_ += packet.payload_size;
      if (packet.arrival_time >= 0 && packet.send_time > 0) {
        queue_delay_.add(packet.send_time, packet.arrival_time - packet.send_time);
      }
    }
    repair_loss_sum_ += msg.tcc_fraction_lost;
    ++repair_loss_count_;
    count_loss_runs(msg);
    // The delay-based estimator is given what the peer acknowledged: the bits
    // sent would let the increase snap back to the old send rate while the
    // bottleneck queue stays full.
    const uint32_t acked_bps = ack_bitrate_.bitrate_bps();
    const BweResult result =
        delay_base_bwe_.incoming(feedback_adapter_.packets(), acked_bps, now64);
    CC_LOG(5, "on_feedback",
           "time:%u, recv feedback rtt:%d, fractionlost:%d, packetnum:%d, incoming_bitrate:%u, "
           "delaybase_bwe:%u, ack_bps:%u",
           now, msg.rtt_ms, msg.tcc_fraction_lost, msg.packet_num, tracker_.get_incoming_bitrate(),
           result.target_bitrate, acked_bps);
    if (delay_base_bwe_.overuse_state() == kBwOverusing) overuse_tick_ = now == 0 ? 1 : now;
    if (mode_ == 2) bitrate_controller_.on_remb(tracker_.get_incoming_bitrate());
    bitrate_controller_.on_basedelay_result(result.updated, result.probe, result.target_bitrate,
                                            delay_base_bwe_.overuse_state());
    // The loss of every transport feedback reaches the loss-based estimate:
    // the receiver's reports come every 2 s, and under heavy loss the
    // estimate stood at its ceiling until they had added up.
    if (!stopped_) {
      bitrate_controller_.on_report(static_cast<uint32_t>(rtt_ms_), now64, msg.tcc_fraction_lost,
                                    msg.packet_num, acked_bps);
    }
    for (const SendChannelStPtr& record : snapshot()) {
      if (record->detached_ || stopped_) continue;
      update_loss_record(*record, msg.tcc_fraction_lost, now);
    }
  }
  if ((msg.kinds & FeedbackMsg::kReceiverReport) != 0 && !stopped_) {
    CC_LOG(5, "on_feedback", "rtcp feedback fraction lost: %d, packetnum: %d",
           msg.rtcp_fraction_lost, msg.packet_num);
    bitrate_controller_.on_report(static_cast<uint32_t>(rtt_ms_), now64, msg.rtcp_fraction_lost,
                                  msg.packet_num, ack_bitrate_.bitrate_bps());
  }
  return rtt_ms_;
}

bool SenderCongestionController::repeated_feedback(const FeedbackMsg& msg) {
  // FNV-1a over what identifies one feedback: its base, its reference time
  // and every sample.
  uint64_t hash = 0xCBF29CE484222325ull;
  auto mix = [&hash](uint64_t v) {
    for (int i = 0; i < 8; ++i, v >>= 8) hash = (hash ^ (v & 0xFF)) * 0x100000001B3ull;
  };
  mix(msg.base_seq);
  mix(static_cast<uint64_t>(msg.base_time_us));
  mix(static_cast<uint64_t>(msg.packet_num));
  for (const FeedbackSample& sample : msg.samples) {
    mix(sample.seq);
    mix(static_cast<uint64_t>(sample.recv_time));
  }
  hash |= 1;  // 0 marks an empty memory slot
  for (uint64_t seen : recent_feedbacks_) {
    if (seen == hash) return true;
  }
  recent_feedbacks_[recent_index_] = hash;
  recent_index_ = (recent_index_ + 1) % kFeedbackMemory;
  return false;
}

// ---- Bitrate split ----

void SenderCongestionController::on_bitrate_changed(uint32_t bps, uint8_t fraction_lost,
                                                    bool probe) {
  CC_LOG(5, "on_bitrate_changed", "bitrate change to: %u, lost: %d, probe:%d, overuse:%d", bps,
         fraction_lost, probe ? 1 : 0, static_cast<int>(delay_base_bwe_.overuse_state()));
  if (stopped_) return;
  tracker_.bitrate_changed(bps);
  const uint32_t now = RtpTime::get_curtick();
  for (const SendChannelStPtr& record : snapshot()) {
    if (record->detached_ || stopped_) continue;
    abr_adjust(*record, bps, fraction_lost, now);
  }
}

namespace {

// 1 / random factor is about the share of the probe output above the bitrate
// in force.
int32_t random_factor_of(int32_t output_kbps, int32_t step_50kbps) {
  const int32_t k = output_kbps / SenderCongestionController::kStepKbps;
  return k > step_50kbps ? k / (k - step_50kbps) : 100;
}

}  // namespace

void SenderCongestionController::abr_adjust(SendChannelSt& r, uint32_t bps, uint8_t /*lost*/,
                                            uint32_t now) {
  uint32_t audio = 0, retrans = 0, video = 0;
  r.pacer_->get_input_bitrates(now, &audio, &retrans, &video);
  if (bps == 0 || video == 0) return;
  SendChannel* channel = r.channel_.get();
  const int32_t channel_id = channel->get_channel_id();
  const CongestionControlConfig config = cc_config();
  const int32_t min_kbps = static_cast<int32_t>(config.min_bitrate_kbps);

  // The channel's share of the group estimate: audio first, the rest split
  // between video and its retransmissions.
  const float ratio = static_cast<float>(video) / static_cast<float>(video + retrans);
  const auto share_of = [&](uint32_t group_bps) {
    const int32_t available = static_cast<int32_t>(group_bps / 1000 - audio);
    const int32_t share =
        static_cast<int32_t>(static_cast<float>(available) * ratio + static_cast<float>(audio));
    return std::max(share, static_cast<int32_t>(audio));
  };
  int32_t abr = share_of(bps);
  CC_LOG(5, "abr_adjust",
         "send-channel-id:%d, pacer audiokbps:%u, retrans_videokbps:%u, videokbps:%u, "
         "availabe:%u, abr_bitrate:%d",
         channel_id, audio, retrans, video, bps, abr);

  const bool overuse = (abr != 0 && static_cast<double>(audio) / abr > 0.7) ||
                       static_cast<double>(retrans) / video > 4.0;
  channel->set_overuse(overuse);
  abr = std::min(abr, r.max_abr_kbps_);
  r.share_kbps_ = abr;
  const uint32_t acked_bps = ack_bitrate_.bitrate_bps();
  r.acked_share_kbps_ = acked_bps != 0 ? std::min(share_of(acked_bps), r.max_abr_kbps_) : 0;

  // The highest step below the first lossy one.
  int32_t best = 0;
  for (const auto& [step, loss] : r.loss_by_step_) {
    if (loss >= kLossyStep) break;
    best = std::max(best, step);
  }
  // The step above it forgets its loss little by little, so that the
  // ceiling can rise again.
  if (best * kStepKbps < r.max_abr_kbps_) {
    auto next = r.loss_by_step_.find(best + 1);
    if (next != r.loss_by_step_.end() && next->second >= kDecayingStep) {
      next->second = static_cast<int32_t>(next->second * 0.8);
    } else {
      r.loss_by_step_[best + 1] = 0;
    }
  }

  const bool enable = now - r.abr_change_tick_ > config.abr_hold_s * 1000;
  CC_LOG(5, "abr_adjust",
         "enable_abr: %d, now_abr_kbps: %d, threshold_50_kbps: %d, fractionlost_avg: %d, "
         "franctionlost_var: %d, need_probe: %d",
         enable ? 1 : 0, r.now_abr_kbps_, best, r.fractionlost_avg_, r.fractionlost_var_,
         r.need_probe_ ? 1 : 0);

  auto apply = [&](int32_t kbps) { apply_abr(r, kbps, now); };

  // Erratic loss or overuse: 30 % down when the share fell below the bitrate
  // in force. Loss that stays high cuts as well, whatever the share says: the
  // share follows an estimate that a lossy path keeps up, while every packet
  // sent beyond the path's capacity is lost.
  if (enable && ((abr < r.now_abr_kbps_ && (r.fractionlost_var_ > kLossVarianceLimit || overuse)) ||
                 r.sustained_loss_)) {
    decrease(r, now);
    return;
  }

  // Probing: the offered output moves towards the share, and the bitrate in
  // force follows it 100 kbps at a time.
  if (abr > r.now_abr_kbps_ && best > r.abr_step_50kbps_ && r.need_probe_) {
    if (best > min_kbps / kStepKbps) abr = std::min(best * kStepKbps, abr);
    bool moved = false;
    if (abr > r.output_kbps_ * 1.2) {
      r.output_kbps_ = static_cast<int32_t>(r.output_kbps_ * 1.2);
      moved = true;
    } else if (abr < r.output_kbps_ * 0.8) {
      r.output_kbps_ = static_cast<int32_t>(r.output_kbps_ * 0.8);
      moved = true;
    }
    if (moved) {
      r.random_factor_ = random_factor_of(r.output_kbps_, r.abr_step_50kbps_);
      CC_LOG(5, "abr_adjust", "change ouput_bitrate: %d, random_factor_: %d", r.output_kbps_,
             r.random_factor_);
    }
    if (enable && r.output_kbps_ - r.now_abr_kbps_ > kProbeStepKbps) {
      const int32_t next = r.now_abr_kbps_ + kProbeStepKbps;
      CC_LOG(2, "abr_adjust", "send-channel-id:%d, set abr_bitrate up to %d", channel_id, next);
      apply(next);
    }
    return;
  }
  if (r.need_probe_) return;

  // Steady: go to what the last probe found, and probe again after a quiet
  // minute.
  if (r.best_bwe_threshold_50kbps_ > 0) {
    const int32_t next = r.best_bwe_threshold_50kbps_ * kStepKbps;
    if (next != r.now_abr_kbps_) {
      CC_LOG(2, "abr_adjust", "send-channel-id:%d, set abr_bitrate best to %d", channel_id, next);
      apply(next);
      r.output_kbps_ = next;
    }
  }
  if (now - r.best_threshold_tick_ <= kProbeQuietMs || now - r.down_tick_ <= kDecreaseQuietMs) {
    return;
  }
  r.need_probe_ = true;
  r.best_bwe_threshold_50kbps_ = 0;
  CC_LOG(2, "abr_adjust", "send-channel-id:%d, start probe", channel_id);
}

void SenderCongestionController::apply_abr(SendChannelSt& r, int32_t kbps, uint32_t now) {
  r.channel_->send_abr_callback(static_cast<uint32_t>(kbps));
  r.pacer_->set_estimate_bitrate(static_cast<uint32_t>(kbps) * 1000);
  r.now_abr_kbps_ = kbps;
  r.random_factor_ = 100;
  r.abr_step_50kbps_ = kbps / kStepKbps;
  r.abr_change_tick_ = now;
}

void SenderCongestionController::decrease(SendChannelSt& r, uint32_t now) {
  int32_t next = static_cast<int32_t>(r.now_abr_kbps_ * 0.7);
  if (next == r.now_abr_kbps_) return;
  // Loss that lasts means the path carries less than is offered: a 30 % step
  // every hold would take many seconds to come down from a far higher rate.
  // Not below what the peer acknowledged, though: the path carried that,
  // while the estimate falls to its floor within a second of heavy loss
  // (the answers to the loss of a halved path take it there), and the
  // channel would stay that low until it probes again.
  if (r.sustained_loss_ && r.share_kbps_ > 0) {
    next = std::min(next, std::max(r.share_kbps_, r.acked_share_kbps_));
  }
  next = std::max(next, static_cast<int32_t>(cc_config().min_bitrate_kbps));
  CC_LOG(2, "abr_adjust", "send-channel-id:%d, set abr_bitrate down to %d",
         r.channel_->get_channel_id(), next);
  apply_abr(r, next, now);
  r.output_kbps_ = next;
  r.best_bwe_threshold_50kbps_ = 0;
  r.down_tick_ = now;
}

void SenderCongestionController::update_loss_record(SendChannelSt& r, uint8_t fraction_lost,
                                                    uint32_t now) {
  const int32_t f = fraction_lost;
  const int32_t k = r.output_kbps_ / kStepKbps;
  auto it = r.loss_by_step_.find(k);
  if (it == r.loss_by_step_.end()) {
    r.loss_by_step_[k] = f;
  } else {
    it->second = static_cast<int32_t>(it->second * 0.2 + f * 0.8);
  }
  if (r.loss_window_count_ == 0) r.loss_window_start_ = now;
  r.loss_window_sum_ += f;
  ++r.loss_window_count_;
  if (now - r.loss_window_start_ >= kLossWindowMs) {
    // Fractions are x 256: the mean is above the percentage when
    // sum / count / 256 > percent / 100.
    const int64_t lost = int64_t{r.loss_window_sum_} * 100;
    const int64_t window = int64_t{r.loss_window_count_} * 256;
    r.sustained_loss_ = lost > kSustainedLossPercent * window && congestion_signal(now);
    r.lasting_loss_windows_ = lost > kLastingLossPercent * window ? r.lasting_loss_windows_ + 1 : 0;
    r.loss_window_sum_ = 0;
    r.loss_window_count_ = 0;
    // Lighter loss that lasts while the share of the estimate lies below the
    // bitrate in force: the offer sits over what the path carries.
    // Only congestion counts: on a lossy path the answers and FEC the loss
    // calls for lower the share as much as any congestion would.
    const bool lasting = r.lasting_loss_windows_ >= kLastingLossWindows && r.share_kbps_ > 0 &&
                         r.share_kbps_ < r.now_abr_kbps_ && congestion_signal(now);
    // The group's target may stand still while the loss lasts: the cut does
    // not wait for it to move. A channel with a bitrate in force and video
    // in its pacer only, after the hold, as on a new target.
    if ((r.sustained_loss_ || lasting) && r.now_abr_kbps_ > 0 &&
        now - r.abr_change_tick_ > cc_config().abr_hold_s * 1000) {
      uint32_t audio = 0, retrans = 0, video = 0;
      r.pacer_->get_input_bitrates(now, &audio, &retrans, &video);
      if (video != 0) decrease(r, now);
    }
  }
  r.fractionlost_avg_ = (r.fractionlost_avg_ * 9 + f) / 10;
  const int32_t dev = std::abs(r.fractionlost_avg_ - f);
  r.fractionlost_var_ = (r.fractionlost_var_ * 9 + dev * dev) / 10;
  if (r.fractionlost_var_ > kLossVarianceLimit) {
    if (r.need_probe_) {
      const int32_t min_step = static_cast<int32_t>(cc_config().min_bitrate_kbps) / kStepKbps;
      r.best_bwe_threshold_50kbps_ = std::max(k - 1, min_step);
      r.best_threshold_tick_ = now;
      CC_LOG(2, "on_feedback", "set best_bwe_threshold_50kbps_: %d", k - 1);
    }
    r.need_probe_ = false;
  }
}

}  // namespace qvrtc
