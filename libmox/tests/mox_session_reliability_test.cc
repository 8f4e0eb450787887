// Sessions against a service that goes away and comes back on the same
// ports, and against a hostile service that corrupts what it sends.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/ports.h>
#include <qv_testing/shell.h>

#include <future>
#include <memory>
#include <string>

#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_manager.h"
#include "libmox/tests/mox_session_test_util.h"

namespace {

using mox_peer::ConferenceConfig;
using mox_peer::ConferencePeer;
using mox_test::EntryFor;
using mox_test::Host;
using mox_test::Jq;
using mox_test::WaitFor;

constexpr char kSecret[] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNk";

struct Member {
  Member(ConferencePeer& peer, uint32_t room, uint32_t client) {
    handle = MoxCreate();
    info = EntryFor(peer, host, room, client);
  }
  ~Member() { MoxRelease(handle); }
  bool Enter() {
    MoxEnterRoom(handle, &info);
    return host.WaitFor(0, MOX_MSG_ROOM_JOINED);
  }
  std::shared_ptr<CMoxManager> m() const { return CMoxGoldInfo::Instance().GetMoxManager(handle); }

  Host host;
  int32_t handle = 0;
  SMoxClientInfo_VC info;
};

// A peer on ports that no other program's socket can take between its end
// and its successor's start on the same numbers. A number a service holds
// already fails the peer, and another draw follows. Where the ephemeral range
// leaves no room the peer takes the kernel's ports.
std::unique_ptr<ConferencePeer> PeerOnDrawnPorts(ConferenceConfig config) {
  qv_testing::PortDraw ports;
  if (ports.Next() == 0) {
    auto peer = std::make_unique<ConferencePeer>(config);
    return peer->ok() ? std::move(peer) : nullptr;
  }
  for (int attempt = 0; attempt < 50; ++attempt) {
    config.dispatcher_port = ports.Next();
    config.signalling_port = ports.Next();
    config.relay_port = ports.Next();
    if (config.dispatcher_port == config.signalling_port ||
        config.dispatcher_port == config.relay_port ||
        config.signalling_port == config.relay_port) {
      continue;
    }
    auto peer = std::make_unique<ConferencePeer>(config);
    if (peer->ok()) return peer;
  }
  return nullptr;
}

TEST(SessionReliability, APeerRestartedOnItsPortsTakesBothClientsBack) {
  QV_REQUIRE_PROGRAM("openssl");
  QV_REQUIRE_PROGRAM("jq");
  qv_testing::ScratchDir dir;
  const std::string pem = dir.File("k.pem");
  ASSERT_EQ(
      0, qv_testing::RunShell("openssl ecparam -name prime256v1 -genkey -out '" + pem +
                              "' 2>/dev/null && openssl ec -in '" + pem + "' -outform DER -out '" +
                              dir.File("k.der") + "' 2>/dev/null && openssl ec -in '" + pem +
                              "' -pubout -outform DER -out '" + dir.File("p.der") + "' 2>/dev/null")
             .status);
  ConferenceConfig config;
  config.private_key = qv_testing::ReadFile(dir.File("k.der"));
  config.public_key = qv_testing::ReadFile(dir.File("p.der"));
  config.secret = kSecret;
  auto peer = PeerOnDrawnPorts(config);
  ASSERT_TRUE(peer) << "no free ports outside the ephemeral range";
  // A silent service is given up after 3 s.
  CMoxGoldInfo& gold = CMoxGoldInfo::Instance();
  const mox_test::ScopedSetting interval(gold.m_cUdpKeepaliveInterval, 1);
  const mox_test::ScopedSetting times(gold.m_cUdpKeepaliveTimeoutTimes, 3);
  Member a(*peer, 4001, 201);
  Member b(*peer, 4001, 202);
  ASSERT_TRUE(a.Enter());
  ASSERT_TRUE(b.Enter());
  ASSERT_TRUE(a.host.WaitFor(0, MOX_MSG_CLIENT_JOINED));
  config.dispatcher_port = peer->dispatcher_port();
  config.signalling_port = peer->signalling_port();
  config.relay_port = peer->relay_port();
  peer.reset();  // gone without a word, as after SIGKILL
  peer = std::make_unique<ConferencePeer>(config);
  ASSERT_TRUE(peer->ok());
  for (Member* m : {&a, &b}) {
    ASSERT_TRUE(m->host.WaitFor(0, MOX_MSG_STATISTICS_REPORT, 1, 60)) << m->info.m_uClientId;
    const std::string report = m->host.Of(0, MOX_MSG_STATISTICS_REPORT)[0].data;
    EXPECT_EQ("[1,0]", Jq("[.[0].type, .[0].payload.reconRes]", report)) << report;
    EXPECT_EQ(0u, m->host.Count(1, MOX_ERR_RECONNECT_GAVE_UP));
  }
  // Back in one room: each sees the other again.
  EXPECT_TRUE(WaitFor([&] { return peer->stats().joins >= 2; }, 20));
  EXPECT_TRUE(WaitFor([&] { return a.m()->SendStream() && b.m()->SendStream(); }, 20));
}

TEST(SessionReliability, AHostileServiceNeitherCrashesNorHangsTheSession) {
  ConferenceConfig config;
  config.mutate = 0.05;
  config.mutate_seed = 1234;
  ConferencePeer peer(config);
  ASSERT_TRUE(peer.ok());
  auto a = std::make_unique<Member>(peer, 4002, 211);
  auto b = std::make_unique<Member>(peer, 4002, 212);
  MoxEnterRoom(a->handle, &a->info);
  MoxEnterRoom(b->handle, &b->info);
  // Ten seconds of room traffic: custom messages, mute, share, subscriptions.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  uint32_t round = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::string text = "round " + std::to_string(round);
    MoxSendCustomMsg(a->handle, reinterpret_cast<uint8_t*>(text.data()),
                     static_cast<uint32_t>(text.size()));
    MoxLocalAudio(b->handle, round % 2 == 0);
    MoxLocalVideo(a->handle,
                  round % 3 == 0 ? MOX_SUB_STREAM_MAIN_VIDEO : MOX_SUB_STREAM_SMALL_VIDEO);
    uint32_t other = 211;
    MoxSubRemoteStreams(b->handle, &other, 1, MOX_SUB_STREAM_MAIN_VIDEO, round % 2 == 0);
    if (round % 10 == 0) MoxShareScreen(a->handle, "screen", round % 20 == 0 ? 1 : 0);
    ++round;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(peer.stats().mutated, 0u);
  // Each session went on or ended with an error message; leaving ends it.
  for (Member* m : {a.get(), b.get()}) {
    const bool joined = m->host.Count(0, MOX_MSG_ROOM_JOINED) + m->host.Count(0, 3) > 0;
    size_t errors = 0;
    for (const auto& msg : m->host.Messages()) errors += msg.type == 1 ? 1 : 0;
    EXPECT_TRUE(joined || errors > 0) << m->info.m_uClientId;
  }
  auto leave = std::async(std::launch::async, [&] {
    MoxExitRoom(a->handle, 0);
    MoxExitRoom(b->handle, 0);
    a.reset();
    b.reset();
  });
  ASSERT_EQ(std::future_status::ready, leave.wait_for(std::chrono::seconds(60)));
}

}  // namespace
