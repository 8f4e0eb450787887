// The host side of system-wide screen share: starts the broadcast extension through the picker,
// listens on 127.0.0.1 for its loopback connection once it reports itself started, re-assembles
// the framed pictures in a byte ring and hands each one to the sample block.
#ifndef MEDIA_INCLUDE_MEDIA_QV_SCREEN_SHARE_HOST_MANAGER_H_
#define MEDIA_INCLUDE_MEDIA_QV_SCREEN_SHARE_HOST_MANAGER_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/qv_screen_share_utility.h"
#include "platform/async_socket.h"
#include "platform/broadcast_picker.h"
#include "platform/byte_ring.h"
#include "platform/dispatch_queue.h"
#include "platform/notification_center.h"

class QVScreenShareHostManager : public platform::AsyncSocketDelegate,
                                 public QVDeviceOrientationDelegate,
                                 public std::enable_shared_from_this<QVScreenShareHostManager> {
 public:
  using SampleBlock = std::function<void(const std::shared_ptr<platform::SampleBuffer>&)>;
  using Block = std::function<void()>;

  static std::shared_ptr<QVScreenShareHostManager> sharedManager();
  ~QVScreenShareHostManager() override;

  void launchScreenShare();
  void stopScreenShare();
  void setupSocket();
  void stopSocket();
  void registerNotify();
  void unregisterNotify();
  void handleHostMessage(const std::string& identifier);

  void setSampleBlock(SampleBlock b);
  void setDidStartBlock(Block b);
  void setDidFinishBlock(Block b);

  // The receive path, as the socket queue runs it (tests feed it directly).
  void receive(platform::AsyncSocket* client, const uint8_t* data, size_t n);
  void handleRecvBuffer();
  void onRecvData(const std::vector<uint8_t>& payload, const QVScreenShareHeader& head);

  // Tests: bytes straight into the ring, as reads leave them.
  bool appendForTest(const uint8_t* data, size_t n) { return append(data, n); }
  // The port the listening socket got (0 without one).
  uint16_t listeningPort() const;
  size_t ringFill() const;
  uint64_t framesDelivered() const;
  std::shared_ptr<platform::DispatchQueue> queue() const;

  // Socket delegate.
  void socketDidAcceptNewSocket(platform::AsyncSocket* sock,
                                std::shared_ptr<platform::AsyncSocket> accepted) override;
  void socketDidReadData(platform::AsyncSocket* sock, const std::vector<uint8_t>& data,
                         long tag) override;
  void socketDidDisconnect(platform::AsyncSocket* sock, const std::string& error) override;
  void socketDidCloseReadStream(platform::AsyncSocket* sock) override;
  void directionChange(int64_t) override {}

 private:
  QVScreenShareHostManager() = default;
  void init();
  void resetParse();
  void dropClient(platform::AsyncSocket* sock);
  bool append(const uint8_t* data, size_t n);
  SampleBlock sampleBlock() const;

  mutable std::mutex blocks_mutex_;
  SampleBlock sample_block_;
  Block did_start_block_, did_finish_block_;
  // The listening socket and its queue are made and dropped on the notification thread while
  // the socket queue reads them: both only under socket_mutex_.
  std::shared_ptr<platform::AsyncSocket> listening() const;
  mutable std::mutex socket_mutex_;
  std::shared_ptr<platform::AsyncSocket> socket_;  // listening
  std::shared_ptr<platform::DispatchQueue> queue_;
  std::vector<std::shared_ptr<platform::AsyncSocket>> sockets_;  // on the queue
  mutable std::mutex buffer_lock_;
  std::unique_ptr<platform::ByteRing> recv_buffer_;
  std::shared_ptr<platform::BroadcastPickerView> picker_;
  platform::NotificationCenter::Token observer_ = 0;
  bool observing_ = false;
  // Parse state, on the socket queue.
  bool in_frame_ = false;
  uint64_t target_ = 0, received_ = 0;
  std::atomic<uint64_t> frames_{0};
};

#endif  // MEDIA_INCLUDE_MEDIA_QV_SCREEN_SHARE_HOST_MANAGER_H_
