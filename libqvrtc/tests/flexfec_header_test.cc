// The FlexFEC header: the writer's layout of the compact masks, the reader's
// checks, and that reading undoes writing.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "gtest/gtest.h"
#include "libqvrtc/src/flexfec_header_reader_writer.h"

namespace qvrtc {
namespace {

using Fec = ForwardErrorCorrection;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSsrc = 0x01020304;
constexpr uint16_t kBase = 0xABCD;

// A FEC packet as the engine leaves it before the header is finished:
// recovery fields in bytes 0-7, a payload behind the header.
Bytes Written(const Bytes& mask, size_t payload_length = 4) {
  FlexfecHeaderWriter writer;
  const size_t header = writer.FecHeaderSize(writer.MinPacketMaskSize(mask.data(), mask.size()));
  Fec::Packet packet;
  for (int i = 0; i < 8; ++i) packet.data[i] = static_cast<uint8_t>(0x31 + i);
  packet.data[0] |= 0xC0;  // R and F as the first media packet left them
  memset(&packet.data[header], 0x5A, payload_length);
  // Bytes the writer must fill whatever is there.
  memset(&packet.data[8], 0xEE, header - 8);
  packet.length = header + payload_length;
  writer.FinalizeFecHeader(kSsrc, kBase, mask.data(), mask.size(), &packet);
  return Bytes(packet.data, packet.data + packet.length);
}

struct ReadResult {
  bool ok;
  Fec::ReceivedFecPacket record;
  Bytes buffer;
};

ReadResult Read(const Bytes& payload) {
  ReadResult result;
  result.record.pkt = new Fec::Packet();
  result.record.pkt->length = payload.size();
  memcpy(result.record.pkt->data, payload.data(), payload.size());
  FlexfecHeaderReader reader;
  result.ok = reader.ReadFecHeader(&result.record);
  result.buffer.assign(result.record.pkt->data, result.record.pkt->data + payload.size());
  return result;
}

TEST(FlexfecHeaderTest, CommonFields) {
  const Bytes packet = Written({0xf0, 0x00});
  EXPECT_EQ(packet[0], 0x31 & 0x3F);  // R and F cleared, the rest kept
  for (int i = 1; i < 8; ++i) EXPECT_EQ(packet[i], 0x31 + i);
  EXPECT_EQ(Bytes(packet.begin() + 8, packet.begin() + 18),
            Bytes({0x01, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0xAB, 0xCD}));
}

TEST(FlexfecHeaderTest, MaskLayouts) {
  struct Case {
    Bytes compact;
    size_t header_size;
    Bytes mask_part;  // bytes 18 .. header_size - 1
  };
  const Case cases[] = {
      // A group of four, one FEC packet: 20 bytes with K0.
      {{0xf0, 0x00}, 20, {0xf8, 0x00}},
      {{0xff, 0xfe}, 20, {0xff, 0xff}},
      // Mask bit 15: 24 bytes, K0 = 0, K1 = 1, bit 6 of byte 20.
      {{0x00, 0x01}, 24, {0x00, 0x00, 0xc0, 0x00, 0x00, 0x00}},
      {{0x80, 0x01}, 24, {0x40, 0x00, 0xc0, 0x00, 0x00, 0x00}},
      // 6-byte masks up to bit 45.
      {{0x80, 0x01, 0x80, 0x00, 0x00, 0x04}, 24, {0x40, 0x00, 0xe0, 0x00, 0x00, 0x01}},
      // Bit 47: 32 bytes, byte 24 = K2 and bit 47.
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
       32,
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xa0, 0, 0, 0, 0, 0, 0, 0}},
      // Bit 46.
      {{0x80, 0x00, 0x00, 0x00, 0x00, 0x02},
       32,
       {0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const Bytes packet = Written(c.compact);
    ASSERT_EQ(packet.size(), c.header_size + 4);
    EXPECT_EQ(Bytes(packet.begin() + 18, packet.begin() + c.header_size), c.mask_part);
    EXPECT_EQ(packet[c.header_size], 0x5A);  // the payload did not move

    // Reading restores the compact mask and reports the layout.
    const ReadResult read = Read(packet);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.record.fec_header_size, c.header_size);
    EXPECT_EQ(read.record.protected_ssrc, kSsrc);
    EXPECT_EQ(read.record.seq_num_base, kBase);
    EXPECT_EQ(read.record.packet_mask_offset, 18u);
    EXPECT_EQ(read.record.protection_length, 4u);
    const size_t mask_size = read.record.packet_mask_size;
    EXPECT_EQ(mask_size, c.header_size == 20 ? 2u : c.header_size == 24 ? 6u : 14u);
    Bytes expected = c.compact;
    expected.resize(mask_size, 0);
    EXPECT_EQ(Bytes(read.buffer.begin() + 18, read.buffer.begin() + 18 + mask_size), expected);
  }
}

TEST(FlexfecHeaderTest, MinPacketMaskSize) {
  FlexfecHeaderWriter writer;
  const uint8_t two_clear[] = {0xff, 0xfe};
  const uint8_t two_set[] = {0x00, 0x01};
  const uint8_t six_clear[] = {0, 0, 0, 0, 0, 0x04};
  const uint8_t six_46[] = {0, 0, 0, 0, 0, 0x02};
  const uint8_t six_47[] = {0, 0, 0, 0, 0, 0x01};
  EXPECT_EQ(writer.MinPacketMaskSize(two_clear, 2), 2u);
  EXPECT_EQ(writer.MinPacketMaskSize(two_set, 2), 6u);
  EXPECT_EQ(writer.MinPacketMaskSize(six_clear, 6), 6u);
  EXPECT_EQ(writer.MinPacketMaskSize(six_46, 6), 14u);
  EXPECT_EQ(writer.MinPacketMaskSize(six_47, 6), 14u);
  EXPECT_EQ(writer.FecHeaderSize(2), 20u);
  EXPECT_EQ(writer.FecHeaderSize(6), 24u);
  EXPECT_EQ(writer.FecHeaderSize(14), 32u);
  EXPECT_EQ(writer.MaxPacketOverhead(), 32u);
  EXPECT_EQ(writer.MaxMediaPackets(), 48u);
  EXPECT_EQ(writer.MaxFecPackets(), 48u);
}

TEST(FlexfecHeaderTest, ReaderAcceptsEveryMaskPosition) {
  // All 109 bits set in a 32-byte header read back as 14 compact bytes with
  // bits 0-108 set.
  Bytes packet(32, 0xFF);
  packet[0] = 0;
  packet[8] = 1;
  packet[18] = 0x7F;
  packet[20] = 0x7F;
  const ReadResult read = Read(packet);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.record.packet_mask_size, 14u);
  EXPECT_EQ(read.record.protection_length, 0u);
  Bytes expected(13, 0xFF);
  expected.push_back(0xF8);  // bits 104-108, then three zero bits
  EXPECT_EQ(Bytes(read.buffer.begin() + 18, read.buffer.end()), expected);
}

TEST(FlexfecHeaderTest, ReaderDrops) {
  const Bytes good = Written({0xf0, 0x00}, 0);  // 20 bytes, K0 = 1
  ASSERT_TRUE(Read(good).ok);
  EXPECT_EQ(Read(good).record.protection_length, 0u);

  const Bytes eighteen(good.begin(), good.begin() + 18);
  const Bytes nineteen(good.begin(), good.begin() + 19);
  Bytes r_set = good;
  r_set[0] |= 0x80;
  Bytes f_set = good;
  f_set[0] |= 0x40;
  Bytes two_ssrcs = good;
  two_ssrcs[8] = 2;
  // K0 = 0 but only 20 (then 23) bytes.
  Bytes no_k0 = good;
  no_k0[18] &= 0x7F;
  Bytes no_k1 = Written({0x00, 0x01}, 0);  // 24 bytes
  no_k1[20] &= 0x7F;
  // K0 = K1 = 0 and no K2.
  Bytes no_k2 = Written({0, 0, 0, 0, 0, 0x01}, 0);  // 32 bytes
  no_k2[24] &= 0x7F;
  const Bytes truncated_32(no_k2.begin(), no_k2.begin() + 31);

  for (const Bytes& bad :
       {eighteen, nineteen, r_set, f_set, two_ssrcs, no_k0, no_k1, no_k2, truncated_32}) {
    const ReadResult read = Read(bad);
    EXPECT_FALSE(read.ok) << "size " << bad.size();
    EXPECT_EQ(read.record.fec_header_size, 0u);  // fields untouched
    EXPECT_EQ(read.buffer, bad);                 // and so is the packet
  }
}

}  // namespace
}  // namespace qvrtc
