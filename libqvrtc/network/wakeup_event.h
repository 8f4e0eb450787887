// The loop's wake-up pair: two connected loopback TCP sockets. Writing one
// byte to the connecting end makes the accepted end readable, which wakes the
// loop from its poll; the loop's read callback consumes the byte.
#ifndef LIBQVRTC_NETWORK_WAKEUP_EVENT_H_
#define LIBQVRTC_NETWORK_WAKEUP_EVENT_H_

#include "libqvrtc/network/event_handle.h"
#include "qvutils/mutex.h"
#include "qvutils/smart_ptr/shared_ptr.h"

namespace qvrtc {

class EventLoop;

class WakeUpEvent {
 public:
  explicit WakeUpEvent(EventLoop* loop) : loop_(loop) {}
  ~WakeUpEvent();
  WakeUpEvent(const WakeUpEvent&) = delete;
  WakeUpEvent& operator=(const WakeUpEvent&) = delete;

  // Loop thread: builds the pair and registers the reading end. Only a
  // connection coming from our own connecting socket is accepted; the
  // listening socket is closed once the pair stands.
  bool init();
  // Any thread: one byte to the loop. The result is the send's, -1 while no
  // pair exists.
  int wakeup();

 private:
  friend class WakeUpEventTestPeer;

  // Read callback: consumes one byte; end of stream or an error rebuilds the
  // pair.
  void handle_read();
  void restart();
  // Closes every descriptor that is open.
  void fini();
  bool build();

  int accept_fd_ = -1;
  // Written on the loop thread and read by wakeup() on any thread, both under
  // connect_lock_, so a send never reaches a descriptor being closed.
  int connect_fd_ = -1;
  qvutils::mutex connect_lock_;
  qvutils::shared_ptr<EventHandle> handle_;
  EventLoop* loop_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_NETWORK_WAKEUP_EVENT_H_
