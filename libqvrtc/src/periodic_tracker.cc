#include "libqvrtc/src/periodic_tracker.h"

#include "libqvrtc/network/event_loop.h"

namespace qvrtc {

PeriodicTracker::PeriodicTracker(EventLoop* loop, int channel_id, double interval_ms)
    : ChannelTracker(loop, channel_id), interval_ms_(interval_ms) {}

PeriodicTracker::~PeriodicTracker() {
  if (timer_) loop_->cancel_timer(timer_);
}

void PeriodicTracker::set_channel_id(int id) {
  ChannelTracker::set_channel_id(id);
  if (!timer_) {
    timer_ =
        loop_->run_every(interval_ms_, qvutils::Function(this, &PeriodicTracker::stats_interval));
  }
}

void PeriodicTracker::stop() {
  {
    qvutils::guard<qvutils::mutex> hold(mutex_);
    stopped_ = true;
  }
  // Outside the mutex: off the loop thread the cancel waits for the loop,
  // which may be waiting for the mutex in a pass.
  if (timer_) loop_->cancel_timer(timer_);
}

}  // namespace qvrtc
