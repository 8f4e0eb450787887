/*
 * Checks which observers a post reaches, on the posting thread and through a serial queue, and
 * that removal stops later and still queued deliveries.
 */
#include "platform/notification_center.h"

#include <gtest/gtest.h>

#include "platform/dispatch_queue.h"

namespace platform {
namespace {

TEST(NotificationCenterTest, NameSenderFilterUserInfoAndRemoval) {
  NotificationCenter center;
  int a = 0, b = 0;
  // Only the addresses matter: equal values still make two distinct senders.
  const int sender1 = 0, sender2 = 0;
  std::string reason;
  auto any = center.AddObserver("route", nullptr, nullptr, [&](const Notification& n) {
    ++a;
    reason = std::get<std::string>(n.user_info.at("reason"));
  });
  center.AddObserver("route", &sender1, nullptr, [&](const Notification&) { ++b; });
  center.Post("route", &sender2, {{"reason", std::string("new device")}});
  center.Post("route", &sender1, {{"reason", std::string("override")}});
  center.Post("other", &sender1);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(reason, "override");
  center.RemoveObserver(any);
  // This post has no "reason", so the removed handler would throw from at() if it were still
  // called; only b goes up, from 1 to 2.
  center.Post("route", &sender1);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 2);
}

TEST(NotificationCenterTest, QueuedDeliverySkipsObserversRemovedMeanwhile) {
  NotificationCenter center;
  auto q = DispatchQueue::CreateSerial("test.notes");
  int got = 0;
  bool on_queue = false;
  auto token = center.AddObserver("n", nullptr, q, [&](const Notification&) {
    ++got;
    on_queue = q->IsCurrent();
  });
  center.Post("n", nullptr);
  // The queue is serial, so this empty block returns only after the delivery queued before it.
  q->Sync([] {});
  EXPECT_EQ(got, 1);
  EXPECT_TRUE(on_queue);
  // Held queue: the delivery waits behind a gate, the observer goes, nothing is called.
  std::mutex gate;
  gate.lock();
  q->Async([&] { std::lock_guard<std::mutex> g(gate); });
  center.Post("n", nullptr);
  center.RemoveObserver(token);
  gate.unlock();
  // Lets the skipped delivery have its turn before got is checked.
  q->Sync([] {});
  EXPECT_EQ(got, 1);
}

}  // namespace
}  // namespace platform
