/*
 * Takes in the RTP and RTCP of one source, repairs losses through FEC and repeat requests, and
 * feeds two kinds of attached channels: send channels get packets as they arrive, play channels
 * get whole video frames and audio released by the jitter buffer. Media passes the entry, the
 * packet hook, FEC, the buffer, the statistics and delivery, in that order. Two loop timers do the
 * periodic work: retranse() asks for lost numbers, sr_interval() refreshes statistics and sends
 * reports. Statistics and the peer's bitrate values are shared with other threads under
 * stat_lock_. start() comes before media, and destroy() ends both timers.
 */
#include "libqvrtc/src/recv_channel.h"

#include <string.h>

#include <algorithm>

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/src/audio_payload.h"
#include "libqvrtc/src/math_stat.h"
#include "libqvrtc/src/network_probe.h"
#include "libqvrtc/src/play_channel.h"
#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/qvrtc_config.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/src/send_channel.h"

// Channel lines name the operation and the channel's identity first.
#define RECV_LOG(level, function, format, ...)                                                \
  QVRTC_LOG(level,                                                                            \
            "RecvChannel::" function ": recv-channel-id:%d, src_uid:%s, dst_uid:%s, " format, \
            channel_id_, src_uid_.c_str(), dst_uid_.c_str(), ##__VA_ARGS__)

namespace qvrtc {

namespace {
// Type 96 leaves the codec open, so it is inferred from the payload; type 97 states H.265 by
// itself.
constexpr uint8_t kPayloadTypeVideo = 96;
constexpr uint8_t kPayloadTypeH265 = 97;
// Video timestamp ticks per millisecond, so a timestamp difference divided by it is in
// milliseconds.
constexpr uint32_t kVideoClock = 90;
// Key frame requests that come this close to the last one are dropped by request_idr().
constexpr uint32_t kIdrSpacingMs = 200;
// Lowest round-trip times handed to the lost-number selections; audio waits
// 1.3 round trips for a packet asked for before asking again.
constexpr uint32_t kVideoNackFloorMs = 10;
constexpr uint32_t kAudioNackFloorMs = 20;
constexpr double kAudioNackRttFactor = 1.3;
constexpr uint8_t kSeiUserPayloadType = 101;
constexpr uint16_t kAppKindBitrate = 1;
// Four 32-bit values; a shorter bitrate packet is ignored.
constexpr size_t kAppBitrateBytes = 16;
// The level ring counts as stale once no audio came for this long.
constexpr uint32_t kAudioLevelStaleMs = 3000;
// A count above this forces the lowest network level, whatever the score says.
constexpr uint32_t kOveruseLevel = 15;
// The peer's report values are its to choose: each is held to its meaning
// before any statistic or grade sees it. Fractions lost are on the 0 to 255
// scale; bitrates in kbit/s (10 Gbit/s is beyond any path); an overuse count
// is not negative.
constexpr uint32_t kMaxFractionLost = 255;
constexpr uint32_t kMaxPeerKbps = 10000000;

// The wait before a lost number is asked for again: the round trip (ms,
// fraction dropped), never below the floor.
uint32_t nack_interval(double rtt_ms, uint32_t floor_ms) {
  // Converting a double outside the target's range is undefined, so it is checked first; a NaN
  // fails both comparisons and counts as 0. For example, 37.9 becomes 37, and with a floor of 10
  // the result is 37, while 4.2 ends at 10.
  const uint32_t rtt = rtt_ms > 0 && rtt_ms < 4e9 ? static_cast<uint32_t>(rtt_ms) : 0;
  return std::max(rtt, floor_ms);
}

// A generic NACK of the numbers, not yet built.
qvutils::shared_ptr<RtcpCompoundPacket> nack_packet(const std::vector<uint16_t>& lost) {
  qvutils::shared_ptr<RtcpCompoundPacket> rtcp = create_rtcp_packet();
  RtcpFBPacket* nack = rtcp->append_fb_packet();
  // Format 1 of the transport feedback packets is the generic NACK; the caller still has to
  // build() the packet before sending it.
  nack->set_fmt(1);
  nack->set_nack_seq(lost);
  return rtcp;
}

// Arrival gaps of audio packets over all receive channels (loop thread).
uint32_t g_last_audio_entry_tick = 0;
// Touched without a lock, which holds only as long as audio entry stays on the loop thread.
MathStat<unsigned int> g_audio_entry_gaps;
}  // namespace

qvutils::shared_ptr<RecvChannel> RecvChannel::create() {
  QVRTC_LOG(4, "create recv chanenl");
  // The object is held by a shared pointer from birth, which start() relies on when it calls
  // shared_from_this().
  return qvutils::shared_ptr<RecvChannel>(new RecvChannel());
}

RecvChannel::RecvChannel()
    : loop_(main_loop()),
      gop_buffer_ms_(
          static_cast<uint32_t>(qvutils::singleton<QvrtcConfig>::instance()->gop_buffer_ms())),
      recv_tracker_(loop_, 0) {
  tracker_ = &recv_tracker_;
  audio_buffer_.set_packet_ready_callback(qvutils::Function(this, &RecvChannel::pop_audio_packet));
}

RecvChannel::~RecvChannel() { QVRTC_LOG(4, "RecvChannel destroyed"); }

// The channel id must be set before this call, because it is copied into the tracker and both
// statistics here.
void RecvChannel::start() {
  video_retrans_count_ = 0;
  audio_retrans_count_ = 0;
  // Callbacks bound to this object go out below: it must be shared already.
  (void)shared_from_this();
  // Both timer handles are kept so that stop() can cancel them; without that the loop would go on
  // calling into the channel.
  retranse_timer_ =
      loop_->run_every(kNackIntervalMs, qvutils::Function(this, &RecvChannel::retranse));
  sr_timer_ =
      loop_->run_every(kReportIntervalMs, qvutils::Function(this, &RecvChannel::sr_interval));
  recv_tracker_.set_channel_id(channel_id_);
  {
    // The statistics and peer values can be read from other threads, so even their first setting
    // takes the lock.
    qvutils::guard<qvutils::mutex> hold(stat_lock_);
    video_stat_.set_channel_id(channel_id_);
    audio_stat_.set_channel_id(channel_id_);
    target_bitrate_ = estimate_bitrate_ = fraction_lost_ = overuse_count_ = 0;
  }
  last_audio_tick_ = 0;
  audio_level_count_ = 0;
  std::fill(std::begin(audio_levels_), std::end(audio_levels_), 0);
}

// A second call returns at once. The destroyed mark is set last, when the timers are cancelled and
// the attached channels have been let go.
void RecvChannel::destroy() {
  if (destroyed()) return;
  RECV_LOG(2, "destroy", "destroy channel");
  recv_tracker_.stop();
  stop();
  set_destroyed();
}

void RecvChannel::stop() {
  RECV_LOG(4, "stop", "stop channel");
  // A handle is empty if start() never ran, so stopping a channel that was never started is
  // allowed.
  if (retranse_timer_) loop_->cancel_timer(retranse_timer_);
  if (sr_timer_) loop_->cancel_timer(sr_timer_);
  // What this channel handed the attached channels points back at it: empty
  // it before they are destroyed with it.
  for (size_t i = 0; i < send_channels_.size(); ++i) {
    // The local copy keeps the channel alive through the calls below, even if its destroy() should
    // lead to a change of the list.
    qvutils::shared_ptr<SendChannel> send = send_channels_[i];
    send->set_nack_callback(SendChannel::PacketLookup());
    send->set_audio_nack_callback(SendChannel::PacketLookup());
    send->set_rtp_timestamp_callback(qvutils::ResultFunc<unsigned int>());
    send->set_audio_rtp_timestamp_callback(qvutils::ResultFunc<unsigned int>());
    send->set_source_event_callback(qvutils::Function());
    send->set_fetch_gop_callback(qvutils::Function());
    send->destroy();
  }
  for (size_t i = 0; i < play_channels_.size(); ++i) {
    qvutils::shared_ptr<PlayChannel> play = play_channels_[i];
    play->set_rtp_timestamp_callback(qvutils::ResultFunc<unsigned int>());
    play->set_audio_rtp_timestamp_callback(qvutils::ResultFunc<unsigned int>());
    play->destroy();
  }
}

// Puts the video side back to the state before its first packet: the codec is inferred anew,
// stream_open() again waits for parameter sets and first_frame() again for a key frame. Attached
// channels and their callbacks stay as they are.
void RecvChannel::reset_video() {
  video_codec_ = QV_VIDEO_CODEC_UNKNOWN;
  {
    qvutils::guard<qvutils::mutex> hold(stat_lock_);
    target_bitrate_ = estimate_bitrate_ = fraction_lost_ = overuse_count_ = 0;
    video_stat_.reset();
  }
  // Zero means no request was sent yet, so the first one after a reset is not held back by the 200
  // ms spacing.
  last_idr_tick_ = 0;
  next_frame_id_ = 0;
  got_first_packet_ = false;
  got_key_frame_ = false;
  // Its frames refer to packets by number, and those packets are given up with the video buffer on
  // the next line.
  gop_buffer_.clear();
  video_buffer_.reset();
  recv_tracker_.reset_video();
  video_retrans_count_ = 0;
}

// The audio counterpart of reset_video(); the video state, the codec and the peer's bitrate values
// are left alone.
void RecvChannel::reset_audio() {
  last_audio_tick_ = 0;
  audio_level_count_ = 0;
  std::fill(std::begin(audio_levels_), std::end(audio_levels_), 0);
  audio_buffer_.reset();
  {
    qvutils::guard<qvutils::mutex> hold(stat_lock_);
    audio_stat_.reset();
  }
  recv_tracker_.reset_audio();
  audio_retrans_count_ = 0;
}

// Gives the send channel access to this channel's packets and clocks, so that it can answer repeat
// requests from the buffers here. The replay comes last, when all callbacks are set and the
// channel is already on the list for live packets.
void RecvChannel::attach_send_channel(const qvutils::shared_ptr<SendChannel>& send) {
  send->media_info(get_media_info());
  send->set_nack_callback(SendChannel::PacketLookup(this, &RecvChannel::read_packet));
  send->set_audio_nack_callback(SendChannel::PacketLookup(this, &RecvChannel::read_audio_packet));
  send->set_rtp_timestamp_callback(
      qvutils::ResultFunc<unsigned int>(this, &RecvChannel::get_relative_time));
  send->set_audio_rtp_timestamp_callback(
      qvutils::ResultFunc<unsigned int>(this, &RecvChannel::get_audio_relative_time));
  // Bound to the plain pointer because the send channel itself holds this callback: a shared
  // pointer inside it would keep the channel alive until the callback was cleared.
  send->set_fetch_gop_callback(qvutils::Function(this, &RecvChannel::fetch_gop_buffer, send.get()));
  // Key frame requests from the far receiver travel back through this to request_idr().
  send->set_source_event_callback(qvutils::Function(this, &RecvChannel::source_event));
  send_channels_.push_back(send);
  RECV_LOG(4, "attach_send_channel", "send-channel-id %d", send->get_channel_id());
  fetch_gop_buffer(send.get());
}

// Hands the player the buffered group of pictures at once, so it need not wait for the next key
// frame. From here on new frames are no longer added to that buffer, since update_gop_buffer()
// runs only while no play channel is listed.
void RecvChannel::attach_play_channel(const qvutils::shared_ptr<PlayChannel>& play) {
  play->media_info(get_media_info());
  play->set_rtp_timestamp_callback(
      qvutils::ResultFunc<unsigned int>(this, &RecvChannel::get_relative_time));
  play->set_audio_rtp_timestamp_callback(
      qvutils::ResultFunc<unsigned int>(this, &RecvChannel::get_audio_relative_time));
  RECV_LOG(3, "attach_play_channel", "play-channel-id %d", play->get_channel_id());
  play_channels_.push_back(play);
  // Must run before the replay: the frames only name their packets, and the player would otherwise
  // read slots that have been reused.
  drop_worn_gop();
  for (size_t i = 0; i < gop_buffer_.size(); ++i) play->video_frame_in(gop_buffer_[i]);
}

namespace {
// Every packet of the frame's range is still in the store, with the frame's
// timestamp (a number reused 65536 packets later belongs to another frame).
bool readable_whole(const Frame& frame) {
  std::vector<qvutils::shared_ptr<RtpPacket>> packets;
  frame.read_packets(packets);
  // A frame from 100 to 103 needs four packets; three mean that one has left the store.
  if (packets.size() != static_cast<size_t>(frame.end_seq() - frame.start_seq()) + 1) return false;
  for (const auto& packet : packets) {
    if (packet->timestamp() != frame.timestamp()) return false;
  }
  return true;
}
}  // namespace

void RecvChannel::drop_worn_gop() {
  // Frames keep only numbers; the video buffer's ring reuses its slots. A
  // GOP held long (frozen while a play channel is attached) can outlive its
  // packets, and a replay would hand out frames with holes or other frames'
  // packets: from the first frame that cannot be read whole on, nothing is
  // worth replaying.
  for (size_t i = 0; i < gop_buffer_.size(); ++i) {
    if (readable_whole(*gop_buffer_[i])) continue;
    RECV_LOG(3, "fetch_gop_buffer", "gop frame timestamp %u no longer buffered, %d frames dropped",
             gop_buffer_[i]->timestamp(), static_cast<int>(gop_buffer_.size() - i));
    // Keeps the frames before i. With eight frames and the first bad one at index 3, frames 0 to 2
    // stay and five are dropped; a bad frame at index 0 empties the buffer. Later frames are
    // predicted from earlier ones, so they go as well.
    gop_buffer_.resize(i);
    break;
  }
}

void RecvChannel::set_uid(const std::string& src_uid, const std::string& dst_uid) {
  // The caller's-thread queries log the ids under the same lock.
  qvutils::guard<qvutils::mutex> hold(stat_lock_);
  src_uid_ = src_uid;
  dst_uid_ = dst_uid;
}

// Labels the packet and runs it through the hook, if one is set. The returned reference is either
// the argument or *hooked, so both must outlive its use; callers declare their hooked pointer
// outside the if for that reason. A null result from the hook means the packet goes no further.
const qvutils::shared_ptr<RtpPacket>& RecvChannel::admit(
    const qvutils::shared_ptr<RtpPacket>& packet, QvDataType type,
    qvutils::shared_ptr<RtpPacket>* hooked) {
  packet->set_channel_id(channel_id_);
  packet->set_qv_type(type);
  if (!recvpacket_callback_) return packet;
  *hooked = recvpacket_callback_(packet);
  return *hooked;
}

void RecvChannel::recv_send_video_rtp(const qvutils::shared_ptr<RtpPacket>& packet) {
  video_entry(packet, QV_DATA_VIDEO_RTP);
}

// Resent packets take the same path as first sendings; only the type that the hook sees tells them
// apart.
void RecvChannel::recv_retrans_send_video_rtp(const qvutils::shared_ptr<RtpPacket>& packet) {
  video_entry(packet, QV_DATA_VIDEO_RTX);
}

// Settles the packet's codec and returns false for payload types that are not video here, which
// the callers then drop.
bool RecvChannel::classify_video(RtpPacket* packet) {
  const uint8_t pt = packet->payloadtype();
  if (pt == kPayloadTypeVideo) {
    // The inferred codec sticks until reset_video(). If this payload does not reveal it, the
    // packet passes without a codec and the next one is tried.
    if (video_codec_ == QV_VIDEO_CODEC_UNKNOWN) {
      const auto payload = packet->payload();
      video_codec_ = infer_codec(payload.data(), payload.size());
    }
    if (video_codec_ != QV_VIDEO_CODEC_UNKNOWN) packet->video_codec(video_codec_);
    return true;
  }
  if (pt == kPayloadTypeH265) {
    packet->video_codec(QV_VIDEO_CODEC_H265);
    return true;
  }
  return false;
}

void RecvChannel::video_entry(const qvutils::shared_ptr<RtpPacket>& packet, QvDataType type) {
  if (!packet) return;
  // A probe burst only measures the path: the group's estimator counts it,
  // and nothing after the hook (codec, buffers, statistics, relays, players)
  // ever sees it. It lets the feedback out as media does, or a peer that only
  // probes would never learn what reached us.
  if (packet->ssrc() == NetworkProbe::kSsrc) {
    RECV_LOG(5, "video_entry", "recv probe packet seq %d, len %d", packet->seq(),
             static_cast<int>(packet->len()));
    media_received_ = true;
    qvutils::shared_ptr<RtpPacket> hooked;
    (void)admit(packet, type, &hooked);
    return;
  }
  // Done before the hook, so that the hook already sees the codec on the packet.
  if (!classify_video(packet.get())) return;
  {
    qvutils::guard<qvutils::mutex> hold(stat_lock_);
    // The statistics take timestamps in milliseconds; this divisor has to be set before
    // recv_video_rtp_packet() uses it.
    video_stat_.set_freq(kVideoClock);
  }
  qvutils::shared_ptr<RtpPacket> hooked;
  if (const auto& admitted = admit(packet, type, &hooked)) recv_video_rtp_packet(admitted, false);
}

// Having a receiver changes where FEC packets go: they are used up here instead of being relayed
// to the send channels. A repeated call replaces the receiver together with whatever it had
// gathered.
void RecvChannel::enable_video_fec() {
  video_fec_receiver_.reset(
      new FlexFecReceiver(qvutils::Function(this, &RecvChannel::got_recoverd_video_packet)));
}

void RecvChannel::enable_audio_fec() {
  audio_fec_receiver_.reset(
      new FlexFecReceiver(qvutils::Function(this, &RecvChannel::got_recoverd_audio_packet)));
}

// A rebuilt packet joins behind the hook, since it did not arrive from the network itself. It
// therefore gets here the channel id and type that admit() would have set.
void RecvChannel::got_recoverd_video_packet(qvutils::shared_ptr<RtpPacket> packet) {
  RECV_LOG(5, "got_recoverd_video_packet", "flexfec video recovered, sn %d, len: %d", packet->seq(),
           static_cast<int>(packet->len()));
  packet->set_channel_id(channel_id_);
  packet->set_qv_type(QV_DATA_VIDEO_RTP);
  if (!classify_video(packet.get())) return;
  {
    qvutils::guard<qvutils::mutex> hold(stat_lock_);
    video_stat_.set_freq(kVideoClock);
  }
  // The true flag keeps the packet from being fed back into the FEC receiver that has just
  // produced it.
  recv_video_rtp_packet(packet, true);
}

// Rebuilt audio also skips the hook, and is likewise flagged so that it is not fed to the FEC
// receiver again.
void RecvChannel::got_recoverd_audio_packet(qvutils::shared_ptr<RtpPacket> packet) {
  RECV_LOG(5, "got_recoverd_audio_packet", "flexfec audio recovered, sn %d, len: %d", packet->seq(),
           static_cast<int>(packet->len()));
  recv_audio_rtp_packet(packet, true);
}

// Offers a media packet to the FEC receiver, which can call back with rebuilt packets before it
// returns. If the rate is automatic and a jitter threshold is in use, packets are offered only
// from that jitter on: with a threshold of 30, a jitter of 29 skips this one and 30 does not.
void RecvChannel::feed_fec(FlexFecReceiver* fec, const MediaFecConfig& config, const RtcpStat& stat,
                           const qvutils::shared_ptr<RtpPacket>& packet) {
  if (config.auto_fec_rate && config.use_jitter_threshold) {
    // Held only for the comparison. OnInputPacket() can re-enter the receive path, which takes
    // stat_lock_ itself, so the lock must be free by then.
    qvutils::guard<qvutils::mutex> hold(stat_lock_);
    if (stat.get_jitter() < config.jitter_threshold) return;
  }
  // The sender protected the packet as it travels without extensions.
  qvutils::shared_ptr<RtpPacket> stripped;
  if (packet->has_extension()) {
    stripped = remove_rtp_extension(packet);
    // Only FEC misses the packet then; the caller carries on with it as usual.
    if (!stripped) return;
    stripped->copy(packet);
  }
  // False marks a media packet; the FEC packets' own entry points pass true.
  fec->OnInputPacket(stripped ? stripped : packet, false);
}

// Takes both arrived and rebuilt packets. Whatever the buffer refuses ends here, so relays, loss
// statistics and frames see only accepted packets.
void RecvChannel::recv_video_rtp_packet(const qvutils::shared_ptr<RtpPacket>& packet,
                                        bool is_recovery) {
  media_received_ = true;
  if (!stream_open(*packet)) return;
  const auto len = static_cast<unsigned>(packet->len());
  // Counts every packet that passed the gate above, repeats included; the "real" count further
  // down takes only those the buffer accepted. The difference between the two is the traffic that
  // brought nothing new.
  recv_tracker_.recv_video_packet(len);
  RECV_LOG(5, "recv_video_rtp_packet",
           "recv video packet seq %d,timestamp %u,extension %u, pt %d nalu type %u len %d, "
           "payloadsize %d, key frame %d, marker %u",
           packet->seq(), packet->timestamp(), static_cast<unsigned>(packet->has_extension()),
           packet->payloadtype(), static_cast<unsigned>(packet->nalu_type()), static_cast<int>(len),
           static_cast<int>(packet->payload_len()), packet->is_key_frame(),
           static_cast<unsigned>(packet->marker()));
  // Packets rebuilt here are handled completely before this one goes on.
  if (video_fec_receiver_ && !is_recovery) {
    feed_fec(video_fec_receiver_.get(), qvutils::singleton<QvrtcConfig>::instance()->config().video,
             video_stat_, packet);
  }
  if (packet->is_sei()) read_sei(*packet);
  const bool taken = video_buffer_.write_packet(packet);
  // A restart of the buffer, or a run of refused packets longer than a frame,
  // leaves nothing to build on until a key frame: and refused packets are
  // never asked for again.
  if (video_buffer_.take_key_frame_request()) request_idr();
  if (!taken) {
    RECV_LOG(5, "recv_video_rtp_packet", "recv repeat video packet: seq %d", packet->seq());
    return;
  }
  {
    qvutils::guard<qvutils::mutex> hold(stat_lock_);
    // A zero frequency would divide by zero. With 90 ticks per millisecond, a timestamp of 900000
    // is recorded as 10000 ms.
    if (const int freq = video_stat_.get_freq(); freq != 0) {
      video_stat_.recved_packet(packet->seq(), packet->timestamp() / static_cast<uint32_t>(freq));
    }
  }
  recv_tracker_.recv_real_video_packet(len);
  // Relays get the packet now, without waiting for its frame to be complete, so gaps and
  // reordering pass on to them as they came.
  deliver_to_live(send_channels_, [&](SendChannel& send) { send.video_packet_in(packet); });
  const qvutils::shared_ptr<Frame> frame = video_buffer_.read_frame();
  // The relays have had their packet already; only the players and the GOP buffer wait for a
  // frame.
  if (!frame) return;
  // Ids count the frames in the order they are read, starting from 0 after a reset.
  frame->set_frame_id(next_frame_id_++);
  recv_tracker_.recv_video_frame(*frame);
  if (!got_key_frame_) first_frame(*frame);
  deliver_to_live(play_channels_, [&](PlayChannel& play) { play.video_frame_in(frame); });
  // A channel that only relays keeps what a later receiver needs to start.
  if (play_channels_.empty()) update_gop_buffer(frame);
}

// Holds back the stream until a packet that can carry parameter sets arrives, because a decoder
// cannot start without them; an aggregation packet counts, as it may contain them. Each packet
// refused here asks for a key frame, which request_idr() thins out to one per 200 ms. Once open,
// the gate stays open until reset_video().
bool RecvChannel::stream_open(const RtpPacket& packet) {
  if (got_first_packet_) return true;
  if (packet.is_sps() || packet.is_stap() || packet.is_vps()) {
    got_first_packet_ = true;
    return true;
  }
  RECV_LOG(4, "recv_video_rtp_packet", "first packet seq %d is not sps request idr", packet.seq());
  request_idr();
  return false;
}

// Runs for each frame until the first key frame. A frame that is not one still goes on to the
// players; this only asks the source for a better start.
void RecvChannel::first_frame(const Frame& frame) {
  if (frame.key_frame()) {
    got_key_frame_ = true;
    // The sender learns at once that the stream plays.
    sr_interval();
    return;
  }
  RECV_LOG(4, "recv_video_rtp_packet", "recv channel first frame is not key frame,request idr");
  request_idr();
}

namespace {
// An SEI field value (payload type or size): 255 per byte, then the last.
bool read_sei_value(const std::vector<uint8_t>& rbsp, size_t* at, uint32_t* value) {
  *value = 0;
  // The bytes FF FF 10 (hex) give 255 + 255 + 16 = 526, and *at is left behind the last byte read.
  while (*at < rbsp.size()) {
    const uint8_t b = rbsp[(*at)++];
    *value += b;
    if (b != 0xFF) return true;
  }
  // The data ended inside the value, so *value is not complete and must not be used.
  return false;
}
}  // namespace

// Reads the first message of an SEI unit and reports it to the caller if it has the user payload
// type. A malformed unit is only logged: the packet itself still goes to the buffer and the
// relays.
void RecvChannel::read_sei(const RtpPacket& packet) {
  const auto payload = packet.payload();
  // An H.265 NAL unit header has two bytes: read after one, its layer and
  // temporal id byte would be taken for the payload type.
  const size_t header = packet.get_video_codec() == QV_VIDEO_CODEC_H265 ? 2 : 1;
  // At least one byte has to follow the header, or the pointer and length passed on below would
  // describe nothing.
  if (payload.size() <= header) {
    RECV_LOG(2, "recv_video_rtp_packet", "malformed sei packet: seq %d, len %d", packet.seq(),
             static_cast<int>(payload.size()));
    return;
  }
  // The sender escaped the whole unit behind its header, size bytes included;
  // every field is read within what the payload holds.
  const std::vector<uint8_t> rbsp =
      H264::ParseRbsp(payload.data() + header, payload.size() - header);
  size_t at = 0;
  uint32_t type = 0;
  uint32_t size = 0;
  // The type is read before the size, as both move the shared position. That position never passes
  // the end of rbsp, so the subtraction cannot wrap: with 20 bytes and two of them read, a size up
  // to 18 is accepted.
  if (!read_sei_value(rbsp, &at, &type) || !read_sei_value(rbsp, &at, &size) ||
      size > rbsp.size() - at) {
    RECV_LOG(2, "recv_video_rtp_packet", "malformed sei packet: seq %d, len %d", packet.seq(),
             static_cast<int>(payload.size()));
    return;
  }
  type &= 0xFF;
  size &= 0xFFFF;
  RECV_LOG(4, "recv_video_rtp_packet",
           "recv sei packet: seq %d, nalu_type %d, sei_type %d, length %d", packet.seq(),
           payload[0], static_cast<int>(type), static_cast<int>(size));
  if (type != kSeiUserPayloadType) return;
  // The pointer leads into rbsp, which is gone when this function returns, so the data may not be
  // used through it after that.
  QvrtcSeiData sei{reinterpret_cast<const char*>(rbsp.data() + at), static_cast<int>(size)};
  event_to_caller(QVRTC_EVENT_SEI_DATA, &sei, true);
}

// Keeps the frames since the last key frame, for channels that attach later. The buffer is either
// empty or begins with a key frame, and each branch below preserves that.
void RecvChannel::update_gop_buffer(const qvutils::shared_ptr<Frame>& frame) {
  RECV_LOG(5, "update_gop_buffer",
           "frame startseq %d, endseq %d, is_key %d, timestamp %u, gop_buffer size %d",
           frame->start_seq(), frame->end_seq(), frame->key_frame() ? 1 : 0, frame->timestamp(),
           static_cast<int>(gop_buffer_.size()));
  // A key frame needs nothing before it, so the older group is dropped as a whole.
  if (frame->key_frame()) {
    gop_buffer_.clear();
    gop_buffer_.push_back(frame);
    return;
  }
  // Without its key frame a group cannot be decoded, so frames are ignored until the next one
  // arrives. This is also the state after an overlong group was cleared.
  if (gop_buffer_.empty()) return;
  // Measures what is already stored, not the new frame. A front of 1000 and a back of 271000 give
  // 3000 ms. The unsigned difference also survives a timestamp wrap: from 4294967000 to 704 it is
  // 1000 ticks, or 11 ms.
  const uint32_t span_ms =
      (gop_buffer_.back()->timestamp() - gop_buffer_.front()->timestamp()) / kVideoClock;
  if (span_ms > gop_buffer_ms_) {
    RECV_LOG(5, "update_gop_buffer", "clear gop buffer %u", span_ms);
    gop_buffer_.clear();
    return;
  }
  gop_buffer_.push_back(frame);
}

// Serves both a newly attached send channel and one that asks again through its callback. With
// nothing usable stored it asks the source for a key frame, which then reaches the sender as live
// packets.
void RecvChannel::fetch_gop_buffer(SendChannel* send) {
  drop_worn_gop();
  if (gop_buffer_.empty()) {
    RECV_LOG(5, "fetch_gop_buffer", "gop buffer empty request IDR");
    request_idr();
    return;
  }
  for (size_t i = 0; i < gop_buffer_.size(); ++i) {
    RECV_LOG(5, "fetch_gop_buffer", "send gop frame timestamp %u", gop_buffer_[i]->timestamp());
    send->video_frame_in(gop_buffer_[i]);
  }
}

void RecvChannel::recv_send_video_flexfec(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (!packet) return;
  qvutils::shared_ptr<RtpPacket> hooked;
  if (const auto& admitted = admit(packet, QV_DATA_VIDEO_FLEXFEC, &hooked))
    recv_video_flexfec_packet(admitted);
}

void RecvChannel::recv_video_flexfec_packet(const qvutils::shared_ptr<RtpPacket>& packet) {
  RECV_LOG(5, "recv_video_flexfec_packet", "recv video fec packet seq %u",
           static_cast<unsigned>(packet->seq()));
  // A channel with its own FEC receiver ends the protection here; one without passes it on, so
  // that the next hop can do the repair.
  if (video_fec_receiver_) {
    video_fec_receiver_->OnInputPacket(packet, true);
    return;
  }
  deliver_to_live(send_channels_, [&](SendChannel& send) { send.video_fec_packet_in(packet); });
}

void RecvChannel::recv_send_audio_flexfec(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (!packet) return;
  qvutils::shared_ptr<RtpPacket> hooked;
  if (const auto& admitted = admit(packet, QV_DATA_AUDIO_FLEXFEC, &hooked))
    recv_audio_flexfec_packet(admitted);
}

void RecvChannel::recv_audio_flexfec_packet(const qvutils::shared_ptr<RtpPacket>& packet) {
  RECV_LOG(5, "recv_audio_flexfec_packet", "packet seq %u", static_cast<unsigned>(packet->seq()));
  // The same rule as for video: repair here if enabled, otherwise relay.
  if (audio_fec_receiver_) {
    audio_fec_receiver_->OnInputPacket(packet, true);
    return;
  }
  deliver_to_live(send_channels_, [&](SendChannel& send) { send.audio_fec_packet_in(packet); });
}

// Measures the arrival gap, settles clock and payload type, then passes the packet through the
// hook. The gap runs from the last audio packet of any receive channel, not just of this one.
void RecvChannel::recv_send_audio_rtp(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (!packet) return;
  const uint32_t now = RtpTime::get_curtick();
  // Zero means that no audio packet has come yet, so there is no gap to measure.
  if (g_last_audio_entry_tick != 0) {
    const uint32_t gap = now - g_last_audio_entry_tick;
    g_audio_entry_gaps.update(gap);
    RECV_LOG(4, "recv_audio_rtp", "diff %u,mean %f, pt %d, seq %d, timestamp %d, len %d", gap,
             g_audio_entry_gaps.mean, packet->payloadtype(), packet->seq(),
             static_cast<int>(packet->timestamp()), static_cast<int>(packet->len()));
  }
  g_last_audio_entry_tick = now;
  // Read before the type may be rewritten below, since it is looked up by the type the packet
  // arrived with.
  const uint32_t clock = audio_clock_of(packet->payloadtype());
  // Only a known type is rewritten: any other one, 127 among them, stays.
  const uint8_t pt = audio_stream_payload_type(packet->payloadtype());
  if (pt != packet->payloadtype()) packet->set_payloadtype(pt);
  {
    qvutils::guard<qvutils::mutex> hold(stat_lock_);
    audio_stat_.set_freq(static_cast<int>(clock));
  }
  // The hook comes after the rewrite and so sees the stream's final payload type.
  qvutils::shared_ptr<RtpPacket> hooked;
  if (const auto& admitted = admit(packet, QV_DATA_AUDIO_RTP, &hooked))
    recv_audio_rtp_packet(admitted, false);
}

void RecvChannel::recv_audio_rtp_packet(const qvutils::shared_ptr<RtpPacket>& packet,
                                        bool is_recovery) {
  media_received_ = true;
  RECV_LOG(
      5, "recv_audio_rtp_packet", "seq: %u, timestamp:%u, len:%d, extension: %d, is_recovery: %d",
      static_cast<unsigned>(packet->seq()), packet->timestamp(), static_cast<int>(packet->len()),
      static_cast<int>(packet->has_extension()), is_recovery ? 1 : 0);
  const auto len = static_cast<unsigned>(packet->len());
  // As with video, this count includes repeats, and the later one only what the buffer took.
  recv_tracker_.recv_audio_packet(len);
  if (audio_fec_receiver_ && !is_recovery) {
    feed_fec(audio_fec_receiver_.get(), qvutils::singleton<QvrtcConfig>::instance()->config().audio,
             audio_stat_, packet);
  }
  // What the buffer releases reaches the play channels during this call,
  // through pop_audio_packet.
  if (!audio_buffer_.recv_packet(packet)) return;
  // Refused packets do not get this far, so repeats alone cannot keep the level ring fresh.
  last_audio_tick_ = RtpTime::get_curtick();
  // The remainder makes the array a ring: once kAudioLevelSlots packets have come, the newest
  // level replaces the oldest.
  audio_levels_[static_cast<uint32_t>(audio_level_count_) % kAudioLevelSlots] =
      packet->get_audio_level();
  ++audio_level_count_;
  {
    qvutils::guard<qvutils::mutex> hold(stat_lock_);
    // The frequency is in ticks per millisecond here too; zero means it is not known, and the
    // packet is then left out of the loss and jitter figures.
    if (const int freq = audio_stat_.get_freq(); freq != 0) {
      audio_stat_.recved_packet(packet->seq(), packet->timestamp() / static_cast<uint32_t>(freq));
    }
  }
  recv_tracker_.recv_real_audio_packet(len);
  // Relays get audio in arrival order, whereas the players get it through pop_audio_packet() as
  // the buffer releases it.
  deliver_to_live(send_channels_, [&](SendChannel& send) { send.audio_packet_in(packet); });
}

void RecvChannel::pop_audio_packet(qvutils::shared_ptr<RtpPacket> packet) {
  deliver_to_live(play_channels_, [&](PlayChannel& play) { play.audio_packet_in(packet); });
}

// Private data skips the hook, the buffers and the statistics, and goes to both kinds of channel
// as it came.
void RecvChannel::recv_send_private_rtp(const std::string& data) {
  deliver_to_live(send_channels_, [&](SendChannel& send) { send.private_data_in(data); });
  deliver_to_live(play_channels_, [&](PlayChannel& play) { play.private_data_in(data); });
}

void RecvChannel::control_data_in(const std::string& data) {
  output_to_caller(QV_DATA_CONTROL, data.data(), static_cast<int>(data.size()), true);
}

void RecvChannel::recv_send_rtcp(qvutils::shared_ptr<RtcpCompoundPacket> rtcp) {
  if (rtcp) recv_rtcp_packet(*rtcp);
}

void RecvChannel::recv_send_audio_rtcp(qvutils::shared_ptr<RtcpCompoundPacket> rtcp) {
  if (rtcp) recv_audio_rtcp_packet(*rtcp);
}

// A sender report updates the timing that later reports and round trips rest on. An application
// packet, if present and of the right kind, carries the peer's bitrate view; its absence leaves
// the stored values as they were.
void RecvChannel::recv_rtcp_packet(const RtcpCompoundPacket& rtcp) {
  if (const RtcpSRPacket* sr = rtcp.first_sr_packet()) {
    qvutils::guard<qvutils::mutex> hold(stat_lock_);
    video_stat_.recv_sr_packet(sr);
    RECV_LOG(5, "recv_rtcp_packet", "recv video rtcp send-lsr:%u, rtt:%f, relative-timestamp:%u",
             video_stat_.lsr(), video_stat_.get_last_rtt(), video_stat_.get_relative_time());
  }
  const RtcpAppPacket* app = rtcp.first_app_packet();
  // The pointer is tested first and the length last, so the copy below reads 16 bytes that are
  // known to be present.
  if (app == nullptr || app->app_type != kAppKindBitrate || app->app_data_len < kAppBitrateBytes) {
    return;
  }
  // Four 32-bit values as the sending host holds them.
  uint32_t values[4];
  // Copied rather than read through a cast pointer, because the packet data need not be aligned
  // for 32-bit access.
  memcpy(values, app->app_data, sizeof(values));
  RECV_LOG(5, "recv_rtcp_packet",
           "recv app rtcp packet ssrc %02X, target_bitrate %u, estimate_bitrate %u, fraction_lost "
           "%u, overuse count %d",
           app->ssrc, values[0], values[1], values[2], static_cast<int>(values[3]));
  // A reported 300 becomes 255. It is kept in a local so that the tracker can be told after the
  // lock is released.
  const uint32_t fraction = std::min(values[2], kMaxFractionLost);
  {
    qvutils::guard<qvutils::mutex> hold(stat_lock_);
    target_bitrate_ = std::min(values[0], kMaxPeerKbps);
    estimate_bitrate_ = std::min(values[1], kMaxPeerKbps);
    fraction_lost_ = fraction;
    // Read as a signed number first: FFFFFFFF (hex) is -1 and is stored as 0, not as a huge count
    // that would force the lowest level.
    overuse_count_ = static_cast<uint32_t>(std::max(static_cast<int32_t>(values[3]), 0));
  }
  recv_tracker_.update_video_uncompensate_lost(static_cast<int>(fraction));
  recv_tracker_.update_audio_uncompensate_lost(static_cast<int>(fraction));
}

// Only sender reports are taken from the audio side; the peer's bitrate values are read from the
// video one.
void RecvChannel::recv_audio_rtcp_packet(const RtcpCompoundPacket& rtcp) {
  if (const RtcpSRPacket* sr = rtcp.first_sr_packet()) {
    qvutils::guard<qvutils::mutex> hold(stat_lock_);
    audio_stat_.recv_sr_packet(sr);
    RECV_LOG(5, "recv_audio_rtcp_packet",
             "recv audio rtcp send-lsr:%u, rtt:%f, relative-timestamp:%u", audio_stat_.lsr(),
             audio_stat_.get_last_rtt(), audio_stat_.get_relative_time());
  }
}

// Stays silent until some media or a probe has come in, unless forced. Key frame requests are
// forced, because a send channel may attach before the first packet arrives. The audio and
// transparent variants have no such gate.
void RecvChannel::send_rtcp(qvutils::shared_ptr<RtcpCompoundPacket> rtcp, bool force) {
  if (!rtcp) return;
  if (!media_received_ && !force) return;
  output_to_caller(QV_DATA_RTCP, rtcp->data(), rtcp->len(), true);
}

void RecvChannel::send_audio_rtcp(qvutils::shared_ptr<RtcpCompoundPacket> rtcp) {
  if (rtcp) output_to_caller(QV_DATA_AUDIO_RTCP, rtcp->data(), rtcp->len(), true);
}

void RecvChannel::send_transparent_rtcp(qvutils::shared_ptr<RtcpCompoundPacket> rtcp) {
  if (rtcp) output_to_caller(QV_DATA_TRANSPARENT, rtcp->data(), rtcp->len(), true);
}

void RecvChannel::request_idr() {
  const uint32_t now = RtpTime::get_curtick();
  // After a request at tick 1000, one at 1200 is still dropped and one at 1201 goes out. The
  // unsigned difference stays right when the tick counter wraps.
  if (last_idr_tick_ != 0 && now - last_idr_tick_ <= kIdrSpacingMs) return;
  RECV_LOG(2, "request_idr", "force send fir");
  qvutils::shared_ptr<RtcpCompoundPacket> rtcp = create_rtcp_packet();
  rtcp->append_pli_packet();
  rtcp->build();
  send_rtcp(rtcp, true);
  // Set only when a request was sent; dropped ones must not push the next one further away.
  last_idr_tick_ = now;
}

// A round trip of 80 ms waits 80 ms, one of 4 ms waits the floor of 10.
uint32_t RecvChannel::video_nack_interval(float rtt_ms) {
  return nack_interval(rtt_ms, kVideoNackFloorMs);
}

// A round trip of 100 ms waits 130 ms; one of 10 ms would give 13 and is raised to the floor of
// 20.
uint32_t RecvChannel::audio_nack_interval(float rtt_ms) {
  return nack_interval(rtt_ms * kAudioNackRttFactor, kAudioNackFloorMs);
}

// Runs on the short timer and asks the source again for numbers that are missing and due.
void RecvChannel::retranse() {
  {
    qvutils::guard<qvutils::mutex> hold(mutex_);
    // The lock covers only this check; the requests below are built and sent without it.
    if (closed(true)) return;
  }
  // Audio goes first because the video part returns early when it has no losses, and audio would
  // then be skipped.
  retranse_audio();
  std::vector<uint16_t> lost;
  video_buffer_.get_lost_seqs(video_nack_interval(nack_rtt()), lost);
  if (lost.empty()) return;
  // Counts the numbers asked for, not the RTCP packets: one request for five numbers adds five.
  // sr_interval() logs and clears the total.
  video_retrans_count_ += static_cast<uint32_t>(lost.size());
  RECV_LOG(5, "retranse", "send retranse_video packet size: %d", static_cast<int>(lost.size()));
  for (uint16_t seq : lost) RECV_LOG(5, "retranse", "request retranse seq %u", unsigned{seq});
  qvutils::shared_ptr<RtcpCompoundPacket> rtcp = nack_packet(lost);
  if (const int built = rtcp->build(); built < 0) {
    RECV_LOG(2, "retranse", "send retranse_video packet error: %d", built);
    return;
  }
  send_rtcp(rtcp, false);
}

float RecvChannel::nack_rtt() {
  qvutils::guard<qvutils::mutex> stats(stat_lock_);
  // Until a round trip has been measured the average says nothing, so a fixed assumption stands in
  // for it.
  if (video_stat_.rtt_stat().count == 0) return kUnknownRttMs;
  return video_stat_.get_rtt();
}

// Uses the round trip measured on video for audio as well, scaled by audio_nack_interval(), and
// sends its request as audio RTCP.
void RecvChannel::retranse_audio() {
  std::vector<uint16_t> lost;
  audio_buffer_.get_lost(audio_nack_interval(nack_rtt()), lost);
  if (lost.empty()) return;
  audio_retrans_count_ += static_cast<uint32_t>(lost.size());
  RECV_LOG(5, "retranse_audio", "send retranse_audio packet size: %d",
           static_cast<int>(lost.size()));
  for (uint16_t seq : lost) {
    RECV_LOG(5, "retranse_audio", "request retranse audio seq %u", unsigned{seq});
  }
  qvutils::shared_ptr<RtcpCompoundPacket> rtcp = nack_packet(lost);
  if (const int built = rtcp->build(); built < 0) {
    RECV_LOG(2, "retranse_audio", "send retranse_audio packet error: %d", built);
    return;
  }
  send_audio_rtcp(rtcp);
}

// Passes a key frame request from a send channel on to the source; other events are ignored.
// Requests from several receivers merge into one through the spacing in request_idr().
void RecvChannel::source_event(QvrtcChannelEvent event, void* value) {
  (void)value;
  if (event == QVRTC_EVENT_KEY_FRAME_REQUEST) request_idr();
}

// Attached channels call this through their timestamp callback, so it must not be reached with
// stat_lock_ already held.
unsigned RecvChannel::get_relative_time() {
  qvutils::guard<qvutils::mutex> hold(stat_lock_);
  return video_stat_.get_relative_time();
}

unsigned RecvChannel::get_audio_relative_time() {
  qvutils::guard<qvutils::mutex> hold(stat_lock_);
  return audio_stat_.get_relative_time();
}

// The periodic housekeeping: lets go of destroyed channels, passes fresh figures to the tracker,
// players and audio buffer, then reports to the peer. first_frame() also calls it outside the
// timer's rhythm, so an interval can be shorter than kReportIntervalMs.
void RecvChannel::sr_interval() {
  {
    qvutils::guard<qvutils::mutex> hold(mutex_);
    if (closed(true)) return;
    // The lists hold shared pointers, so a destroyed channel is not released by this one until it
    // is erased here. This must not happen in the middle of a walk over the lists; first_frame()
    // calls in between two deliveries.
    std::erase_if(send_channels_, [](const auto& send) { return send->destroyed(); });
    std::erase_if(play_channels_, [](const auto& play) { return play->destroyed(); });
    // The figures are copied out under stat_lock_ and used after it is released, so neither the
    // tracker nor the players run with it held. Where both locks are needed, mutex_ is taken
    // first.
    float video_lost = 0;
    float audio_lost = 0;
    float rtt = 0;
    uint32_t video_jitter = 0;
    uint32_t audio_jitter = 0;
    {
      qvutils::guard<qvutils::mutex> stats(stat_lock_);
      video_stat_.interval_restart();
      audio_stat_.interval_restart();
      video_lost = video_stat_.lost_rate();
      audio_lost = audio_stat_.lost_rate();
      rtt = video_stat_.get_rtt();
      video_jitter = video_stat_.get_jitter();
      audio_jitter = audio_stat_.get_jitter();
    }
    recv_tracker_.update_video_lost_rate(video_lost);
    recv_tracker_.update_audio_lost_rate(audio_lost);
    // A float outside the int range, or a NaN, has no defined conversion; it is reported as 0.
    recv_tracker_.update_rtt(static_cast<int>(rtt > 0 && rtt < 2147483647.0f ? rtt : 0));
    recv_tracker_.update_video_jitter(static_cast<int>(video_jitter));
    recv_tracker_.update_audio_jitter(static_cast<int>(audio_jitter));
    RECV_LOG(3, "sr_interval",
             "rtt:%f, video-lost:%f, video-jitter:%u, video-retrans-count:%d, audio-lost:%f, "
             "audio-jitter:%u, audio-retrans-count:%d",
             rtt, video_lost, video_jitter, static_cast<int>(video_retrans_count_), audio_lost,
             audio_jitter, static_cast<int>(audio_retrans_count_));
    // Cleared after logging, so each log line shows the requests of its own interval.
    video_retrans_count_ = 0;
    audio_retrans_count_ = 0;
    // Players get one delay for both streams, the larger of the two: video 30 and audio 45 give
    // 45. The audio buffer is set by the audio jitter alone.
    const uint32_t jitter = std::max(video_jitter, audio_jitter);
    deliver_to_live(play_channels_, [&](PlayChannel& play) { play.set_jitter_delay(jitter); });
    // Capped before the cast, since a larger unsigned value could turn into a negative jitter.
    audio_buffer_.set_jitter(static_cast<int32_t>(std::min<uint32_t>(audio_jitter, INT32_MAX)));
    audio_level_summary();
  }
  // Outside the braces on purpose of order: the reports go out to the caller with mutex_ already
  // released.
  send_sr_packet();
}

// Tells the send channels how loud the source is, as the mean of the levels above the overall
// average, so that pauses between words weigh less. Levels 10, 10, 40 and 60 average 30; 40 and 60
// lie above it and give 50.
void RecvChannel::audio_level_summary() {
  const uint32_t now = RtpTime::get_curtick();
  // Old levels must not pass for current speech: the ring is zeroed and nothing is sent to the
  // relays this time.
  if (now - last_audio_tick_ >= kAudioLevelStaleMs) {
    std::fill(std::begin(audio_levels_), std::end(audio_levels_), 0);
    return;
  }
  int32_t sum = 0;
  for (int32_t level : audio_levels_) sum += level;
  const int32_t average = sum / kAudioLevelSlots;
  double louder_sum = 0;
  int louder = 0;
  for (int32_t level : audio_levels_) {
    if (static_cast<uint32_t>(level) > static_cast<uint32_t>(average)) {
      louder_sum += level;
      ++louder;
    }
  }
  // All levels equal: none lies above the average, which is then the level.
  const auto value = static_cast<float>(louder != 0 ? louder_sum / louder : average);
  deliver_to_live(send_channels_, [&](SendChannel& send) { send.audio_level_top_in(value); });
}

void RecvChannel::send_sr_packet() {
  // Checked again because sr_interval() has released mutex_ by now.
  if (destroyed()) return;
  qvutils::shared_ptr<RtcpCompoundPacket> video = create_rtcp_packet();
  build_sr_packet(video->append_sr_packet(), false);
  video->build();
  send_rtcp(video, false);
  // The same built packet goes out a second time under the transparent type, which does not wait
  // for media to arrive.
  send_transparent_rtcp(video);

  qvutils::shared_ptr<RtcpCompoundPacket> audio = create_rtcp_packet();
  build_sr_packet(audio->append_sr_packet(), true);
  audio->build();
  send_audio_rtcp(audio);
}

// Fills a sender report with what was received: the packet count field holds received packets, and
// loss, highest number and jitter describe the incoming stream. The last report's time and the
// delay since then let the peer work out its round trip as arrival time minus both.
void RecvChannel::build_sr_packet(RtcpSRPacket* sr, bool audio) {
  // One clock reading serves both the report's timestamp and the delay below, so the two agree.
  const RtpNTPTime ntp = RtpTime::current_time().get_ntp_time();
  sr->set_ntp_timestamp(ntp);
  qvutils::guard<qvutils::mutex> hold(stat_lock_);
  // The reference leads to shared statistics, so it is taken and used only while the lock is held.
  RtcpStat& stat = audio ? audio_stat_ : video_stat_;
  sr->set_sender_packet_count(stat.recved_count());
  sr->set_fraction_lost(stat.lost_fraction());
  sr->set_lost_packet_count(stat.lost_count());
  sr->set_extended_highest_sequencenumber(static_cast<uint32_t>(stat.extend_max_seq()));
  sr->set_jitter(stat.get_jitter());
  sr->set_lsr(stat.lsr());
  sr->set_dlsr(stat.dlsr(ntp));
  if (audio) {
    RECV_LOG(5, "build_audio_sr_packet", "build audio RR, lost fraction: %d, jitter: %u",
             sr->get_fraction_lost(), sr->get_jitter());
  } else {
    RECV_LOG(5, "build_sr_packet", "build video RR, lost fraction: %d, jitter: %u",
             sr->get_fraction_lost(), sr->get_jitter());
  }
}

// Grades the link from the peer's last bitrate values, the video round trip and the worse of both
// jitters. One lock over all of them keeps the inputs from changing halfway.
QvrtcNetworkQuality RecvChannel::get_network_quality() {
  qvutils::guard<qvutils::mutex> hold(stat_lock_);
  RECV_LOG(5, "get_network_quality", "target:%u, estimate:%u, franction lost:%u", target_bitrate_,
           estimate_bitrate_, fraction_lost_);
  const QvrtcNetworkQuality quality = grade_network(
      fraction_lost_, target_bitrate_, estimate_bitrate_, overuse_count_, video_stat_.get_rtt(),
      std::max(video_stat_.get_jitter(), audio_stat_.get_jitter()));
  RECV_LOG(5, "get_network_quality",
           "quality score %f, final level %d, BWE %d, lostrate %f%%, rtt %f, jitter %f",
           quality.score, quality.level, quality.estimated_bandwidth, quality.lost_rate_percent,
           quality.rtt, quality.jitter);
  return quality;
}

// Works on its arguments alone and takes no lock. A higher score is worse, while a higher level is
// better: 6 is the best, and 1 is given only for overuse.
QvrtcNetworkQuality RecvChannel::grade_network(uint32_t fraction_lost, uint32_t target_kbps,
                                               uint32_t estimate_kbps, uint32_t overuse_count,
                                               float rtt_ms, uint32_t jitter) {
  QvrtcNetworkQuality quality{};
  quality.estimated_bandwidth = estimate_kbps;
  quality.jitter = static_cast<float>(jitter);
  // The fraction is in 256ths: 64 gives 6400 >> 8 = 25 percent, and the maximum 255 gives 99.
  // Bounded to 255 by recv_rtcp_packet(), the product cannot overflow.
  quality.lost_rate_percent = static_cast<float>((fraction_lost * 100) >> 8);
  quality.rtt = rtt_ms;
  // With 25 percent lost, a jitter of 40 and a round trip of 100, this is 0.75 + 0.2 + 0.4 = 1.35.
  quality.score = static_cast<float>(quality.lost_rate_percent * 0.3 / 10 +
                                     quality.jitter * 0.5 / 100 + quality.rtt * 0.2 / 50);
  // Overuse settles the level by itself; the other fields are filled in already and remain valid.
  if (overuse_count > kOveruseLevel) {
    quality.level = 1;
    return quality;
  }
  float s = quality.score;
  // Zero means that the peer has reported no bitrate, so the score stands unscaled and nothing is
  // divided by zero.
  if (estimate_kbps != 0 && target_kbps != 0) {
    // The score worsens as the estimate falls short of the target: 1.35 at a target of 4000 and an
    // estimate of 1000 becomes 5.4, which is level 4 instead of 5.
    s = quality.score * static_cast<float>(target_kbps) / static_cast<float>(estimate_kbps);
  }
  // The limits belong to the better level: exactly 5 is still level 5, and anything above 20 is
  // level 2.
  quality.level = s <= 1 ? 6 : s <= 5 ? 5 : s <= 10 ? 4 : s <= 20 ? 3 : 2;
  return quality;
}

// Writes its figures to fixed positions of the report and leaves the other words, the first among
// them, untouched. The lock spans all reads, so they describe one moment.
void RecvChannel::get_report(QvReport* report) {
  qvutils::guard<qvutils::mutex> hold(stat_lock_);
  report->word[1].f = video_stat_.lost_rate();
  report->word[2].f = video_stat_.get_rtt();
  const RtcpStat::RttHistogram& histogram = video_stat_.rtt_histogram();
  // Bucket counts are stored through u, but the entry behind the last bucket through f on the next
  // line; a reader has to use the same member for each word.
  for (int i = 0; i < RtcpStat::kRttBuckets; ++i) report->word[3 + i].u = histogram[i];
  report->word[3 + RtcpStat::kRttBuckets].f = static_cast<float>(histogram[RtcpStat::kRttBuckets]);
  report->word[11].f = audio_stat_.lost_rate();
}

}  // namespace qvrtc
