// Ending and restarting the media workers (encoders, the gain stage).
#ifndef MEDIA_SRC_THREAD_END_H_
#define MEDIA_SRC_THREAD_END_H_

#include <mutex>
#include <thread>
#include <utility>

namespace qvmedia_internal {

// Ends a worker thread from its owner's destructor: joined, unless the destructor runs on that
// very thread (its delegate dropped the last reference), which then finishes alone.
inline void JoinOrDetach(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

// Starts `body` on `worker` unless `running` (guarded by `lock`) is up. A worker told to end
// is joined first, outside the lock: it must see the flag down and leave before the flag goes
// up again, or it would run on beside the new one and the next stop's join would never return.
// `raise` runs under the lock with the flag up (the owner's state to reset with it) and may
// refuse the start by returning false, which lowers the flag again. True when a worker started.
template <typename Lockable, typename Raise, typename Body>
bool RestartWorker(Lockable& lock, std::thread& worker, bool& running, Raise&& raise, Body&& body) {
  std::thread old;
  {
    std::lock_guard<Lockable> g(lock);
    if (running) return false;
    old.swap(worker);
  }
  if (old.joinable()) old.join();
  {
    std::lock_guard<Lockable> g(lock);
    if (running) return false;  // another caller started one meanwhile
    running = true;
    if (!raise()) {
      running = false;
      return false;
    }
  }
  worker = std::thread(std::forward<Body>(body));
  return true;
}

}  // namespace qvmedia_internal

#endif  // MEDIA_SRC_THREAD_END_H_
