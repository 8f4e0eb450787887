#include "platform/dispatch_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host_clock.h"
#include "timer_thread.h"

namespace platform {

namespace dispatch_internal {

// The work list of one queue and the threads (or the host) that drain it.
struct Core {
  std::string label;
  bool concurrent = false;
  std::mutex mutex;
  std::condition_variable cv;
  // Items from `head` on wait; the storage is handed back and forth, so it is reused.
  std::vector<DispatchQueue::Work> work;
  size_t head = 0;
  int idle_waiters = 0;       // workers asleep in cv.wait
  bool wake_pending = false;  // a wake-up is on its way: posts need not send another
  bool closing = false;       // the queue object is gone: finish the list, then leave
  std::vector<std::thread> threads;
  // A pooled serial queue has no thread: `scheduled` is set while it waits for or runs on a
  // pool thread, so at most one thread runs its work.
  bool pooled = false;
  bool scheduled = false;

  bool empty() const { return head == work.size(); }
  // Moves every waiting item into `batch` (which must be empty) and leaves its storage here.
  void TakeAll(std::vector<DispatchQueue::Work>* batch) {
    if (head != 0) work.erase(work.begin(), work.begin() + static_cast<long>(head));
    head = 0;
    batch->swap(work);
  }
  DispatchQueue::Work TakeOne() {
    DispatchQueue::Work w = std::move(work[head++]);
    if (head == work.size()) {
      work.clear();
      head = 0;
    }
    return w;
  }
  // Returns true when a pooled queue went from idle to waiting: the caller hands it to the pool.
  bool Push(DispatchQueue::Work w) {
    std::lock_guard<std::mutex> g(mutex);
    work.push_back(std::move(w));
    if (pooled) {
      if (scheduled) return false;
      // Released and drained: as on a queue whose thread has left, late work (an AsyncAfter
      // coming due) never runs.
      if (closing) {
        work.pop_back();
        return false;
      }
      scheduled = true;
      return true;
    }
    // Signalled under the lock: a worker that drops the queue's last reference may free this
    // core as soon as the lock is free.
    if (idle_waiters > 0 && !wake_pending) {
      wake_pending = true;
      cv.notify_one();
    }
    return false;
  }
  // A worker about to sleep; back awake, it owns the pending wake-up.
  void Sleep(std::unique_lock<std::mutex>& lock) {
    ++idle_waiters;
    cv.wait(lock);
    --idle_waiters;
    wake_pending = false;
  }
};

namespace {
thread_local const Core* t_current = nullptr;

struct CurrentScope {
  const Core* saved;
  explicit CurrentScope(const Core* c) : saved(t_current) { t_current = c; }
  ~CurrentScope() { t_current = saved; }
};

// Each item is released as soon as it has run, before the next one starts: what it holds
// (an object whose last owner it is) is gone by the time a later item, such as the one Sync
// waits for, runs.
void RunEach(std::vector<DispatchQueue::Work>* batch) {
  for (auto& w : *batch) {
    w();
    w = nullptr;
  }
  batch->clear();
}

// A serial queue's thread takes the whole list at once and runs it without the lock.
void SerialLoop(std::shared_ptr<Core> core) {
  CurrentScope scope(core.get());
  std::vector<DispatchQueue::Work> batch;
  std::unique_lock<std::mutex> lock(core->mutex);
  for (;;) {
    if (core->empty()) {
      if (core->closing) return;
      core->Sleep(lock);
      continue;
    }
    core->TakeAll(&batch);
    lock.unlock();
    RunEach(&batch);
    lock.lock();
  }
}

// The threads that run pooled serial queues: one is made whenever a queue becomes ready and
// none is idle; a thread idle for a while leaves.
class SerialPool {
 public:
  static SerialPool& Shared() {
    static auto* pool = new SerialPool();  // its threads may outlive static destruction
    return *pool;
  }

  void Schedule(std::shared_ptr<Core> core) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.push_back(std::move(core));
    // Each idle thread takes one queue: more ready queues than idle threads need a new one.
    if (static_cast<size_t>(idle_) >= ready_.size()) {
      cv_.notify_one();
      return;
    }
    lock.unlock();
    std::thread([this] { Loop(); }).detach();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (ready_.empty()) {
        ++idle_;
        const bool woke =
            cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !ready_.empty(); });
        --idle_;
        if (!woke) return;
        continue;
      }
      std::shared_ptr<Core> core = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      if (RunBatch(*core)) {
        // More came: back of the line, for this thread to take in turn; no other thread is
        // woken or made for it.
        lock.lock();
        ready_.push_back(std::move(core));
        continue;
      }
      core.reset();
      lock.lock();
    }
  }

  // Runs what the queue holds now; true when more work came meanwhile.
  static bool RunBatch(Core& core) {
    std::vector<DispatchQueue::Work> batch;
    {
      std::lock_guard<std::mutex> g(core.mutex);
      core.TakeAll(&batch);
    }
    {
      CurrentScope scope(&core);
      RunEach(&batch);
    }
    std::lock_guard<std::mutex> g(core.mutex);
    if (!core.empty()) return true;
    core.scheduled = false;
    // A release waiting for the list to drain.
    if (core.closing) core.cv.notify_all();
    return false;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Core>> ready_;
  int idle_ = 0;
};

void Push(const std::shared_ptr<Core>& core, DispatchQueue::Work w) {
  if (core->Push(std::move(w))) SerialPool::Shared().Schedule(core);
}

void ConcurrentLoop(std::shared_ptr<Core> core) {
  CurrentScope scope(core.get());
  std::unique_lock<std::mutex> lock(core->mutex);
  for (;;) {
    if (core->empty()) {
      core->Sleep(lock);
      continue;
    }
    DispatchQueue::Work w = core->TakeOne();
    // More waits: pass the wake-up on to another sleeping worker.
    const bool more = !core->empty() && core->idle_waiters > 0 && !core->wake_pending;
    if (more) core->wake_pending = true;
    lock.unlock();
    if (more) core->cv.notify_one();
    w();
    lock.lock();
  }
}

}  // namespace
}  // namespace dispatch_internal

using dispatch_internal::Core;

DispatchQueue::DispatchQueue(std::shared_ptr<Core> core) : core_(std::move(core)) {}

DispatchQueue::~DispatchQueue() {
  if (core_->pooled) {
    std::unique_lock<std::mutex> lock(core_->mutex);
    core_->closing = true;
    // Released inside its own work, the pool thread finishes the list alone.
    if (IsCurrent()) return;
    core_->cv.wait(lock, [&] { return !core_->scheduled; });
    return;
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(core_->mutex);
    core_->closing = true;
    core_->cv.notify_all();
    threads.swap(core_->threads);
  }
  for (auto& t : threads) {
    // The last reference may go inside the queue's own work: that thread finishes alone.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

std::shared_ptr<DispatchQueue> DispatchQueue::CreateSerial(std::string label) {
  auto core = std::make_shared<Core>();
  core->label = std::move(label);
  core->threads.emplace_back(dispatch_internal::SerialLoop, core);
  return std::shared_ptr<DispatchQueue>(new DispatchQueue(core));
}

std::shared_ptr<DispatchQueue> DispatchQueue::CreateSerialPooled(std::string label) {
  auto core = std::make_shared<Core>();
  core->label = std::move(label);
  core->pooled = true;
  return std::shared_ptr<DispatchQueue>(new DispatchQueue(core));
}

const std::shared_ptr<DispatchQueue>& DispatchQueue::Global() {
  // Never destroyed: its workers run for the process's life.
  static auto* global = [] {
    auto core = std::make_shared<Core>();
    core->label = "global";
    core->concurrent = true;
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      std::thread(dispatch_internal::ConcurrentLoop, core).detach();
    }
    return new std::shared_ptr<DispatchQueue>(new DispatchQueue(core));
  }();
  return *global;
}

void DispatchQueue::Async(Work work) { dispatch_internal::Push(core_, std::move(work)); }

void DispatchQueue::AsyncOrRunHere(Work work) {
  // Held here: the work may drop the last reference to this queue object.
  std::shared_ptr<Core> core = core_;
  if (core->pooled) {
    std::unique_lock<std::mutex> lock(core->mutex);
    if (!core->scheduled && core->empty() && !core->closing) {
      core->scheduled = true;
      lock.unlock();
      {
        dispatch_internal::CurrentScope scope(core.get());
        work();
        work = nullptr;
      }
      lock.lock();
      if (!core->empty()) {
        // Posted meanwhile: the pool takes over, in order, while the queue stays claimed.
        lock.unlock();
        dispatch_internal::SerialPool::Shared().Schedule(core);
        return;
      }
      core->scheduled = false;
      if (core->closing) core->cv.notify_all();
      return;
    }
  }
  dispatch_internal::Push(core, std::move(work));
}

bool DispatchQueue::Sync(Work work) {
  if (core_->concurrent) {
    work();
    return true;
  }
  if (IsCurrent()) return false;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  dispatch_internal::Push(core_, [&] {
    work();
    std::lock_guard<std::mutex> g(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return done; });
  return true;
}

void DispatchQueue::AsyncAfter(int64_t delay_ns, Work work) {
  std::shared_ptr<Core> core = core_;
  dispatch_internal::ScheduleAt(
      HostTimeNs() + std::max<int64_t>(0, delay_ns),
      [core, w = std::move(work)]() mutable { dispatch_internal::Push(core, std::move(w)); });
}

const std::string& DispatchQueue::label() const { return core_->label; }

bool DispatchQueue::IsCurrent() const { return dispatch_internal::t_current == core_.get(); }

// ---------------------------------------------------------------------------------------------

struct MainQueue::ThreadState {
  std::thread thread;
  std::atomic<bool> stop{false};
};

MainQueue::MainQueue() : DispatchQueue(std::make_shared<Core>()) { core_->label = "main"; }

const std::shared_ptr<MainQueue>& MainQueue::Shared() {
  static auto* main = new std::shared_ptr<MainQueue>(new MainQueue());
  return *main;
}

namespace {
// Runs items until `stop()` holds or the deadline passes; the host thread plays the worker.
template <class Stop>
void RunMain(Core& core, int64_t deadline, Stop stop) {
  dispatch_internal::CurrentScope scope(&core);
  std::unique_lock<std::mutex> lock(core.mutex);
  for (;;) {
    if (stop()) return;
    if (core.empty()) {
      if (HostTimeNs() >= deadline) return;
      ++core.idle_waiters;
      WaitUntilHostTime(core.cv, lock, deadline, [&] { return !core.empty() || stop(); });
      --core.idle_waiters;
      core.wake_pending = false;
      continue;
    }
    DispatchQueue::Work w = core.TakeOne();
    lock.unlock();
    w();
    // Released before the lock is taken again: what the item held may be the last owner of
    // an object whose release runs the main queue itself (an engine draining it).
    w = nullptr;
    lock.lock();
  }
}
}  // namespace

namespace {
// Stop() requests, counted so that a stop meant for one Run() does not end a later one.
std::atomic<uint64_t> g_main_stops{0};
}  // namespace

void MainQueue::Run() {
  const uint64_t stops = g_main_stops.load();
  RunMain(*core_, INT64_MAX, [&] { return g_main_stops.load() != stops; });
}

void MainQueue::Stop() {
  std::lock_guard<std::mutex> g(core_->mutex);
  g_main_stops.fetch_add(1);
  core_->cv.notify_all();
}

bool MainQueue::RunUntil(const std::function<bool()>& done, int64_t timeout_ns) {
  const int64_t now = HostTimeNs();
  const int64_t deadline = timeout_ns > INT64_MAX - now ? INT64_MAX : now + timeout_ns;
  // done() may depend on work posted from elsewhere that does not wake this thread, so the
  // wait is cut into slices that re-check it.
  for (;;) {
    if (done()) return true;
    const int64_t t = HostTimeNs();
    if (t >= deadline) return done();
    const int64_t slice_end = std::min(deadline, t + 5'000'000);
    RunMain(*core_, slice_end, done);
  }
}

void MainQueue::DrainFor(int64_t ms) {
  RunMain(*core_, HostTimeNs() + ms * 1'000'000, [] { return false; });
}

void MainQueue::StartThread() {
  if (thread_) return;
  thread_ = std::make_unique<ThreadState>();
  ThreadState* state = thread_.get();
  thread_->thread = std::thread(
      [this, state] { RunMain(*core_, INT64_MAX, [state] { return state->stop.load(); }); });
}

void MainQueue::StopThread() {
  if (!thread_) return;
  {
    std::lock_guard<std::mutex> g(core_->mutex);
    thread_->stop = true;
    core_->cv.notify_all();
  }
  thread_->thread.join();
  thread_.reset();
}

}  // namespace platform
