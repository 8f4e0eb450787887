// The handle registry with a stand-in manager.
#include "libmox/src/mox_handle_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "libmox/tests/mox_log_capture.h"

namespace mox_test {
namespace {

struct StandInManager {
  explicit StandInManager(std::atomic<int>* alive = nullptr) : alive_(alive) {
    if (alive_) ++*alive_;
  }
  ~StandInManager() {
    if (alive_) --*alive_;
  }
  std::atomic<int>* alive_;
};

TEST(MoxHandleRegistry, HandlesGrowAndAreNeverReused) {
  MoxLogCapture capture(MOX_LOG_LEVEL_INFO);
  MoxHandleRegistry<StandInManager> registry;
  std::atomic<int> alive{0};
  const int32_t a = registry.AddMoxManager(std::make_shared<StandInManager>(&alive));
  const int32_t b = registry.AddMoxManager(std::make_shared<StandInManager>(&alive));
  EXPECT_EQ(1, a);
  EXPECT_EQ(2, b);
  EXPECT_EQ(1u, capture.Count("AddMoxManager Handle:1"));
  EXPECT_NE(nullptr, registry.GetMoxManager(a));
  EXPECT_EQ(nullptr, registry.GetMoxManager(99));

  // A reference taken before removal keeps the manager until it goes.
  std::shared_ptr<StandInManager> held = registry.GetMoxManager(a);
  registry.RemoveMoxManager(a);
  EXPECT_EQ(1u, capture.Count("RemoveMoxManager Handle:1"));
  EXPECT_EQ(nullptr, registry.GetMoxManager(a));
  // Both still live: the second through the registry, the first through `held` alone, so dropping
  // that leaves 1.
  EXPECT_EQ(2, alive.load());
  held.reset();
  EXPECT_EQ(1, alive.load());
  registry.RemoveMoxManager(a);  // unknown now: nothing happens

  // The next number is 3: the 1 freed by the removal is not given out again.
  EXPECT_EQ(3, registry.AddMoxManager(std::make_shared<StandInManager>(&alive)));
  const auto all = registry.AllMoxManagers();
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ(2, all[0].first);
  EXPECT_EQ(3, all[1].first);
}

TEST(MoxHandleRegistry, ConcurrentAddAndRemove) {
  MoxLogCapture quiet(MOX_LOG_LEVEL_ERROR);
  MoxHandleRegistry<StandInManager> registry;
  std::atomic<int> alive{0};
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::vector<int32_t>> handles(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop goes on changing it. Each thread appends only to its own
    // list, and the outer vector is already at full size, so no lock is needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int32_t h = registry.AddMoxManager(std::make_shared<StandInManager>(&alive));
        handles[t].push_back(h);
        EXPECT_NE(nullptr, registry.GetMoxManager(h));
        // Other threads may be removing entries while this list is walked; it must still hold no
        // null pointer.
        for (const auto& entry : registry.AllMoxManagers()) EXPECT_NE(nullptr, entry.second);
        if (i % 2 == 0) registry.RemoveMoxManager(h);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int32_t> distinct;
  for (const auto& list : handles) {
    for (int32_t h : list) {
      EXPECT_GT(h, 0);
      distinct.insert(h);
    }
  }
  EXPECT_EQ(static_cast<size_t>(kThreads * kEach), distinct.size());
  // 800 distinct handles, none below 1 and the largest 800, can only be 1 to 800 without a gap.
  EXPECT_EQ(kThreads * kEach, *distinct.rbegin());
  // Each thread removes its even passes, 100 of 200, which leaves 4 * 100 = 400 registered and as
  // many alive.
  EXPECT_EQ(static_cast<size_t>(kThreads * kEach / 2), registry.size());
  EXPECT_EQ(kThreads * kEach / 2, alive.load());
}

}  // namespace
}  // namespace mox_test
