// Packet factories, codec guessing, NAL helpers and time.
#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/src/rtp_packet.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/tests/log_capture.h"
#include "libqvrtc/tests/rtp_test_util.h"

namespace qvrtc {
namespace {

using testing::Concat;
using testing::FixedHeader;
using testing::Hex;

// The factory has two ways to say no. 1501 bytes are over the limit and give null with no log
// line, while a parse failure gives null and logs the length.
TEST(CreateRtpPacketTest, SizeLimitAndParseFailure) {
  LogCapture log;
  std::vector<uint8_t> bytes = FixedHeader(0x80, 0x60, 1, 2, 3);
  bytes.resize(1501, 0x11);
  EXPECT_FALSE(create_rtp_packet(bytes.data(), bytes.size(), false));
  EXPECT_TRUE(log.take().empty());  // refused before parsing

  // Cutting one byte leaves the same header, so size alone decides here. 1500 - 12 header bytes
  // leave the 1488 of payload checked below.
  bytes.resize(1500);
  auto packet = create_rtp_packet(bytes.data(), bytes.size(), false);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->len(), 1500u);
  EXPECT_EQ(packet->payload_len(), 1488u);

  // 0xC0 carries version 3 in its top two bits, which the parser refuses. The logged length is the
  // 40 passed in, not the 1500 bytes of the buffer.
  bytes[0] = 0xC0;
  EXPECT_FALSE(create_rtp_packet(bytes.data(), 40, true));
  EXPECT_EQ(log.take(), std::vector<std::string>{"RtpPacket:parse packet failed, len = 40"});
}

TEST(CreateRtpPacketTest, AudioLevelFromTheExtension) {
  // 0x90 sets the X bit. The one-word block holds 20 FF: id 2, length code 0 for one value byte.
  // The low seven bits of 0xFF are the level, 127, and the top bit is the voice flag.
  auto bytes = Concat(FixedHeader(0x90, 0x00, 1, 2, 3), Hex("BE DE 00 01 20 FF 00 00 D5 D5"));
  auto packet = create_rtp_packet(bytes.data(), bytes.size(), true);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->get_audio_level(), 127);
  // An audio packet keeps the codec a new packet starts with, so this value says nothing about its
  // payload.
  EXPECT_EQ(packet->get_video_codec(), QV_VIDEO_CODEC_H264);
}

TEST(RemoveRtpExtensionTest, KeepsHeaderPayloadAndPadding) {
  // CC = 2, a one-word extension block, payload 4 bytes, 3 padding bytes.
  auto bytes = Concat(FixedHeader(0xB2, 0xE0, 0x1111, 0x22222222, 0x33333333),
                      Hex("44444444 55555555 BEDE0001 51000700 01020304 000003"));
  // The input has 12 + 8 + 4 + 4 + 4 + 3 = 35 bytes. Stripping takes out the two CSRCs and the
  // eight extension bytes, which leaves 19.
  auto packet = create_rtp_packet(bytes.data(), bytes.size(), false);
  ASSERT_TRUE(packet);
  // A value other than the default, so that the check for 0 below can tell a fresh packet from a
  // copied one.
  packet->set_channel_id(9);
  auto stripped = remove_rtp_extension(packet);
  ASSERT_TRUE(stripped);
  // 0xB2 becomes 0xA0: version and P bit stay, X bit and CSRC count are cleared. Marker, payload
  // type, sequence number, timestamp and SSRC are the same.
  EXPECT_EQ(
      std::vector<uint8_t>(stripped->data(), stripped->data() + stripped->len()),
      Concat(FixedHeader(0xA0, 0xE0, 0x1111, 0x22222222, 0x33333333), Hex("01020304 000003")));
  EXPECT_EQ(stripped->headers_len(), 12u);
  EXPECT_EQ(stripped->csrc_count(), 0);
  EXPECT_FALSE(stripped->has_extension());
  EXPECT_EQ(stripped->padding_len(), 3u);
  EXPECT_EQ(stripped->get_channel_id(), 0);  // side information is not copied
  EXPECT_FALSE(remove_rtp_extension(nullptr));
}

TEST(InferCodecTest, FirstNalHeaderBytes) {
  struct Case {
    const char* bytes;
    QvVideoCodec codec;
  };
  // The H.264 reading (low five bits) is tried first, and the H.265 one (six bits after the top
  // bit) only when it gives no accepted type. 0x67 gives 7 at once. 0x40 gives 0, then 0x40 >> 1 =
  // 32. 0x02 gives 2, then 1, and neither is accepted. The order is why 0x26 counts as H.264 type
  // 6 although it is also H.265 type 19.
  for (const Case& c : {
           Case{"67", QV_VIDEO_CODEC_H264},        // SPS
           Case{"7C 85", QV_VIDEO_CODEC_H264},     // FU-A
           Case{"78", QV_VIDEO_CODEC_H264},        // STAP-A
           Case{"41", QV_VIDEO_CODEC_H264},        // slice
           Case{"40 01", QV_VIDEO_CODEC_H265},     // VPS
           Case{"26 01", QV_VIDEO_CODEC_H264},     // H.265 IDR_W_RADL reads as H.264 SEI
           Case{"24 01", QV_VIDEO_CODEC_H265},     // H.265 type 18
           Case{"62 01", QV_VIDEO_CODEC_H265},     // H.265 FU
           Case{"60 01", QV_VIDEO_CODEC_H265},     // H.265 aggregation packet
           Case{"40", QV_VIDEO_CODEC_UNKNOWN},     // one byte cannot be H.265
           Case{"02 01", QV_VIDEO_CODEC_UNKNOWN},  // H.265 trailing picture
           Case{"", QV_VIDEO_CODEC_UNKNOWN},
       }) {
    auto bytes = Hex(c.bytes);
    EXPECT_EQ(infer_codec(bytes.data(), bytes.size()), c.codec) << c.bytes;
  }
}

TEST(InferCodecTest, TracesAtLevel5) {
  LogCapture capture;
  // The logger is one object for the whole process, so the level set here would stay on for later
  // tests without the reset at the end.
  qvutils::singleton<QvLog>::instance()->set_log_level(5);
  auto bytes = Hex("40 01");
  infer_codec(bytes.data(), bytes.size());
  // Two lines in this order show both attempts on byte 0x40: 0x40 & 0x1F = 0, then (0x40 >> 1) &
  // 0x3F = 32.
  EXPECT_EQ(capture.take(), (std::vector<std::string>{"nalu 264 type 0", "nalu 265 type 32"}));
  qvutils::singleton<QvLog>::instance()->set_log_level(QvLog::kDefaultLevel);
}

TEST(NaluTest, HeaderViews) {
  auto h264 = Hex("7C 85");
  NaluH264 nalu(h264.data());
  EXPECT_EQ(*nalu.nalu_header() & 0x1F, 28);
  // Bit 0x80 of the FU header is the start flag, so 0x85 masked with 0x1F leaves type 5.
  EXPECT_EQ(*nalu.fu_header() & 0x1F, 5);
  auto h265 = Hex("62 01 93");
  NaluH265 nalu265(h265.data());
  EXPECT_EQ((*nalu265.nalu_header() >> 1) & 0x3F, 49);
  // The H.265 NAL header takes two bytes, which puts the FU header in the third: 0x93 & 0x3F = 19.
  EXPECT_EQ(*nalu265.fu_header() & 0x3F, 19);
}

TEST(ParseRbspTest, DropsEmulationPreventionBytes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A 03 is dropped only behind two zero bytes, also at the end of the input. After a drop the
  // count of zeros starts anew, so 00 00 03 00 00 03 loses both. In 65 00 00 03 03 00 the second
  // 03 stays, since no zeros stand directly before it.
  for (const Case& c : {Case{"00 00 03 01", "00 00 01"}, Case{"00 00 03", "00 00"},
                        Case{"00 03", "00 03"}, Case{"00 00 03 00 00 03", "00 00 00 00"},
                        Case{"65 00 00 03 03 00", "65 00 00 03 00"}, Case{"", ""}}) {
    auto in = Hex(c.in);
    EXPECT_EQ(H264::ParseRbsp(in.data(), in.size()), Hex(c.out)) << c.in;
  }
}

class RtpTickTest : public ::testing::Test {
 protected:
  // The installed clock is a member of this fixture and the pointer to it is global. Without this
  // reset later tests would read a destroyed clock.
  void TearDown() override { RtpTime::set_tick_clock(nullptr); }
  ManualClock clock_;
};

TEST_F(RtpTickTest, CountsFromThe800thMicrosecond) {
  RtpTime::set_tick_clock(&clock_);
  // The tick is (microseconds + 200) / 1000: 10999800 gives 11000, and one microsecond less gives
  // 10999.
  clock_.set(Timestamp(10 * 1000000 + 999800));
  EXPECT_EQ(RtpTime::get_curtick(), 11000u);
  clock_.set(Timestamp(10 * 1000000 + 999799));
  EXPECT_EQ(RtpTime::get_curtick(), 10999u);
  // Packets take their tick at creation.
  clock_.advance_ms(5);
  // 10999799 + 5000 = 11004799 us, still one short of the next tick.
  EXPECT_EQ(RtpPacket().get_tick(), 11004u);
}

TEST_F(RtpTickTest, WrapsAt32BitsAndDifferencesSurvive) {
  RtpTime::set_tick_clock(&clock_);
  // The 64-bit factor keeps the product from overflowing; the tick itself is cut to 32 bits.
  clock_.set(Timestamp(int64_t{0xFFFFFFFF} * 1000));
  const uint32_t before = RtpTime::get_curtick();
  EXPECT_EQ(before, 0xFFFFFFFFu);
  clock_.advance_ms(3);
  EXPECT_EQ(RtpTime::get_curtick(), 2u);
  // Unsigned subtraction wraps the same way: 2 - 0xFFFFFFFF is 3, so intervals across the wrap
  // stay right.
  EXPECT_EQ(RtpTime::get_curtick() - before, 3u);
}

TEST_F(RtpTickTest, DefaultsToTheMonotonicClock) {
  // Bracketed by two clock reads (a loaded machine may pass a millisecond
  // between any two of them); the tick rounds up from 0.8 ms.
  const int64_t before_ms = MonotonicClock::instance()->now().microseconds_since_epoch() / 1000;
  const uint32_t tick = RtpTime::get_curtick();
  const int64_t after_ms = MonotonicClock::instance()->now().microseconds_since_epoch() / 1000;
  // With a clock at 5.9 ms, before_ms and after_ms are 5 but the tick is 6, hence the extra 1.
  EXPECT_LE(static_cast<uint32_t>(tick - static_cast<uint32_t>(before_ms)),
            static_cast<uint32_t>(after_ms - before_ms + 1));
  const uint32_t later = RtpTime::get_curtick();
  EXPECT_LT(later - tick, 0x80000000u);  // never goes backwards
}

TEST(RtpTimeTest, Conversions) {
  // The sign covers the fraction too: -2 and 500000 us mean -2.5, not -1.5.
  EXPECT_DOUBLE_EQ(RtpTime(-2, 500000).get_double(), -2.5);
  EXPECT_EQ(RtpTime(-2, 500000).get_millseconds(), 500u);
  EXPECT_DOUBLE_EQ(RtpTime(3, 250000).get_double(), 3.25);
  // Milliseconds are rounded from the fraction and do not carry into the seconds, so callers can
  // get 1000. Microseconds are cut off instead: 1.9999996 gives 999999.
  EXPECT_EQ(RtpTime(0.9996).get_millseconds(), 1000u);
  EXPECT_EQ(RtpTime(1.0000004).get_microseconds(), 0u);
  EXPECT_EQ(RtpTime(1.9999996).get_microseconds(), 999999u);
  EXPECT_EQ(RtpTime(7, 123456).get_microseconds(), 123456u);

  // NTP counts from 1900, 2208988800 s before the Unix epoch, and its low word is the fraction in
  // units of 2^-32 s, so 0.5 becomes 2^31.
  RtpNTPTime ntp = RtpTime(1.5).get_ntp_time();
  EXPECT_EQ(ntp.get_msw(), 2208988801u);
  EXPECT_EQ(ntp.get_lsw(), 2147483648u);
  // 2036-02-07: NTP era 0 ends, the seconds wrap.
  EXPECT_EQ(RtpTime(int64_t{2085978496}, 0).get_ntp_time().get_msw(), 0u);
}

TEST(RtpTimeTest, CurrentTimeIsTheWallClock) {
  timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  const double now = RtpTime::current_time().get_double();
  EXPECT_NEAR(now, static_cast<double>(wall.tv_sec), 5.0);
}

// Under a test's or simulator's clock the report times move with that clock
// (round trips then measure the simulated path), near the wall clock, and
// keep the clock's own fraction of a second.
TEST(RtpTimeTest, CurrentTimeFollowsAnInstalledTickClock) {
  // 5000.25 s is far from the wall clock, so a result near wall time shows that whole seconds were
  // shifted while the .25 was kept.
  ManualClock clock(Timestamp(int64_t{5000} * 1000000 + 250000));
  RtpTime::set_tick_clock(&clock);
  const RtpTime before = RtpTime::current_time();
  clock.advance_ms(1500);
  const RtpTime after = RtpTime::current_time();
  // The clock is a local and this test has no fixture, so it must be uninstalled here before it
  // goes out of scope.
  RtpTime::set_tick_clock(nullptr);
  timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  EXPECT_NEAR(before.get_double(), static_cast<double>(wall.tv_sec), 5.0);
  EXPECT_EQ(before.get_microseconds(), 250000u);
  EXPECT_DOUBLE_EQ(after.get_double() - before.get_double(), 1.5);
  EXPECT_NEAR(RtpTime::current_time().get_double(), static_cast<double>(wall.tv_sec), 5.0);
}

TEST(RtpTimeTest, DateTextOfTheLocalTime) {
  char buffer[64];
  const int n = RtpTime::get_date_time(buffer, sizeof(buffer));
  // Eight date digits, an underscore, eight characters of time, an underscore and three digits
  // make 21.
  ASSERT_EQ(n, 21);
  int year, month, day, hour, minute, second, ms;
  ASSERT_EQ(sscanf(buffer, "%4d%2d%2d_%2d-%2d-%2d_%3d", &year, &month, &day, &hour, &minute,
                   &second, &ms),
            7)
      << buffer;
  time_t t = time(nullptr);
  tm local;
  localtime_r(&t, &local);
  EXPECT_EQ(year, local.tm_year + 1900);
  EXPECT_GE(month, 1);
  EXPECT_LE(month, 12);
  EXPECT_LT(ms, 1000);
  char small[8];
  // The return value is the full length even when the text is cut, as with snprintf. Eight bytes
  // hold seven characters and the terminator.
  EXPECT_EQ(RtpTime::get_date_time(small, sizeof(small)), 21);
  EXPECT_EQ(std::string(small), std::string(buffer, 7));
}

}  // namespace
}  // namespace qvrtc
