#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "media/qv_screen_share_host_manager.h"
#include "media/qvrtc_sample_handle_manager.h"
#include "media_test_support.h"
#include "platform/darwin_notify_center.h"
#include "platform/host_clock.h"
#include "platform/motion.h"

namespace {

using media_testing::Eventually;
using media_testing::LogCapture;

// Before any manager exists: a notify scope of this process alone, any free port.
const bool kEnv = [] {
  setenv("QV_NOTIFY_SCOPE", ("media-test-" + std::to_string(getpid())).c_str(), 1);
  setenv("QV_SCREEN_SHARE_PORT", "0", 1);
  return true;
}();

std::vector<uint8_t> Header(uint64_t length, uint8_t type = 4, uint8_t m1 = 1, uint8_t m2 = 1) {
  std::vector<uint8_t> h = {m1, m2, type, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) h.push_back(static_cast<uint8_t>(length >> (8 * i)));
  return h;
}

void PutLE(std::vector<uint8_t>* v, uint64_t x, int n) {
  for (int i = 0; i < n; ++i) v->push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// A payload as the extension writes it, with its own strides and a fill value per plane.
std::vector<uint8_t> Payload(uint64_t w, uint64_t h, uint64_t y_stride, uint64_t uv_stride,
                             uint8_t fill = 0x50) {
  std::vector<uint8_t> p;
  PutLE(&p, platform::kPixelFormat420v, 4);
  PutLE(&p, w, 8);
  PutLE(&p, h, 8);
  PutLE(&p, h * y_stride, 8);
  p.insert(p.end(), h * y_stride, fill);
  PutLE(&p, h / 2 * uv_stride, 8);
  p.insert(p.end(), h / 2 * uv_stride, 0x80);
  return p;
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload) {
  auto f = Header(payload.size());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

class HostReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = QVScreenShareHostManager::sharedManager();
    // Driven here directly: another test's broadcast must not set it up or stop it meanwhile.
    host_->unregisterNotify();
    host_->setSampleBlock(
        [this](const std::shared_ptr<platform::SampleBuffer>& s) { samples_.push_back(s); });
    host_->setupSocket();
  }
  void TearDown() override {
    host_->stopSocket();
    host_->setSampleBlock(nullptr);
  }
  // On the socket queue, as reads arrive.
  void Feed(const std::vector<uint8_t>& bytes) {
    host_->queue()->Sync([&] { host_->receive(nullptr, bytes.data(), bytes.size()); });
  }
  void Feed(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    Feed(std::vector<uint8_t>(bytes.begin() + from, bytes.begin() + to));
  }
  std::shared_ptr<QVScreenShareHostManager> host_;
  std::vector<std::shared_ptr<platform::SampleBuffer>> samples_;  // on the socket queue
};

TEST_F(HostReceiverTest, FramesAreTakenWhateverTheReadsCutThemInto) {
  const auto a = Frame(Payload(16, 16, 16, 16, 0x30)), b = Frame(Payload(32, 16, 32, 32, 0x60));
  // Two frames in one read: both, in order.
  std::vector<uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  Feed(both);
  ASSERT_EQ(samples_.size(), 2u);
  EXPECT_EQ(samples_[0]->image_buffer()->width(), 16);
  EXPECT_EQ(samples_[1]->image_buffer()->width(), 32);
  // One frame over several reads: once, when its last byte comes.
  Feed(b, 0, 20);
  Feed(b, 20, 300);
  EXPECT_EQ(samples_.size(), 2u);
  Feed(b, 300, b.size());
  EXPECT_EQ(samples_.size(), 3u);
  // A bad marker or type is ignored while a header is expected.
  for (auto h : {Header(100, 1), Header(100, 4, 2, 1), Header(100, 4, 1, 0)}) {
    h.resize(h.size() + 100, 0);
    Feed(h);
  }
  EXPECT_EQ(samples_.size(), 3u);
  // A header split over two reads is lost; frames resume at the next read with a header.
  Feed(a, 0, 10);
  Feed(a, 10, a.size());
  EXPECT_EQ(samples_.size(), 3u);
  Feed(a);
  EXPECT_EQ(samples_.size(), 4u);
  // A header of length 0 is consumed: the frames after it are taken.
  Feed(Header(0));
  Feed(a);
  EXPECT_EQ(samples_.size(), 5u);
  EXPECT_EQ(host_->ringFill(), 0u);
  // The picture's rows are copied without the payload's row padding.
  auto pb = samples_[1]->image_buffer();
  pb->Lock(platform::kPixelBufferLockReadOnly);
  EXPECT_EQ(pb->BaseAddress(0)[0], 0x60);
  EXPECT_EQ(pb->BaseAddress(1)[0], 0x80);
  pb->Unlock(platform::kPixelBufferLockReadOnly);
}

// Nothing is read or allocated from a length that was not checked against the payload.
TEST_F(HostReceiverTest, PayloadsThatDoNotAddUpAreDropped) {
  LogCapture log;
  std::vector<std::vector<uint8_t>> bad = {
      Payload(65535, 16, 65535, 65535),  // too wide
      Payload(17, 16, 18, 18),           // odd width
      Payload(16, 16, 8, 16),            // Y stride below the width
      Payload(16, 16, 16, 8),            // UV stride below the width
      std::vector<uint8_t>(20, 0),       // shorter than its fields
  };
  auto beyond = Payload(16, 16, 16, 16);  // S beyond the payload
  beyond[20] = 0xFF;
  beyond[21] = 0xFF;
  bad.push_back(beyond);
  auto longer = Payload(16, 16, 16, 16);  // 36 + S + T short of the payload
  longer.push_back(0);
  bad.push_back(longer);
  auto wrong_format = Payload(16, 16, 16, 16);
  wrong_format[0] = 'A';
  bad.push_back(wrong_format);
  for (const auto& p : bad) Feed(Frame(p));
  EXPECT_TRUE(samples_.empty());
  EXPECT_EQ(log.Count("Screen share payload refused"), static_cast<int>(bad.size()));
  // A length of 2^40 cannot be a frame: refused at once, the next frame is taken.
  auto huge = Header(uint64_t{1} << 40);
  huge.resize(200, 7);
  Feed(huge);
  Feed(Frame(Payload(16, 16, 16, 16)));
  EXPECT_EQ(samples_.size(), 1u);
}

TEST_F(HostReceiverTest, ABacklogOfThreeFramesDropsTheOneTaken) {
  const auto big = Frame(Payload(1024, 666, 1024, 1024));  // about 1000 KiB
  // A ring that fell behind: three whole frames waiting when one is taken.
  host_->queue()->Sync([&] {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(host_->appendForTest(big.data(), big.size()));
    host_->handleRecvBuffer();
  });
  EXPECT_TRUE(samples_.empty());  // dropped, to catch up
  host_->queue()->Sync([&] { host_->handleRecvBuffer(); });
  EXPECT_EQ(samples_.size(), 1u);  // two frames' worth left: delivered
  EXPECT_EQ(host_->ringFill(), big.size());
}

TEST_F(HostReceiverTest, ListensOnLoopbackOnlyAndANewClientStartsEmpty) {
  const uint16_t port = host_->listeningPort();
  ASSERT_NE(port, 0);
  auto connect_to = [port](in_addr addr) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr = addr;
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    return std::make_pair(fd, ok);
  };
  // Every address of this machine but loopback is refused.
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const in_addr addr = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    if ((ntohl(addr.s_addr) >> 24) == 127) continue;
    auto [fd, ok] = connect_to(addr);
    EXPECT_FALSE(ok) << inet_ntoa(addr);
    close(fd);
  }
  freeifaddrs(list);
  // A client's half frame stays in the ring until the next client connects.
  in_addr lo{};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  auto [fd, ok] = connect_to(lo);
  ASSERT_TRUE(ok);
  const auto f = Frame(Payload(16, 16, 16, 16));
  ASSERT_EQ(send(fd, f.data(), 100, 0), 100);
  ASSERT_TRUE(Eventually([&] { return host_->ringFill() == 100; }));
  auto [fd2, ok2] = connect_to(lo);
  ASSERT_TRUE(ok2);
  ASSERT_TRUE(Eventually([&] { return host_->ringFill() == 0; }));
  close(fd);
  close(fd2);
}

TEST(ScreenShareSizesTest, TargetSizesAndCommands) {
  auto size = QVRTCSampleHandleManager::targetSizeForScreen(390, 844, 3);
  EXPECT_EQ(size, (QVSize{896, 1920}));
  size = QVRTCSampleHandleManager::targetSizeForScreen(375, 667, 2);
  EXPECT_EQ(size, (QVSize{752, 1344}));
  struct Case {
    const char* text;
    bool changes;
    QVSize size;
  } cases[] = {{"1", true, {144, 177}},
               {"2", true, {288, 352}},
               {"3", true, {320, 480}},
               {"0", true, {480, 640}},
               {"4", true, {480, 640}},
               {"5", true, {540, 960}},
               {"6", true, {720, 1280}},
               {" 5x", true, {540, 960}},
               {"9", false, {}},
               {"-1", false, {}},
               {"99999999999999999999", false, {}}};
  for (const Case& c : cases) {
    QVSize got;
    EXPECT_EQ(QVRTCSampleHandleManager::targetSizeForCommand(c.text, &got), c.changes) << c.text;
    if (c.changes) {
      EXPECT_EQ(got, c.size) << c.text;
    }
  }
}

TEST(ScreenShareSenderTest, BackPressureResendAndTurnedPictures) {
  LogCapture log;
  // This process is the extension alone: a host manager left by another test would answer the
  // start below, and the connection it asks for would change the state this test sets.
  QVScreenShareHostManager::sharedManager()->unregisterNotify();
  auto m = QVRTCSampleHandleManager::sharedManager();
  m->setup();  // a socket, not connected: writes are only queued
  m->setStateForTest(2);
  m->setTargetSize({64, 128});
  std::shared_ptr<platform::PixelBuffer> pb;
  ASSERT_EQ(platform::PixelBuffer::Create(128, 256, platform::kPixelFormat420v, &pb), 0);
  std::shared_ptr<platform::FormatDescription> fd;
  platform::FormatDescription::CreateVideo(platform::kPixelFormat420v, 128, 256, &fd);
  std::shared_ptr<platform::SampleBuffer> s;
  ASSERT_EQ(platform::SampleBuffer::CreateForImage(pb, fd, {}, &s), 0);
  m->sendVideoBuffer(s);
  // 10 pending writes: sent; 11: discarded.
  m->setPackageCountsForTest(10, 0);
  m->sendCurrentSampleToHostApp();
  EXPECT_EQ(m->packagesToSend(), 12);
  EXPECT_EQ(log.Count("Discard  Send"), 0);
  m->setPackageCountsForTest(11, 0);
  m->sendCurrentSampleToHostApp();
  EXPECT_EQ(m->packagesToSend(), 11);
  EXPECT_EQ(log.Count("Discard  Send"), 1);
  // No new sample between ticks: the same one again.
  m->setPackageCountsForTest(0, 0);
  const uint64_t before = m->framesSent();
  m->sendCurrentSampleToHostApp();
  m->sendCurrentSampleToHostApp();
  EXPECT_EQ(m->framesSent(), before + 2);
  // A landscape sample gives a picture of the target's height by its width.
  for (int o : {6, 8}) {
    auto turned = m->createTargetPixelBufferFrom(pb, {64, 128}, o);
    ASSERT_NE(turned, nullptr);
    EXPECT_EQ(turned->width(), 128);
    EXPECT_EQ(turned->height(), 64);
  }
  auto upright = m->createTargetPixelBufferFrom(pb, {64, 128}, 1);
  EXPECT_EQ(upright->width(), 64);
  EXPECT_EQ(upright->height(), 128);
  m->finish();
  EXPECT_EQ(m->state(), 3u);
}

TEST(NotifyCenterTest, APostReachesEveryObserverOfItsIdentifier) {
  auto& c = platform::DarwinNotifyCenter::Shared();
  std::atomic<int> a{0}, b{0};
  const int ka = 0, kb = 0;
  ASSERT_TRUE(c.AddObserver(&ka, "QVTestNotifyA", [&](const std::string&) { ++a; }));
  ASSERT_TRUE(c.AddObserver(&kb, "QVTestNotifyA", [&](const std::string&) { ++b; }));
  EXPECT_FALSE(c.AddObserver(&ka, "has blank", [](const std::string&) {}));
  EXPECT_EQ(c.PostNotification("QVTestNotifyA"), 1);  // one process
  ASSERT_TRUE(Eventually([&] { return a == 1 && b == 1; }));
  c.RemoveObserver(&ka, "QVTestNotifyA");
  c.PostNotification("QVTestNotifyA");
  ASSERT_TRUE(Eventually([&] { return b == 2; }));
  EXPECT_EQ(a.load(), 1);
  c.RemoveEveryObserver(&kb);
  EXPECT_EQ(c.PostNotification("QVTestNotifyA"), 0);
}

// Once removal returns, no post counts the removed socket: the centre's thread polls it, and a
// socket closed under a poll stays bound until the poll ends.
TEST(NotifyCenterTest, ARemovedObserverIsNoLongerCounted) {
  auto& c = platform::DarwinNotifyCenter::Shared();
  const int key = 0;
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(c.AddObserver(&key, "QVTestNotifyB", [](const std::string&) {}));
    c.RemoveObserver(&key, "QVTestNotifyB");
    ASSERT_EQ(c.PostNotification("QVTestNotifyB"), 0) << "round " << i;
  }
}

}  // namespace

namespace {

class Directions : public QVDeviceOrientationDelegate {
 public:
  void directionChange(int64_t d) override { seen.push_back(d); }
  std::vector<int64_t> seen;
};

TEST(DeviceOrientationTest, GravityBeyondTheThresholdTurnsTheDirection) {
  auto d = std::make_shared<Directions>();
  QVDeviceOrientation o(d);
  platform::Motion::SetGravity(0, -1);
  o.startMonitor();  // the current gravity is read at once
  platform::Motion::SetGravity(0, 0.9);
  platform::Motion::SetGravity(0.2, 0.85);  // not beyond 0.85 (as single precision): no change
  platform::Motion::SetGravity(-0.9, 0);
  platform::Motion::SetGravity(0.95, 0);
  platform::Motion::SetGravity(0.95, 0.1);  // the same direction: not reported again
  // Both axes beyond it in one update: both reported, y first.
  platform::Motion::SetGravity(-0.9, -0.9);
  o.stop();
  platform::Motion::SetGravity(0, 1);  // stopped: not heard
  EXPECT_EQ(d->seen, (std::vector<int64_t>{1, 2, 3, 4, 1, 3}));
  EXPECT_EQ(o.direction(), 3);
}

}  // namespace
