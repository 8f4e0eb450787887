#include "libqvrtc/src/send_channel.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/src/audio_payload.h"
#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/qvrtc_config.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/rtp_time.h"

// Channel lines name the operation and the channel's identity first.
#define SEND_LOG(level, function, format, ...)                                                \
  QVRTC_LOG(level,                                                                            \
            "SendChannel::" function ": send-channel-id:%d, src_uid:%s, dst_uid:%s, " format, \
            channel_id_, src_uid_.c_str(), dst_uid_.c_str(), ##__VA_ARGS__)

namespace qvrtc {

namespace {
// The word the far receiver logs as the application packet's "ssrc".
constexpr uint32_t kAppWord = 0x12345678;
constexpr uint16_t kAppKindBitrate = 1;
// Reports above these are worth a line at level 3.
constexpr uint32_t kNotableJitter = 100;
constexpr double kNotableRttMs = 50.0;
// The far receiver's audio loss above which the audio target drops.
constexpr double kAudioLossLimit = 0.2;
// Audio handed out at least this long (or one round trip, when longer)
// before an audio report should have reached the far receiver in the
// interval the report covers; and the fewest packets worth counting.
constexpr uint32_t kAudioInFlightMs = 1000;
constexpr uint32_t kMinAudioCounted = 10;

// A mean round-trip time as whole ms; garbage from the wire cannot overflow.
int32_t whole_ms(double ms) {
  if (!(ms > 0)) return 0;
  if (ms >= 2147483647.0) return 2147483647;
  return static_cast<int32_t>(ms);
}

QvrtcFecConfig fec_config(const MediaFecConfig& media) {
  QvrtcFecConfig config;
  config.reserved = 0;
  config.random_mask = 1;
  config.max_fec_frames = 1;
  config.fec_rate_percent = media.fec_rate_percent;
  config.jitter_threshold = media.use_jitter_threshold ? media.jitter_threshold : 0;
  config.auto_fec_rate = media.auto_fec_rate ? 1 : 0;
  return config;
}
}  // namespace

qvutils::shared_ptr<SendChannel> SendChannel::create() {
  QVRTC_LOG(4, "create send chanenl");
  return qvutils::shared_ptr<SendChannel>(new SendChannel());
}

SendChannel::SendChannel() : loop_(main_loop()), pacer_(loop_), send_tracker_(loop_, 0) {
  tracker_ = &send_tracker_;
  pacer_.set_output_callback(qvutils::Function(this, &SendChannel::output));
}

SendChannel::~SendChannel() { QVRTC_LOG(4, "SendChannel destroyed"); }

void SendChannel::start() {
  sr_timer_ = loop_->run_every(kReportIntervalMs, qvutils::Function(this, &SendChannel::send_sr));
  send_tracker_.set_channel_id(channel_id_);
  {
    qvutils::guard<qvutils::mutex> hold(stat_lock_);
    video_stat_.set_channel_id(channel_id_);
    audio_stat_.set_channel_id(channel_id_);
  }
  if (!in_group()) pacer_.start();
  started_ = true;
  if (!qvutils::singleton<QvrtcConfig>::instance()->rtp_dump_folder().empty()) {
    enable_rtp_writer();
  }
}

void SendChannel::destroy() {
  QVRTC_LOG(2, "SendChannel::destroy");
  if (destroyed()) return;
  set_destroyed();
  stop();
}

void SendChannel::stop() {
  QVRTC_LOG(2, "SendChannel::stop");
  if (sr_timer_) {
    QVRTC_LOG(4, "SendChannel cancel sr sender");
    loop_->cancel_timer(sr_timer_);
  }
  pacer_.stop();
  send_tracker_.stop();
}

void SendChannel::subscribe(QvrtcSUBS mode) {
  if (destroyed()) return;
  SEND_LOG(4, "subscribe", "send channel %p subscrip %d", static_cast<void*>(this),
           static_cast<int>(mode));
  const bool video_was_on = video_subscribed_;
  QosChannel::subscribe(mode);
  if (!video_was_on && video_subscribed_ && fetch_gop_callback_) {
    SEND_LOG(3, "subscribe", "sendchannel subscribe video fetch gop");
    fetch_gop_callback_();
  }
}

void SendChannel::set_uid(const std::string& src_uid, const std::string& dst_uid) {
  src_uid_ = src_uid;
  dst_uid_ = dst_uid;
}

void SendChannel::reset_video() {
  key_frame_start_ = true;
  key_frame_state_ = kWaitKeyFrame;
  estimate_bitrate_.store(target_bitrate_.load(std::memory_order_relaxed),
                          std::memory_order_relaxed);
  {
    qvutils::guard<qvutils::mutex> hold(stat_lock_);
    video_stat_.reset();
  }
  send_tracker_.reset_video();
}

void SendChannel::reset_audio() {
  audio_target_ = kMaxAudioTarget;
  audio_sent_since_report_ = 0;
  {
    qvutils::guard<qvutils::mutex> hold(stat_lock_);
    audio_stat_.reset();
  }
  send_tracker_.reset_audio();
}

void SendChannel::enable_rtp_writer() {
  char date[64];
  RtpTime::get_date_time(date, sizeof(date));
  char name[256];
  snprintf(name, sizeof(name), "qvrtc_send_audio_%d_%s.rtp", channel_id_, date);
  const std::string path = qvutils::singleton<QvrtcConfig>::instance()->rtp_dump_folder() + name;
  rtp_writer_.reset(new RtpWriter());
  rtp_writer_->start(path.c_str());
}

int SendChannel::enable_video_fec() {
  const VideoConfig video = qvutils::singleton<QvrtcConfig>::instance()->config().video;
  if (!video.fec_enabled) return -1;
  const QvrtcFecConfig config = fec_config(video);
  video_fec_.reset(new FlexFecSender());
  video_fec_->SetConfig(config);
  video_fec_->SetOutputCallback(qvutils::Function(this, &SendChannel::generate_video_fec_packet));
  SEND_LOG(2, "enable_video_fec",
           "enable_fec:%d, auto_change_fec_rate:%d, fec_rate:%d, jitter_threshold:%d", 1,
           static_cast<int>(config.auto_fec_rate), static_cast<int>(config.fec_rate_percent),
           static_cast<int>(config.jitter_threshold));
  return 0;
}

int SendChannel::enable_audio_fec() {
  const AudioConfig audio = qvutils::singleton<QvrtcConfig>::instance()->config().audio;
  if (!audio.fec_enabled) return -1;
  const QvrtcFecConfig config = fec_config(audio);
  audio_fec_.reset(new FlexFecSender());
  audio_fec_->SetConfig(config);
  audio_fec_->SetOutputCallback(qvutils::Function(this, &SendChannel::generate_audio_fec_packet));
  SEND_LOG(2, "enable_audio_fec",
           "enable_fec:%d, auto_change_fec_rate:%d, fec_rate:%d, jitter_threshold:%d", 1,
           static_cast<int>(config.auto_fec_rate), static_cast<int>(config.fec_rate_percent),
           static_cast<int>(config.jitter_threshold));
  return 0;
}

void SendChannel::generate_video_fec_packet(qvutils::shared_ptr<RtpPacket> packet) {
  SEND_LOG(5, "generate_video_fec_packet", "sending video flexfec sn: %d, len: %d", packet->seq(),
           static_cast<int>(packet->len()));
  send_video_fec_packet(packet);
}

void SendChannel::generate_audio_fec_packet(qvutils::shared_ptr<RtpPacket> packet) {
  SEND_LOG(5, "generate_audio_fec_packet", "sending audio flexfec sn: %d, len: %d", packet->seq(),
           static_cast<int>(packet->len()));
  send_audio_fec_packet(packet);
}

void SendChannel::protect(FlexFecSender* fec, const RtcpStat& stat, uint8_t fraction_lost,
                          const qvutils::shared_ptr<RtpPacket>& packet) {
  uint32_t jitter = 0;
  {
    qvutils::guard<qvutils::mutex> hold(stat_lock_);
    jitter = stat.get_jitter();
  }
  // FEC covers the packet as it travels without extensions.
  qvutils::shared_ptr<RtpPacket> stripped;
  if (packet->has_extension()) {
    stripped = remove_rtp_extension(packet);
    if (!stripped) return;
    stripped->copy(packet);
  }
  const qvutils::shared_ptr<RtpPacket>& bare = stripped ? stripped : packet;
  if (fec->CheckEnable(jitter, fraction_lost, bare)) fec->input_packet(bare);
}

void SendChannel::set_sent_callback(qvutils::Function f) {
  sent_callback_ = f;
  in_group_.store(static_cast<bool>(sent_callback_), std::memory_order_relaxed);
  pacer_.stop();
  // Out of its group again (detached, or the group stopped): a running
  // channel paces on its own, or its video would queue for ever.
  if (!sent_callback_ && started_ && !destroyed()) pacer_.start();
}

const qvutils::shared_ptr<RtpPacket>& SendChannel::strip_for_group(
    const qvutils::shared_ptr<RtpPacket>& packet, qvutils::shared_ptr<RtpPacket>* stripped) {
  if (!in_group() || !packet->has_extension()) return packet;
  *stripped = remove_rtp_extension(packet);
  if (*stripped) (*stripped)->copy(packet);
  return *stripped;
}

void SendChannel::video_packet_in(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (!packet || !video_subscribed_) return;
  qvutils::shared_ptr<RtpPacket> stripped;
  const qvutils::shared_ptr<RtpPacket>& out = strip_for_group(packet, &stripped);
  if (!out) return;
  SEND_LOG(5, "video_packet_in",
           "send-send video rtp seq %d timestamp %u key frame %d len %d, rotate %d", out->seq(),
           out->timestamp(), out->is_key_frame(), static_cast<int>(out->len()),
           out->get_video_rotate());
  send_video_packet(out);
  // Overuse suspends video FEC: it would only add to the load. Packets the
  // gate dropped are protected too.
  if (get_overuse() == 0 && video_fec_) {
    protect(video_fec_.get(), video_stat_, video_fraction_lost(), out);
  }
  if (out->is_key_frame()) {
    if (key_frame_start_) {
      last_key_frame_seq_ = out->seq();
      SEND_LOG(5, "video_packet_in", "last_key_frame seq %d, payloadtype %d", last_key_frame_seq_,
               out->payloadtype());
      key_frame_start_ = false;
    } else if (out->marker()) {
      key_frame_start_ = true;
    }
  }
}

void SendChannel::video_frame_in(qvutils::shared_ptr<Frame> frame) {
  if (!frame || !video_subscribed_) return;
  const uint32_t now = get_rtp_timestamp();
  const uint32_t delay = now > frame->timestamp() ? (now - frame->timestamp()) / 90 : 0;
  SEND_LOG(5, "video_frame_in", "send frame timestamp %u delay %u", frame->timestamp(), delay);
  frame->read(qvutils::Function(this, &SendChannel::video_packet_in));
}

void SendChannel::probe_packet_in(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (!packet || destroyed() || !video_subscribed_) return;
  packet->set_qv_type(QV_DATA_VIDEO_RTP);
  if (in_group()) {
    output(QV_DATA_VIDEO_RTP, packet);
  } else {
    pacer_.send_video_packet(packet);
  }
}

void SendChannel::send_video_packet(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (destroyed()) return;
  packet->set_qv_type(QV_DATA_VIDEO_RTP);
  if (in_group()) {
    output(QV_DATA_VIDEO_RTP, packet);
  } else {
    switch (key_frame_state_) {
      case kWaitKeyFrame:
        if (!packet->is_key_frame()) break;
        key_frame_state_ = kSendingKeyFrame;
        [[fallthrough]];
      case kSendingKeyFrame:
        // The key frame goes out whole and at once, up to its marker packet.
        output(QV_DATA_VIDEO_RTP, packet);
        if (packet->marker()) key_frame_state_ = kPacing;
        break;
      default:
        pacer_.send_video_packet(packet);
        break;
    }
  }
  SEND_LOG(5, "send_video_packet", "send video packet seq %u",
           static_cast<unsigned>(packet->seq()));
}

void SendChannel::audio_packet_in(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (!packet || !audio_subscribed_) return;
  if (level_callback_ && level_callback_(channel_id_, packet->get_audio_level()) == 0) return;
  qvutils::shared_ptr<RtpPacket> stripped;
  const qvutils::shared_ptr<RtpPacket>& out = strip_for_group(packet, &stripped);
  if (!out) return;
  if (rtp_writer_) rtp_writer_->write(out->data(), out->len());
  SEND_LOG(5, "audio_packet_in", "send-send audio rtp seq %u,timestamp %u, audio_level %d",
           static_cast<unsigned>(out->seq()), out->timestamp(), out->get_audio_level());
  send_audio_packet(out);
  if (audio_fec_) protect(audio_fec_.get(), audio_stat_, audio_fraction_lost(), out);
}

void SendChannel::send_audio_packet(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (destroyed()) return;
  packet->set_qv_type(QV_DATA_AUDIO_RTP);
  if (audio_sent_since_report_++ == 0) first_audio_since_report_tick_ = RtpTime::get_curtick();
  output(QV_DATA_AUDIO_RTP, packet);
  send_tracker_.on_input_audio_packet(*packet, SendTracker::kAudioMedia);
}

void SendChannel::video_fec_packet_in(qvutils::shared_ptr<RtpPacket> packet) {
  if (!packet || !video_subscribed_) return;
  SEND_LOG(5, "video_fec_packet_in", "sending video flexfec seq %u",
           static_cast<unsigned>(packet->seq()));
  send_video_fec_packet(packet);
}

void SendChannel::audio_fec_packet_in(qvutils::shared_ptr<RtpPacket> packet) {
  if (!packet || !audio_subscribed_) return;
  SEND_LOG(5, "audio_fec_packet_in", "sending audio flexfec seq %u",
           static_cast<unsigned>(packet->seq()));
  send_audio_fec_packet(packet);
}

void SendChannel::send_video_fec_packet(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (destroyed()) return;
  packet->set_qv_type(QV_DATA_VIDEO_FLEXFEC);
  if (in_group()) {
    output(QV_DATA_VIDEO_FLEXFEC, packet);
  } else {
    pacer_.send_video_fec_packet(packet);
  }
  SEND_LOG(5, "send_video_packet", "send video fec packet seq %u",
           static_cast<unsigned>(packet->seq()));
}

void SendChannel::send_audio_fec_packet(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (destroyed()) return;
  packet->set_qv_type(QV_DATA_AUDIO_FLEXFEC);
  output(QV_DATA_AUDIO_FLEXFEC, packet);
  send_tracker_.on_input_audio_packet(*packet, SendTracker::kAudioFec);
}

void SendChannel::private_data_in(const std::string& data) { send_private_packet(data); }

void SendChannel::send_private_packet(const std::string& data) {
  output_to_caller(QV_DATA_PRIVATE, data.data(), static_cast<int>(data.size()), true);
}

void SendChannel::control_data_in(const std::string& data) {
  if (destroyed() || !source_event_callback_) return;
  source_event_callback_(QVRTC_EVENT_CONTROL_DATA,
                         static_cast<void*>(const_cast<char*>(data.data())));
}

void SendChannel::audio_level_top_in(float level) {
  if (audio_subscribed_ && top_level_callback_) top_level_callback_(channel_id_, level);
}

void SendChannel::output(QvDataType type, const qvutils::shared_ptr<RtpPacket>& packet) {
  (void)type;  // the data type travels in the packet
  if (output_count_++ == 0) send_sr();
  packet->set_channel_id(channel_id_);
  if (in_group()) {
    sent_callback_(packet);
  } else {
    send_out(packet);
  }
}

void SendChannel::send_out(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (!packet) return;
  Delivery call(this, true);
  if (!call.open()) return;
  call.output(packet->get_qv_type(), packet->data(), static_cast<int>(packet->len()));
  // What FEC and answers took on the wire: a group may hold answers back.
  const QvDataType kind = packet->get_qv_type();
  if (kind == QV_DATA_VIDEO_RTX || kind == QV_DATA_VIDEO_FLEXFEC) {
    video_extra_bytes_ += packet->len();
  } else if (kind == QV_DATA_VIDEO_RTP) {
    video_media_bytes_ += packet->len();
  }
  send_tracker_.on_input_packet(*packet);
}

void SendChannel::send_rtcp_packet(const qvutils::shared_ptr<RtcpCompoundPacket>& rtcp) {
  output_to_caller(QV_DATA_RTCP, rtcp->data(), rtcp->len(), true);
}

void SendChannel::send_audio_rtcp_packet(const qvutils::shared_ptr<RtcpCompoundPacket>& rtcp) {
  output_to_caller(QV_DATA_AUDIO_RTCP, rtcp->data(), rtcp->len(), true);
}

uint8_t SendChannel::video_fraction_lost() {
  if (in_group()) return fraction_lost_.load(std::memory_order_relaxed);
  qvutils::guard<qvutils::mutex> hold(stat_lock_);
  return video_stat_.lost_fraction();
}

uint8_t SendChannel::audio_fraction_lost() {
  if (in_group()) return fraction_lost_.load(std::memory_order_relaxed);
  qvutils::guard<qvutils::mutex> hold(stat_lock_);
  return audio_stat_.lost_fraction();
}

void SendChannel::send_sr() {
  uint8_t fraction = 0;
  {
    qvutils::guard<qvutils::mutex> hold(mutex_);
    if (closed(true)) return;
    fraction = video_fraction_lost();
    float audio_lost_rate = 0;
    {
      qvutils::guard<qvutils::mutex> stats(stat_lock_);
      video_stat_.interval_restart();
      audio_lost_rate = audio_stat_.lost_rate();
      audio_stat_.interval_restart();
    }
    send_tracker_.got_lost_rate(fraction / 256.0f);
    send_tracker_.got_audio_lost_rate(audio_lost_rate);
  }
  const uint32_t now = RtpTime::get_curtick();
  const uint32_t elapsed_ms = now - cycle_start_tick_;
  if (cycle_start_tick_ != 0 && elapsed_ms != 0) {
    video_extra_kbps_ =
        static_cast<uint32_t>(std::min<uint64_t>(video_extra_bytes_ * 8 / elapsed_ms, UINT32_MAX));
    const uint64_t sent = video_media_bytes_ + video_extra_bytes_;
    video_media_share_ = sent != 0 ? static_cast<double>(video_media_bytes_) / sent : 0;
  }
  video_extra_bytes_ = 0;
  video_media_bytes_ = 0;
  cycle_start_tick_ = now;
  // What FEC and retransmissions leave the encoder moves with them: a burst
  // of answers to a loss would otherwise hold the encoder at a quarter of
  // the bitrate in force until the bitrate next changes.
  if (encoder_kbps_ != 0 && in_group()) {
    const uint32_t kbps = estimate_bitrate_.load(std::memory_order_relaxed);
    if (encoder_share(kbps) != encoder_kbps_) tell_encoder(kbps);
  }

  qvutils::shared_ptr<RtcpCompoundPacket> video = create_rtcp_packet();
  build_sr_packet(video->append_sr_packet());
  RtcpAppPacket* app = video->append_app_packet();
  app->ssrc = kAppWord;
  app->app_type = kAppKindBitrate;
  // The four values travel as this host holds them; the far receiver reads
  // them back the same way.
  const uint32_t values[4] = {target_bitrate_.load(std::memory_order_relaxed),
                              estimate_bitrate_.load(std::memory_order_relaxed), fraction,
                              static_cast<uint32_t>(get_overuse())};
  app->app_data_len = sizeof(values);
  memcpy(app->app_data, values, sizeof(values));
  video->build();
  send_rtcp_packet(video);

  qvutils::shared_ptr<RtcpCompoundPacket> audio = create_rtcp_packet();
  build_audio_sr_packet(audio->append_sr_packet());
  audio->build();
  send_audio_rtcp_packet(audio);
}

void SendChannel::build_sr_packet(RtcpSRPacket* sr) {
  // Spacing of the video reports of the whole process, for the trace.
  static uint32_t previous_rtp_time = 0;
  static uint32_t previous_tick = 0;
  static bool has_previous = false;
  const uint32_t rtp_time = get_rtp_timestamp();
  const uint32_t tick = RtpTime::get_curtick();
  if (has_previous) {
    SEND_LOG(5, "build_sr_packet", "send chanenl build sr,timestamp diff %u,tick diff %u",
             (rtp_time - previous_rtp_time) / 90, tick - previous_tick);
  }
  has_previous = true;
  previous_rtp_time = rtp_time;
  previous_tick = tick;

  const RtpNTPTime ntp = RtpTime::current_time().get_ntp_time();
  sr->set_ntp_timestamp(ntp);
  sr->set_rtp_timestamp(rtp_time);
  qvutils::guard<qvutils::mutex> hold(stat_lock_);
  sr->set_fraction_lost(video_stat_.lost_fraction());
  sr->set_lost_packet_count(video_stat_.lost_count());
  sr->set_extended_highest_sequencenumber(static_cast<uint32_t>(video_stat_.extend_max_seq()));
  sr->set_lsr(video_stat_.lsr());
  sr->set_dlsr(video_stat_.dlsr(ntp));
  SEND_LOG(5, "build_sr_packet", "send channel build sr packetg lsr %u, rtp_timestamp %u",
           sr->get_lsr(), rtp_time);
}

void SendChannel::build_audio_sr_packet(RtcpSRPacket* sr) {
  const uint32_t rtp_time = get_audio_rtp_timestamp();
  const RtpNTPTime ntp = RtpTime::current_time().get_ntp_time();
  sr->set_ntp_timestamp(ntp);
  sr->set_rtp_timestamp(rtp_time);
  qvutils::guard<qvutils::mutex> hold(stat_lock_);
  sr->set_fraction_lost(audio_stat_.lost_fraction());
  sr->set_lost_packet_count(audio_stat_.lost_count());
  sr->set_extended_highest_sequencenumber(static_cast<uint32_t>(audio_stat_.extend_max_seq()));
  sr->set_lsr(audio_stat_.lsr());
  sr->set_dlsr(audio_stat_.dlsr(ntp));
  SEND_LOG(5, "build_audio_sr_packet",
           "send channel build audio sr packetg lsr %u, rtp_timestamp %u", sr->get_lsr(), rtp_time);
}

void SendChannel::recv_recv_rtcp(qvutils::shared_ptr<RtcpCompoundPacket> rtcp) {
  if (rtcp && !destroyed()) recv_rtcp_packet(*rtcp);
}

void SendChannel::recv_recv_audio_rtcp(qvutils::shared_ptr<RtcpCompoundPacket> rtcp) {
  if (rtcp && !destroyed()) recv_audio_rtcp_packet(*rtcp);
}

void SendChannel::recv_rtcp_packet(const RtcpCompoundPacket& rtcp) {
  if (const RtcpSRPacket* sr = rtcp.first_sr_packet()) {
    double last_rtt = 0;
    uint32_t lsr = 0;
    FeedbackMsg msg;
    {
      qvutils::guard<qvutils::mutex> hold(stat_lock_);
      video_stat_.recv_sr_packet(sr);
      last_rtt = video_stat_.get_last_rtt();
      lsr = video_stat_.lsr();
      msg.rtt_ms = whole_ms(video_stat_.get_rtt());
      msg.rtcp_fraction_lost = video_stat_.lost_fraction();
    }
    const float lost_rate = static_cast<float>(sr->get_lost_rate());
    const uint32_t jitter = sr->get_jitter();
    if (jitter > kNotableJitter || last_rtt > kNotableRttMs) {
      SEND_LOG(3, "recv_rtcp_packet", "recv-lsr:%u, rtt:%f, lostrate:%f, jitter:%u", lsr, last_rtt,
               lost_rate, jitter);
    }
    // Also in a group, where the own pacer stands still.
    pacer_.set_lost_rate(lost_rate);
    if (feedback_callback_) {
      msg.kinds = FeedbackMsg::kReceiverReport;
      msg.packet_num = static_cast<int32_t>(sr->get_sender_packet_count());
      feedback_callback_(msg);
    }
  }
  if (const RtcpFBPacket* fb = rtcp.first_fb_packet()) {
    if (fb->get_fmt() == RtcpFBPacket::kFmtNack) {
      const std::vector<uint16_t>& seqs = fb->nack_seq();
      SEND_LOG(5, "recv_rtcp_packet", "recv rr: nack_seq size %d", static_cast<int>(seqs.size()));
      for (uint16_t seq : seqs) resend_rtp_packet(seq);
    } else if (fb->get_fmt() == RtcpFBPacket::kFmtTransportFeedback) {
      FeedbackMsg msg = fb->tcc_msg();
      {
        qvutils::guard<qvutils::mutex> hold(stat_lock_);
        msg.rtt_ms = whole_ms(video_stat_.get_rtt());
        msg.rtcp_fraction_lost = video_stat_.lost_fraction();
      }
      SEND_LOG(5, "recv_rtcp_packet", "tcc feedback fraction lost: %d, packetnum: %d",
               msg.tcc_fraction_lost, msg.packet_num);
      if (feedback_callback_) feedback_callback_(msg);
    }
  }
  if (rtcp.contain_pli()) {
    SEND_LOG(2, "recv_rtcp_packet", "recv pli request!");
    request_idr();
  }
}

void SendChannel::recv_audio_rtcp_packet(const RtcpCompoundPacket& rtcp) {
  if (const RtcpSRPacket* sr = rtcp.first_sr_packet()) {
    double last_rtt = 0;
    uint32_t lsr = 0;
    {
      qvutils::guard<qvutils::mutex> hold(stat_lock_);
      audio_stat_.recv_sr_packet(sr);
      last_rtt = audio_stat_.get_last_rtt();
      lsr = audio_stat_.lsr();
    }
    // The far receiver's fraction lost comes from a window seconds old and
    // stays at its last value (0 at first) while nothing arrives; the count
    // of packets it received in the interval is today's.
    const float lost_rate = std::max(static_cast<float>(sr->get_fraction_lost()) / 256,
                                     audio_count_loss(sr->get_sender_packet_count(), last_rtt));
    const uint32_t jitter = sr->get_jitter();
    const float send_lost_rate = static_cast<float>(audio_fraction_lost()) / 256;
    if (jitter > kNotableJitter || last_rtt > kNotableRttMs) {
      SEND_LOG(3, "recv_audio_rtcp_packet",
               "lsr:%u, rtt:%f, lostrate:%f, jitter:%u, sendlostrate:%f", lsr, last_rtt, lost_rate,
               jitter, send_lost_rate);
    }
    audio_target_step(lost_rate, send_lost_rate, static_cast<float>(last_rtt), jitter);
  }
  // Audio feedback is only ever a NACK list.
  if (const RtcpFBPacket* fb = rtcp.first_fb_packet()) {
    for (uint16_t seq : fb->nack_seq()) resend_audio_rtp_packet(seq);
  }
}

float SendChannel::audio_count_loss(uint32_t received, double rtt_ms) {
  const uint32_t sent = audio_sent_since_report_;
  audio_sent_since_report_ = 0;
  // Audio goes at a steady packet rate, so the interval the receiver counted
  // (its last report to this one, a round trip earlier) holds as many as
  // were sent between the two reports' arrivals; a stream that started
  // within a round trip or so is not judged yet.
  const uint32_t in_flight_ms = std::max(kAudioInFlightMs, static_cast<uint32_t>(whole_ms(rtt_ms)));
  if (sent < kMinAudioCounted || received >= sent ||
      RtpTime::get_curtick() - first_audio_since_report_tick_ <= in_flight_ms) {
    return 0;
  }
  return 1.0f - static_cast<float>(received) / static_cast<float>(sent);
}

void SendChannel::audio_target_step(float lost_rate, float send_lost_rate, float rtt,
                                    uint32_t jitter) {
  int target = audio_target_;
  if (static_cast<double>(lost_rate) > kAudioLossLimit) {
    // A lossy report lowers the target or holds it: from a low target (after
    // heavy loss) milder loss would otherwise raise it at once, and audio
    // would grow on a path that is still losing.
    const float share = (1 - send_lost_rate) * (1 - lost_rate) * 100.0f;
    target = std::min(audio_target_, static_cast<int>(share) * 100 + 500);
  } else if (audio_target_ < kMaxAudioTarget && send_lost_rate < 0.5f) {
    target = audio_target_ + 100;
  }
  if (!source_event_callback_ || destroyed() || target == audio_target_) return;
  SEND_LOG(2, "audio_target_step", "rtt:%f, lostrate:%f, jitter:%u, sendlostrate:%f, audio abr: %d",
           rtt, lost_rate, jitter, send_lost_rate, target);
  source_event_callback_(QVRTC_EVENT_AUDIO_BITRATE, static_cast<void*>(&target));
  audio_target_ = target;
}

void SendChannel::resend_rtp_packet(uint16_t seq) {
  if (!nack_callback_) return;
  qvutils::shared_ptr<RtpPacket> packet = nack_callback_(seq);
  if (!packet) {
    SEND_LOG(5, "resend_rtp_packet", "can not find resend video pacekt %u",
             static_cast<unsigned>(seq));
    return;
  }
  SEND_LOG(5, "resend_rtp_packet", "resend video seq %u, nack_count %d", static_cast<unsigned>(seq),
           packet->get_nack_count());
  // A peer asking again and again gets no more than this: the store would
  // otherwise be sent over and over.
  if (packet->get_nack_count() >= kMaxRetransmissions) {
    SEND_LOG(5, "resend_rtp_packet", "resend video seq %u dropped after %d retransmissions",
             static_cast<unsigned>(seq), packet->get_nack_count());
    return;
  }
  const uint32_t now = RtpTime::get_curtick();
  if (!resend_due(*packet, kVideoResendStepMs, resend_rtt_ms(video_stat_), now)) return;
  packet->add_nack_count();
  packet->set_nack_ts(now);
  resend_video_packet(packet);
}

uint32_t SendChannel::resend_rtt_ms(const RtcpStat& stat) {
  const int group_rtt = rtt_.load(std::memory_order_relaxed);
  if (group_rtt > 0) return static_cast<uint32_t>(group_rtt);
  qvutils::guard<qvutils::mutex> hold(stat_lock_);
  return static_cast<uint32_t>(whole_ms(stat.get_rtt()));
}

bool SendChannel::resend_due(const RtpPacket& packet, int step_ms, uint32_t rtt_ms, uint32_t now) {
  const int count = packet.get_nack_count();
  uint32_t spacing = static_cast<uint32_t>(kResendSpacingMs + step_ms * count);
  // An answer already sent cannot have reached the far receiver, and its
  // next request come back, in less than a round trip: a request for the
  // packet before then asks again for the same loss (the receiver spaces
  // its requests by its own, older round trip and by at least 10 ms), and
  // answering it only adds to a congested path.
  if (count > 0) spacing = std::max(spacing, rtt_ms);
  return now - packet.get_nack_ts() > spacing;
}

void SendChannel::resend_audio_rtp_packet(uint16_t seq) {
  if (!audio_nack_callback_) return;
  qvutils::shared_ptr<RtpPacket> packet = audio_nack_callback_(seq);
  if (!packet) {
    SEND_LOG(5, "resend_audio_rtp_packet", "can not find resend audio pacekt %u",
             static_cast<unsigned>(seq));
    return;
  }
  SEND_LOG(5, "resend_audio_rtp_packet", "resend audio seq %u, nack_count %d",
           static_cast<unsigned>(seq), packet->get_nack_count());
  if (packet->get_nack_count() >= kMaxRetransmissions) {
    SEND_LOG(5, "resend_audio_rtp_packet", "resend audio seq %u dropped after %d retransmissions",
             static_cast<unsigned>(seq), packet->get_nack_count());
    return;
  }
  const uint32_t now = RtpTime::get_curtick();
  if (!resend_due(*packet, kAudioResendStepMs, resend_rtt_ms(audio_stat_), now)) return;
  packet->add_nack_count();
  packet->set_nack_ts(now);
  resend_audio_packet(packet);
}

void SendChannel::resend_video_packet(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (destroyed()) return;
  packet->set_qv_type(QV_DATA_VIDEO_RTX);
  if (in_group()) {
    output(QV_DATA_VIDEO_RTX, packet);
  } else {
    pacer_.resend_video_packet(packet);
  }
}

void SendChannel::resend_audio_packet(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (destroyed()) return;
  packet->set_qv_type(QV_DATA_AUDIO_RTP);
  // Only a known type is rewritten: any other one, 127 among them, stays.
  const uint8_t pt = audio_resend_payload_type(packet->payloadtype());
  if (pt != packet->payloadtype()) packet->set_payloadtype(pt);
  output(QV_DATA_AUDIO_RTP, packet);
  send_tracker_.on_input_audio_packet(*packet, SendTracker::kAudioRetransmission);
}

void SendChannel::request_idr() {
  // The source (or the receive channel this one forwards) takes its own
  // mutex: none of ours is held meanwhile.
  Delivery call(this, true);
  if (!call.open()) return;
  if (source_event_callback_) {
    source_event_callback_(QVRTC_EVENT_KEY_FRAME_REQUEST, static_cast<void*>(nullptr));
  }
  if (call.has_event()) {
    SEND_LOG(4, "request_idr", "send channel force key frame callback");
    call.event(QVRTC_EVENT_KEY_FRAME_REQUEST, nullptr);
  }
}

void SendChannel::set_bitrate(uint32_t kbps) {
  pacer_.set_bitrate(kbps);
  target_bitrate_.store(kbps, std::memory_order_relaxed);
  estimate_bitrate_.store(kbps, std::memory_order_relaxed);
}

void SendChannel::send_abr_callback(uint32_t kbps) {
  estimate_bitrate_.store(kbps, std::memory_order_relaxed);
  pacer_.set_bitrate(kbps);
  tell_encoder(kbps);
}

uint32_t SendChannel::encoder_share(uint32_t kbps) const {
  // FEC and retransmissions travel inside the bitrate in force. They grow
  // with the media (answers follow the lost share, FEC a share of each
  // frame) but not all the way down (FEC takes at least a packet a frame):
  // the encoder gets the smaller of the media's share of what the last
  // cycle sent and what their rate in it leaves. Their rate alone lets the
  // encoder rise after a cycle at a low rate, its FEC with it, past the
  // bitrate in force; the share alone keeps too much for the encoder when
  // the bitrate falls. Never less than a quarter.
  uint32_t extra = video_extra_kbps_;
  if (video_media_share_ > 0) {
    extra = std::max(extra, kbps - static_cast<uint32_t>(kbps * video_media_share_));
  }
  return kbps - std::min(extra, kbps - kbps / 4);
}

void SendChannel::tell_encoder(uint32_t kbps) {
  if (!source_event_callback_ || destroyed()) return;
  uint32_t value = encoder_share(kbps);
  encoder_kbps_ = value;
  source_event_callback_(QVRTC_EVENT_VIDEO_BITRATE, static_cast<void*>(&value));
}

void SendChannel::set_overuse(bool overuse) {
  if (overuse) {
    const int count = overuse_.fetch_add(1, std::memory_order_relaxed) + 1;
    SEND_LOG(2, "set_overuse", "set overuse %d", count);
  } else if (overuse_.load(std::memory_order_relaxed) != 0) {
    overuse_.store(0, std::memory_order_relaxed);
    SEND_LOG(2, "set_overuse", "reset overuse to 0");
  }
}

void SendChannel::get_report(QvReport* report) {
  const bool group = in_group_.load(std::memory_order_relaxed);
  const int rtt = rtt_.load(std::memory_order_relaxed);
  qvutils::guard<qvutils::mutex> hold(stat_lock_);
  const uint8_t lost =
      group ? fraction_lost_.load(std::memory_order_relaxed) : video_stat_.lost_fraction();
  report->word[1].f = static_cast<float>(lost) / 256;
  report->word[2].f = rtt != 0 ? static_cast<float>(rtt) : audio_stat_.get_rtt();
  report->word[11].f = audio_stat_.lost_rate();
  report->word[12].f = static_cast<float>(audio_stat_.get_jitter());
  QVRTC_LOG(5, "lost rate %f, rtt %f, jitter %f", report->word[1].f, report->word[2].f,
            report->word[12].f);
}

unsigned SendChannel::get_rtp_timestamp() {
  return rtp_timestamp_callback_ ? rtp_timestamp_callback_() : 0;
}

unsigned SendChannel::get_audio_rtp_timestamp() {
  return audio_rtp_timestamp_callback_ ? audio_rtp_timestamp_callback_() : 0;
}

}  // namespace qvrtc
