/*
 * Moves a calendar time by a signed number of milliseconds and checks whether a caller's time is a
 * real local instant. AddMilliseconds uses plain calendar arithmetic without time zones, whereas
 * IsCalendarTime asks mktime and so depends on the process's time zone. Neither keeps state
 * between calls.
 */
#include "fc_global_time.h"

#include <time.h>

namespace fc {

namespace {

bool Leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int64_t DaysIn(int64_t year, int64_t month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && Leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

void AddMilliseconds(FC_GLOBAL_TIME_STRU* t, int64_t ms) {
  if (t == nullptr) return;
  int64_t year = t->nYear, month = t->nMonth, day = t->nDay;
  // DaysIn indexes its table by month, so the month is forced into 1 to 12 before the first
  // lookup.
  if (month < 1 || month > 12) month = 1;
  if (day < 1) day = 1;
  if (day > DaysIn(year, month)) day = DaysIn(year, month);
  // Time of day in ms, then whole days carried into the date.
  const int64_t kDay = 86400000;
  int64_t clock =
      ((int64_t{t->nHour} * 60 + t->nMinute) * 60 + t->nSecond) * 1000 + t->nMilliSecond + ms;
  int64_t days = clock / kDay;
  clock %= kDay;
  // Division rounds toward zero, so a negative clock borrows a day: -1 ms gives 0 days and -1,
  // then -1 day and 86399999.
  if (clock < 0) {
    clock += kDay;
    days -= 1;
  }
  for (; days > 0; --days) {
    if (++day > DaysIn(year, month)) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
  for (; days < 0; ++days) {
    if (--day < 1) {
      if (--month < 1) {
        month = 12;
        --year;
      }
      day = DaysIn(year, month);
    }
  }
  t->nYear = static_cast<uint16_t>(year);
  t->nMonth = static_cast<uint16_t>(month);
  t->nDay = static_cast<uint16_t>(day);
  t->nHour = static_cast<uint16_t>(clock / 3600000);
  t->nMinute = static_cast<uint16_t>(clock / 60000 % 60);
  t->nSecond = static_cast<uint16_t>(clock / 1000 % 60);
  t->nMilliSecond = static_cast<uint16_t>(clock % 1000);
}

bool IsCalendarTime(const FC_GLOBAL_TIME_STRU& t) {
  if (t.nMilliSecond > 999 || t.nDayOfWeek > 7) return false;
  struct tm tm {};
  tm.tm_year = t.nYear - 1900;
  tm.tm_mon = t.nMonth - 1;
  tm.tm_mday = t.nDay;
  tm.tm_hour = t.nHour;
  tm.tm_min = t.nMinute;
  tm.tm_sec = t.nSecond;
  tm.tm_isdst = -1;
  // mktime normalizes impossible fields instead of refusing them: 30 February comes back in March,
  // which the comparison below catches.
  if (mktime(&tm) == static_cast<time_t>(-1)) return false;
  return tm.tm_year == t.nYear - 1900 && tm.tm_mon == t.nMonth - 1 && tm.tm_mday == t.nDay &&
         tm.tm_hour == t.nHour && tm.tm_min == t.nMinute && tm.tm_sec == t.nSecond;
}

}  // namespace fc
