// What the two sides of system-wide screen share have in common: the cross-process
// notifications, the 16-byte frame header of the loopback link, the raw YUV payload of a
// picture, and the device-orientation monitor.
#ifndef MEDIA_INCLUDE_MEDIA_QV_SCREEN_SHARE_UTILITY_H_
#define MEDIA_INCLUDE_MEDIA_QV_SCREEN_SHARE_UTILITY_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/pixel_buffer.h"
#include "platform/sample_buffer.h"

inline constexpr const char* kQVScreenShareDidStarted = "QVRTCScreenShareDidStarted";
inline constexpr const char* kQVScreenShareSocketSetupInHost = "QVRTCScreenShareSocketSetupInHost";
inline constexpr const char* kQVScreenShareUserStoppedInHost = "QVRTCScreenShareUserStoppedInHost";
inline constexpr const char* kQVScreenShareUserStoppedInSystem =
    "QVRTCScreenShareUserStoppedInSystem";
// In-process name under which every cross-process notification is re-posted.
inline constexpr const char* kQVScreenHoleNotificationName = "QVRTCScreenHoleNotificationName";

inline constexpr uint16_t kQVScreenShareDefaultPort = 8999;
inline constexpr size_t kQVScreenShareHeaderSize = 16;
inline constexpr size_t kQVScreenShareRingSize = 15728640;
inline constexpr uint8_t kQVScreenShareTypeVideo = 4;
inline constexpr uint8_t kQVScreenShareTypeTargetSize = 1;

// The loopback port: 8999, or QV_SCREEN_SHARE_PORT (0: any free port, for tests).
uint16_t QVScreenSharePort();

struct QVScreenShareHeader {
  uint8_t marker1 = 1, marker2 = 1, type = kQVScreenShareTypeVideo, serial = 0;
  uint64_t payload_length = 0;
  // False for fewer than 16 bytes.
  static bool Parse(const uint8_t* bytes, size_t n, QVScreenShareHeader* out);
  bool valid_video() const {
    return marker1 == 1 && marker2 == 1 && type == kQVScreenShareTypeVideo;
  }
};

class QVScreemShareUtility {
 public:
  static void sendNotificationForMessageWithIdentifier(const std::string& identifier);
  // Re-posts each arrival in this process as kQVScreenHoleNotificationName with the user
  // info {"identifier": identifier}.
  static void registerForNotificationsWithIdentifier(const std::string& identifier);
  static void unregisterForNotificationsWithIdentifier(const std::string& identifier);

  // The payload of a two-plane 4:2:0 picture: format, width, height, the Y plane's size and
  // rows as stored, the UV plane's size and rows. Empty when the buffer cannot be read.
  static std::vector<uint8_t> QVPixelDataConvertFromYUVPixelBuffer(
      const std::shared_ptr<platform::PixelBuffer>& buffer);
  // A picture from a payload, or null (logged) unless 36 + S + T is the payload's length, the
  // sides are even and 16 to 4096, S = height x Y stride and T = height / 2 x UV stride with
  // both strides at least the width, and the format is a two-plane 4:2:0 one.
  static std::shared_ptr<platform::PixelBuffer> QVCreateYUVPixelBufferFromData(const uint8_t* p,
                                                                               size_t n);
  // The picture at the current wall-clock time (microseconds), shown at once.
  static std::shared_ptr<platform::SampleBuffer> QVCreateSampleBufferFromPixelBuffer(
      const std::shared_ptr<platform::PixelBuffer>& buffer);
};

class QVScreenShareSocketPacket {
 public:
  // The header of a video payload (the next serial number); empty for an empty payload.
  static std::vector<uint8_t> packetWithBuffer(const std::vector<uint8_t>& payload);
  // `head` with its length set to the payload's (when there is one), then the payload.
  static std::vector<uint8_t> packetWithBuffer(const std::vector<uint8_t>* payload,
                                               std::vector<uint8_t> head);
};

class QVDeviceOrientationDelegate {
 public:
  virtual ~QVDeviceOrientationDelegate() = default;
  virtual void directionChange(int64_t direction) = 0;
};

// Direction from gravity: 1 and 2 for y beyond -0.85 and 0.85, 3 and 4 for x.
class QVDeviceOrientation {
 public:
  explicit QVDeviceOrientation(std::weak_ptr<QVDeviceOrientationDelegate> delegate);
  ~QVDeviceOrientation();
  void startMonitor();
  void stop();
  int64_t direction() const { return direction_.load(); }
  // One motion update (the motion stand-in's gravity), as the update handler sees it.
  void deviceMotion(double gravity_x, double gravity_y);

 private:
  std::weak_ptr<QVDeviceOrientationDelegate> delegate_;
  std::atomic<int64_t> direction_{0};
  uint64_t token_ = 0;
  bool monitoring_ = false;
};

#endif  // MEDIA_INCLUDE_MEDIA_QV_SCREEN_SHARE_UTILITY_H_
