// Transport-wide feedback: status chunks, deltas, reference time, limits and
// the refusals of the parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libqvrtc/src/tcc_compound_packet.h"
#include "libqvrtc/tests/log_capture.h"

namespace qvrtc {
namespace {

using Bytes = std::vector<uint8_t>;

// Serializes into a buffer filled with 0xEE, so a padding byte that create leaves unwritten shows
// up in a comparison instead of passing for zero. A refusal gives an empty vector; success trims
// the result to the final position.
Bytes Create(const TransportFeedback& fb, size_t room = 1500) {
  Bytes out(room, 0xEE);
  size_t pos = 0;
  if (!fb.create(out.data(), &pos, room)) return {};
  out.resize(pos);
  return out;
}

// Builds a feedback from (seq, time) pairs, base at the first.
TransportFeedback Build(const std::vector<std::pair<uint16_t, int64_t>>& packets) {
  // The list must not be empty, since its first pair sets the base. Numbers left out between two
  // pairs become lost statuses.
  TransportFeedback fb;
  fb.set_base(packets.front().first, packets.front().second);
  for (const auto& [seq, time] : packets) EXPECT_TRUE(fb.add_received_packet(seq, time));
  return fb;
}

// Skips the 8-byte header and takes two bytes per chunk; the input must be at least that long.
Bytes ChunksOf(const Bytes& fci, size_t count) {
  return Bytes(fci.begin() + 8, fci.begin() + 8 + 2 * count);
}

// Times are in microseconds: the base 64000 is one 64 ms unit, and deltas count 250 us ticks, so
// the steps of 0, 1000 and 2000 become 0, 4 and 8. Number 12 is missing and gets status 0. Header
// 8, chunk 2 and deltas 3 make 13 bytes, padded to 16.
TEST(TransportFeedbackTest, BuildsTheReferenceExample) {
  TransportFeedback fb = Build({{10, 64000}, {11, 65000}, {13, 67000}});
  EXPECT_EQ(fb.block_length(), 16u);
  const Bytes expected = {0x00, 0x0A, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00,  // header
                          0xD4, 0x40,                                      // 1 1 0 1
                          0x00, 0x04, 0x08, 0x00, 0x00, 0x00};
  EXPECT_EQ(Create(fb), expected);
}

TEST(TransportFeedbackTest, StatusChunkForms) {
  struct Case {
    const char* name;
    std::vector<uint8_t> symbols;  // 0 lost, 1 small, 2 large
    std::vector<uint16_t> chunks;
  };
  // A run chunk holds the symbol above a 13-bit length: 0x2014 is small times 20, and 8191 is the
  // longest run. 0xAAAA is a one-bit vector of 14 statuses. In the mixed case the late large
  // symbol needs two-bit vectors of seven: 0xD555 takes the seven small ones, 0xC200 the rest.
  const std::vector<Case> cases = {
      {"run of 20 small", std::vector<uint8_t>(20, 1), {0x2014}},
      {"one-bit alternating", {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}, {0xAAAA}},
      {"seven small, two lost, one large", {1, 1, 1, 1, 1, 1, 1, 0, 0, 2}, {0xD555, 0xC200}},
      {"run of large", std::vector<uint8_t>(9, 2), {0x4009}},
      {"8191 small then one more", std::vector<uint8_t>(8192, 1), {0x3FFF, 0x2001}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportFeedback fb;
    fb.set_base(0, 0);
    int64_t t = 0;
    for (size_t i = 0; i < c.symbols.size(); ++i) {
      if (c.symbols[i] == 0) continue;
      // Each delta counts from the previous received packet, so a loss leaves the time alone. 1000
      // us is 4 ticks and fits one byte; 100000 us is 400 ticks and needs two.
      t += c.symbols[i] == 1 ? 1000 : 100000;
      ASSERT_TRUE(fb.add_received_packet(static_cast<uint16_t>(i), t));
    }
    // Trailing losses are statuses without a packet behind them.
    while (fb.get_packet_status_count() < c.symbols.size()) ASSERT_TRUE(fb.add_delta_size(0));
    // Room of exactly block_length also checks that the announced size is enough for what create
    // writes.
    const Bytes fci = Create(fb, fb.block_length());
    ASSERT_FALSE(fci.empty());
    Bytes expected;
    for (uint16_t chunk : c.chunks) {
      expected.push_back(chunk >> 8);
      expected.push_back(chunk & 0xFF);
    }
    EXPECT_EQ(ChunksOf(fci, c.chunks.size()), expected);
    // And back: the same statuses and deltas.
    auto parsed = TransportFeedback::parse_from(fci.data(), fci.size());
    ASSERT_TRUE(parsed);
    // The last vector chunk may have unused slots, so the count has to come from the header: ten
    // statuses in two seven-slot chunks must not come back as fourteen.
    EXPECT_EQ(parsed->get_packet_status_count(), c.symbols.size());
    ASSERT_EQ(parsed->get_received_packets().size(), fb.get_received_packets().size());
    for (size_t i = 0; i < fb.get_received_packets().size(); ++i) {
      EXPECT_EQ(parsed->get_received_packets()[i].seq(), fb.get_received_packets()[i].seq());
      EXPECT_EQ(parsed->get_received_packets()[i].delta_ticks(),
                fb.get_received_packets()[i].delta_ticks());
    }
  }
}

TEST(TransportFeedbackTest, DeltaEncoding) {
  struct Case {
    int64_t gap_us;
    Bytes delta;
  };
  // One unsigned byte carries 0 to 255 ticks; a negative or larger delta takes two bytes, signed
  // and high byte first. 125 us is half a tick and becomes 1, while -125 us becomes -1, or 0xFFFF.
  const std::vector<Case> cases = {
      {1000, {0x04}},          // 4 ticks
      {100000, {0x01, 0x90}},  // 400 ticks: large
      {-1000, {0xFF, 0xFC}},   // negative: large
      {125, {0x01}},           // rounds half away from zero
      {124, {0x00}},          {-125, {0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap_us);
    TransportFeedback fb;
    // 640000 is exactly ten 64 ms units, so the base loses nothing to truncation and the first
    // delta is 0.
    fb.set_base(1, 640000);
    ASSERT_TRUE(fb.add_received_packet(1, 640000));
    ASSERT_TRUE(fb.add_received_packet(2, 640000 + c.gap_us));
    const Bytes fci = Create(fb);
    // header, one chunk, first delta 0, then the one under test
    EXPECT_EQ(Bytes(fci.begin() + 11, fci.begin() + 11 + c.delta.size()), c.delta);
  }
}

TEST(TransportFeedbackTest, RefusesWhatItCannotExpress) {
  TransportFeedback fb;
  fb.set_base(100, 0);
  ASSERT_TRUE(fb.add_received_packet(100, 0));
  // 8.191875 s rounds to 32768 ticks: beyond a signed 16-bit delta.
  EXPECT_FALSE(fb.add_received_packet(101, 8191875));
  // The refusal just before must leave the feedback unchanged, because the same number is accepted
  // here with a time 1 us earlier, which rounds to 32767 ticks.
  EXPECT_TRUE(fb.add_received_packet(101, 8191874));
  // Not later than the last number added.
  EXPECT_FALSE(fb.add_received_packet(99, 8200000));
  EXPECT_FALSE(fb.add_received_packet(101, 8200000));
  EXPECT_EQ(fb.get_packet_status_count(), 2);

  TransportFeedback wrap;
  wrap.set_base(65535, 0);
  EXPECT_TRUE(wrap.add_received_packet(65535, 0));
  EXPECT_TRUE(wrap.add_received_packet(0, 1000));
  // Order is judged modulo 2^16: 0 follows 65535, but 65534 lies two behind 0.
  EXPECT_FALSE(wrap.add_received_packet(65534, 2000));

  TransportFeedback order;
  order.set_base(5, 0);
  EXPECT_TRUE(order.add_received_packet(7, 0));
  // Adding 7 first recorded 5 and 6 as lost, so 5 can no longer be reported as received.
  EXPECT_FALSE(order.add_received_packet(5, 0));
}

TEST(TransportFeedbackTest, StatusCountIsBounded) {
  TransportFeedback fb;
  fb.set_base(0, 0);
  ASSERT_TRUE(fb.add_received_packet(0, 0));
  // Long runs of losses (each step less than half the number range ahead),
  // up to 65535 statuses, the most there can be.
  ASSERT_TRUE(fb.add_received_packet(30000, 1000));
  ASSERT_TRUE(fb.add_received_packet(60000, 2000));
  ASSERT_TRUE(fb.add_received_packet(65534, 3000));
  EXPECT_EQ(fb.get_packet_status_count(), 65535);
  // The delta of -1000 us would be expressible; the refusal comes from the count, as a 65536th
  // status does not fit the 16-bit field.
  EXPECT_FALSE(fb.add_received_packet(65535, 2000));
  EXPECT_FALSE(fb.add_delta_size(0));
}

TEST(TransportFeedbackTest, CreateNeedsStatusesAndRoom) {
  TransportFeedback empty;
  size_t pos = 0;
  uint8_t buf[64];
  EXPECT_FALSE(empty.create(buf, &pos, sizeof(buf)));
  TransportFeedback fb = Build({{10, 64000}, {11, 65000}, {13, 67000}});
  // The block takes 16 bytes; a refused create leaves the position where it was.
  EXPECT_FALSE(fb.create(buf, &pos, 15));
  EXPECT_EQ(pos, 0u);
  pos = 4;
  // The limit is the end of the buffer, not the space left: starting at 4, the block needs 4 + 16
  // = 20.
  EXPECT_FALSE(fb.create(buf, &pos, 19));
  EXPECT_TRUE(fb.create(buf, &pos, 20));
  EXPECT_EQ(pos, 20u);
}

TEST(TransportFeedbackTest, ReferenceTime) {
  TransportFeedback fb;
  // The reference time wraps every 2^24 x 64 ms.
  fb.set_base(0, TransportFeedback::kTimeWrapPeriodUs + 128000 + 5);
  // The base is kept in whole 64 ms units, so the extra 5 us is dropped along with the full wrap
  // period.
  EXPECT_EQ(fb.get_base_time_us(), 128000);

  // The 24-bit reference time is read as signed: 0x800000 is -8388608 units of 64000 us.
  const Bytes fci = {0, 0, 0, 1, 0x80, 0x00, 0x00, 0, 0x20, 0x01, 0x00, 0x00};
  auto parsed = TransportFeedback::parse_from(fci.data(), fci.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->get_base_time_us(), -536870912000);
}

TEST(TransportFeedbackTest, ParseRefusals) {
  LogCapture log;
  struct Case {
    const char* name;
    Bytes fci;
    const char* line;  // expected log line, or empty
  };
  // 0xA000 covers 14 of the 20 statuses and the zero bytes after it add none, so the chunks run
  // out. 0xF000 starts with symbol 3: with three bytes behind the chunk the symbol is refused,
  // with two the length check refuses first. 0x4002 announces two large deltas, four bytes, where
  // three remain.
  const std::vector<Case> cases = {
      {"nine bytes", Bytes(9, 0),
       "buffer too small ( 9 bytes) to fit a feedbackpacket minimum size = 10\n"},
      {"status count 0", {0, 1, 0, 0, 0, 0, 0, 0, 0x20, 0x01}, ""},
      {"chunk missing",
       {0, 1, 0, 20, 0, 0, 0, 0, 0xA0, 0x00, 0, 0},
       "buffer overflow while parsing packet\n"},
      {"symbol 3", {0, 1, 0, 1, 0, 0, 0, 0, 0xF0, 0x00, 0, 0, 0}, "invalide delta_size for seq 1"},
      {"symbol 3 short",
       {0, 1, 0, 1, 0, 0, 0, 0, 0xF0, 0x00, 0, 0},
       "buffer over flow while parsing packet\n"},
      {"delta missing",
       {0, 1, 0, 2, 0, 0, 0, 0, 0x40, 0x02, 0, 0, 0},
       "buffer over flow while parsing packet\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(TransportFeedback::parse_from(c.fci.data(), c.fci.size()));
    // One capture serves all cases, so its lines are taken in each round to keep them from
    // counting in the next.
    const std::vector<std::string> lines = log.take();
    if (*c.line == '\0') {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.line);
    }
  }
}

TEST(TransportFeedbackTest, ParseReadsStatusesDeltasAndIgnoresPadding) {
  // Base 10, 4 statuses 1 1 0 1 as in the build example, then padding.
  const Bytes fci = {0x00, 0x0A, 0x00, 0x04, 0x00, 0x00, 0x01, 0x07,
                     0xD4, 0x40, 0x00, 0x04, 0x08, 0x00, 0x00, 0x00};
  auto fb = TransportFeedback::parse_from(fci.data(), fci.size());
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->get_base_seq(), 10);
  EXPECT_EQ(fb->get_packet_status_count(), 4);
  EXPECT_EQ(fb->get_feedback_seq(), 7);
  EXPECT_EQ(fb->get_base_time_us(), 64000);
  const auto& received = fb->get_received_packets();
  // Number 12 counts as a status but has no entry here, so the list is shorter than the status
  // count.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].seq(), 10);
  EXPECT_EQ(received[0].delta_us(), 0);
  EXPECT_EQ(received[1].seq(), 11);
  EXPECT_EQ(received[1].delta_us(), 1000);
  EXPECT_EQ(received[2].seq(), 13);
  EXPECT_EQ(received[2].delta_us(), 2000);
  EXPECT_EQ(fb->block_length(), 16u);
}

TEST(LastChunkTest, CanAddRules) {
  LastChunk chunk;
  for (int i = 0; i < 7; ++i) chunk.add(i % 2 ? 2 : 1);
  EXPECT_FALSE(chunk.can_add(1));  // large symbol held: two-bit only, full
  chunk.clear();
  for (int i = 0; i < 13; ++i) chunk.add(i % 2);
  // Thirteen mixed lost and small symbols still fit a 14-slot one-bit vector; a large one would
  // force two-bit slots, of which there are seven.
  EXPECT_TRUE(chunk.can_add(1));
  EXPECT_FALSE(chunk.can_add(2));
  chunk.clear();
  for (int i = 0; i < 100; ++i) chunk.add(0);
  EXPECT_TRUE(chunk.can_add(0));
  // Beyond 14 symbols only a run can hold them, so just the same symbol may follow.
  EXPECT_FALSE(chunk.can_add(1));
  // Symbol 0 with length 100 gives 0x0064, and emitting the run leaves the chunk empty for the
  // next symbols.
  EXPECT_EQ(chunk.emit(), 0x0064);
  EXPECT_TRUE(chunk.empty());
}

}  // namespace
}  // namespace qvrtc
