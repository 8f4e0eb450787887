// Input statistics of one source channel: frames and key frames sent, video
// and audio packets and bytes taken in, the last payload types. Every second
// it reports the frame rate (kind 1) and the video bitrate (kind 2).
//
// Counting runs on the loop thread under the tracker mutex, so that
// get_stats() on the caller's thread reads whole values.
#ifndef LIBQVRTC_SRC_SOURCE_TRACKER_H_
#define LIBQVRTC_SRC_SOURCE_TRACKER_H_

#include <stdint.h>

#include <vector>

#include "libqvrtc/src/interval_stat.h"
#include "libqvrtc/src/periodic_tracker.h"
#include "qvrtc.h"
#include "qvutils/smart_ptr/shared_ptr.h"

namespace qvrtc {

class Frame;
class RtpPacket;

class SourceTracker : public PeriodicTracker {
 public:
  SourceTracker(EventLoop* loop, int channel_id);

  void reset_video();
  void reset_audio();

  // A frame sent (after the source's key-frame wait), with its packets.
  void on_track_frame(const Frame& frame,
                      const std::vector<qvutils::shared_ptr<RtpPacket>>& packets);
  void on_track_audio_packet(const RtpPacket& packet);

  // Any thread.
  QvrtcSourceStats get_stats();

 private:
  void stats_interval() override;

  uint32_t video_payload_type_ = 0;
  uint32_t audio_payload_type_ = 0;
  uint32_t key_frame_count_ = 0;
  IntervalStat<unsigned int> frame_stat_;
  IntervalStat<unsigned int> video_byte_stat_;
  IntervalStat<unsigned int> audio_byte_stat_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_SOURCE_TRACKER_H_
