// The packet buffer, the RED splitter and the timestamp scaler.
#include "libqvrtc/src/neteq/packet_buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "libqvrtc/src/neteq/api/audio_codecs/builtin_audio_decoder_factory.h"
#include "libqvrtc/src/neteq/decoder_database.h"
#include "libqvrtc/src/neteq/red_payload_splitter.h"
#include "libqvrtc/src/neteq/statistics_calculator.h"
#include "libqvrtc/src/neteq/timestamp_scaler.h"

namespace qvrtc_webrtc {
namespace {

// Stands in for a parsed codec frame with a chosen duration and DTX flag, so the buffer's length
// and DTX answers can be tested without a real decoder.
class FakeFrame : public AudioDecoder::EncodedAudioFrame {
 public:
  explicit FakeFrame(size_t duration, bool dtx = false) : duration_(duration), dtx_(dtx) {}
  size_t Duration() const override { return duration_; }
  bool IsDtxPacket() const override { return dtx_; }
  // Reports success with a default result and leaves the output untouched; the tests here look at
  // durations and flags, not at decoded audio.
  DecodeResult Decode(qvrtc_rtc::ArrayView<int16_t>, bool& ok) const override {
    ok = true;
    return DecodeResult();
  }

 private:
  size_t duration_;
  bool dtx_;
};

// The single payload byte matters because the buffer rejects a packet without payload as invalid.
// No frame is attached, so the length of such a packet has to come from the caller's fallback
// value.
Packet MakePacket(uint32_t timestamp, uint16_t seq, uint8_t pt = 0, int codec_level = 0,
                  int red_level = 0) {
  Packet p;
  p.timestamp = timestamp;
  p.sequence_number = seq;
  p.payload_type = pt;
  p.priority = Packet::Priority(codec_level, red_level);
  const uint8_t byte = 0xAB;
  p.payload.SetData(&byte, 1);
  return p;
}

// Takes the packets out front to back, so the buffer is empty afterwards. Checks on its contents
// must come before this call, and some tests use it to reach the empty state.
std::vector<uint32_t> Timestamps(PacketBuffer& buffer) {
  std::vector<uint32_t> out;
  Packet p;
  while (buffer.GetNextPacket(p)) out.push_back(p.timestamp);
  return out;
}

class PacketBufferTest : public ::testing::Test {
 protected:
  TickTimer timer_;
  StatisticsCalculator stats_;
  // Holds at most ten packets. It keeps the timer's address, so timer_ is declared before it and
  // outlives it.
  PacketBuffer buffer_{10, &timer_};
};

TEST_F(PacketBufferTest, InvalidPacketChangesNothing) {
  buffer_.InsertPacket(MakePacket(100, 1), &stats_);
  // Has no payload, which is what makes it invalid. The rejection must touch neither the stored
  // packet nor the discard and flush counters.
  Packet empty;
  EXPECT_EQ(buffer_.InsertPacket(std::move(empty), &stats_), PacketBuffer::kInvalidPacket);
  EXPECT_EQ(buffer_.NumPacketsInBuffer(), 1u);
  EXPECT_EQ(stats_.GetOperationsAndState().discarded_primary_packets, 0u);
  EXPECT_EQ(stats_.GetOperationsAndState().buffer_flushes, 0u);
}

TEST_F(PacketBufferTest, FullBufferIsFlushedAndTakesTheNewPacket) {
  for (uint16_t i = 0; i < 10; ++i) {
    ASSERT_EQ(buffer_.InsertPacket(MakePacket(i * 160u, i), &stats_), PacketBuffer::kOK);
  }
  // The eleventh packet finds the buffer full. All ten stored packets go, and the new one is kept,
  // so the caller gets kFlushed although the insertion itself worked.
  EXPECT_EQ(buffer_.InsertPacket(MakePacket(1600, 10), &stats_), PacketBuffer::kFlushed);
  EXPECT_EQ(buffer_.NumPacketsInBuffer(), 1u);
  EXPECT_EQ(stats_.GetOperationsAndState().buffer_flushes, 1u);
  EXPECT_EQ(Timestamps(buffer_), std::vector<uint32_t>{1600});
}

// Both packets of a case share timestamp 100, so one of them must go. The lower sequence number
// wins first, then the lower codec level, then the lower RED level; on a full tie the buffered
// packet stays.
TEST_F(PacketBufferTest, OnePacketPerTimestampTheFirstInOrderSurvives) {
  struct Case {
    uint16_t first_seq, second_seq;
    Packet::Priority first, second;
    bool second_survives;
    bool secondary_discard;  // the dropped one had codec level > 0
  };
  const Case cases[] = {
      {5, 5, {0, 1}, {0, 0}, true, false},   // better RED level replaces
      {5, 5, {1, 0}, {0, 0}, true, true},    // better codec level replaces
      {5, 5, {0, 0}, {0, 0}, false, false},  // a tie keeps the buffered one
      {5, 5, {0, 0}, {1, 0}, false, true},   // worse is dropped
      {6, 5, {0, 0}, {0, 0}, true, false},   // older sequence number wins
      {5, 6, {0, 0}, {0, 0}, false, false},
      {0, 65535, {0, 0}, {0, 0}, true, false},  // across the wrap
  };
  for (const Case& c : cases) {
    TickTimer timer;
    StatisticsCalculator stats;
    PacketBuffer buffer(10, &timer);
    // Payload types 0 and 1 serve as labels for the first and second packet, so the survivor can
    // be told apart by its type.
    buffer.InsertPacket(MakePacket(100, c.first_seq, 0, c.first.codec_level, c.first.red_level),
                        &stats);
    buffer.InsertPacket(MakePacket(100, c.second_seq, 1, c.second.codec_level, c.second.red_level),
                        &stats);
    ASSERT_EQ(buffer.NumPacketsInBuffer(), 1u);
    EXPECT_EQ(buffer.PeekNextPacket()->payload_type, c.second_survives ? 1 : 0)
        << c.first_seq << " " << c.second_seq;
    const auto ops = stats.GetOperationsAndState();
    NetEqNetworkStatistics net;
    stats.GetNetworkStatistics(8000, 0, 1, &net);
    // One packet is dropped per case, and its codec level decides which counter it enters. In the
    // first row the dropped packet has RED level 1 but codec level 0, so it still counts as
    // primary.
    EXPECT_EQ(ops.discarded_primary_packets, c.secondary_discard ? 0u : 1u);
    // In Q14, 16384 is 1.0. No secondary audio was decoded, so a single secondary discard makes up
    // the whole rate.
    EXPECT_EQ(net.secondary_discarded_rate_q14, c.secondary_discard ? 16384 : 0);
  }
}

// The insertion order is scrambled on purpose. Sorted by wrapping distance, 0xFFFFFF00 comes
// first, then 0, then 0x100.
TEST_F(PacketBufferTest, OrderHoldsAcrossTheTimestampWrap) {
  buffer_.InsertPacket(MakePacket(0x00000100, 3), &stats_);
  buffer_.InsertPacket(MakePacket(0xFFFFFF00, 1), &stats_);
  buffer_.InsertPacket(MakePacket(0x00000000, 2), &stats_);
  uint32_t next = 0;
  // No stored value is numerically at or above 0xFFFFFFF0. The packets at 0 and 0x100 follow it in
  // time, but this lookup does not take the wrap into account.
  EXPECT_EQ(buffer_.NextHigherTimestamp(0xFFFFFFF0, &next), PacketBuffer::kNotFound);
  // Plain unsigned comparison, front to back.
  EXPECT_EQ(buffer_.NextHigherTimestamp(0x50, &next), PacketBuffer::kOK);
  // The search starts at the front and stops at the first value not below 0x50. That is
  // 0xFFFFFF00, found before the numerically closer 0x100.
  EXPECT_EQ(next, 0xFFFFFF00u);
  // The buffer still holds packets here, so the missing output pointer is the error reported. Once
  // the next line has drained it, the same call gives kBufferEmpty.
  EXPECT_EQ(buffer_.NextTimestamp(nullptr), PacketBuffer::kInvalidPointer);
  EXPECT_EQ(Timestamps(buffer_), (std::vector<uint32_t>{0xFFFFFF00, 0, 0x100}));
  // Emptiness is reported before a missing output.
  EXPECT_EQ(buffer_.NextTimestamp(nullptr), PacketBuffer::kBufferEmpty);
  EXPECT_EQ(buffer_.NextHigherTimestamp(0, &next), PacketBuffer::kBufferEmpty);
  EXPECT_EQ(buffer_.DiscardNextPacket(&stats_), PacketBuffer::kBufferEmpty);
  EXPECT_EQ(buffer_.PeekNextPacket(), nullptr);
  EXPECT_EQ(buffer_.GetSpanSamples(80), 0u);
}

TEST_F(PacketBufferTest, DiscardOldPacketsKeepsThoseBeyondTheHorizon) {
  PacketBuffer buffer(100, &timer_);
  for (uint32_t ts : {850u, 900u, 901u, 950u, 999u, 1000u, 1001u, 5000u}) {
    buffer.InsertPacket(MakePacket(ts, static_cast<uint16_t>(ts)), &stats_);
  }
  // The horizon limits how far back packets are dropped: those after 900 and before 1000 go, which
  // are 901, 950 and 999. 850 and 900 lie 100 or more behind and stay, as do 1000 and later ones.
  buffer.DiscardOldPackets(1000, 100, &stats_);
  EXPECT_EQ(stats_.GetOperationsAndState().discarded_primary_packets, 3u);
  // Without a horizon, 850 and 900 go too, which brings the total to 3 + 2 = 5. A packet exactly
  // at the limit, 1000, is not old.
  buffer.DiscardAllOldPackets(1000, &stats_);
  EXPECT_EQ(stats_.GetOperationsAndState().discarded_primary_packets, 5u);
  EXPECT_EQ(Timestamps(buffer), (std::vector<uint32_t>{1000, 1001, 5000}));
  // Half the range behind is still old.
  buffer.InsertPacket(MakePacket(1000 - 0x7FFFFFFFu, 1), &stats_);
  buffer.DiscardAllOldPackets(1000, &stats_);
  EXPECT_TRUE(buffer.Empty());
}

TEST_F(PacketBufferTest, DiscardByPayloadTypeAndNext) {
  for (uint16_t i = 0; i < 6; ++i) {
    buffer_.InsertPacket(MakePacket(i * 160u, i, static_cast<uint8_t>(i % 2)), &stats_);
  }
  // Odd indices carry type 1, so 160, 480 and 800 go. DiscardNextPacket then drops timestamp 0,
  // the front one, for a total of 3 + 1 = 4 discards.
  buffer_.DiscardPacketsWithPayloadType(1, &stats_);
  EXPECT_EQ(buffer_.NumPacketsInBuffer(), 3u);
  EXPECT_EQ(buffer_.DiscardNextPacket(&stats_), PacketBuffer::kOK);
  EXPECT_EQ(stats_.GetOperationsAndState().discarded_primary_packets, 4u);
  EXPECT_EQ(Timestamps(buffer_), (std::vector<uint32_t>{320, 640}));
}

TEST_F(PacketBufferTest, SamplesAndSpan) {
  for (uint16_t i = 0; i < 3; ++i) buffer_.InsertPacket(MakePacket(i * 960u, i), &stats_);
  // None of these packets has a frame, so each counts with the fallback length passed in: 3 x 960
  // = 2880.
  EXPECT_EQ(buffer_.NumSamplesInBuffer(960), 2880u);
  Packet redundant = MakePacket(3 * 960, 3, 0, 0, 1);
  redundant.frame = std::make_unique<FakeFrame>(480);
  buffer_.InsertPacket(std::move(redundant), &stats_);
  // RED level 1 marks the packet as redundant, and redundant packets add nothing to the sample
  // count, even with a known duration.
  EXPECT_EQ(buffer_.NumSamplesInBuffer(960), 2880u);
  Packet primary = MakePacket(4 * 960, 4);
  primary.frame = std::make_unique<FakeFrame>(480);
  buffer_.InsertPacket(std::move(primary), &stats_);
  // A primary packet with a frame counts with its own duration of 480 and not with the fallback of
  // 960.
  EXPECT_EQ(buffer_.NumSamplesInBuffer(960), 2880u + 480u);
  // The span runs from the first timestamp to the end of the last packet: 3840 - 0 + 480 = 4320.
  // It goes by timestamps, so the redundant packet in between makes no difference.
  EXPECT_EQ(buffer_.GetSpanSamples(80), 4u * 960u + 480u);

  PacketBuffer single(10, &timer_);
  single.InsertPacket(MakePacket(5, 1), &stats_);
  // A lone packet without a frame spans just the fallback length.
  EXPECT_EQ(single.GetSpanSamples(80), 80u);
}

TEST_F(PacketBufferTest, WaitingTimeStartsAtInsertion) {
  // This tick comes before the insertion and must not be counted. The two ticks after it give 20
  // ms at 10 ms per tick.
  timer_.Increment();
  buffer_.InsertPacket(MakePacket(0, 0), &stats_);
  timer_.Increment();
  timer_.Increment();
  Packet p;
  ASSERT_TRUE(buffer_.GetNextPacket(p));
  ASSERT_TRUE(p.waiting_time);
  EXPECT_EQ(p.waiting_time->ElapsedMs(), 20u);
}

// Type numbers used by the tests below: 0 and 8 are speech at 8 kHz, 13 and 98 are comfort noise
// at 8 and 16 kHz, 101 is DTMF and 127 is RED. The constructor uses EXPECT because ASSERT needs a
// function returning void.
class WithDatabase : public ::testing::Test {
 protected:
  WithDatabase() : database_(CreateBuiltinAudioDecoderFactory(), nullptr) {
    EXPECT_EQ(database_.RegisterPayload(0, SdpAudioFormat("PCMU", 8000, 1)), 0);
    EXPECT_EQ(database_.RegisterPayload(8, SdpAudioFormat("PCMA", 8000, 1)), 0);
    EXPECT_EQ(database_.RegisterPayload(13, SdpAudioFormat("CN", 8000, 1)), 0);
    EXPECT_EQ(database_.RegisterPayload(98, SdpAudioFormat("CN", 16000, 1)), 0);
    EXPECT_EQ(database_.RegisterPayload(101, SdpAudioFormat("telephone-event", 8000, 1)), 0);
    EXPECT_EQ(database_.RegisterPayload(127, SdpAudioFormat("red", 8000, 1)), 0);
  }
  DecoderDatabase database_;
  TickTimer timer_;
  StatisticsCalculator stats_;
};

// A flush removes what was stored before the change, and the packet that caused it is kept. In {0,
// 8, 8} the first 8 flushes the 0 and the second joins it, which leaves two. The result stays
// kFlushed although the last insertion went normally.
TEST_F(WithDatabase, InsertPacketListFlushesOnCodecAndComfortNoiseChanges) {
  struct Case {
    std::vector<uint8_t> types;
    int result;
    size_t left;
  };
  const Case cases[] = {
      {{0, 0, 0}, PacketBuffer::kOK, 3},
      {{0, 8, 8}, PacketBuffer::kFlushed, 2},   // codec change
      {{0, 13, 0, 101}, PacketBuffer::kOK, 4},  // CN at the same rate, DTMF
      {{0, 98}, PacketBuffer::kOK, 2},          // CN first: no speech rate known yet
      {{98, 0}, PacketBuffer::kFlushed, 1},     // speech at another rate than the CN
      {{13, 98}, PacketBuffer::kFlushed, 1},    // a new CN type
  };
  for (const Case& c : cases) {
    PacketBuffer buffer(10, &timer_);
    PacketList list;
    uint32_t ts = 0;
    for (uint8_t pt : c.types) {
      // Distinct timestamps keep the packets from replacing one another, so the number left
      // depends on flushes alone.
      ts += 160;
      list.push_back(MakePacket(ts, static_cast<uint16_t>(ts), pt));
    }
    // Both current types start as unknown: the flags are false and 0xFF is just a filler. The
    // first packet of a case thus has nothing to differ from.
    uint8_t current = 0xFF, current_cng = 0xFF;
    bool known = false, cng_known = false;
    EXPECT_EQ(buffer.InsertPacketList(&list, database_, &current, known, &current_cng, cng_known,
                                      &stats_),
              c.result);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(buffer.NumPacketsInBuffer(), c.left);
  }
}

// The packet before the invalid one stays in the buffer, and the one after it is never inserted.
// The list is cleared all the same, so the caller cannot retry the rest.
TEST_F(WithDatabase, InsertPacketListStopsAtAnInvalidPacket) {
  PacketBuffer buffer(10, &timer_);
  PacketList list;
  list.push_back(MakePacket(160, 1));
  Packet empty;
  empty.timestamp = 320;
  list.push_back(std::move(empty));
  list.push_back(MakePacket(480, 3));
  uint8_t current = 0xFF, current_cng = 0xFF;
  bool known = false, cng_known = false;
  EXPECT_EQ(
      buffer.InsertPacketList(&list, database_, &current, known, &current_cng, cng_known, &stats_),
      PacketBuffer::kInvalidPacket);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(buffer.NumPacketsInBuffer(), 1u);
}

TEST_F(WithDatabase, ContainsDtxOrCngPacket) {
  PacketBuffer buffer(10, &timer_);
  buffer.InsertPacket(MakePacket(0, 0), &stats_);
  // A speech type without a frame is neither DTX nor comfort noise. The two positive cases then
  // take separate ways: the frame's own flag, and the payload type looked up in the database.
  EXPECT_FALSE(buffer.ContainsDtxOrCngPacket(&database_));
  Packet dtx = MakePacket(160, 1);
  dtx.frame = std::make_unique<FakeFrame>(160, true);
  buffer.InsertPacket(std::move(dtx), &stats_);
  EXPECT_TRUE(buffer.ContainsDtxOrCngPacket(&database_));
  PacketBuffer cng(10, &timer_);
  cng.InsertPacket(MakePacket(0, 0, 13), &stats_);
  EXPECT_TRUE(cng.ContainsDtxOrCngPacket(&database_));
}

// RED payloads.
Packet RedPacket(std::vector<uint8_t> payload, uint32_t timestamp = 5000, uint16_t seq = 7) {
  Packet p;
  p.timestamp = timestamp;
  p.sequence_number = seq;
  p.payload_type = 127;
  p.payload.SetData(payload.data(), payload.size());
  return p;
}

// A 4-byte block header: payload type, timestamp offset, length.
void PutHeader(std::vector<uint8_t>* out, uint8_t pt, uint32_t offset, size_t length) {
  // The high bit says that another header follows. The 14-bit offset and 10-bit length share the
  // next three bytes: type 97, offset 160 and length 3 give 0xE1, 0x02, 0x80, 0x03.
  out->push_back(0x80 | pt);
  out->push_back(static_cast<uint8_t>(offset >> 6));
  // Six low offset bits sit above the two high length bits. Callers must keep the length below
  // 1024, or it would spill into the offset.
  out->push_back(static_cast<uint8_t>(((offset & 0x3F) << 2) | (length >> 8)));
  out->push_back(static_cast<uint8_t>(length & 0xFF));
}

TEST(RedPayloadSplitter, SingleBlockBecomesItsPrimary) {
  PacketList list;
  // 0x60 has its high bit clear, so it is the last header, one byte long, and names type 96. The
  // remaining three bytes are the payload, and the timestamp and sequence number of the outer
  // packet are kept.
  list.push_back(RedPacket({0x60, 1, 2, 3}));
  RedPayloadSplitter splitter;
  EXPECT_TRUE(splitter.SplitRed(&list));
  ASSERT_EQ(list.size(), 1u);
  const Packet& p = list.front();
  EXPECT_EQ(p.payload_type, 96);
  EXPECT_EQ(p.timestamp, 5000u);
  EXPECT_EQ(p.sequence_number, 7);
  EXPECT_EQ(p.priority, Packet::Priority(0, 0));
  EXPECT_EQ(std::vector<uint8_t>(p.payload.begin(), p.payload.end()),
            (std::vector<uint8_t>{1, 2, 3}));
}

TEST(RedPayloadSplitter, ThreeBlocksComePrimaryFirst) {
  std::vector<uint8_t> payload;
  PutHeader(&payload, 96, 320, 2);
  PutHeader(&payload, 97, 160, 3);
  // The last header is a single byte without offset or length. Its block gets what the others
  // leave: 6 data bytes - 2 - 3 = 1.
  payload.push_back(98);
  for (uint8_t b : {11, 12, 21, 22, 23, 31}) payload.push_back(b);
  PacketList list;
  list.push_back(RedPacket(payload));
  RedPayloadSplitter splitter;
  EXPECT_TRUE(splitter.SplitRed(&list));
  ASSERT_EQ(list.size(), 3u);
  const uint8_t types[] = {98, 97, 96};
  // Offsets are subtracted from the outer timestamp: 5000 - 160 = 4840 and 5000 - 320 = 4680. The
  // payload stores the oldest block first, and the list comes out in the opposite order.
  const uint32_t timestamps[] = {5000, 4840, 4680};
  const size_t sizes[] = {1, 3, 2};
  int i = 0;
  for (const Packet& p : list) {
    EXPECT_EQ(p.payload_type, types[i]);
    EXPECT_EQ(p.timestamp, timestamps[i]);
    EXPECT_EQ(p.payload.size(), sizes[i]);
    // The RED level equals the position in the list, so the primary has 0 and older blocks rank
    // lower.
    EXPECT_EQ(p.priority.red_level, i);
    ++i;
  }
}

TEST(RedPayloadSplitter, MalformedPacketsYieldTheirRuleAndLeaveTheRest) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    size_t blocks;
  };
  std::vector<uint8_t> many;
  // 32 long headers plus the final short one make 33 blocks, which is over the limit. The whole
  // packet is then dropped, though its zero-length blocks would fit.
  for (int i = 0; i < 32; ++i) PutHeader(&many, 96, 0, 0);
  many.push_back(96);
  std::vector<uint8_t> mismatch;
  PutHeader(&mismatch, 96, 160, 2);
  // After the 9 header bytes 3 data bytes remain. The first block takes 2 of them and is kept,
  // while this one claims 50, so it and the primary after it are lost.
  PutHeader(&mismatch, 96, 80, 50);  // runs past the payload
  mismatch.push_back(96);
  mismatch.insert(mismatch.end(), {1, 2, 3});
  const Case cases[] = {
      {"33 blocks", many, 0},
      {"length mismatch keeps the blocks before", mismatch, 1},
      {"4-byte header cut short", {0x80 | 96, 0, 0}, 0},
      {"no last header", {0x80 | 96, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    PacketList list;
    // Well-formed packets stand before and after the bad one. SplitRed must return false and still
    // split both, which explains the 2 in the expected size.
    list.push_back(RedPacket({0x60, 1}, 1000, 1));
    list.push_back(RedPacket(c.payload, 2000, 2));
    list.push_back(RedPacket({0x61, 9}, 3000, 3));
    RedPayloadSplitter splitter;
    EXPECT_FALSE(splitter.SplitRed(&list)) << c.name;
    ASSERT_EQ(list.size(), 2 + c.blocks) << c.name;
    EXPECT_EQ(list.front().timestamp, 1000u);
    EXPECT_EQ(list.back().payload_type, 97);
  }
}

// The first 0 sets the speech type, so the 8 is removed and the later 0 stays. A RED type inside
// RED is removed as well, while comfort noise and DTMF pass without affecting the choice.
TEST_F(WithDatabase, CheckRedPayloadsKeepsTheFirstSpeechType) {
  PacketList list;
  for (uint8_t pt : {0, 8, 127, 0, 13, 101}) list.push_back(MakePacket(0, 0, pt));
  RedPayloadSplitter splitter;
  splitter.CheckRedPayloads(&list, database_);
  std::vector<uint8_t> left;
  for (const Packet& p : list) left.push_back(p.payload_type);
  EXPECT_EQ(left, (std::vector<uint8_t>{0, 0, 13, 101}));
}

TEST(TimestampScaler, ScalesOnlyWhenRateAndClockDiffer) {
  DecoderDatabase database(CreateBuiltinAudioDecoderFactory(), nullptr);
  ASSERT_EQ(database.RegisterPayload(0, SdpAudioFormat("PCMU", 8000, 1)), 0);
  // The RTP clock is 8 kHz and the decoder runs at 16 kHz, so internal timestamps advance twice as
  // fast as external ones.
  ASSERT_EQ(database.RegisterPayload(104, SdpAudioFormat("AAC", 8000, 1)), 0);  // decodes at 16 kHz
  ASSERT_EQ(database.RegisterPayload(13, SdpAudioFormat("CN", 8000, 1)), 0);
  TimestampScaler scaler(database);
  EXPECT_EQ(scaler.ToInternal(12345, 0), 12345u);
  EXPECT_EQ(scaler.ToInternal(777, 55), 777u);  // unregistered
  // The first scaled timestamp becomes the anchor and maps to itself. Later ones are scaled by
  // their distance: 1000 + 160 x 2 = 1320, and back again 1000 + 320 / 2 = 1160.
  EXPECT_EQ(scaler.ToInternal(1000, 104), 1000u);
  EXPECT_EQ(scaler.ToInternal(1160, 104), 1320u);
  EXPECT_EQ(scaler.ToExternal(1320), 1160u);
  // Comfort noise has no ratio of its own here and uses the one from the preceding speech: 1320 +
  // 80 x 2 = 1480.
  EXPECT_EQ(scaler.ToInternal(1240, 13), 1480u);  // CN keeps the ratio
  scaler.Reset();
  // Without the reset the old anchor would still apply and give 1480 + 48760 x 2 = 99000.
  EXPECT_EQ(scaler.ToInternal(50000, 104), 50000u);  // re-anchored
  Packet p = MakePacket(50160, 1, 104);
  // The packet overload rewrites the timestamp in place, from the new anchor: 50000 + 160 x 2 =
  // 50320.
  scaler.ToInternal(&p);
  EXPECT_EQ(p.timestamp, 50320u);
}

}  // namespace
}  // namespace qvrtc_webrtc
