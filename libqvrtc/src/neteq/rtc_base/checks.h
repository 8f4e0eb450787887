// Fatal checks of the jitter buffer's internal invariants. Valid input never
// reaches them; a failure prints where and what, then aborts.
#ifndef QV_NETEQ_RTC_BASE_CHECKS_H_
#define QV_NETEQ_RTC_BASE_CHECKS_H_

namespace qvrtc_rtc {

[[noreturn]] void CheckFailed(const char* function, const char* file, int line,
                              const char* expression);

}  // namespace qvrtc_rtc

#define QV_NETEQ_CHECK(condition)                                         \
  do {                                                                    \
    if (!(condition)) [[unlikely]] {                                      \
      ::qvrtc_rtc::CheckFailed(__func__, __FILE__, __LINE__, #condition); \
    }                                                                     \
  } while (0)

#endif  // QV_NETEQ_RTC_BASE_CHECKS_H_
