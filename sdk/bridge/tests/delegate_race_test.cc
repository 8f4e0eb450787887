// The delegates of the conference client and of the one-to-one talk client
// are replaced and dropped (the engine drops its own when it is released)
// while events reach them on the delivery threads. Meant for the thread
// sanitizer: an unguarded weak delegate shows up there as a data race.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "bridge/qv_conference_client.h"
#include "bridge/qv_video_talk.h"
#include "conference_test_util.h"
#include "platform/dispatch_queue.h"

namespace {

constexpr int kEvents = 3000;
constexpr int32_t kFirstCode = 10000;
constexpr int32_t kLastWord = 777;

// The one-to-one client's delegate, waiting for the last error.
class TalkRecorder : public QVVideoTalkDelegate {
 public:
  void moxClientDidReceivedError(QVVideoTalk*, int32_t code) override {
    // Sent once, when only this delegate is set.
    if (code == kLastWord) last_word_.set_value();
  }
  bool WaitLastWord() {
    return last_word_future_.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }

 private:
  std::promise<void> last_word_;
  std::future<void> last_word_future_ = last_word_.get_future();
};

bool WaitError(conference_test::Recorder& r, int32_t code) {
  return r.WaitFor(
      [code](const conference_test::Seen& s) { return s.what == "error" && s.code == code; });
}

// One thread cycles the delegate through `a`, none and `b` while this one
// hands the client error events, each delivered on the delivery threads. Then
// `a` is set for good and a last error must still reach it.
template <class Client, class Delegate>
void SwapWhileDelivering(Client& client, const std::shared_ptr<Delegate>& a,
                         const std::shared_ptr<Delegate>& b) {
  // Relaxed on purpose: the flag must not order the swaps before the reads.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      if (i % 3 == 0) client.setDelegate(a);
      if (i % 3 == 1) client.setDelegate({});
      if (i % 3 == 2) client.setDelegate(b);
    }
  });
  for (int i = 0; i < kEvents; ++i) client.handleTalkEvent(1, kFirstCode + i, 0, nullptr, 0);
  stop.store(true, std::memory_order_relaxed);
  swapper.join();
  client.setDelegate(a);
  client.handleTalkEvent(1, kLastWord, 0, nullptr, 0);
}

// Leaving a room hands work to the main queue: keep it running.
class DelegateRaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform::MainQueue::Shared()->StartThread(); }
  static void TearDownTestSuite() { platform::MainQueue::Shared()->StopThread(); }
};

TEST_F(DelegateRaceTest, ConferenceClientDelegateSwappedDuringDelivery) {
  auto client = QVConferenceClient::create();
  auto p = std::make_shared<QVRTCJoinParam>();
  p->m_szAppId = "app";
  p->m_iRoomId = 7;
  p->m_uClientId = 3;
  // Events reach the delegate only in a room.
  ASSERT_EQ(client->enterRoom(p), 0);
  auto a = std::make_shared<conference_test::Recorder>();
  auto b = std::make_shared<conference_test::Recorder>();
  SwapWhileDelivering(*client, a, b);
  EXPECT_TRUE(WaitError(*a, kLastWord));
  client->exitRoom();
  ASSERT_TRUE(client->operationQueue()->Sync([] {}));
}

TEST_F(DelegateRaceTest, VideoTalkDelegateSwappedDuringDelivery) {
  auto client = QVVideoTalk::create();
  auto a = std::make_shared<TalkRecorder>();
  auto b = std::make_shared<TalkRecorder>();
  SwapWhileDelivering(*client, a, b);
  EXPECT_TRUE(a->WaitLastWord());
  client->stop();
}

}  // namespace
