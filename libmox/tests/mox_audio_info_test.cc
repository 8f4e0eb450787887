// Audio_Info in its 146-byte signalling form.
#include "libmox/src/mox_audio_info.h"

#include <gtest/gtest.h>
#include <string.h>

namespace mox_test {
namespace {

// The wire form is 2 bytes of format, 4 of sample rate, 4 of interval and 8 of time stamp, high
// byte first, then 128 of text: 18 + 128 = 146. The rate 48000 appears as 00 00 BB 80.
TEST(MoxAudioInfo, BothWays) {
  Audio_Info info{};
  info.sAudioFormat = 0x0102;
  info.uAudioSamplesrate = 48000;
  info.uAFrameInterval = 20;
  info.lTimeStamp = 0x0102030405060708ull;
  strcpy(info.szUuid, "uuid-1");
  const std::string wire = mox::AudioInfoToWire(info);
  ASSERT_EQ(146u, wire.size());
  const std::string head("\x01\x02\x00\x00\xBB\x80\x00\x00\x00\x14\x01\x02\x03\x04\x05\x06\x07\x08",
                         18);
  EXPECT_EQ(head, wire.substr(0, 18));
  EXPECT_EQ(std::string("uuid-1") + std::string(122, '\0'), wire.substr(18));

  Audio_Info back{};
  ASSERT_TRUE(
      mox::AudioInfoFromWire(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), &back));
  // The comparison takes in the text bytes behind the terminator too, which is why both records
  // start zeroed.
  EXPECT_EQ(0, memcmp(&info, &back, sizeof(info)));
}

TEST(MoxAudioInfo, WrongLengthIsIgnored) {
  Audio_Info info{};
  info.uAudioSamplesrate = 16000;
  const std::string wire(200, '\x7F');
  // The buffer holds 200 bytes, so even the longest length tried stays inside it; the record must
  // come back unchanged.
  for (size_t length : {0u, 145u, 147u, 200u}) {
    Audio_Info copy = info;
    EXPECT_FALSE(
        mox::AudioInfoFromWire(reinterpret_cast<const uint8_t*>(wire.data()), length, &copy));
    EXPECT_EQ(0, memcmp(&info, &copy, sizeof(info))) << length;
  }
}

TEST(MoxAudioInfo, TextStaysTerminated) {
  const std::string wire(146, 'u');
  Audio_Info info;
  // The fill leaves no zero byte in the record, so the terminator found below must come from the
  // reading, which gives up the last of the 128 text bytes.
  memset(&info, 0x55, sizeof(info));
  ASSERT_TRUE(
      mox::AudioInfoFromWire(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), &info));
  EXPECT_EQ(127u, strlen(info.szUuid));
}

}  // namespace
}  // namespace mox_test
