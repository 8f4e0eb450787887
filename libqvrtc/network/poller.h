// Descriptor readiness for one event loop: the registered handles and the
// poll records handed to the system. Loop thread only.
#ifndef LIBQVRTC_NETWORK_POLLER_H_
#define LIBQVRTC_NETWORK_POLLER_H_

#include <poll.h>

#include <map>
#include <vector>

#include "libqvrtc/network/event_handle.h"
#include "qvutils/smart_ptr/shared_ptr.h"

namespace qvrtc {

class EventLoop;
using EventHandlePtr = qvutils::shared_ptr<EventHandle>;
using EventHandleList = std::vector<EventHandlePtr>;

// Matches the poll record of one descriptor.
struct FucFindPollfd {
  explicit FucFindPollfd(int fd) : fd(fd) {}
  bool operator()(const pollfd& record) const { return record.fd == fd; }
  int fd;
};

class Poller {
 public:
  explicit Poller(EventLoop* loop) : loop_(loop) {}
  virtual ~Poller() = default;
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Waits up to timeout_ms (-1: no limit) and appends the handles whose
  // descriptors are ready to `active`, in registration order.
  virtual void poll(int timeout_ms, EventHandleList* active) = 0;
  virtual void add_event(const EventHandlePtr& handle) = 0;
  virtual void modify_event(const EventHandlePtr& handle);
  // Registers, modifies or (without interest) removes the handle.
  virtual void update_event(const EventHandlePtr& handle) = 0;
  virtual void remove_event(const EventHandlePtr& handle);

  void assert_in_loop_thread() const;

 protected:
  friend class PollerTestPeer;

  // A descriptor is in the map exactly when it has a poll record.
  std::map<int, EventHandlePtr> event_map_;
  std::vector<pollfd> pollfds_;
  EventLoop* loop_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_NETWORK_POLLER_H_
