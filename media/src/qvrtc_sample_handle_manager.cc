/*
 * Sends the screen of a running broadcast to the host app over a local socket and takes
 * picture-size commands back on the same connection. setup announces the broadcast,
 * handleHostMessage connects the socket and starts the timer, and each tick sends the sample that
 * sendVideoBuffer stored last. Incoming bytes collect in a ring until a whole message is there.
 * state_ is 1 after setup, 2 while connected, 0 after a lost connection and 3 once ended. mutex_
 * guards the socket, timer and target size, sample_lock_ the latest sample and ring_mutex_ the
 * ring.
 */
#include "media/qvrtc_sample_handle_manager.h"

#include <ctype.h>
#include <math.h>
#include <stdlib.h>

#include "media/qv_video_talk_log.h"
#include "platform/host_clock.h"
#include "platform/image.h"
#include "platform/main_screen.h"

namespace {

// The text is passed on every call, so the format must hold one %s; a message without a value
// passes an empty text.
void Log(const char* format, const char* text) { QVVideoTalkLog::tolmiWriteLog(1, format, text); }

// The integer value of a text as the platform reads it: blanks, a sign, digits; 0 without any.
long long IntegerValue(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long v = 0;
  for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // Before a digit is added v is at most 10^12, so it stays near 10^13 at most and cannot
    // overflow.
    if (v > 1'000'000'000'000LL) break;  // far beyond every code
    v = v * 10 + (text[i] - '0');
  }
  return negative ? -v : v;
}

}  // namespace

std::shared_ptr<QVRTCSampleHandleManager> QVRTCSampleHandleManager::sharedManager() {
  static std::shared_ptr<QVRTCSampleHandleManager> m = [] {
    // init calls weak_from_this, which needs a shared_ptr that already owns the object, so it
    // cannot run inside the constructor.
    std::shared_ptr<QVRTCSampleHandleManager> made(new QVRTCSampleHandleManager());
    made->init();
    return made;
  }();
  return m;
}

std::shared_ptr<QRTCReplayKit> QRTCReplayKit::sharedManager() {
  static std::shared_ptr<QRTCReplayKit> k = [] {
    std::shared_ptr<QRTCReplayKit> made(new QRTCReplayKit());
    made->manager_ = QVRTCSampleHandleManager::sharedManager();
    return made;
  }();
  return k;
}

// Rounds both sides up to multiples of 16 and caps the height at 1920. A 375 x 667 screen at scale
// 2 is 750 x 1334 and gives 752 x 1344. A 390 x 844 screen at scale 3 is 2532 high, so the width
// becomes 390 * 1920 / 844 = 887.2, rounded up to 896. A height of 0 takes the first branch and is
// not divided by.
QVSize QVRTCSampleHandleManager::targetSizeForScreen(double w, double h, double s) {
  if (h * s < 1920) return {ceil(w * s / 16) * 16, ceil(h * s / 16) * 16};
  return {ceil((w * 1920 / h) / 16) * 16, 1920};
}

// Codes outside 0 to 6 return false and leave *out as it was. Text that does not start with a
// number reads as 0 and so picks 480 x 640, the same as code 4.
bool QVRTCSampleHandleManager::targetSizeForCommand(const std::string& text, QVSize* out) {
  switch (IntegerValue(text)) {
    case 1:
      *out = {144, 177};
      return true;
    case 2:
      *out = {288, 352};
      return true;
    case 3:
      *out = {320, 480};
      return true;
    case 0:
    case 4:
      *out = {480, 640};
      return true;
    case 5:
      *out = {540, 960};
      return true;
    case 6:
      *out = {720, 1280};
      return true;
    default:
      return false;
  }
}

void QVRTCSampleHandleManager::init() {
  const platform::ScreenInfo screen = platform::MainScreen();
  target_size_ = targetSizeForScreen(screen.width, screen.height, screen.scale);
  video_queue_ = platform::DispatchQueue::CreateSerial("qvrtc.screen-share.video");
  timer_ = platform::DispatchTimer::Create(video_queue_);
  std::weak_ptr<QVRTCSampleHandleManager> weak = weak_from_this();
  // The manager owns the timer, so a strong pointer in the handler would be a cycle that keeps
  // both alive.
  timer_->SetEventHandler([weak] {
    if (auto self = weak.lock()) self->sendCurrentSampleToHostApp();
  });
  // Ten ticks a second, but they begin when handleHostMessage resumes the timer.
  timer_->SetTimer(platform::HostTimeNs(), 100'000'000, 5'000'000);
  recv_buffer_ = std::make_unique<platform::ByteRing>();
}

QVRTCSampleHandleManager::~QVRTCSampleHandleManager() {
  unregisterNotify();
  if (timer_) timer_->Cancel();
}

QVSize QVRTCSampleHandleManager::targetSize() const {
  std::lock_guard<std::mutex> l(mutex_);
  return target_size_;
}

void QVRTCSampleHandleManager::setTargetSize(QVSize s) {
  std::lock_guard<std::mutex> l(mutex_);
  target_size_ = s;
}

// The caller gets its own reference, so the socket stays alive if finish or a disconnect clears
// the member meanwhile.
std::shared_ptr<platform::AsyncSocket> QVRTCSampleHandleManager::socket() const {
  std::lock_guard<std::mutex> l(mutex_);
  return socket_;
}

void QVRTCSampleHandleManager::setPackageCountsForTest(int32_t to_send, int32_t sent) {
  num_to_send_ = to_send;
  num_sent_ = sent;
}

// setup calls this for each broadcast; without observing_ the observer would be added again and
// the earlier handle lost.
void QVRTCSampleHandleManager::registerNotify() {
  if (observing_) return;
  observing_ = true;
  std::weak_ptr<QVRTCSampleHandleManager> weak = weak_from_this();
  observer_ = platform::NotificationCenter::Default().AddObserver(
      kQVScreenHoleNotificationName, nullptr, nullptr, [weak](const platform::Notification& n) {
        auto self = weak.lock();
        auto it = n.user_info.find("identifier");
        if (!self || it == n.user_info.end()) return;
        if (const auto* id = std::get_if<std::string>(&it->second)) self->handleHostMessage(*id);
      });
  QVScreemShareUtility::registerForNotificationsWithIdentifier(kQVScreenShareUserStoppedInHost);
  QVScreemShareUtility::registerForNotificationsWithIdentifier(kQVScreenShareSocketSetupInHost);
}

void QVRTCSampleHandleManager::unregisterNotify() {
  if (!observing_) return;
  observing_ = false;
  platform::NotificationCenter::Default().RemoveObserver(observer_);
  QVScreemShareUtility::unregisterForNotificationsWithIdentifier(kQVScreenShareUserStoppedInHost);
  QVScreemShareUtility::unregisterForNotificationsWithIdentifier(kQVScreenShareSocketSetupInHost);
}

// The order matters: the observer and the socket must exist before the start notification goes
// out, since the host's answer makes handleHostMessage connect this socket. The counters restart
// at 0 so that packages left unsent by an earlier broadcast do not count as backlog.
void QVRTCSampleHandleManager::setup() {
  registerNotify();
  state_ = 1;
  num_to_send_ = 0;
  num_sent_ = 0;
  {
    std::lock_guard<std::mutex> r(ring_mutex_);
    recv_buffer_->Init(kQVScreenShareRingSize);
  }
  queue_ = platform::DispatchQueue::CreateSerial("qvrtc.screen-share.socket");
  {
    std::lock_guard<std::mutex> l(mutex_);
    socket_ = platform::AsyncSocket::Create(weak_from_this(), queue_);
  }
  QVScreemShareUtility::sendNotificationForMessageWithIdentifier(kQVScreenShareDidStarted);
}

void QVRTCSampleHandleManager::handleHostMessage(const std::string& identifier) {
  if (identifier == kQVScreenShareSocketSetupInHost) {
    auto s = socket();
    std::string error;
    if (s && s->ConnectToHost("127.0.0.1", QVScreenSharePort(), -1, &error)) {
      Log("Client SetupSocket Succeed%s", "");
    } else {
      Log("Client SetupSocket:%s", s ? error.c_str() : "no socket");
    }
    std::lock_guard<std::mutex> l(mutex_);
    // The timer starts even if the connection failed, and its ticks return early until state_ is
    // 2. timer_resumed_ keeps a repeated host message from resuming it twice.
    if (timer_ && !timer_resumed_ && !timer_->IsCancelled()) {
      timer_resumed_ = true;
      timer_->Resume();
    }
  } else if (identifier == kQVScreenShareUserStoppedInHost) {
    std::lock_guard<std::mutex> l(mutex_);
    if (timer_) {
      timer_->Cancel();
      timer_.reset();
    }
    // With 3 set here, a later finish does not report the end to the host, which already knows.
    state_ = 3;
  }
}

void QVRTCSampleHandleManager::socketDidConnectToHost(platform::AsyncSocket* sock,
                                                      const std::string&, uint16_t) {
  state_ = 2;
  // Posts the first read; socketDidReadData posts the next one after each delivery.
  sock->ReadData(-1, 0);
}

// Header and payload are separate writes, so one frame adds two here, matching the two increments
// in sendCurrentSampleToHostApp.
void QVRTCSampleHandleManager::socketDidWriteDataWithTag(platform::AsyncSocket*, long) {
  ++num_sent_;
}

void QVRTCSampleHandleManager::socketDidDisconnect(platform::AsyncSocket* sock,
                                                   const std::string&) {
  if (state_ != 3) state_ = 0;
  std::lock_guard<std::mutex> l(mutex_);
  // No reconnection in this broadcast.
  if (socket_.get() == sock) {
    socket_->Disconnect();
    socket_.reset();
  }
}

// Keeps just the newest sample, so capture may run faster than the timer; samples replaced between
// two ticks are not sent.
void QVRTCSampleHandleManager::sendVideoBuffer(const std::shared_ptr<platform::SampleBuffer>& s) {
  std::lock_guard<std::mutex> l(sample_lock_);
  current_sample_ = s;
}

std::shared_ptr<platform::SampleBuffer>
QVRTCSampleHandleManager::createSampleBufferRefFromCurrentBuffer() {
  std::lock_guard<std::mutex> l(sample_lock_);
  return current_sample_;
}

void QVRTCSampleHandleManager::sendCurrentSampleToHostApp() {
  auto sock = socket();
  if (state_ != 2 || !sock) return;
  const int32_t left = num_to_send_ - num_sent_;
  QVVideoTalkLog::tolmiWriteLog(1, "Packages Left = %d", left);
  // A frame is two packages. With five frames waiting the count is 10 and a sixth still goes,
  // making 12; after that two writes must finish before another frame is taken. This bounds the
  // data queued on a slow connection.
  if (left >= 11) {
    QVVideoTalkLog::tolmiWriteLog(1, "Discard  Send");
    return;
  }
  // The same sample goes again on every tick until a new one comes.
  auto sample = createSampleBufferRefFromCurrentBuffer();
  if (!sample || !sample->image_buffer()) return;
  // 1 leaves the picture unturned, since createTargetPixelBufferFrom turns it for 6 and 8 alone.
  int64_t orientation = 1;
  sample->BufferAttachment(kQVVideoOrientationAttachment, &orientation);
  const QVSize target = targetSize();
  std::vector<uint8_t> payload;
  // Samples are compared by address. last_sample_ holds a reference, so a newer sample cannot
  // appear at the same address while the cached payload is in use. The target is compared too,
  // because a size command changes the result for the same sample.
  if (sample == last_sample_ && target == last_target_ && !last_payload_.empty()) {
    payload = last_payload_;  // the picture did not change: no need to scale it again
  } else {
    auto image =
        createTargetPixelBufferFrom(sample->image_buffer(), target, static_cast<int>(orientation));
    if (!image) return;
    payload = QVScreemShareUtility::QVPixelDataConvertFromYUVPixelBuffer(image);
    if (payload.empty()) return;
    last_sample_ = sample;
    last_target_ = target;
    last_payload_ = payload;
  }
  sample.reset();
  // The header is built before the payload is moved away and queued ahead of it, because it
  // describes the bytes that follow.
  auto head = QVScreenShareSocketPacket::packetWithBuffer(payload);
  sock->WriteData(std::move(head), 5, 0);
  ++num_to_send_;
  sock->WriteData(std::move(payload), 5, 0);
  ++num_to_send_;
  ++frames_sent_;
}

// The width alone sets the scale. A 1080 x 1920 source with a limit of 720 x 1280 scales by 2/3
// and fills it; a 1000 x 1500 source scales by 0.72 to 720 x 1080 and leaves 200 rows black. For
// orientations 6 and 8 the output sides are swapped, here to 1280 x 720.
std::shared_ptr<platform::PixelBuffer> QVRTCSampleHandleManager::createTargetPixelBufferFrom(
    const std::shared_ptr<platform::PixelBuffer>& src, QVSize max, int o) {
  if (!src || max.width < 1 || max.height < 1) return nullptr;
  const bool turned = o == 6 || o == 8;
  const double scale = max.width / src->width();
  const double w = src->width() * scale, h = src->height() * scale;
  platform::AffineTransform t = platform::AffineTransform::Scale(scale, scale);
  if (o == 8) {
    // Turning about the origin moves the picture to negative coordinates; the offset h, or w in
    // the other case, brings it back to start at 0.
    t = t.Then({0, 1, -1, 0, h, 0});  // a quarter turn clockwise
  } else if (o == 6) {
    t = t.Then({0, -1, 1, 0, 0, w});  // a quarter turn counter-clockwise
  }
  const int32_t out_w = static_cast<int32_t>(turned ? max.height : max.width);
  const int32_t out_h = static_cast<int32_t>(turned ? max.width : max.height);
  std::shared_ptr<platform::PixelBuffer> out;
  // Rendering writes every pixel (black outside the picture).
  if (platform::PixelBuffer::CreateForOverwrite(out_w, out_h, src->format(), &out) != 0) {
    return nullptr;
  }
  if (platform::Image::WithPixelBuffer(src)->Transformed(t)->Render(out.get()) != 0) {
    return nullptr;
  }
  return out;
}

void QVRTCSampleHandleManager::socketDidReadData(platform::AsyncSocket* sock,
                                                 const std::vector<uint8_t>& data, long) {
  receive(data.data(), data.size());
  sock->ReadData(-1, 0);
}

void QVRTCSampleHandleManager::receive(const uint8_t* data, size_t n) {
  {
    std::lock_guard<std::mutex> r(ring_mutex_);
    if (!recv_buffer_->initialized() || recv_buffer_->free_space() < n) return;
    recv_buffer_->Produce(data, n);
  }
  // Called after the lock is released, because handleRecvBuffer takes ring_mutex_ itself and would
  // deadlock.
  handleRecvBuffer();
}

// Takes whole messages off the ring until none is left, since one read may bring several messages
// or part of one. Each payload is copied out so that onRecvData runs without the ring lock.
void QVRTCSampleHandleManager::handleRecvBuffer() {
  while (true) {
    std::vector<uint8_t> payload;
    QVScreenShareHeader head;
    {
      std::lock_guard<std::mutex> r(ring_mutex_);
      if (!recv_buffer_->initialized()) return;
      size_t fill = 0;
      const uint8_t* tail = recv_buffer_->Tail(&fill);
      if (!QVScreenShareHeader::Parse(tail, fill, &head)) return;
      if (head.payload_length > recv_buffer_->capacity() - kQVScreenShareHeaderSize) {
        recv_buffer_->Clear();  // could never be held whole
        return;
      }
      // Relies on Parse failing when less than a full header is there; otherwise this unsigned
      // subtraction would wrap.
      if (fill - kQVScreenShareHeaderSize < head.payload_length) return;  // not all here yet
      payload.assign(tail + kQVScreenShareHeaderSize,
                     tail + kQVScreenShareHeaderSize + head.payload_length);
      recv_buffer_->Consume(kQVScreenShareHeaderSize + payload.size());
    }
    onRecvData(payload, head);
  }
}

void QVRTCSampleHandleManager::onRecvData(const std::vector<uint8_t>& payload,
                                          const QVScreenShareHeader& head) {
  if (head.type != kQVScreenShareTypeTargetSize) return;
  QVSize size;
  // An unknown code keeps the current size, and the log line shows the size in force either way.
  if (targetSizeForCommand(std::string(payload.begin(), payload.end()), &size)) setTargetSize(size);
  const QVSize now = targetSize();
  QVVideoTalkLog::tolmiWriteLog(1, "change target size {%g, %g}", now.width, now.height);
}

void QVRTCSampleHandleManager::finish() {
  unregisterNotify();
  // exchange lets one caller alone see the change to 3, so the host is told once, and not at all
  // if it ended the sharing itself.
  if (state_.exchange(3) != 3) {
    QVVideoTalkLog::tolmiWriteLog(1, "通知 Host 共享结束");
    QVScreemShareUtility::sendNotificationForMessageWithIdentifier(
        kQVScreenShareUserStoppedInSystem);
  }
  std::shared_ptr<platform::AsyncSocket> s;
  std::shared_ptr<platform::DispatchTimer> t;
  {
    // Moving both members out lets Disconnect and Cancel run without mutex_, which
    // socketDidDisconnect also takes. A second finish finds them null and skips the rest.
    std::lock_guard<std::mutex> l(mutex_);
    s = std::move(socket_);
    t = std::move(timer_);
  }
  if (s) {
    s->Disconnect();
    std::lock_guard<std::mutex> r(ring_mutex_);
    recv_buffer_->Release();
  }
  if (t) t->Cancel();
}
