// The playout end of one received stream. The receive channel it is attached
// to hands it every complete video frame, every audio packet in sequence
// order and every private-data buffer. Video frames are released at the pace
// of their RTP timestamps through a frame jitter buffer that holds the target
// delay before playout starts; audio goes through the audio player, which
// decodes it through the audio jitter buffer when that is on. Everything
// reaches the caller's output callback renumbered with the channel's own
// counters (one per medium, from 0) and without header extensions: video as
// data type 0, frame by frame, audio as 2 (the received packets, or 10 ms PCM
// blocks of payload type 11), private data as 3 at once. A change of the
// video rotation raises event 4 before the frame. The tracker measures what is
// played. With a dump folder configured, the received audio and the audio
// handed out are written to files.
//
// Play steps are one-shot timers at absolute times, each due time following
// from the previous one; a step holds the channel weakly, and reset_video()
// and stop() cancel the one pending.
//
// Loop thread, except get_stats() and get_report().
#ifndef LIBQVRTC_SRC_PLAY_CHANNEL_H_
#define LIBQVRTC_SRC_PLAY_CHANNEL_H_

#include <stdint.h>
#include <stdio.h>

#include <deque>
#include <string>
#include <vector>

#include "libqvrtc/network/timer_queue.h"
#include "libqvrtc/network/timestamp.h"
#include "libqvrtc/src/audio_play.h"
#include "libqvrtc/src/frame.h"
#include "libqvrtc/src/jitter.h"
#include "libqvrtc/src/play_tracker.h"
#include "libqvrtc/src/qos_channel.h"
#include "libqvrtc/src/rtp_packet.h"
#include "libqvrtc/src/rtp_writer.h"
#include "qvutils/result_callback.h"
#include "qvutils/smart_ptr/enable_shared_from_this.h"
#include "qvutils/smart_ptr/unique_ptr.h"

namespace qvrtc {

class EventLoop;

class PlayChannel : public QosChannel, public qvutils::enable_shared_from_this<PlayChannel> {
 public:
  // How fast the frame queue is played out against its timestamps.
  enum PaceState {
    kDrainFast = 0,    // more than twice the target buffered: gaps halved
    kDrainGently = 1,  // above the target: gaps x 0.9
    kSlowDown = 2,     // below the target: gaps x 1.1
    kNormal = 3,
  };
  // The video jitter buffer never waits for less, ms.
  static constexpr uint32_t kMinTargetDelayMs = 100;
  // A gap between two played frames is at most this, ms.
  static constexpr double kMaxPlayGapMs = 200.0;
  // The pause after the last frame of the queue, ms.
  static constexpr double kEmptyQueueGapMs = 66.0;
  // A frame arriving this long after the last into an empty queue restarts
  // the jitter estimate, ms.
  static constexpr uint32_t kJitterResetMs = 500;
  // Frames queued beyond this are dropped from the front: their packets are
  // gone from any receive buffer anyway.
  static constexpr size_t kMaxQueuedFrames = 4096;

  // On the runtime loop; the loop is a test's own with the second form.
  static qvutils::shared_ptr<PlayChannel> create();
  static qvutils::shared_ptr<PlayChannel> create(EventLoop* loop);
  ~PlayChannel() override;

  // Starts the tracker; opens the dump files when a dump folder is set.
  void start();
  void destroy() override;
  // Whether audio is to go through the audio jitter buffer.
  void enable_neteq() { audio_play_->enable_neteq(); }
  void disable_neteq() { audio_play_->disable_neteq(); }
  bool neteq_enabled() const { return audio_play_->neteq_on(); }

  // The sender's current RTP time of each stream, from the receive channel.
  void set_rtp_timestamp_callback(qvutils::ResultFunc<unsigned int> f) {
    rtp_timestamp_callback_ = f;
  }
  void set_audio_rtp_timestamp_callback(qvutils::ResultFunc<unsigned int> f) {
    audio_rtp_timestamp_callback_ = f;
  }

  // A complete frame from the receive channel: into the jitter buffer, or
  // played at once when the configuration switches it off.
  void video_frame_in(const qvutils::shared_ptr<Frame>& frame);
  // One video packet out, renumbered and without extensions.
  void play_video_packet(const qvutils::shared_ptr<RtpPacket>& packet);
  // A received audio packet, in order.
  void audio_packet_in(const qvutils::shared_ptr<RtpPacket>& packet);
  // One audio packet out (received, or PCM), renumbered and without
  // extensions.
  void play_audio_packet(const qvutils::shared_ptr<RtpPacket>& packet);
  void private_data_in(const std::string& data);
  // The larger of the receive channel's video and audio jitter, in ms: the
  // video target (at least 100 ms) and the audio jitter buffer's delay.
  void set_jitter_delay(unsigned ms);
  void reset_video();
  void reset_audio();

  // Caller's thread.
  void get_report(QvReport* report) { play_tracker_.get_report(report); }
  QvrtcPlayStats get_stats() { return play_tracker_.get_stats(); }

  unsigned get_rtp_timestamp();
  unsigned get_audio_rtp_timestamp();

  // For tools and tests.
  uint32_t target_delay() const { return target_delay_; }
  size_t queued_frames() const { return frames_.size(); }
  bool waiting() const { return waiting_; }
  int pace_state() const { return pace_state_; }
  bool play_scheduled() const { return static_cast<bool>(play_timer_); }
  Timestamp next_play_time() const { return next_play_time_; }
  const Jitter& jitter() const { return jitter_; }
  AudioPlay* audio_play() { return audio_play_.get(); }
  // ms of video the queue holds: 0 empty, 40 for one frame, else the span
  // of its timestamps.
  uint32_t buffer_time() const;

 private:
  explicit PlayChannel(EventLoop* loop);

  void stop();
  void video_frame_in_loop(const qvutils::shared_ptr<Frame>& frame);
  void play_in_loop();
  void play_frame(const qvutils::shared_ptr<Frame>& frame);
  void cancel_play_step();
  void enable_rtp_writer();
  void close_pcm_dump();

  qvutils::ResultFunc<unsigned int> rtp_timestamp_callback_;
  qvutils::ResultFunc<unsigned int> audio_rtp_timestamp_callback_;
  uint32_t video_seq_ = 0;
  uint32_t audio_seq_ = 0;
  std::deque<qvutils::shared_ptr<Frame>> frames_;
  // Kept between frames for its capacity.
  std::vector<qvutils::shared_ptr<RtpPacket>> frame_packets_;
  Jitter jitter_;
  uint32_t target_delay_ = 0;
  EventLoop* const loop_;
  TimerPtr play_timer_;
  Timestamp next_play_time_;
  bool waiting_ = true;
  bool audio_started_ = false;
  int pace_state_ = kNormal;
  qvutils::unique_ptr<RtpWriter> rtp_writer_;
  FILE* pcm_dump_ = nullptr;
  PlayTracker play_tracker_;
  qvutils::unique_ptr<AudioPlay> audio_play_;
  uint32_t last_frame_arrival_ = 0;
  int rotation_ = 0;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_PLAY_CHANNEL_H_
