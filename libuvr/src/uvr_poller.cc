/*
 * Waits on the descriptors that have a handler and calls the handlers of those that are ready.
 * poll builds its list under the mutex, waits without it, then looks each ready descriptor up
 * again, so one dropped in the meantime is passed over.
 */
#include "libuvr/src/uvr_poller.h"

#include <poll.h>

#include <vector>

namespace uvr {

void UvrPoller::watch_read(int fd, qvutils::Function handler) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  handlers_[fd].read = std::move(handler);
}

void UvrPoller::unwatch_read(int fd) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  auto it = handlers_.find(fd);
  if (it != handlers_.end()) it->second.read = qvutils::Function();
}

bool UvrPoller::poll(int timeout_ms) {
  std::vector<pollfd> list;
  {
    qvutils::guard<qvutils::mutex> hold(mutex_);
    for (auto it = handlers_.begin(); it != handlers_.end();) {
      const EventHandler& h = it->second;
      short events = 0;
      if (h.read) events |= POLLIN;
      if (h.write) events |= POLLOUT;
      if (h.error) events |= POLLERR;
      if (events == 0) {
        it = handlers_.erase(it);
        continue;
      }
      list.push_back(pollfd{it->first, events, 0});
      ++it;
    }
  }
  if (list.empty()) return false;
  ::poll(list.data(), list.size(), timeout_ms);
  // After a timeout every revents is still 0, so no handler runs, though the result is true.
  for (const pollfd& p : list) {
    if (p.revents != 0) handle_event(p.fd, p.revents);
  }
  return true;
}

void UvrPoller::handle_event(int fd, short events) {
  // A hang-up with data still to read goes to the read handler, not the error handler.
  EventHandler h;
  {
    qvutils::guard<qvutils::mutex> hold(mutex_);
    auto it = handlers_.find(fd);
    if (it == handlers_.end()) return;
    h = it->second;
    // A write handler serves one event and must be set again for the next.
    if (events & POLLOUT) it->second.write = qvutils::Function();
  }
  // Handlers run unlocked: a read handler may rebuild the wake-up pair.
  if ((((events & POLLHUP) && !(events & POLLIN)) || (events & (POLLERR | POLLNVAL))) && h.error) {
    h.error();
  }
  if ((events & (POLLIN | POLLPRI)) && h.read) h.read();
  if ((events & POLLOUT) && h.write) h.write();
}

}  // namespace uvr
