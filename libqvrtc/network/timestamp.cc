/*
 * Reads the monotonic clock in whole microseconds: 2 s and 3999 ns give 2000003.
 */
#include "libqvrtc/network/timestamp.h"

#include <time.h>

namespace qvrtc {

Timestamp Timestamp::now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Timestamp(int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000);
}

}  // namespace qvrtc
