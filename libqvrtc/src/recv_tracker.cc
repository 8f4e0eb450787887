/*
 * Collects the receive counters and latest quality values of one channel and turns them into
 * periodic reports and snapshots. The update calls write the fields under mutex_, and fill()
 * converts them to the units of QvrtcRecvStats for both the timed summary and get_stats(). Bytes
 * are counted twice per medium: the bitrates come from the counters of all arrivals, the packet
 * counts from the recv_real_ counters. Once stopped_ or ended_ is set, the timed pass reports
 * nothing and get_stats() returns a zeroed result, while the update calls go on storing.
 */
#include "libqvrtc/src/recv_tracker.h"

#include <algorithm>

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/src/frame.h"
#include "libqvrtc/src/quality_value.h"
#include "libqvrtc/src/qv_log.h"

namespace qvrtc {

namespace {
constexpr double kIntervalMs = 1000;
constexpr uint32_t kSummaryPasses = 10;
}  // namespace

RecvTracker::RecvTracker(EventLoop* loop, int channel_id)
    : PeriodicTracker(loop, channel_id, kIntervalMs) {}

// One lock spans the whole reset, so a concurrent get_stats() sees either the old video values or
// the cleared ones, not a mix. pass_count_ is left alone, which keeps the summary rhythm.
void RecvTracker::reset_video() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  video_key_frames_ = 0;
  video_lost_rate_ = 0;
  video_uncompensate_lost_ = 0;
  video_jitter_ = 0;
  video_bytes_.reset();
  real_video_bytes_.reset();
  video_frames_.reset();
}

void RecvTracker::reset_audio() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  audio_lost_rate_ = 0;
  audio_uncompensate_lost_ = 0;
  audio_jitter_ = 0;
  audio_bytes_.reset();
  real_audio_bytes_.reset();
}

void RecvTracker::recv_video_packet(unsigned len) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  video_bytes_.update(len);
}

void RecvTracker::recv_audio_packet(unsigned len) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  audio_bytes_.update(len);
}

void RecvTracker::recv_real_video_packet(unsigned len) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  real_video_bytes_.update(len);
}

void RecvTracker::recv_real_audio_packet(unsigned len) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  real_audio_bytes_.update(len);
}

void RecvTracker::recv_video_frame(const Frame& frame) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  // Adds 1 per frame, so the total sum that fill() reads is a frame count and not a byte count.
  video_frames_.update(1);
  if (frame.key_frame()) ++video_key_frames_;
}

void RecvTracker::update_video_lost_rate(float rate) {
  // The report is sent before the lock is taken; mutex_ covers just the store that fill() reads
  // later.
  report(QVRTC_QULITY_RECV_LOST_RATE, quality_value_f(channel_id_, rate));
  qvutils::guard<qvutils::mutex> hold(mutex_);
  video_lost_rate_ = rate;
}

void RecvTracker::update_audio_lost_rate(float rate) {
  report(QVRTC_QULITY_RECV_AUDIO_LOST_RATE, quality_value_f(channel_id_, rate));
  qvutils::guard<qvutils::mutex> hold(mutex_);
  audio_lost_rate_ = rate;
}

void RecvTracker::update_rtt(int rtt_ms) {
  report(QVRTC_QULITY_RECV_RTT, quality_value(channel_id_, static_cast<uint32_t>(rtt_ms)));
  qvutils::guard<qvutils::mutex> hold(mutex_);
  rtt_ = rtt_ms;
}

void RecvTracker::update_video_jitter(int jitter) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  video_jitter_ = static_cast<uint32_t>(jitter);
}

void RecvTracker::update_audio_jitter(int jitter) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  audio_jitter_ = static_cast<uint32_t>(jitter);
}

// The fraction comes from the peer's report as any 32-bit word: held within
// 0 to 255, so that the percentage it becomes cannot overflow.
void RecvTracker::update_video_uncompensate_lost(int lost) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  // 300 is stored as 255; a word with its top bit set arrives as a negative int and is stored as
  // 0.
  video_uncompensate_lost_ = std::clamp(lost, 0, 255);
}

void RecvTracker::update_audio_uncompensate_lost(int lost) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  audio_uncompensate_lost_ = std::clamp(lost, 0, 255);
}

// Takes no lock itself: both callers already hold mutex_, which makes the fields of one result
// belong together.
QvrtcRecvStats RecvTracker::fill() const {
  QvrtcRecvStats s{};
  s.valid = 1;
  s.rtt = static_cast<uint32_t>(rtt_);
  // Units of 1000 bytes, rounded down: 2999 bytes give 2, and anything below 1000 gives 0.
  s.recv_video_kb = video_bytes_.totoal_sum() / 1000;
  s.recv_real_video_kb = real_video_bytes_.totoal_sum() / 1000;
  s.recv_video_packets = real_video_bytes_.totoal_sample();
  s.video_lost_rate_percent = percent_of_rate(video_lost_rate_);
  // Turns 1/256 units into a whole percent, rounded down: 64 gives 6400 / 256 = 25, and the
  // largest stored value, 255, gives 99. The multiplication must come before the division, or
  // every value would end up 0.
  s.video_uncompensated_lost_rate_percent =
      static_cast<uint32_t>(video_uncompensate_lost_ * 100 / 256);
  s.recv_video_frames = video_frames_.totoal_sum();
  s.recv_video_key_frames = static_cast<uint32_t>(video_key_frames_);
  s.video_jitter = video_jitter_;
  s.recv_audio_kb = audio_bytes_.totoal_sum() / 1000;
  s.recv_real_audio_kb = real_audio_bytes_.totoal_sum() / 1000;
  s.recv_audio_packets = real_audio_bytes_.totoal_sample();
  s.audio_lost_rate_percent = percent_of_rate(audio_lost_rate_);
  s.audio_uncompensated_lost_rate_percent =
      static_cast<uint32_t>(audio_uncompensate_lost_ * 100 / 256);
  s.audio_jitter = audio_jitter_;
  return s;
}

void RecvTracker::stats_interval() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  // Checked under the lock and before pass_count_ moves, so a pass after the stop neither reports
  // nor counts towards the summary.
  if (stopped_ || ended_) return;
  report(QVRTC_QULITY_RECV_BITRATE,
         quality_value(channel_id_, kbps_of_second(video_bytes_.get_interval_sum())));
  report(QVRTC_QULITY_RECV_AUDIO_BITRATE,
         quality_value(channel_id_, kbps_of_second(audio_bytes_.get_interval_sum())));
  // The increment comes first, so the first summary is written on pass 10, not on the first pass.
  if (++pass_count_ % kSummaryPasses != 0) return;
  const QvrtcRecvStats s = fill();
  QVRTC_LOG(3,
            "RecvTracker::stats_interval: channel_id: %d, rtt=%d, recv_video_bytes_kB=%d, "
            "recv_video_frame=%d, recv_video_keyframe=%d, "
            "recv_video_uncompensate_packet_lostrate_percent=%d%%, "
            "recv_video_packet_lostrate_percent=%d%%, recv_video_jitter=%d, "
            "recv_audio_bytes_kB=%d, recv_audio_packet_count=%d, "
            "recv_audio_uncompensate_packet_lostrate_percent=%d%%, "
            "recv_audio_packet_lostrate_percent=%d%%, recv_audio_jitter=%d",
            channel_id_, s.rtt, s.recv_video_kb, s.recv_video_frames, s.recv_video_key_frames,
            s.video_uncompensated_lost_rate_percent, s.video_lost_rate_percent, s.video_jitter,
            s.recv_audio_kb, s.recv_audio_packets, s.audio_uncompensated_lost_rate_percent,
            s.audio_lost_rate_percent, s.audio_jitter);
}

QvrtcRecvStats RecvTracker::get_stats() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  // The empty result has valid at 0, whereas fill() sets it to 1; that tells a stopped channel
  // from a live one that has received nothing yet.
  if (stopped_ || ended_) return QvrtcRecvStats{};
  const QvrtcRecvStats s = fill();
  QVRTC_LOG(5,
            "RecvTracker::get_stats: channel_id: %d, rtt=%d, recv_video_bytes_kB=%d, "
            "recv_real_video_bytes_kB=%d, recv_video_packet_count=%d, recv_video_frame=%d, "
            "recv_video_keyframe=%d, recv_video_uncompensate_packet_lostrate_percent=%d%%, "
            "recv_video_packet_lostrate_percent=%d%%, recv_video_jitter=%d, "
            "recv_audio_bytes_kB=%d, recv_real_audio_bytes_kB=%d, recv_audio_packet_count=%d, "
            "recv_audio_uncompensate_packet_lostrate_percent=%d%%, "
            "recv_audio_packet_lostrate_percent=%d%%, recv_audio_jitter=%d",
            channel_id_, s.rtt, s.recv_video_kb, s.recv_real_video_kb, s.recv_video_packets,
            s.recv_video_frames, s.recv_video_key_frames, s.video_uncompensated_lost_rate_percent,
            s.video_lost_rate_percent, s.video_jitter, s.recv_audio_kb, s.recv_real_audio_kb,
            s.recv_audio_packets, s.audio_uncompensated_lost_rate_percent,
            s.audio_lost_rate_percent, s.audio_jitter);
  return s;
}

}  // namespace qvrtc
