// The RTP packet: parsing rules, setters that keep bytes and fields in step,
// payload and padding, extension blocks in both element forms, and the side
// information of the wrapper.
#include "libqvrtc/src/rtp_packet.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "libqvrtc/tests/rtp_test_util.h"

namespace qvrtc {
namespace {

using testing::Concat;
using testing::FixedHeader;
using testing::Hex;

// The whole wire image: headers, extension block, payload and padding.
std::vector<uint8_t> Bytes(const RtpPacketBase& packet) {
  return std::vector<uint8_t>(packet.Data(), packet.Data() + packet.Len());
}

// Payload alone. An empty view has a null pointer, and the equal iterators then give an empty
// vector.
std::vector<uint8_t> Payload(const RtpPacketBase& packet) {
  auto view = packet.payload();
  return std::vector<uint8_t>(view.begin(), view.end());
}

TEST(RtpPacketTest, NewPacketIsAnEmptyVersion2Header) {
  RtpPacket packet;
  EXPECT_EQ(packet.Len(), 12u);
  // 0x80 is version 2 with no padding, extension or CSRCs.
  EXPECT_EQ(Bytes(packet), Hex("80 00 0000 00000000 00000000"));
  EXPECT_EQ(packet.payload_len(), 0u);
  EXPECT_TRUE(packet.payload().empty());
  // An empty payload has no address, so callers must look at the size before using the pointer.
  EXPECT_EQ(packet.payload().data(), nullptr);
  EXPECT_EQ(packet.get_video_codec(), QV_VIDEO_CODEC_H264);
  EXPECT_EQ(packet.get_nack_count(), 0);
}

TEST(RtpPacketTest, ParsesTheFixedHeader) {
  // The second byte holds two fields: 0xE0 is the marker 0x80 and payload type 0x60.
  auto bytes = Concat(FixedHeader(0x80, 0xE0, 0x1234, 0xDEADBEEF, 0x01020304), Hex("AA BB CC"));
  RtpPacket packet;
  ASSERT_TRUE(packet.parse(bytes.data(), bytes.size()));
  EXPECT_TRUE(packet.marker());
  EXPECT_EQ(packet.payloadtype(), 0x60);
  EXPECT_EQ(packet.seq(), 0x1234);
  EXPECT_EQ(packet.timestamp(), 0xDEADBEEFu);
  EXPECT_EQ(packet.ssrc(), 0x01020304u);
  EXPECT_EQ(packet.headers_len(), 12u);
  EXPECT_EQ(Payload(packet), Hex("AA BB CC"));
  EXPECT_EQ(Bytes(packet), bytes);
}

// Twelve bytes are the shortest valid packet; the "Eleven" case below is refused.
TEST(RtpPacketTest, TwelveBytesParseToAnEmptyPayload) {
  std::vector<uint8_t> bytes(12, 0);
  bytes[0] = 0x80;
  RtpPacket packet;
  ASSERT_TRUE(packet.parse(bytes.data(), bytes.size()));
  EXPECT_EQ(packet.payload_len(), 0u);
  EXPECT_EQ(packet.Len(), 12u);
}

struct BadDatagram {
  const char* name;
  std::vector<uint8_t> bytes;
};

class RtpPacketRefuses : public ::testing::TestWithParam<BadDatagram> {};

TEST_P(RtpPacketRefuses, AndIsLeftCleared) {
  RtpPacket packet;
  // The packet is filled first, so that the checks can tell a cleared packet from one that was
  // never touched.
  packet.set_seq(77);
  auto payload = Hex("01 02 03");
  packet.append(payload.data(), payload.size());
  const auto& bytes = GetParam().bytes;
  EXPECT_FALSE(packet.parse(bytes.data(), bytes.size()));
  // A refused parse does not keep the old content: the packet is back to the blank header, with
  // payload and padding gone.
  EXPECT_EQ(packet.seq(), 0);
  EXPECT_EQ(packet.Len(), 12u);
  EXPECT_EQ(Bytes(packet), Hex("80 00 0000 00000000 00000000"));
}

// Each entry breaks one length or version rule. CsrcsCut promises two CSRCs, 8 bytes, but has 6.
// PaddingTooLong counts 4 with only 3 bytes behind the header. ExtensionBlockCut announces two
// words and brings one. In PaddingIntoExtension the last byte, 6, belongs to the block, and
// nothing behind the block is left to be padding.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, RtpPacketRefuses,
    ::testing::Values(
        BadDatagram{"Eleven", Hex("80 00 0000 00000000 000000")},
        BadDatagram{"Version3", FixedHeader(0xC0, 0, 1, 2, 3)},
        BadDatagram{"Version1", FixedHeader(0x40, 0, 1, 2, 3)},
        BadDatagram{"Version0", FixedHeader(0x00, 0, 1, 2, 3)},
        BadDatagram{"CsrcsCut", Concat(FixedHeader(0x82, 0, 1, 2, 3), Hex("11111111 2222"))},
        BadDatagram{"PaddingZero", Concat(FixedHeader(0xA0, 0, 1, 2, 3), Hex("AA 00"))},
        BadDatagram{"PaddingTooLong", Concat(FixedHeader(0xA0, 0, 1, 2, 3), Hex("AA BB 04"))},
        BadDatagram{"ExtensionHeaderCut", Concat(FixedHeader(0x90, 0, 1, 2, 3), Hex("BE DE 00"))},
        BadDatagram{"ExtensionBlockCut",
                    Concat(FixedHeader(0x90, 0, 1, 2, 3), Hex("BE DE 00 02 10 AA 00 00"))},
        BadDatagram{"PaddingIntoExtension",
                    Concat(FixedHeader(0xB0, 0, 1, 2, 3), Hex("BE DE 00 01 10 AA 00 06"))},
        BadDatagram{"TooLong", std::vector<uint8_t>(1501, 0x80)}),
    [](const auto& info) { return info.param.name; });

TEST(RtpPacketTest, PaddingIsParsedFromTheLastByte) {
  // 0xA0 sets the P bit. The last byte, 3, counts itself, so three of the six bytes are payload.
  auto bytes = Concat(FixedHeader(0xA0, 0x08, 5, 6, 7), Hex("11 22 33 00 00 03"));
  RtpPacket packet;
  ASSERT_TRUE(packet.parse(bytes.data(), bytes.size()));
  EXPECT_TRUE(packet.has_padding());
  EXPECT_EQ(packet.padding_len(), 3u);
  EXPECT_EQ(Payload(packet), Hex("11 22 33"));
  EXPECT_EQ(packet.Len(), bytes.size());
}

TEST(RtpPacketTest, PaddingMayTakeEveryByteBehindTheHeader) {
  // The count may equal the bytes behind the header, 3 of 3; one more is refused.
  auto bytes = Concat(FixedHeader(0xA0, 0x08, 5, 6, 7), Hex("00 00 03"));
  RtpPacket packet;
  ASSERT_TRUE(packet.parse(bytes.data(), bytes.size()));
  EXPECT_EQ(packet.payload_len(), 0u);
  EXPECT_EQ(packet.padding_len(), 3u);
}

TEST(RtpPacketTest, CsrcsComeBeforeThePayload) {
  auto bytes = Concat(FixedHeader(0x82, 0x08, 5, 6, 7), Hex("11111111 22222222 CAFE"));
  RtpPacket packet;
  ASSERT_TRUE(packet.parse(bytes.data(), bytes.size()));
  EXPECT_EQ(packet.csrc_count(), 2);
  // 12 + 2 * 4 bytes. The payload start moves with the CSRC count.
  EXPECT_EQ(packet.headers_len(), 20u);
  EXPECT_EQ(Payload(packet), Hex("CA FE"));
}

TEST(RtpPacketTest, OneByteBlockGivesEntries) {
  // 0x22 is id 2 with length code 2, and the one-byte form stores the length minus one, so the
  // value is the three bytes 12 34 00.
  auto bytes = Concat(FixedHeader(0x90, 0x6F, 1, 2, 3), Hex("BE DE 00 01 22 12 34 00 99"));
  RtpPacket packet;
  ASSERT_TRUE(packet.parse(bytes.data(), bytes.size()));
  EXPECT_TRUE(packet.has_extension());
  // The element's header byte counts too: 1 + 3.
  EXPECT_EQ(packet.extensions_len(), 4u);
  EXPECT_EQ(packet.headers_len(), 20u);
  auto value = packet.find_extension(kRtpExtensionAudioLevel);
  ASSERT_EQ(value.size(), 3u);
  // Fixed header 12, block header 4, element header 1. The view points into the packet and is not
  // a copy.
  EXPECT_EQ(value.data() - packet.Data(), 17);
  EXPECT_EQ(Payload(packet), Hex("99"));
  // An audio level needs a 1-byte value: 3 bytes do not parse.
  bool voice = false;
  uint8_t level = 0;
  EXPECT_FALSE(packet.get_extension<AudioLevel>(&voice, &level));
}

TEST(RtpPacketTest, ReservedIdEndsTheWalkButTheBlockIsSkipped) {
  // 0xF0 has id 15, which ends the walk. The bytes after it are not read as elements, but the
  // block's own length still puts the payload at 12 + 4 + 4 = 20.
  auto bytes = Concat(FixedHeader(0x90, 0x6F, 1, 2, 3), Hex("BE DE 00 01 F0 21 00 00 99 98"));
  RtpPacket packet;
  ASSERT_TRUE(packet.parse(bytes.data(), bytes.size()));
  EXPECT_EQ(packet.extensions_len(), 0u);
  EXPECT_TRUE(packet.find_extension(kRtpExtensionAudioLevel).empty());
  EXPECT_EQ(Payload(packet), Hex("99 98"));
}

TEST(RtpPacketTest, PaddingBytesBetweenElementsAreSkipped) {
  // zero byte, audio level 0x85, zero, transport sequence number 0x0102.
  auto bytes = Concat(FixedHeader(0x90, 0x6F, 1, 2, 3), Hex("BE DE 00 02 00 20 85 00 51 01 02 00"));
  RtpPacket packet;
  // create() parses and then fills the side information, here the audio level; parse() alone would
  // not be enough for the last check. 0x85 is the voice flag with level 5.
  ASSERT_TRUE(packet.create(bytes.data(), bytes.size(), /*is_audio=*/true));
  uint16_t tsn = 0;
  ASSERT_TRUE(packet.get_extension<TransportSequenceNumber>(&tsn));
  EXPECT_EQ(tsn, 0x0102);
  EXPECT_EQ(packet.get_audio_level(), 5);
}

TEST(RtpPacketTest, TwoByteBlockGivesEntries) {
  // Two-byte form: id 5 length 2, padding, id 2 length 1, id 9 length 0.
  auto bytes = Concat(FixedHeader(0x90, 0x6F, 1, 2, 3),
                      Hex("10 00 00 03 05 02 AB CD 00 02 01 7F 09 00 00 00 EE"));
  RtpPacket packet;
  ASSERT_TRUE(packet.parse(bytes.data(), bytes.size()));
  uint16_t tsn = 0;
  ASSERT_TRUE(packet.get_extension<TransportSequenceNumber>(&tsn));
  EXPECT_EQ(tsn, 0xABCD);
  // Starts as true, so that false below must have come from the packet: 0x7F has the top bit
  // clear.
  bool voice = true;
  uint8_t level = 0;
  ASSERT_TRUE(packet.get_extension<AudioLevel>(&voice, &level));
  EXPECT_FALSE(voice);
  EXPECT_EQ(level, 127);
  // The element with length 0 at the end of the block neither fails the parse nor shifts the
  // payload.
  EXPECT_EQ(Payload(packet), Hex("EE"));
}

TEST(RtpPacketTest, OtherProfilesAreSkippedWithoutEntries) {
  // 0x1001: two-byte form with application bits set.
  auto bytes = Concat(FixedHeader(0x90, 0x6F, 1, 2, 3), Hex("10 01 00 01 02 01 7F 00 EE"));
  RtpPacket packet;
  ASSERT_TRUE(packet.parse(bytes.data(), bytes.size()));
  EXPECT_TRUE(packet.has_extension());
  EXPECT_EQ(packet.extensions_len(), 0u);
  // Only profile 0x1000 is read as the two-byte form. The element for id 2 inside this block stays
  // unseen, although has_extension() is true.
  EXPECT_TRUE(packet.find_extension(kRtpExtensionAudioLevel).empty());
  EXPECT_EQ(Payload(packet), Hex("EE"));
}

TEST(RtpPacketTest, ElementRunningPastTheBlockEndsTheWalk) {
  // Element 2 claims 4 value bytes in a one-word block.
  auto bytes = Concat(FixedHeader(0x90, 0x6F, 1, 2, 3), Hex("BE DE 00 01 23 01 02 03 EE"));
  RtpPacket packet;
  ASSERT_TRUE(packet.parse(bytes.data(), bytes.size()));
  // 0x23 asks for four bytes and three are left. The element is dropped, yet the packet is still
  // accepted.
  EXPECT_TRUE(packet.find_extension(kRtpExtensionAudioLevel).empty());
  EXPECT_EQ(Payload(packet), Hex("EE"));
}

TEST(RtpPacketTest, RepeatedIdKeepsTheLastElement) {
  // Two elements with id 2 and levels 5 and 6; the later one replaces the entry of the first.
  auto bytes = Concat(FixedHeader(0x90, 0x6F, 1, 2, 3), Hex("BE DE 00 01 20 05 20 06"));
  RtpPacket packet;
  ASSERT_TRUE(packet.create(bytes.data(), bytes.size(), /*is_audio=*/true));
  EXPECT_EQ(packet.get_audio_level(), 6);
}

TEST(RtpPacketTest, SettersWriteTheBytes) {
  RtpPacket packet;
  packet.set_marker(true);
  packet.set_payloadtype(0x6F);
  packet.set_seq(0xA1B2);
  packet.set_timestamp(0x01020304);
  packet.set_ssrc(0xCAFEBABE);
  EXPECT_EQ(Bytes(packet), Hex("80 EF A1B2 01020304 CAFEBABE"));
  // Marker and payload type share byte 1, so each setter must leave the other's bits alone: 0xEF
  // becomes 0x80, then 0x00.
  packet.set_payloadtype(0);
  EXPECT_EQ(packet.Data()[1], 0x80);
  packet.set_marker(false);
  EXPECT_EQ(packet.Data()[1], 0x00);
  // What is written parses back to the same fields.
  RtpPacket copy;
  ASSERT_TRUE(copy.parse(packet.Data(), packet.Len()));
  EXPECT_EQ(copy.seq(), 0xA1B2);
  EXPECT_EQ(copy.ssrc(), 0xCAFEBABEu);
}

TEST(RtpPacketTest, PaddingWritesCountAndBit) {
  RtpPacket packet;
  uint8_t* payload = packet.set_payloadsize(5);
  ASSERT_NE(payload, nullptr);
  memcpy(payload, "\x01\x02\x03\x04\x05", 5);
  ASSERT_TRUE(packet.set_padding(3));
  EXPECT_EQ(packet.Data()[0], 0xA0);
  EXPECT_EQ(packet.Len(), 20u);
  // Filling zeros, with the count in the last byte; the padding begins at 12 + 5 = 17.
  EXPECT_EQ(std::vector<uint8_t>(packet.Data() + 17, packet.Data() + 20), Hex("00 00 03"));
  // Zero takes the padding away and clears the P bit as well. A set bit without a count would make
  // the packet unparsable.
  ASSERT_TRUE(packet.set_padding(0));
  EXPECT_EQ(packet.Data()[0], 0x80);
  EXPECT_FALSE(packet.has_padding());
  EXPECT_EQ(packet.Len(), 17u);
}

TEST(RtpPacketTest, GrowthPastTheBufferIsRefused) {
  RtpPacket packet;
  // The buffer holds 1500 bytes, so behind a 12-byte header 1488 is the largest payload.
  EXPECT_EQ(packet.set_payloadsize(1489), nullptr);
  EXPECT_EQ(packet.payload_len(), 0u);
  ASSERT_NE(packet.set_payloadsize(1488), nullptr);
  EXPECT_EQ(packet.Len(), 1500u);
  EXPECT_FALSE(packet.set_padding(1));
  EXPECT_EQ(packet.Len(), 1500u);
  EXPECT_EQ(packet.allocate_payload(1489), nullptr);
  EXPECT_EQ(packet.payload_len(), 1488u);  // refused growth keeps the payload
  // Shrinking first makes room, so the refusal of 256 comes from the one-byte count and not from
  // the buffer.
  ASSERT_NE(packet.set_payloadsize(100), nullptr);
  EXPECT_FALSE(packet.set_padding(256));
}

TEST(RtpPacketTest, PayloadSizeConstructorZeroesThePayload) {
  RtpPacket packet(100);
  EXPECT_EQ(packet.payload_len(), 100u);
  EXPECT_EQ(Payload(packet), std::vector<uint8_t>(100, 0));
  // A constructor cannot return a failure. A size that does not fit leaves an empty packet, which
  // the caller has to check for.
  RtpPacket too_big(1489);
  EXPECT_EQ(too_big.payload_len(), 0u);
}

TEST(RtpPacketTest, AppendPadsToWholeWords) {
  RtpPacket packet;
  auto five = Hex("01 02 03 04 05");
  // 5 bytes get 3 of padding to reach 8.
  ASSERT_TRUE(packet.append(five.data(), five.size()));
  EXPECT_EQ(packet.payload_len(), 5u);
  EXPECT_EQ(packet.padding_len(), 3u);
  EXPECT_EQ(packet.Len(), 20u);
  auto three = Hex("06 07 08");
  // The old padding is removed before the new bytes go in, so they follow directly on the payload:
  // 5 + 3 = 8, and no padding is needed.
  ASSERT_TRUE(packet.append(three.data(), three.size()));
  EXPECT_EQ(Payload(packet), Hex("01 02 03 04 05 06 07 08"));
  EXPECT_EQ(packet.padding_len(), 0u);
  EXPECT_FALSE(packet.has_padding());
  EXPECT_EQ(packet.Len(), 20u);
}

TEST(RtpPacketTest, AppendThatDoesNotFitChangesNothing) {
  RtpPacket packet;
  std::vector<uint8_t> big(1484, 0x55);
  // Leaves 5 payload and 3 padding bytes.
  ASSERT_TRUE(packet.append(big.data(), 5));
  const auto before = Bytes(packet);
  // 5 + 1484 = 1489 is one too many. The old padding must still be there afterwards, so the size
  // has to be settled before anything is changed.
  EXPECT_FALSE(packet.append(big.data(), big.size()));
  EXPECT_EQ(Bytes(packet), before);
  EXPECT_EQ(packet.padding_len(), 3u);
}

TEST(RtpPacketTest, ExtensionAddedAfterThePayloadMovesIt) {
  RtpPacket packet;
  packet.set_seq(9);
  uint8_t* payload = packet.set_payloadsize(100);
  for (int i = 0; i < 100; ++i) payload[i] = static_cast<uint8_t>(i);
  // Copied before the extension goes in, because the pointer returned above no longer marks the
  // payload start once it has moved.
  const auto old_payload = Payload(packet);
  const size_t old_len = packet.Len();

  ASSERT_TRUE(packet.set_extension<TransportSequenceNumber>(uint16_t{0x1234}));
  // 4 bytes of block header, 3 of element and 1 zero to fill the word.
  EXPECT_EQ(packet.Len(), old_len + 8);
  EXPECT_EQ(packet.Data()[0], 0x90);
  EXPECT_EQ(std::vector<uint8_t>(packet.Data() + 12, packet.Data() + 20),
            Hex("BE DE 00 01 51 12 34 00"));
  EXPECT_EQ(packet.headers_len(), 20u);
  EXPECT_EQ(Payload(packet), old_payload);
  // Counts the element bytes without the filling zero, so a following element can start right
  // behind them.
  EXPECT_EQ(packet.extensions_len(), 3u);

  // What was built parses back the same.
  RtpPacket parsed;
  ASSERT_TRUE(parsed.parse(packet.Data(), packet.Len()));
  uint16_t tsn = 0;
  ASSERT_TRUE(parsed.get_extension<TransportSequenceNumber>(&tsn));
  EXPECT_EQ(tsn, 0x1234);
  EXPECT_EQ(Payload(parsed), old_payload);
}

TEST(RtpPacketTest, ExtensionsPushPayloadAndPaddingBack) {
  RtpPacket packet;
  auto data = Hex("01 02 03 04 05");
  ASSERT_TRUE(packet.append(data.data(), data.size()));
  // 0x8A is the voice flag with level 10. The first element costs 8 bytes with the block header,
  // the second fits into the same word, and the third takes a second word. Payload and padding
  // move back each time there is growth, and the padding keeps its 3 bytes.
  ASSERT_TRUE(packet.set_extension<AudioLevel>(true, 10));
  ASSERT_TRUE(packet.set_extension<VideoOrientation>(kVideoRotation_180));
  ASSERT_TRUE(packet.set_extension<TransportSequenceNumber>(uint16_t{7}));
  // Block: 20 8A | 40 02 | 51 00 07 | 00 -> two words.
  EXPECT_EQ(Bytes(packet), Concat(Hex("B0 00 0000 00000000 00000000 BEDE 0002 208A 4002 510007 00"),
                                  Hex("01 02 03 04 05 00 00 03")));
  EXPECT_EQ(packet.extensions_len(), 7u);
}

TEST(RtpPacketTest, SecondSetOfAKindReusesItsElement) {
  RtpPacket packet;
  ASSERT_TRUE(packet.set_extension<TransportSequenceNumber>(uint16_t{1}));
  const size_t len = packet.Len();
  // An element of the same kind and length is overwritten in place, so the packet does not grow
  // and no id appears twice.
  ASSERT_TRUE(packet.set_extension<TransportSequenceNumber>(uint16_t{0xBEEF}));
  EXPECT_EQ(packet.Len(), len);
  uint16_t tsn = 0;
  ASSERT_TRUE(packet.get_extension<TransportSequenceNumber>(&tsn));
  EXPECT_EQ(tsn, 0xBEEF);
}

TEST(RtpPacketTest, ElementOfAnotherLengthIsNotReused) {
  // A received audio-level element of 2 bytes.
  auto bytes = Concat(FixedHeader(0x90, 0x6F, 1, 2, 3), Hex("BE DE 00 01 21 05 06 00"));
  RtpPacket packet;
  ASSERT_TRUE(packet.parse(bytes.data(), bytes.size()));
  // The element present has two value bytes and an audio level needs one. It is neither resized
  // nor joined by a second element; the call fails and the bytes stay as received.
  EXPECT_FALSE(packet.set_extension<AudioLevel>(false, 3));
  EXPECT_EQ(Bytes(packet), bytes);
}

TEST(RtpPacketTest, FullPacketRefusesNewExtensions) {
  RtpPacket packet;
  ASSERT_NE(packet.set_payloadsize(1488), nullptr);
  // A first extension needs 8 more bytes and there are none. The X bit must not stay set after the
  // refusal, or the payload would be read as an extension block.
  EXPECT_FALSE(packet.set_extension<TransportSequenceNumber>(uint16_t{1}));
  EXPECT_FALSE(packet.has_extension());
  EXPECT_EQ(packet.Len(), 1500u);
}

TEST(RtpPacketTest, ExtensionAllocationLimits) {
  RtpPacket packet;
  // In the one-byte form a value has 1 to 16 bytes, because the length minus one is stored in four
  // bits.
  EXPECT_TRUE(packet.allocate_extension(kRtpExtensionAudioLevel, 0).empty());
  EXPECT_TRUE(packet.allocate_extension(kRtpExtensionAudioLevel, 17).empty());
  EXPECT_TRUE(packet.allocate_extension(kRtpExtensionAudioLevel, 256).empty());
  // No id for kind 1.
  EXPECT_TRUE(packet.allocate_extension(kRtpExtensionTransmissionTimeOffset, 3).empty());
  EXPECT_EQ(packet.Len(), 12u);
  auto value = packet.allocate_extension(kRtpExtensionAbsoluteSendTime, 16);
  ASSERT_EQ(value.size(), 16u);
  // Byte 16 is the first behind the block header: id 3 in the high half, and length code 15 for 16
  // bytes in the low half.
  EXPECT_EQ(packet.Data()[16], 0x3F);
}

TEST(RtpPacketTest, ExtensionsExtendAReceivedBlockInItsForm) {
  auto one_byte = Concat(FixedHeader(0x90, 0x6F, 1, 2, 3), Hex("BE DE 00 01 20 05 00 00 EE"));
  RtpPacket packet;
  ASSERT_TRUE(packet.parse(one_byte.data(), one_byte.size()));
  ASSERT_TRUE(packet.set_extension<TransportSequenceNumber>(uint16_t{0x0A0B}));
  // The walk counted one zero byte as padding (the last byte of a block is
  // never read as an element); the new element follows it.
  EXPECT_EQ(Bytes(packet), Concat(FixedHeader(0x90, 0x6F, 1, 2, 3),
                                  Hex("BE DE 00 02 20 05 00 51 0A 0B 00 00 EE")));

  // Parsing into the same packet replaces all that the first half of the test left in it.
  auto two_byte = Concat(FixedHeader(0x90, 0x6F, 1, 2, 3), Hex("10 00 00 01 02 01 05 00 EE"));
  ASSERT_TRUE(packet.parse(two_byte.data(), two_byte.size()));
  // The new element takes a two-byte header, 05 02, as the block's form demands. It starts on the
  // last byte of the old block, and 3 + 4 = 7 bytes are filled up to two words.
  ASSERT_TRUE(packet.set_extension<TransportSequenceNumber>(uint16_t{0x0A0B}));
  EXPECT_EQ(Bytes(packet), Concat(FixedHeader(0x90, 0x6F, 1, 2, 3),
                                  Hex("10 00 00 02 02 01 05 05 02 0A 0B 00 EE")));
}

TEST(RtpPacketTest, ABlockWithoutElementsIsNotExtended) {
  // An unknown profile, a block that begins with the reserved id, and a block of zero words. None
  // yields an element to continue from, so the setter refuses and leaves the bytes alone.
  for (const char* block : {"10 01 00 01 02 01 7F 00", "BE DE 00 01 F0 00 00 00", "BE DE 00 00"}) {
    auto bytes = Concat(Concat(FixedHeader(0x90, 0x6F, 1, 2, 3), Hex(block)), Hex("EE"));
    RtpPacket packet;
    ASSERT_TRUE(packet.parse(bytes.data(), bytes.size())) << block;
    EXPECT_FALSE(packet.set_extension<TransportSequenceNumber>(uint16_t{1})) << block;
    EXPECT_EQ(Bytes(packet), bytes) << block;
  }
}

TEST(RtpPacketTest, ExtensionGoesBehindTheCsrcs) {
  auto bytes = Concat(FixedHeader(0x81, 0x08, 5, 6, 7), Hex("11111111 CAFE"));
  RtpPacket packet;
  ASSERT_TRUE(packet.parse(bytes.data(), bytes.size()));
  // The block goes in at 12 + 4 = 16, between the CSRC and the payload, and 0x81 becomes 0x91 with
  // the X bit.
  ASSERT_TRUE(packet.set_extension<AudioLevel>(false, 1));
  EXPECT_EQ(Bytes(packet),
            Concat(FixedHeader(0x91, 0x08, 5, 6, 7), Hex("11111111 BEDE0001 20010000 CAFE")));
}

TEST(RtpPacketTest, CopyHeaderTakesOnlyTheFixedFields) {
  auto bytes = Concat(FixedHeader(0xB2, 0xFF, 0x0102, 0x03040506, 0x0708090A),
                      Hex("11111111 22222222 BEDE0001 20050000 AA BB CC 00 00 03"));
  RtpPacket src;
  ASSERT_TRUE(src.parse(bytes.data(), bytes.size()));
  RtpPacket packet;
  packet.copy_header(src);
  // 0xB2 turns into 0x80: padding, extension and CSRC count describe bytes that are not copied, so
  // their bits must not be copied either.
  EXPECT_EQ(Bytes(packet), FixedHeader(0x80, 0xFF, 0x0102, 0x03040506, 0x0708090A));
  EXPECT_EQ(packet.payloadtype(), 127);  // a received type 127 is copied, not refused
  // The payload is a separate step and comes without the three padding bytes of the source.
  ASSERT_TRUE(packet.copy_payload(src));
  EXPECT_EQ(Payload(packet), Hex("AA BB CC"));
}

TEST(RtpPacketTest, CopyHeaderOfAPacketThatIsAllHeaders) {
  // 1500 bytes: fixed header and one extension block up to the end.
  std::vector<uint8_t> bytes = FixedHeader(0x90, 0x60, 1, 2, 3);
  // The block header ends at byte 16, so (1500 - 16) / 4 = 371 words fill the packet to its last
  // byte.
  const size_t words = (1500 - 16) / 4;
  auto block = Hex("BE DE");
  block.push_back(static_cast<uint8_t>(words >> 8));
  block.push_back(static_cast<uint8_t>(words));
  bytes = Concat(bytes, block);
  bytes.resize(1500, 0);
  auto src = create_rtp_packet(bytes.data(), bytes.size(), false);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->headers_len(), 1500u);
  auto stripped = remove_rtp_extension(src);
  ASSERT_TRUE(stripped);
  // The new packet is built from the fixed header, so the 1500 bytes of headers in the source do
  // not count against its room.
  EXPECT_EQ(stripped->Len(), 12u);
  EXPECT_EQ(stripped->seq(), 1);
}

TEST(RtpPacketTest, CopyPayloadReportsNoRoom) {
  RtpPacket src;
  // Fits behind a bare header (1492 bytes) but not behind the target's 24 header bytes, where 1476
  // is the limit.
  ASSERT_NE(src.set_payloadsize(1480), nullptr);
  RtpPacket packet;
  ASSERT_TRUE(packet.set_extension<TransportSequenceNumber>(uint16_t{1}));
  ASSERT_TRUE(packet.set_extension<AudioLevel>(false, 1));
  auto small = Hex("01 02");
  ASSERT_TRUE(packet.append(small.data(), small.size()));
  const auto before = Bytes(packet);
  EXPECT_FALSE(packet.copy_payload(src));
  // Removing the padding must give back the two old payload bytes, which shows that the refused
  // copy left payload and sizes in step.
  ASSERT_TRUE(packet.set_padding(0));
  EXPECT_EQ(Payload(packet), small);  // never silently emptied
}

TEST(RtpPacketTest, SideInformationIsCopiedButNotNackBookkeeping) {
  RtpPacket src;
  src.video_codec(QV_VIDEO_CODEC_H265);
  src.recv_tick(1234);
  src.set_frame_index(7);
  src.set_frag_count(3);
  src.set_fragments_index(2);
  src.set_send_loop_id(9);
  src.set_channel_id(42);
  src.set_qv_type(QV_DATA_AUDIO_RTP);
  src.set_audio_level(55);
  src.set_video_rotate(90);
  src.add_nack_count();
  src.set_nack_ts(100);

  RtpPacket packet;
  // The target gets its own count and time, different from the source's 1 and 100, so a copy of
  // either would show.
  packet.add_nack_count();
  packet.add_nack_count();
  packet.set_nack_ts(500);
  packet.copy(&src);
  EXPECT_EQ(packet.get_video_codec(), QV_VIDEO_CODEC_H265);
  EXPECT_EQ(packet.get_tick(), 1234u);
  EXPECT_EQ(packet.get_frame_index(), 7);
  EXPECT_EQ(packet.get_frag_count(), 3);
  EXPECT_EQ(packet.get_fragments_index(), 2);
  EXPECT_EQ(packet.get_send_loop_id(), 9);
  EXPECT_EQ(packet.get_channel_id(), 42);
  EXPECT_EQ(packet.get_qv_type(), QV_DATA_AUDIO_RTP);
  EXPECT_EQ(packet.get_audio_level(), 55);
  EXPECT_EQ(packet.get_video_rotate(), 90);
  // These belong to the target packet and survive the copy.
  EXPECT_EQ(packet.get_nack_count(), 2);
  EXPECT_EQ(packet.get_nack_ts(), 500u);
  EXPECT_EQ(packet.Len(), 12u);
  // Null is accepted and changes nothing.
  packet.copy(nullptr);
  EXPECT_EQ(packet.get_channel_id(), 42);
}

TEST(RtpPacketTest, CreateTakesLevelForAudioAndRotationForVideo) {
  // The block carries both kinds: level byte 0x85 and orientation byte 0x0F. The low two bits of
  // 0x0F are 3, and 3 * 90 = 270. The audio flag decides which of them is read, and the other
  // field keeps 0.
  auto bytes = Concat(FixedHeader(0x90, 0x6F, 1, 2, 3), Hex("BE DE 00 01 20 85 40 0F"));
  RtpPacket audio;
  ASSERT_TRUE(audio.create(bytes.data(), bytes.size(), true));
  EXPECT_EQ(audio.get_audio_level(), 5);
  EXPECT_EQ(audio.get_video_rotate(), 0);
  RtpPacket video;
  ASSERT_TRUE(video.create(bytes.data(), bytes.size(), false));
  EXPECT_EQ(video.get_audio_level(), 0);
  EXPECT_EQ(video.get_video_rotate(), 270);
}

struct NalCase {
  const char* name;
  QvVideoCodec codec;
  std::vector<uint8_t> payload;
  // Low five bits of the first byte for H.264, six bits after the top bit for H.265. For a
  // fragment this is the outer type, 28 or 49, and not the type inside.
  uint8_t nalu_type;
  // The table below fills these by position, so their order must not change alone.
  bool sps, pps, sei, fu, vps, stap, fu_start, key_frame;
};

class RtpPacketNal : public ::testing::TestWithParam<NalCase> {};

TEST_P(RtpPacketNal, Recognised) {
  const NalCase& c = GetParam();
  RtpPacket packet;
  // The payload must be in place first, because video_codec() reads the NAL fields from it when it
  // is called.
  ASSERT_TRUE(packet.append(c.payload.data(), c.payload.size()));
  packet.video_codec(c.codec);
  EXPECT_EQ(packet.nalu_type(), c.nalu_type);
  EXPECT_EQ(packet.is_sps(), c.sps);
  EXPECT_EQ(packet.is_pps(), c.pps);
  EXPECT_EQ(packet.is_sei(), c.sei);
  EXPECT_EQ(packet.is_fu(), c.fu);
  // VPS exists only in H.265, so the H.264 entries have 0 here.
  EXPECT_EQ(packet.is_vps(), c.vps);
  // H.264 types 24 and 25 set this; the H.265 aggregation packet, type 48, does not.
  EXPECT_EQ(packet.is_stap(), c.stap);
  // Top bit of the FU header: 0x85 starts a fragmented IDR slice, while 0x05 is a later piece of
  // one.
  EXPECT_EQ(packet.is_fu_start(), c.fu_start);
  // Fragments are judged by the inner type, so a middle piece of an IDR slice is still key.
  // Aggregates are judged by the outer type alone: STAP-A and H.265 type 48 are key, STAP-B is
  // not.
  EXPECT_EQ(packet.is_key_frame(), c.key_frame);
}

// Short names keep each table entry on one line.
constexpr QvVideoCodec k264 = QV_VIDEO_CODEC_H264;
constexpr QvVideoCodec k265 = QV_VIDEO_CODEC_H265;

// name, codec, payload, type, sps pps sei fu vps stap fu_start key
INSTANTIATE_TEST_SUITE_P(
    Payloads, RtpPacketNal,
    ::testing::Values(
        NalCase{"H264Sps", k264, Hex("67 42"), 7, 1, 0, 0, 0, 0, 0, 0, 1},
        NalCase{"H264Pps", k264, Hex("68 CE"), 8, 0, 1, 0, 0, 0, 0, 0, 1},
        NalCase{"H264Sei", k264, Hex("06 05"), 6, 0, 0, 1, 0, 0, 0, 0, 0},
        NalCase{"H264Idr", k264, Hex("65 88"), 5, 0, 0, 0, 0, 0, 0, 0, 1},
        NalCase{"H264Slice", k264, Hex("41 9A"), 1, 0, 0, 0, 0, 0, 0, 0, 0},
        NalCase{"H264FuStartOfIdr", k264, Hex("7C 85"), 28, 0, 0, 0, 1, 0, 0, 1, 1},
        NalCase{"H264FuMiddleOfIdr", k264, Hex("7C 05"), 28, 0, 0, 0, 1, 0, 0, 0, 1},
        NalCase{"H264FuOfSlice", k264, Hex("7C 81"), 28, 0, 0, 0, 1, 0, 0, 1, 0},
        NalCase{"H264StapA", k264, Hex("78 00"), 24, 0, 0, 0, 0, 0, 1, 0, 1},
        NalCase{"H264StapB", k264, Hex("79 00"), 25, 0, 0, 0, 0, 0, 1, 0, 0},
        NalCase{"H265Vps", k265, Hex("40 01 0C"), 32, 0, 0, 0, 0, 1, 0, 0, 1},
        NalCase{"H265Sps", k265, Hex("42 01 01"), 33, 1, 0, 0, 0, 0, 0, 0, 1},
        NalCase{"H265Pps", k265, Hex("44 01 C1"), 34, 0, 1, 0, 0, 0, 0, 0, 1},
        NalCase{"H265Sei", k265, Hex("4E 01 05"), 39, 0, 0, 1, 0, 0, 0, 0, 0},
        NalCase{"H265IdrWRadl", k265, Hex("26 01 AF"), 19, 0, 0, 0, 0, 0, 0, 0, 1},
        NalCase{"H265Type18", k265, Hex("24 01 AF"), 18, 0, 0, 0, 0, 0, 0, 0, 1},
        NalCase{"H265Trail", k265, Hex("02 01 D0"), 1, 0, 0, 0, 0, 0, 0, 0, 0},
        NalCase{"H265Aggregation", k265, Hex("60 01 00"), 48, 0, 0, 0, 0, 0, 0, 0, 1},
        NalCase{"H265FuStartOfIdr", k265, Hex("62 01 93"), 49, 0, 0, 0, 1, 0, 0, 1, 1},
        NalCase{"H265FuOfTrail", k265, Hex("62 01 81"), 49, 0, 0, 0, 1, 0, 0, 1, 0},
        NalCase{"OtherCodec", QV_VIDEO_CODEC_UNKNOWN, Hex("67 42 00"), 0, 0, 0, 0, 0, 0, 0, 0, 0}),
    [](const auto& info) { return info.param.name; });

TEST(RtpPacketTest, ShortPayloadSetsOnlyTheCodec) {
  RtpPacket packet;
  // Enough for H.264, where header and FU byte take two bytes; H.265 needs three.
  auto sps = Hex("67 42");
  ASSERT_TRUE(packet.append(sps.data(), sps.size()));
  packet.video_codec(QV_VIDEO_CODEC_H264);
  ASSERT_TRUE(packet.is_sps());
  // Two bytes are too few for an H.265 header with FU byte: NAL fields stay.
  packet.video_codec(QV_VIDEO_CODEC_H265);
  EXPECT_EQ(packet.get_video_codec(), QV_VIDEO_CODEC_H265);
  // The H.264 reading of 0x67 was 7; after the change of codec the getter no longer reports it.
  EXPECT_EQ(packet.nalu_type(), 0);
}

using RtpPacketDeathTest = ::testing::Test;

TEST(RtpPacketDeathTest, BrokenContractsStop) {
  // Runs each death check in a freshly started process instead of a bare fork, which matters when
  // other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RtpPacket packet;
  // 127 is refused by the setter even though a received packet may carry it. The pattern also pins
  // the condition, function and source path in the message.
  EXPECT_DEATH(packet.set_payloadtype(0x7F),
               "payload_type < 0x7Fu.*set_payloadtype.*libqvrtc/src/rtp_rtcp/rtp_packet_base");
  // Padding lies directly behind the payload, so the payload must not be resized while there is
  // any. Callers have to call set_padding(0) first. The abort happens in the child process, so
  // this packet is still usable.
  ASSERT_TRUE(packet.set_padding(4));
  EXPECT_DEATH(packet.set_payloadsize(4), "padding_size_ == 0");
}

}  // namespace
}  // namespace qvrtc
