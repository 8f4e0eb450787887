#include "libqvrtc/src/source_channel.h"

#include <string.h>

#include <vector>

#include "libqvrtc/src/audio_payload.h"
#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/src/send_channel.h"
#include "qvutils/result_callback.h"

namespace qvrtc {

namespace {
constexpr uint16_t kVideoStoreSlots = 4096;
constexpr uint16_t kAudioStoreSlots = 2048;
constexpr uint8_t kPayloadTypeVideo = 96;
constexpr uint8_t kPayloadTypeH265 = 97;
constexpr uint8_t kNaluAccessUnitDelimiter = 9;
constexpr uint8_t kNaluStapA = 24;
constexpr uint8_t kNaluSei = 0x06;
constexpr uint8_t kSeiPayloadTypeUser = 101;
constexpr uint8_t kRbspTrailing = 0x80;
// Above this many overuse signals the network counts as overused.
constexpr int kOveruseLevel = 15;

// Takes access-unit delimiters out of an H.264 STAP-A, as whole delimiter
// packets are dropped: false when nothing else was in it. A malformed
// aggregation is left as it is.
bool strip_aggregated_delimiters(RtpPacket& packet) {
  const ArrayView<const uint8_t> payload = packet.payload();
  const uint8_t* p = payload.data();
  const size_t n = payload.size();
  std::vector<uint8_t> kept(p, p + 1);
  bool removed = false;
  for (size_t at = 1; at < n;) {
    if (n - at < 2) return true;
    const size_t size = (size_t{p[at]} << 8) | p[at + 1];
    if (size == 0 || size > n - at - 2) return true;
    if ((p[at + 2] & 0x1F) == kNaluAccessUnitDelimiter) {
      removed = true;
    } else {
      kept.insert(kept.end(), p + at, p + at + 2 + size);
    }
    at += 2 + size;
  }
  if (!removed) return true;
  if (kept.size() == 1) return false;
  packet.set_padding(0);
  uint8_t* out = packet.set_payloadsize(kept.size());
  if (out == nullptr) return true;
  memcpy(out, kept.data(), kept.size());
  packet.video_codec(QV_VIDEO_CODEC_H264);
  return true;
}

}  // namespace

qvutils::shared_ptr<SourceChannel> SourceChannel::create() {
  return qvutils::shared_ptr<SourceChannel>(new SourceChannel());
}

SourceChannel::SourceChannel()
    : video_store_(kVideoStoreSlots),
      audio_store_(kAudioStoreSlots),
      loop_(main_loop()),
      source_tracker_(loop_, 0) {
  tracker_ = &source_tracker_;
  video_buffer_.set_frame_complete_callback(
      qvutils::Function(this, &SourceChannel::on_frame_complete));
  video_buffer_.set_stall_callback(qvutils::Function(this, &SourceChannel::on_video_stall));
}

SourceChannel::~SourceChannel() { QVRTC_LOG(4, "SourceChannel destroyed"); }

void SourceChannel::start() { source_tracker_.set_channel_id(channel_id_); }

void SourceChannel::destroy() {
  QVRTC_LOG(2, "SourceChannel::destroy");
  if (destroyed()) return;
  set_destroyed();
  stop();
}

void SourceChannel::stop() {
  video_buffer_.destroy();
  source_tracker_.stop();
  stop_probe();
  // The callbacks handed to the send channels point at this object; a send
  // channel that outlives it must not reach it through them.
  size_t i = 0;
  while (qvutils::shared_ptr<SendChannel> send = next_send_channel(&i, false)) {
    send->set_nack_callback(qvutils::ResultFunc<qvutils::shared_ptr<RtpPacket>>());
    send->set_audio_nack_callback(qvutils::ResultFunc<qvutils::shared_ptr<RtpPacket>>());
    send->set_rtp_timestamp_callback(qvutils::ResultFunc<unsigned int>());
    send->set_audio_rtp_timestamp_callback(qvutils::ResultFunc<unsigned int>());
    send->set_source_event_callback(qvutils::Function());
  }
}

qvutils::shared_ptr<SendChannel> SourceChannel::next_send_channel(size_t* index, bool prune) {
  qvutils::guard<qvutils::mutex> hold(send_channels_lock_);
  while (*index < send_channels_.size()) {
    qvutils::shared_ptr<SendChannel> send = send_channels_[*index].lock();
    if (send) {
      ++*index;
      return send;
    }
    if (prune) {
      send_channels_.erase(send_channels_.begin() + static_cast<ptrdiff_t>(*index));
    } else {
      ++*index;
    }
  }
  return qvutils::shared_ptr<SendChannel>();
}

void SourceChannel::attach_send_channel(const qvutils::shared_ptr<SendChannel>& send) {
  send->media_info(get_media_info());
  send->set_nack_callback(qvutils::ResultFunc<qvutils::shared_ptr<RtpPacket>>(
      this, &SourceChannel::read_packet_in_loop));
  send->set_audio_nack_callback(qvutils::ResultFunc<qvutils::shared_ptr<RtpPacket>>(
      this, &SourceChannel::read_audio_packet_in_loop));
  send->set_rtp_timestamp_callback(
      qvutils::ResultFunc<unsigned int>(this, &SourceChannel::now_in_rtp_clock));
  send->set_audio_rtp_timestamp_callback(
      qvutils::ResultFunc<unsigned int>(this, &SourceChannel::now_in_audio_rtp_clock));
  send->set_source_event_callback(qvutils::Function(this, &SourceChannel::source_event));
  send->set_bitrate(target_bitrate_.load(std::memory_order_relaxed));
  qvutils::guard<qvutils::mutex> hold(send_channels_lock_);
  send_channels_.emplace_back(send);
}

void SourceChannel::video_packet_in(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (!packet) return;
  const uint8_t pt = packet->payloadtype();
  if (pt == kPayloadTypeVideo) {
    if (video_codec_ == QV_VIDEO_CODEC_UNKNOWN || video_codec_ == QV_VIDEO_CODEC_H265) {
      const auto payload = packet->payload();
      video_codec_ = infer_codec(payload.data(), payload.size());
    }
    if (video_codec_ != QV_VIDEO_CODEC_UNKNOWN) packet->video_codec(video_codec_);
  } else if (pt == kPayloadTypeH265) {
    packet->video_codec(QV_VIDEO_CODEC_H265);
  } else {
    return;
  }
  if (packet->nalu_type() == kNaluAccessUnitDelimiter) return;
  if (packet->get_video_codec() == QV_VIDEO_CODEC_H264 && packet->nalu_type() == kNaluStapA &&
      !strip_aggregated_delimiters(*packet)) {
    return;
  }
  QVRTC_LOG(5,
            "source channel video packet in seq %d,timestamp %u,key frame %d,len %d,extension %u "
            "nalu type %u,marker %u",
            packet->seq(), packet->timestamp(), packet->is_key_frame(),
            static_cast<int>(packet->len()), static_cast<unsigned>(packet->has_extension()),
            static_cast<unsigned>(packet->nalu_type()), static_cast<unsigned>(packet->marker()));
  video_buffer_.write_packet(packet);
}

void SourceChannel::on_video_stall() {
  const uint32_t now = RtpTime::get_curtick();
  // The stall lasts until the key frame arrives; one request per interval is
  // enough for the encoder, however many frames pile up meanwhile.
  if (stall_requested_ && now - stall_request_tick_ < kStallRequestMs) return;
  stall_requested_ = true;
  stall_request_tick_ = now;
  QVRTC_LOG(2, "source channel video stalls: key frame request");
  source_event(QVRTC_EVENT_KEY_FRAME_REQUEST, nullptr);
}

void SourceChannel::on_frame_complete(qvutils::shared_ptr<Frame> frame) {
  QVRTC_LOG(5, "complete frame: is_key %d, startseq %d, endseq %d, size %lu",
            frame->key_frame() ? 1 : 0, frame->start_seq(), frame->end_seq(),
            static_cast<unsigned long>(frame->size()));
  if (!key_frame_seen_) {
    if (!frame->key_frame()) {
      source_event(QVRTC_EVENT_KEY_FRAME_REQUEST, nullptr);
      return;
    }
    key_frame_seen_ = true;
  }
  // Held apart while in use: a caller's output callback may feed this source
  // its next frame, which completes at once and reuses the member.
  std::vector<qvutils::shared_ptr<RtpPacket>> packets;
  packets.swap(frame_packets_);
  packets.clear();
  frame->read_packets(packets);
  source_tracker_.on_track_frame(*frame, packets);
  const auto index = static_cast<uint16_t>(++frame_index_);
  if (!pending_sei_.empty() && !packets.empty()) send_pending_sei(*packets.front());
  const auto count = static_cast<uint8_t>(packets.size());
  uint8_t fragment = 0;
  for (const qvutils::shared_ptr<RtpPacket>& packet : packets) {
    packet->set_frame_index(index);
    packet->set_fragments_index(fragment++);
    packet->set_frag_count(count);
    send_video_packet_in_loop(packet);
  }
  packets.clear();
  packets.swap(frame_packets_);
}

void SourceChannel::send_pending_sei(const RtpPacket& first) {
  std::vector<qvutils::shared_ptr<RtpPacket>> pending;
  pending.swap(pending_sei_);
  if (sei_dropped_ != 0) {
    QVRTC_LOG(2, "source channel dropped %zu sei data while no frame came", sei_dropped_);
    sei_dropped_ = 0;
  }
  // The unit is H.264's: on an H.265 stream it would read as a slice.
  if (first.get_video_codec() == QV_VIDEO_CODEC_H265) {
    QVRTC_LOG(2, "source channel drops %zu sei packets: the stream is H.265", pending.size());
    return;
  }
  // Each string its own packet, in the order given, right before the frame.
  for (const qvutils::shared_ptr<RtpPacket>& sei : pending) {
    sei->set_marker(false);
    sei->set_ssrc(first.ssrc());
    sei->set_timestamp(first.timestamp());
    sei->set_payloadtype(first.payloadtype());
    QVRTC_LOG(2, "source channel sei packet in seq %u, timestamp %u, pt %u,len %d", sei->seq(),
              sei->timestamp(), static_cast<unsigned>(sei->payloadtype()),
              static_cast<int>(sei->len()));
    send_video_packet_in_loop(sei);
  }
}

void SourceChannel::send_video_packet_in_loop(const qvutils::shared_ptr<RtpPacket>& packet) {
  packet->set_seq(video_seq_++);
  last_video_tick_ = RtpTime::get_curtick();
  last_video_timestamp_ = packet->timestamp();
  const uint8_t pt = packet->payloadtype();
  if (pt == kPayloadTypeVideo || pt == kPayloadTypeH265) video_clock_ = 90;
  video_store_.write(packet);
  size_t i = 0;
  while (qvutils::shared_ptr<SendChannel> send = next_send_channel(&i, true)) {
    send->video_packet_in(packet);
  }
}

void SourceChannel::audio_packet_in(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (!packet) return;
  QVRTC_LOG(5, "source channel audio packet in seq %d, timestamp %u, pt %u,len %d", packet->seq(),
            packet->timestamp(), static_cast<unsigned>(packet->payloadtype()),
            static_cast<int>(packet->len()));
  send_audio_packet_in_loop(packet);
}

void SourceChannel::send_audio_packet_in_loop(const qvutils::shared_ptr<RtpPacket>& packet) {
  packet->set_seq(audio_seq_++);
  last_audio_tick_ = RtpTime::get_curtick();
  last_audio_timestamp_ = packet->timestamp();
  if (const uint32_t clock = audio_clock_of(packet->payloadtype()); clock != 0)
    audio_clock_ = clock;
  audio_store_.write(packet);
  source_tracker_.on_track_audio_packet(*packet);
  size_t i = 0;
  while (qvutils::shared_ptr<SendChannel> send = next_send_channel(&i, true)) {
    send->audio_packet_in(packet);
  }
}

void SourceChannel::private_data_in(const std::string& data) {
  size_t i = 0;
  while (qvutils::shared_ptr<SendChannel> send = next_send_channel(&i, true)) {
    send->private_data_in(data);
  }
}

void SourceChannel::sei_data_in(const std::string& data) {
  // The SEI message: payload type, size bytes (255 each, then the rest; the
  // size is the unescaped one), the bytes, the RBSP trailing byte.
  std::vector<uint8_t> rbsp;
  rbsp.reserve(2 + data.size() / 255 + data.size() + 1);
  rbsp.push_back(kSeiPayloadTypeUser);
  size_t size = data.size();
  for (; size >= 255; size -= 255) rbsp.push_back(0xFF);
  rbsp.push_back(static_cast<uint8_t>(size));
  rbsp.insert(rbsp.end(), data.begin(), data.end());
  rbsp.push_back(kRbspTrailing);
  // Emulation prevention behind the NAL header: 00 00 followed by 00 to 03
  // gets a 03 in between, so that the caller's bytes make no start code at
  // the far decoder and come back whole from its ParseRbsp.
  std::vector<uint8_t> unit;
  unit.reserve(1 + rbsp.size() + rbsp.size() / 2);
  unit.push_back(kNaluSei);
  int zeros = 0;
  for (const uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      unit.push_back(3);
      zeros = 0;
    }
    unit.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  // The unit must fit one packet, padded to 4 bytes behind the fixed header.
  if (RtpPacketBase::kFixedHeaderSize + (unit.size() + 3) / 4 * 4 >
      RtpPacketBase::kDefaultPacketSize) {
    QVRTC_LOG(2, "source channel sei data of %zu bytes does not fit a packet", data.size());
    return;
  }
  auto packet = make_rtp_packet();
  // append() pads the payload to a multiple of 4 bytes.
  packet->append(unit.data(), unit.size());
  packet->video_codec(QV_VIDEO_CODEC_H264);
  // Strings wait for the next frame; without frames they would pile up, so
  // the oldest make room (counted, logged once per backlog).
  if (pending_sei_.size() == kMaxPendingSei) {
    pending_sei_.erase(pending_sei_.begin());
    if (sei_dropped_++ == 0) {
      QVRTC_LOG(2, "source channel drops the oldest sei data: %zu wait for a frame",
                kMaxPendingSei);
    }
  }
  pending_sei_.push_back(packet);
}

void SourceChannel::set_bitrate(unsigned kbps) {
  QVRTC_LOG(3, "source channel set bitrate %lu", static_cast<unsigned long>(kbps));
  target_bitrate_.store(kbps, std::memory_order_relaxed);
  abr_bitrate_.store(kbps, std::memory_order_relaxed);
  size_t i = 0;
  while (qvutils::shared_ptr<SendChannel> send = next_send_channel(&i, false)) {
    send->set_bitrate(kbps);
  }
}

void SourceChannel::reset_video() {
  video_seq_ = kFirstVideoSeq;
  video_codec_ = QV_VIDEO_CODEC_UNKNOWN;
  last_video_timestamp_ = 0;
  last_video_tick_ = 0;
  video_clock_ = 0;
  abr_bitrate_.store(target_bitrate_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  key_frame_seen_ = false;
  stall_requested_ = false;
  pending_sei_.clear();
  sei_dropped_ = 0;
  video_store_.reset();
  video_buffer_.reset();
  source_tracker_.reset_video();
}

void SourceChannel::reset_audio() {
  audio_seq_ = 0;
  last_audio_timestamp_ = 0;
  last_audio_tick_ = 0;
  audio_clock_ = 0;
  audio_store_.reset();
  source_tracker_.reset_audio();
}

void SourceChannel::start_probe(int requested_kbps) {
  const int kbps = NetworkProbe::clamp_kbps(requested_kbps);
  if (kbps != requested_kbps) {
    QVRTC_LOG(2, "source channel probe bitrate %d out of range 0 to %d, clamped to %d",
              requested_kbps, NetworkProbe::kMaxKbps, kbps);
  }
  const auto rate = static_cast<uint32_t>(kbps);
  target_bitrate_.store(rate, std::memory_order_relaxed);
  abr_bitrate_.store(rate, std::memory_order_relaxed);
  size_t i = 0;
  while (qvutils::shared_ptr<SendChannel> send = next_send_channel(&i, false)) {
    send->set_bitrate(rate);
  }
  if (!probe_) {
    QVRTC_LOG(2, "source channel start probe, target bitrate: %d", kbps);
    probe_.reset(new NetworkProbe(loop_));
    probe_->set_callback(qvutils::Function(this, &SourceChannel::probe_data_in));
  }
  probe_->start(kbps);
}

void SourceChannel::stop_probe() {
  if (!probe_) return;
  QVRTC_LOG(2, "source channel stop probe!");
  probe_->stop();
  probe_.reset();
}

void SourceChannel::probe_data_in(void* data, int length) {
  qvutils::shared_ptr<RtpPacket> packet =
      create_rtp_packet(data, static_cast<size_t>(length), /*is_audio=*/true);
  if (!packet) {
    QVRTC_LOG(1, "source channel probe packet in: not an rtp packet!");
    return;
  }
  QVRTC_LOG(5, "source channel probe packet in seq %d, timestamp %u, pt %u, marker %d, len %d",
            packet->seq(), packet->timestamp(), static_cast<unsigned>(packet->payloadtype()),
            packet->marker(), static_cast<int>(packet->len()));
  // Probe packets take a road of their own: no frame assembly, no key-frame
  // wait here or at the send gate, no retransmission store. They keep their
  // SSRC and numbers and leave paced as video, where the estimator sees them.
  size_t i = 0;
  while (qvutils::shared_ptr<SendChannel> send = next_send_channel(&i, true)) {
    send->probe_packet_in(packet);
  }
}

qvutils::shared_ptr<RtpPacket> SourceChannel::read_packet_in_loop(uint16_t seq) {
  return video_store_.read(seq);
}

qvutils::shared_ptr<RtpPacket> SourceChannel::read_audio_packet_in_loop(uint16_t seq) {
  return audio_store_.read(seq);
}

unsigned SourceChannel::now_in_rtp_clock() {
  if (last_video_tick_ == 0 || video_clock_ == 0) return 0;
  return last_video_timestamp_ + (RtpTime::get_curtick() - last_video_tick_) * video_clock_;
}

unsigned SourceChannel::now_in_audio_rtp_clock() {
  if (last_audio_tick_ == 0 || audio_clock_ == 0) return 0;
  return last_audio_timestamp_ + (RtpTime::get_curtick() - last_audio_tick_) * audio_clock_;
}

void SourceChannel::source_event(QvrtcChannelEvent event, void* value) {
  Delivery call(this, true);
  if (!call.open()) return;
  switch (event) {
    case QVRTC_EVENT_VIDEO_BITRATE: {
      const uint32_t kbps = *static_cast<const uint32_t*>(value);
      QVRTC_LOG(2, "source channel abr %u, last_tick %u", kbps, last_video_tick_);
      if (call.has_event() && last_video_tick_ != 0) {
        call.event(QVRTC_EVENT_VIDEO_BITRATE, value);
        const float ratio = static_cast<float>(kbps) /
                            static_cast<float>(target_bitrate_.load(std::memory_order_relaxed));
        QVRTC_LOG(2, "source channel bitrate/target: %f", ratio);
        int level = 0;
        if (ratio >= 0.5f) {
          if (kbps > abr_bitrate_.load(std::memory_order_relaxed)) level = 100;
        } else if (ratio >= 0.25f) {
          level = 67;
        } else if (ratio >= 0.1f) {
          level = 34;
        } else {
          level = 20;
        }
        if (level != 0) call.event(QVRTC_EVENT_BITRATE_LEVEL, &level);
      }
      abr_bitrate_.store(kbps, std::memory_order_relaxed);
      if (probe_) probe_->set_new_bitrate(kbps);
      break;
    }
    case QVRTC_EVENT_KEY_FRAME_REQUEST:
      if (call.has_event()) {
        QVRTC_LOG(2, "source channel force key frame callback");
        call.event(QVRTC_EVENT_KEY_FRAME_REQUEST, nullptr);
      }
      break;
    case QVRTC_EVENT_CONTROL_DATA:
      if (call.has_event()) call.event(QVRTC_EVENT_CONTROL_DATA, value);
      break;
    case QVRTC_EVENT_AUDIO_BITRATE:
      QVRTC_LOG(3, "source channel audio abr %u, last_audio_tick %u",
                *static_cast<const uint32_t*>(value), last_audio_tick_);
      if (call.has_event() && last_audio_tick_ != 0) {
        call.event(QVRTC_EVENT_AUDIO_BITRATE, value);
      }
      break;
    default:
      break;
  }
}

QvrtcNetworkQuality SourceChannel::get_network_quality() {
  QvrtcNetworkQuality quality{};
  const uint32_t target = target_bitrate_.load(std::memory_order_relaxed);
  const uint32_t abr = abr_bitrate_.load(std::memory_order_relaxed);
  QVRTC_LOG(5, "SourceChannel::get_network_quality: source-channel-id:%d, target:%u, estimate:%u",
            channel_id_, target, abr);
  if (abr == 0) return quality;
  quality.estimated_bandwidth = abr;
  size_t i = 0;
  qvutils::shared_ptr<SendChannel> send = next_send_channel(&i, false);
  if (!send) return quality;
  QvReport report{};
  send->get_report(&report);
  quality.lost_rate_percent = report.word[1].f * 100;
  quality.rtt = report.word[2].f;
  quality.jitter = report.word[12].f;
  quality.score = static_cast<float>(quality.lost_rate_percent * 0.3 / 10 +
                                     quality.jitter * 0.5 / 100 + quality.rtt * 0.2 / 50);
  if (send->get_overuse() > kOveruseLevel) {
    quality.level = 1;
  } else {
    const float g = quality.score * static_cast<float>(target) / static_cast<float>(abr);
    quality.level = g <= 1 ? 6 : g <= 5 ? 5 : g <= 10 ? 4 : g <= 20 ? 3 : 2;
  }
  QVRTC_LOG(5,
            "SourceChannel::get_network_quality: source-channel-id:%d, quality score %f, final "
            "level %d, BWE %d, lostrate %f%%, rtt %f, jitter %f",
            channel_id_, quality.score, quality.level, quality.estimated_bandwidth,
            quality.lost_rate_percent, quality.rtt, quality.jitter);
  return quality;
}

}  // namespace qvrtc
