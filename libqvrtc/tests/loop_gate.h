// Holds the runtime loop still so that tests can queue work behind it.
#ifndef LIBQVRTC_TESTS_LOOP_GATE_H_
#define LIBQVRTC_TESTS_LOOP_GATE_H_

#include <condition_variable>
#include <memory>
#include <mutex>

#include "libqvrtc/src/qvrtc_thread.h"
#include "qvutils/callback.h"

namespace qvrtc::testing {

// Holds the runtime loop inside a task until opened (or destroyed), so that
// posted work queues up behind it. The task keeps its own share of the state:
// it may still be waking up when the gate is gone.
class LoopGate {
 public:
  LoopGate() : state_(std::make_shared<State>()) {
    std::shared_ptr<State> state = state_;
    main_loop()->run(qvutils::Function([state] {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->entered = true;
      state->cv.notify_all();
      state->cv.wait(lock, [&] { return state->open; });
    }));
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->cv.wait(lock, [this] { return state_->entered; });
  }
  ~LoopGate() { open(); }
  void open() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->open = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace qvrtc::testing

#endif  // LIBQVRTC_TESTS_LOOP_GATE_H_
