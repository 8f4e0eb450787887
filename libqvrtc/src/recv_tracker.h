// Statistics of one receive channel: byte and packet counts for video and
// audio, the latest loss rates, uncompensated loss, round-trip time and
// jitter. Every second it reports the video and audio receive bitrates (kinds
// 9 and 10), every tenth second it writes a summary line; loss rates and the
// round-trip time (kinds 7, 11, 8) go out when the channel updates them.
//
// Counting runs on the loop thread under the tracker mutex, so that
// get_stats() on the caller's thread reads whole values.
#ifndef LIBQVRTC_SRC_RECV_TRACKER_H_
#define LIBQVRTC_SRC_RECV_TRACKER_H_

#include <stdint.h>

#include "libqvrtc/src/interval_stat.h"
#include "libqvrtc/src/periodic_tracker.h"
#include "qvrtc.h"

namespace qvrtc {

class Frame;

class RecvTracker : public PeriodicTracker {
 public:
  RecvTracker(EventLoop* loop, int channel_id);

  // Video (audio) counters and values back to 0; the RTT stays.
  void reset_video();
  void reset_audio();

  // Every packet received, before any check.
  void recv_video_packet(unsigned len);
  void recv_audio_packet(unsigned len);
  // Every packet the channel accepted.
  void recv_real_video_packet(unsigned len);
  void recv_real_audio_packet(unsigned len);
  // Every frame read out of the video buffer.
  void recv_video_frame(const Frame& frame);

  // Reported at once (kinds 7, 11, 8), then stored.
  void update_video_lost_rate(float rate);
  void update_audio_lost_rate(float rate);
  void update_rtt(int rtt_ms);
  // Stored only. Uncompensated loss is in 1/256 units.
  void update_video_jitter(int jitter);
  void update_audio_jitter(int jitter);
  void update_video_uncompensate_lost(int lost);
  void update_audio_uncompensate_lost(int lost);

  // Any thread.
  QvrtcRecvStats get_stats();

 private:
  void stats_interval() override;
  // Under mutex_.
  QvrtcRecvStats fill() const;

  uint32_t pass_count_ = 0;
  int32_t rtt_ = 0;
  IntervalStat<unsigned int> video_bytes_;
  IntervalStat<unsigned int> real_video_bytes_;
  IntervalStat<unsigned int> video_frames_;
  int32_t video_key_frames_ = 0;
  float video_lost_rate_ = 0;
  int32_t video_uncompensate_lost_ = 0;
  uint32_t video_jitter_ = 0;
  IntervalStat<unsigned int> audio_bytes_;
  IntervalStat<unsigned int> real_audio_bytes_;
  float audio_lost_rate_ = 0;
  int32_t audio_uncompensate_lost_ = 0;
  uint32_t audio_jitter_ = 0;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_RECV_TRACKER_H_
