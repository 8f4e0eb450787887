// Statistics of one play channel: what was played (video frames and bytes,
// audio packets), how late it was against the sender's clock, and how smooth
// it was (gaps between played frames, gaps and losses in the incoming audio).
// Every 500 ms it reports the audio level (kind 22), every second the play
// bitrate, frame rate, video and audio delays and lag (kinds 13, 12, 14, 15,
// 16), every 10 s a summary line.
//
// Counting runs on the loop thread under the tracker mutex; get_stats() and
// get_report() on the caller's thread take it too.
#ifndef LIBQVRTC_SRC_PLAY_TRACKER_H_
#define LIBQVRTC_SRC_PLAY_TRACKER_H_

#include <stdint.h>

#include <vector>

#include "libqvrtc/src/interval_stat.h"
#include "libqvrtc/src/periodic_tracker.h"
#include "qvrtc.h"
#include "qvutils/smart_ptr/shared_ptr.h"

namespace qvrtc {

class Frame;
class RtpPacket;

class PlayTracker : public PeriodicTracker {
 public:
  PlayTracker(EventLoop* loop, int channel_id);

  void reset_video();
  void reset_audio();

  // Before a frame's packets are handed out: the bytes of `packets` (the
  // frame's, as received), its delay against `relative` (the sender's current
  // video RTP time, 0 when unknown) and the gap since the frame played before
  // it.
  void on_play_frame(const Frame& frame, const std::vector<qvutils::shared_ptr<RtpPacket>>& packets,
                     unsigned relative);
  // An audio packet arrives from the receive channel: level, losses, gaps.
  void on_audio_in(const RtpPacket& packet);
  // Its payload type gives the audio clock.
  void on_audio_pt(int payload_type);
  // An audio packet is handed out; `relative` is the sender's current RTP
  // time in the audio clock, 0 when unknown.
  void on_play_audio(const RtpPacket& packet, unsigned relative);
  // The play channel's jitter delay, held to 3000 ms.
  void set_jitter(int ms);
  int jitter() const {
    qvutils::guard<qvutils::mutex> hold(mutex_);
    return jitter_;
  }

  // Any thread: words 0 and 14 to 19 of the report, when anything was played.
  void get_report(QvReport* report);
  QvrtcPlayStats get_stats();

 private:
  void stats_interval() override;
  // Under mutex_.
  QvrtcPlayStats fill(bool idle_rule) const;
  // Under mutex_: the gap since the last played frame, sorted into the lag
  // classes; 0 for the first frame and for a pause of 10 s or more.
  uint32_t record_lag(uint32_t now);

  // Video playout.
  uint32_t first_play_tick_ = 0;
  uint32_t report_tick_ = 0;
  uint32_t last_play_tick_ = 0;
  uint32_t play_duration_ = 0;
  uint32_t played_frames_ = 0;
  uint32_t played_bytes_ = 0;
  uint32_t video_freeze_time_ = 0;
  uint32_t video_total_time_ = 0;
  uint32_t short_lag_time_ = 0;
  uint32_t long_lag_time_ = 0;
  uint32_t freeze_class_time_ = 0;
  float frame_rate_ = 0;
  float bitrate_ = 0;
  float short_lag_share_ = 0;
  float long_lag_share_ = 0;
  float freeze_share_ = 0;
  // Audio.
  uint32_t audio_clock_ = 0;
  uint16_t last_audio_seq_ = 0;
  uint32_t audio_lost_ = 0;
  uint32_t last_audio_tick_ = 0;
  uint32_t audio_total_time_ = 0;
  uint32_t audio_freeze_time_ = 0;
  int32_t jitter_ = 0;
  uint32_t tick_count_ = 0;
  IntervalStat<unsigned int> bytes_;
  IntervalStat<unsigned int> frames_;
  IntervalStat<unsigned int> video_delay_;
  IntervalStat<unsigned int> audio_packets_;
  IntervalStat<unsigned int> audio_delay_;
  IntervalStat<unsigned int> audio_level_;
  IntervalStat<unsigned int> freeze_count_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_PLAY_TRACKER_H_
