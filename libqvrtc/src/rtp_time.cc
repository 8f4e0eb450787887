#include "libqvrtc/src/rtp_time.h"

#include <math.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

#include "libqvrtc/network/clock.h"

namespace qvrtc {
namespace {

// Seconds from 1900 (NTP era 0) to 1970 (Unix epoch).
constexpr uint32_t kNtpJan1970 = 2208988800u;
constexpr double kNtpFractionsPerSecond = 4294967296.0;

std::atomic<const Clock*> tick_clock{nullptr};
// Whole seconds from the tick clock's time to the wall clock's, taken when
// the clock was installed.
std::atomic<int64_t> tick_clock_to_wall_s{0};

int64_t wall_clock_us() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t{tv.tv_sec} * 1000000 + tv.tv_usec;
}

}  // namespace

RtpTime::RtpTime(int64_t seconds, uint32_t microseconds) {
  const double fraction = microseconds * 1e-6;
  time_ = seconds >= 0 ? static_cast<double>(seconds) + fraction
                       : -(static_cast<double>(-seconds) + fraction);
}

RtpTime RtpTime::current_time() {
  // Under an installed tick clock the report times move with it: round trips
  // measured through them then agree with the simulated path instead of with
  // how fast the simulation happens to run.
  if (const Clock* clock = tick_clock.load(std::memory_order_acquire)) {
    const int64_t us = clock->now().microseconds_since_epoch() +
                       tick_clock_to_wall_s.load(std::memory_order_relaxed) * 1000000;
    return RtpTime(us / 1000000, static_cast<uint32_t>(us % 1000000));
  }
  const int64_t us = wall_clock_us();
  return RtpTime(us / 1000000, static_cast<uint32_t>(us % 1000000));
}

uint32_t RtpTime::get_millseconds() const {
  const double magnitude = fabs(time_);
  return static_cast<uint32_t>(1000.0 * (magnitude - floor(magnitude)) + 0.5);
}

uint32_t RtpTime::get_microseconds() const {
  const double magnitude = fabs(time_);
  const uint32_t us = static_cast<uint32_t>(1000000.0 * (magnitude - floor(magnitude)) + 0.5);
  return us > 999999 ? 999999 : us;
}

RtpNTPTime RtpTime::get_ntp_time() const {
  // Whole seconds toward minus infinity, so that the fraction is never
  // negative; for the non-negative times of a real clock this is truncation.
  const double whole = floor(time_);
  const uint32_t seconds = static_cast<uint32_t>(static_cast<int64_t>(whole));
  const uint32_t us = static_cast<uint32_t>((time_ - whole) * 1000000.0);
  const uint32_t msw = seconds + kNtpJan1970;
  const uint32_t lsw = static_cast<uint32_t>(us / 1000000.0 * kNtpFractionsPerSecond);
  return RtpNTPTime(msw, lsw);
}

uint32_t RtpTime::get_curtick() {
  const Clock* clock = tick_clock.load(std::memory_order_acquire);
  if (clock == nullptr) clock = MonotonicClock::instance();
  const int64_t us = clock->now().microseconds_since_epoch();
  return static_cast<uint32_t>(static_cast<uint64_t>((us + 200) / 1000));
}

void RtpTime::set_tick_clock(const Clock* clock) {
  if (clock != nullptr) {
    // Whole seconds, so that the fraction of a second stays the clock's own.
    tick_clock_to_wall_s.store(
        (wall_clock_us() - clock->now().microseconds_since_epoch()) / 1000000,
        std::memory_order_relaxed);
  }
  tick_clock.store(clock, std::memory_order_release);
}

int RtpTime::get_date_time(char* buffer, size_t size) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm local;
  const time_t seconds = tv.tv_sec;
  localtime_r(&seconds, &local);
  return snprintf(buffer, size, "%d%02d%02d_%02d-%02d-%02d_%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(tv.tv_usec / 1000));
}

}  // namespace qvrtc
