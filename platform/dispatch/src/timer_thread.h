// One process-wide thread that runs callbacks when the host clock reaches their deadlines;
// the dispatch layer's async-after and timer sources hand their work to a queue from it.
#ifndef PLATFORM_DISPATCH_SRC_TIMER_THREAD_H_
#define PLATFORM_DISPATCH_SRC_TIMER_THREAD_H_

#include <stdint.h>

#include <functional>

namespace platform::dispatch_internal {

// Returns an id for Cancel(). The callback runs on the timer thread and must be short.
uint64_t ScheduleAt(int64_t deadline_ns, std::function<void()> callback);
// True when the entry was still waiting (it will not run).
bool CancelScheduled(uint64_t id);

}  // namespace platform::dispatch_internal

#endif  // PLATFORM_DISPATCH_SRC_TIMER_THREAD_H_
