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
  return true;
}

void QosChannel::output_to_caller(QvDataType type, const void* data, int len,
                                  bool stop_when_destroyed) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  if (closed(stop_when_destroyed) || output_callback_ == nullptr) return;
  output_callback_(type, static_cast<const char*>(data), len, output_user_);
}

void QosChannel::event_to_caller(QvrtcChannelEvent event, void* value, bool stop_when_destroyed) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  if (closed(stop_when_destroyed) || event_callback_ == nullptr) return;
  event_callback_(event, value, event_user_);
}

}  // namespace qvrtc
