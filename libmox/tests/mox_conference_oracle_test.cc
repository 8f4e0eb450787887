// Outside judges of a conference session against the loopback peer: jq reads
// every JSON text the client and the peer wrote and agrees with our reader,
// and the python3-cryptography model of the ECDH packages opens what the
// client sent with the server's key.
#include <gtest/gtest.h>
#include <qv_testing/hex.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "libmox/src/mox_cmd_bs_udp.h"
#include "libmox/src/mox_vc_handle.h"
#include "libmox/src/vc_parse.h"
#include "libmox/src/vc_protocol.h"
#include "libmox/tests/mox_conference_client.h"
#include "libmox/tests/mox_net_test_util.h"
#include "libmox/tests/mox_session_fakes.h"
#include "tests/mox_peer/conference_peer.h"

namespace mox_test {
namespace {

using mox_peer::ConferenceConfig;
using mox_peer::ConferencePeer;

constexpr uint32_t kRoom = 4711;

// A member of room kRoom that leaves with a stop request.
struct Member : ConferenceClient {
  Member(ConferencePeer& peer, uint32_t id) : ConferenceClient(peer, kRoom, id) {}
  ~Member() { session->SyncStopReq(); }
  bool Join() { return Start() && InRoom(); }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The client ids our reader finds in a text of the peer, as jq would list them.
std::string ReaderIds(const std::string& text) {
  VcAttribute a;
  // Answers this client does not read (a TRANSFER response) name nobody.
  if (CVcProtocol::Instance().Userialize(text.data(), static_cast<unsigned>(text.size()), a) !=
      kVcRead) {
    return "other";
  }
  std::string out = "[";
  auto add = [&](uint32_t id) { out += (out.size() > 1 ? "," : "") + std::to_string(id); };
  switch (a.m_uMsgKind) {
    case kVcKindList:
    case kVcKindRoomInfoList:
      for (const auto& c : a.m_vecClients) add(c.m_uClientId);
      break;
    case kVcKindJoin:
      add(a.m_oJoinClient.m_uClientId);
      break;
    case kVcKindExit:
      add(a.m_oExitClient.m_uClientId);
      break;
    default:
      return "other";
  }
  return out + "]";
}

TEST(ConferenceOracle, JqReadsEveryTextOfClientsAndPeer) {
  QV_REQUIRE_PROGRAM("jq");
  ConferencePeer peer(ConferenceConfig{});
  ASSERT_TRUE(peer.ok());
  {
    Member a(peer, 21);
    ASSERT_TRUE(a.Join());
    Member b(peer, 22);
    b.vc->MoxMuteLocalAudio(false, false);
    ASSERT_TRUE(b.Join());
    ASSERT_TRUE(WaitFor([&] { return a.recorder.Count(kMoxEventOtherJoin) == 1; }));
    a.vc->MoxSendVcTransferReq("{\"quoted\": \"text\"}\n");
    b.vc->MoxScreenShare(true, "screen", 1);
    b.vc->MoxRoomInfoList();
    b.vc->MoxSendNetQuality(3, 4);
    const uint32_t ids[] = {21};
    b.session->MoxSubRemoteStreams(ids, 1, 5, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return b.recorder.Count(kMoxEventRoomInfoList) == 1; }));
    ASSERT_TRUE(WaitFor([&] { return a.recorder.Count(kMoxEventAudioAvailable) >= 1; }));
  }
  ASSERT_TRUE(WaitFor([&] { return peer.stats().stops == 2; }));
  const auto in = peer.json_in();
  const auto out = peer.json_out();
  ASSERT_GE(in.size(), 6u);
  ASSERT_GE(out.size(), 8u);
  std::string all;
  for (const auto& t : in) all += t + (t.empty() || t.back() != '\n' ? "\n" : "");
  for (const auto& t : out) all += t;
  // One compact object per text, each with the envelope's kind.
  const auto r = qv_testing::RunShell("jq -c '.videoConference'", all);
  ASSERT_EQ(0, r.status) << all;
  EXPECT_EQ(Lines(r.out).size(), in.size() + out.size());
  // jq and our reader agree on the clients each event of the peer names.
  for (const auto& t : out) {
    const std::string ids = ReaderIds(t);
    if (ids == "other") continue;
    const auto q = qv_testing::RunShell(
        "jq -c 'if .data.payload then [.data.payload[].clientId] "
        "else [.data.meta.moreInfo.list[].clientId] end'",
        t);
    ASSERT_EQ(0, q.status) << t;
    EXPECT_EQ(Lines(q.out).at(0), ids) << t;
  }
}

TEST(ConferenceOracle, TheModelOpensTheJoinsPackages) {
  QV_REQUIRE_PROGRAM("openssl");
  const auto probe = qv_testing::RunShell("/usr/bin/python3 -c 'import cryptography'");
  QV_REQUIRE_JUDGE(probe.status == 0, "python3-cryptography");
  // The server's key pair by openssl (the library takes SEC1 private keys).
  qv_testing::ScratchDir dir;
  const std::string pem = dir.File("server.pem");
  const auto priv_hex =
      qv_testing::RunShell("openssl ecparam -name prime256v1 -genkey -noout -out '" + pem +
                           "' 2>/dev/null && openssl ec -in '" + pem +
                           "' -outform DER 2>/dev/null | od -An -v -tx1 | tr -d ' \\n'");
  const auto pub_hex =
      qv_testing::RunShell("openssl ec -in '" + pem +
                           "' -pubout -outform DER 2>/dev/null | od -An -v -tx1 | tr -d ' \\n'");
  ASSERT_EQ(0, priv_hex.status);
  ASSERT_EQ(0, pub_hex.status);
  std::map<std::string, std::string> k;
  k["priv"] = Lines(priv_hex.out).at(0);
  k["pub"] = Lines(pub_hex.out).at(0);
  ConferenceConfig config;
  config.key_version = 6;
  const std::vector<uint8_t> pub = qv_testing::Unhex(k["pub"]);
  const std::vector<uint8_t> priv = qv_testing::Unhex(k["priv"]);
  ASSERT_EQ(pub.size(), 91u);
  config.public_key.assign(pub.begin(), pub.end());
  config.private_key.assign(priv.begin(), priv.end());
  ConferencePeer peer(config);
  ASSERT_TRUE(peer.ok());
  {
    Member m(peer, 31);
    ASSERT_TRUE(m.Join());
  }
  const auto packages = peer.packages();
  ASSERT_GE(packages.size(), 3u);  // hello, join, stop at least
  std::string request = "server_priv " + k["priv"] + "\nversion 6\n";
  for (const auto& [package, payload] : packages) {
    (void)payload;
    request += "package " +
               qv_testing::Hex(reinterpret_cast<const uint8_t*>(package.data()), package.size()) +
               "\n";
  }
  const auto opened = qv_testing::RunShell(
      std::string("/usr/bin/python3 ") + ECDH_MODEL_SCRIPT + " serve", request);
  ASSERT_EQ(0, opened.status) << opened.out;
  std::vector<std::string> payloads;
  for (const auto& line : Lines(opened.out)) {
    if (line.rfind("opened ", 0) == 0) payloads.push_back(line.substr(7));
  }
  ASSERT_EQ(payloads.size(), packages.size());
  for (size_t i = 0; i < packages.size(); ++i) {
    EXPECT_EQ(payloads[i],
              qv_testing::Hex(reinterpret_cast<const uint8_t*>(packages[i].second.data()),
                              packages[i].second.size()))
        << i;
  }
}

}  // namespace
}  // namespace mox_test
