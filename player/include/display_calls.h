// Display callbacks raised inside a render step run once the step has let go of its locks: the
// callee may call the player again (pause, step, query) from another lock's side without the
// two orders meeting. A render step opens a DisplayCallScope before it takes its first lock; a
// display hands its callback to PostDisplayCall, which runs it at once when no scope is open on
// this thread, and else when the outermost scope closes.
#ifndef QV_PLAYER_INCLUDE_DISPLAY_CALLS_H_
#define QV_PLAYER_INCLUDE_DISPLAY_CALLS_H_

#include <functional>
#include <utility>
#include <vector>

namespace display_calls_detail {
inline thread_local int t_depth = 0;
inline thread_local std::vector<std::function<void()>> t_waiting;
inline thread_local int t_running = 0;  // display callbacks under way on this thread
template <typename Call>
void Run(Call& call) {
  ++t_running;
  call();
  --t_running;
}
}  // namespace display_calls_detail

// Whether this thread is inside a display callback handed to PostDisplayCall.
inline bool InDisplayCall() { return display_calls_detail::t_running > 0; }

class DisplayCallScope {
 public:
  DisplayCallScope() { ++display_calls_detail::t_depth; }
  ~DisplayCallScope() {
    if (display_calls_detail::t_depth > 1) {
      --display_calls_detail::t_depth;
      return;
    }
    // Still open while the calls run: one that renders again (a step) queues its callbacks
    // behind, and they run once it has returned, in order, never inside it.
    while (!display_calls_detail::t_waiting.empty()) {
      std::vector<std::function<void()>> calls;
      calls.swap(display_calls_detail::t_waiting);
      for (std::function<void()>& call : calls) display_calls_detail::Run(call);
    }
    --display_calls_detail::t_depth;
  }
  DisplayCallScope(const DisplayCallScope&) = delete;
  DisplayCallScope& operator=(const DisplayCallScope&) = delete;
};

template <typename Call>
void PostDisplayCall(Call&& call) {
  if (display_calls_detail::t_depth == 0) {
    display_calls_detail::Run(call);
    return;
  }
  display_calls_detail::t_waiting.emplace_back(std::forward<Call>(call));
}

#endif  // QV_PLAYER_INCLUDE_DISPLAY_CALLS_H_
