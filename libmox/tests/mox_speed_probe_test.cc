// The speed test end to end through the public API: the loopback peer's
// relay ends the probe send stream in a receive channel of the transport and
// probes back towards the client, each stream's path a bottleneck of 2000
// kbit/s; the reports must find that capacity. Once with the peer in this
// process, once against the mox_testpeer program started with --capacity.
#include <gtest/gtest.h>
#include <qv_testing/child_process.h>
#include <qv_testing/shell.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cctype>
#include <string>
#include <vector>

#include "libmox/src/mox_gold_info.h"
#include "libmox/src/sts_protocol.h"
#include "libmox/tests/mox_session_test_util.h"
#include "mox_client.h"
#include "tests/mox_peer/conference_peer.h"
#include "tools/common/testpeer_ready.h"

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

constexpr uint32_t kCapacity = 2000;

// The speed test of the public API against a service: the top of the band
// the result is held to is asked for, so the estimate must come down from it.
// A far higher rate loses so much at first that the transport's estimate may
// stay low for a minute (under ASan, five runs side by side at load 28: at
// 4000 one of seven ended at 603, at 2800 two of five at 380 and 577).
SMoxSpeedTestParams Params(Host* host, int dispatcher_port, const std::string& key, int version) {
  SMoxSpeedTestParams p{};
  p.m_iStsPort = dispatcher_port;
  snprintf(p.m_szStsAddr, sizeof(p.m_szStsAddr), "127.0.0.1");
  snprintf(p.m_szPassword, sizeof(p.m_szPassword), "ticket");
  snprintf(p.m_szPublicKey, sizeof(p.m_szPublicKey), "%s", key.c_str());
  p.m_iPublicKeyVersion = version;
  p.m_expectedUpBandwidth = kCapacity * 12 / 10;
  p.m_expectedDownBandwidth = 1000;
  p.testInterval = 1000;
  p.m_pUser = host;
  p.m_pMsgCb = &Host::Msg;
  return p;
}

// A report each interval from the first valid one on, valid and graded; the
// last one's up bandwidth within half the capacity and the request, a down
// bandwidth found.
void ExpectReportsFindTheCapacity(const std::vector<SMoxProbeResult>& results,
                                  uint32_t requested_up) {
  ASSERT_FALSE(results.empty());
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
  EXPECT_LT(up, requested_up);
  EXPECT_GT(results.back().m_uDownBandwidth, 0u);
}

TEST(SpeedProbe, ReportsEachIntervalAndFindsTheCapacityOfThePath) {
  CMoxGoldInfo::Instance();
  // The peer's first client, in the room it gives a speed test.
  constexpr uint32_t kClient = 1001;
  constexpr uint32_t kProbeRoom = 0x40000000 | kClient;
  ConferenceConfig config;
  config.capacity_kbps = kCapacity;
  ConferencePeer peer(config);
  ASSERT_TRUE(peer.ok());
  Host host;
  SMoxSpeedTestParams p = Params(&host, peer.dispatcher_port(), peer.public_key_base64(),
                                 static_cast<int>(peer.key_version()));
  ASSERT_EQ(0, MoxStartSpeedTest(&p));
  const bool reported = host.WaitFor(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_PROBE_RESULT, 8, 40);
  mox_peer::ProbeStats relay_end;
  const bool served = peer.relay().ProbeStatsOf(kProbeRoom, kClient, &relay_end);
  EXPECT_EQ(0, MoxStopSpeedTest());
  ASSERT_TRUE(reported);
  ASSERT_TRUE(served);
  ExpectReportsFindTheCapacity(Results(host), p.m_expectedUpBandwidth);
  // Both directions ran through the relay's end, and the bottleneck was hit.
  EXPECT_GT(relay_end.up_packets, 0u);
  EXPECT_GT(relay_end.up_feedback, 0u);
  EXPECT_GT(relay_end.down_packets, 0u);
  EXPECT_GT(relay_end.down_feedback, 0u);
  EXPECT_EQ(0u, relay_end.srtp_failures);
  EXPECT_GT(peer.relay_stats().capacity_drops, 0u);
  EXPECT_EQ(1u, peer.stats().probes);
}

// A client without the service's key (the engine's speed test): the probe's
// signalling runs over TLS to the signalling port number and is answered as
// over reliable UDP; the service's certificate is trusted through the CA file.
TEST(SpeedProbe, WithoutTheKeyOverTlsToATrustedService) {
  CMoxGoldInfo::Instance();
  ConferencePeer peer(ConferenceConfig{});
  ASSERT_TRUE(peer.ok());
  qv_testing::ScratchDir dir;
  const std::string ca = dir.File("service.pem");
  ASSERT_TRUE(qv_testing::WriteFile(ca, peer.tls_certificate()));
  CMoxGoldInfo::Instance().SetTlsCaFile(ca);
  Host host;
  SMoxSpeedTestParams p = Params(&host, peer.dispatcher_port(), "", 0);
  ASSERT_EQ(0, MoxStartSpeedTest(&p));
  const bool measured = mox_test::WaitFor(
      [&] {
        for (const SMoxProbeResult& r : Results(host))
          if (r.m_uValid == 1) return true;
        return false;
      },
      40);
  EXPECT_EQ(0, MoxStopSpeedTest());
  CMoxGoldInfo::Instance().SetTlsCaFile("");
  ASSERT_TRUE(measured);
  const SMoxProbeResult last = Results(host).back();
  EXPECT_EQ(1u, last.m_uValid2);
  EXPECT_GT(last.m_uUpBandwidth, 0u);
  EXPECT_GT(last.m_uDownBandwidth, 0u);
  EXPECT_TRUE(host.Of(MOX_CLIENT_EVENT_ERROR, 6).empty());
  // The role-5 start came over TLS (sessions numbered past the reliable-UDP ones).
  size_t tls_starts = 0;
  for (const auto& r : peer.requests())
    tls_starts += r.cmd == MoxStartReq && r.attribute.m_uRole == 5 && r.client >= (1 << 24);
  EXPECT_EQ(1u, tls_starts);
  EXPECT_EQ(1u, peer.stats().probes);
  EXPECT_EQ(0, peer.tls_handshakes_failed());
  // The stop request reaches the service.
  EXPECT_TRUE(mox_test::WaitFor([&] { return peer.Count(MoxStopReq) >= 1; }, 20));
}

// The same service behind a certificate the client does not trust: the
// handshake is refused, and the probe ends with the connect failure (6).
TEST(SpeedProbe, WithoutTheKeyAnUntrustedServiceEndsTheProbeWithAnError) {
  CMoxGoldInfo::Instance();
  ConferencePeer peer(ConferenceConfig{});
  ASSERT_TRUE(peer.ok());
  std::string other_cert, other_key;
  ASSERT_TRUE(mox_peer::MakeLoopbackCertificate(&other_cert, &other_key));
  qv_testing::ScratchDir dir;
  const std::string ca = dir.File("other.pem");
  ASSERT_TRUE(qv_testing::WriteFile(ca, other_cert));
  CMoxGoldInfo::Instance().SetTlsCaFile(ca);
  Host host;
  SMoxSpeedTestParams p = Params(&host, peer.dispatcher_port(), "", 0);
  ASSERT_EQ(0, MoxStartSpeedTest(&p));
  const bool failed = host.WaitFor(MOX_CLIENT_EVENT_ERROR, 6, 1, 30);
  const bool refused = mox_test::WaitFor([&] { return peer.tls_handshakes_failed() >= 1; }, 20);
  EXPECT_EQ(0, MoxStopSpeedTest());
  CMoxGoldInfo::Instance().SetTlsCaFile("");
  EXPECT_TRUE(failed);
  EXPECT_TRUE(refused);
  EXPECT_EQ(0u, peer.Count(MoxStartReq));
  for (const SMoxProbeResult& r : Results(host)) EXPECT_EQ(0u, r.m_uValid);
}

// mox_testpeer as a process of its own, started with --capacity: what a
// client meets against a separate service. Its output is read with
// deadlines: a hung service fails the test instead of hanging it.
class ServiceProcess {
 public:
  explicit ServiceProcess(const std::string& args) : child_("exec \"" MOX_TESTPEER "\" " + args) {
    if (!child_.started()) return;
    child_.ReadUntil(30, [&] { return qv::tools::ParseTestPeerReady(child_.output(), &ready_); });
  }
  bool ready() const { return !ready_.key.empty(); }
  int dispatcher() const { return ready_.dispatcher; }
  const std::string& key() const { return ready_.key; }
  int version() const { return static_cast<int>(ready_.version); }
  const std::string& output() const { return child_.output(); }
  // Ends the service (SIGTERM): its exit status, all it wrote.
  int Stop(std::string* all) {
    const int status = child_.Stop();
    *all = child_.output();
    return status;
  }

 private:
  qv_testing::ChildProcess child_;
  qv::tools::TestPeerReady ready_;
};

// The number before `what` in the service's summary, or -1.
long long Counted(const std::string& summary, const std::string& what) {
  const size_t at = summary.find(" " + what);
  if (at == std::string::npos) return -1;
  size_t begin = at;
  while (begin > 0 && isdigit(static_cast<unsigned char>(summary[begin - 1]))) --begin;
  return begin == at ? -1 : atoll(summary.substr(begin, at - begin).c_str());
}

TEST(SpeedProbe, AgainstTheServiceProcessStartedWithItsCapacity) {
  CMoxGoldInfo::Instance();
  ServiceProcess service("--capacity " + std::to_string(kCapacity));
  ASSERT_TRUE(service.ready()) << service.output();
  Host host;
  SMoxSpeedTestParams p = Params(&host, service.dispatcher(), service.key(), service.version());
  ASSERT_EQ(0, MoxStartSpeedTest(&p));
  const bool reported = host.WaitFor(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_PROBE_RESULT, 8, 40);
  EXPECT_EQ(0, MoxStopSpeedTest());
  std::string summary;
  EXPECT_EQ(0, service.Stop(&summary));
  ASSERT_TRUE(reported);
  ExpectReportsFindTheCapacity(Results(host), p.m_expectedUpBandwidth);
  // One speed-test session, and the service's bottleneck was hit.
  EXPECT_EQ(1, Counted(summary, "speed tests")) << summary;
  EXPECT_GT(Counted(summary, "over capacity"), 0) << summary;
}

}  // namespace
