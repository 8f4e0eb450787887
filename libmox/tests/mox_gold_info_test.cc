// The process-wide settings: defaults, the interval setters and the folder.
#include "libmox/src/mox_gold_info.h"

#include <gtest/gtest.h>

#include "ecdh_cryption.h"
#include "libmox/tests/mox_log_capture.h"
#include "libuvr/src/uvr_config.h"
#include "libuvr/src/uvr_thread.h"

namespace mox_test {
namespace {

// Pins down the process-wide settings: their starting values, the lower limits of the interval
// setters and the form of the folder path. The tests share the one instance, so whatever one test
// sets is seen by the next. The defaults are therefore read before anything is changed, and the
// other tests put their settings back to 0 or to an empty path.
TEST(MoxGoldInfo, Defaults) {
  CMoxGoldInfo& g = CMoxGoldInfo::Instance();
  EXPECT_EQ(&g, &CMoxGoldInfo::Instance());
  EXPECT_STREQ("v1.6.7", g.Version());
  EXPECT_EQ(204800u, g.m_uMinSendBitrate.load());
  EXPECT_EQ(30000u, g.m_iUdpTimeOut.load());
  EXPECT_EQ(0, g.m_szWriteRtp.load());
  EXPECT_EQ(1, g.m_szSrtp.load());
  EXPECT_EQ(0, g.m_szClLog.load());
  EXPECT_EQ(3, g.m_cUdpKeepaliveInterval.load());
  EXPECT_EQ(200, g.m_cUdpKeepaliveTimeoutTimes.load());
  EXPECT_EQ(1200u, g.m_uReconnectTimeout.load());
  EXPECT_EQ(20u, g.m_uReconnectPeriod.load());
  EXPECT_EQ(15u, g.m_uReconnectCheckTime.load());
  EXPECT_EQ(128u, g.m_uUdpMsgQueueNum.load());
  EXPECT_EQ(100, g.m_cSilenceInterval.load());
  EXPECT_EQ(100u, g.m_uQuitWaitInterval.load());
  EXPECT_FALSE(g.GetSendCustomNetQuality());
  EXPECT_TRUE(g.GetAudioMix());
  EXPECT_EQ(1, g.m_cAudioType.load());
  EXPECT_EQ(500u, g.m_uNatFecExtraInterval.load());
  EXPECT_TRUE(g.GetAudioNeteq());
  EXPECT_EQ(2000u, g.m_uVtmUdpCheckTimeout.load());
  EXPECT_EQ(2000u, g.m_uVtmTcpCheckTimeout.load());
  EXPECT_TRUE(g.GetReconnect());
  EXPECT_EQ(0, g.m_bIpv6.load());
  EXPECT_EQ(3u, g.GetLogLevel());
  // The globals started the reliable UDP transport with its first
  // inactivity limit, and the ECDH library.
  EXPECT_TRUE(qvutils::singleton<uvr::UvrThread>::instance()->running());
  EXPECT_EQ(10000u, qvutils::singleton<uvr::UvrConfig>::instance()->active_timeout_ms.load());
  // Initialising the library again after the globals have done so is expected to succeed too.
  EXPECT_EQ(ECDH_OK, ECDHCryption_InitLib(1));
  uint8_t key[32];
  EXPECT_EQ(ECDH_OK, ECDHCryption_GenerateSessionKey(key));
}

TEST(MoxGoldInfo, IntervalSetters) {
  MoxLogCapture capture(MOX_LOG_LEVEL_INFO);
  CMoxGoldInfo& g = CMoxGoldInfo::Instance();
  // 99 reads back as 0 and 100 as itself, so the lowest accepted value is 100.
  g.SetVolumeCalInterval(99);
  EXPECT_EQ(0u, g.GetVolumeCalInterval());
  g.SetVolumeCalInterval(100);
  EXPECT_EQ(100u, g.GetVolumeCalInterval());
  // The log gives the value asked for, 99, not the 0 that is stored; the old:0 of the next call
  // shows what was kept.
  EXPECT_EQ(1u, capture.Count("SetVolumeCalInterval old:0 new:99"));
  EXPECT_EQ(1u, capture.Count("SetVolumeCalInterval old:0 new:100"));
  // Here the limit is only bracketed: 999 gives 0 and 2000 is taken.
  g.SetQualityInterval(999);
  EXPECT_EQ(0u, g.GetQualityInterval());
  g.SetQualityInterval(2000);
  EXPECT_EQ(2000u, g.GetQualityInterval());
  EXPECT_EQ(1u, capture.Count("SetQualityInterval old:0 new:999"));
  g.SetNetworkQualityInterval(2000);
  // Zero replaces an interval already set; it is not ignored as too small.
  g.SetNetworkQualityInterval(0);
  EXPECT_EQ(0u, g.GetNetworkQualityInterval());
  EXPECT_EQ(1u, capture.Count("SetNetworkQualityInterval old:2000 new:0"));
  // The instance outlives the test, and the old:0 texts above hold on a repeated run only if these
  // are 0 again.
  g.SetVolumeCalInterval(0);
  g.SetQualityInterval(0);
}

// A slash is added only where one is missing, and an empty path stays empty; it must not become
// "/", the root folder.
TEST(MoxGoldInfo, FolderEndsInSlash) {
  CMoxGoldInfo& g = CMoxGoldInfo::Instance();
  EXPECT_EQ("", g.GetFilePath());
  g.SetFilePath("/tmp/dumps");
  EXPECT_EQ("/tmp/dumps/", g.GetFilePath());
  g.SetFilePath("/tmp/dumps/");
  EXPECT_EQ("/tmp/dumps/", g.GetFilePath());
  g.SetFilePath("");
  EXPECT_EQ("", g.GetFilePath());
}

}  // namespace
}  // namespace mox_test
