// The packet store addressed by sequence number.
#include "libqvrtc/src/ring_buffer.h"

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

namespace qvrtc {
namespace {

qvutils::shared_ptr<RtpPacket> Packet(uint16_t seq, uint32_t timestamp = 1000) {
  auto packet = qvutils::make_shared<RtpPacket>();
  packet->set_seq(seq);
  packet->set_timestamp(timestamp);
  return packet;
}

TEST(RingBufferTest, NewerPacketTakesTheSlot) {
  RingBuffer buffer(512);
  EXPECT_EQ(buffer.seq_pos(522), 10);
  auto first = Packet(10);
  auto second = Packet(522);
  EXPECT_TRUE(buffer.write(first));
  EXPECT_EQ(buffer.read(10), first);
  EXPECT_TRUE(buffer.write(second));
  EXPECT_FALSE(buffer.read(10));
  EXPECT_EQ(buffer.read(522), second);
  EXPECT_EQ(first.use_count(), 1);  // the store let go of the older packet
}

TEST(RingBufferTest, DuplicatesAreRefused) {
  RingBuffer buffer(512);
  auto packet = Packet(7, 90);
  EXPECT_TRUE(buffer.write(packet));
  EXPECT_FALSE(buffer.write(packet));
  EXPECT_FALSE(buffer.write(Packet(7, 90)));
  EXPECT_EQ(buffer.read(7), packet);
  auto retimed = Packet(7, 91);
  EXPECT_TRUE(buffer.write(retimed));
  EXPECT_EQ(buffer.read(7), retimed);
  EXPECT_FALSE(buffer.write(nullptr));
}

TEST(RingBufferTest, SequenceNumbersKeepTheirSlotsAcrossTheWrap) {
  RingBuffer buffer(4096);
  EXPECT_EQ(buffer.seq_pos(65535), 4095);
  EXPECT_EQ(buffer.seq_pos(0), 0);
  auto last = Packet(65535);
  auto first = Packet(0);
  ASSERT_TRUE(buffer.write(last));
  ASSERT_TRUE(buffer.write(first));
  EXPECT_EQ(buffer.read(65535), last);
  EXPECT_EQ(buffer.read(0), first);
  EXPECT_FALSE(buffer.read(4096));
}

TEST(RingBufferTest, ResetEmptiesEverySlot) {
  RingBuffer buffer(2048);
  for (uint16_t seq = 0; seq < 2048; ++seq) ASSERT_TRUE(buffer.write(Packet(seq)));
  auto held = buffer.read(100);
  ASSERT_TRUE(held);
  EXPECT_EQ(held.use_count(), 2);
  buffer.reset();
  for (uint16_t seq : {0, 100, 2047}) EXPECT_FALSE(buffer.read(seq));
  EXPECT_EQ(held.use_count(), 1);
}

// Each row writes one new packet, then reads one number: the packet of the
// row given (-1: none).
TEST(RingBufferTest, WritesAndEvictionsRowByRow) {
  struct Row {
    uint16_t seq;
    uint32_t timestamp;
    bool stored;
    uint16_t read_seq;
    int read_row;
  };
  const Row rows[] = {
      {10, 100, true, 10, 0},      // an empty slot takes it
      {10, 100, false, 10, 0},     // same number and timestamp: a duplicate
      {10, 101, true, 10, 2},      // same number, another timestamp
      {522, 100, true, 10, -1},    // 512 numbers on: the slot changes hands
      {522, 100, false, 522, 3},   // a duplicate of the newcomer
      {10, 100, true, 522, -1},    // and back
      {65535, 7, true, 65535, 6},  // the wrap keeps its slot
      {511, 7, true, 65535, -1},   // and loses it to 511
  };
  RingBuffer buffer(512);
  std::vector<qvutils::shared_ptr<RtpPacket>> written;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    written.push_back(Packet(row.seq, row.timestamp));
    EXPECT_EQ(buffer.write(written.back()), row.stored) << "row " << i;
    const RtpPacket* expected = row.read_row < 0 ? nullptr : written[row.read_row].get();
    EXPECT_EQ(buffer.read(row.read_seq).get(), expected) << "row " << i;
    EXPECT_EQ(buffer.find(row.read_seq), expected) << "row " << i;
  }
}

// A channel renumbers a packet it stored: it is then found under neither
// number, and a packet of its new number is no duplicate of it.
TEST(RingBufferTest, ARenumberedPacketIsFoundUnderNoNumber) {
  RingBuffer buffer(512);
  auto packet = Packet(20, 5);
  ASSERT_TRUE(buffer.write(packet));
  packet->set_seq(532);
  EXPECT_FALSE(buffer.read(20));
  EXPECT_FALSE(buffer.read(532));
  EXPECT_EQ(buffer.find(532), nullptr);
  auto newcomer = Packet(532, 5);
  EXPECT_TRUE(buffer.write(newcomer));
  EXPECT_EQ(buffer.read(532), newcomer);
  EXPECT_EQ(packet.use_count(), 1);
  auto back = Packet(30, 9);
  ASSERT_TRUE(buffer.write(back));
  back->set_seq(31);
  back->set_seq(30);
  EXPECT_EQ(buffer.read(30), back);
}

TEST(RingBufferTest, FindShowsWhatReadWouldGiveWithoutTakingAShare) {
  RingBuffer buffer(512);
  auto stored = Packet(10);
  auto wrapped = Packet(65535);
  ASSERT_TRUE(buffer.write(stored));
  ASSERT_TRUE(buffer.write(wrapped));
  struct Row {
    uint16_t seq;
    const RtpPacket* found;
  };
  const Row before[] = {
      {10, stored.get()}, {65535, wrapped.get()}, {522, nullptr}, {11, nullptr}, {511, nullptr}};
  for (const Row& row : before) {
    EXPECT_EQ(buffer.find(row.seq), row.found) << row.seq;
    EXPECT_EQ(buffer.find(row.seq), buffer.read(row.seq).get()) << row.seq;
  }
  EXPECT_EQ(stored.use_count(), 2);  // the store's and ours: find took none
  auto newer = Packet(522);
  ASSERT_TRUE(buffer.write(newer));
  EXPECT_EQ(buffer.find(10), nullptr);
  EXPECT_EQ(buffer.find(522), newer.get());
  buffer.reset();
  EXPECT_EQ(buffer.find(522), nullptr);
}

TEST(RingBufferDeathTest, SlotCountMustBeAPowerOfTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RingBuffer(500), "RingBuffer.*libqvrtc/src/ring_buffer");
}

}  // namespace
}  // namespace qvrtc
