/*
 * Ends the process on a failed check after writing one line to stderr.
 */
#include "libqvrtc/src/neteq/rtc_base/checks.h"

#include <cstdio>
#include <cstdlib>

namespace qvrtc_rtc {

void CheckFailed(const char* function, const char* file, int line, const char* expression) {
  std::fprintf(stderr, "%s, %s:%d: check failed: %s\n", function, file, line, expression);
  // abort() need not flush stdio streams, so this is done first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace qvrtc_rtc
