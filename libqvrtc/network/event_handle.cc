/*
 * Keeps a descriptor's interest mask, hands each change of it to the loop, and later turns the
 * events that a poll stored in revents_ into callbacks.
 */
#include "libqvrtc/network/event_handle.h"

#include <poll.h>

#include "libqvrtc/network/event_loop.h"
#include "qvutils/check.h"

namespace qvrtc {

EventHandle::EventHandle(EventLoop* loop, int fd) : loop_(loop), fd_(fd) {}

EventHandle::~EventHandle() { QV_CHECK(!event_handling_, "libqvrtc/network/event_handle"); }

void EventHandle::enable_reading() {
  events_ |= POLLIN;
  update();
}

void EventHandle::enable_writing() {
  events_ |= POLLOUT;
  update();
}

void EventHandle::disable_writing() {
  events_ &= ~POLLOUT;
  update();
}

void EventHandle::disable_all() {
  events_ = 0;
  update();
}

void EventHandle::update() { loop_->update_event(shared_from_this()); }

void EventHandle::handle_event() {
  event_handling_ = true;
  // Hang-up with input still pending (POLLHUP | POLLIN) skips the close callback and goes to the
  // read callback, so the remaining data can be read first.
  if ((revents_ & POLLHUP) && !(revents_ & POLLIN) && close_callback_) close_callback_();
  if ((revents_ & (POLLERR | POLLNVAL)) && error_callback_) error_callback_();
  if ((revents_ & (POLLIN | POLLPRI)) && read_callback_) read_callback_();
  if ((revents_ & POLLOUT) && write_callback_) write_callback_();
  event_handling_ = false;
}

}  // namespace qvrtc
