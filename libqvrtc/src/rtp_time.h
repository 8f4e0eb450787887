// Time helpers of the transport.
//
// get_curtick() is the 32-bit millisecond tick behind every timing decision
// of the transport; it comes from the runtime's monotonic clock, so a step of
// the wall clock never stretches or reverses an interval. Ticks wrap about
// every 49.7 days: take their differences in 32-bit unsigned arithmetic.
//
// RtpTime holds wall-clock seconds for the calendar-bound uses: NTP fields of
// RTCP reports and the date text of dump-file names.
#ifndef LIBQVRTC_SRC_RTP_TIME_H_
#define LIBQVRTC_SRC_RTP_TIME_H_

#include <stddef.h>
#include <stdint.h>

namespace qvrtc {

class Clock;

// An NTP time stamp: seconds since 1900 and the fraction in units of 2^-32 s.
class RtpNTPTime {
 public:
  RtpNTPTime(uint32_t msw, uint32_t lsw) : msw_(msw), lsw_(lsw) {}
  uint32_t get_msw() const { return msw_; }
  uint32_t get_lsw() const { return lsw_; }

 private:
  uint32_t msw_;
  uint32_t lsw_;
};

class RtpTime {
 public:
  explicit RtpTime(double seconds) : time_(seconds) {}
  // seconds + microseconds; with negative seconds the microseconds extend the
  // time away from zero: (-2, 500000) is -2.5 s.
  RtpTime(int64_t seconds, uint32_t microseconds);

  // The wall clock now; under an installed tick clock, that clock's time
  // shifted by the whole seconds it was behind the wall clock when installed.
  static RtpTime current_time();

  double get_double() const { return time_; }
  // The fraction of the absolute value, rounded: 0 to 1000.
  uint32_t get_millseconds() const;
  // The fraction of the absolute value, rounded, at most 999999.
  uint32_t get_microseconds() const;
  // Seconds since 1900 (modulo 2^32) and the fraction of the second.
  RtpNTPTime get_ntp_time() const;

  // Milliseconds of the tick clock, counted from each millisecond's 800th
  // microsecond on. Any thread.
  static uint32_t get_curtick();
  // Tests and simulators drive the tick, and the report times of
  // current_time(), with a clock of their own (usually the ManualClock they
  // give their event loop); null restores the runtime's monotonic clock and
  // the wall clock. The clock must outlive its use.
  static void set_tick_clock(const Clock* clock);

  // The local time as "20240115_09-30-05_007" into buffer; returns what
  // snprintf returns.
  static int get_date_time(char* buffer, size_t size);

 private:
  double time_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_RTP_TIME_H_
