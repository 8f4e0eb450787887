// The FEC engine: encoding groups into FEC packets, the generator that closes
// groups, and recovery of lost media packets.
#include "libqvrtc/src/forward_error_correction.h"

#include <stdint.h>

#include <algorithm>
#include <list>
#include <vector>

#include "gtest/gtest.h"
#include "libqvrtc/src/fec_private_tables.h"
#include "libqvrtc/src/ulpfec_generator.h"
#include "libqvrtc/tests/fec_test_util.h"

namespace qvrtc {
namespace {

using testing::Bytes;
using testing::Fec;
using testing::MediaBytes;
using testing::Received;
using testing::ToPacket;

constexpr uint32_t kMediaSsrc = 0x11223344;
constexpr uint32_t kFecSsrc = kMediaSsrc + 1;

struct Group {
  std::vector<std::vector<uint8_t>> media;
  Fec::PacketList packets;
};

Group MakeGroup(const std::vector<uint16_t>& seqs, size_t payload_length = 100) {
  Group group;
  for (uint16_t seq : seqs) {
    group.media.push_back(MediaBytes(seq, payload_length + seq % 7));
    group.packets.push_back(ToPacket(group.media.back()));
  }
  return group;
}

// Encodes and returns copies of the FEC packets (the engine reuses its buffers).
std::vector<std::vector<uint8_t>> Encode(Fec* fec, const Fec::PacketList& media, uint8_t rate,
                                         FecMaskType type = kFecMaskRandom, int* result = nullptr) {
  Fec::FecPacketList out;
  const int ret = fec->EncodeFec(media, rate, 0, false, type, &out);
  if (result) *result = ret;
  std::vector<std::vector<uint8_t>> copies;
  for (Fec::Packet* packet : out) copies.push_back(Bytes(*packet));
  return copies;
}

uint16_t Seq(const std::vector<uint8_t>& packet) {
  return static_cast<uint16_t>(packet[2] << 8 | packet[3]);
}

// The mask bits of a FEC packet's header, read the simple way.
std::vector<size_t> MaskBits(const std::vector<uint8_t>& fec) {
  std::vector<size_t> bits;
  auto bit = [&](size_t byte, int b) { return (fec[byte] >> b) & 1; };
  for (int i = 0; i < 15; ++i)
    if (bit(18 + (i + 1) / 8, 7 - (i + 1) % 8)) bits.push_back(i);
  if (fec[18] & 0x80) return bits;
  for (int i = 0; i < 31; ++i)
    if (bit(20 + (i + 1) / 8, 7 - (i + 1) % 8)) bits.push_back(15 + i);
  if (fec[20] & 0x80) return bits;
  for (int i = 0; i < 63; ++i)
    if (bit(24 + (i + 1) / 8, 7 - (i + 1) % 8)) bits.push_back(46 + i);
  return bits;
}

uint16_t Base(const std::vector<uint8_t>& fec) {
  return static_cast<uint16_t>(fec[16] << 8 | fec[17]);
}

// A receiving engine and its recovered list.
class Decoder {
 public:
  Decoder() : fec_(Fec::CreateFlexfec(kFecSsrc, kMediaSsrc)) {}

  void Media(const std::vector<uint8_t>& bytes) {
    fec_->DecodeFec(Received(bytes, false, Seq(bytes), kMediaSsrc), &recovered_);
  }
  void FecPacket(const std::vector<uint8_t>& bytes, uint16_t seq) {
    fec_->DecodeFec(Received(bytes, true, seq, kFecSsrc), &recovered_);
  }
  // Rebuilt packets not yet taken, marked as taken.
  std::vector<std::vector<uint8_t>> Take() {
    std::vector<std::vector<uint8_t>> out;
    for (auto& entry : recovered_) {
      if (entry->returned) continue;
      entry->returned = true;
      EXPECT_TRUE(entry->was_recovered);
      out.push_back(Bytes(*entry->pkt));
    }
    return out;
  }
  const Fec::RecoveredPacketList& recovered() const { return recovered_; }

 private:
  qvutils::unique_ptr<Fec> fec_;
  Fec::RecoveredPacketList recovered_;
};

TEST(ForwardErrorCorrectionTest, NumFecPackets) {
  struct Case {
    int m, r, expected;
  };
  for (const Case& c : {Case{1, 255, 1}, Case{3, 128, 2}, Case{10, 1, 1}, Case{48, 255, 48},
                        Case{5, 0, 0}, Case{10, 26, 1}, Case{10, 128, 5}})
    EXPECT_EQ(Fec::NumFecPackets(c.m, c.r), c.expected) << c.m << " " << c.r;
}

TEST(ForwardErrorCorrectionTest, MaskStretchesOverSequenceGaps) {
  auto fec = Fec::CreateFlexfec(kFecSsrc, kMediaSsrc);
  Group group = MakeGroup({100, 101, 103});
  const auto out = Encode(fec.get(), group.packets, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Base(out[0]), 100);
  EXPECT_EQ(MaskBits(out[0]), std::vector<size_t>({0, 1, 3}));
  EXPECT_EQ(out[0][18], 0xe8);  // K0, then bits 0, 1 and 3
  EXPECT_EQ(out[0][19], 0x00);
}

TEST(ForwardErrorCorrectionTest, SequenceNumbersWrapWithoutGaps) {
  auto fec = Fec::CreateFlexfec(kFecSsrc, kMediaSsrc);
  Group wrapped = MakeGroup({65534, 65535, 0, 1});
  Group plain = MakeGroup({10, 11, 12, 13});
  const auto a = Encode(fec.get(), wrapped.packets, 255);
  const auto b = Encode(fec.get(), plain.packets, 255);
  ASSERT_EQ(a.size(), 4u);
  ASSERT_EQ(b.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(Base(a[i]), 65534);
    EXPECT_EQ(MaskBits(a[i]), MaskBits(b[i]));
  }
}

// Groups the mask cannot describe are refused before anything is written:
// too long a span, and numbers that repeat or go backwards (a relayed stream).
TEST(ForwardErrorCorrectionTest, RefusesGroupsOutsideTheMask) {
  const std::vector<std::vector<uint16_t>> refused = {
      {10, 60},              // span 51
      {0, 48},               // span 49
      {10, 11, 11, 12},      // repeat
      {10, 12, 11},          // backwards
      {10, 9},               // backwards across one
      {65535, 65534, 0, 1},  // backwards at the wrap
      {5, 5},
  };
  auto fec = Fec::CreateFlexfec(kFecSsrc, kMediaSsrc);
  for (const auto& seqs : refused) {
    Group group = MakeGroup(seqs);
    int result = 0;
    EXPECT_TRUE(Encode(fec.get(), group.packets, 255, kFecMaskRandom, &result).empty());
    EXPECT_EQ(result, -1) << "first " << seqs[0] << " count " << seqs.size();
  }
  // The widest span accepted: 48 sequence numbers.
  Group widest = MakeGroup({0, 47});
  int result = -1;
  EXPECT_EQ(Encode(fec.get(), widest.packets, 128, kFecMaskRandom, &result).size(), 1u);
  EXPECT_EQ(result, 0);

  // 49 packets, and a packet shorter than an RTP header.
  std::vector<uint16_t> many;
  for (uint16_t s = 0; s < 49; ++s) many.push_back(s);
  Group too_many = MakeGroup(many);
  EXPECT_TRUE(Encode(fec.get(), too_many.packets, 255, kFecMaskRandom, &result).empty());
  EXPECT_EQ(result, -1);
  Group short_packet = MakeGroup({1, 2});
  short_packet.packets.back()->length = 11;
  EXPECT_TRUE(Encode(fec.get(), short_packet.packets, 255, kFecMaskRandom, &result).empty());
  EXPECT_EQ(result, -1);
}

TEST(ForwardErrorCorrectionTest, RecoveryFieldsAndLength) {
  auto fec = Fec::CreateFlexfec(kFecSsrc, kMediaSsrc);
  Fec::PacketList media;
  media.push_back(ToPacket(MediaBytes(1, 100)));
  media.push_back(ToPacket(MediaBytes(2, 40, true)));
  const auto out = Encode(fec.get(), media, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 20u + 100);
  EXPECT_EQ(out[0][2] << 8 | out[0][3], 100 ^ 40);
  EXPECT_EQ(out[0][1], (96) ^ (0x80 | 96));  // M and PT recovery
  EXPECT_EQ(out[0][0] & 0xC0, 0);            // R and F clear
  // Timestamp recovery.
  const auto a = MediaBytes(1, 100), b = MediaBytes(2, 40, true);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(out[0][i], a[i] ^ b[i]);
  // SSRC count, protected SSRC, base.
  EXPECT_EQ(out[0][8], 1);
  EXPECT_EQ(out[0][12] << 24 | out[0][13] << 16 | out[0][14] << 8 | out[0][15],
            static_cast<int>(kMediaSsrc));
  EXPECT_EQ(Base(out[0]), 1);
  // The payload: XOR, the shorter one padded with zeros.
  for (size_t i = 0; i < 100; ++i)
    EXPECT_EQ(out[0][20 + i], a[12 + i] ^ (i < 40 ? b[12 + i] : 0)) << i;
}

// Every FEC packet of a long group is the XOR of the packets its mask names,
// the shorter ones padded with zeros, whatever the number each covers (one
// to all 48) and their lengths (shorter or longer than the first).
TEST(ForwardErrorCorrectionTest, LongGroupPayloadsAreTheXorOfTheirMasks) {
  auto fec = Fec::CreateFlexfec(kFecSsrc, kMediaSsrc);
  Group group;
  for (uint16_t s = 0; s < 48; ++s) {
    const size_t payload = s % 5 == 0 ? 1 + 31 * s : 1200 - 3 * s;
    group.media.push_back(MediaBytes(s, payload, s % 4 == 0));
    group.packets.push_back(ToPacket(group.media.back()));
  }
  for (uint8_t rate : {6, 26, 128, 200, 255}) {
    const auto out = Encode(fec.get(), group.packets, rate);
    ASSERT_EQ(out.size(), static_cast<size_t>(Fec::NumFecPackets(48, rate)));
    for (const auto& packet : out) {
      const size_t header = (packet[18] & 0x80) ? 20 : (packet[20] & 0x80) ? 24 : 32;
      std::vector<uint8_t> payload;
      uint16_t length = 0;
      uint8_t recovery[8] = {};
      for (size_t bit : MaskBits(packet)) {
        const auto& media = group.media[bit];
        if (payload.size() < media.size() - 12) payload.resize(media.size() - 12);
        for (size_t i = 12; i < media.size(); ++i) payload[i - 12] ^= media[i];
        length ^= static_cast<uint16_t>(media.size() - 12);
        for (int i = 0; i < 8; ++i) recovery[i] ^= media[i];
      }
      ASSERT_EQ(packet.size(), header + payload.size()) << "rate " << int{rate};
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), packet.begin() + header))
          << "rate " << int{rate};
      EXPECT_EQ(packet[2] << 8 | packet[3], length);
      EXPECT_EQ(packet[0] & 0x3F, recovery[0] & 0x3F);
      EXPECT_EQ(packet[1], recovery[1]);
      for (int i = 4; i < 8; ++i) EXPECT_EQ(packet[i], recovery[i]);
    }
  }
}

// Rows covering one packet take a short path; it must give the bytes of the
// general one: groups with sequence gaps, lengths from a lone header to one
// that does not fit a FEC packet, rows of one and of several packets in one
// mask, both mask widths, and widths changing between groups of one engine.
TEST(ForwardErrorCorrectionTest, OnePacketRowsMatchTheGeneralPath) {
  auto fast = Fec::CreateFlexfec(kFecSsrc, kMediaSsrc);
  auto generic = Fec::CreateFlexfec(kFecSsrc, kMediaSsrc);
  generic->ForceGenericRowsForTesting(true);
  struct Case {
    uint16_t first;
    size_t count, step_every;  // a sequence gap after every step_every-th packet
    uint8_t rate;
    FecMaskType type;
  };
  const Case cases[] = {
      {0, 48, 0, 255, kFecMaskRandom},    {65500, 48, 0, 200, kFecMaskRandom},
      {7, 30, 4, 255, kFecMaskRandom},    {100, 10, 0, 255, kFecMaskBursty},
      {100, 12, 3, 255, kFecMaskRandom},  {9, 16, 0, 255, kFecMaskRandom},
      {1000, 40, 7, 128, kFecMaskRandom}, {65530, 3, 0, 255, kFecMaskBursty},
      {5, 48, 0, 255, kFecMaskRandom},  // after narrower masks
  };
  for (const Case& c : cases) {
    Group group;
    uint16_t seq = c.first;
    for (size_t i = 0; i < c.count; ++i) {
      // Empty payloads, short ones, full ones, and (i % 11 == 10) one that
      // fits only behind the shortest FEC header (20 bytes).
      const size_t payload = i % 11 == 10 ? 1480 : i % 5 == 0 ? i : 1188 - 17 * (i % 9);
      group.media.push_back(MediaBytes(seq, payload, i % 3 == 0));
      group.packets.push_back(ToPacket(group.media.back()));
      seq = static_cast<uint16_t>(seq + (c.step_every && i % c.step_every == 0 ? 2 : 1));
    }
    int fast_result = 0, generic_result = 0;
    const auto expected = Encode(generic.get(), group.packets, c.rate, c.type, &generic_result);
    const auto got = Encode(fast.get(), group.packets, c.rate, c.type, &fast_result);
    ASSERT_EQ(generic_result, 0) << c.first;
    EXPECT_EQ(fast_result, 0) << c.first;
    ASSERT_FALSE(expected.empty()) << c.first;
    EXPECT_EQ(got, expected) << "group from " << c.first << ", rate " << int{c.rate};
  }
}

// An engine keeps the masks of the last group's shape: one that has encoded
// groups of other shapes (counts, rates, mask types, protection of the first
// packets) must give the bytes of a fresh engine, with and without sequence
// gaps, when a shape comes back and when it changes in one field only.
TEST(ForwardErrorCorrectionTest, AnEngineThatKeptMasksGivesTheBytesOfAFreshOne) {
  auto kept = Fec::CreateFlexfec(kFecSsrc, kMediaSsrc);
  struct Case {
    size_t count;
    bool gaps;
    uint8_t rate;
    FecMaskType type;
    int important;
    bool unequal;
  };
  const Case cases[] = {
      {48, false, 255, kFecMaskRandom, 0, false}, {40, true, 255, kFecMaskRandom, 0, false},
      {40, false, 255, kFecMaskRandom, 0, false}, {40, true, 255, kFecMaskRandom, 0, false},
      {48, false, 255, kFecMaskRandom, 0, false}, {48, false, 200, kFecMaskRandom, 0, false},
      {10, false, 128, kFecMaskRandom, 0, false}, {10, false, 128, kFecMaskBursty, 0, false},
      {10, false, 128, kFecMaskBursty, 3, true},  {10, false, 128, kFecMaskBursty, 4, true},
      {10, false, 128, kFecMaskBursty, 4, false}, {11, false, 128, kFecMaskBursty, 4, false},
      {10, true, 128, kFecMaskBursty, 4, false},  {48, false, 255, kFecMaskRandom, 0, false},
  };
  uint16_t seq = 65000;
  for (const Case& c : cases) {
    Group group;
    for (size_t i = 0; i < c.count; ++i) {
      group.media.push_back(MediaBytes(seq, 40 + 13 * i));
      group.packets.push_back(ToPacket(group.media.back()));
      seq = static_cast<uint16_t>(seq + (c.gaps && i % 5 == 2 ? 2 : 1));
    }
    auto fresh = Fec::CreateFlexfec(kFecSsrc, kMediaSsrc);
    auto encode = [&](Fec* fec) {
      Fec::FecPacketList out;
      EXPECT_EQ(fec->EncodeFec(group.packets, c.rate, c.important, c.unequal, c.type, &out), 0);
      std::vector<std::vector<uint8_t>> copies;
      for (Fec::Packet* packet : out) copies.push_back(Bytes(*packet));
      return copies;
    };
    const auto expected = encode(fresh.get());
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(encode(kept.get()), expected)
        << c.count << " packets" << (c.gaps ? " with gaps" : "") << ", rate " << int{c.rate}
        << ", type " << c.type << ", important " << c.important << (c.unequal ? " unequal" : "");
  }
}

// Header plus payload must fit 1500 bytes: a media packet too long for a
// FEC packet's header is left out of that FEC packet.
TEST(ForwardErrorCorrectionTest, OversizedPacketsAreLeftOutOfTheMask) {
  auto fec = Fec::CreateFlexfec(kFecSsrc, kMediaSsrc);
  std::vector<uint16_t> seqs;
  for (uint16_t s = 0; s < 48; ++s) seqs.push_back(s);
  Group group;
  for (uint16_t s : seqs) {
    const size_t payload = (s == 0 || s == 47) ? 100 : 1476;  // 1488-byte packets
    group.media.push_back(MediaBytes(s, payload));
    group.packets.push_back(ToPacket(group.media.back()));
  }
  // One FEC packet over all 48: its 32-byte header leaves room for 1468 bytes.
  auto out = Encode(fec.get(), group.packets, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(MaskBits(out[0]), std::vector<size_t>({0, 47}));
  EXPECT_EQ(out[0].size(), 32u + 100);
  Decoder decoder;
  decoder.Media(group.media[47]);
  decoder.FecPacket(out[0], 7);
  const auto rebuilt = decoder.Take();
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(rebuilt[0], group.media[0]);

  // One FEC packet per media packet: those of packets 46 and 47 would need a
  // 32-byte header; 46 does not fit and its FEC packet has nothing left.
  out = Encode(fec.get(), group.packets, 255);
  EXPECT_EQ(out.size(), 47u);
  for (const auto& packet : out) EXPECT_LE(packet.size(), 1500u);
}

TEST(ForwardErrorCorrectionTest, GeneratorClosesGroupsAtFrameEnds) {
  struct Case {
    int rate, max_frames;
    std::vector<int> frame_sizes;
    int closes_after_frame;  // 1-based; 0: never
  };
  const Case cases[] = {
      {51, 1, {3, 3}, 1},
      // High rates gather at least 4 (5 for frames of 2 or more) packets.
      {100, 3, {2, 2, 2}, 3},
      {100, 5, {1, 1, 1, 1}, 4},
      {100, 5, {3, 3}, 2},
      // A rate of 0 closes without FEC.
      {0, 1, {2}, 0},
  };
  for (const Case& c : cases) {
    UlpfecGenerator generator(Fec::CreateFlexfec(kFecSsrc, kMediaSsrc));
    generator.SetFecParameters({c.rate, c.max_frames, kFecMaskRandom});
    uint16_t seq = 1;
    int closed_at = 0;
    for (size_t f = 0; f < c.frame_sizes.size() && closed_at == 0; ++f) {
      for (int p = 0; p < c.frame_sizes[f]; ++p) {
        const auto bytes = MediaBytes(seq++, 200, p + 1 == c.frame_sizes[f]);
        EXPECT_EQ(generator.AddRtpPacketAndGenerateFec(bytes.data(), 200, 12), 0);
      }
      if (generator.FecAvailable()) closed_at = static_cast<int>(f + 1);
    }
    EXPECT_EQ(closed_at, c.closes_after_frame) << "rate " << c.rate << " frames " << c.max_frames;
  }
}

TEST(ForwardErrorCorrectionTest, GeneratorKeepsFortyEightPacketsAndNewParametersWait) {
  UlpfecGenerator generator(Fec::CreateFlexfec(kFecSsrc, kMediaSsrc));
  generator.SetFecParameters({255, 1, kFecMaskRandom});
  for (uint16_t seq = 0; seq < 60; ++seq) {
    const auto bytes = MediaBytes(seq, 50, false);
    generator.AddRtpPacketAndGenerateFec(bytes.data(), 50, 12);
  }
  // New parameters apply from the next group on.
  generator.SetFecParameters({26, 1, kFecMaskRandom});
  // The closing packet is the 61st: not kept, so the group spans 0-47.
  const auto last = MediaBytes(60, 50, true);
  EXPECT_EQ(generator.AddRtpPacketAndGenerateFec(last.data(), 50, 12), 0);
  ASSERT_TRUE(generator.FecAvailable());
  EXPECT_EQ(generator.NumAvailableFecPackets(), 48u);
  generator.ResetState();
  for (uint16_t seq = 100; seq < 110; ++seq) {
    const auto bytes = MediaBytes(seq, 50, seq == 109);
    generator.AddRtpPacketAndGenerateFec(bytes.data(), 50, 12);
  }
  EXPECT_EQ(generator.NumAvailableFecPackets(), 1u);
  // A packet longer than the engine holds is refused.
  const auto huge = MediaBytes(200, 1489);
  EXPECT_EQ(generator.AddRtpPacketAndGenerateFec(huge.data(), 1489, 12), -1);
}

// Every packet of a group comes back byte-identical when it alone is lost,
// whatever the group's size, gaps, rate and masks.
TEST(ForwardErrorCorrectionTest, RoundTripRecoversAnySingleLoss) {
  struct Case {
    std::vector<uint16_t> seqs;
    uint8_t rate;
    FecMaskType type;
  };
  std::vector<Case> cases = {
      {{1}, 255, kFecMaskRandom},
      {{5, 6, 7, 8, 9}, 26, kFecMaskRandom},
      {{5, 6, 7, 8, 9}, 128, kFecMaskBursty},
      {{100, 101, 103, 104, 110}, 200, kFecMaskRandom},
      {{65530, 65533, 65535, 1, 2, 9}, 255, kFecMaskBursty},
  };
  for (uint8_t rate : {26, 128, 255}) {
    std::vector<uint16_t> twelve, thirty, spread;
    for (uint16_t s = 0; s < 12; ++s) twelve.push_back(static_cast<uint16_t>(1000 + s));
    for (uint16_t s = 0; s < 30; ++s) thirty.push_back(static_cast<uint16_t>(65520 + s));
    for (uint16_t s = 0; s < 16; ++s) spread.push_back(static_cast<uint16_t>(3 * s));
    cases.push_back({twelve, rate, kFecMaskRandom});
    cases.push_back({twelve, rate, kFecMaskBursty});
    cases.push_back({thirty, rate, kFecMaskRandom});
    cases.push_back({spread, rate, kFecMaskBursty});
  }
  auto encoder = Fec::CreateFlexfec(kFecSsrc, kMediaSsrc);
  for (const Case& c : cases) {
    Group group = MakeGroup(c.seqs, 300);
    const auto fec_packets = Encode(encoder.get(), group.packets, c.rate, c.type);
    ASSERT_FALSE(fec_packets.empty());
    for (size_t lost = 0; lost < group.media.size(); ++lost) {
      Decoder decoder;
      for (size_t i = 0; i < group.media.size(); ++i)
        if (i != lost) decoder.Media(group.media[i]);
      for (size_t f = 0; f < fec_packets.size(); ++f)
        decoder.FecPacket(fec_packets[f], static_cast<uint16_t>(500 + f));
      const auto rebuilt = decoder.Take();
      ASSERT_EQ(rebuilt.size(), 1u)
          << "first " << c.seqs[0] << " rate " << int{c.rate} << " lost " << lost;
      EXPECT_EQ(rebuilt[0], group.media[lost]);
    }
  }
}

class FecRecoveryTest : public ::testing::Test {
 protected:
  // Media 10, 11, 12 and one FEC packet over all three.
  void SetUp() override {
    group_ = MakeGroup({10, 11, 12});
    fec_ = Encode(encoder_.get(), group_.packets, 1);
    ASSERT_EQ(fec_.size(), 1u);
  }

  qvutils::unique_ptr<Fec> encoder_ = Fec::CreateFlexfec(kFecSsrc, kMediaSsrc);
  Group group_;
  std::vector<std::vector<uint8_t>> fec_;
  Decoder decoder_;
};

TEST_F(FecRecoveryTest, FecAfterTheSurvivors) {
  decoder_.Media(group_.media[0]);
  decoder_.Media(group_.media[2]);
  EXPECT_TRUE(decoder_.Take().empty());
  decoder_.FecPacket(fec_[0], 1);
  const auto rebuilt = decoder_.Take();
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(rebuilt[0], group_.media[1]);
}

TEST_F(FecRecoveryTest, FecFirst) {
  decoder_.FecPacket(fec_[0], 1);
  decoder_.Media(group_.media[0]);
  EXPECT_TRUE(decoder_.Take().empty());
  decoder_.Media(group_.media[2]);
  const auto rebuilt = decoder_.Take();
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(rebuilt[0], group_.media[1]);
}

TEST_F(FecRecoveryTest, FecAfterEverythingGivesNothing) {
  for (const auto& media : group_.media) decoder_.Media(media);
  decoder_.FecPacket(fec_[0], 1);
  EXPECT_TRUE(decoder_.Take().empty());
  EXPECT_EQ(decoder_.recovered().size(), 3u);
}

TEST_F(FecRecoveryTest, DuplicatesAreIgnored) {
  decoder_.Media(group_.media[0]);
  decoder_.Media(group_.media[0]);
  EXPECT_EQ(decoder_.recovered().size(), 1u);
  decoder_.FecPacket(fec_[0], 1);
  decoder_.FecPacket(fec_[0], 1);
  decoder_.Media(group_.media[2]);
  EXPECT_EQ(decoder_.Take().size(), 1u);
  // The rebuilt packet arriving late is a duplicate too.
  decoder_.Media(group_.media[1]);
  EXPECT_EQ(decoder_.recovered().size(), 3u);
  EXPECT_TRUE(decoder_.Take().empty());
}

// A FEC packet naming another protected SSRC cannot inject packets into
// this stream.
TEST_F(FecRecoveryTest, FecForAnotherStreamIsIgnored) {
  auto other = Fec::CreateFlexfec(kFecSsrc, kMediaSsrc);
  Group foreign;
  for (uint16_t seq : {10, 11, 12}) {
    foreign.media.push_back(MediaBytes(seq, 100, false, 0xDEADBEEF));
    foreign.packets.push_back(ToPacket(foreign.media.back()));
  }
  const auto forged = Encode(other.get(), foreign.packets, 1);
  ASSERT_EQ(forged.size(), 1u);
  decoder_.FecPacket(forged[0], 1);
  decoder_.Media(group_.media[0]);
  decoder_.Media(group_.media[2]);
  EXPECT_TRUE(decoder_.Take().empty());
}

// Two lost packets, 20 and 21: B (21, 22) rebuilds 21, which lets A (20-23)
// rebuild 20 within the same call.
TEST(FecRecoveryChainTest, OneRebuiltPacketCompletesAnother) {
  auto encoder = Fec::CreateFlexfec(kFecSsrc, kMediaSsrc);
  Group all = MakeGroup({20, 21, 22, 23});
  Group pair = MakeGroup({21, 22});
  const auto a = Encode(encoder.get(), all.packets, 1);
  const auto b = Encode(encoder.get(), pair.packets, 1);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  Decoder decoder;
  decoder.Media(all.media[2]);
  decoder.Media(all.media[3]);
  decoder.FecPacket(a[0], 1);
  EXPECT_TRUE(decoder.Take().empty());
  decoder.FecPacket(b[0], 2);
  const auto rebuilt = decoder.Take();
  ASSERT_EQ(rebuilt.size(), 2u);
  EXPECT_EQ(rebuilt[0], all.media[0]);  // the list is in sequence order
  EXPECT_EQ(rebuilt[1], all.media[1]);
}

TEST(FecRecoveryLimitsTest, ListsKeepFortyEightEntries) {
  auto encoder = Fec::CreateFlexfec(kFecSsrc, kMediaSsrc);
  Decoder decoder;
  // 49 media packets: the oldest drops out.
  for (uint16_t seq = 0; seq < 49; ++seq) decoder.Media(MediaBytes(seq, 20));
  ASSERT_EQ(decoder.recovered().size(), 48u);
  EXPECT_EQ(decoder.recovered().front()->seq_num, 1);

  // 49 FEC packets each waiting for two packets: the oldest FEC packet is
  // pushed out, so its packets no longer come back.
  Decoder fec_decoder;
  std::vector<Group> groups;
  std::vector<std::vector<uint8_t>> fec_packets;
  for (uint16_t g = 0; g < 49; ++g) {
    const uint16_t first = static_cast<uint16_t>(1000 + 3 * g);
    groups.push_back(
        MakeGroup({first, static_cast<uint16_t>(first + 1), static_cast<uint16_t>(first + 2)}));
    fec_packets.push_back(Encode(encoder.get(), groups.back().packets, 1)[0]);
    fec_decoder.FecPacket(fec_packets.back(), g);
  }
  // Complete the oldest group's FEC and the newest: only the newest repairs.
  fec_decoder.Media(groups.front().media[0]);
  fec_decoder.Media(groups.back().media[0]);
  EXPECT_TRUE(fec_decoder.Take().empty());
  fec_decoder.Media(groups.front().media[1]);
  EXPECT_TRUE(fec_decoder.Take().empty());
  fec_decoder.Media(groups.back().media[1]);
  const auto rebuilt = fec_decoder.Take();
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(rebuilt[0], groups.back().media[2]);
}

TEST(FecRecoveryHostileTest, BadLengthsAreRefused) {
  auto encoder = Fec::CreateFlexfec(kFecSsrc, kMediaSsrc);
  Group group = MakeGroup({1, 2});
  auto fec = Encode(encoder.get(), group.packets, 1);
  ASSERT_EQ(fec.size(), 1u);

  // A length recovery field that rebuilds more than 1488 bytes.
  auto bad_length = fec[0];
  bad_length[2] ^= 0x07;
  // A FEC payload at the limit of a 1500-byte packet.
  auto long_payload = fec[0];
  long_payload.resize(1500, 0xAB);
  // An empty mask.
  auto no_mask = fec[0];
  no_mask[18] = 0x80;
  no_mask[19] = 0;
  // Truncated headers.
  auto truncated = std::vector<uint8_t>(fec[0].begin(), fec[0].begin() + 19);

  for (const auto& packet : {bad_length, no_mask, truncated}) {
    Decoder decoder;
    decoder.Media(group.media[0]);
    decoder.FecPacket(packet, 1);
    EXPECT_TRUE(decoder.Take().empty());
  }
  Decoder decoder;
  decoder.Media(group.media[0]);
  decoder.FecPacket(long_payload, 1);
  const auto rebuilt = decoder.Take();
  ASSERT_EQ(rebuilt.size(), 1u);  // the extra payload XORs into bytes past the length
  EXPECT_EQ(rebuilt[0], group.media[1]);

  // Media shorter than an RTP header is not kept.
  Decoder short_media;
  short_media.Media(std::vector<uint8_t>(group.media[0].begin(), group.media[0].begin() + 11));
  EXPECT_TRUE(short_media.recovered().empty());
}

}  // namespace
}  // namespace qvrtc
