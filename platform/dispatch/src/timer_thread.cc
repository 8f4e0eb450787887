/*
 * Runs callbacks at host-clock deadlines on one detached thread. Schedule and Cancel edit two maps
 * under one mutex: one ordered by deadline for the loop, the other leading from id to deadline so
 * that Cancel can rebuild the key. The loop sleeps until the earliest deadline, then takes that
 * entry out and runs it.
 */
#include "timer_thread.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/host_clock.h"

namespace platform::dispatch_internal {

namespace {

class TimerThread {
 public:
  static TimerThread& Get() {
    // Never destroyed: timers may still be set while other statics go away at exit.
    static TimerThread* t = new TimerThread();
    return *t;
  }

  uint64_t Schedule(int64_t deadline, std::function<void()> cb) {
    std::lock_guard<std::mutex> g(mutex_);
    const uint64_t id = ++next_id_;
    // The id breaks ties: entries 1 and 2, both due at 500, keep separate keys and run in that
    // order.
    entries_.emplace(std::make_pair(deadline, id), std::move(cb));
    ids_.emplace(id, deadline);
    cv_.notify_one();
    return id;
  }

  bool Cancel(uint64_t id) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = ids_.find(id);
    // Also the case for an entry already taken out, whose callback may still be running.
    if (it == ids_.end()) return false;
    entries_.erase(std::make_pair(it->second, id));
    ids_.erase(it);
    return true;
  }

 private:
  TimerThread() : thread_([this] { Loop(); }) { thread_.detach(); }

  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (entries_.empty()) {
        // A test clock needs no wake-up here: a new entry notifies.
        cv_.wait(lock);
        continue;
      }
      const int64_t due = entries_.begin()->first.first;
      if (HostTimeNs() < due) {
        WaitUntilHostTime(cv_, lock, due, [&] {
          return entries_.empty() || entries_.begin()->first.first != due || HostTimeNs() >= due;
        });
        continue;
      }
      auto node = entries_.extract(entries_.begin());
      ids_.erase(node.key().second);
      // A callback may schedule again, as a repeating DispatchTimer does, and that locks this
      // mutex.
      lock.unlock();
      node.mapped()();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::pair<int64_t, uint64_t>, std::function<void()>> entries_;
  std::map<uint64_t, int64_t> ids_;
  uint64_t next_id_ = 0;
  // Declared last, because its initializer starts the loop, which needs the members above already
  // built.
  std::thread thread_;
};

}  // namespace

uint64_t ScheduleAt(int64_t deadline_ns, std::function<void()> callback) {
  return TimerThread::Get().Schedule(deadline_ns, std::move(callback));
}

bool CancelScheduled(uint64_t id) { return TimerThread::Get().Cancel(id); }

}  // namespace platform::dispatch_internal
