// Send and receive windows on their own.
#include <vector>

#include "libuvr/src/recv_window.h"
#include "libuvr/src/send_window.h"
#include "libuvr/src/uvr_config.h"
#include "libuvr/tests/uvr_test_util.h"

namespace uvr {
namespace {

using WindowTest = uvr_test::ManualTime;

// The callback captures this object's address, so it has to stay in place while the window can
// still deliver. Each message is copied out, so later checks do not depend on the view passed in.
struct Delivered {
  std::vector<std::vector<uint8_t>> messages;
  void attach(RecvWindow& w) {
    w.set_delivery_callback(
        [this](DataView& m) { messages.emplace_back(m.data(), m.data() + m.size()); });
  }
};

DataView bytes(std::initializer_list<uint8_t> b) {
  DataView v(b.size());
  std::copy(b.begin(), b.end(), const_cast<uint8_t*>(v.data()));
  return v;
}

// Taking acknowledgements also removes them from the window, so a call whose result is ignored
// simply empties the pending list.
std::vector<uint16_t> acks(RecvWindow& w) {
  std::vector<uint16_t> out;
  w.get_ack(&out, 100);
  return out;
}

TEST_F(WindowTest, OutOfOrderIsBufferedAckedAndReleased) {
  RecvWindow w;
  Delivered d;
  d.attach(w);
  EXPECT_TRUE(w.input(0, bytes({10}), 3));
  EXPECT_TRUE(w.input(2, bytes({12}), 3));
  EXPECT_EQ(d.messages.size(), 1u);
  EXPECT_TRUE(w.input(1, bytes({11}), 3));
  ASSERT_EQ(d.messages.size(), 3u);
  EXPECT_EQ(d.messages[2], std::vector<uint8_t>{12});
  // 2 was released before its ack went out: nothing left to acknowledge.
  EXPECT_TRUE(acks(w).empty());
  // The value is the last sequence number received without a gap, here 2. Reading it clears it, so
  // a second read reports nothing due.
  uint16_t una;
  ASSERT_TRUE(w.get_una(&una));
  EXPECT_EQ(una, 2);
  EXPECT_FALSE(w.get_una(&una));
}

TEST_F(WindowTest, NothingBeforeZeroArrives) {
  RecvWindow w;
  Delivered d;
  d.attach(w);
  EXPECT_TRUE(w.input(5, bytes({5}), 3));
  uint16_t una;
  EXPECT_FALSE(w.get_una(&una));
  EXPECT_EQ(acks(w), std::vector<uint16_t>{5});
  // The gap at 0 holds back everything above it, so 1 to 5 wait in the buffer until 0 releases all
  // six in order.
  for (uint16_t s = 4; s >= 1; --s) w.input(s, bytes({static_cast<uint8_t>(s)}), 3);
  EXPECT_TRUE(d.messages.empty());
  w.input(0, bytes({0}), 3);
  ASSERT_EQ(d.messages.size(), 6u);
  for (uint8_t i = 0; i < 6; ++i) EXPECT_EQ(d.messages[i][0], i);
}

TEST_F(WindowTest, DuplicateMakesUnaDueAndIsNotDelivered) {
  RecvWindow w;
  Delivered d;
  d.attach(w);
  w.input(0, bytes({1}), 3);
  uint16_t una;
  ASSERT_TRUE(w.get_una(&una));
  // The first value was already read, so only the repeat can make it due again. A repeat still
  // counts as accepted although nothing is delivered.
  EXPECT_TRUE(w.input(0, bytes({1}), 3));
  EXPECT_EQ(d.messages.size(), 1u);
  EXPECT_TRUE(w.get_una(&una));
  EXPECT_EQ(una, 0);
}

TEST_F(WindowTest, FragmentsJoinOnTheFinalOne) {
  RecvWindow w;
  Delivered d;
  d.attach(w);
  // The last argument marks the segment's place in its message: 2 opens it, 0 continues it, 1
  // closes it, and 3 is a whole message in one segment.
  w.input(0, bytes({1, 2}), 2);
  w.input(1, bytes({3}), 0);
  w.input(3, bytes({6}), 1);  // last fragment early: buffered
  w.input(2, bytes({4, 5}), 0);
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(d.messages[0], (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(WindowTest, DeliversInOrderAcrossTheWrap) {
  RecvWindow w;
  Delivered d;
  d.attach(w);
  // 65536 + 300 single-segment messages, every fourth pair swapped.
  uint32_t n = 65536 + 300;
  for (uint32_t i = 0; i < n; i += 2) {
    const uint16_t a = static_cast<uint16_t>(i), b = static_cast<uint16_t>(i + 1);
    const uint8_t va = static_cast<uint8_t>(i), vb = static_cast<uint8_t>(i + 1);
    // Swaps the pairs starting at 4, 12, 20 and so on, so the later segment must wait for the
    // earlier one.
    if (i % 8 == 4) {
      w.input(b, bytes({vb}), 3);
      w.input(a, bytes({va}), 3);
    } else {
      w.input(a, bytes({va}), 3);
      w.input(b, bytes({vb}), 3);
    }
  }
  ASSERT_EQ(d.messages.size(), n);
  // 65536 is a multiple of 256, so the expected byte runs on unbroken where the sequence number
  // returns to 0.
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(d.messages[i][0], static_cast<uint8_t>(i)) << i;
}

TEST_F(WindowTest, FullBufferRefusesNewButTakesRepeats) {
  // The configuration is shared by the tests, so the size is put back at the end. The checks
  // between are EXPECTs, which do not leave the test early.
  UvrConfig::instance()->recv_window_size = 4;
  RecvWindow w;
  Delivered d;
  d.attach(w);
  // 0 is delivered at once and takes no room. With 1 missing, 2 to 5 fill the four places, so 6 is
  // refused.
  w.input(0, bytes({0}), 3);
  for (uint16_t s = 2; s < 6; ++s) EXPECT_TRUE(w.input(s, bytes({1}), 3));
  EXPECT_EQ(w.buffered(), 4u);
  EXPECT_FALSE(w.input(6, bytes({1}), 3));
  // A resent copy of a held segment is acknowledged again, not refused.
  acks(w);
  EXPECT_TRUE(w.input(3, bytes({1}), 3));
  EXPECT_EQ(acks(w), std::vector<uint16_t>{3});
  EXPECT_EQ(w.buffered(), 4u);
  UvrConfig::instance()->recv_window_size = 32;
}

TEST_F(WindowTest, GetAckHandsOutAtMostMax) {
  RecvWindow w;
  for (uint16_t s = 1; s <= 5; ++s) w.input(s, bytes({1}), 3);
  std::vector<uint16_t> out;
  // The result tells whether anything was pending before the call, not whether something remains:
  // the call that takes 3, 4 and 5 still returns true.
  EXPECT_TRUE(w.get_ack(&out, 0));  // pending, none taken
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(w.get_ack(&out, 2));
  EXPECT_EQ(out, (std::vector<uint16_t>{1, 2}));
  out.clear();
  EXPECT_TRUE(w.get_ack(&out, 10));
  EXPECT_EQ(out, (std::vector<uint16_t>{3, 4, 5}));
  EXPECT_FALSE(w.get_ack(&out, 10));
}

TEST_F(WindowTest, SendWindowFullRefuses) {
  UvrConfig::instance()->send_window_size = 3;
  SendWindow w;
  for (uint16_t s = 0; s < 3; ++s) EXPECT_TRUE(w.write(s, bytes({1})));
  EXPECT_FALSE(w.write(3, bytes({1})));
  EXPECT_EQ(w.count(), 3);
  // Acknowledging 1 frees a place even though the older 0 is still outstanding, so 3 then fits.
  w.ack(1);
  w.ack(1);  // unknown now: nothing changes
  EXPECT_EQ(w.count(), 2);
  EXPECT_TRUE(w.write(3, bytes({1})));
  UvrConfig::instance()->send_window_size = 32;
}

// Segments spread over all four buckets, numbered across 65535 -> 0.
TEST_F(WindowTest, UnaClearsEveryBucketAcrossTheWrap) {
  SendWindow w;
  std::vector<uint16_t> resent;
  w.set_resend_callback([&](uint16_t s, DataView&) { resent.push_back(s); });
  uint16_t seq = 65530;
  for (int bucket = 0; bucket < 4; ++bucket) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.write(seq++, bytes({1})));
    w.resend();  // moves to the next bucket
  }
  EXPECT_EQ(w.count(), 12);
  // Twelve segments were written, 65530 to 65535 and then 0 to 5. Eight are covered up to 1, so a
  // plain numeric comparison would not do.
  w.una(1);  // 65530 .. 1 go, 2 .. 5 stay
  EXPECT_EQ(w.count(), 4);
  resent.clear();
  // Four calls visit each bucket once. The result is sorted because the visiting order is not what
  // is being checked.
  for (int i = 0; i < 4; ++i) w.resend();
  std::sort(resent.begin(), resent.end());
  EXPECT_EQ(resent, (std::vector<uint16_t>{2, 3, 4, 5}));
  w.una(5);
  EXPECT_EQ(w.count(), 0);
}

}  // namespace
}  // namespace uvr
