// The demo's real media: H.264 of a moving synthetic picture from libx264
// through libavcodec, and Opus (libopus) or G.711 of a gliding tone or of
// speech. Each
// feed packetises its frames as RTP for the loopback session, follows the
// source channel's events, and can write what it fed (sent.h264, sent.wav)
// and what the play channel gave out (played.h264, played.wav).
#ifndef TOOLS_QVRTC_LOOPBACK_REAL_MEDIA_H_
#define TOOLS_QVRTC_LOOPBACK_REAL_MEDIA_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/qvrtc_loopback/loopback_session.h"
#include "tools/rtp_frames/play_runner.h"

struct OpusEncoder;  // libopus

namespace qvtools {

struct VideoFeedConfig {
  int width = 640;
  int height = 360;
  int fps = 30;
  uint32_t kbps = 1200;
  // A key frame every this many seconds, and whenever one is asked for.
  int key_interval_s = 2;
  uint32_t ssrc = 0x51000000;
  // Frames made before this time (µs, the session's clock) go to sent.h264.
  int64_t record_until_us = INT64_MAX;
};

class H264Feed : public MediaFeed {
 public:
  explicit H264Feed(const VideoFeedConfig& config);
  ~H264Feed() override;
  // False (with a message on stderr) when libavcodec has no libx264.
  bool open();

  void produce(int64_t now_us, const Send& send) override;
  void on_event(QvrtcChannelEvent event, const void* value) override;
  void on_played(QvDataType type, const uint8_t* data, size_t len) override;

  // sent.h264 (every frame fed, from the first key frame, until the
  // recording stopped) and played.h264 (the play channel's frames from its
  // first key frame), Annex-B. False when a file cannot be written.
  bool write(const std::string& dir) const;
  uint64_t frames() const { return frames_; }
  // The play channel's packets as it gave them out.
  std::vector<std::vector<uint8_t>> played_packets() const;
  uint64_t key_frames() const { return key_frames_; }

 private:
  struct Codec;
  void draw(int64_t index);
  void packetise(const uint8_t* au, size_t len, uint32_t timestamp, const Send& send);

  VideoFeedConfig config_;
  std::unique_ptr<Codec> codec_;
  std::atomic<uint32_t> target_kbps_;
  std::atomic<bool> key_asked_{false};
  uint32_t applied_kbps_ = 0;
  int64_t next_us_ = 0;
  int64_t index_ = 0;
  uint16_t seq_ = 0;
  uint64_t frames_ = 0;
  uint64_t key_frames_ = 0;
  std::vector<uint8_t> sent_;
  mutable std::mutex played_mutex_;
  std::vector<rtp_frames::PlayRunner::Output> played_;
};

struct AudioFeedConfig {
  uint32_t ssrc = 0x51000001;
  // RTP audio level (lower is louder): top-N keeps the loudest streams.
  uint8_t audio_level = 10;
  int64_t record_until_us = INT64_MAX;
  // The Opus encoder's range (kbit/s): the send channel's audio target
  // (event 5) scales it.
  uint32_t min_kbps = 6;
  uint32_t max_kbps = 32;
};

// A tone gliding between 300 and 700 Hz, or a clip played over and over,
// 20 ms a packet, encoded by the codec of a subclass; what the play channel
// gives out (its decoded 10 ms PCM blocks) is kept to be written and judged.
class AudioFeed : public MediaFeed {
 public:
  void produce(int64_t now_us, const Send& send) override;
  void on_played(QvDataType type, const uint8_t* data, size_t len) override;

  // The codec's sampling rate, the rate of a clip.
  int rate() const { return rate_; }
  // Sends `pcm` (at rate()) over and over instead of the tone; set before
  // the first produce().
  void set_clip(std::vector<int16_t> pcm) { clip_ = std::move(pcm); }

  // sent.wav (the sound fed, until the recording stopped) and played.wav (the
  // play channel's 10 ms PCM blocks), each at its own rate.
  bool write(const std::string& dir) const;
  // Played 10 ms blocks, and the pauses between two blocks longer than
  // 25 ms (the runtime loop's clock), gaps in the sound.
  uint64_t played_blocks() const;
  std::vector<std::vector<uint8_t>> played_packets() const;
  uint64_t played_gaps() const;
  // The longest time between two played blocks (the loop's clock), 0 before
  // the second block.
  int64_t longest_played_interval_us() const;

 protected:
  AudioFeed(const AudioFeedConfig& config, int rate, uint8_t payload_type)
      : config_(config), rate_(rate), payload_type_(payload_type) {}
  // One 20 ms frame of PCM at the feed's rate into at most `capacity` bytes
  // of payload; its length, 0 when the codec failed (nothing is sent).
  virtual size_t encode(const int16_t* pcm, int samples, uint8_t* out, size_t capacity) = 0;

  const AudioFeedConfig config_;

 private:
  const int rate_;
  const uint8_t payload_type_;
  int64_t next_us_ = 0;
  uint64_t sample_ = 0;
  uint16_t seq_ = 0;
  std::vector<int16_t> clip_;
  std::vector<int16_t> sent_;
  mutable std::mutex played_mutex_;
  std::vector<uint8_t> played_;
  std::vector<std::vector<uint8_t>> packets_;
  int played_rate_ = 0;
  uint64_t blocks_ = 0;
  uint64_t gaps_ = 0;
  int64_t last_block_us_ = 0;
  int64_t longest_interval_us_ = 0;
};

// G.711 mu-law, 8 kHz, 64 kbit/s whatever the transport asks.
class G711Feed : public AudioFeed {
 public:
  explicit G711Feed(const AudioFeedConfig& config);
  void on_event(QvrtcChannelEvent, const void*) override {}
  uint32_t audio_kbps() const override { return 64; }

 private:
  size_t encode(const int16_t* pcm, int samples, uint8_t* out, size_t capacity) override;
};

// Opus from libopus, 48 kHz mono, constant bitrate: the rate follows the
// send channel's audio target within the configured range.
class OpusFeed : public AudioFeed {
 public:
  explicit OpusFeed(const AudioFeedConfig& config);
  ~OpusFeed() override;
  // False (with a message on stderr) when libopus refused the encoder.
  bool open();
  void on_event(QvrtcChannelEvent event, const void* value) override;
  // The rate the encoder runs at from its next frame on.
  uint32_t audio_kbps() const override { return target_kbps_.load(); }

 private:
  size_t encode(const int16_t* pcm, int samples, uint8_t* out, size_t capacity) override;

  ::OpusEncoder* encoder_ = nullptr;
  std::atomic<uint32_t> target_kbps_;
  uint32_t applied_kbps_ = 0;
};

// RTP packets as text2pcap reads them (an offset and hex bytes a line, a
// blank line between packets), for tshark to judge.
bool write_text2pcap(const std::string& path, const std::vector<std::vector<uint8_t>>& packets);

}  // namespace qvtools

#endif  // TOOLS_QVRTC_LOOPBACK_REAL_MEDIA_H_
