// Two transport stacks in one process joined by emulated links, driven only
// through the C API: stack A sends one synthetic video stream and a few
// audio streams (source and send channels in a send transport group); stack
// B receives them (receive and play channels in a receive transport group)
// and returns its RTCP, transport-wide feedback included. The forward link
// has the bottleneck; the backward link only a delay.
//
// The caller moves time: step(now_us) makes the media that is due, and
// hands every datagram that has crossed a link by now to the far end, either
// straight into qvrtc_input_data or through a Carrier (the demo's UDP
// sockets). Packets enter the links from the channels' output callbacks on
// the runtime loop thread, stamped with the loop's clock.
#ifndef TOOLS_QVRTC_LOOPBACK_LOOPBACK_SESSION_H_
#define TOOLS_QVRTC_LOOPBACK_LOOPBACK_SESSION_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "qvrtc.h"
#include "tools/link_emulator/link_emulator.h"

namespace qvtools {

struct SessionConfig {
  // The caller's target of the video stream, and the encoder's start rate.
  uint32_t video_kbps = 1500;
  uint32_t audio_streams = 4;
  uint32_t audio_target_kbps = 64;
  // The synthetic Opus encoders' range: each follows its send channel's
  // audio target (event 5, 10000 = the whole range's top) down to the floor.
  uint32_t audio_max_kbps = 32;
  uint32_t audio_min_kbps = 6;
  // RTP audio level of audio stream i is first_audio_level + 10 i.
  uint32_t first_audio_level = 20;
  LinkConfig forward;
  LinkConfig backward;
  int group_mode = 1;
};

// The fate of one medium's packets that the forward link dropped: a
// retransmission arrived (NACK), the receive buffer holds it without one
// (rebuilt from FEC), or neither 1.5 s after it was sent (never).
struct LossFate {
  uint64_t lost = 0;
  uint64_t nack = 0;
  uint64_t fec = 0;
  uint64_t never = 0;
};

// Counters of one second (or of the whole run for the summary).
struct SessionStats {
  double t_s = 0;
  uint32_t estimate_kbps = 0;
  uint32_t send_kbps = 0;
  uint32_t loss_percent = 0;
  uint32_t encoder_kbps = 0;
  // The audio encoders' rates, summed.
  uint32_t audio_encoder_kbps = 0;
  uint32_t capacity_kbps = 0;
  // What stack A put on the forward link (every datagram, before the link's
  // drops), kbit/s over the second; and its bytes.
  uint32_t offered_kbps = 0;
  uint64_t offered_bytes = 0;
  uint64_t link_drops = 0;
  uint64_t fec_recoveries = 0;
  uint64_t pacer_packets = 0;
  uint64_t pacer_bytes = 0;
  // Datagrams with a transport-wide feedback, over all channels and over the
  // video channel alone.
  uint64_t feedbacks = 0;
  uint64_t video_feedbacks = 0;
  uint64_t bitrate_events = 0;
  std::vector<uint64_t> audio_received;
  // Lost media packets (originals) by medium: counted as lost when the link
  // dropped them, and by their fate once it is known.
  LossFate video_loss;
  LossFate audio_loss;
  // Synthetic video frames the play channel gave out whole (their last
  // packet, which carries the marker).
  uint64_t played_frames = 0;
};

// The media of one stream made outside the session (real encoders): the
// session hands it time, the source channel's events and what the stream's
// play channel gives out. A stream with a feed keeps its play channel's
// audio jitter buffer on.
class MediaFeed {
 public:
  using Send = std::function<void(QvDataType type, const uint8_t* rtp, size_t len)>;
  virtual ~MediaFeed() = default;
  // The RTP packets due by now_us, each through `send` (the source channel).
  virtual void produce(int64_t now_us, const Send& send) = 0;
  // The source channel's events (loop thread).
  virtual void on_event(QvrtcChannelEvent event, const void* value) = 0;
  // What the play channel hands out (loop thread).
  virtual void on_played(QvDataType type, const uint8_t* data, size_t len) = 0;
  // An audio feed's encoder rate now (kbit/s), for the statistics.
  virtual uint32_t audio_kbps() const { return 0; }
};

// An audio encoder's rate (kbit/s) for the send channel's audio target
// (event 5: 10000 is the whole range's top): the target scales max_kbps,
// held to [min_kbps, max_kbps], so under heavy loss audio steps down with
// the video.
uint32_t audio_kbps_for_target(uint32_t target, uint32_t min_kbps, uint32_t max_kbps);

// Video FEC at a fixed rate (of each frame's packets, at least one), as the
// demo configures it: the process-wide configuration, before the channels.
void use_fixed_video_fec(uint32_t percent);

// The 12-byte RTP header (version 2, no CSRC) at p.
void write_rtp_header(uint8_t* p, bool extension, bool marker, uint8_t pt, uint16_t seq,
                      uint32_t ts, uint32_t ssrc);

// Carries a datagram to the far end instead of a direct input call.
class Carrier {
 public:
  virtual ~Carrier() = default;
  // to_receiver: from stack A towards B; stream is the stream index.
  virtual void carry(bool to_receiver, int stream, QvDataType type, const uint8_t* data,
                     size_t len) = 0;
};

class LoopbackSession {
 public:
  explicit LoopbackSession(const SessionConfig& config);
  ~LoopbackSession();
  LoopbackSession(const LoopbackSession&) = delete;
  LoopbackSession& operator=(const LoopbackSession&) = delete;

  // Creates the channels and groups and returns once the runtime loop has
  // built them; false when the runtime refused one.
  bool start();
  // Detaches and destroys everything; no callback reaches the session after.
  void stop();
  void set_carrier(Carrier* carrier) { carrier_ = carrier; }
  // Before start(): the stream's media comes from `feed` (not owned).
  void set_feed(int stream, MediaFeed* feed) { streams_[stream].feed = feed; }

  // Makes the media due by now_us and delivers what the links carried.
  void step(int64_t now_us);
  // A datagram that crossed a link (direct delivery or the carrier's far end).
  void input(bool to_receiver, int stream, QvDataType type, const uint8_t* data, size_t len);

  LinkEmulator& forward() { return forward_; }
  LinkEmulator& backward() { return backward_; }
  int send_group() const { return send_group_; }
  int recv_group() const { return recv_group_; }
  int source_channel(int stream) const { return streams_[stream].source; }
  int send_channel(int stream) const { return streams_[stream].send; }
  int recv_channel(int stream) const { return streams_[stream].recv; }

  // The totals so far; take_second() also starts a new second.
  SessionStats totals();
  SessionStats take_second(int64_t now_us);
  // Video bitrates the source channel's event callback has reported, kbps.
  std::vector<uint32_t> bitrate_events();

 private:
  struct Stream;
  struct Endpoint {
    LoopbackSession* session;
    int stream;
    int role;  // 0 send channel, 1 receive channel, 2 play channel, 3 source channel
  };
  struct Stream {
    bool video = false;
    int source = 0;
    int send = 0;
    int recv = 0;
    int play = 0;
    uint32_t ssrc = 0;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t audio_level = 0;
    // The audio encoder's rate (kbit/s), set by event 5 on the loop thread.
    std::unique_ptr<std::atomic<uint32_t>> audio_kbps;
    int64_t next_us = 0;
    std::unique_ptr<Endpoint> endpoints[4];
    MediaFeed* feed = nullptr;
    // The newest sequence number sent (audio retransmissions share the
    // original's type: an older number is one), -1 before the first.
    int32_t newest_sent = -1;
  };
  // A dropped original waiting for its fate.
  struct Dropped {
    int64_t sent_us = 0;
    bool video = false;
    bool retransmitted = false;
  };

  static int on_output(QvDataType type, const char* data, int length, void* user);
  static void on_event(QvrtcChannelEvent event, void* value, void* user);
  void produce_video(Stream& s, int64_t now_us);
  void produce_audio(Stream& s, int64_t now_us);
  void deliver(bool to_receiver, Datagram& d);
  int64_t loop_now_us() const;

  SessionConfig config_;
  LinkEmulator forward_;
  LinkEmulator backward_;
  Carrier* carrier_ = nullptr;
  int send_group_ = 0;
  int recv_group_ = 0;
  std::vector<Stream> streams_;
  std::atomic<bool> started_{false};
  std::atomic<uint32_t> encoder_kbps_;
  uint32_t frame_counter_ = 0;
  uint32_t video_packet_id_ = 0;

  std::mutex mutex_;
  SessionStats second_;
  SessionStats totals_;
  // Video packet ids that crossed the forward link, and those the play
  // channel gave out before (or without) their crossing, with the time: FEC
  // can rebuild a packet that is still on its way. One that has not crossed
  // a second later was rebuilt from FEC.
  std::set<uint32_t> wire_video_ids_;
  std::map<uint32_t, int64_t> rebuilt_early_;
  void count_recoveries(int64_t now_us);
  // Stack A's media on the forward link: records dropped originals.
  void track_sent(int stream, QvDataType type, const uint8_t* data, size_t len, bool delivered);
  // A packet that reached stack B: a retransmission of a dropped original
  // settles its fate.
  void track_arrived(int stream, QvDataType type, const uint8_t* data, size_t len);
  // Settles the dropped originals sent 1.5 s before now_us or earlier
  // (all of them at INT64_MAX); takes mutex_ itself.
  void settle_losses(int64_t now_us);
  // stream << 16 | sequence number.
  std::map<uint32_t, Dropped> dropped_;
  std::vector<uint32_t> events_;
  double last_second_s_ = 0;
};

}  // namespace qvtools

#endif  // TOOLS_QVRTC_LOOPBACK_LOOPBACK_SESSION_H_
