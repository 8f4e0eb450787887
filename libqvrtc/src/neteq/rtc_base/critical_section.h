// The jitter buffer's own lock: a recursive POSIX mutex and its scope guard.
#ifndef QV_NETEQ_RTC_BASE_CRITICAL_SECTION_H_
#define QV_NETEQ_RTC_BASE_CRITICAL_SECTION_H_

#include <pthread.h>

namespace qvrtc_rtc {

class CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() const;
  void Leave() const;

 private:
  mutable pthread_mutex_t mutex_;
};

class CritScope {
 public:
  explicit CritScope(const CriticalSection* cs);
  ~CritScope();
  CritScope(const CritScope&) = delete;
  CritScope& operator=(const CritScope&) = delete;

 private:
  const CriticalSection* const cs_;
};

}  // namespace qvrtc_rtc

#endif  // QV_NETEQ_RTC_BASE_CRITICAL_SECTION_H_
