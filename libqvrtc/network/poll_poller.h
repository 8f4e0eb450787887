// Poller over the POSIX poll call.
#ifndef LIBQVRTC_NETWORK_POLL_POLLER_H_
#define LIBQVRTC_NETWORK_POLL_POLLER_H_

#include "libqvrtc/network/poller.h"

namespace qvrtc {

class PollPoller final : public Poller {
 public:
  explicit PollPoller(EventLoop* loop) : Poller(loop) {}

  // A failed or interrupted poll reports nothing: no stale returned events
  // of an earlier call are dispatched.
  void poll(int timeout_ms, EventHandleList* active) override;
  void add_event(const EventHandlePtr& handle) override;
  void update_event(const EventHandlePtr& handle) override;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_NETWORK_POLL_POLLER_H_
