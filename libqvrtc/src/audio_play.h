// The audio path of a play channel. Received audio packets (in order) either
// go straight back to the channel's audio output, or, with the audio jitter
// buffer switched on, into a jitter buffer chosen by the payload type of the
// first packet (G.711 0/8, AAC 104, Opus 105), which a 10 ms timer reads as
// 16-bit mono PCM in an RTP packet of payload type 11 while the input is at
// most 3000 ms old. Packets of other payload types are dropped.
//
//   AudioPlay play(loop, qvutils::Function(channel, &PlayChannel::play_audio_packet));
//   play.enable_neteq();
//   play.start();
//   play.audio_pakcet_in(packet);  // PCM follows every 10 ms
//   play.stop();                   // no jitter buffer, no timer, no more packets
//
// Loop thread only. A stopped player takes no packets until started again,
// and its timer never outlives it.
#ifndef LIBQVRTC_SRC_AUDIO_PLAY_H_
#define LIBQVRTC_SRC_AUDIO_PLAY_H_

#include <stdint.h>

#include "libqvrtc/network/timer_queue.h"
#include "libqvrtc/src/neteq/qvrtc_neteq.h"
#include "libqvrtc/src/rtp_packet.h"
#include "qvutils/callback.h"
#include "qvutils/mutex.h"
#include "qvutils/smart_ptr/shared_ptr.h"
#include "qvutils/smart_ptr/unique_ptr.h"

namespace qvrtc {

class EventLoop;

class AudioPlay {
 public:
  // Period of the PCM output, ms.
  static constexpr double kOutputIntervalMs = 10.0;
  // Output pauses once the last packet in is older than this, ms.
  static constexpr uint32_t kInputTimeoutMs = 3000;

  // output: called with a shared_ptr<RtpPacket>.
  AudioPlay(EventLoop* loop, qvutils::Function output);
  ~AudioPlay();
  AudioPlay(const AudioPlay&) = delete;
  AudioPlay& operator=(const AudioPlay&) = delete;

  void start();
  // Cancels the timer and destroys the jitter buffer.
  void stop();
  // The switch; an existing jitter buffer and its timer stay as they are.
  void enable_neteq() { neteq_on_ = true; }
  void disable_neteq() { neteq_on_ = false; }
  // The jitter buffer's target delay, once it exists; not remembered before.
  void set_audio_delay(int ms);
  void audio_pakcet_in(const qvutils::shared_ptr<RtpPacket>& packet);

  // For tests and tools.
  bool neteq_on() const { return neteq_on_; }
  QVRtcNetEq* jitter_buffer() { return neteq_.get(); }
  bool timer_running() const { return static_cast<bool>(timer_); }

 private:
  using Factory = qvutils::unique_ptr<QVRtcNetEq> (*)();

  void insert_g711_rtp_in_loop(qvutils::shared_ptr<RtpPacket> packet);
  void insert_aac_rtp_in_loop(qvutils::shared_ptr<RtpPacket> packet);
  void insert_opus_rtp_in_loop(qvutils::shared_ptr<RtpPacket> packet);
  void insert(const qvutils::shared_ptr<RtpPacket>& packet, Factory factory);
  // The 10 ms step.
  void neteq_pcm_output();

  EventLoop* const loop_;
  const qvutils::Function output_;
  qvutils::unique_ptr<QVRtcNetEq> neteq_;
  TimerPtr timer_;
  bool neteq_on_ = false;
  uint32_t last_input_ = 0;
  bool stopped_ = false;
  // Guards stopped_, the jitter buffer and the timer handle in start, stop
  // and the 10 ms step.
  qvutils::mutex mutex_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_AUDIO_PLAY_H_
