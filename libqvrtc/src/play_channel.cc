/*
 * Passes received media on to the caller as renumbered RTP. Video frames play at once or, with the
 * jitter buffer on, queue until the target delay is reached; a chain of timed steps then plays
 * them at the spacing of their timestamps, scaled by the pace state set at the latest arrival.
 * Audio goes through a separate player that calls back with the packets to play. Both paths report
 * to the tracker and share one routine that writes the output bytes. One play step at most may be
 * scheduled, and waiting_ tells an arrival that it has to start the chain.
 */
#include "libqvrtc/src/play_channel.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/src/common/byte_io.h"
#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/qvrtc_config.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/rtp_time.h"
#include "qvutils/smart_ptr/weak_ptr.h"

namespace qvrtc {

namespace {
// 90 kHz video clock: ticks per millisecond.
constexpr uint32_t kVideoTicksPerMs = 90;
// What one frame alone counts as buffered, ms.
constexpr uint32_t kSingleFrameMs = 40;
// Pace states step aside within this margin of the target, ms.
constexpr uint32_t kPaceMarginMs = 20;

// The bytes the caller gets for a played packet, numbered `seq`, into `out`
// (room for a whole packet); returns their length. A packet without header
// extensions leaves as it is; one with extensions leaves with the bare fixed
// header (no CSRCs, no extension block) and its padding as zeros ending in the
// count. The played packet stays in the receive buffers, so it is copied;
// straight into bytes, as a packet object per output costs several times the
// copy.
size_t write_for_output(const RtpPacket& packet, uint16_t seq, uint8_t* out) {
  size_t len = packet.len();
  if (!packet.has_extension()) {
    memcpy(out, packet.data(), len);
  } else {
    const ArrayView<const uint8_t> payload = packet.payload();
    const size_t padding = packet.has_padding() ? packet.padding_len() : 0;
    // Version 2 with the extension bit and the CSRC count at zero, matching the bare header
    // written here.
    out[0] = static_cast<uint8_t>(0x80 | (padding > 0 ? 0x20 : 0));
    out[1] = static_cast<uint8_t>((packet.marker() ? 0x80 : 0) | packet.payloadtype());
    ByteWriter<uint32_t>::WriteBigEndian(out + 4, packet.timestamp());
    ByteWriter<uint32_t>::WriteBigEndian(out + 8, packet.ssrc());
    len = RtpPacketBase::kFixedHeaderSize;
    if (!payload.empty()) memcpy(out + len, payload.data(), payload.size());
    len += payload.size();
    if (padding > 0) {
      // The last padding byte counts itself: a padding of 4 is written as 0, 0, 0, 4.
      memset(out + len, 0, padding - 1);
      out[len + padding - 1] = static_cast<uint8_t>(padding);
      len += padding;
    }
  }
  // Done after both branches: it replaces the received number in a plain copy and fills bytes 2
  // and 3, which the rebuilt header has left unset.
  ByteWriter<uint16_t>::WriteBigEndian(out + 2, seq);
  return len;
}

// Factor on the gap between two frames: a 40 ms gap becomes 20, 36 or 44 ms in the three states,
// so a full queue drains and a short one refills.
double pace_scale(int state) {
  switch (state) {
    case PlayChannel::kDrainFast:
      return 0.5;
    case PlayChannel::kDrainGently:
      return 0.9;
    case PlayChannel::kSlowDown:
      return 1.1;
    default:
      return 1.0;
  }
}
}  // namespace

qvutils::shared_ptr<PlayChannel> PlayChannel::create() { return create(main_loop()); }

qvutils::shared_ptr<PlayChannel> PlayChannel::create(EventLoop* loop) {
  QVRTC_LOG(4, "create play channel");
  return qvutils::shared_ptr<PlayChannel>(new PlayChannel(loop));
}

// The tracker begins with id 0; start() gives it the real channel id.
PlayChannel::PlayChannel(EventLoop* loop)
    : loop_(loop),
      play_tracker_(loop, 0),
      audio_play_(new AudioPlay(loop, qvutils::Function(this, &PlayChannel::play_audio_packet))) {
  tracker_ = &play_tracker_;
}

PlayChannel::~PlayChannel() {
  QVRTC_LOG(4, "PlayChannel destroyed");
  // The audio player's output is bound to this object: it goes first.
  audio_play_.reset();
  close_pcm_dump();
}

void PlayChannel::start() {
  play_tracker_.set_channel_id(channel_id_);
  if (!qvutils::singleton<QvrtcConfig>::instance()->rtp_dump_folder().empty()) {
    enable_rtp_writer();
  }
}

void PlayChannel::destroy() {
  QVRTC_LOG(2, "destroy play channel");
  if (destroyed()) return;
  // Set before the teardown, so that a play step reached from now on returns at once.
  set_destroyed();
  stop();
}

void PlayChannel::stop() {
  QVRTC_LOG(2, "stop play channel");
  play_tracker_.stop();
  // The play step and the audio player stop before the queue is emptied and the dump is closed,
  // because their callbacks use both.
  cancel_play_step();
  audio_play_->stop();
  frames_.clear();
  close_pcm_dump();
  QVRTC_LOG(2, "stop play channel end");
}

// Clearing the handle as well lets a later call see that no step is pending.
void PlayChannel::cancel_play_step() {
  if (!play_timer_) return;
  loop_->cancel_timer(play_timer_);
  play_timer_.reset();
}

// Opens two dumps: the .rtp file takes audio packets as they arrive, the .pcm file the payload of
// packets as they are played. Folder and name are joined as they stand, so the folder has to end
// in a slash for the files to land inside it.
void PlayChannel::enable_rtp_writer() {
  const std::string folder = qvutils::singleton<QvrtcConfig>::instance()->rtp_dump_folder();
  char date[64];
  RtpTime::get_date_time(date, sizeof(date));
  QVRTC_LOG(3, "PlayChannel::enable_rtp_writer, channel-id: %d, date: %s, file_path: %s",
            channel_id_, date, folder.c_str());
  char name[256];
  snprintf(name, sizeof(name), "qvrtc_out_audio_%d_%s.rtp", channel_id_, date);
  rtp_writer_.reset(new RtpWriter());
  rtp_writer_->start((folder + name).c_str());

  snprintf(name, sizeof(name), "qvrtc_out_audio_%d_%s.pcm", channel_id_, date);
  const std::string path = folder + name;
  // An earlier dump must be closed before its pointer is overwritten, or the stream would leak.
  close_pcm_dump();
  // Call audio: readable by its owner only, also when the file already existed.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pcm_dump_ = fd >= 0 && fchmod(fd, 0600) == 0 ? fdopen(fd, "wb") : nullptr;
  if (pcm_dump_ == nullptr) {
    // fdopen takes over the descriptor only when it succeeds; in the other cases it still has to
    // be closed here.
    if (fd >= 0) close(fd);
    QVRTC_LOG(2, "cannot open file %s", path.c_str());
  }
}

void PlayChannel::close_pcm_dump() {
  if (pcm_dump_ == nullptr) return;
  fclose(pcm_dump_);
  pcm_dump_ = nullptr;
}

// Measures the span from the oldest to the newest timestamp, so the newest frame's own duration is
// not counted: frames at 0, 3600 and 7200 ticks give 80 ms. The unsigned difference stays right
// across a timestamp wrap.
uint32_t PlayChannel::buffer_time() const {
  if (frames_.empty()) return 0;
  if (frames_.size() == 1) return kSingleFrameMs;
  return (frames_.back()->timestamp() - frames_.front()->timestamp()) / kVideoTicksPerMs;
}

void PlayChannel::video_frame_in(const qvutils::shared_ptr<Frame>& frame) {
  if (!frame) return;
  frame->recv_tick(RtpTime::get_curtick());
  if (qvutils::singleton<QvrtcConfig>::instance()->jitter_buffer_on()) {
    video_frame_in_loop(frame);
  } else {
    play_frame(frame);
  }
}

void PlayChannel::video_frame_in_loop(const qvutils::shared_ptr<Frame>& frame) {
  const uint32_t arrival = frame->recv_tick();
  // After a long pause with nothing queued, the earlier jitter history is dropped. An arrival of 0
  // means that no frame has come in yet.
  if (frames_.empty() && last_frame_arrival_ != 0 &&
      arrival - last_frame_arrival_ > kJitterResetMs) {
    jitter_.reset();
  }
  last_frame_arrival_ = arrival;
  // A full queue loses its oldest frame, so the newest one is always accepted.
  if (frames_.size() >= kMaxQueuedFrames) {
    QVRTC_LOG(2, "channel-id: %d drop queued frame %u - %u", channel_id_,
              frames_.front()->start_seq(), frames_.front()->end_seq());
    frames_.pop_front();
  }
  frames_.push_back(frame);
  jitter_.on_put_frame(RtpTime::get_curtick(), frame->timestamp());
  const uint32_t buffered = buffer_time();
  QVRTC_LOG(5, "channel-id: %d frame start seq %d, jitter buffer %lu, %lu, %lu", channel_id_,
            frame->start_seq(), static_cast<unsigned long>(target_delay_),
            static_cast<unsigned long>(jitter_.get()), static_cast<unsigned long>(buffered));
  // With a target of 200 ms, more than 400 buffered drains fast, more than 220 drains gently, less
  // than 180 slows down, and the rest plays at normal pace.
  if (buffered > 2 * target_delay_) {
    pace_state_ = kDrainFast;
  } else if (buffered > target_delay_ + kPaceMarginMs) {
    pace_state_ = kDrainGently;
  } else if (target_delay_ > kPaceMarginMs && buffered < target_delay_ - kPaceMarginMs) {
    pace_state_ = kSlowDown;
  } else {
    pace_state_ = kNormal;
  }
  // Starts the chain once enough is buffered. Later arrivals only queue their frame, until a step
  // finds the queue empty and sets the flag again.
  if (waiting_ && buffered >= target_delay_) {
    play_in_loop();
    waiting_ = false;
  }
}

// One step of the chain: plays the front frame, works out when the next is due and schedules
// itself for that time. With an empty queue it schedules nothing and leaves the restart to
// video_frame_in_loop.
void PlayChannel::play_in_loop() {
  if (destroyed()) return;
  play_timer_.reset();
  for (;;) {
    if (frames_.empty()) {
      waiting_ = true;
      next_play_time_ = Timestamp::invalid();
      return;
    }
    // This reference keeps the frame alive even if a callback clears the queue; its timestamp is
    // still read below.
    const qvutils::shared_ptr<Frame> frame = frames_.front();
    play_frame(frame);
    // A caller's callback may have reset the video side meanwhile.
    if (!frames_.empty() && frames_.front() == frame) frames_.pop_front();

    double gap = kEmptyQueueGapMs;
    if (!frames_.empty()) {
      // Unsigned: a wrap of the timestamp is harmless, a step back becomes
      // huge and is held to the largest gap below.
      gap = (frames_.front()->timestamp() - frame->timestamp()) / kVideoTicksPerMs;
    }
    // For example, 3600 ticks are 40 ms, which draining gently turns into 36. The cap below
    // applies to the scaled gap.
    gap *= pace_scale(pace_state_);
    if (gap > kMaxPlayGapMs) {
      QVRTC_LOG(5, "channel-id: %d play video diff: %f", channel_id_, gap);
      gap = kMaxPlayGapMs;
    }
    const Timestamp now = loop_->now();
    // Adding to the planned time, not to now, keeps late timers from accumulating delay. Only the
    // first step after a wait or a reset starts from now.
    next_play_time_ = add_millisecond(next_play_time_.valid() ? next_play_time_ : now, gap);
    // Overdue frames are played one after another in this pass.
    if (next_play_time_ < now) continue;
    // The timer holds only a weak reference, so a pending step does not keep the channel alive and
    // does nothing once it is gone.
    qvutils::weak_ptr<PlayChannel> weak = shared_from_this();
    play_timer_ = loop_->run_at(next_play_time_, qvutils::Function([weak] {
                                  if (qvutils::shared_ptr<PlayChannel> self = weak.lock()) {
                                    self->play_in_loop();
                                  }
                                }));
    return;
  }
}

void PlayChannel::play_frame(const qvutils::shared_ptr<Frame>& frame) {
  QVRTC_LOG(5, "channel-id: %d play frame %u - %u, iskey %d, buffered %u, rotate: %d\n",
            channel_id_, frame->start_seq(), frame->end_seq(), frame->key_frame() ? 1 : 0,
            buffer_time(), frame->frame_rotate());
  // The caller learns of a new rotation before it gets the first packet of the frame that has it.
  if (frame->frame_rotate() != rotation_) {
    rotation_ = frame->frame_rotate();
    Delivery call(this, false);
    if (!call.open()) return;
    call.event(QVRTC_EVENT_VIDEO_ROTATION, &rotation_);
  }
  // The frame's packets are looked up once, for the tracker and the output.
  // Held apart while in use: a caller's callback may play another frame.
  std::vector<qvutils::shared_ptr<RtpPacket>> packets;
  packets.swap(frame_packets_);
  frame->read_packets(packets);
  play_tracker_.on_play_frame(*frame, packets, get_rtp_timestamp());
  for (const qvutils::shared_ptr<RtpPacket>& packet : packets) play_video_packet(packet);
  packets.clear();
  // Hands the emptied vector back, so the next frame can reuse its storage.
  packets.swap(frame_packets_);
  QVRTC_LOG(5, "frame delay %lu",
            static_cast<unsigned long>(RtpTime::get_curtick() - frame->recv_tick()));
}

void PlayChannel::play_video_packet(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (!packet) return;
  QVRTC_LOG(5, "channel-id: %d play video packet seq %u,pt %u timestamp %u,len %u, extension %d",
            channel_id_, static_cast<unsigned>(packet->seq()),
            static_cast<unsigned>(packet->payloadtype()), packet->timestamp(),
            static_cast<unsigned>(packet->len()), static_cast<int>(packet->has_extension()));
  uint8_t out[RtpPacketBase::kDefaultPacketSize];
  // The output has its own numbering, so gaps in the received sequence do not show in it. The cast
  // wraps the number from 65535 to 0.
  const size_t len = write_for_output(*packet, static_cast<uint16_t>(video_seq_++), out);
  output_to_caller(QV_DATA_VIDEO_RTP, out, static_cast<int>(len), false);
}

void PlayChannel::audio_packet_in(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (!packet) return;
  // The player starts with the first packet, and again with the first one after reset_audio().
  if (!audio_started_) {
    audio_started_ = true;
    audio_play_->start();
  }
  if (rtp_writer_) rtp_writer_->write(packet->data(), packet->len());
  play_tracker_.on_audio_in(*packet);
  play_tracker_.on_audio_pt(packet->payloadtype());
  audio_play_->audio_pakcet_in(packet);
}

void PlayChannel::play_audio_packet(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (!packet) return;
  QVRTC_LOG(4, "channel-id: %d play audio packet seq %u,pt %u timestamp %u,len %u, extension %d",
            channel_id_, static_cast<unsigned>(packet->seq()),
            static_cast<unsigned>(packet->payloadtype()), packet->timestamp(),
            static_cast<unsigned>(packet->len()), static_cast<int>(packet->has_extension()));
  play_tracker_.on_play_audio(*packet, get_audio_rtp_timestamp());
  uint8_t out[RtpPacketBase::kDefaultPacketSize];
  const size_t len = write_for_output(*packet, static_cast<uint16_t>(audio_seq_++), out);
  // Leaves the fixed header out of the dump; a packet that is nothing but a header writes nothing.
  if (pcm_dump_ != nullptr && len > RtpPacketBase::kFixedHeaderSize) {
    fwrite(out + RtpPacketBase::kFixedHeaderSize, 1, len - RtpPacketBase::kFixedHeaderSize,
           pcm_dump_);
  }
  output_to_caller(QV_DATA_AUDIO_RTP, out, static_cast<int>(len), false);
}

void PlayChannel::private_data_in(const std::string& data) {
  output_to_caller(QV_DATA_PRIVATE, data.data(), static_cast<int>(data.size()), false);
}

// Video and audio take the delay differently: a request of 0 still gives video the minimum target,
// while the audio player and the tracker get 0. Values beyond the int range are held to its
// maximum before the conversion.
void PlayChannel::set_jitter_delay(unsigned ms) {
  QVRTC_LOG(4, "channel-id: %d, set_jitter_delay %u", channel_id_, ms);
  target_delay_ = std::max<uint32_t>(ms, kMinTargetDelayMs);
  const int delay = static_cast<int>(std::min<unsigned>(ms, 0x7fffffff));
  audio_play_->set_audio_delay(delay);
  play_tracker_.set_jitter(delay);
}

void PlayChannel::reset_video() {
  video_seq_ = 0;
  frames_.clear();
  jitter_.reset();
  // This lies below the floor set_jitter_delay() applies, so until a delay is set again the next
  // queued frame starts playing on arrival.
  target_delay_ = 0;
  audio_play_->set_audio_delay(0);
  // A step left scheduled would start a second chain of play steps beside
  // the one the next frame starts.
  cancel_play_step();
  waiting_ = true;
  next_play_time_ = Timestamp::invalid();
  pace_state_ = kNormal;
  last_frame_arrival_ = 0;
  rotation_ = 0;
  play_tracker_.reset_video();
}

// Clearing audio_started_ is what lets the next packet start the stopped player again.
void PlayChannel::reset_audio() {
  audio_seq_ = 0;
  audio_started_ = false;
  audio_play_->stop();
  play_tracker_.reset_audio();
}

// Without a callback the tracker is given 0 as the current timestamp.
unsigned PlayChannel::get_rtp_timestamp() {
  return rtp_timestamp_callback_ ? rtp_timestamp_callback_() : 0;
}

unsigned PlayChannel::get_audio_rtp_timestamp() {
  return audio_rtp_timestamp_callback_ ? audio_rtp_timestamp_callback_() : 0;
}

}  // namespace qvrtc
