/*
 * Changes or drops the poll record of a descriptor, found by a linear search on its number.
 */
#include "libqvrtc/network/poller.h"

#include <algorithm>

#include "libqvrtc/network/event_loop.h"

namespace qvrtc {

void Poller::modify_event(const EventHandlePtr& handle) {
  auto record = std::find_if(pollfds_.begin(), pollfds_.end(), FucFindPollfd(handle->fd()));
  if (record != pollfds_.end()) record->events = static_cast<short>(handle->events());
}

void Poller::remove_event(const EventHandlePtr& handle) {
  assert_in_loop_thread();
  // Record and map entry go together: poll treats a ready record without a handle as fatal.
  pollfds_.erase(std::remove_if(pollfds_.begin(), pollfds_.end(), FucFindPollfd(handle->fd())),
                 pollfds_.end());
  event_map_.erase(handle->fd());
}

void Poller::assert_in_loop_thread() const { loop_->assert_in_loop_thread(); }

}  // namespace qvrtc
