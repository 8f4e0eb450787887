/*
 * Counts the bytes a channel sends, split by packet kind, and turns them into periodic quality
 * reports, a log line and a snapshot on request. The input methods add to the counters,
 * stats_interval() reads them on the tracker's timer, and get_stats() copies the running totals
 * for a caller. These paths share the counters under mutex_. Loss rates take a shorter way: they
 * are reported as they arrive and are not stored.
 */
#include "libqvrtc/src/send_tracker.h"

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/src/quality_value.h"
#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/rtp_packet.h"
#include "libqvrtc/src/rtp_time.h"

namespace qvrtc {

namespace {
constexpr double kIntervalMs = 500;
// Loudness is dropped from the figures once audio has been silent this long.
constexpr uint32_t kAudioFreshMs = 1000;

}  // namespace

SendTracker::SendTracker(EventLoop* loop, int channel_id)
    : PeriodicTracker(loop, channel_id, kIntervalMs) {}

void SendTracker::reset_audio() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  // Zero means no audio yet, so the reported level falls to 0 at once instead of after the
  // freshness time. total_stat_ is left alone and still includes the audio sent before the reset.
  last_audio_tick_ = 0;
  audio_stat_.reset();
  retrans_audio_stat_.reset();
  fec_audio_stat_.reset();
  audio_level_stat_.reset();
}

void SendTracker::reset_video() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  video_stat_.reset();
  retrans_video_stat_.reset();
  fec_video_stat_.reset();
}

void SendTracker::on_input_packet(const RtpPacket& packet) {
  const auto len = static_cast<unsigned int>(packet.len());
  qvutils::guard<qvutils::mutex> hold(mutex_);
  // Every packet enters the total, but a type without a case below enters nothing else, so the
  // total can exceed the sum of the parts.
  total_stat_.update(len);
  switch (packet.get_qv_type()) {
    case QV_DATA_VIDEO_RTP:
      video_stat_.update(len);
      break;
    case QV_DATA_VIDEO_RTX:
      retrans_video_stat_.update(len);
      break;
    case QV_DATA_VIDEO_FLEXFEC:
      fec_video_stat_.update(len);
      break;
    default:
      break;
  }
}

void SendTracker::on_input_audio_packet(const RtpPacket& packet, int kind) {
  const auto len = static_cast<unsigned int>(packet.len());
  qvutils::guard<qvutils::mutex> hold(mutex_);
  total_stat_.update(len);
  switch (kind) {
    case kAudioMedia: {
      // Only media packets refresh the tick. Retransmissions and FEC say nothing about current
      // loudness and must not keep an old level alive.
      last_audio_tick_ = RtpTime::get_curtick();
      audio_stat_.update(len);
      // The level is -dBov (0 loudest); a missing level counts as silence.
      const int level = packet.get_audio_level();
      // The scale is turned round so that louder is higher: 30 becomes 97 and 127 becomes 0.
      // Values outside 1 to 127 are stored as 0 rather than skipped, so the sample count equals
      // the number of media packets.
      audio_level_stat_.update(level > 0 && level <= 127 ? 127 - level : 0);
      break;
    }
    case kAudioRetransmission:
      retrans_audio_stat_.update(len);
      break;
    case kAudioFec:
      fec_audio_stat_.update(len);
      break;
    default:
      break;
  }
}

void SendTracker::got_lost_rate(float rate) {
  report(QVRTC_QULITY_SEND_LOST_RATE, quality_value_f(channel_id_, rate));
}

void SendTracker::got_audio_lost_rate(float rate) {
  report(QVRTC_QULITY_SEND_AUDIO_LOST_RATE, quality_value_f(channel_id_, rate));
}

// Takes no lock itself; get_stats() calls it with mutex_ held. Audio 999 ms old still gives a
// level, at 1000 ms the result is 0.
uint32_t SendTracker::recent_audio_level(uint32_t now) const {
  if (last_audio_tick_ == 0 || now - last_audio_tick_ >= kAudioFreshMs) return 0;
  return audio_level_stat_.last3();
}

void SendTracker::stats_interval() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  // Checked under the lock, before the tick is counted, so a stopped or ended tracker reports
  // nothing.
  if (stopped_ || ended_) return;
  ++tick_count_;
  const uint32_t level = audio_level_stat_.get_interval_avg();
  const uint32_t now = RtpTime::get_curtick();
  const bool fresh = last_audio_tick_ != 0 && now - last_audio_tick_ < kAudioFreshMs;
  report(QVRTC_QULITY_SEND_AUDIO_LEVEL, quality_value(channel_id_, fresh ? level : 0));
  // Even ticks come 1000 ms apart, matching the one-second span that kbps_of_second() converts. A
  // change of kIntervalMs has to be matched here and in the log spacing below.
  if (tick_count_ % 2 == 0) {
    report(QVRTC_QULITY_SEND_BITRATE,
           quality_value(channel_id_, kbps_of_second(total_stat_.get_interval_sum())));
    report(QVRTC_QULITY_SEND_AUDIO_BITRATE,
           quality_value(channel_id_, kbps_of_second(audio_stat_.get_interval_sum())));
  }
  // Twenty ticks of 500 ms make one line every 10 seconds. The level logged here is last3()
  // without the freshness test, so it can differ from the one reported above.
  if (tick_count_ % 20 == 0) {
    QVRTC_LOG(3,
              "SendTracker::stats_interval: channel_id: %d, send_total_bytes_kB=%d, "
              "send_video_bytes_kB=%d, send_retrans_video_bytes_kB=%d, "
              "send_fec_video_bytes_kB=%d, send_audio_bytes_kB=%d, "
              "send_retrans_audio_bytes_kB=%d, send_fec_audio_bytes_kB=%d, send_audio_level=%d, "
              "send_audio_packet_count=%d",
              channel_id_, total_stat_.totoal_sum() / 1000, video_stat_.totoal_sum() / 1000,
              retrans_video_stat_.totoal_sum() / 1000, fec_video_stat_.totoal_sum() / 1000,
              audio_stat_.totoal_sum() / 1000, retrans_audio_stat_.totoal_sum() / 1000,
              fec_audio_stat_.totoal_sum() / 1000, audio_level_stat_.last3(),
              audio_level_stat_.totoal_sample());
  }
}

QvrtcSendStats SendTracker::get_stats() {
  QvrtcSendStats stats{};
  qvutils::guard<qvutils::mutex> hold(mutex_);
  // The caller gets the zeroed struct, and valid still being 0 tells it apart from a channel that
  // has sent nothing.
  if (stopped_ || ended_) return stats;
  stats.valid = 1;
  // Each figure is cut to whole kilobytes on its own, so the parts need not add up: 1500 bytes of
  // video and 1500 of audio show as 1 and 1, with a total of 3.
  stats.send_total_kb = total_stat_.totoal_sum() / 1000;
  stats.send_video_kb = video_stat_.totoal_sum() / 1000;
  stats.send_video_rtx_kb = retrans_video_stat_.totoal_sum() / 1000;
  stats.send_video_fec_kb = fec_video_stat_.totoal_sum() / 1000;
  stats.send_audio_kb = audio_stat_.totoal_sum() / 1000;
  stats.send_audio_rtx_kb = retrans_audio_stat_.totoal_sum() / 1000;
  stats.send_audio_fec_kb = fec_audio_stat_.totoal_sum() / 1000;
  stats.send_audio_level = recent_audio_level(RtpTime::get_curtick());
  // This is the sum of the turned-round levels, one per media packet; divided by
  // send_audio_packets it gives the mean level.
  stats.send_audio_total_energy = audio_level_stat_.totoal_sum();
  stats.send_audio_packets = audio_level_stat_.totoal_sample();
  QVRTC_LOG(5,
            "SendTracker::get_stats: channel_id: %d, send_total_bytes_kB=%d, "
            "send_video_bytes_kB=%d, send_retrans_video_bytes_kB=%d, send_fec_video_bytes_kB=%d, "
            "send_audio_bytes_kB=%d, send_retrans_audio_bytes_kB=%d, send_fec_audio_bytes_kB=%d, "
            "send_audio_level=%d, send_audio_total_energy=%d, send_audio_packet_count=%d",
            channel_id_, stats.send_total_kb, stats.send_video_kb, stats.send_video_rtx_kb,
            stats.send_video_fec_kb, stats.send_audio_kb, stats.send_audio_rtx_kb,
            stats.send_audio_fec_kb, stats.send_audio_level, stats.send_audio_total_energy,
            stats.send_audio_packets);
  return stats;
}

}  // namespace qvrtc
