// The buffers of the decode manager: alignment, zeroed pictures whatever
// memory they come from, and, under AddressSanitizer, bounds on both sides of
// a picture mapped on its own.
#include "swd_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qv::swd {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Small pictures, one just below the size mapped on its own, and mapped ones
// whose last huge page is taken whole (1080p, 2 MiB) or left in small pages.
const size_t kSizes[] = {1,
                         64 * 64 * 3 / 2,
                         2 * kMiB - 1,
                         2 * kMiB,
                         2 * kMiB + 1,
                         1920 * 1088 * 3 / 2,
                         3840 * 2160 * 3 / 2};

TEST(SwdMemory, ZeroedBlocksAreAlignedZeroAndWritableToTheirEndEvenWhenMemoryIsReused) {
  for (const size_t size : kSizes) {
    SCOPED_TRACE(size);
    for (int round = 0; round < 2; ++round) {  // the second may get the first one's memory
      uint8_t* p = AlignedAllocZeroed(size);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 128, 0u);
      EXPECT_EQ(std::count(p, p + size, 0), static_cast<std::ptrdiff_t>(size));
      std::fill(p, p + size, 0xA5);
      AlignedFree(p);
    }
  }
}

TEST(SwdMemory, PlainBlocksAreAlignedAndWritableToTheirEnd) {
  for (const size_t size : kSizes) {
    SCOPED_TRACE(size);
    uint8_t* p = AlignedAlloc(size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 128, 0u);
    std::fill(p, p + size, 0x5A);
    AlignedFree(p);
  }
  EXPECT_EQ(AlignedAlloc(0), nullptr);
  EXPECT_EQ(AlignedAllocZeroed(0), nullptr);
  EXPECT_EQ(AlignedAllocZeroed(SIZE_MAX), nullptr);
  AlignedFree(nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(SwdMemoryDeathTest, AddressSanitizerReportsAccessJustOutsideAMappedPicture) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const size_t size : {size_t{1920 * 1088 * 3 / 2}, 2 * kMiB + 1}) {
    SCOPED_TRACE(size);
    EXPECT_DEATH(
        {
          auto* p = static_cast<volatile uint8_t*>(AlignedAllocZeroed(size));
          p[size] = 1;
        },
        "AddressSanitizer");
    EXPECT_DEATH(
        {
          auto* p = static_cast<volatile uint8_t*>(AlignedAllocZeroed(size));
          p[-17] = 1;
        },
        "AddressSanitizer");
  }
}
#endif

}  // namespace
}  // namespace qv::swd
