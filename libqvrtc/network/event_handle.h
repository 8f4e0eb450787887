// One watched descriptor of a loop's poller: its interest set, the events the
// last poll returned, and the callbacks they trigger. Loop thread only; always
// owned by a qvutils::shared_ptr (registration keeps it alive).
#ifndef LIBQVRTC_NETWORK_EVENT_HANDLE_H_
#define LIBQVRTC_NETWORK_EVENT_HANDLE_H_

#include "qvutils/callback.h"
#include "qvutils/smart_ptr/shared_ptr.h"

namespace qvrtc {

class EventLoop;

class EventHandle : public qvutils::enable_shared_from_this<EventHandle> {
 public:
  EventHandle(EventLoop* loop, int fd);
  // Fatal while handle_event runs: the callbacks would run on a freed object.
  ~EventHandle();
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;

  void set_read_callback(const qvutils::Function& f) { read_callback_ = f; }
  void set_write_callback(const qvutils::Function& f) { write_callback_ = f; }
  void set_close_callback(const qvutils::Function& f) { close_callback_ = f; }
  void set_error_callback(const qvutils::Function& f) { error_callback_ = f; }

  // Interest changes register, modify or (with no interest left) unregister
  // the handle with the loop's poller.
  void enable_reading();
  void enable_writing();
  void disable_writing();
  void disable_all();

  // Runs the callbacks that the returned events call for: hang-up without
  // input closes, error or invalid descriptor errors, input reads, room writes.
  void handle_event();

  int fd() const { return fd_; }
  int events() const { return events_; }
  int revents() const { return revents_; }
  void set_revents(int revents) { revents_ = revents; }
  bool is_non_event() const { return events_ == 0; }
  EventLoop* loop() const { return loop_; }

 private:
  void update();

  qvutils::Function read_callback_;
  qvutils::Function write_callback_;
  qvutils::Function close_callback_;
  qvutils::Function error_callback_;
  EventLoop* loop_;
  const int fd_;
  int events_ = 0;
  int revents_ = 0;
  bool event_handling_ = false;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_NETWORK_EVENT_HANDLE_H_
