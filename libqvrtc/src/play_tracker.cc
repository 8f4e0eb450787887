/*
 * Turns playout events of one channel into figures for smoothness, delay and volume. Frames and
 * audio packets add to running totals and to interval statistics; stats_interval() reports from
 * the interval values, get_report() averages the totals over the time since the first frame, and
 * fill() builds the snapshot behind both get_stats() and the summary line. A tick field of 0 means
 * nothing seen yet, so the first event after a reset yields no gap. on_audio_pt() has to supply a
 * clock before on_play_audio() counts anything. One mutex guards the counters, and fill() and
 * record_lag() rely on their caller holding it.
 */
#include "libqvrtc/src/play_tracker.h"

#include <algorithm>

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/src/audio_payload.h"
#include "libqvrtc/src/frame.h"
#include "libqvrtc/src/quality_value.h"
#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/rtp_packet.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/src/unsigned_compare.h"

namespace qvrtc {

namespace {
// stats_interval() counts these steps: 2 make its one-second reports and 20 its summary, so a
// change here shifts both and breaks the per-second meaning of bitrate and frame rate.
constexpr double kIntervalMs = 500;
// Audio counts as idle once no packet came for this long.
constexpr uint32_t kAudioIdleMs = 1000;
// A longer gap between audio packets is a pause of the stream, not playout.
constexpr uint32_t kAudioPauseMs = 10000;
// Shortest gap that may count as an audio freeze.
constexpr uint32_t kAudioFreezeMs = 200;
// Signed, because std::min in set_jitter() needs both arguments of the same type.
constexpr int32_t kMaxJitterMs = 3000;
// Gaps between played frames, ms: short lag from, long lag from, freeze from,
// a pause of the stream from.
constexpr uint32_t kShortLagMs = 150;
constexpr uint32_t kLongLagMs = 250;
constexpr uint32_t kFreezeClassMs = 650;
constexpr uint32_t kVideoPauseMs = 10000;
// 90 kHz video clock: ticks per millisecond.
constexpr uint32_t kVideoTicksPerMs = 90;
}  // namespace

PlayTracker::PlayTracker(EventLoop* loop, int channel_id)
    : PeriodicTracker(loop, channel_id, kIntervalMs) {}

// Zero ticks make the next frame the start of a new measurement, with no gap to the frame before
// the reset. bytes_ runs on, since it counts audio as well as video.
void PlayTracker::reset_video() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  first_play_tick_ = report_tick_ = last_play_tick_ = play_duration_ = 0;
  played_frames_ = played_bytes_ = 0;
  video_freeze_time_ = video_total_time_ = 0;
  short_lag_time_ = long_lag_time_ = freeze_class_time_ = 0;
  frame_rate_ = bitrate_ = short_lag_share_ = long_lag_share_ = freeze_share_ = 0;
  frames_.reset();
  video_delay_.reset();
  freeze_count_.reset();
}

// With the clock back at 0, on_play_audio() ignores packets until on_audio_pt() names a payload
// type again. The zero tick keeps the next packet from being compared with the old sequence
// numbers or arrival time.
void PlayTracker::reset_audio() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  audio_clock_ = 0;
  last_audio_seq_ = 0;
  audio_lost_ = 0;
  last_audio_tick_ = 0;
  audio_total_time_ = 0;
  audio_freeze_time_ = 0;
  audio_packets_.reset();
  audio_delay_.reset();
  audio_level_.reset();
}

// The whole gap goes to one class, not just the part above the threshold: 300 ms adds 300 to the
// long lag. The tests must run from the largest threshold down, or a freeze would end up as a
// short lag.
uint32_t PlayTracker::record_lag(uint32_t now) {
  if (first_play_tick_ == 0) first_play_tick_ = now;
  uint32_t gap = 0;
  if (last_play_tick_ != 0) {
    gap = now - last_play_tick_;
    if (gap >= kVideoPauseMs) {
      gap = 0;
    } else if (gap >= kFreezeClassMs) {
      freeze_class_time_ += gap;
    } else if (gap >= kLongLagMs) {
      long_lag_time_ += gap;
    } else if (gap >= kShortLagMs) {
      short_lag_time_ += gap;
    }
  }
  // Updated after a pause too, so the next gap is measured from the frame that ended it.
  last_play_tick_ = now;
  return gap;
}

void PlayTracker::on_play_frame(const Frame& frame,
                                const std::vector<qvutils::shared_ptr<RtpPacket>>& packets,
                                unsigned relative) {
  const uint32_t now = RtpTime::get_curtick();
  qvutils::guard<qvutils::mutex> hold(mutex_);
  ++played_frames_;
  for (const qvutils::shared_ptr<RtpPacket>& packet : packets) {
    const auto len = static_cast<uint32_t>(packet->len());
    played_bytes_ += len;
    bytes_.update(len);
  }
  // A frame at 90000 against a sender at 99000 is 9000 / 90 = 100 ms late. A frame level with or
  // ahead of the sender gives no sample; the unsigned subtraction would wrap for one ahead.
  if (relative != 0 && frame.timestamp() < relative) {
    video_delay_.update((relative - frame.timestamp()) / kVideoTicksPerMs);
  }
  const uint32_t gap = record_lag(now);
  video_total_time_ += gap;
  // Exactly 650 ms is of the freeze class but not yet a freeze.
  if (gap > kFreezeClassMs) {
    freeze_count_.update(1);
    video_freeze_time_ += gap;
  } else {
    freeze_count_.update(0);
  }
  frames_.update(1);
  QVRTC_LOG(4,
            "PlayTracker::on_play_frame timestamp %u, relative time %u time_diff %u, freeze_time "
            "%u, total_time %u",
            frame.timestamp(), relative, gap, video_freeze_time_, video_total_time_);
}

void PlayTracker::on_audio_in(const RtpPacket& packet) {
  const uint32_t now = RtpTime::get_curtick();
  const int level = packet.get_audio_level();
  const uint16_t seq = packet.seq();
  qvutils::guard<qvutils::mutex> hold(mutex_);
  // Inverts the level: 30 becomes 97 and 127 becomes 0. Anything outside 1 to 127 counts as 0.
  audio_level_.update(level > 0 && level <= 127 ? 127 - level : 0);
  uint16_t lost = 0;
  if (last_audio_tick_ != 0 && latter<uint16_t>(last_audio_seq_, seq)) {
    // The 16-bit cast keeps the count right when sequence numbers wrap: from 65534 to 1 gives 2,
    // for 65535 and 0. The formula holds just for a later packet; a repeated number would give
    // 65535.
    lost = static_cast<uint16_t>(seq - last_audio_seq_ - 1);
    audio_lost_ += lost;
    if (lost != 0) {
      QVRTC_LOG(3, "PlayTracker::on_audio_in: ticks %u, seq %d, lost %d.", last_audio_tick_, seq,
                lost);
    }
  }
  last_audio_seq_ = seq;
  audio_packets_.update(1);
  uint32_t gap = last_audio_tick_ != 0 ? now - last_audio_tick_ : 0;
  last_audio_tick_ = now;
  // Exactly 10000 ms still counts here, whereas record_lag() already drops a video gap of that
  // length.
  if (gap > kAudioPauseMs) gap = 0;
  audio_total_time_ += gap;
  // A gap shorter than the jitter delay counts only if packets were lost. With a jitter of 400, a
  // gap of 300 ms is no freeze without loss, but adds all 300 with it. The cast makes the
  // comparison signed, so a negative jitter is not taken for a huge one.
  if (gap >= kAudioFreezeMs && (static_cast<int64_t>(gap) >= jitter_ || lost != 0)) {
    audio_freeze_time_ += gap;
    QVRTC_LOG(2, "PlayTracker::on_audio_in: freeze tick %u, diff %u, jitter %d, packet seq %d.",
              now, gap, jitter_, seq);
  }
  QVRTC_LOG(4, "PlayTracker::on_audio_in: ticks %u, diff %u, level %d, packet seq %d size %d.", now,
            gap, level, seq, static_cast<int>(packet.payload_len()));
}

void PlayTracker::on_audio_pt(int payload_type) {
  // Checked before the narrowing cast below, which would turn 267 into 11.
  if (payload_type < 0 || payload_type > 127) return;
  const uint32_t clock = audio_clock_of(static_cast<uint8_t>(payload_type));
  // A type without a known clock leaves the previous clock in force.
  if (clock == 0) return;
  qvutils::guard<qvutils::mutex> hold(mutex_);
  audio_clock_ = clock;
}

void PlayTracker::on_play_audio(const RtpPacket& packet, unsigned relative) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  // Guards the divisions below; until the clock is known the packet's bytes are not counted
  // either.
  if (audio_clock_ == 0) return;
  const auto len = static_cast<uint32_t>(packet.len());
  played_bytes_ += len;
  bytes_.update(len);
  // The clock is in ticks per millisecond. At 48, a packet at 91200 is 1900 ms and a sender at
  // 96000 is 2000 ms, a delay of 100.
  const uint32_t packet_ms = packet.timestamp() / audio_clock_;
  const uint32_t relative_ms = relative / audio_clock_;
  if (relative != 0 && packet_ms < relative_ms) audio_delay_.update(relative_ms - packet_ms);
}

// on_audio_in() uses this as its freeze threshold, so the cap means that a gap of 3000 ms counts
// as a freeze even when a longer delay was set.
void PlayTracker::set_jitter(int ms) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  jitter_ = std::min(ms, kMaxJitterMs);
}

// With idle_rule, audio delay and level read 0 once audio has gone quiet, instead of repeating
// their last values. Totals are kept either way.
QvrtcPlayStats PlayTracker::fill(bool idle_rule) const {
  QvrtcPlayStats s{};
  s.valid = 1;
  s.output_kb = bytes_.totoal_sum() / 1000;
  s.output_video_frames = frames_.totoal_sample();
  s.output_video_total_time_ms = video_total_time_;
  s.output_video_delay_ms = video_delay_.last3();
  s.output_video_freeze_count = freeze_count_.totoal_sum();
  s.output_video_freeze_time_ms = video_freeze_time_;
  s.output_audio_frames = audio_packets_.totoal_sum();
  s.output_audio_total_time = audio_total_time_;
  const uint32_t now = RtpTime::get_curtick();
  const bool idle = last_audio_tick_ == 0 || now - last_audio_tick_ >= kAudioIdleMs;
  s.output_audio_delay_ms = idle_rule && idle ? 0 : audio_delay_.last3();
  s.output_audio_level = idle_rule && idle ? 0 : audio_level_.last3();
  s.output_audio_plc_count = audio_lost_;
  s.output_audio_freeze_time = audio_freeze_time_;
  return s;
}

void PlayTracker::stats_interval() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  if (stopped_ || ended_) return;
  ++tick_count_;
  const uint32_t now = RtpTime::get_curtick();
  const uint32_t level = audio_level_.get_interval_avg();
  if (last_audio_tick_ != 0 && now - last_audio_tick_ < kAudioIdleMs) {
    report(QVRTC_QULITY_PLAY_AUDIO_LEVEL, quality_value(channel_id_, level));
  } else {
    report(QVRTC_QULITY_PLAY_AUDIO_LEVEL, quality_value(channel_id_, 0));
    // The next packet then starts afresh: a silence that a step finds to have lasted 1000 ms adds
    // no gap, freeze or loss.
    last_audio_tick_ = 0;
  }
  if (tick_count_ % 2 == 0) {
    report(QVRTC_QULITY_PLAY_BITRATE,
           quality_value(channel_id_, kbps_of_second(bytes_.get_interval_sum())));
    const uint32_t fps = frames_.get_interval_sum();
    QVRTC_LOG(5, "PlayTracker::on_stat_fps: play-channel-%d, play tracker fps %lu", channel_id_,
              static_cast<unsigned long>(fps));
    report(QVRTC_QULITY_PLAY_FRAME_RATE, quality_value(channel_id_, fps));
    report(QVRTC_QULITY_PLAY_DELAY, quality_value(channel_id_, video_delay_.get_interval_avg()));
    report(QVRTC_QULITY_PLAY_AUDIO_DELAY,
           quality_value(channel_id_, audio_delay_.get_interval_avg()));
    report(QVRTC_QULITY_PLAY_LAG, quality_value(channel_id_, freeze_count_.get_interval_sum()));
  }
  if (tick_count_ % 20 == 0 && last_audio_tick_ != 0 &&
      (now - last_audio_tick_ < kAudioIdleMs || now - last_play_tick_ < kAudioIdleMs)) {
    const QvrtcPlayStats s = fill(false);
    QVRTC_LOG(3,
              "PlayTracker::stats_interval: channel_id: %d, output_bytes_kB=(%d), "
              "output_video_frame=(%d), output_video_delay_ms=(%d), "
              "output_video_freeze_count=(%d), output_video_total_time=(%d)ms, "
              "output_video_freeze_time=(%d)ms, output_audio_frame=(%d), "
              "output_audio_total_time(%d), output_audio_delay_ms=(%d), output_audio_level=(%d), "
              "output_audio_plc_count=(%d), output_audio_freeze_time=(%d)",
              channel_id_, s.output_kb, s.output_video_frames, s.output_video_delay_ms,
              s.output_video_freeze_count, s.output_video_total_time_ms,
              s.output_video_freeze_time_ms, s.output_audio_frames, s.output_audio_total_time,
              s.output_audio_delay_ms, s.output_audio_level, s.output_audio_plc_count,
              s.output_audio_freeze_time);
  }
}

void PlayTracker::get_report(QvReport* report) {
  const uint32_t now = RtpTime::get_curtick();
  qvutils::guard<qvutils::mutex> hold(mutex_);
  report_tick_ = now;
  // Leaves the report untouched before the first frame, and avoids dividing by a zero duration.
  if (first_play_tick_ == 0 || first_play_tick_ == now) return;
  play_duration_ = now - first_play_tick_;
  const double duration = play_duration_;
  frame_rate_ = static_cast<float>(played_frames_ * 1000.0 / duration);
  // Bits per millisecond equal kbit/s: 250000 bytes in 4000 ms give 500. Audio bytes are included.
  bitrate_ = static_cast<float>(played_bytes_ * 8.0 / duration);
  // The shares are fractions, not percentages: 600 ms of short lag in 60000 ms is 0.01.
  short_lag_share_ = static_cast<float>(short_lag_time_) / static_cast<float>(play_duration_);
  long_lag_share_ = static_cast<float>(long_lag_time_) / static_cast<float>(play_duration_);
  freeze_share_ = static_cast<float>(freeze_class_time_) / static_cast<float>(play_duration_);
  report->word[0].u = play_duration_ / 1000;
  report->word[14].f = bitrate_;
  report->word[15].f = frame_rate_;
  report->word[17].f = short_lag_share_;
  report->word[18].f = long_lag_share_;
  report->word[19].f = freeze_share_;
}

QvrtcPlayStats PlayTracker::get_stats() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  // Once stopped or ended, the caller gets an empty result without the valid mark that fill()
  // sets.
  if (stopped_ || ended_) return QvrtcPlayStats{};
  const QvrtcPlayStats s = fill(true);
  QVRTC_LOG(5,
            "PlayTracker::get_stats: channel_id: %d, output_bytes_kB=(%d), "
            "output_video_frame=(%d), output_video_delay_ms=(%d), output_video_freeze_count=(%d), "
            "output_video_total_time=(%d)ms, output_video_freeze_time=(%d)ms, "
            "output_audio_frame=(%d), output_audio_total_time(%d), output_audio_delay_ms=(%d), "
            "output_audio_level=(%d), output_audio_plc_count=(%d), output_audio_freeze_time=(%d)",
            channel_id_, s.output_kb, s.output_video_frames, s.output_video_delay_ms,
            s.output_video_freeze_count, s.output_video_total_time_ms,
            s.output_video_freeze_time_ms, s.output_audio_frames, s.output_audio_total_time,
            s.output_audio_delay_ms, s.output_audio_level, s.output_audio_plc_count,
            s.output_audio_freeze_time);
  return s;
}

}  // namespace qvrtc
