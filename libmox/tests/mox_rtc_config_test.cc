// The RTC configuration of a room answer: gating, leniency, what reaches the
// reliable UDP transport, and wrongly typed values.
#include "libmox/src/mox_rtc_config.h"

#include <gtest/gtest.h>

#include <string>

#include "libmox/src/mox_gold_info.h"
#include "libmox/tests/mox_log_capture.h"
#include "libuvr/src/uvr_config.h"

namespace mox_test {
namespace {

// Feeds JSON texts to RtcConfigParseAndSave and checks what arrives in two process-wide objects,
// CMoxGoldInfo and the UvrConfig of the transport. Most keys end in the first one only, while the
// reconnect time-out and the queue size are also carried over to the second. As both objects
// outlive a test, the fixture sets the starting values that the checks rely on and puts the
// settings back afterwards. Log captures count the messages about skipped or unreadable input.
uvr::UvrConfig* Uvr() { return qvutils::singleton<uvr::UvrConfig>::instance(); }

// Every setting this touches, put back after each test.
class RtcConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // The level that the log tests start from; the parser is expected only to raise it.
    g_.SetLogLevel(3);
    Uvr()->active_timeout_ms = 10000;
    // 77 occurs in none of the texts, so any write to the windows by the parser shows.
    Uvr()->send_window_size = 77;
    Uvr()->recv_window_size = 77;
  }
  void TearDown() override {
    // Set directly, because a level raised by a test could not be lowered again through the
    // parser.
    g_.SetLogLevel(3);
    g_.m_cUdpKeepaliveInterval = 3;
    g_.m_cUdpKeepaliveTimeoutTimes = 200;
    g_.m_uUdpMsgQueueNum = 128;
    g_.m_uReconnectTimeout = 1200;
    g_.m_uReconnectPeriod = 20;
    g_.m_uReconnectCheckTime = 15;
    g_.m_cSilenceInterval = 100;
    g_.m_uQuitWaitInterval = 100;
    g_.m_bRecvStampModify = 1;
    g_.m_uNatFecExtraInterval = 500;
    g_.m_uVtmUdpCheckTimeout = 2000;
    g_.m_uVtmTcpCheckTimeout = 2000;
    Uvr()->active_timeout_ms = 10000;
    Uvr()->send_window_size = 32;
    Uvr()->recv_window_size = 32;
  }
  CMoxGoldInfo& g_ = CMoxGoldInfo::Instance();
};

TEST_F(RtcConfig, LogLevelsOnlyForTheOwnRoomAndOnlyUpward) {
  MoxLogCapture quiet;  // the level itself is under test
  // The second argument is the id of the own room, which `roomId` has to match before `loglevel`
  // counts.
  RtcConfigParseAndSave(R"({"loglevel": 5})", 123);
  EXPECT_EQ(3u, g_.GetLogLevel()) << "no roomId";
  RtcConfigParseAndSave(R"({"roomId": "124", "loglevel": 5})", 123);
  EXPECT_EQ(3u, g_.GetLogLevel()) << "another room";
  RtcConfigParseAndSave(R"({"roomId": "123", "loglevel": 4})", 123);
  EXPECT_EQ(4u, g_.GetLogLevel());
  // The id is a JSON number here, and level 2 lies below the 4 reached before.
  RtcConfigParseAndSave(R"({"roomId": 123, "loglevel": 2})", 123);
  EXPECT_EQ(4u, g_.GetLogLevel()) << "never lowered";
}

TEST_F(RtcConfig, StoredValuesAndTheTransport) {
  MoxLogCapture capture;
  // The keys are spelled as the parser reads them, reconnectPeroid included; a corrected spelling
  // would not set the value checked below.
  RtcConfigParseAndSave(R"({
      // comments are allowed
      "udpKeepaliveInterval": 260, "udpMsgQueNum": 128, "udpKeepaliveTimeoutTimes": 7,
      "reconnectTimeout": 30, "reconnectPeroid": 5, "reconnectCheckTime": 6,
      "IOSSilenceInterval": 50, "quitWaitInterval": 0, "qvrtcRecvStampModify": 7,
      "udpNatFecExtraInterval": 800, "vtmUdpCheckTimeout": 3000, "vtmTcpCheckTimeout": 4000})",
                        1);
  // 260 - 256 = 4.
  EXPECT_EQ(4, g_.m_cUdpKeepaliveInterval.load()) << "low 8 bits of 260";
  EXPECT_EQ(77u, Uvr()->send_window_size.load()) << "equal queue size: windows untouched";
  EXPECT_EQ(7, g_.m_cUdpKeepaliveTimeoutTimes.load());
  EXPECT_EQ(30u, g_.m_uReconnectTimeout.load());
  // Stored in seconds but given to the transport in milliseconds: 30 x 1000.
  EXPECT_EQ(30000u, Uvr()->active_timeout_ms.load());
  EXPECT_EQ(5u, g_.m_uReconnectPeriod.load());
  EXPECT_EQ(6u, g_.m_uReconnectCheckTime.load());
  EXPECT_EQ(50, g_.m_cSilenceInterval.load());
  EXPECT_EQ(100u, g_.m_uQuitWaitInterval.load()) << "0 keeps the previous value";
  EXPECT_EQ(1, g_.m_bRecvStampModify.load());
  EXPECT_EQ(800u, g_.m_uNatFecExtraInterval.load());
  EXPECT_EQ(3000u, g_.m_uVtmUdpCheckTimeout.load());
  EXPECT_EQ(4000u, g_.m_uVtmTcpCheckTimeout.load());
  EXPECT_EQ(1u, capture.Count("Get reconnectTimeout: 30 "));
  // 64 differs from the stored 128, so this time both windows follow.
  RtcConfigParseAndSave(R"({"udpMsgQueNum": 64, "quitWaitInterval": 250})", 1);
  EXPECT_EQ(64u, Uvr()->send_window_size.load());
  EXPECT_EQ(64u, Uvr()->recv_window_size.load());
  EXPECT_EQ(250u, g_.m_uQuitWaitInterval.load());
  // Without the key the transport still takes the stored time-out.
  Uvr()->active_timeout_ms = 1;
  // The 1 set just before is replaced by the stored 30 seconds, which shows that the transport is
  // updated on each parsed text, not only when the key is present.
  RtcConfigParseAndSave(R"({"vtmTcpCheckTimeout": 4000})", 1);
  EXPECT_EQ(30000u, Uvr()->active_timeout_ms.load());
}

TEST_F(RtcConfig, LargeTimeOutIsClampedNotWrapped) {
  MoxLogCapture quiet;  // the level itself is under test
  // 5000000 s are 5000000000 ms, more than 32 bits hold; wrapped, that would be 705032704. The
  // transport gets 2^31 - 1 instead, while the stored seconds stay as given.
  RtcConfigParseAndSave(R"({"reconnectTimeout": 5000000})", 1);
  EXPECT_EQ(5000000u, g_.m_uReconnectTimeout.load());
  EXPECT_EQ(2147483647u, Uvr()->active_timeout_ms.load());
}

TEST_F(RtcConfig, CutAndUnreadableTexts) {
  MoxLogCapture capture;
  RtcConfigParseAndSave("abc", 1);
  RtcConfigParseAndSave("", 1);
  // Still the value from SetUp. Had the stored time-out been passed on, the field would have
  // changed.
  EXPECT_EQ(10000u, Uvr()->active_timeout_ms.load()) << "nothing applied";
  // One line for each of the two texts.
  EXPECT_EQ(2u, capture.Count("Rtc Config Parse failed, msg: "));
  // Cut after two members: what was read applies.
  RtcConfigParseAndSave(R"({"reconnectTimeout": 40, "reconnectPeroid": 9, "vtmUdp)", 1);
  EXPECT_EQ(40u, g_.m_uReconnectTimeout.load());
  EXPECT_EQ(9u, g_.m_uReconnectPeriod.load());
  EXPECT_EQ(40000u, Uvr()->active_timeout_ms.load());
}

TEST_F(RtcConfig, WronglyTypedValuesAreSkipped) {
  MoxLogCapture capture;
  // Each bad value stands for another kind of mismatch: an object, a string, an array and a
  // negative number. The valid last key shows that parsing goes on past them.
  RtcConfigParseAndSave(
      R"({"roomId": {"x": 1}, "loglevel": 5, "udpKeepaliveInterval": "abc",
          "reconnectPeroid": [1], "reconnectCheckTime": -4, "IOSSilenceInterval": 30})",
      1);
  EXPECT_EQ(3u, g_.GetLogLevel()) << "an object is no room id";
  EXPECT_EQ(1u, capture.Count("roomId is not a number"));
  // These three keep the values they had before the text was parsed.
  EXPECT_EQ(3, g_.m_cUdpKeepaliveInterval.load());
  EXPECT_EQ(20u, g_.m_uReconnectPeriod.load());
  EXPECT_EQ(15u, g_.m_uReconnectCheckTime.load());
  EXPECT_EQ(30, g_.m_cSilenceInterval.load()) << "the rest still applies";
  EXPECT_EQ(1u, capture.Count("udpKeepaliveInterval is not a number"));
  EXPECT_EQ(1u, capture.Count("reconnectPeroid is not a number"));
  // -4 is a JSON number, yet it is refused with the same message as the wrong types.
  EXPECT_EQ(1u, capture.Count("reconnectCheckTime is not a number"));
}

}  // namespace
}  // namespace mox_test
