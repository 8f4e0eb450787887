// Dates and durations of session descriptions, and the ASCII helpers of the
// session reader.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <initializer_list>

#include "rtp_inspect.h"

namespace qv::inspect {
namespace {

// Turns date and duration text into microseconds and supplies ASCII helpers that ignore the
// locale. The parser tries a short list of formats through the small strptime, which takes its
// numbers from the bounded digit reader. A matched date becomes seconds through the UTC calendar
// arithmetic or the C library's local-time conversion, while a duration is summed directly. A
// fraction and the sign are applied last. No state is kept between calls, but "now", a missing
// date and local times depend on the system clock or time zone.
int Lower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Reads one to `digits` decimal digits in [low, high].
bool ReadNumber(const char** p, int low, int high, int digits, int* out) {
  // Works on a copy, so a failed read leaves the caller's position and value untouched. The digit
  // cap splits undelimited text: 20240315 gives 2024, 03 and 15.
  const char* s = *p;
  int value = 0;
  int n = 0;
  while (n < digits && av_isdigit(static_cast<unsigned char>(*s))) {
    value = value * 10 + (*s++ - '0');
    ++n;
  }
  if (n == 0 || value < low || value > high) return false;
  *out = value;
  *p = s;
  return true;
}

// One second below the limit leaves room for a fraction of up to 999999 microseconds after the
// multiplication.
constexpr int64_t kMaxSeconds = INT64_MAX / 1000000 - 1;

}  // namespace

// A text shorter than the prefix stops at its terminator and fails; the rest pointer is written
// only on a match.
int av_stristart(const char* text, const char* prefix, const char** rest) {
  if (text == nullptr || prefix == nullptr) return 0;
  while (*prefix != '\0' &&
         Lower(static_cast<unsigned char>(*prefix)) == Lower(static_cast<unsigned char>(*text))) {
    ++prefix;
    ++text;
  }
  if (*prefix != '\0') return 0;
  if (rest != nullptr) *rest = text;
  return 1;
}

int av_strcasecmp(const char* a, const char* b) {
  int ca;
  int cb;
  do {
    ca = Lower(static_cast<unsigned char>(*a++));
    cb = Lower(static_cast<unsigned char>(*b++));
  } while (ca != 0 && ca == cb);
  return ca - cb;
}

int av_isdigit(int c) { return c >= '0' && c <= '9'; }

}  // namespace qv::inspect

using qv::inspect::av_isdigit;
using qv::inspect::kMaxSeconds;

extern "C" {

int vek_av_isspace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Fields are stored as they match, so a failure can leave the structure partly filled; callers
// reset it before trying another format.
const char* vek_av_small_strptime(const char* p, const char* format, struct tm* tm) {
  if (p == nullptr || format == nullptr || tm == nullptr) return nullptr;
  for (;;) {
    int c = static_cast<unsigned char>(*format++);
    if (c == '\0') return p;
    if (vek_av_isspace(c)) {
      while (*p != '\0' && vek_av_isspace(static_cast<unsigned char>(*p))) ++p;
      continue;
    }
    if (c != '%') {
      if (*p != c) return nullptr;
      ++p;
      continue;
    }
    c = static_cast<unsigned char>(*format++);
    int value = 0;
    switch (c) {
      case 'H':
        if (!qv::inspect::ReadNumber(&p, 0, 23, 2, &value)) return nullptr;
        tm->tm_hour = value;
        break;
      // Hours of a duration are not bound to one day, so they run to 99.
      case 'J':
        if (!qv::inspect::ReadNumber(&p, 0, 99, 2, &value)) return nullptr;
        tm->tm_hour = value;
        break;
      case 'M':
        if (!qv::inspect::ReadNumber(&p, 0, 59, 2, &value)) return nullptr;
        tm->tm_min = value;
        break;
      case 'S':
        if (!qv::inspect::ReadNumber(&p, 0, 59, 2, &value)) return nullptr;
        tm->tm_sec = value;
        break;
      case 'Y':
        if (!qv::inspect::ReadNumber(&p, 0, 9999, 4, &value)) return nullptr;
        tm->tm_year = value - 1900;
        break;
      case 'm':
        if (!qv::inspect::ReadNumber(&p, 1, 12, 2, &value)) return nullptr;
        tm->tm_mon = value - 1;
        break;
      case 'd':
        if (!qv::inspect::ReadNumber(&p, 1, 31, 2, &value)) return nullptr;
        tm->tm_mday = value;
        break;
      case '%':
        if (*p++ != '%') return nullptr;
        break;
      default:
        return nullptr;
    }
  }
}

int64_t vek_av_timegm(const struct tm* tm) {
  int64_t year = tm->tm_year + 1900LL + tm->tm_mon / 12;
  int64_t month = tm->tm_mon % 12;
  // Division truncates toward zero: month -1 leaves the year unchanged with remainder -1, which
  // becomes December of the year before.
  if (month < 0) {
    month += 12;
    --year;
  }
  month += 1;  // 1 to 12, March-based below
  if (month <= 2) {
    year -= 1;
    month += 12;
  }
  // Counting years from March puts the leap day last. For 1970-01-01 the year is 1969 and the
  // month 13: 719162 + 306 + 1 - 719469 = 0.
  const int64_t days = 365 * year + year / 4 - year / 100 + year / 400 +
                       (153 * (month - 3) + 2) / 5 + tm->tm_mday - 719469;
  return days * 86400 + tm->tm_hour * 3600LL + tm->tm_min * 60LL + tm->tm_sec;
}

int vek_av_parse_time(int64_t* out, const char* text, int duration) {
  if (out == nullptr) return AV_PARSE_TIME_EINVAL;
  *out = INT64_MIN;
  if (text == nullptr) return AV_PARSE_TIME_EINVAL;
  const size_t length = strlen(text);
  const char last = length > 0 ? text[length - 1] : '\0';
  // Decided up front because a missing date needs today's date in the right zone.
  const bool utc = last == 'z' || last == 'Z';
  struct tm dt = {};
  const char* p = text;
  const char* q = nullptr;
  bool negative = false;
  int64_t seconds = 0;

  if (!duration) {
    if (qv::inspect::av_strcasecmp(text, "now") == 0) {
      struct timespec now;
      clock_gettime(CLOCK_REALTIME, &now);  // calendar time is the point here
      *out = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
      return 0;
    }
    for (const char* format : {"%Y-%m-%d", "%Y%m%d"}) {
      dt = {};
      q = vek_av_small_strptime(p, format, &dt);
      if (q != nullptr) break;
    }
    // A bare time gets here even without colons: 101112 reads as year 1011 and month 12, then
    // lacks a day.
    if (q == nullptr) {  // no date: today
      const time_t now = time(nullptr);
      if (utc) {
        gmtime_r(&now, &dt);
      } else {
        localtime_r(&now, &dt);
      }
      q = p;
    }
    p = q;
    if (*p == 'T' || *p == 't' || *p == ' ') ++p;
    // Each time format starts from this copy, so a failed attempt cannot leave its fields behind.
    struct tm date = dt;
    q = nullptr;
    for (const char* format : {"%H:%M:%S", "%H%M%S"}) {
      dt = date;
      q = vek_av_small_strptime(p, format, &dt);
      if (q != nullptr) break;
    }
    if (q == nullptr) return AV_PARSE_TIME_EINVAL;
  } else {
    if (*p == '-') {
      negative = true;
      ++p;
    }
    dt = {};
    q = vek_av_small_strptime(p, "%J:%M:%S", &dt);
    if (q == nullptr) {
      dt = {};
      q = vek_av_small_strptime(p, "%M:%S", &dt);
    }
    // Plain seconds: 90 fails both formats and is read here. 75:00 also arrives here, but stops at
    // the colon and is refused below.
    if (q == nullptr) {
      dt = {};
      q = p;
      if (!av_isdigit(static_cast<unsigned char>(*q))) return AV_PARSE_TIME_EINVAL;
      while (av_isdigit(static_cast<unsigned char>(*q))) {
        seconds = seconds * 10 + (*q++ - '0');
        // Checking after each digit keeps the next multiplication from overflowing.
        if (seconds > kMaxSeconds) return AV_PARSE_TIME_EINVAL;
      }
    }
  }

  int64_t microseconds = 0;
  if (*q == '.') {
    ++q;
    // Digits past the sixth are dropped, not rounded: .5 gives 500000 and .1234567 gives 123456.
    for (int64_t unit = 100000; unit >= 1 && av_isdigit(static_cast<unsigned char>(*q));
         unit /= 10) {
      microseconds += unit * (*q++ - '0');
    }
    while (av_isdigit(static_cast<unsigned char>(*q))) ++q;
  }

  int64_t t;
  if (duration) {
    if (*q != '\0') return AV_PARSE_TIME_EINVAL;
    t = seconds + dt.tm_hour * 3600LL + dt.tm_min * 60LL + dt.tm_sec;
  } else {
    if (*q == 'Z' || *q == 'z') ++q;
    if (*q != '\0') return AV_PARSE_TIME_EINVAL;
    if (utc) {
      t = vek_av_timegm(&dt);
    } else {
      // A negative value lets mktime work out whether daylight saving applies.
      dt.tm_isdst = -1;
      t = mktime(&dt);
    }
  }
  if (t > kMaxSeconds || t < -kMaxSeconds) return AV_PARSE_TIME_EINVAL;
  t = t * 1000000 + microseconds;
  *out = negative ? -t : t;
  return 0;
}

}  // extern "C"
