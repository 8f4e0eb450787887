/*
 * Exercises ByteRing in three ways: a single-threaded wrap across the end of storage, a two-thread
 * transfer that checks order, and calls on a ring without storage. Sizes derive from capacity()
 * where the wrap position matters, because Init rounds up to the page size.
 */
#include "platform/byte_ring.h"

#include <gtest/gtest.h>
#include <string.h>

#include <numeric>
#include <thread>
#include <vector>

namespace platform {
namespace {

TEST(ByteRingTest, AllOrNothingAndContiguousAcrossTheEnd) {
  ByteRing ring;
  ASSERT_TRUE(ring.Init(1000));
  const size_t cap = ring.capacity();
  ASSERT_GE(cap, 1000u);
  std::vector<uint8_t> chunk(cap - 100);
  std::iota(chunk.begin(), chunk.end(), 0);
  ASSERT_TRUE(ring.Produce(chunk.data(), chunk.size()));
  ring.Consume(chunk.size() - 50);  // the tail now sits 150 bytes before the end
  std::vector<uint8_t> big(200);
  std::iota(big.begin(), big.end(), 7);
  // The count exceeds the 200 bytes in big, which is harmless only because Produce refuses before
  // copying.
  EXPECT_FALSE(ring.Produce(big.data(), cap)) << "more than the free space: nothing is written";
  EXPECT_EQ(ring.fill(), 50u);
  // With a capacity of 4096, writing starts at 3996: 100 bytes reach the end and 100 land in the
  // mirror.
  ASSERT_TRUE(ring.Produce(big.data(), big.size()));
  size_t avail = 0;
  const uint8_t* tail = ring.Tail(&avail);
  ASSERT_EQ(avail, 250u);
  for (size_t i = 0; i < 50; ++i) EXPECT_EQ(tail[i], chunk[chunk.size() - 50 + i]);
  for (size_t i = 0; i < 200; ++i) ASSERT_EQ(tail[50 + i], big[i]) << i;  // across the end
  ring.Consume(250);
  EXPECT_EQ(ring.fill(), 0u);
  EXPECT_EQ(ring.free_space(), cap);
}

TEST(ByteRingTest, OneProducerOneConsumerKeepOrder) {
  ByteRing ring;
  ASSERT_TRUE(ring.Init(4096));
  constexpr uint32_t kCount = 200000;
  std::thread producer([&] {
    uint32_t v = 0;
    while (v < kCount) {
      // A full ring leaves v unchanged, so the same value is retried and none is skipped.
      if (ring.Produce(&v, sizeof v)) ++v;
    }
  });
  uint32_t expect = 0;
  while (expect < kCount) {
    size_t avail = 0;
    const uint8_t* p = ring.Tail(&avail);
    const size_t n = avail / 4;
    for (size_t i = 0; i < n; ++i) {
      uint32_t v;
      memcpy(&v, p + 4 * i, 4);
      ASSERT_EQ(v, expect++);
    }
    // Released only after the values are copied out, since the producer may then overwrite them.
    ring.Consume(n * 4);
  }
  producer.join();
}

TEST(ByteRingTest, UninitialisedRingRefusesEverything) {
  ByteRing ring;
  EXPECT_FALSE(ring.Produce("x", 1));
  // Starts nonzero so that the 0 below proves Tail wrote it.
  size_t avail = 1;
  EXPECT_EQ(ring.Tail(&avail), nullptr);
  EXPECT_EQ(avail, 0u);
  EXPECT_FALSE(ring.Init(0));
}

}  // namespace
}  // namespace platform
