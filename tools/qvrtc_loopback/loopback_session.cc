/*
 * Runs a sender and a receiver of the qvrtc library in one process, joined by two simulated links,
 * and counts what happens to the packets. step() puts media into the source channels; what the
 * send channels output goes onto the forward link, and RTCP from the receive channels onto the
 * backward link. Datagrams that come due reach the other side through input() or a carrier.
 * Callbacks and callers share the counters under mutex_: take_second() empties second_, while
 * totals_ keeps growing. Call start() before step(), and totals() before stop().
 */
#include "tools/qvrtc_loopback/loopback_session.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/src/channel_map.h"
#include "libqvrtc/src/common/byte_io.h"
#include "libqvrtc/src/gcc/congestion_controller_map.h"
#include "libqvrtc/src/network_probe.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/recv_channel.h"
#include "libqvrtc/src/unsigned_compare.h"
#include "qvutils/callback.h"

namespace qvtools {

namespace {

using qvrtc::ByteReader;
using qvrtc::ByteWriter;

constexpr int kSendRole = 0;
constexpr int kRecvRole = 1;
constexpr int kPlayRole = 2;
constexpr int kSourceRole = 3;
constexpr int64_t kFrameIntervalUs = 1000000 / 30;
constexpr int64_t kAudioIntervalUs = 20000;
constexpr size_t kMaxVideoPayload = 1100;
// Opus at 48 kHz, 20 ms a packet.
constexpr uint32_t kAudioTicks = 960;
constexpr uint32_t kAudioTargetTop = 10000;
constexpr int kKeyFrameInterval = 60;
constexpr uint8_t kVideoPayloadType = 96;
constexpr uint8_t kAudioPayloadType = 105;
constexpr uint8_t kAudioLevelId = 2;
// FU indicator (NRI 3, type 28) and the FU header's start and end bits.
constexpr uint8_t kFuIndicator = 0x7C;
constexpr uint8_t kSpsHeader = 0x67;
constexpr uint8_t kPpsHeader = 0x68;
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;
// FU indicator, FU header, then the packet's id.
constexpr size_t kVideoIdOffset = 12 + 2;
// A dropped packet's fate is known this long after it was sent.
constexpr int64_t kSettleUs = 1500000;

// A compound RTCP datagram carrying a transport-wide feedback (PT 205, FMT 15).
bool has_transport_feedback(const uint8_t* data, size_t len) {
  // Walks the packets of the datagram. The length field counts 32-bit words less one, so a value
  // of 5 means 5 * 4 + 4 = 24 bytes. Each round moves on by at least 4, so the loop ends.
  size_t offset = 0;
  while (offset + 4 <= len) {
    const uint8_t fmt = data[offset] & 0x1F;
    const uint8_t pt = data[offset + 1];
    if (pt == 205 && fmt == 15) return true;
    offset += (size_t{data[offset + 2]} << 8 | data[offset + 3]) * 4 + 4;
  }
  return false;
}

int input_bytes(int id, QvDataType type, const uint8_t* data, size_t len) {
  return qvrtc_input_data(id, type, reinterpret_cast<const char*>(data), static_cast<int>(len));
}

}  // namespace

// Maps a target on a scale up to 10000 to kbps in proportion, then keeps it within the limits:
// with limits of 16 and 64, target 5000 gives 32, and target 1000 gives 6, raised to 16. Higher
// targets count as 10000. min_kbps must not exceed max_kbps, as std::clamp requires.
uint32_t audio_kbps_for_target(uint32_t target, uint32_t min_kbps, uint32_t max_kbps) {
  const uint32_t kbps = max_kbps * std::min(target, kAudioTargetTop) / kAudioTargetTop;
  return std::clamp(kbps, min_kbps, max_kbps);
}

void use_fixed_video_fec(uint32_t percent) {
  QvConfiguration config;
  // Starts from the defaults, so the fields not named below carry default values and not what was
  // set before.
  qvrtc_get_default_config(&config);
  config.video_fec_enabled = 1;
  config.video_auto_fec_rate = 0;
  config.video_use_jitter_threshold = 0;
  config.video_fec_rate_percent = percent;
  qvrtc_set_config(&config);
}

void write_rtp_header(uint8_t* p, bool extension, bool marker, uint8_t pt, uint16_t seq,
                      uint32_t ts, uint32_t ssrc) {
  // Version 2 fills the top two bits; 0x90 also sets the extension bit. The caller provides at
  // least 12 bytes and writes the extension block itself.
  p[0] = extension ? 0x90 : 0x80;
  p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | pt);
  ByteWriter<uint16_t>::WriteBigEndian(p + 2, seq);
  ByteWriter<uint32_t>::WriteBigEndian(p + 4, ts);
  ByteWriter<uint32_t>::WriteBigEndian(p + 8, ssrc);
}

LoopbackSession::LoopbackSession(const SessionConfig& config)
    : config_(config),
      forward_(config.forward),
      backward_(config.backward),
      encoder_kbps_(config.video_kbps) {
  // Stream 0 is the video and the rest are audio. Callbacks and tags name a stream by its index,
  // so the order must not change later.
  streams_.resize(1 + config.audio_streams);
  for (size_t i = 0; i < streams_.size(); ++i) {
    Stream& s = streams_[i];
    s.video = i == 0;
    s.ssrc = 0x51000000u + static_cast<uint32_t>(i);
    s.audio_level = std::min<uint32_t>(config.first_audio_level + 10 * (i - 1), 127);
    s.audio_kbps.reset(new std::atomic<uint32_t>(config.audio_max_kbps));
    for (int role = 0; role < 4; ++role) {
      // The library gets this pointer as user data and hands it back in callbacks. Each endpoint
      // is its own allocation, so the address does not depend on where the Stream lies.
      s.endpoints[role].reset(new Endpoint{this, static_cast<int>(i), role});
    }
  }
  totals_.audio_received.assign(streams_.size(), 0);
  second_.audio_received.assign(streams_.size(), 0);
}

LoopbackSession::~LoopbackSession() { stop(); }

bool LoopbackSession::start() {
  send_group_ = qvrtc_create_send_transport_group(config_.group_mode);
  recv_group_ = qvrtc_create_recv_transport_group(config_.group_mode);
  if (send_group_ <= 0 || recv_group_ <= 0) return false;
  qvrtc_set_uid(send_group_, "A", "B");
  qvrtc_set_uid(recv_group_, "B", "A");
  for (Stream& s : streams_) {
    s.source = qvrtc_create_source_channel();
    s.send = qvrtc_create_send_channel(&LoopbackSession::on_output, s.endpoints[kSendRole].get());
    s.recv = qvrtc_create_recv_channel(&LoopbackSession::on_output, s.endpoints[kRecvRole].get());
    s.play = qvrtc_create_play_channel(&LoopbackSession::on_output, s.endpoints[kPlayRole].get());
    if (s.source <= 0 || s.send <= 0 || s.recv <= 0 || s.play <= 0) return false;
    qvrtc_attach(s.source, s.send);
    set_channel_event_callback(s.source, &LoopbackSession::on_event,
                               s.endpoints[kSourceRole].get());
    // NetEq is left on only where a feed supplies the media; the synthetic audio is filler bytes.
    if (s.feed == nullptr) qvrtc_play_channel_disable_neteq(s.play);
    qvrtc_attach(s.recv, s.play);
    qvrtc_set_uid(s.send, "A", "B");
    qvrtc_set_uid(s.recv, "B", "A");
    qvrtc_attach_send_channel_to_transport_group(send_group_, s.send, QVRTC_PRIORITY_NORMAL);
    qvrtc_set_send_transport_bitrate(
        send_group_, s.send,
        static_cast<int>(s.video ? config_.video_kbps : config_.audio_target_kbps));
    qvrtc_attach_recv_channel_to_transport_group(recv_group_, s.recv);
  }
  // The runtime builds what was asked for on its loop: let it finish before
  // the caller moves time on, so that the groups' and channels' timers start
  // at the same time in every run.
  qvrtc::main_loop()->wait(qvutils::Function([] {}));
  started_ = true;
  return true;
}

void LoopbackSession::stop() {
  if (!started_) return;
  // Cleared first, so that a second stop(), such as the destructor's, returns at once and input()
  // takes no more datagrams.
  started_ = false;
  for (Stream& s : streams_) {
    qvrtc_detach_send_channel_from_transport_group(send_group_, s.send);
    qvrtc_detach_recv_channel_from_transport_group(recv_group_, s.recv);
  }
  for (Stream& s : streams_) {
    for (int id : {s.source, s.send, s.recv, s.play}) qvrtc_destroy_channel(id);
  }
  qvrtc_destroy_send_transport_group(send_group_);
  qvrtc_destroy_recv_transport_group(recv_group_);
  // Let the loop finish what was posted before the session's memory goes.
  qvrtc::main_loop()->wait(qvutils::Function([] {}));
}

int64_t LoopbackSession::loop_now_us() const {
  return qvrtc::main_loop()->now().microseconds_since_epoch();
}

int LoopbackSession::on_output(QvDataType type, const char* data, int length, void* user) {
  const auto* ep = static_cast<const Endpoint*>(user);
  LoopbackSession* self = ep->session;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  const size_t len = static_cast<size_t>(length);
  // The link carries this number beside the bytes. Stream 2 with type 3 becomes 0x203, and
  // deliver() splits it again, so a type must fit in 8 bits.
  const int tag = ep->stream << 8 | static_cast<int>(type);
  switch (ep->role) {
    case kSendRole:
      if (type != QV_DATA_PRIVATE) {
        {
          std::lock_guard<std::mutex> lock(self->mutex_);
          self->second_.offered_bytes += len;
          self->totals_.offered_bytes += len;
        }
        const bool delivered = self->forward_.send(bytes, len, self->loop_now_us(), tag);
        self->track_sent(ep->stream, type, bytes, len, delivered);
      }
      break;
    case kRecvRole:
      if (type == QV_DATA_RTCP || type == QV_DATA_AUDIO_RTCP) {
        self->backward_.send(bytes, len, self->loop_now_us(), tag);
      }
      break;
    case kPlayRole:
      if (MediaFeed* feed = self->streams_[ep->stream].feed) {
        feed->on_played(type, bytes, len);
      } else if (type == QV_DATA_VIDEO_RTP && ep->stream == 0 && len >= kVideoIdOffset + 4) {
        // This is the id that produce_video() wrote behind the two FU bytes. If the wire has not
        // brought it yet, the packet may have been rebuilt from FEC, so it is noted with the time;
        // emplace keeps the first time if it is played twice.
        const uint32_t id = ByteReader<uint32_t>::ReadBigEndian(bytes + kVideoIdOffset);
        std::lock_guard<std::mutex> lock(self->mutex_);
        if ((bytes[1] & 0x80) != 0) {
          ++self->second_.played_frames;
          ++self->totals_.played_frames;
        }
        if (self->wire_video_ids_.count(id) == 0)
          self->rebuilt_early_.emplace(id, self->loop_now_us());
      }
      break;
    default:
      break;
  }
  return length;
}

void LoopbackSession::on_event(QvrtcChannelEvent event, void* value, void* user) {
  const auto* ep = static_cast<const Endpoint*>(user);
  LoopbackSession* self = ep->session;
  if (MediaFeed* feed = self->streams_[ep->stream].feed) feed->on_event(event, value);
  if (value == nullptr) return;
  if (event == QVRTC_EVENT_AUDIO_BITRATE && ep->stream != 0) {
    const SessionConfig& c = self->config_;
    self->streams_[ep->stream].audio_kbps->store(audio_kbps_for_target(
        *static_cast<const uint32_t*>(value), c.audio_min_kbps, c.audio_max_kbps));
    return;
  }
  if (event != QVRTC_EVENT_VIDEO_BITRATE || ep->stream != 0) return;
  const uint32_t kbps = *static_cast<const uint32_t*>(value);
  // The synthetic encoder follows the transport's bitrate.
  self->encoder_kbps_.store(kbps);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->events_.push_back(kbps);
  ++self->second_.bitrate_events;
  ++self->totals_.bitrate_events;
}

void LoopbackSession::produce_video(Stream& s, int64_t now_us) {
  // The first call starts the clock. After a late call the loop catches up with one frame for each
  // interval passed.
  if (s.next_us == 0) s.next_us = now_us;
  while (now_us >= s.next_us) {
    s.next_us += kFrameIntervalUs;
    const bool key = frame_counter_++ % kKeyFrameInterval == 0;
    // The bitrate is shared over 30 frames: 600 kbps gives 2500 bytes, doubled to 5000 for a key
    // frame. The floor of 100 keeps a frame from being empty at a bitrate of 0.
    size_t bytes = encoder_kbps_.load() * 1000 / 8 / 30;
    if (key) bytes *= 2;
    bytes = std::max<size_t>(bytes, 100);
    const uint8_t nal_type = key ? 5 : 1;
    uint8_t packet[12 + kMaxVideoPayload];
    // A key frame opens with its parameter sets, as an encoder's does.
    if (key) {
      for (const uint8_t nal_header : {kSpsHeader, kPpsHeader}) {
        write_rtp_header(packet, false, false, kVideoPayloadType, s.seq++, s.timestamp, s.ssrc);
        packet[12] = nal_header;
        memset(packet + 13, 0x42, 5);
        // Overwrites four of the five filler bytes, so parameter sets carry an id at the same
        // offset as the frame's packets.
        ByteWriter<uint32_t>::WriteBigEndian(packet + kVideoIdOffset, ++video_packet_id_);
        input_bytes(s.source, QV_DATA_VIDEO_RTP, packet, 12 + 6);
      }
    }
    for (size_t done = 0; done < bytes;) {
      const size_t chunk = std::min(bytes - done, kMaxVideoPayload);
      const bool first = done == 0;
      const bool last = done + chunk == bytes;
      write_rtp_header(packet, false, last, kVideoPayloadType, s.seq++, s.timestamp, s.ssrc);
      packet[12] = kFuIndicator;
      packet[13] = static_cast<uint8_t>((first ? kFuStart : 0) | (last ? kFuEnd : 0) | nal_type);
      // The chunk size includes the two FU bytes, so 2500 bytes go out as 1100, 1100 and 300. A
      // last chunk of 1 to 5 bytes grows to 6, room for the FU bytes and the id.
      const size_t payload = std::max<size_t>(chunk, 6);
      memset(packet + 14, static_cast<int>(s.seq & 0xFF), payload - 2);
      ByteWriter<uint32_t>::WriteBigEndian(packet + kVideoIdOffset, ++video_packet_id_);
      input_bytes(s.source, QV_DATA_VIDEO_RTP, packet, 12 + payload);
      done += chunk;
    }
    s.timestamp += 3000;
  }
}

void LoopbackSession::produce_audio(Stream& s, int64_t now_us) {
  if (s.next_us == 0) s.next_us = now_us;
  while (now_us >= s.next_us) {
    s.next_us += kAudioIntervalUs;
    // A synthetic Opus frame of the encoder's current size.
    const size_t payload = std::max<size_t>(s.audio_kbps->load() * 1000 / 8 / 50, 1);
    // Room for the RTP header, 8 bytes of extension and 1275 bytes, the limit of one Opus frame.
    // The size follows the bitrate over 50 packets a second, so 32 kbps gives 80 bytes.
    uint8_t packet[12 + 8 + 1275];
    const size_t size = 12 + 8 + std::min<size_t>(payload, 1275);
    write_rtp_header(packet, true, false, kAudioPayloadType, s.seq++, s.timestamp, s.ssrc);
    // A one-byte-header extension block: the 0xBEDE mark, a length of one word, the element's id
    // with length code 0 for one byte, the voice flag with the level, and two bytes of padding.
    const uint8_t extension[8] = {
        0xBE, 0xDE, 0x00, 0x01, kAudioLevelId << 4, static_cast<uint8_t>(0x80 | s.audio_level),
        0,    0};
    memcpy(packet + 12, extension, sizeof extension);
    memset(packet + 20, 0xD5, size - 20);
    input_bytes(s.source, QV_DATA_AUDIO_RTP, packet, size);
    s.timestamp += kAudioTicks;
  }
}

void LoopbackSession::step(int64_t now_us) {
  if (!started_) return;
  for (Stream& s : streams_) {
    if (s.feed != nullptr) {
      const int source = s.source;
      s.feed->produce(now_us, [source](QvDataType type, const uint8_t* rtp, size_t len) {
        input_bytes(source, type, rtp, len);
      });
    } else if (s.video) {
      produce_video(s, now_us);
    } else {
      produce_audio(s, now_us);
    }
  }
  forward_.deliver(now_us, [this](Datagram& d) { deliver(true, d); });
  backward_.deliver(now_us, [this](Datagram& d) { deliver(false, d); });
}

void LoopbackSession::deliver(bool to_receiver, Datagram& d) {
  const int stream = d.tag >> 8;
  const auto type = static_cast<QvDataType>(d.tag & 0xFF);
  // With a carrier set, the datagram is handed to it and not to input() here; input() takes the
  // same arguments.
  if (carrier_ != nullptr) {
    carrier_->carry(to_receiver, stream, type, d.bytes.data(), d.bytes.size());
  } else {
    input(to_receiver, stream, type, d.bytes.data(), d.bytes.size());
  }
}

void LoopbackSession::input(bool to_receiver, int stream, QvDataType type, const uint8_t* data,
                            size_t len) {
  if (!started_ || stream < 0 || static_cast<size_t>(stream) >= streams_.size()) return;
  const Stream& s = streams_[stream];
  if (to_receiver) {
    // Called before the lock below, because track_arrived() locks mutex_ itself and one thread
    // cannot take a std::mutex twice.
    track_arrived(stream, type, data, len);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (type == QV_DATA_VIDEO_RTP && s.video && s.feed == nullptr && len >= kVideoIdOffset + 4) {
        // The id sits behind the header and its extensions.
        const size_t ext = (data[0] & 0x10) ? 4 + 4 * (size_t{data[14]} << 8 | data[15]) : 0;
        // The extension block is a 4-byte head, whose last two bytes count 32-bit words, and then
        // those words. One word makes ext 8 and moves the id to offset 22, so the length is
        // checked again before the read.
        if (len >= kVideoIdOffset + ext + 4) {
          const uint32_t id = ByteReader<uint32_t>::ReadBigEndian(data + kVideoIdOffset + ext);
          wire_video_ids_.insert(id);
          rebuilt_early_.erase(id);
        }
      }
      if (type == QV_DATA_AUDIO_RTP) {
        ++second_.audio_received[stream];
        ++totals_.audio_received[stream];
      }
    }
    // The library is called with mutex_ released, since its callbacks into on_output() and
    // on_event() take it.
    input_bytes(s.recv, type, data, len);
  } else {
    if (type == QV_DATA_RTCP && has_transport_feedback(data, len)) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++second_.feedbacks;
      ++totals_.feedbacks;
      if (s.video) {
        ++second_.video_feedbacks;
        ++totals_.video_feedbacks;
      }
    }
    input_bytes(s.send, type, data, len);
  }
}

// The caller holds mutex_. An id still listed one second after it was played counts as a recovery;
// a younger entry waits, as its wire copy may only be late. INT64_MAX as the time settles all of
// them.
void LoopbackSession::count_recoveries(int64_t now_us) {
  for (auto it = rebuilt_early_.begin(); it != rebuilt_early_.end();) {
    if (now_us - it->second < 1000000) {
      ++it;
      continue;
    }
    ++second_.fec_recoveries;
    ++totals_.fec_recoveries;
    it = rebuilt_early_.erase(it);
  }
}

void LoopbackSession::track_sent(int stream, QvDataType type, const uint8_t* data, size_t len,
                                 bool delivered) {
  if ((type != QV_DATA_VIDEO_RTP && type != QV_DATA_AUDIO_RTP) || len < 12) return;
  // Probe bursts are not media.
  if (ByteReader<uint32_t>::ReadBigEndian(data + 8) == qvrtc::NetworkProbe::kSsrc) return;
  const auto seq = ByteReader<uint16_t>::ReadBigEndian(data + 2);
  // Stream 2 and sequence number 5 give key 0x20005; settle_losses() takes it apart again.
  const uint32_t key = static_cast<uint32_t>(stream) << 16 | seq;
  std::lock_guard<std::mutex> lock(mutex_);
  Stream& s = streams_[stream];
  if (s.newest_sent != -1 && !qvrtc::latter(static_cast<uint16_t>(s.newest_sent), seq)) {
    return;  // an audio retransmission
  }
  // Delivered packets move this mark too, so that a later repeat of one is not taken for a new
  // packet.
  s.newest_sent = seq;
  if (delivered) return;
  const bool video = type == QV_DATA_VIDEO_RTP;
  dropped_[key] = Dropped{loop_now_us(), video, false};
  // The loss is counted now and its fate only later, so in one second's figures nack, fec and
  // never need not add up to lost.
  for (SessionStats* stats : {&second_, &totals_}) {
    ++(video ? stats->video_loss : stats->audio_loss).lost;
  }
}

// Marks a dropped packet as brought back by retransmission. Video comes back as RTX and audio as
// plain RTP, both looked up by stream and sequence number; the flag makes a second copy count only
// once.
void LoopbackSession::track_arrived(int stream, QvDataType type, const uint8_t* data, size_t len) {
  if ((type != QV_DATA_VIDEO_RTX && type != QV_DATA_AUDIO_RTP) || len < 12) return;
  const auto seq = ByteReader<uint16_t>::ReadBigEndian(data + 2);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = dropped_.find(static_cast<uint32_t>(stream) << 16 | seq);
  if (it == dropped_.end() || it->second.retransmitted) return;
  it->second.retransmitted = true;
  for (SessionStats* stats : {&second_, &totals_}) {
    ++(it->second.video ? stats->video_loss : stats->audio_loss).nack;
  }
}

// Decides what became of dropped packets in three steps: takes the old enough ones out under the
// lock, asks the receive buffers on the loop without it, then counts under it again. Waiting with
// mutex_ held could hang if a callback on the loop wanted it. Retransmitted packets are just
// removed, as track_arrived() has counted them.
void LoopbackSession::settle_losses(int64_t now_us) {
  struct Pending {
    uint32_t key;
    bool video;
    bool held = false;
  };
  std::vector<Pending> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = dropped_.begin(); it != dropped_.end();) {
      const Dropped& d = it->second;
      if (now_us != INT64_MAX && now_us - d.sent_us < kSettleUs) {
        ++it;
        continue;
      }
      if (!d.retransmitted) pending.push_back({it->first, d.video});
      it = dropped_.erase(it);
    }
  }
  if (pending.empty()) return;
  // Without a retransmission, a packet the receive buffers hold was rebuilt
  // from FEC. The buffers live on the loop: read them there.
  qvrtc::main_loop()->wait(qvutils::Function([this, &pending] {
    for (Pending& p : pending) {
      // If the channel is gone, held stays false and the packet counts as never arrived.
      auto recv = qvrtc::channel_map()->find_recv_channel(streams_[p.key >> 16].recv);
      if (!recv) continue;
      const auto seq = static_cast<uint16_t>(p.key & 0xFFFF);
      p.held = static_cast<bool>(p.video ? recv->read_packet(seq) : recv->read_audio_packet(seq));
    }
  }));
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Pending& p : pending) {
    for (SessionStats* stats : {&second_, &totals_}) {
      LossFate& fate = p.video ? stats->video_loss : stats->audio_loss;
      ++(p.held ? fate.fec : fate.never);
    }
  }
}

SessionStats LoopbackSession::totals() {
  // Closes the open cases at once, without the usual wait, so a retransmission that arrives
  // afterwards is no longer counted. It reads the receive channels, which stop() destroys. It also
  // takes mutex_ itself and so comes before the lock.
  settle_losses(INT64_MAX);
  std::lock_guard<std::mutex> lock(mutex_);
  count_recoveries(INT64_MAX);
  return totals_;
}

SessionStats LoopbackSession::take_second(int64_t now_us) {
  SessionStats out;
  // Runs before second_ is copied, so fates settled now belong to this second.
  settle_losses(now_us);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count_recoveries(now_us);
    out = second_;
    second_ = SessionStats();
    // The list must be sized again, since input() indexes it by stream.
    second_.audio_received.assign(streams_.size(), 0);
  }
  out.t_s = static_cast<double>(now_us) / 1e6;
  // The first second runs from start().
  const double span_s = last_second_s_ > 0 ? out.t_s - last_second_s_ : 1.0;
  // The bytes are spread over the time since the last call: 125000 bytes between t = 10 and t = 12
  // make 500 kbps. A repeated time is skipped, as it would divide by zero.
  if (span_s > 0) {
    out.offered_kbps =
        static_cast<uint32_t>(static_cast<double>(out.offered_bytes) * 8 / 1000 / span_s);
  }
  last_second_s_ = out.t_s;
  const QvrtcSendTransportStats stats = qvrtc_get_send_transport_stats(send_group_);
  out.estimate_kbps = stats.estimated_bandwidth_kbps;
  out.send_kbps = stats.incoming_bitrate_kbps;
  out.loss_percent = stats.lost_rate_percent;
  out.encoder_kbps = encoder_kbps_.load();
  for (const Stream& s : streams_) {
    if (!s.video) out.audio_encoder_kbps += s.feed ? s.feed->audio_kbps() : s.audio_kbps->load();
  }
  out.capacity_kbps = forward_.config().capacity_kbps;
  const LinkStats link = forward_.stats();
  out.link_drops = link.random_drops + link.queue_drops;
  // The pacer queues live on the loop: read them there.
  qvrtc::main_loop()->wait(qvutils::Function([this, &out] {
    auto group = qvrtc::CongestionController_map()->find_send_CongestionController(send_group_);
    if (!group) return;
    for (const auto& [id, record] : group->channels()) {
      uint64_t audio = 0, retrans = 0, video = 0;
      record->pacer_->queue().get_buffer_bytes(&audio, &retrans, &video);
      out.pacer_bytes += audio + retrans + video;
      out.pacer_packets += record->pacer_->queue().packet_count();
    }
  }));
  return out;
}

std::vector<uint32_t> LoopbackSession::bitrate_events() {
  // Returns a copy made under the lock, as on_event() may append at the same time.
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

}  // namespace qvtools
