// A statistics tracker whose periodic pass runs on a repeating timer of its
// loop from the moment its channel starts until the channel stops.
#ifndef LIBQVRTC_SRC_PERIODIC_TRACKER_H_
#define LIBQVRTC_SRC_PERIODIC_TRACKER_H_

#include "libqvrtc/network/timer_queue.h"
#include "libqvrtc/src/channel_tracker.h"

namespace qvrtc {

class PeriodicTracker : public ChannelTracker {
 public:
  // Loop thread: stores the id; the first call starts the pass.
  void set_channel_id(int id);
  // Loop thread: no more passes or records (get_stats gives valid 0).
  void stop() override;

 protected:
  PeriodicTracker(EventLoop* loop, int channel_id, double interval_ms);
  // Cancels the pass, should the channel not have stopped the tracker.
  ~PeriodicTracker();

  // Every interval, on the loop thread.
  virtual void stats_interval() = 0;

 private:
  const double interval_ms_;
  TimerPtr timer_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_PERIODIC_TRACKER_H_
