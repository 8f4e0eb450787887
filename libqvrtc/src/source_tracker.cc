/*
 * Counts a source's input in three interval statistics: one for frames, one for video bytes and
 * one for audio bytes. The on_track methods add to them; stats_interval() takes the sums since its
 * last run as rates, while get_stats() reads the running totals. These methods and both resets
 * hold mutex_, so a reader sees a frame counted with all its packets or not at all. Once stopped_
 * or ended_ is set, nothing more is reported and get_stats() returns a zeroed result.
 */
#include "libqvrtc/src/source_tracker.h"

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/src/frame.h"
#include "libqvrtc/src/quality_value.h"
#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/rtp_packet.h"

namespace qvrtc {

namespace {
// With a window of one second the frame sum already is the frames-per-second value and needs no
// division.
constexpr double kIntervalMs = 1000;
}  // namespace

SourceTracker::SourceTracker(EventLoop* loop, int channel_id)
    : PeriodicTracker(loop, channel_id, kIntervalMs) {}

// The last payload type survives the reset and is still returned until another frame arrives.
void SourceTracker::reset_video() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  key_frame_count_ = 0;
  frame_stat_.reset();
  video_byte_stat_.reset();
}

void SourceTracker::reset_audio() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  audio_byte_stat_.reset();
}

void SourceTracker::on_track_frame(const Frame& frame,
                                   const std::vector<qvutils::shared_ptr<RtpPacket>>& packets) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  frame_stat_.update(1);
  if (frame.key_frame()) ++key_frame_count_;
  // One update per packet, so the sample count of the byte statistic doubles as the packet count
  // in get_stats().
  for (const qvutils::shared_ptr<RtpPacket>& packet : packets) {
    video_byte_stat_.update(static_cast<unsigned int>(packet->len()));
    video_payload_type_ = packet->payloadtype();
  }
}

void SourceTracker::on_track_audio_packet(const RtpPacket& packet) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  audio_byte_stat_.update(static_cast<unsigned int>(packet.len()));
  audio_payload_type_ = packet.payloadtype();
}

void SourceTracker::stats_interval() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  if (stopped_ || ended_) return;
  report(QVRTC_QULITY_SOURCE_FRAME_RATE,
         quality_value(channel_id_, frame_stat_.get_interval_sum()));
  report(QVRTC_QULITY_SOURCE_VIDEO_BITRATE,
         quality_value(channel_id_, kbps_of_second(video_byte_stat_.get_interval_sum())));
  // No kind carries the audio input bitrate; the interval is only closed.
  audio_byte_stat_.get_interval_sum();
}

QvrtcSourceStats SourceTracker::get_stats() {
  QvrtcSourceStats stats{};
  qvutils::guard<qvutils::mutex> hold(mutex_);
  // The caller tells this result from real zeros by valid, which is still 0 here.
  if (stopped_ || ended_) return stats;
  stats.valid = 1;
  stats.video_input_kb = video_byte_stat_.totoal_sum() / 1000;
  stats.video_input_payload_type = video_payload_type_;
  stats.video_input_frames = frame_stat_.totoal_sample();
  stats.video_input_key_frames = key_frame_count_;
  stats.video_input_packets = video_byte_stat_.totoal_sample();
  stats.audio_input_kb = audio_byte_stat_.totoal_sum() / 1000;
  stats.audio_input_payload_type = audio_payload_type_;
  stats.audio_input_packets = audio_byte_stat_.totoal_sample();
  QVRTC_LOG(5,
            "SourceTracker::get_stats: channel_id: %d, video_input_bytes_kB=%d, "
            "video_input_frame_count=%d, video_input_keyframe_count=%d, "
            "video_input_payload_type=%d, video_input_packet_count=%d, audio_input_bytes_kB=%d, "
            "auido_input_payload_type=%d, audio_input_packet_count=%d",
            channel_id_, stats.video_input_kb, stats.video_input_frames,
            stats.video_input_key_frames, stats.video_input_payload_type, stats.video_input_packets,
            stats.audio_input_kb, stats.audio_input_payload_type, stats.audio_input_packets);
  return stats;
}

}  // namespace qvrtc
