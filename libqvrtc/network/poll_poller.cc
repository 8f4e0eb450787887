/*
 * Polls the registered descriptors and maps ready records back to their handles. Updates choose
 * between add, modify and remove by the handle's interest and by whether its descriptor is in the
 * map.
 */
#include "libqvrtc/network/poll_poller.h"

#include "qvutils/check.h"

namespace qvrtc {

void PollPoller::poll(int timeout_ms, EventHandleList* active) {
  const int ready = ::poll(pollfds_.data(), pollfds_.size(), timeout_ms);
  if (ready <= 0) return;
  // Handles are only collected here; their callbacks run after the scan, so they may add or erase
  // records without invalidating this iteration.
  for (auto poll_iter = pollfds_.begin(); poll_iter != pollfds_.end(); ++poll_iter) {
    if (poll_iter->revents <= 0) continue;
    auto iter = event_map_.find(poll_iter->fd);
    QV_CHECK(iter != event_map_.end(), "libqvrtc/network/poll_poller");
    const EventHandlePtr& event = iter->second;
    QV_CHECK(event->fd() == poll_iter->fd, "libqvrtc/network/poll_poller");
    event->set_revents(poll_iter->revents);
    active->push_back(event);
  }
}

void PollPoller::add_event(const EventHandlePtr& handle) {
  pollfd record{};
  record.fd = handle->fd();
  record.events = static_cast<short>(handle->events());
  pollfds_.push_back(record);
  event_map_[handle->fd()] = handle;
}

void PollPoller::update_event(const EventHandlePtr& handle) {
  assert_in_loop_thread();
  // Tested before the lookup: removing a descriptor that has no record leaves both containers
  // unchanged.
  if (handle->is_non_event()) {
    remove_event(handle);
  } else if (event_map_.find(handle->fd()) == event_map_.end()) {
    add_event(handle);
  } else {
    modify_event(handle);
  }
}

}  // namespace qvrtc
