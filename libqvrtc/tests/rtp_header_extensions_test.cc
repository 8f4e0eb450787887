// Header-extension kinds, the id map every packet carries, the value formats,
// and the byte views and big-endian helpers they are written with.
#include "libqvrtc/src/rtp_rtcp/rtp_header_extensions.h"

#include <gtest/gtest.h>

#include <vector>

#include "libqvrtc/src/common/array_view.h"
#include "libqvrtc/src/common/byte_io.h"
#include "libqvrtc/src/rtp_rtcp/rtp_header_extension_map.h"
#include "libqvrtc/src/rtp_rtcp/rtp_packet_base.h"

namespace qvrtc {
namespace {

// Checks how RTP header extensions are numbered and encoded, together with the view and byte-order
// helpers. A packet brings a map from extension kind to id, in which 0 means not registered; the
// value classes then read and write the bytes of one extension through array views. Input that may
// come from outside, such as a value of the wrong length, makes Parse return false, while a wrong
// argument to Write, an unknown kind or a bad index stops the process. The death tests match the
// text of the failed condition.
TEST(RtpHeaderExtensionMapTest, EveryPacketRegistersTheFixedIds) {
  RtpPacketBase packet;
  const RtpHeaderExtensionMap& map = packet.extension_map();
  EXPECT_EQ(map.GetId(kRtpExtensionAudioLevel), 2);
  EXPECT_EQ(map.GetId(kRtpExtensionAbsoluteSendTime), 3);
  EXPECT_EQ(map.GetId(kRtpExtensionVideoRotation), 4);
  EXPECT_EQ(map.GetId(kRtpExtensionTransportSequenceNumber), 5);
  EXPECT_EQ(map.GetId(kRtpExtensionTransmissionTimeOffset), 0);
  EXPECT_EQ(map.GetId(kRtpExtensionPlayoutDelay), 0);
  EXPECT_FALSE(map.ExtmapAllowMixed());
}

TEST(RtpHeaderExtensionMapTest, RegistrationRules) {
  RtpHeaderExtensionMap map;
  EXPECT_EQ(map.GetId(kRtpExtensionAudioLevel), 0);
  // Ids run from 1 to 255. 0 is excluded because GetId returns it for a kind without an id.
  EXPECT_FALSE(map.Register(0, kRtpExtensionAudioLevel, AudioLevel::kUri));
  EXPECT_FALSE(map.Register(256, kRtpExtensionAudioLevel, AudioLevel::kUri));
  EXPECT_TRUE(map.Register(2, kRtpExtensionAudioLevel, AudioLevel::kUri));
  // A kind keeps its first id: another one is refused, while repeating the same one below succeeds
  // without changing anything.
  EXPECT_FALSE(map.Register(7, kRtpExtensionAudioLevel, AudioLevel::kUri));
  EXPECT_TRUE(map.Register(2, kRtpExtensionAudioLevel, AudioLevel::kUri));
  EXPECT_EQ(map.GetId(kRtpExtensionAudioLevel), 2);
  // Ids are not checked against other kinds.
  EXPECT_TRUE(map.Register(2, kRtpExtensionVideoRotation, VideoOrientation::kUri));
  EXPECT_TRUE(map.RegisterByType(255, kRtpExtensionFrameMarking));
  EXPECT_EQ(map.GetId(kRtpExtensionFrameMarking), 255);
  // Kind 9 is valid but has no descriptor.
  EXPECT_FALSE(map.RegisterByType(9, static_cast<RTPExtensionType>(9)));
  // The refused registration leaves no entry behind.
  EXPECT_EQ(map.GetId(static_cast<RTPExtensionType>(9)), 0);
}

TEST(RtpHeaderExtensionMapDeathTest, KindsOutsideTheTableStop) {
  // In this style each death statement runs in a freshly started copy of the test program, which
  // avoids forking a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RtpHeaderExtensionMap map;
  // Kinds are range-checked before any lookup, and both ends are excluded: the none value here and
  // the count of kinds below.
  EXPECT_DEATH(map.GetId(kRtpExtensionNone), "type > kRtpExtensionNone.*GetId");
  EXPECT_DEATH(map.GetId(kRtpExtensionNumberOfExtensions),
               "type < kRtpExtensionNumberOfExtensions.*GetId.*rtp_header_extension_map");
  EXPECT_DEATH(map.Register(1, kRtpExtensionNone, ""), "type > kRtpExtensionNone.*Register");
}

TEST(RtpHeaderExtensionsTest, AudioLevel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The top bit is the voice flag and the low seven bits the level, so 0x85 reads as voice with
  // level 5.
  uint8_t byte = 0x85;
  bool voice = false;
  uint8_t level = 0;
  ASSERT_TRUE(AudioLevel::Parse(MakeArrayView<const uint8_t>(&byte, 1), &voice, &level));
  EXPECT_TRUE(voice);
  EXPECT_EQ(level, 5);
  ASSERT_TRUE(AudioLevel::Write(MakeArrayView(&byte, 1), false, 127));
  // Level 127 fills all seven low bits, and the cleared flag replaces the old top bit.
  EXPECT_EQ(byte, 0x7F);
  uint8_t two[2] = {0x85, 0};
  // The value must be exactly one byte: two bytes and an empty view are both refused, not
  // truncated or padded.
  EXPECT_FALSE(AudioLevel::Parse(ArrayView<const uint8_t>(two), &voice, &level));
  EXPECT_FALSE(AudioLevel::Parse(ArrayView<const uint8_t>(), &voice, &level));
  // 128 would spill into the voice flag, so it stops the process instead of being masked.
  EXPECT_DEATH(AudioLevel::Write(MakeArrayView(&byte, 1), false, 128), "audio_level <= 0x7f");
  EXPECT_DEATH(AudioLevel::Write(ArrayView<uint8_t>(two), false, 1), "data.size\\(\\) == 1");
}

TEST(RtpHeaderExtensionsTest, VideoOrientation) {
  struct Case {
    uint8_t byte;
    VideoRotation rotation;
  };
  // Only the low two bits select the rotation, in steps of 90 degrees: 0x0F gives 3, so 270, and
  // 0x0C gives 0.
  for (Case c :
       {Case{0x00, kVideoRotation_0}, Case{0x01, kVideoRotation_90}, Case{0x02, kVideoRotation_180},
        Case{0x0F, kVideoRotation_270}, Case{0x0C, kVideoRotation_0}}) {
    // Starts away from 0 so that the cases expecting rotation 0 prove that Parse stores its
    // result.
    VideoRotation rotation = kVideoRotation_90;
    ASSERT_TRUE(VideoOrientation::Parse(MakeArrayView<const uint8_t>(&c.byte, 1), &rotation));
    EXPECT_EQ(rotation, c.rotation) << int{c.byte};
  }
  uint8_t byte = 0xFF;
  // An angle that is no multiple of 90, here 45, is written as 0 and still reports success. The
  // byte starts as 0xFF, so the exact comparisons also show that the upper bits are cleared.
  for (auto [rotation, expected] :
       {std::pair{kVideoRotation_90, 1}, std::pair{kVideoRotation_180, 2},
        std::pair{kVideoRotation_270, 3}, std::pair{static_cast<VideoRotation>(45), 0}}) {
    ASSERT_TRUE(VideoOrientation::Write(MakeArrayView(&byte, 1), rotation));
    EXPECT_EQ(byte, expected);
  }
}

TEST(RtpHeaderExtensionsTest, TransportSequenceNumber) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint8_t value[3] = {0x12, 0x34, 0x56};
  uint16_t seq = 0;
  ASSERT_TRUE(TransportSequenceNumber::Parse(MakeArrayView<const uint8_t>(value, 2), &seq));
  EXPECT_EQ(seq, 0x1234);
  EXPECT_FALSE(TransportSequenceNumber::Parse(MakeArrayView<const uint8_t>(value, 1), &seq));
  // A longer value is refused as well; Parse does not just take the first two bytes.
  EXPECT_FALSE(TransportSequenceNumber::Parse(MakeArrayView<const uint8_t>(value, 3), &seq));
  ASSERT_TRUE(TransportSequenceNumber::Write(MakeArrayView(value, 2), 0xFEDC));
  EXPECT_EQ(value[0], 0xFE);
  EXPECT_EQ(value[1], 0xDC);
  EXPECT_DEATH(TransportSequenceNumber::Write(MakeArrayView(value, 3), 1),
               "data.size\\(\\) == ValueSize\\(transport_sequence_number\\)");
}

TEST(ArrayViewTest, EmptyViewsHaveNoPointer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint8_t bytes[4] = {1, 2, 3, 4};
  // A size of 0 discards even a valid pointer, so data() is null for an empty view.
  ArrayView<uint8_t> empty(bytes, 0);
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_TRUE(empty.empty());
  ArrayView<uint8_t> view(bytes);
  EXPECT_EQ(view.size(), 4u);
  EXPECT_EQ(view.subview(1, 2)[1], 3);
  // An offset equal to the size gives an empty view, and a length that is too large is cut: from
  // offset 3 of 4, one element remains of the nine requested.
  EXPECT_TRUE(view.subview(4, 1).empty());
  EXPECT_EQ(view.subview(3, 9).size(), 1u);
  ArrayView<const uint8_t> constant = view;
  EXPECT_EQ(constant[3], 4);
  EXPECT_DEATH(view[4], "idx < this->size\\(\\).*libqvrtc/src/common/array_view");
  // A null pointer is accepted only together with size 0.
  EXPECT_DEATH(ArrayView<uint8_t>(nullptr, 3), "this->data\\(\\)");
}

TEST(ByteIoTest, BigEndianOfEveryWidth) {
  uint8_t buf[8];
  ByteWriter<uint16_t>::WriteBigEndian(buf, 0x0102);
  EXPECT_EQ(buf[0], 0x01);
  EXPECT_EQ(ByteReader<uint16_t>::ReadBigEndian(buf), 0x0102);
  // The second template argument is the number of bytes, so three bytes hold the low 24 bits with
  // the highest first.
  ByteWriter<uint32_t, 3>::WriteBigEndian(buf, 0xABCDEF);
  EXPECT_EQ(buf[0], 0xAB);
  EXPECT_EQ(buf[2], 0xEF);
  // The extra parentheses keep the comma in the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((ByteReader<uint32_t, 3>::ReadBigEndian(buf)), 0xABCDEFu);
  ByteWriter<uint64_t>::WriteBigEndian(buf, 0x0102030405060708ull);
  EXPECT_EQ(buf[7], 0x08);
  EXPECT_EQ(ByteReader<uint64_t>::ReadBigEndian(buf), 0x0102030405060708ull);
  ByteWriter<uint8_t>::WriteBigEndian(buf, 0xFE);
  EXPECT_EQ(ByteReader<uint8_t>::ReadBigEndian(buf), 0xFE);
}

TEST(ByteIoTest, SignedValuesExtendTheirTopBit) {
  uint8_t buf[4];
  ByteWriter<int32_t, 3>::WriteBigEndian(buf, -5);
  // In 24 bits -5 is 0xFFFFFB. The reader has to copy bit 23 into the upper byte of the int32_t,
  // or it would return 16777211.
  EXPECT_EQ(buf[0], 0xFF);
  EXPECT_EQ(buf[2], 0xFB);
  EXPECT_EQ((ByteReader<int32_t, 3>::ReadBigEndian(buf)), -5);
  buf[0] = 0x7F;
  buf[1] = 0xFF;
  buf[2] = 0xFF;
  // The largest 24-bit value has its top bit clear and stays positive; 0x800000 below is the
  // smallest and becomes negative.
  EXPECT_EQ((ByteReader<int32_t, 3>::ReadBigEndian(buf)), 0x7FFFFF);
  buf[0] = 0x80;
  buf[1] = 0x00;
  buf[2] = 0x00;
  EXPECT_EQ((ByteReader<int32_t, 3>::ReadBigEndian(buf)), -0x800000);
  ByteWriter<int16_t>::WriteBigEndian(buf, -2);
  EXPECT_EQ(ByteReader<int16_t>::ReadBigEndian(buf), -2);
  buf[0] = 0x80;
  buf[1] = 0x00;
  // The sign comes from the width that was read, not from the type: bit 15 is extended through an
  // int32_t.
  EXPECT_EQ((ByteReader<int32_t, 2>::ReadBigEndian(buf)), -32768);
}

}  // namespace
}  // namespace qvrtc
