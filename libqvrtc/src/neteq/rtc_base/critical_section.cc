/*
 * Wraps a recursive pthread mutex: a thread may lock again what it already holds, and each Enter
 * needs its own Leave, which CritScope supplies from its destructor.
 */
#include "libqvrtc/src/neteq/rtc_base/critical_section.h"

namespace qvrtc_rtc {

CriticalSection::CriticalSection() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr);
  // The initialised mutex no longer depends on the attribute object.
  pthread_mutexattr_destroy(&attr);
}

CriticalSection::~CriticalSection() { pthread_mutex_destroy(&mutex_); }

void CriticalSection::Enter() const { pthread_mutex_lock(&mutex_); }

void CriticalSection::Leave() const { pthread_mutex_unlock(&mutex_); }

CritScope::CritScope(const CriticalSection* cs) : cs_(cs) { cs_->Enter(); }

CritScope::~CritScope() { cs_->Leave(); }

}  // namespace qvrtc_rtc
