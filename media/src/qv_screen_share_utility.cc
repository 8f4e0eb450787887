/*
 * Flattens two-plane YUV pixel buffers into a byte payload, frames it with a header for a socket,
 * and rebuilds a pixel buffer and a sample buffer from received bytes. A payload is format (4
 * bytes), width, height and Y size (8 each), the Y plane, UV size (8), then the UV plane: 36 bytes
 * of fields around the pixels. Writer and reader both hard-code these offsets and must change
 * together. Beside that, named system notifications are relayed into the in-process center, and
 * motion readings become direction codes for a delegate.
 */
#include "media/qv_screen_share_utility.h"

#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include "media/qv_video_talk_log.h"
#include "platform/darwin_notify_center.h"
#include "platform/motion.h"
#include "platform/notification_center.h"

namespace {

// Little-endian, the device's order.
void PutLE(std::vector<uint8_t>* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads from the highest byte down, so 2C 01 gives 0x012C. The caller has to make sure that
// `bytes` bytes are readable.
uint64_t GetLE(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

std::atomic<uint32_t> g_serial{0};

// The one registering object: the utility class.
const int kUtilityClass = 0;

}  // namespace

uint16_t QVScreenSharePort() {
  const char* env = getenv("QV_SCREEN_SHARE_PORT");
  if (env == nullptr || *env == '\0') return kQVScreenShareDefaultPort;
  char* end = nullptr;
  const long v = strtol(env, &end, 10);
  // The whole string must be a number from 0 to 65535: "9000" is taken, while "9000x" stops strtol
  // before the end and "70000" is out of range, so both give the default.
  return end != env && *end == '\0' && v >= 0 && v < 65536 ? static_cast<uint16_t>(v)
                                                           : kQVScreenShareDefaultPort;
}

// Checks the length only. Marker and type values are passed on as found, bytes 4 to 7 are skipped,
// and payload_length is the sender's claim, not compared with n.
bool QVScreenShareHeader::Parse(const uint8_t* b, size_t n, QVScreenShareHeader* out) {
  if (b == nullptr || n < kQVScreenShareHeaderSize) return false;
  out->marker1 = b[0];
  out->marker2 = b[1];
  out->type = b[2];
  out->serial = b[3];
  out->payload_length = GetLE(b + 8, 8);
  return true;
}

void QVScreemShareUtility::sendNotificationForMessageWithIdentifier(const std::string& id) {
  platform::DarwinNotifyCenter::Shared().PostNotification(id);
}

void QVScreemShareUtility::registerForNotificationsWithIdentifier(const std::string& id) {
  auto& center = platform::DarwinNotifyCenter::Shared();
  // Removing first keeps a repeated registration from leaving two observers that would each relay
  // the same notification.
  center.RemoveObserver(&kUtilityClass, id);
  center.AddObserver(&kUtilityClass, id, [](const std::string& identifier) {
    QVVideoTalkLog::tolmiWriteLog(1, "Received Notification:%s", identifier.c_str());
    platform::NotificationCenter::Default().Post(kQVScreenHoleNotificationName, &kUtilityClass,
                                                 {{"identifier", identifier}});
  });
}

void QVScreemShareUtility::unregisterForNotificationsWithIdentifier(const std::string& id) {
  platform::DarwinNotifyCenter::Shared().RemoveObserver(&kUtilityClass, id);
}

std::vector<uint8_t> QVScreemShareUtility::QVPixelDataConvertFromYUVPixelBuffer(
    const std::shared_ptr<platform::PixelBuffer>& pb) {
  std::vector<uint8_t> out;
  if (!pb || pb->plane_count() != 2 || pb->Lock(platform::kPixelBufferLockReadOnly) != 0) {
    return out;
  }
  // Sizes use the stride, so row padding travels along and the reader recovers the stride by
  // division. At 640x480 with strides of 640, s is 307200 and t is 480 * 640 / 2 = 153600, a
  // payload of 460836 bytes.
  const uint64_t h = static_cast<uint64_t>(pb->height());
  const uint64_t s = h * pb->BytesPerRow(0);
  const uint64_t t = h * pb->BytesPerRow(1) / 2;
  out.reserve(36 + s + t);
  PutLE(&out, pb->format(), 4);
  PutLE(&out, static_cast<uint64_t>(pb->width()), 8);
  PutLE(&out, h, 8);
  PutLE(&out, s, 8);
  out.insert(out.end(), pb->BaseAddress(0), pb->BaseAddress(0) + s);
  PutLE(&out, t, 8);
  out.insert(out.end(), pb->BaseAddress(1), pb->BaseAddress(1) + t);
  pb->Unlock(platform::kPixelBufferLockReadOnly);
  return out;
}

std::shared_ptr<platform::PixelBuffer> QVScreemShareUtility::QVCreateYUVPixelBufferFromData(
    const uint8_t* p, size_t n) {
  auto refuse = [](const char* why) -> std::shared_ptr<platform::PixelBuffer> {
    QVVideoTalkLog::tolmiWriteLog(0, "Screen share payload refused: %s", why);
    return nullptr;
  };
  // Every length is checked against the payload before it is used.
  if (p == nullptr || n < 36) return refuse("shorter than its fields");
  const uint32_t format = static_cast<uint32_t>(GetLE(p, 4));
  const uint64_t w = GetLE(p + 4, 8), h = GetLE(p + 12, 8), s = GetLE(p + 20, 8);
  // Has to come before the divisions by h and h / 2. Even sizes are needed because the UV plane
  // has half the rows.
  if (w < 16 || h < 16 || w > 4096 || h > 4096 || w % 2 != 0 || h % 2 != 0) {
    return refuse("size");
  }
  if (format != platform::kPixelFormat420v && format != platform::kPixelFormat420f) {
    return refuse("pixel format");
  }
  // A stride below w would let the row copies run past the plane. For 640x480 sent with a stride
  // of 704, s is 337920 and t is 704 * 240 = 168960.
  if (s > n - 36 || s % h != 0 || s / h < w) return refuse("Y plane size");
  const uint64_t t = GetLE(p + 28 + s, 8);
  if (t != n - 36 - s || t % (h / 2) != 0 || t / (h / 2) < w) return refuse("UV plane size");
  const uint64_t y_stride = s / h, uv_stride = t / (h / 2);
  std::shared_ptr<platform::PixelBuffer> pb;
  if (platform::PixelBuffer::CreateForOverwrite(static_cast<int32_t>(w), static_cast<int32_t>(h),
                                                format, &pb) != 0) {
    QVVideoTalkLog::tolmiWriteLog(0, "Unable to create cvpixelbuffer %d", -1);
    return nullptr;
  }
  pb->Lock(0);
  const uint8_t* y = p + 28;
  const uint8_t* uv = p + 36 + s;
  // Copied row by row, as the new buffer's stride may differ from the sender's. A UV row is w
  // bytes too: w / 2 pairs of two bytes.
  for (uint64_t r = 0; r < h; ++r) {
    memcpy(pb->BaseAddress(0) + r * pb->BytesPerRow(0), y + r * y_stride, w);
  }
  for (uint64_t r = 0; r < h / 2; ++r) {
    memcpy(pb->BaseAddress(1) + r * pb->BytesPerRow(1), uv + r * uv_stride, w);
  }
  pb->Unlock(0);
  return pb;
}

std::shared_ptr<platform::SampleBuffer> QVScreemShareUtility::QVCreateSampleBufferFromPixelBuffer(
    const std::shared_ptr<platform::PixelBuffer>& pb) {
  if (!pb) return nullptr;
  timeval now{};
  gettimeofday(&now, nullptr);
  // Wall-clock microseconds, used with a timescale of 1000000: 10 s and 250000 us give 10250000,
  // that is 10.25 s.
  const int64_t us = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
  std::shared_ptr<platform::FormatDescription> fd;
  std::shared_ptr<platform::SampleBuffer> s;
  int32_t r =
      platform::FormatDescription::CreateVideo(pb->format(), pb->width(), pb->height(), &fd);
  if (r == 0) {
    r = platform::SampleBuffer::CreateForImage(
        pb, fd,
        {platform::MediaTime::Invalid(), platform::MediaTime::Make(us, 1000000),
         platform::MediaTime::Invalid()},
        &s);
  }
  if (r != 0) {
    QVVideoTalkLog::tolmiWriteLog(0, "Failed to create sample buffer with error %d.", r);
    return nullptr;
  }
  // Asks the display layer to show the frame on arrival instead of waiting for its timestamp.
  s->SetAttachment("DisplayImmediately", true);
  return s;
}

// Builds the header alone; the other overload appends the payload. An empty payload uses up no
// serial, and the serial byte goes from 255 back to 0.
std::vector<uint8_t> QVScreenShareSocketPacket::packetWithBuffer(
    const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> head;
  if (payload.empty()) return head;
  head = {1, 1, kQVScreenShareTypeVideo, static_cast<uint8_t>(g_serial.fetch_add(1) & 0xFF), 0, 0,
          0, 0};
  PutLE(&head, payload.size(), 8);
  return head;
}

// Rewrites the length at bytes 8 to 15 to match the payload appended here. A null payload returns
// the header as it came; a header that is too short, such as the empty one above, gives an empty
// packet.
std::vector<uint8_t> QVScreenShareSocketPacket::packetWithBuffer(
    const std::vector<uint8_t>* payload, std::vector<uint8_t> head) {
  if (head.size() < kQVScreenShareHeaderSize) return {};
  if (payload != nullptr) {
    for (int i = 0; i < 8; ++i) head[8 + i] = static_cast<uint8_t>(payload->size() >> (8 * i));
    head.insert(head.end(), payload->begin(), payload->end());
  }
  return head;
}

QVDeviceOrientation::QVDeviceOrientation(std::weak_ptr<QVDeviceOrientationDelegate> delegate)
    : delegate_(std::move(delegate)) {}

QVDeviceOrientation::~QVDeviceOrientation() { stop(); }

void QVDeviceOrientation::startMonitor() {
  if (monitoring_ || !platform::Motion::DeviceMotionAvailable()) return;
  monitoring_ = true;
  // The update block holds a bare `this`, which is why the destructor calls stop().
  token_ = platform::Motion::StartUpdates(0.1, [this](double x, double y) { deviceMotion(x, y); });
}

// direction_ survives a stop, so after a restart the same direction is not reported again until
// another one has been.
void QVDeviceOrientation::stop() {
  if (!monitoring_) return;
  platform::Motion::StopUpdates(token_);
  monitoring_ = false;
}

void QVDeviceOrientation::deviceMotion(double x, double y) {
  const double threshold = 0.85f;  // single precision, as the platform stores it
  auto report = [this](int64_t d) {
    // Only a change is passed on: y staying at -0.9 reports 1 once. Between the thresholds nothing
    // is reported, so direction_ keeps the last code.
    if (direction_.exchange(d) == d) return;
    if (auto del = delegate_.lock()) del->directionChange(d);
  };
  if (y < -threshold) {
    report(1);
  } else if (y > threshold) {
    report(2);
  }
  if (x < -threshold) {
    report(3);
  } else if (x > threshold) {
    report(4);
  }
}
