// The loopback conference service under hostile traffic: junk at the relay's
// port takes no stream, and an idle TCP connection to the dispatcher or to the
// TLS signalling listener holds no other client up.
#include "tests/mox_peer/conference_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "libmox/src/sts_protocol.h"

namespace {

using mox_peer::ConferenceConfig;
using mox_peer::ConferencePeer;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

template <typename F>
bool WaitFor(F done, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(ConferenceService, JunkAtTheRelayRegistersNoStream) {
  ConferencePeer peer(ConferenceConfig{});
  ASSERT_TRUE(peer.ok());
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = Loopback(peer.relay_port());
  std::mt19937 random(7);
  constexpr int kDatagrams = 2000;
  for (int i = 0; i < kDatagrams; ++i) {
    std::string junk(36, '\0');
    for (char& b : junk) b = static_cast<char>(random());
    junk[8] = static_cast<char>(junk[8] & 0x0F);  // a NAT message's command and role
    sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  ASSERT_TRUE(WaitFor([&] { return peer.relay_stats().received == kDatagrams; }))
      << peer.relay_stats().received;
  EXPECT_EQ(peer.relay_stats().registrations, 0u);
  EXPECT_EQ(peer.relay_stats().unadmitted, static_cast<uint64_t>(kDatagrams));
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "junk was answered";
  close(fd);
}

// One connection that says nothing, then 30 clients one after another, each
// asking once: every one is answered, and the silent one is closed.
TEST(ConferenceService, AnIdleDispatcherConnectionBlocksNoOne) {
  ConferenceConfig config;
  config.dispatcher_idle_ms = 500;
  ConferencePeer peer(config);
  ASSERT_TRUE(peer.ok());
  const sockaddr_in to = Loopback(peer.dispatcher_port());
  auto connect_to = [&] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 0);
    return fd;
  };
  const int idle = connect_to();
  StsAttribute a;
  a.m_cRole = 1;
  a.m_uRoomId = 4242;
  std::string query;
  ASSERT_TRUE(CStsProtocol::Instance().SerializeClnVtmReq(query, a));
  for (int i = 0; i < 30; ++i) {
    const int fd = connect_to();
    ASSERT_EQ(send(fd, query.data(), query.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(query.size()));
    // A generous deadline: a client that gets no answer in 10 s was blocked.
    pollfd p{fd, POLLIN, 0};
    char head[8] = {};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "client " << i << " got no answer";
    ASSERT_EQ(recv(fd, head, sizeof(head), MSG_WAITALL), 8);
    EXPECT_EQ(static_cast<uint8_t>(head[6]) << 8 | static_cast<uint8_t>(head[7]), ClnVtmRsp);
    close(fd);
  }
  // The silent connection is closed by the service: the client reads its end.
  pollfd p{idle, POLLIN, 0};
  char byte;
  EXPECT_EQ(poll(&p, 1, 20000), 1);
  EXPECT_EQ(recv(idle, &byte, 1, 0), 0);
  EXPECT_GE(peer.dispatcher_timeouts(), 1);
  close(idle);
}

// Judged by openssl s_client: the TLS signalling listener on the signalling
// port number presents a certificate that verifies against itself for
// 127.0.0.1, while a connection that never starts its handshake waits beside
// it and is then closed.
TEST(ConferenceService, TlsSignallingIsVerifiableAndAStalledHandshakeBlocksNoOne) {
  QV_REQUIRE_PROGRAM("openssl");
  ConferencePeer peer(ConferenceConfig{});
  ASSERT_TRUE(peer.ok());
  qv_testing::ScratchDir dir;
  const std::string ca = dir.File("service.pem");
  ASSERT_TRUE(qv_testing::WriteFile(ca, peer.tls_certificate()));
  const sockaddr_in to = Loopback(peer.signalling_port());
  const int stalled = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(stalled, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 0);
  const std::string port = std::to_string(peer.signalling_port());
  for (const char* name : {"-verify_ip 127.0.0.1", "-verify_hostname localhost"}) {
    SCOPED_TRACE(name);
    const auto run =
        qv_testing::RunShell("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + port +
                             " -CAfile '" + ca + "' -verify_return_error " + name + " 2>&1");
    EXPECT_NE(run.out.find("Verify return code: 0 (ok)"), std::string::npos) << run.out;
  }
  // Against another trust the same certificate fails.
  const auto other =
      qv_testing::RunShell("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + port +
                           " -CAfile /dev/null -verify_return_error 2>&1");
  EXPECT_EQ(other.out.find("Verify return code: 0 (ok)"), std::string::npos) << other.out;
  // The stalled connection is closed: the client reads its end.
  pollfd p{stalled, POLLIN, 0};
  char byte;
  EXPECT_EQ(poll(&p, 1, 20000), 1);
  EXPECT_EQ(recv(stalled, &byte, 1, 0), 0);
  EXPECT_TRUE(WaitFor([&] { return peer.tls_handshakes_failed() >= 1; }));
  close(stalled);
}

}  // namespace
