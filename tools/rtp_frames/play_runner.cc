/*
 * Replays RTP packets through a receive channel and its attached play channel on a manual clock.
 * TimestampPacer turns RTP timestamps into arrival times; PlayRunner::add moves the clock to that
 * time, hands the packet in and syncs the loop. Output comes back through on_output, which stamps
 * it with simulated time and stores it under the mutex that video() and audio() also take.
 */
#include "tools/rtp_frames/play_runner.h"

#include <algorithm>

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/src/audio_payload.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/rtp_time.h"
#include "qvutils/callback.h"

namespace rtp_frames {

namespace {
constexpr int kVideo = QV_DATA_VIDEO_RTP;
constexpr int kAudio = QV_DATA_AUDIO_RTP;
constexpr uint32_t kVideoTicksPerMs = 90;
// A timestamp jump of a stream counts as at most this much time.
constexpr double kMaxStepMs = 1000;
constexpr size_t kRtpHeaderBytes = 12;

uint8_t PayloadTypeOf(const uint8_t* data) { return data[1] & 0x7F; }
uint32_t TimestampOf(const uint8_t* data) {
  return uint32_t{data[4]} << 24 | uint32_t{data[5]} << 16 | uint32_t{data[6]} << 8 | data[7];
}
}  // namespace

int MediaKindOf(const uint8_t* data, size_t len) {
  // The length is tested first because the payload type and timestamp are read from fixed header
  // offsets; the top two bits must hold RTP version 2.
  if (len < kRtpHeaderBytes || (data[0] >> 6) != 2) return -1;
  const uint8_t pt = PayloadTypeOf(data);
  if (pt == 96 || pt == 97) return kVideo;
  return qvrtc::audio_clock_of(pt) != 0 ? kAudio : -1;
}

double TimestampPacer::arrival(const uint8_t* data, size_t len) {
  const int kind = MediaKindOf(data, len);
  if (kind < 0) return last_ms_;
  const uint32_t ts = TimestampOf(data);
  auto [it, fresh] = streams_.try_emplace(kind);
  Stream& stream = it->second;
  if (fresh) {
    stream.last_timestamp = ts;
    stream.time_ms = last_ms_;
  }
  const uint32_t ticks_per_ms =
      kind == kVideo ? kVideoTicksPerMs : qvrtc::audio_clock_of(PayloadTypeOf(data));
  // The signed difference survives wraparound: from 0xFFFFFFF0 to 0x10 is +32. A step of zero or
  // less leaves last_timestamp alone, so a reordered packet does not make the next one count time
  // twice. For video, 3000 ticks add 33.3 ms.
  const auto step = static_cast<int32_t>(ts - stream.last_timestamp);
  if (step > 0) {
    stream.time_ms += std::min(kMaxStepMs, static_cast<double>(step) / ticks_per_ms);
    stream.last_timestamp = ts;
  }
  // Both streams share this maximum, so a stream that lags behind the other cannot move arrival
  // times backwards.
  last_ms_ = std::max(last_ms_, stream.time_ms);
  return last_ms_;
}

PlayRunner::PlayRunner() {
  qvrtc::EventLoop* loop = qvrtc::main_loop();
  // The clocks are installed before the channels exist, so that channel setup already runs on
  // simulated time.
  loop->set_clock(&clock_);
  qvrtc::RtpTime::set_tick_clock(&clock_);
  qvrtc_open_jitter_buffer(1);
  recv_ = qvrtc_create_recv_channel(&PlayRunner::on_output, this);
  play_ = qvrtc_create_play_channel(&PlayRunner::on_output, this);
  qvrtc_attach(recv_, play_);
  sync();
}

PlayRunner::~PlayRunner() {
  // The sync after destruction lets the loop run posted work while this object and its clock still
  // exist; only then is the real clock put back.
  qvrtc_destroy_channel(recv_);
  qvrtc_destroy_channel(play_);
  sync();
  // The runtime outlives this clock.
  qvrtc::main_loop()->set_clock(qvrtc::MonotonicClock::instance());
  qvrtc::RtpTime::set_tick_clock(nullptr);
}

int PlayRunner::on_output(QvDataType type, const char* data, int length, void* user) {
  auto* self = static_cast<PlayRunner*>(user);
  if (type != QV_DATA_VIDEO_RTP && type != QV_DATA_AUDIO_RTP) return length;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  std::lock_guard<std::mutex> lock(self->mutex_);
  (type == QV_DATA_VIDEO_RTP ? self->video_ : self->audio_)
      .push_back({self->now_ms(), std::vector<uint8_t>(bytes, bytes + length)});
  return length;
}

void PlayRunner::sync() { qvrtc::main_loop()->sync(); }

double PlayRunner::now_ms() const {
  return (clock_.now().microseconds_since_epoch() - start_us_) / 1000.0;
}

void PlayRunner::run_until(double ms) {
  // Syncing after each step of at most 1 ms runs timers near their due time instead of in one late
  // batch. A target already passed does nothing.
  for (double now = now_ms(); now < ms; now = now_ms()) {
    clock_.advance_ms(std::min(1.0, ms - now));
    sync();
  }
}

void PlayRunner::finish(double ms) { run_until(now_ms() + ms); }

bool PlayRunner::add(const uint8_t* data, size_t len, double arrival_ms) {
  // Time moves on before the packet is classified, so even a refused packet advances the clock.
  run_until(arrival_ms);
  const int kind = MediaKindOf(data, len);
  if (kind < 0) return false;
  const bool taken =
      qvrtc_input_data(recv_, static_cast<QvDataType>(kind), reinterpret_cast<const char*>(data),
                       static_cast<int>(len)) == 0;
  sync();
  return taken;
}

std::vector<PlayRunner::Output> PlayRunner::video() {
  std::lock_guard<std::mutex> lock(mutex_);
  return video_;
}

std::vector<PlayRunner::Output> PlayRunner::audio() {
  std::lock_guard<std::mutex> lock(mutex_);
  return audio_;
}

}  // namespace rtp_frames
