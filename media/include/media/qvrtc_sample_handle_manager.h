// The broadcast extension's side of system-wide screen share: keeps the latest screen sample
// and, ten times a second once the host is listening, scales it to the target size, turns it
// upright and writes it framed over the loopback connection; takes target-size commands from
// the host. QRTCReplayKit is the facade the extension's sample handler calls.
#ifndef MEDIA_INCLUDE_MEDIA_QVRTC_SAMPLE_HANDLE_MANAGER_H_
#define MEDIA_INCLUDE_MEDIA_QVRTC_SAMPLE_HANDLE_MANAGER_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/qv_screen_share_utility.h"
#include "platform/async_socket.h"
#include "platform/byte_ring.h"
#include "platform/dispatch_queue.h"
#include "platform/dispatch_timer.h"
#include "platform/notification_center.h"
#include "platform/sample_buffer.h"

// The attachment of a screen sample that gives its image orientation (6 right, 8 left).
inline constexpr const char* kQVVideoOrientationAttachment = "RPVideoSampleOrientation";

struct QVSize {
  double width = 0, height = 0;
  bool operator==(const QVSize& o) const { return width == o.width && height == o.height; }
};

class QVRTCSampleHandleManager : public platform::AsyncSocketDelegate,
                                 public std::enable_shared_from_this<QVRTCSampleHandleManager> {
 public:
  static std::shared_ptr<QVRTCSampleHandleManager> sharedManager();
  ~QVRTCSampleHandleManager() override;

  void setup();
  void finish();
  void sendVideoBuffer(const std::shared_ptr<platform::SampleBuffer>& sample);
  // The timer's tick (on the video queue).
  void sendCurrentSampleToHostApp();
  std::shared_ptr<platform::PixelBuffer> createTargetPixelBufferFrom(
      const std::shared_ptr<platform::PixelBuffer>& buffer, QVSize max_size, int orientation);
  std::shared_ptr<platform::SampleBuffer> createSampleBufferRefFromCurrentBuffer();
  void handleHostMessage(const std::string& identifier);
  void registerNotify();
  void unregisterNotify();
  // Frames from the host: bytes appended to the receive ring, whole frames taken.
  void receive(const uint8_t* data, size_t n);
  void handleRecvBuffer();
  void onRecvData(const std::vector<uint8_t>& payload, const QVScreenShareHeader& head);

  // The size for a screen of w x h points at scale s.
  static QVSize targetSizeForScreen(double w, double h, double s);
  // The size a command text asks for; false for a code that changes nothing.
  static bool targetSizeForCommand(const std::string& text, QVSize* out);

  uint64_t state() const { return state_.load(); }
  QVSize targetSize() const;
  void setTargetSize(QVSize s);
  int32_t packagesToSend() const { return num_to_send_.load(); }
  int32_t packagesSent() const { return num_sent_.load(); }
  uint64_t framesSent() const { return frames_sent_.load(); }
  // Tests: the write counters as a stalled host leaves them.
  void setPackageCountsForTest(int32_t to_send, int32_t sent);
  void setStateForTest(uint64_t s) { state_ = s; }

  // Socket delegate.
  void socketDidConnectToHost(platform::AsyncSocket* sock, const std::string& host,
                              uint16_t port) override;
  void socketDidWriteDataWithTag(platform::AsyncSocket* sock, long tag) override;
  void socketDidReadData(platform::AsyncSocket* sock, const std::vector<uint8_t>& data,
                         long tag) override;
  void socketDidDisconnect(platform::AsyncSocket* sock, const std::string& error) override;

 private:
  QVRTCSampleHandleManager() = default;
  void init();
  std::shared_ptr<platform::AsyncSocket> socket() const;

  std::mutex sample_lock_;
  std::shared_ptr<platform::SampleBuffer> current_sample_;
  // Touched by the timer (video queue) and the socket queue alike.
  std::atomic<int32_t> num_to_send_{0}, num_sent_{0};
  std::atomic<uint64_t> state_{0};
  std::atomic<uint64_t> frames_sent_{0};
  std::string ip_ = "127.0.0.1";
  std::string server_port_ = "8898";
  std::shared_ptr<platform::DispatchQueue> video_queue_, queue_;
  mutable std::mutex mutex_;  // the socket, the timer and the target size
  std::shared_ptr<platform::AsyncSocket> socket_;
  std::shared_ptr<platform::DispatchTimer> timer_;
  bool timer_resumed_ = false;
  std::mutex ring_mutex_;
  std::unique_ptr<platform::ByteRing> recv_buffer_;
  QVSize target_size_;
  // The last picture sent, on the video queue.
  std::shared_ptr<platform::SampleBuffer> last_sample_;
  QVSize last_target_;
  std::vector<uint8_t> last_payload_;
  platform::NotificationCenter::Token observer_ = 0;
  bool observing_ = false;
};

class QRTCReplayKit {
 public:
  static std::shared_ptr<QRTCReplayKit> sharedManager();
  void setup() { manager_->setup(); }
  void finish() { manager_->finish(); }
  void sendVideoBuffer(const std::shared_ptr<platform::SampleBuffer>& s) {
    manager_->sendVideoBuffer(s);
  }
  uint64_t state() const { return manager_->state(); }
  int32_t lineID() const { return line_id_; }
  void setLineID(int32_t id) { line_id_ = id; }
  const std::shared_ptr<QVRTCSampleHandleManager>& qvrtcManager() const { return manager_; }

 private:
  QRTCReplayKit() = default;
  std::atomic<int32_t> line_id_{0};
  std::shared_ptr<QVRTCSampleHandleManager> manager_;
};

#endif  // MEDIA_INCLUDE_MEDIA_QVRTC_SAMPLE_HANDLE_MANAGER_H_
