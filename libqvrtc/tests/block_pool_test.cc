#include "libqvrtc/src/common/block_pool.h"

#include <gtest/gtest.h>
#include <qv_testing/threads.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "libqvrtc/src/rtp_packet.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace qvrtc {
namespace {

constexpr size_t kBlock = 1700;

std::vector<void*> take(BlockPool& pool, size_t n) {
  std::vector<void*> blocks;
  for (size_t i = 0; i < n; ++i) blocks.push_back(pool.allocate());
  return blocks;
}

TEST(BlockPool, BlocksAreAlignedAndDisjointAcrossChunks) {
  BlockPool pool(kBlock, 16);
  const size_t n = 2 * pool.blocks_per_chunk() + 7;
  std::vector<void*> blocks = take(pool, n);
  EXPECT_EQ(pool.chunks(), 3u);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[i]) % 64, 0u) << i;
    memset(blocks[i], static_cast<int>(i), kBlock);
  }
  // Every block still holds its own pattern from its first to its last byte.
  for (size_t i = 0; i < n; ++i) {
    const auto* bytes = static_cast<const uint8_t*>(blocks[i]);
    ASSERT_EQ(bytes[0], static_cast<uint8_t>(i)) << i;
    ASSERT_EQ(bytes[kBlock - 1], static_cast<uint8_t>(i)) << i;
  }
  for (void* block : blocks) pool.release(block);
}

TEST(BlockPool, EmptiedChunksStayMappedAndServeAgainUncleared) {
  BlockPool pool(kBlock, 16);
  std::vector<void*> blocks = take(pool, 3 * pool.blocks_per_chunk());
  EXPECT_EQ(pool.chunks(), 3u);
  for (size_t i = 0; i < blocks.size(); ++i) static_cast<uint8_t*>(blocks[i])[100] = 0xA5;
  for (void* block : blocks) pool.release(block);
  EXPECT_EQ(pool.chunks(), 3u);
  // Filling up again takes the very same blocks, as they were left: nothing
  // is mapped or cleared.
  std::vector<void*> again = take(pool, blocks.size());
  EXPECT_EQ(pool.maps(), 3u);
  std::vector<void*> sorted_before = blocks, sorted_after = again;
  std::sort(sorted_before.begin(), sorted_before.end());
  std::sort(sorted_after.begin(), sorted_after.end());
  EXPECT_EQ(sorted_before, sorted_after);
  for (void* block : again) ASSERT_EQ(static_cast<uint8_t*>(block)[100], 0xA5);
  for (void* block : again) pool.release(block);
  EXPECT_EQ(pool.chunks(), 3u);
}

// A buffer that drains to nothing and refills, packet by packet, reuses its
// chunk; the pool's thread has nothing to do after its first empty chunk.
TEST(BlockPool, DrainingToEmptyAndRefillingMapsNothing) {
  BlockPool pool(kBlock, 16, /*prepare_spare=*/true);
  ASSERT_TRUE(pool.wait_for_spare(10));
  void* first = pool.allocate();
  // Taking the spare set the pool's thread mapping the next one; the loop
  // starts once it is there, so a chunk given back on release could not be
  // mapped again at its old address before the loop ends.
  ASSERT_TRUE(pool.wait_for_spare(10));
  pool.release(first);
  for (int i = 0; i < 1000; ++i) {
    void* block = pool.allocate();
    ASSERT_EQ(block, first) << i;
    pool.release(block);
  }
  ASSERT_TRUE(pool.wait_for_spare(10));
  EXPECT_LE(pool.maps(), 2u);
  EXPECT_EQ(pool.chunks(), pool.maps());
}

TEST(BlockPool, ReleasedBlocksAreReusedBeforeNewChunks) {
  BlockPool pool(kBlock, 16);
  std::vector<void*> blocks = take(pool, pool.blocks_per_chunk());
  EXPECT_EQ(pool.chunks(), 1u);
  // A ring that drops its oldest packet for each new one stays in its chunk.
  for (size_t i = 0; i < 3 * pool.blocks_per_chunk(); ++i) {
    void*& slot = blocks[i % blocks.size()];
    pool.release(slot);
    slot = pool.allocate();
  }
  EXPECT_EQ(pool.chunks(), 1u);
  // Hovering one block past a chunk boundary maps the second chunk once.
  for (int i = 0; i < 100; ++i) pool.release(pool.allocate());
  EXPECT_EQ(pool.chunks(), 2u);
  EXPECT_EQ(pool.maps(), 2u);
  for (void* block : blocks) pool.release(block);
  EXPECT_EQ(pool.chunks(), 2u);
}

TEST(BlockPool, ThePoolsThreadKeepsASpareReady) {
  BlockPool pool(kBlock, 16, /*prepare_spare=*/true);
  ASSERT_TRUE(pool.wait_for_spare(10));
  EXPECT_EQ(pool.chunks(), 1u);
  // Filling the first chunk takes the spare; the thread maps the next one.
  std::vector<void*> blocks = take(pool, pool.blocks_per_chunk());
  ASSERT_TRUE(pool.wait_for_spare(10));
  EXPECT_EQ(pool.chunks(), 2u);
  blocks.push_back(pool.allocate());
  ASSERT_TRUE(pool.wait_for_spare(10));
  EXPECT_EQ(pool.chunks(), 3u);
  for (void* block : blocks) pool.release(block);
  EXPECT_EQ(pool.chunks(), 3u);
}

// Threads are told apart by id, and a joined one is waited for to leave the
// task list (see qv_testing/threads.h).
TEST(BlockPool, ThePoolsThreadEndsWithThePool) {
  const std::set<int> before = qv_testing::ThreadIds();
  {
    BlockPool pool(kBlock, 16, /*prepare_spare=*/true);
    EXPECT_EQ(qv_testing::ThreadsStartedSince(before), 1u);
    pool.release(pool.allocate());
  }
  EXPECT_TRUE(qv_testing::WaitForThreadsSince(before)) << "the thread outlived the pool";
  // Stopped early, the pool goes on serving from chunks it maps itself.
  BlockPool pool(kBlock, 16, /*prepare_spare=*/true);
  pool.stop_preparing();
  EXPECT_TRUE(qv_testing::WaitForThreadsSince(before)) << "the thread outlived its stop";
  std::vector<void*> blocks = take(pool, pool.blocks_per_chunk() + 1);
  EXPECT_EQ(pool.chunks(), 2u);
  for (void* block : blocks) pool.release(block);
}

// The packets' pool lives until the process ends; its thread is joined then.
TEST(BlockPoolDeathTest, ThePacketPoolsThreadIsJoinedAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static std::set<int>* threads_before = nullptr;
  EXPECT_EXIT(
      {
        // A sanitizer's runtime starts a helper thread of its own with the
        // process's first thread; one made and joined first keeps it out of
        // the comparison.
        std::thread([] {}).join();
        threads_before = new std::set<int>(qv_testing::ThreadIds());
        // Registered before the pool exists, so it runs after the pool's end.
        std::atexit([] { _exit(qv_testing::WaitForThreadsSince(*threads_before) ? 0 : 1); });
        qvutils::shared_ptr<RtpPacket> packet = make_rtp_packet();
        packet.reset();
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(BlockPool, PacketsMadeOnOneThreadAndDroppedOnAnother) {
  std::vector<qvutils::shared_ptr<RtpPacket>> packets;
  for (int i = 0; i < 3000; ++i) {
    packets.push_back(make_rtp_packet(static_cast<size_t>(i % 1400)));
    packets.back()->set_seq(static_cast<uint16_t>(i));
  }
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(packets[i]->seq(), i);
    ASSERT_EQ(packets[i]->payload_len(), static_cast<size_t>(i % 1400));
  }
  std::thread dropper([&packets] { packets.clear(); });
  std::vector<qvutils::shared_ptr<RtpPacket>> more;
  for (int i = 0; i < 3000; ++i) more.push_back(make_rtp_packet());
  dropper.join();
  for (const auto& packet : more) ASSERT_EQ(packet->len(), RtpPacketBase::kFixedHeaderSize);
}

#if defined(__SANITIZE_ADDRESS__)
// A received packet with more extension elements than its inline room keeps
// their list on the heap; while the packet lives that memory is reachable.
TEST(BlockPool, HeapOwnedByALivePooledPacketIsNotALeak) {
  std::vector<uint8_t> bytes = {0x90, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xBE, 0xDE, 0, 5};
  for (uint8_t id = 1; id <= 9; ++id) {  // one-byte elements, one data byte each
    bytes.push_back(static_cast<uint8_t>(id << 4));
    bytes.push_back(id);
  }
  bytes.insert(bytes.end(), {0, 0, 0xAB});  // padding to a word, then the payload
  qvutils::shared_ptr<RtpPacket> packet = create_rtp_packet(bytes.data(), bytes.size(), false);
  ASSERT_TRUE(packet);
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
}

TEST(BlockPoolDeathTest, AddressSanitizerReportsUseOfAReleasedBlock) {
  // The pool's own thread may hold its lock at a fork: the child re-runs the
  // binary instead of inheriting it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        // A second block keeps the chunk in use, as a packet pool's would be.
        BlockPool pool(kBlock, 16);
        void* keep = pool.allocate();
        auto* block = static_cast<volatile uint8_t*>(pool.allocate());
        block[100] = 1;
        pool.release(const_cast<uint8_t*>(block));
        block[100] = 2;
        pool.release(keep);
      },
      "use-after-poison");
  EXPECT_DEATH(
      {
        qvutils::shared_ptr<RtpPacket> keep = make_rtp_packet();
        qvutils::shared_ptr<RtpPacket> packet = make_rtp_packet();
        RtpPacket* raw = packet.get();
        packet.reset();
        raw->set_seq(7);
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace qvrtc
