/*
 * Logs quality values and passes them to the caller's callback, with one mutex deciding whether a
 * delivery may still start. Each report is logged first, without the lock, and then delivered
 * under it if a callback is set and the tracker has not ended. Setting the callback and ending the
 * tracker take the same mutex, so neither can slip in between the check and the call.
 */
#include "libqvrtc/src/channel_tracker.h"

#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/rtp_time.h"

namespace qvrtc {

namespace {
// Must match the level in the QVRTC_LOG calls of report(), because this gate decides whether they
// are reached at all.
constexpr QvLog::LogLevel kReportLogLevel = 5;
}  // namespace

ChannelTracker::ChannelTracker(EventLoop* loop, int channel_id)
    : channel_id_(channel_id), loop_(loop) {}

// Both fields change under one hold, so report() cannot pair a new callback with the previous user
// pointer.
void ChannelTracker::set_qulity_callback(QvrtcQulityCallback callback, void* user) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  callback_ = callback;
  user_ = user;
}

// The callback stays stored; report() tests the flag first, so setting another callback afterwards
// does not resume delivery.
void ChannelTracker::end() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  ended_ = true;
}

// Separate from ended(): report() does not look at this flag, so a stopped tracker still delivers
// until end() is called.
bool ChannelTracker::stopped() const {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  return stopped_;
}

bool ChannelTracker::ended() const {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  return ended_;
}

void ChannelTracker::report(QvrtcQulityType type, QvrtcQulityValue value) {
  QvLog* log = qvutils::singleton<QvLog>::instance();
  if (log->enabled(kReportLogLevel)) {
    // The logged id comes from the value itself, not from channel_id_; each case below prints the
    // one reading that fits its type.
    const int id = value.id;
    const uint32_t u = value.value.u;
    const int32_t i = value.value.i;
    const double f = value.value.f;
    switch (type) {
      case QVRTC_QULITY_SOURCE_FRAME_SIZE:
        QVRTC_LOG(5, "channel_id: %d, source frame size %u", id, u);
        break;
      case QVRTC_QULITY_SOURCE_FRAME_RATE:
        QVRTC_LOG(5, "channel_id: %d, source frame rate %u", id, u);
        break;
      case QVRTC_QULITY_SOURCE_VIDEO_BITRATE:
        QVRTC_LOG(5, "channel_id: %d, source video bitrate %u", id, u);
        break;
      case QVRTC_QULITY_SEND_BITRATE:
        QVRTC_LOG(5, "channel_id: %d, send bitrate %u", id, u);
        break;
      case QVRTC_QULITY_SEND_LOST_RATE:
        QVRTC_LOG(5, "now_ms: %u, channel_id: %d, send lost rate %f", RtpTime::get_curtick(), id,
                  f);
        break;
      case QVRTC_QULITY_RECV_LOST_RATE:
        QVRTC_LOG(5, "channel_id: %d, recv lost rate %f", id, f);
        break;
      case QVRTC_QULITY_RECV_RTT:
        QVRTC_LOG(5, "channel_id: %d, recv rtt %d", id, i);
        break;
      case QVRTC_QULITY_RECV_BITRATE:
        QVRTC_LOG(5, "channel_id: %d, recv bitrate %u", id, u);
        break;
      case QVRTC_QULITY_PLAY_FRAME_RATE:
        QVRTC_LOG(5, "channel_id: %d, play framerate %u", id, u);
        break;
      case QVRTC_QULITY_PLAY_BITRATE:
        QVRTC_LOG(5, "channel_id: %d, play bitrate %u", id, u);
        break;
      case QVRTC_QULITY_PLAY_DELAY:
        QVRTC_LOG(5, "channel_id: %d, play delay %u", id, u);
        break;
      case QVRTC_QULITY_PLAY_AUDIO_DELAY:
        QVRTC_LOG(5, "channel_id: %d, play audio delay %u", id, u);
        break;
      case QVRTC_QULITY_PLAY_LAG:
        QVRTC_LOG(5, "channel_id: %d, play lag %u", id, u);
        break;
      case QVRTC_QULITY_PLAY_FRAME_SIZE:
        QVRTC_LOG(5, "channel_id: %d, play frame size %u", id, u);
        break;
      case QVRTC_QULITY_ESTIMATED_BANDWIDTH:
        QVRTC_LOG(5, "channel_id: %d, estimate bitrate %u", id, u);
        break;
      case QVRTC_QULITY_INCOMING_BITRATE:
        QVRTC_LOG(5, "channel_id: %d, incoming bitrate %u", id, u);
        break;
      default:  // reported without a line
        break;
    }
  }

  // Held across the callback, which therefore must not wait for another thread that is inside
  // end() or set_qulity_callback(): that thread needs this mutex. The log lines above are written
  // even when nothing is delivered.
  qvutils::guard<qvutils::mutex> hold(mutex_);
  if (ended_ || callback_ == nullptr) return;
  callback_(type, value, user_);
}

}  // namespace qvrtc
