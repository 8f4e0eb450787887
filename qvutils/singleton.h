// Lazily created process-wide object: `class Foo : public qvutils::singleton<Foo>`
// and `qvutils::singleton<Foo>::instance()`. The instance is never destroyed, so
// threads that outlive main (loop and log threads) never meet a freed object.
#ifndef QVUTILS_SINGLETON_H_
#define QVUTILS_SINGLETON_H_

#include <atomic>

#include "qvutils/mutex.h"

namespace qvutils {

template <class T>
class singleton {
 public:
  // Creates T with its default constructor on first call. If the allocation
  // or T's constructor throws, the exception passes to the caller, nothing is
  // stored, and the next call tries again.
  static T* instance() {
    T* p = instance_.load(std::memory_order_acquire);
    if (p != nullptr) return p;
    guard<mutex> hold(lock());
    p = instance_.load(std::memory_order_relaxed);
    if (p == nullptr) {
      p = new T();
      instance_.store(p, std::memory_order_release);
    }
    return p;
  }

 protected:
  singleton() = default;
  virtual ~singleton() = default;

 private:
  // Made on first use, so that it exists before any static initializer of
  // another file can call instance(), and never destroyed, so that a thread
  // outliving main may still make its first instance().
  static mutex& lock() {
    static mutex* creation_lock = new mutex();
    return *creation_lock;
  }

  static inline std::atomic<T*> instance_{nullptr};
};

}  // namespace qvutils

#endif  // QVUTILS_SINGLETON_H_
