// The speed test end to end through the public API: the loopback peer's
// relay ends the probe send stream in a receive channel of the transport and
// probes back towards the client, each stream's path a bottleneck of 2000
// kbit/s; the reports must find that capacity.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "libmox/src/mox_gold_info.h"
#include "libmox/tests/mox_session_test_util.h"
#include "mox_client.h"
#include "tests/mox_peer/conference_peer.h"

namespace {

using mox_peer::ConferenceConfig;
using mox_peer::ConferencePeer;
using mox_test::Host;

std::vector<SMoxProbeResult> Results(const Host& host) {
  std::vector<SMoxProbeResult> out;
  for (const auto& m : host.Of(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_PROBE_RESULT)) {
    SMoxProbeResult r{};
    if (m.data.size() == sizeof(r)) memcpy(&r, m.data.data(), sizeof(r));
    out.push_back(r);
  }
  return out;
}

TEST(SpeedProbe, ReportsEachIntervalAndFindsTheCapacityOfThePath) {
  CMoxGoldInfo::Instance();
  constexpr uint32_t kCapacity = 2000;
  // The peer's first client, in the room it gives a speed test.
  constexpr uint32_t kClient = 1001;
  constexpr uint32_t kProbeRoom = 0x40000000 | kClient;
  ConferenceConfig config;
  config.capacity_kbps = kCapacity;
  ConferencePeer peer(config);
  ASSERT_TRUE(peer.ok());
  Host host;
  SMoxSpeedTestParams p{};
  p.m_iStsPort = peer.dispatcher_port();
  snprintf(p.m_szStsAddr, sizeof(p.m_szStsAddr), "127.0.0.1");
  snprintf(p.m_szPassword, sizeof(p.m_szPassword), "ticket");
  snprintf(p.m_szPublicKey, sizeof(p.m_szPublicKey), "%s", peer.public_key_base64().c_str());
  p.m_iPublicKeyVersion = peer.key_version();
  // The top of the band the result is held to: the estimate must come down
  // from it. A far higher rate loses so much at first that the transport's
  // estimate may stay low for a minute (under ASan, five runs side by side at
  // load 28: at 4000 one of seven ended at 603, at 2800 two of five at 380 and
  // 577; at 2400 ten of fifteen within 1109 to 2015 but three at 435 to 636,
  // hence the program runs alone, where 2400 gave 1588 to 1804).
  p.m_expectedUpBandwidth = kCapacity * 12 / 10;
  p.m_expectedDownBandwidth = 1000;
  p.testInterval = 1000;
  p.m_pUser = &host;
  p.m_pMsgCb = &Host::Msg;
  ASSERT_EQ(0, MoxStartSpeedTest(&p));
  const bool reported = host.WaitFor(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_PROBE_RESULT, 8, 40);
  mox_peer::ProbeStats relay_end;
  const bool served = peer.relay().ProbeStatsOf(kProbeRoom, kClient, &relay_end);
  EXPECT_EQ(0, MoxStopSpeedTest());
  ASSERT_TRUE(reported);
  ASSERT_TRUE(served);
  const auto results = Results(host);
  // A report due before the probe streams measure anything is the record of
  // zeros; under load the first one may be, never more than two.
  size_t first = 0;
  while (first < results.size() && results[first].m_uValid == 0) {
    const SMoxProbeResult zeros{};
    EXPECT_EQ(0, memcmp(&zeros, &results[first], sizeof(zeros))) << "report " << first;
    ++first;
  }
  EXPECT_LE(first, 2u);
  for (size_t i = first; i < results.size(); ++i) {
    const SMoxProbeResult& r = results[i];
    SCOPED_TRACE("report " + std::to_string(i) + ": up " + std::to_string(r.m_uUpBandwidth) +
                 " kbit/s, down " + std::to_string(r.m_uDownBandwidth) + " kbit/s, up loss " +
                 std::to_string(r.m_uUpLossRate) + " %, rtt " + std::to_string(r.m_uRtt));
    EXPECT_EQ(1u, r.m_uValid);
    EXPECT_EQ(1u, r.m_uValid2);
    EXPECT_GE(r.m_uGrade, 1u);
  }
  const uint32_t up = results.back().m_uUpBandwidth;
  EXPECT_GE(up, kCapacity / 2);
  EXPECT_LT(up, p.m_expectedUpBandwidth);
  EXPECT_GT(results.back().m_uDownBandwidth, 0u);
  // Both directions ran through the relay's end, and the bottleneck was hit.
  EXPECT_GT(relay_end.up_packets, 0u);
  EXPECT_GT(relay_end.up_feedback, 0u);
  EXPECT_GT(relay_end.down_packets, 0u);
  EXPECT_GT(relay_end.down_feedback, 0u);
  EXPECT_EQ(0u, relay_end.srtp_failures);
  EXPECT_GT(peer.relay_stats().capacity_drops, 0u);
  EXPECT_EQ(1u, peer.stats().probes);
}

}  // namespace
