/*
 * Receives screen-share video from an extension over a loopback socket and hands it on as sample
 * buffers. Notifications drive it: a start message opens the listener and a stop message closes
 * it. Bytes from a client are cut into frames by receive() and gathered in a ring; a completed
 * frame is taken out by handleRecvBuffer(), converted in onRecvData() and given to the sample
 * block. Parse state and the client list are worked on in the socket's serial queue, while
 * separate mutexes guard the ring, the socket and queue pointers, and the blocks.
 */
#include "media/qv_screen_share_host_manager.h"

#include <algorithm>

#include "media/qv_video_talk_log.h"

namespace {

constexpr const char* kSetup = "-[QVScreenShareHostManager setupSocket]";
constexpr const char* kRead = "-[QVScreenShareHostManager socket:didReadData:withTag:]";
constexpr const char* kAccept = "-[QVScreenShareHostManager socket:didAcceptNewSocket:]";
constexpr const char* kOnRecv = "-[QVScreenShareHostManager onRecvData:head:]";

// Process-wide, as the frames counted by every manager.
std::atomic<uint64_t> g_frames{0};

}  // namespace

std::shared_ptr<QVScreenShareHostManager> QVScreenShareHostManager::sharedManager() {
  static std::shared_ptr<QVScreenShareHostManager> m = [] {
    std::shared_ptr<QVScreenShareHostManager> made(new QVScreenShareHostManager());
    // Kept out of the constructor because registerNotify() calls weak_from_this(), which yields an
    // empty pointer until a shared_ptr owns the object.
    made->init();
    return made;
  }();
  return m;
}

void QVScreenShareHostManager::init() {
  recv_buffer_ = std::make_unique<platform::ByteRing>();
  picker_ = platform::BroadcastPickerView::Create(0, 0, 44, 44);
  picker_->setShowsMicrophoneButton(false);
  picker_->setAutoresizingMask(12);
  // The application bundle's one upload extension.
  picker_->setPreferredExtension("screen_share_extension");
  registerNotify();
}

QVScreenShareHostManager::~QVScreenShareHostManager() { unregisterNotify(); }

void QVScreenShareHostManager::registerNotify() {
  // Makes repeated calls harmless: a second registration would overwrite observer_, and the first
  // observer could no longer be removed.
  if (observing_) return;
  observing_ = true;
  // The observer holds only a weak reference, so it does not keep the manager alive, and a
  // notification arriving after destruction is ignored.
  std::weak_ptr<QVScreenShareHostManager> weak = weak_from_this();
  observer_ = platform::NotificationCenter::Default().AddObserver(
      kQVScreenHoleNotificationName, nullptr, nullptr, [weak](const platform::Notification& n) {
        auto self = weak.lock();
        auto it = n.user_info.find("identifier");
        if (!self || it == n.user_info.end()) return;
        if (const auto* id = std::get_if<std::string>(&it->second)) self->handleHostMessage(*id);
      });
  QVScreemShareUtility::registerForNotificationsWithIdentifier(kQVScreenShareUserStoppedInSystem);
  QVScreemShareUtility::registerForNotificationsWithIdentifier(kQVScreenShareDidStarted);
}

void QVScreenShareHostManager::unregisterNotify() {
  if (!observing_) return;
  observing_ = false;
  platform::NotificationCenter::Default().RemoveObserver(observer_);
  QVScreemShareUtility::unregisterForNotificationsWithIdentifier(kQVScreenShareUserStoppedInSystem);
  QVScreemShareUtility::unregisterForNotificationsWithIdentifier(kQVScreenShareDidStarted);
}

void QVScreenShareHostManager::setSampleBlock(SampleBlock b) {
  std::lock_guard<std::mutex> l(blocks_mutex_);
  sample_block_ = std::move(b);
}
void QVScreenShareHostManager::setDidStartBlock(Block b) {
  std::lock_guard<std::mutex> l(blocks_mutex_);
  did_start_block_ = std::move(b);
}
void QVScreenShareHostManager::setDidFinishBlock(Block b) {
  std::lock_guard<std::mutex> l(blocks_mutex_);
  did_finish_block_ = std::move(b);
}
QVScreenShareHostManager::SampleBlock QVScreenShareHostManager::sampleBlock() const {
  std::lock_guard<std::mutex> l(blocks_mutex_);
  return sample_block_;
}

void QVScreenShareHostManager::launchScreenShare() {
  // Opens the system picker without a user tap by sending its buttons the two events that make up
  // a press, in their natural order.
  for (size_t i = 0; i < picker_->buttonCount(); ++i) {
    picker_->sendActionsForControlEvents(i, platform::kControlEventTouchDown);
    picker_->sendActionsForControlEvents(i, platform::kControlEventTouchUpInside);
  }
}

// Tells the extension first, then closes the sockets. The finish block is not run on this path; it
// is reserved for a stop that comes from the system side.
void QVScreenShareHostManager::stopScreenShare() {
  QVScreemShareUtility::sendNotificationForMessageWithIdentifier(kQVScreenShareUserStoppedInHost);
  stopSocket();
}

void QVScreenShareHostManager::handleHostMessage(const std::string& identifier) {
  // The block is copied under the lock but run after it is released, so it may call the block
  // setters without deadlocking. An unknown identifier leaves it empty and nothing happens.
  Block block;
  if (identifier == kQVScreenShareUserStoppedInSystem) {
    stopSocket();
    std::lock_guard<std::mutex> l(blocks_mutex_);
    block = did_finish_block_;
  } else if (identifier == kQVScreenShareDidStarted) {
    // The listener is set up before the message goes out, so that the extension has a port to
    // connect to when it reacts.
    setupSocket();
    QVScreemShareUtility::sendNotificationForMessageWithIdentifier(kQVScreenShareSocketSetupInHost);
    std::lock_guard<std::mutex> l(blocks_mutex_);
    block = did_start_block_;
  }
  if (block) block();
}

void QVScreenShareHostManager::setupSocket() {
  if (listening()) {
    QV_FLOG(1, kSetup, "QVScreenShareHostManager Server Socket Already Set");
    return;
  }
  {
    std::lock_guard<std::mutex> l(buffer_lock_);
    recv_buffer_->Init(kQVScreenShareRingSize);
  }
  auto queue = platform::DispatchQueue::CreateSerial("qvrtc.screen-share.host");
  // Clients and parse state left from an earlier session are cleared before the new socket can
  // deliver callbacks.
  queue->Sync([this] {
    sockets_.clear();
    resetParse();
  });
  auto socket = platform::AsyncSocket::Create(weak_from_this(), queue);
  {
    std::lock_guard<std::mutex> l(socket_mutex_);
    queue_ = queue;
    // Published before accepting begins, because receive() discards data as long as listening()
    // returns null.
    socket_ = socket;
  }
  std::string error;
  // Loopback only: the extension connects there, and nobody else may publish as the screen.
  if (socket->AcceptOnInterface("127.0.0.1", QVScreenSharePort(), &error)) {
    QV_FLOG(1, kSetup, "QVScreenShareHostManager Server SetupSocket Succeed");
  } else {
    QV_FLOG(1, kSetup, "QVScreenShareHostManager Server SetupSocket:%s", error.c_str());
  }
}

void QVScreenShareHostManager::stopSocket() {
  std::shared_ptr<platform::AsyncSocket> socket;
  std::shared_ptr<platform::DispatchQueue> q;
  {
    std::lock_guard<std::mutex> l(socket_mutex_);
    // Moving the pointer out makes a second call return early and makes receive() discard data
    // from here on. The lock is released before Disconnect(), so callbacks that use listening()
    // can take it.
    socket = std::move(socket_);
    q = queue_;
  }
  if (!socket) return;
  socket->Disconnect();
  socket.reset();
  auto drop = [this] {
    for (const auto& s : sockets_) s->Disconnect();
    sockets_.clear();
  };
  // A stop requested from the socket queue itself must run drop() directly, since a serial queue
  // waiting for its own task would never proceed.
  if (q && !q->IsCurrent()) {
    q->Sync(drop);
  } else {
    drop();
  }
  std::lock_guard<std::mutex> l(buffer_lock_);
  // The ring goes last, after the clients are disconnected. Users of the ring check initialized()
  // under the same lock, so a late callback finds it released rather than reading freed memory.
  recv_buffer_->Release();
}

// Also serves as the running flag: null means stopped. The returned shared_ptr keeps the socket
// alive for the caller even if stopSocket() runs meanwhile.
std::shared_ptr<platform::AsyncSocket> QVScreenShareHostManager::listening() const {
  std::lock_guard<std::mutex> l(socket_mutex_);
  return socket_;
}

std::shared_ptr<platform::DispatchQueue> QVScreenShareHostManager::queue() const {
  std::lock_guard<std::mutex> l(socket_mutex_);
  return queue_;
}

uint16_t QVScreenShareHostManager::listeningPort() const {
  const auto socket = listening();
  return socket ? socket->LocalPort() : 0;
}

size_t QVScreenShareHostManager::ringFill() const {
  std::lock_guard<std::mutex> l(buffer_lock_);
  return recv_buffer_->initialized() ? recv_buffer_->fill() : 0;
}

// Counts frames converted by this manager, whether or not a sample block was set; g_frames also
// includes those whose conversion failed.
uint64_t QVScreenShareHostManager::framesDelivered() const { return frames_; }

void QVScreenShareHostManager::resetParse() {
  in_frame_ = false;
  target_ = 0;
  received_ = 0;
}

void QVScreenShareHostManager::socketDidAcceptNewSocket(
    platform::AsyncSocket*, std::shared_ptr<platform::AsyncSocket> accepted) {
  QV_FLOG(1, kAccept, "QVScreenShareHostManager didAcceptNewSocket");
  {
    std::lock_guard<std::mutex> l(buffer_lock_);
    // A new client starts with a header, so leftover bytes of an earlier client must not precede
    // it in the ring.
    if (recv_buffer_->initialized()) recv_buffer_->Clear();
  }
  resetParse();
  sockets_.push_back(accepted);
  // Requests the first read; after that, receive() asks for the next one each time it finishes.
  accepted->ReadData(-1, 0);
}

void QVScreenShareHostManager::dropClient(platform::AsyncSocket* sock) {
  {
    std::lock_guard<std::mutex> l(buffer_lock_);
    if (recv_buffer_->initialized()) recv_buffer_->Clear();
  }
  resetParse();
  sockets_.erase(std::remove_if(sockets_.begin(), sockets_.end(),
                                [sock](const auto& s) { return s.get() == sock; }),
                 sockets_.end());
}

void QVScreenShareHostManager::socketDidDisconnect(platform::AsyncSocket* sock,
                                                   const std::string&) {
  // The listener's own disconnect is not a client leaving, so it must not wipe the ring or a frame
  // in progress.
  if (sock != listening().get()) dropClient(sock);
}

void QVScreenShareHostManager::socketDidCloseReadStream(platform::AsyncSocket* sock) {
  dropClient(sock);
}

void QVScreenShareHostManager::socketDidReadData(platform::AsyncSocket* sock,
                                                 const std::vector<uint8_t>& data, long) {
  receive(sock, data.data(), data.size());
}

bool QVScreenShareHostManager::append(const uint8_t* data, size_t n) {
  std::lock_guard<std::mutex> l(buffer_lock_);
  // Bytes that do not fit are dropped; the damaged frame empties the ring when it is taken.
  return recv_buffer_->initialized() && recv_buffer_->Produce(data, n);
}

void QVScreenShareHostManager::receive(platform::AsyncSocket* client, const uint8_t* data,
                                       size_t n) {
  if (!listening()) {
    QV_FLOG(1, kRead, "QVScreenShareHostManager Discard Data");
    return;
  }
  // Each pass handles one frame's worth; what is left of the read starts the next pass.
  while (true) {
    size_t leftover = 0;
    if (in_frame_) {
      // Bytes still missing from the current frame. With 300 missing and 500 read, 300 complete
      // the frame and 200 are left over; with exactly 300 read, the other branch completes it and
      // nothing remains.
      const uint64_t r = target_ - received_;
      if (n > r) {
        append(data, static_cast<size_t>(r));
        received_ = target_;
        leftover = n - static_cast<size_t>(r);
      } else {
        append(data, n);
        received_ += n;
      }
    } else {
      QVScreenShareHeader head;
      // Leaves by break, not return, so the ReadData() call after the loop still runs and the
      // client continues to be read.
      if (!QVScreenShareHeader::Parse(data, n, &head) || !head.valid_video()) break;
      // Header and payload are stored together, so the payload limit is the ring size less one
      // header.
      if (head.payload_length > kQVScreenShareRingSize - kQVScreenShareHeaderSize) {
        // Could never be held whole: not a frame start at all.
        QV_FLOG(0, kRead, "QVScreenShareHostManager frame of %llu bytes refused",
                static_cast<unsigned long long>(head.payload_length));
        break;
      }
      in_frame_ = true;
      target_ = head.payload_length;
      received_ = 0;
      const size_t body = n - kQVScreenShareHeaderSize;
      // The header goes into the ring with the payload, but target_ and received_ count payload
      // only. For a payload of 1000 and a body of 1050, the header and 1000 bytes are stored and
      // 50 are left over. A payload of 0 completes at once.
      if (target_ < body) {
        append(data, kQVScreenShareHeaderSize + static_cast<size_t>(target_));
        received_ = target_;
        leftover = body - static_cast<size_t>(target_);
      } else {
        append(data, n);
        received_ = body;
      }
    }
    // The frame continues in a later read; in_frame_ stays set, so those bytes are taken as
    // payload and not parsed as a header.
    if (received_ < target_) break;
    handleRecvBuffer();
    resetParse();
    if (leftover == 0) break;
    // Moves to the first byte after the finished frame: n minus leftover is what this pass used.
    data += n - leftover;
    n = leftover;
  }
  if (client != nullptr) client->ReadData(-1, 0);
}

void QVScreenShareHostManager::handleRecvBuffer() {
  if (sockets_.empty() && !listening()) return;
  std::vector<uint8_t> payload;
  QVScreenShareHeader head;
  size_t fill = 0;
  {
    std::lock_guard<std::mutex> l(buffer_lock_);
    if (!recv_buffer_->initialized()) return;
    const uint8_t* tail = recv_buffer_->Tail(&fill);
    if (fill < kQVScreenShareHeaderSize) {
      recv_buffer_->Clear();
      return;
    }
    // The header is parsed again from the ring, because receive() keeps only the payload length
    // and not the type that onRecvData() checks.
    QVScreenShareHeader::Parse(tail, fill, &head);
    const uint64_t length = head.payload_length;
    if (length == 0) {
      // Nothing to show; consumed, so the frames after it are taken.
      recv_buffer_->Consume(kQVScreenShareHeaderSize);
      return;
    }
    // Fewer bytes than the header promises means that part of the frame did not fit. Clearing
    // everything lets the next frame begin at the start of the ring.
    if (fill - kQVScreenShareHeaderSize < length) {
      recv_buffer_->Clear();
      return;
    }
    // Copied out while locked, so conversion and the sample block run without holding up the ring.
    payload.assign(tail + kQVScreenShareHeaderSize, tail + kQVScreenShareHeaderSize + length);
    recv_buffer_->Consume(kQVScreenShareHeaderSize + static_cast<size_t>(length));
  }
  // Three frames' worth waiting: drop this one to catch up.
  if (fill >= 3 * payload.size()) return;
  onRecvData(payload, head);
}

void QVScreenShareHostManager::onRecvData(const std::vector<uint8_t>& payload,
                                          const QVScreenShareHeader& head) {
  if (head.type != kQVScreenShareTypeVideo) return;
  // Counted before conversion, so the log line below reports frames received; if the 50th fails to
  // convert, that line is not written.
  const uint64_t count = ++g_frames;
  auto pb = QVScreemShareUtility::QVCreateYUVPixelBufferFromData(payload.data(), payload.size());
  if (!pb) return;
  auto sample = QVScreemShareUtility::QVCreateSampleBufferFromPixelBuffer(pb);
  if (!sample) return;
  if (count % 50 == 0) QV_FLOG(1, kOnRecv, "屏幕共享--收到了%d条数据", static_cast<int>(count));
  ++frames_;
  // sampleBlock() returns a copy, so blocks_mutex_ is free while the block runs and the block may
  // replace itself.
  if (auto block = sampleBlock()) block(sample);
}
