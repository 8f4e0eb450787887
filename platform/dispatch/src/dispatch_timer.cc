/*
 * Fires a handler on a dispatch queue at a start time and then, if an interval is set,
 * periodically. ArmLocked puts an entry on the timer thread, OnDue posts a run to the queue and
 * arms the next entry, and RunHandler calls the handler there. The state mutex guards these steps
 * but is dropped around the handler. Nothing is armed until a time is set and the suspend count is
 * zero.
 */
#include "platform/dispatch_timer.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/host_clock.h"
#include "timer_thread.h"

namespace platform {

struct DispatchTimer::State {
  std::mutex mutex;
  std::condition_variable idle;  // a handler run has ended
  std::function<void()> handler;
  // Starts at one, so a new timer stays silent until Resume; each Suspend needs its own Resume.
  int suspend_count = 1;
  bool cancelled = false;
  bool has_timer = false;
  int64_t next_due = 0;
  int64_t interval = 0;
  int64_t leeway = 0;
  uint64_t scheduled_id = 0;  // entry on the timer thread, 0 when none
  uint64_t generation = 0;    // bumped by SetTimer, so an old entry fires nothing
  bool queued = false;        // a run waits on the queue
  std::thread::id running;    // thread inside the handler, if any
  uint64_t fires = 0;
};

DispatchTimer::DispatchTimer(std::shared_ptr<DispatchQueue> queue)
    : queue_(std::move(queue)), state_(std::make_unique<State>()) {}

DispatchTimer::~DispatchTimer() {
  if (state_->scheduled_id != 0) dispatch_internal::CancelScheduled(state_->scheduled_id);
}

std::shared_ptr<DispatchTimer> DispatchTimer::Create(std::shared_ptr<DispatchQueue> queue) {
  return std::shared_ptr<DispatchTimer>(new DispatchTimer(std::move(queue)));
}

void DispatchTimer::SetEventHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->handler = std::move(handler);
}

void DispatchTimer::SetTimer(int64_t start_ns, int64_t interval_ns, int64_t leeway_ns) {
  std::lock_guard<std::mutex> g(state_->mutex);
  if (state_->cancelled) return;
  state_->has_timer = true;
  state_->next_due = start_ns;
  state_->interval = interval_ns > 0 ? interval_ns : 0;
  state_->leeway = leeway_ns;
  ++state_->generation;
  ArmLocked();
}

void DispatchTimer::Resume() {
  std::lock_guard<std::mutex> g(state_->mutex);
  if (state_->suspend_count == 0) return;
  // next_due is kept while suspended, so a time that passed meanwhile comes due at once.
  if (--state_->suspend_count == 0) ArmLocked();
}

void DispatchTimer::Suspend() {
  std::lock_guard<std::mutex> g(state_->mutex);
  if (state_->suspend_count++ == 0 && state_->scheduled_id != 0) {
    dispatch_internal::CancelScheduled(state_->scheduled_id);
    state_->scheduled_id = 0;
  }
}

void DispatchTimer::Cancel() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // Set before the wait, under the mutex RunHandler checks it with, so a run still on the queue
  // ends without calling the handler.
  state_->cancelled = true;
  if (state_->scheduled_id != 0) {
    dispatch_internal::CancelScheduled(state_->scheduled_id);
    state_->scheduled_id = 0;
  }
  const auto self = std::this_thread::get_id();
  // A handler that cancels its own timer would wait forever for itself to end, hence the test for
  // the calling thread.
  state_->idle.wait(
      lock, [&] { return state_->running == std::thread::id() || state_->running == self; });
}

bool DispatchTimer::IsCancelled() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->cancelled;
}

uint64_t DispatchTimer::fires() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->fires;
}

void DispatchTimer::ArmLocked() {
  if (state_->scheduled_id != 0) {
    dispatch_internal::CancelScheduled(state_->scheduled_id);
    state_->scheduled_id = 0;
  }
  if (state_->cancelled || state_->suspend_count > 0 || !state_->has_timer) return;
  std::weak_ptr<DispatchTimer> weak = weak_from_this();
  const uint64_t generation = state_->generation;
  state_->scheduled_id = dispatch_internal::ScheduleAt(state_->next_due, [weak, generation] {
    if (auto self = weak.lock()) self->OnDue(generation);
  });
}

void DispatchTimer::OnDue(uint64_t generation) {
  std::lock_guard<std::mutex> g(state_->mutex);
  // An entry the timer thread has already taken out can't be cancelled, so its callback may arrive
  // after SetTimer, Suspend or Cancel and has to be checked here.
  if (generation != state_->generation || state_->cancelled || state_->suspend_count > 0) return;
  state_->scheduled_id = 0;
  // When the queue lags behind, further fires merge into the run already waiting.
  if (!state_->queued) {
    state_->queued = true;
    std::weak_ptr<DispatchTimer> weak = weak_from_this();
    queue_->Async([weak] {
      if (auto self = weak.lock()) self->RunHandler();
    });
  }
  if (state_->interval == 0) {
    state_->has_timer = false;
    return;
  }
  // Missed periods are skipped: the next fire is the first one still ahead.
  const int64_t now = HostTimeNs();
  state_->next_due += state_->interval;
  if (state_->next_due <= now) {
    // With next_due at 20 after the step, interval 10 and now 47, three periods are added and the
    // next fire is at 50. At now 20 exactly, it is 30.
    state_->next_due += ((now - state_->next_due) / state_->interval + 1) * state_->interval;
  }
  ArmLocked();
}

void DispatchTimer::RunHandler() {
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    state_->queued = false;
    if (state_->cancelled || state_->suspend_count > 0 || !state_->handler) return;
    // A copy is called without the mutex, so the handler may call back into this timer, even to
    // replace itself.
    handler = state_->handler;
    state_->running = std::this_thread::get_id();
    ++state_->fires;
  }
  handler();
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->running = std::thread::id();
  state_->idle.notify_all();
}

}  // namespace platform
