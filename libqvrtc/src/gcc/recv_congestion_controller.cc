/*
 * Turns the arrivals of RTP packets into transport-wide feedback for the sender. Inserting a
 * channel installs on_recv_packet as its hook, which strips each packet and adds its number and
 * arrival time to the pending batch, moving a batch that spans too far to the closed list. The
 * heartbeat timer takes the closed batches and, when due, the pending one under the lock, then
 * sorts, builds and sends them with the lock released. destroy takes off the hooks and cancels the
 * timer, and no feedback is sent after it.
 */
#include "libqvrtc/src/gcc/recv_congestion_controller.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/recv_channel.h"
#include "libqvrtc/src/rtcp_compound_packet.h"
#include "libqvrtc/src/rtp_rtcp/rtp_header_extensions.h"
#include "libqvrtc/src/unsigned_compare.h"

// Reads members, so it works only inside member functions; op has to be a string literal, since it
// is joined to its neighbours at compile time.
#define RCC_LOG(level, op, format, ...)                                                         \
  QVRTC_LOG(level,                                                                              \
            "RecvCongestionController::" op ": recv-cc-id:%d, src_uid:%s, dst_uid:%s, " format, \
            cc_id_, src_uid_.c_str(), dst_uid_.c_str(), ##__VA_ARGS__)

namespace qvrtc {

// The heartbeat calls shared_from_this, so a controller has to be owned by a shared_ptr, as it is
// here.
qvutils::shared_ptr<RecvCongestionController> RecvCongestionController::create(int mode) {
  QVRTC_LOG(2, "create RecvCongestionController, mode:%d", mode);
  return qvutils::make_shared<RecvCongestionController>(mode);
}

RecvCongestionController::RecvCongestionController(int mode) : loop_(main_loop()), mode_(mode) {
  // The timer is bound to the bare this pointer and does not keep the controller alive, so it has
  // to be cancelled before the object goes.
  heartbeat_timer_ = loop_->run_every(
      kHeartbeatIntervalMs, qvutils::Function(this, &RecvCongestionController::heartbeat));
}

RecvCongestionController::~RecvCongestionController() {
  // After destroy the timer is already cancelled; this covers a controller released without it.
  if (!stopped_ && heartbeat_timer_) loop_->cancel_timer(heartbeat_timer_);
}

// Channels receive the ids when they are inserted, so call this first; channels already attached
// are not updated.
void RecvCongestionController::set_uid(const std::string& src_uid, const std::string& dst_uid) {
  src_uid_ = src_uid;
  dst_uid_ = dst_uid;
  QVRTC_LOG(2, "RecvCongestionController::set_uid: recv-cc-id:%d, src_uid:%s, dst_uid:%s", cc_id_,
            src_uid_.c_str(), dst_uid_.c_str());
}

// The result is true even for a null channel, which is ignored.
bool RecvCongestionController::insert_recv_channel(
    const qvutils::shared_ptr<RecvChannel>& channel) {
  insert_recv_channel_in_loop(channel);
  return true;
}

bool RecvCongestionController::remove_recv_channel(
    const qvutils::shared_ptr<RecvChannel>& channel) {
  remove_recv_channel_in_loop(channel);
  return true;
}

void RecvCongestionController::insert_recv_channel_in_loop(
    const qvutils::shared_ptr<RecvChannel>& channel) {
  if (!channel) return;
  const int32_t id = channel->get_channel_id();
  RCC_LOG(2, "insert_recv_channel_in_loop", "insert recv channel: recv-channel-id:%d", id);
  channels_[id] = RecvChannelSt{channel};
  channel->set_recvpacket_callback(
      RecvChannel::PacketHook(this, &RecvCongestionController::on_recv_packet));
  channel->set_uid(src_uid_, dst_uid_);
}

void RecvCongestionController::remove_recv_channel_in_loop(
    const qvutils::shared_ptr<RecvChannel>& channel) {
  if (!channel) return;
  const int32_t id = channel->get_channel_id();
  RCC_LOG(2, "remove_recv_channel_in_loop", "remove recv channel: recv-channel-id:%d", id);
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  // The hook comes off the stored channel, the one it was installed on, even if the caller passed
  // another object with the same id.
  it->second.channel_->set_recvpacket_callback(RecvChannel::PacketHook());
  channels_.erase(it);
}

int64_t RecvCongestionController::arrival_time_us() const {
  return loop_->now().microseconds_since_epoch();
}

// Batches already closed and waiting for the heartbeat are not included.
FeedbackMsg RecvCongestionController::pending_feedback() {
  qvutils::guard<qvutils::mutex> hold(lock_);
  return feedback_;
}

qvutils::shared_ptr<RtpPacket> RecvCongestionController::on_recv_packet(
    qvutils::shared_ptr<RtpPacket> packet) {
  // A packet without extensions carries no transport-wide number, so there is nothing to strip or
  // record.
  if (!packet || !packet->has_extension()) return packet;
  qvutils::shared_ptr<RtpPacket> stripped = remove_rtp_extension(packet);
  if (!stripped) return packet;
  stripped->copy(packet);
  const QvDataType type = packet->get_qv_type();
  if (type == QV_DATA_AUDIO_RTP || type == QV_DATA_AUDIO_FLEXFEC) {
    bool voice = false;
    uint8_t level = 0;
    // Read from the original packet, because the stripped one no longer has the extension.
    if (packet->get_extension<AudioLevel>(&voice, &level)) stripped->set_audio_level(level);
  } else if (type == QV_DATA_VIDEO_RTP || type == QV_DATA_VIDEO_RTX ||
             type == QV_DATA_VIDEO_FLEXFEC) {
    VideoRotation rotation = kVideoRotation_0;
    if (packet->get_extension<VideoOrientation>(&rotation)) stripped->set_video_rotate(rotation);
  }
  // Taken before the lock, so that waiting for it does not show up as network delay.
  const int64_t arrival_us = arrival_time_us();
  uint16_t seq = 0;
  if (!packet->get_extension<TransportSequenceNumber>(&seq)) return stripped;

  qvutils::guard<qvutils::mutex> hold(lock_);
  FeedbackMsg& batch = feedback_;
  if (batch.samples.empty()) {
    batch.base_seq = seq;
    batch.kinds = FeedbackMsg::kTransportFeedback;
    batch.base_time_us = arrival_us;
    batch.packet_num = 0;
  } else if (latter<uint16_t>(seq, batch.base_seq)) {
    batch.base_seq = seq;
    // Number and time move together, so base_time_us stays the arrival of the packet that base_seq
    // names.
    batch.base_time_us = arrival_us;
  }
  bool repeated = false;
  const size_t recorded = std::min(batch.samples.size(), static_cast<size_t>(batch.packet_num));
  for (size_t i = 0; i < recorded; ++i) {
    if (batch.samples[i].seq == seq) {
      repeated = true;
      QVRTC_LOG(5,
                "RecvCongestionController::on_recv_packet: recv-cc-id:%d, packet seq: %d is repeat",
                cc_id_, seq);
      break;
    }
  }
  if (repeated) {
    // A repeated number discards the pending batch and is not recorded itself; the empty sample
    // list makes the next numbered packet set a new base.
    batch.samples.clear();
    batch.packet_num = 0;
    return stripped;
  }
  // Plain integers, not modulo 65536: a number below the base after the wrap
  // is kept; one more than 100 above it closes the batch (under heavy loss
  // the numbers that arrive are far apart, and dropping the batch would
  // leave the sender without any feedback) and starts the next.
  if (static_cast<int32_t>(seq) - static_cast<int32_t>(batch.base_seq) > kMaxSeqSpan) {
    if (closed_.size() == kMaxClosedBatches) closed_.erase(closed_.begin());
    closed_.push_back(std::move(batch));
    // batch refers to feedback_, so this gives the member a defined empty state after the move,
    // and the current packet becomes the first sample of the new batch.
    batch = FeedbackMsg();
    batch.kinds = FeedbackMsg::kTransportFeedback;
    batch.base_seq = seq;
    batch.base_time_us = arrival_us;
    batch.packet_num = 0;
  }
  // Kept apart from base_time_us, which changes when the base moves; the batch's age counts from
  // its first arrival.
  if (batch.samples.empty()) batch_started_us_ = arrival_us;
  batch.samples.push_back(FeedbackSample{seq, arrival_us});
  ++batch.packet_num;
  return stripped;
}

void RecvCongestionController::heartbeat() {
  if (stopped_) return;
  std::vector<FeedbackMsg> ready;
  {
    qvutils::guard<qvutils::mutex> hold(lock_);
    // Closed batches go ahead of the pending one, in the order they were closed.
    ready.swap(closed_);
    // A batch that would be older than kMaxBatchAgeUs at the next heartbeat
    // leaves now.
    const int64_t next_heartbeat_us = arrival_time_us() + static_cast<int64_t>(
                                                              kHeartbeatIntervalMs * 1000);
    // A first arrival 60 ms ago would be 110 ms old at the next heartbeat, so the batch leaves
    // now; one 40 ms ago would be 90 and waits.
    const bool old = feedback_.packet_num > 0 &&
                     next_heartbeat_us - batch_started_us_ > kMaxBatchAgeUs;
    if (feedback_.packet_num >= kMinFeedbackPackets || old) {
      FeedbackMsg msg;
      msg.kinds = feedback_.kinds;
      msg.base_seq = feedback_.base_seq;
      msg.base_time_us = feedback_.base_time_us;
      msg.packet_num = feedback_.packet_num;
      msg.samples = std::move(feedback_.samples);
      // A moved-from vector has no guaranteed content, and the hook relies on an empty list to
      // recognise a new batch.
      feedback_.samples.clear();
      feedback_.packet_num = 0;
      ready.push_back(std::move(msg));
    }
  }
  if (ready.empty()) return;
  // Sending reaches the caller's output callback, which may end this group.
  qvutils::shared_ptr<RecvCongestionController> self = shared_from_this();
  for (FeedbackMsg& msg : ready) {
    // A callback during the previous send may have called destroy; the remaining batches are then
    // dropped, while self keeps the members valid.
    if (stopped_) return;
    send_feedback(std::move(msg));
  }
}

void RecvCongestionController::send_feedback(FeedbackMsg msg) {
  if (msg.samples.empty()) return;
  // An oversized batch is dropped whole, not split.
  if (msg.packet_num > kMaxFeedbackPackets) {
    RCC_LOG(2, "heartbeat", "packets %d are too many!", msg.packet_num);
    return;
  }
  // Wrap-around order, as the distance from the batch's base: a total order
  // whatever numbers the peer sent.
  const uint16_t base = msg.base_seq;
  // With base 65530, numbers 2 and 65533 lie 8 and 3 above it, so 65533 comes first although it is
  // the larger integer.
  std::stable_sort(msg.samples.begin(), msg.samples.end(),
                   [base](const FeedbackSample& a, const FeedbackSample& b) {
                     return static_cast<uint16_t>(a.seq - base) <
                            static_cast<uint16_t>(b.seq - base);
                   });
  qvutils::shared_ptr<RtcpCompoundPacket> rtcp = create_rtcp_packet();
  RtcpFBPacket* fb = rtcp->append_fb_packet();
  // Stays -1 when no feedback packet could be appended, so that case and a failed build share one
  // error path.
  int built = -1;
  if (fb != nullptr) {
    fb->set_fmt(RtcpFBPacket::kFmtTransportFeedback);
    fb->set_tcc_seq(msg);
    built = rtcp->build();
  }
  if (built < 0) {
    RCC_LOG(2, "heartbeat", "send tcc_feedback packet error: %d", built);
    return;
  }
  if (channels_.empty()) return;
  // Sending can lead to a channel being removed or to destroy, which would change channels_ during
  // the loop; the copied handles also keep the channels alive until it ends.
  std::vector<qvutils::shared_ptr<RecvChannel>> targets;
  for (const auto& [id, st] : channels_) targets.push_back(st.channel_);
  for (const auto& channel : targets) channel->send_rtcp(rtcp, false);
  RCC_LOG(5, "heartbeat", "send tcc_feedback packet base seq: %u, packet num: %d",
          static_cast<unsigned>(msg.base_seq), msg.packet_num);
}

void RecvCongestionController::destroy() {
  if (stopped_) return;
  QVRTC_LOG(2, "RecvCongestionController::destroy");
  // Set before the teardown, so that a repeated destroy, a later heartbeat and the destructor all
  // see the controller as stopped.
  stopped_ = true;
  stop_in_loop();
}

void RecvCongestionController::stop_in_loop() {
  QVRTC_LOG(2, "RecvCongestionController::stop_in_loop");
  // The hooks point at this controller, so they come off while the map still holds the channels.
  // Feedback still pending is not sent.
  for (auto& [id, st] : channels_) st.channel_->set_recvpacket_callback(RecvChannel::PacketHook());
  channels_.clear();
  if (heartbeat_timer_) loop_->cancel_timer(heartbeat_timer_);
}

}  // namespace qvrtc
