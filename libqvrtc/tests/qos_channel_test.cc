// The channel base: subscription flags, the end barrier for the caller's
// callbacks, the tracker hand-over and the media-information record.
#include "libqvrtc/src/qos_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <thread>

#include "libqvrtc/src/channel_map.h"
#include "libqvrtc/src/channel_tracker.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/send_channel.h"
#include "libqvrtc/src/source_channel.h"
#include "libqvrtc/tests/test_peers.h"

namespace qvrtc {
namespace {

class TestTracker : public ChannelTracker {
 public:
  TestTracker() : ChannelTracker(nullptr, 1) {}
  void stop() override {}
};

class TestChannel : public QosChannel {
 public:
  explicit TestChannel(bool with_tracker) {
    if (with_tracker) tracker_ = &tracker;
  }
  void output(bool stop_when_destroyed) {
    output_to_caller(QV_DATA_VIDEO_RTP, "x", 1, stop_when_destroyed);
  }
  void event(bool stop_when_destroyed) {
    event_to_caller(QVRTC_EVENT_KEY_FRAME_REQUEST, nullptr, stop_when_destroyed);
  }
  void quality() {
    QvrtcQulityValue value;
    value.id = 1;
    value.value.u = 5;
    tracker.report(QVRTC_QULITY_SEND_BITRATE, value);
  }
  // Whether an end() on another thread is waiting for a delivery.
  bool end_waiting() {
    qvutils::guard<qvutils::mutex> hold(mutex_);
    return ends_waiting_ > 0;
  }
  TestTracker tracker;
};

struct Calls {
  int output = 0, event = 0, quality = 0;
};
int on_output(QvDataType, const char*, int length, void* user) {
  ++static_cast<Calls*>(user)->output;
  return length;
}
void on_event(QvrtcChannelEvent, void*, void* user) { ++static_cast<Calls*>(user)->event; }
void on_quality(QvrtcQulityType, QvrtcQulityValue, void* user) {
  ++static_cast<Calls*>(user)->quality;
}

TEST(QosChannelTest, SubscriptionTable) {
  struct Case {
    std::vector<int> modes;
    bool video, audio;
  };
  const Case cases[] = {
      {{}, true, true},  {{0}, false, false},   {{1}, true, false},      {{2}, false, true},
      {{3}, true, true}, {{1, 4}, true, false}, {{0, -1}, false, false}, {{2, 3}, true, true},
  };
  for (const Case& c : cases) {
    TestChannel channel(false);
    for (int m : c.modes) channel.subscribe(static_cast<QvrtcSUBS>(m));
    EXPECT_EQ(channel.video_subscribed(), c.video) << c.modes.size();
    EXPECT_EQ(channel.audio_subscribed(), c.audio) << c.modes.size();
  }
}

TEST(QosChannelTest, EndClearsTheCallbacksAndEndsTheTracker) {
  TestChannel channel(true);
  Calls calls;
  channel.set_output_callback(&on_output, &calls);
  channel.set_event_callback(&on_event, &calls);
  channel.set_qulity_callback(&on_quality, &calls);
  channel.output(true);
  channel.event(true);
  channel.quality();
  EXPECT_EQ(calls.output, 1);
  EXPECT_EQ(calls.event, 1);
  EXPECT_EQ(calls.quality, 1);

  EXPECT_TRUE(channel.end());
  EXPECT_TRUE(channel.ended());
  EXPECT_TRUE(channel.tracker.ended());
  channel.output(false);
  channel.event(false);
  channel.quality();
  // Installing callbacks again after the end changes nothing: ended is final.
  channel.set_output_callback(&on_output, &calls);
  channel.output(false);
  EXPECT_EQ(calls.output, 1);
  EXPECT_EQ(calls.event, 1);
  EXPECT_EQ(calls.quality, 1);
}

TEST(QosChannelTest, DestroyedStopsOnlyTheDeliveriesThatAskForIt) {
  TestChannel channel(false);
  Calls calls;
  channel.set_output_callback(&on_output, &calls);
  channel.set_event_callback(&on_event, &calls);
  channel.destroy();
  EXPECT_TRUE(channel.destroyed());
  channel.output(true);
  channel.event(true);
  EXPECT_EQ(calls.output + calls.event, 0);
  channel.output(false);
  channel.event(false);
  EXPECT_EQ(calls.output, 1);
  EXPECT_EQ(calls.event, 1);
  // A channel without a tracker ignores the quality callback.
  channel.set_qulity_callback(&on_quality, &calls);
  EXPECT_EQ(calls.quality, 0);
}

// A delivery in progress when the caller ends the channel on its own thread
// finishes before end() returns, although the channel mutex is free while the
// caller runs. The callback holds until the test has seen end() wait for it,
// or return without waiting.
struct HeldOutput {
  std::latch entered{1};
  std::latch release{1};
};
int held_output(QvDataType, const char*, int length, void* user) {
  auto* held = static_cast<HeldOutput*>(user);
  held->entered.count_down();
  held->release.wait();
  return length;
}

TEST(QosChannelTest, EndOnAnotherThreadWaitsForTheDeliveryInProgress) {
  TestChannel channel(true);
  HeldOutput held;
  channel.set_output_callback(&held_output, &held);
  std::thread loop([&] { channel.output(true); });
  // A delivery that never reaches the callback fails here, not at the run's
  // time limit.
  if (!wait_until([&] { return held.entered.try_wait(); })) {
    held.release.count_down();
    loop.join();
    FAIL() << "the delivery never reached the output callback";
  }
  std::atomic<bool> end_returned{false};
  std::thread api([&] {
    channel.end();
    end_returned = true;
  });
  EXPECT_TRUE(wait_until([&] { return channel.end_waiting() || end_returned; }));
  EXPECT_FALSE(end_returned);
  held.release.count_down();
  api.join();
  loop.join();
  EXPECT_TRUE(end_returned);
  EXPECT_FALSE(channel.end_waiting());
}

// A callback that ends its own channel (on the delivering thread) does not
// wait for itself; nothing is delivered afterwards.
struct SelfEnding {
  TestChannel* channel;
  int events = 0;
};
void end_own_channel(QvrtcChannelEvent, void*, void* user) {
  auto* self = static_cast<SelfEnding*>(user);
  ++self->events;
  self->channel->end();
}

TEST(QosChannelTest, ACallbackEndingItsOwnChannelReturnsAndGetsNoMore) {
  TestChannel channel(false);
  SelfEnding self{&channel};
  channel.set_event_callback(&end_own_channel, &self);
  channel.event(false);
  EXPECT_TRUE(channel.ended());
  channel.event(false);
  EXPECT_EQ(self.events, 1);
}

// The record travels from a source channel to a send channel attached to
// it, all twenty bytes as they are.
TEST(QosChannelTest, MediaInfoIsCopiedOnAttach) {
  ChannelMap* map = ChannelMap::instance();
  const int source = map->create_source_channel();
  const int send = map->create_send_channel(nullptr, nullptr);
  QvMediaInfo info;
  for (int i = 0; i < 5; ++i) info.word[i] = 0x01020304u * (i + 1);
  main_loop()->wait(qvutils::Function([&] {
    map->find_source_channel(source)->media_info(info);
    map->attach(source, send);
  }));
  main_loop()->wait(qvutils::Function([] {}));
  qvutils::shared_ptr<SendChannel> sender = map->find_send_channel(send);
  ASSERT_TRUE(sender);
  EXPECT_EQ(memcmp(&sender->get_media_info(), &info, sizeof(QvMediaInfo)), 0);
  static_assert(sizeof(QvMediaInfo) == 20);
  map->destroy_channel(send);
  map->destroy_channel(source);
}

}  // namespace
}  // namespace qvrtc
