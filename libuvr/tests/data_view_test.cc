/*
 * Checks a byte view that reads big-endian numbers from its front and shrinks as it goes. Views
 * sliced or copied from one another share a block but keep their own start and length, so the
 * cases compare pointers as well as bytes. Appending chains a further block, and asking for data()
 * joins the chain into one.
 */
#include "libuvr/src/data_view.h"

#include <gtest/gtest.h>
#include <string.h>

namespace uvr {
namespace {

TEST(DataViewTest, ReadsBigEndianAndAdvances) {
  const uint8_t two[] = {0x12, 0x34};
  DataView v(two, sizeof(two));
  EXPECT_EQ(v.read_uint16(), 0x1234);
  EXPECT_EQ(v.size(), 0u);

  // The first four bytes give 5 * 256 + 120 = 1400.
  const uint8_t four[] = {0x00, 0x00, 0x05, 0x78, 0xFF};
  DataView w(four, sizeof(four));
  EXPECT_EQ(w.read_uint32(), 1400u);
  EXPECT_EQ(w.read_char(), static_cast<char>(-1));
  EXPECT_TRUE(w.empty());
}

TEST(DataViewTest, SliceSharesTheBlock) {
  uint8_t bytes[10];
  for (int i = 0; i < 10; ++i) bytes[i] = static_cast<uint8_t>(i);
  DataView v(bytes, sizeof(bytes));
  DataView head = v.slice(3);
  EXPECT_EQ(head.size(), 3u);
  EXPECT_EQ(v.size(), 7u);
  EXPECT_EQ(head.data(), bytes);
  EXPECT_EQ(v.data(), bytes + 3);
  EXPECT_EQ(head.read_uint8(), 0);
  EXPECT_EQ(v.read_uint8(), 3);
}

TEST(DataViewTest, AppendCopiesThenMergesOnData) {
  const uint8_t a[] = {1, 2, 3};
  const uint8_t b[] = {4, 5, 6, 7, 8};
  DataView v(a, sizeof(a));
  v.append(DataView(b, sizeof(b)));
  EXPECT_EQ(v.size(), 8u);
  EXPECT_EQ(v.block_count(), 2u);
  const uint8_t* d = v.data();
  EXPECT_EQ(v.block_count(), 1u);
  const uint8_t want[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(memcmp(d, want, 8), 0);
  EXPECT_NE(d, a);
  // Chained appends and an empty part.
  DataView c;
  c.append(DataView(a, 3)).append(DataView()).append(DataView(b, 2));
  EXPECT_EQ(c.size(), 5u);
  EXPECT_EQ(c.read_uint16(), 0x0102);
  // This read crosses a block border: 3 is the last byte of a, 4 the first of b.
  EXPECT_EQ(c.read_uint16(), 0x0304);
}

TEST(DataViewTest, DeepCopyOutlivesTheCallersBuffer) {
  uint8_t buf[4] = {9, 8, 7, 6};
  DataView v(buf, sizeof(buf));
  DataView tail = v;
  tail.consume_front(1);
  // tail already stands one byte in, at 8, and must keep that offset when the shared block gets
  // its own storage.
  v.deep_copy();
  memset(buf, 0, sizeof(buf));
  EXPECT_EQ(v.read_uint32(), 0x09080706u);
  // Views of the same block see the copy too.
  EXPECT_EQ(tail.read_uint8(), 8);
}

TEST(DataViewTest, OwnedBlockStartsZeroAndTakesWrites) {
  DataView v(5);
  ASSERT_EQ(v.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(v.data()[i], 0);
  v.write_uint16(0, 0xABCD);
  // Offsets count from the view's start and writing does not move it: the block is now AB CD 00 01
  // 02.
  v.write_uint16(3, 0x0102);
  EXPECT_EQ(v.read_uint16(), 0xABCD);
  EXPECT_EQ(v.read_uint8(), 0);
  EXPECT_EQ(v.read_uint16(), 0x0102);
  DataView w(8);
  w.write_uint32(4, 0xDEADBEEF);
  w.consume_front(4);
  EXPECT_EQ(w.read_uint32(), 0xDEADBEEFu);
}

TEST(DataViewTest, EmptyViews) {
  DataView v;
  EXPECT_EQ(v.size(), 0u);
  EXPECT_EQ(v.data(), nullptr);
  DataView s = v.slice(0);
  EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace uvr
