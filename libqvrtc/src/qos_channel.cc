#include "libqvrtc/src/qos_channel.h"

#include "libqvrtc/src/channel_tracker.h"

namespace qvrtc {

QosChannel::QosChannel() = default;
QosChannel::~QosChannel() = default;

void QosChannel::destroy() { set_destroyed(); }

// The setters run on the loop thread, or inside end() with the mutex already
// held there: the nested guard then neither blocks nor releases that hold.
void QosChannel::set_output_callback(QvrtcOutputCallback callback, void* user) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  output_callback_ = callback;
  output_user_ = user;
}

void QosChannel::set_qulity_callback(QvrtcQulityCallback callback, void* user) {
  if (tracker_ != nullptr) tracker_->set_qulity_callback(callback, user);
}

void QosChannel::set_event_callback(QvrtcEventCallback callback, void* user) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  event_callback_ = callback;
  event_user_ = user;
}

void QosChannel::subscribe(QvrtcSUBS mode) {
  switch (mode) {
    case QVRTC_SUBS_NONE:
      video_subscribed_ = false;
      audio_subscribed_ = false;
      break;
    case QVRTC_SUBS_VIDEO:
      video_subscribed_ = true;
      audio_subscribed_ = false;
      break;
    case QVRTC_SUBS_AUDIO:
      video_subscribed_ = false;
      audio_subscribed_ = true;
      break;
    case QVRTC_SUBS_VIDEO_AUDIO:
      video_subscribed_ = true;
      audio_subscribed_ = true;
      break;
    default:
      break;
  }
}

bool QosChannel::end() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  ended_.store(true, std::memory_order_release);
  set_output_callback(nullptr, nullptr);
  set_qulity_callback(nullptr, nullptr);
  set_event_callback(nullptr, nullptr);
  if (tracker_ != nullptr) tracker_->end();
  // From inside a callback of this channel (the loop thread) the delivery
  // around it cannot finish first: the callback simply sees no more calls.
  // A guard that does not own the lock means a caller further out on this
  // thread holds the mutex: waiting would release it under that caller.
  if (hold.owns_lock()) {
    while (deliveries_ != 0 && !pthread_equal(delivering_thread_, pthread_self())) {
      ++ends_waiting_;
      delivered_.wait(mutex_);
      --ends_waiting_;
    }
  }
  return true;
}

QosChannel::Delivery::Delivery(QosChannel* channel, bool stop_when_destroyed) : channel_(channel) {
  qvutils::guard<qvutils::mutex> hold(channel_->mutex_);
  if (channel_->closed(stop_when_destroyed)) return;
  open_ = true;
  output_ = channel_->output_callback_;
  output_user_ = channel_->output_user_;
  event_ = channel_->event_callback_;
  if (channel_->deliveries_++ == 0) channel_->delivering_thread_ = pthread_self();
}

QosChannel::Delivery::~Delivery() {
  if (!open_) return;
  qvutils::guard<qvutils::mutex> hold(channel_->mutex_);
  if (--channel_->deliveries_ == 0) channel_->delivered_.notify_all();
}

// Each call re-checks the flag: a callback earlier in this delivery may have
// ended the channel, and end() does not wait for its own thread's delivery.
void QosChannel::Delivery::output(QvDataType type, const void* data, int len) const {
  if (output_ != nullptr && !channel_->ended()) {
    output_(type, static_cast<const char*>(data), len, output_user_);
  }
}

void QosChannel::Delivery::event(QvrtcChannelEvent event, void* value) const {
  // Events are few, and a delivery may make two: the callback is read afresh,
  // so one the caller set (or cleared) in the first call is the one called.
  QvrtcEventCallback callback = nullptr;
  void* user = nullptr;
  {
    qvutils::guard<qvutils::mutex> hold(channel_->mutex_);
    if (channel_->ended()) return;
    callback = channel_->event_callback_;
    user = channel_->event_user_;
  }
  if (callback != nullptr) callback(event, value, user);
}

void QosChannel::output_to_caller(QvDataType type, const void* data, int len,
                                  bool stop_when_destroyed) {
  Delivery call(this, stop_when_destroyed);
  if (call.open()) call.output(type, data, len);
}

void QosChannel::event_to_caller(QvrtcChannelEvent event, void* value, bool stop_when_destroyed) {
  Delivery call(this, stop_when_destroyed);
  if (call.open()) call.event(event, value);
}

}  // namespace qvrtc
