// The wall-clock time of key frames: calendar arithmetic and the checks of
// FC_SetGlobalTime.
#include "fc_global_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "fc_api.h"

namespace {

// Fields go in by position, and the 0 after the month is nDayOfWeek, which comes before the day.
// Nothing is range-checked here, so impossible dates such as 31 February can be built for the
// refusal cases.
FC_GLOBAL_TIME_STRU At(int y, int mo, int d, int h, int mi, int s, int ms) {
  return FC_GLOBAL_TIME_STRU{
      static_cast<uint16_t>(y), static_cast<uint16_t>(mo), 0,
      static_cast<uint16_t>(d), static_cast<uint16_t>(h),  static_cast<uint16_t>(mi),
      static_cast<uint16_t>(s), static_cast<uint16_t>(ms)};
}

// Leaves nDayOfWeek out of the comparison, so a weekday that differs does not fail a calendar
// case.
bool Same(const FC_GLOBAL_TIME_STRU& a, const FC_GLOBAL_TIME_STRU& b) {
  return a.nYear == b.nYear && a.nMonth == b.nMonth && a.nDay == b.nDay && a.nHour == b.nHour &&
         a.nMinute == b.nMinute && a.nSecond == b.nSecond && a.nMilliSecond == b.nMilliSecond;
}

TEST(FcGlobalTime, MillisecondsCarryThroughTheCalendar) {
  // The type must be 64 bits wide: 40 * kDay is 3456000000, more than a 32-bit int holds.
  const int64_t kDay = 86400000;
  struct Case {
    FC_GLOBAL_TIME_STRU from;
    int64_t ms;
    FC_GLOBAL_TIME_STRU to;
  };
  // February is tried under each leap rule: 2024 has a 29th, 2023 has none, 2100 has none as a
  // century, and 2000 has one because 400 divides it. Steps of -1 ms borrow back through the same
  // boundaries. The 40-day case crosses a whole month: 31 days reach 1 February, 9 more reach the
  // 10th, and 3600000 ms add the hour.
  const Case cases[] = {
      {At(2024, 5, 17, 23, 59, 59, 900), 200, At(2024, 5, 18, 0, 0, 0, 100)},
      {At(2023, 2, 28, 12, 0, 0, 0), kDay, At(2023, 3, 1, 12, 0, 0, 0)},
      {At(2024, 2, 28, 12, 0, 0, 0), kDay, At(2024, 2, 29, 12, 0, 0, 0)},
      {At(2100, 2, 28, 12, 0, 0, 0), kDay, At(2100, 3, 1, 12, 0, 0, 0)},
      {At(2000, 2, 28, 12, 0, 0, 0), kDay, At(2000, 2, 29, 12, 0, 0, 0)},
      {At(2023, 12, 31, 23, 59, 59, 999), 1, At(2024, 1, 1, 0, 0, 0, 0)},
      {At(2024, 4, 30, 10, 0, 0, 0), kDay, At(2024, 5, 1, 10, 0, 0, 0)},
      {At(2024, 3, 1, 0, 0, 0, 0), -1, At(2024, 2, 29, 23, 59, 59, 999)},
      {At(2100, 3, 1, 0, 0, 0, 0), -1, At(2100, 2, 28, 23, 59, 59, 999)},
      {At(2024, 1, 1, 0, 0, 0, 0), -1, At(2023, 12, 31, 23, 59, 59, 999)},
      {At(2024, 1, 1, 0, 0, 0, 40), 40 * kDay + 3600000, At(2024, 2, 10, 1, 0, 0, 40)},
      {At(2024, 6, 1, 8, 30, 0, 0), 0, At(2024, 6, 1, 8, 30, 0, 0)},
  };
  for (const Case& c : cases) {
    // The sum is made in place, so a copy keeps c.from intact for the failure message.
    FC_GLOBAL_TIME_STRU t = c.from;
    fc::AddMilliseconds(&t, c.ms);
    EXPECT_TRUE(Same(t, c.to)) << c.from.nYear << "-" << c.from.nMonth << "-" << c.from.nDay
                               << " + " << c.ms << " gave " << t.nYear << "-" << t.nMonth << "-"
                               << t.nDay << " " << t.nHour << ":" << t.nMinute << ":" << t.nSecond
                               << "." << t.nMilliSecond;
  }
}

TEST(FcGlobalTime, SetGlobalTimeTakesOnlyRealInstants) {
  // The zone is process-wide, and tzset makes the C library take it up. With UTC the results do
  // not depend on the machine's own zone, where a daylight-saving change could skip an hour.
  setenv("TZ", "UTC", 1);
  tzset();
  void* h = FC_CreateHandle();
  ASSERT_NE(h, nullptr);
  // The same instant is accepted in the first row below, so the weekday of 8 is the one ground for
  // refusing it.
  FC_GLOBAL_TIME_STRU weekday = At(2024, 2, 29, 23, 59, 59, 999);
  weekday.nDayOfWeek = 8;
  struct Case {
    FC_GLOBAL_TIME_STRU time;
    unsigned flag;
    uint32_t result;
  };
  // Hour 24, minute 60 and millisecond 1000 each lie one past the last valid value, and flag 2 one
  // past the accepted 0 and 1.
  const Case cases[] = {
      {At(2024, 2, 29, 23, 59, 59, 999), 1, FC_OK},
      {At(2024, 2, 29, 0, 0, 0, 0), 0, FC_OK},
      {At(2023, 2, 29, 0, 0, 0, 0), 0, FC_E_PARAMETER},
      {At(2024, 2, 31, 0, 0, 0, 0), 0, FC_E_PARAMETER},
      {At(2024, 13, 1, 0, 0, 0, 0), 0, FC_E_PARAMETER},
      {At(2024, 1, 1, 24, 0, 0, 0), 0, FC_E_PARAMETER},
      {At(2024, 1, 1, 0, 60, 0, 0), 0, FC_E_PARAMETER},
      {At(2024, 1, 1, 0, 0, 0, 1000), 0, FC_E_PARAMETER},
      {weekday, 0, FC_E_PARAMETER},
      {At(2024, 1, 1, 0, 0, 0, 0), 2, FC_E_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FC_SetGlobalTime(h, &c.time, c.flag), c.result)
        << c.time.nYear << "-" << c.time.nMonth << "-" << c.time.nDay << " " << c.time.nHour << ":"
        << c.time.nMinute << " ms " << c.time.nMilliSecond << " flag " << c.flag;
  }
  // With a live handle a null time is a parameter error; a null handle has its own code, as the
  // reset below shows.
  EXPECT_EQ(FC_SetGlobalTime(h, nullptr, 0), FC_E_PARAMETER);
  EXPECT_EQ(FC_ReSetTimeStamp(h), FC_OK);
  EXPECT_EQ(FC_ReSetTimeStamp(nullptr), FC_E_HANDLE);
  EXPECT_EQ(FC_DestroyHandle(h), FC_OK);
}

}  // namespace
