// Base of every statistics tracker of the transport (channel trackers and the
// congestion-control tracker of a send transport group). It holds the id they
// report under, the loop their timers run on, the caller's quality callback
// and the stopped and ended flags. report() is the one road by which quality
// values reach the caller: it logs the value and calls the quality callback,
// under the tracker mutex, unless the tracker has been ended.
//
// Lock order: channel mutex before tracker mutex. The mutex checks errors, so
// a report made while the same thread already holds it (inside a derived
// tracker's periodic work) neither blocks nor releases the outer hold.
#ifndef LIBQVRTC_SRC_CHANNEL_TRACKER_H_
#define LIBQVRTC_SRC_CHANNEL_TRACKER_H_

#include "qvrtc.h"
#include "qvutils/mutex.h"

namespace qvrtc {

class EventLoop;

class ChannelTracker {
 public:
  ChannelTracker(EventLoop* loop, int channel_id);
  ChannelTracker(const ChannelTracker&) = delete;
  ChannelTracker& operator=(const ChannelTracker&) = delete;

  // Sets the stopped flag under the mutex and cancels the tracker's timers.
  virtual void stop() = 0;

  // Any thread. A null callback clears it.
  void set_qulity_callback(QvrtcQulityCallback callback, void* user);
  // Any thread. Final: no quality callback starts after it returns, and one
  // that is running finishes before it returns.
  void end();
  // Loop thread.
  void report(QvrtcQulityType type, QvrtcQulityValue value);

  int channel_id() const { return channel_id_; }
  void set_channel_id(int id) { channel_id_ = id; }
  EventLoop* loop() const { return loop_; }
  bool stopped() const;
  bool ended() const;

 protected:
  // Trackers are members of their channel or controller, never deleted
  // through this base.
  ~ChannelTracker() = default;

  // Loop thread; the word 0 of every value reported.
  int channel_id_;
  EventLoop* const loop_;
  // Guarded by mutex_.
  QvrtcQulityCallback callback_ = nullptr;
  void* user_ = nullptr;
  bool stopped_ = false;
  bool ended_ = false;
  qvutils::mutex mutex_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_CHANNEL_TRACKER_H_
