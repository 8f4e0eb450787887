#include "libqvrtc/src/common/block_pool.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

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

TEST(BlockPool, EmptyChunksAreUnmappedButOneSpare) {
  BlockPool pool(kBlock, 16);
  std::vector<void*> blocks = take(pool, 3 * pool.blocks_per_chunk());
  EXPECT_EQ(pool.chunks(), 3u);
  for (void* block : blocks) pool.release(block);
  EXPECT_EQ(pool.chunks(), 1u);
  // The spare serves the next block: nothing new is mapped.
  void* again = pool.allocate();
  EXPECT_EQ(pool.chunks(), 1u);
  pool.release(again);
  EXPECT_EQ(pool.chunks(), 1u);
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
  for (void* block : blocks) pool.release(block);
  EXPECT_EQ(pool.chunks(), 1u);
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
  EXPECT_EQ(pool.chunks(), 1u);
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
        // A second block keeps the chunk mapped: an emptied chunk may be
        // unmapped (when a spare is ready), and the access would be a plain
        // fault instead.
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
