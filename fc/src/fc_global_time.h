// The wall-clock time that a recording's key frames carry: a calendar time
// advanced by the time stamps between them.
#ifndef QV_FC_SRC_FC_GLOBAL_TIME_H_
#define QV_FC_SRC_FC_GLOBAL_TIME_H_

#include <stdint.h>

#include "fc_api.h"

namespace fc {

// Adds `ms` (negative: goes back) and keeps every field in its Gregorian
// range. The day of the week is left as it is.
void AddMilliseconds(FC_GLOBAL_TIME_STRU* t, int64_t ms);

// A real calendar instant of local time, millisecond at most 999 and day of
// the week at most 7.
bool IsCalendarTime(const FC_GLOBAL_TIME_STRU& t);

}  // namespace fc

#endif  // QV_FC_SRC_FC_GLOBAL_TIME_H_
