// Display callbacks raised inside a render step run once the step has let go of its locks: the
// callee may call the player again (pause, step, query) from another lock's side without the
// two orders meeting. A render step opens a DisplayCallScope before it takes its first lock; a
// display hands its callback to PostDisplayCall, which runs it at once when no scope is open on
// this thread, and else when the outermost scope closes.
#ifndef QV_PLAYER_INCLUDE_DISPLAY_CALLS_H_
#define QV_PLAYER_INCLUDE_DISPLAY_CALLS_H_

#include <deque>
#include <functional>
#include <utility>

namespace display_calls_detail {
// A waiting call and the object it reads (null for none): that object may be destroyed by an
// earlier call of the same scope (a callback that closes its port), and its calls go with it.
struct Waiting {
  const void* owner;
  std::function<void()> call;
};
inline thread_local int t_depth = 0;
inline thread_local std::deque<Waiting> t_waiting;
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
    // behind, and they run once it has returned, in order, never inside it. Each is taken off
    // the queue only when its turn comes, so a destroyed owner's calls can still be let go.
    while (!display_calls_detail::t_waiting.empty()) {
      std::function<void()> call = std::move(display_calls_detail::t_waiting.front().call);
      display_calls_detail::t_waiting.pop_front();
      display_calls_detail::Run(call);
    }
    --display_calls_detail::t_depth;
  }
  DisplayCallScope(const DisplayCallScope&) = delete;
  DisplayCallScope& operator=(const DisplayCallScope&) = delete;
};

// `owner`, when given, is what the call reads; its destructor calls ForgetDisplayCalls.
template <typename Call>
void PostDisplayCall(Call&& call, const void* owner = nullptr) {
  if (display_calls_detail::t_depth == 0) {
    display_calls_detail::Run(call);
    return;
  }
  display_calls_detail::t_waiting.push_back({owner, std::forward<Call>(call)});
}

// Lets go of the calls `owner` posted on this thread that have not run yet: called by its
// destructor, which a callback run before them may have brought about (a close of the port).
inline void ForgetDisplayCalls(const void* owner) {
  std::deque<display_calls_detail::Waiting>& waiting = display_calls_detail::t_waiting;
  std::erase_if(waiting,
                [owner](const display_calls_detail::Waiting& w) { return w.owner == owner; });
}

#endif  // QV_PLAYER_INCLUDE_DISPLAY_CALLS_H_
