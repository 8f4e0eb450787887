// Statistics of one send channel: bytes leaving it by kind (video, video
// retransmissions, video FEC, audio, audio retransmissions, audio FEC), the
// loudness of the audio sent and the loss rates the channel hands over.
// Every 500 ms it reports the audio loudness (kind 21), every second the send
// and audio send bitrates (kinds 3 and 5), every 10 s a summary line; loss
// rates (kinds 4 and 6) go out when the channel hands them over.
//
// Counting runs on the loop thread under the tracker mutex, so that
// get_stats() on the caller's thread reads whole values.
#ifndef LIBQVRTC_SRC_SEND_TRACKER_H_
#define LIBQVRTC_SRC_SEND_TRACKER_H_

#include <stdint.h>

#include "libqvrtc/src/interval_stat.h"
#include "libqvrtc/src/periodic_tracker.h"
#include "qvrtc.h"

namespace qvrtc {

class RtpPacket;

class SendTracker : public PeriodicTracker {
 public:
  // What on_input_audio_packet counts.
  enum AudioKind { kAudioMedia = 1, kAudioRetransmission = 2, kAudioFec = 3 };

  SendTracker(EventLoop* loop, int channel_id);

  void reset_audio();
  void reset_video();

  // Every packet leaving the channel: the total and its kind's bytes.
  void on_input_packet(const RtpPacket& packet);
  // Every audio packet of `kind` sent, in addition.
  void on_input_audio_packet(const RtpPacket& packet, int kind);
  // Loss rates of the channel's report cycle, 0 to 1.
  void got_lost_rate(float rate);
  void got_audio_lost_rate(float rate);

  // Any thread.
  QvrtcSendStats get_stats();

 private:
  void stats_interval() override;
  // Under mutex_: the last closed loudness average while audio is fresh.
  uint32_t recent_audio_level(uint32_t now) const;

  uint32_t tick_count_ = 0;
  IntervalStat<unsigned int> total_stat_;
  IntervalStat<unsigned int> video_stat_;
  IntervalStat<unsigned int> retrans_video_stat_;
  IntervalStat<unsigned int> fec_video_stat_;
  IntervalStat<unsigned int> audio_stat_;
  IntervalStat<unsigned int> retrans_audio_stat_;
  IntervalStat<unsigned int> fec_audio_stat_;
  IntervalStat<unsigned int> audio_level_stat_;
  uint32_t last_audio_tick_ = 0;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_SEND_TRACKER_H_
