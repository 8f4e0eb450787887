// The socket links: stack detection and NAT64 addresses, TCP framing and
// sends, the TLS client against openssl s_server, the UDP link's drain and
// sender check, and the reliable-UDP link's pieces, filtering and errors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "libmox/src/mox_attribute.h"
#include "libmox/src/mox_base64.h"
#include "libmox/src/mox_ecdh_encrypt.h"
#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_tcp_net.h"
#include "libmox/src/mox_udp_net.h"
#include "libmox/src/mox_uvr_net.h"
#include "libmox/src/sts_udp_protocol.h"
#include "libmox/tests/mox_net_test_util.h"
#include "qv_testing/judge.h"
#include "tests/mox_peer/mox_peer.h"

namespace mox_test {
namespace {

using mox_peer::StreamPeer;
using mox_peer::UvrPeer;

// The links' route checks see an IPv4 network (loopback is always routed).
class NetTest : public ::testing::Test {
 protected:
  void SetUp() override { CMoxGoldInfo::Instance().SetRouteProbe("127.0.0.1", "::1"); }
  void TearDown() override {
    CMoxGoldInfo::Instance().SetRouteProbe("127.0.0.1", "::1");
    CMoxGoldInfo::Instance().m_bIpv6 = 0;
  }
};

// ---- addresses

TEST_F(NetTest, Ipv4LiteralsAndNat64Prefix) {
  const std::vector<std::pair<std::string, bool>> literals = {
      {"1.2.3.4", true}, {"127.0.0.1", true}, {"", false},    {"0.1.2.3", false},
      {"1.2.3", false},  {"host", false},     {"::1", false}, {"256.1.1.1", false}};
  for (const auto& [text, want] : literals) EXPECT_EQ(CMoxNetBase::IsIpVFour(text), want) << text;
  const std::vector<std::pair<std::string, std::string>> prefixes = {
      {"64:ff9b::1.2.3.4", "1.2.3.4"},
      {"64:ff9b::", "64:ff9b::"},  // nothing behind the prefix
      {"64:ff9c::1.2.3.4", "64:ff9c::1.2.3.4"},
      {"1.2.3.4", "1.2.3.4"}};
  for (const auto& [text, want] : prefixes) EXPECT_EQ(CMoxNetBase::RemoveIpv6Header(text), want);
}

TEST_F(NetTest, StackDetectionFollowsTheRouteProbes) {
  auto& gold = CMoxGoldInfo::Instance();
  CMoxNetBase::Stack s = CMoxNetBase::DetectStack("10.0.0.1");
  EXPECT_FALSE(s.ipv6);
  EXPECT_TRUE(s.ipv4_literal);
  EXPECT_EQ(gold.m_bIpv6.load(), 0);
  EXPECT_FALSE(CMoxNetBase::DetectStack("0.0.0.1").ipv4_literal);
  EXPECT_FALSE(CMoxNetBase::DetectStack("example.test").ipv4_literal);
  gold.SetRouteProbe("", "::1");  // an IPv6-only network
  s = CMoxNetBase::DetectStack("10.0.0.1");
  EXPECT_TRUE(s.ipv6);
  EXPECT_FALSE(s.ipv4_literal);
  EXPECT_EQ(gold.m_bIpv6.load(), 1);
  gold.SetRouteProbe("", "");
  EXPECT_FALSE(CMoxNetBase::DetectStack("10.0.0.1").ipv6);
}

TEST_F(NetTest, Nat64AddressOnAnIpv6OnlyNetwork) {
  const std::vector<std::string> inputs = {"203.0.113.7", "64:ff9b::203.0.113.7"};
  for (const std::string& input : inputs) {
    std::string address = input;
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    ASSERT_EQ(CMoxNetBase::Resolve(address, 5000, true, SOCK_DGRAM, &v4, &v6), 0) << input;
    EXPECT_EQ(address, "64:ff9b::203.0.113.7");
    in6_addr want{};
    ASSERT_EQ(inet_pton(AF_INET6, "64:ff9b::cb00:7107", &want), 1);
    EXPECT_EQ(v6.sin6_family, AF_INET6);
    EXPECT_EQ(memcmp(&v6.sin6_addr, &want, sizeof(want)), 0);
    EXPECT_EQ(ntohs(v6.sin6_port), 5000);
  }
  // On an IPv4 network the same literal stays IPv4.
  std::string address = "203.0.113.7";
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  ASSERT_EQ(CMoxNetBase::Resolve(address, 5000, false, SOCK_STREAM, &v4, &v6), 0);
  EXPECT_EQ(address, "203.0.113.7");
  EXPECT_EQ(v4.sin_family, AF_INET);
  EXPECT_EQ(ntohs(v4.sin_port), 5000);
  // Refused before any resolution.
  for (const std::string& bad : {std::string(), std::string("1.2.3.4")}) {
    std::string a = bad;
    EXPECT_EQ(CMoxNetBase::Resolve(a, bad.empty() ? 5000 : 0, false, SOCK_DGRAM, &v4, &v6), -1);
  }
}

// ---- TCP

// Messages of a 2-byte big-endian length and a body.
class FramingOwner : public RecordingOwner {
 public:
  static int32_t Frame(const char* data, int32_t length, CMoxHandleBase* owner) {
    auto* self = static_cast<FramingOwner*>(owner);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->offered_.push_back(length);
    if (length < 2) return 0;
    const int32_t body = (static_cast<uint8_t>(data[0]) << 8) | static_cast<uint8_t>(data[1]);
    if (length < 2 + body) return 0;
    self->frames_.emplace_back(data + 2, static_cast<size_t>(body));
    return 2 + body;
  }
  std::vector<std::string> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<int32_t> offered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return offered_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> frames_;
  std::vector<int32_t> offered_;
};

std::string FrameOf(const std::string& body) {
  std::string out;
  out += static_cast<char>(body.size() >> 8);
  out += static_cast<char>(body.size() & 0xFF);
  return out + body;
}

std::string Filled(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

struct TcpPair {
  std::mutex mutex;
  std::string received;
  StreamPeer peer{[this](StreamPeer&, std::string& held) {
    std::lock_guard<std::mutex> lock(mutex);
    received += held;
    held.clear();
  }};
  FramingOwner owner;
  CMoxTcpNet link{"127.0.0.1", peer.port(), &FramingOwner::Frame, &owner, false};

  bool Open() {
    return peer.ok() && link.Init() && WaitFor([this] { return peer.accepted() == 1; });
  }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
};

TEST_F(NetTest, TcpMessageSplitOverReadsAndMergedInOne) {
  TcpPair t;
  ASSERT_TRUE(t.Open());
  const std::string first = Filled(1000, 'a');
  const std::string frame = FrameOf(first);
  ASSERT_TRUE(t.peer.Send(frame.substr(0, 600)));
  ASSERT_TRUE(WaitFor([&] { return t.link.CheckNetEvent() == 0 && !t.owner.offered().empty(); }));
  EXPECT_TRUE(t.owner.frames().empty());
  EXPECT_EQ(t.owner.offered(), std::vector<int32_t>{600});
  ASSERT_TRUE(t.peer.Send(frame.substr(600)));
  ASSERT_TRUE(WaitFor([&] { return t.link.CheckNetEvent() == 0 && t.owner.frames().size() == 1; }));
  EXPECT_EQ(t.owner.frames()[0], first);

  // Three messages and the start of a fourth in one write.
  const std::vector<std::string> bodies = {"x", Filled(300, 'q'), ""};
  std::string merged;
  for (const auto& b : bodies) merged += FrameOf(b);
  merged += FrameOf("tail").substr(0, 3);
  ASSERT_TRUE(t.peer.Send(merged));
  ASSERT_TRUE(WaitFor([&] { return t.link.CheckNetEvent() == 0 && t.owner.frames().size() == 4; }));
  const auto frames = t.owner.frames();
  EXPECT_EQ(std::vector<std::string>(frames.begin() + 1, frames.end()), bodies);
  ASSERT_TRUE(t.peer.Send(FrameOf("tail").substr(3)));
  ASSERT_TRUE(WaitFor([&] { return t.link.CheckNetEvent() == 0 && t.owner.frames().size() == 5; }));
  EXPECT_EQ(t.owner.frames().back(), "tail");
}

TEST_F(NetTest, TcpBufferHoldsAtMost65535Bytes) {
  {
    // The largest message that fits is delivered.
    TcpPair t;
    ASSERT_TRUE(t.Open());
    const std::string body = Filled(65533, 'm');
    ASSERT_TRUE(t.peer.Send(FrameOf(body)));
    ASSERT_TRUE(
        WaitFor([&] { return t.link.CheckNetEvent() == 0 && t.owner.frames().size() == 1; }));
    EXPECT_EQ(t.owner.frames()[0], body);
  }
  {
    // One byte more can never complete: the link fails once the buffer is full.
    TcpPair t;
    ASSERT_TRUE(t.Open());
    ASSERT_TRUE(t.peer.Send(FrameOf(Filled(65534, 'n'))));
    ASSERT_TRUE(WaitFor([&] { return t.link.CheckNetEvent() == -1; }));
    EXPECT_TRUE(t.owner.frames().empty());
    for (int32_t n : t.owner.offered()) EXPECT_LE(n, CMessage::kCapacity);
  }
}

TEST_F(NetTest, TcpPeerCloseFailsTheLink) {
  TcpPair t;
  ASSERT_TRUE(t.Open());
  t.peer.Drop();
  ASSERT_TRUE(WaitFor([&] { return t.link.CheckNetEvent() == -1; }));
}

TEST_F(NetTest, TcpMessagesFromSeveralThreadsDoNotInterleave) {
  TcpPair t;
  ASSERT_TRUE(t.Open());
  constexpr int kThreads = 4;
  constexpr size_t kLength = 5000;  // four pieces each
  std::vector<std::thread> senders;
  std::atomic<int> sent{0};
  for (int i = 0; i < kThreads; ++i) {
    senders.emplace_back([&, i] {
      const std::string m(kLength, static_cast<char>('A' + i));
      for (int k = 0; k < 5; ++k) sent += t.link.SendMsg(m.data(), kLength) == kLength ? 1 : 0;
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(sent.load(), kThreads * 5);
  ASSERT_TRUE(WaitFor([&] { return t.Received().size() == kThreads * 5 * kLength; }));
  const std::string all = t.Received();
  for (size_t at = 0; at < all.size(); at += kLength) {
    EXPECT_EQ(all.compare(at, kLength, std::string(kLength, all[at])), 0) << "message at " << at;
  }
}

// ---- TLS

TEST_F(NetTest, TlsHandshakeThatNeverAnswersFailsAfterTheTimeOut) {
  // A TCP server that reads the client's hello and says nothing.
  StreamPeer silent([](StreamPeer&, std::string& held) { held.clear(); });
  ASSERT_TRUE(silent.ok());
  auto certs = Certificates();
  ASSERT_TRUE(certs.ok);
  CMoxGoldInfo::Instance().SetTlsCaFile(certs.ca);
  RecordingOwner owner;
  CMoxTcpNet link("127.0.0.1", silent.port(), &FramingOwner::Frame, &owner, true);
  link.SetConnectTimeout(300);
  EXPECT_FALSE(link.Init());
  EXPECT_EQ(silent.accepted(), 1);
  EXPECT_FALSE(link.Started());
}

struct EchoOwner : RecordingOwner {
  static int32_t Line(const char* data, int32_t length, CMoxHandleBase* owner) {
    auto* self = static_cast<EchoOwner*>(owner);
    const char* end = static_cast<const char*>(memchr(data, '\n', static_cast<size_t>(length)));
    if (end == nullptr) return 0;
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.emplace_back(data, static_cast<size_t>(end - data));
    return static_cast<int32_t>(end - data + 1);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Judged by openssl s_server: only a certificate that chains to the
// configured CA and names the address is accepted.
TEST_F(NetTest, TlsClientVerifiesTheServerCertificate) {
  QV_REQUIRE_PROGRAM("openssl");
  const TestCertificates& certs = Certificates();
  ASSERT_TRUE(certs.ok);
  CMoxGoldInfo::Instance().SetTlsCaFile(certs.ca);
  struct Case {
    std::string host, cert, key;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", certs.server_cert, certs.server_key, true},  // address in the names
      {"localhost", certs.server_cert, certs.server_key, true},  // DNS name
      {"127.0.0.1", certs.self_cert, certs.self_key, false},     // not from the CA
      {"127.0.0.1", certs.other_cert, certs.other_key, false},   // from the CA, other name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.cert);
    SServer server(c.cert, c.key, "-rev");
    ASSERT_NE(server.port(), 0) << server.Output();
    EchoOwner owner;
    CMoxTcpNet link(c.host, server.port(), &EchoOwner::Line, &owner, true);
    link.SetConnectTimeout(5000);
    ASSERT_EQ(link.Init(), c.accepted) << server.Output();
    if (!c.accepted) continue;
    const std::string line = "signalling\n";
    ASSERT_EQ(link.SendMsg(line.data(), static_cast<uint32_t>(line.size())),
              static_cast<int32_t>(line.size()));
    ASSERT_TRUE(WaitFor([&] { return link.CheckNetEvent() == 0 && !owner.Lines().empty(); }))
        << server.Output();
    EXPECT_EQ(owner.Lines()[0], "gnillangis");
    link.Fini();
  }
}

// Judged by openssl s_server: a server that speaks only TLS 1.0 or 1.1 (with
// every cipher allowed) is refused like a failed handshake; 1.2 still works.
TEST_F(NetTest, TlsClientRefusesProtocolsOlderThan12) {
  QV_REQUIRE_PROGRAM("openssl");
  const TestCertificates& certs = Certificates();
  ASSERT_TRUE(certs.ok);
  CMoxGoldInfo::Instance().SetTlsCaFile(certs.ca);
  const struct {
    const char* flags;
    bool accepted;
  } cases[] = {
      {"-rev -tls1 -cipher DEFAULT@SECLEVEL=0", false},
      {"-rev -tls1_1 -cipher DEFAULT@SECLEVEL=0", false},
      {"-rev -tls1_2 -cipher DEFAULT@SECLEVEL=0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    SServer server(certs.server_cert, certs.server_key, c.flags);
    ASSERT_NE(server.port(), 0) << server.Output();
    RecordingOwner owner;
    CMoxTcpNet link("127.0.0.1", server.port(), &FramingOwner::Frame, &owner, true);
    link.SetConnectTimeout(5000);
    EXPECT_EQ(link.Init(), c.accepted) << server.Output();
    EXPECT_EQ(link.Started(), c.accepted);
    link.Fini();
  }
}

// Judged by openssl s_server: without a CA file set in the process, the one
// the environment names (QV_TLS_CA_FILE) is the trust, a self-signed server
// certificate included when that file is the certificate itself; without
// either, the system's bundle, which trusts neither test server. A file set in
// the process comes before the environment's.
TEST_F(NetTest, TlsClientTakesItsTrustFromTheEnvironmentUnlessSet) {
  QV_REQUIRE_PROGRAM("openssl");
  const TestCertificates& certs = Certificates();
  ASSERT_TRUE(certs.ok);
  struct Case {
    const char* env;  // nullptr: unset
    std::string set, env_file, cert, key;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"CA in env", "", certs.ca, certs.server_cert, certs.server_key, true},
      {"self in env", "", certs.self_cert, certs.self_cert, certs.self_key, true},
      {"CA in env, other server", "", certs.ca, certs.self_cert, certs.self_key, false},
      {"nothing", "", "", certs.server_cert, certs.server_key, false},
      {"self set, CA in env", certs.self_cert, certs.ca, certs.server_cert, certs.server_key,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    CMoxGoldInfo::Instance().SetTlsCaFile(c.set);
    if (c.env_file.empty()) {
      unsetenv("QV_TLS_CA_FILE");
    } else {
      setenv("QV_TLS_CA_FILE", c.env_file.c_str(), 1);
    }
    SServer server(c.cert, c.key, "-rev");
    ASSERT_NE(server.port(), 0) << server.Output();
    RecordingOwner owner;
    CMoxTcpNet link("127.0.0.1", server.port(), &FramingOwner::Frame, &owner, true);
    link.SetConnectTimeout(5000);
    EXPECT_EQ(link.Init(), c.accepted) << server.Output();
    link.Fini();
  }
  unsetenv("QV_TLS_CA_FILE");
  CMoxGoldInfo::Instance().SetTlsCaFile(certs.ca);
}

// A TCP relay to `target` that can hold back what the server sends: after
// CutAfter(n) only the next n bytes reach the client until Release().
class CuttingRelay {
 public:
  explicit CuttingRelay(uint16_t target) : target_(target) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
        pipe(stop_) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~CuttingRelay() {
    Stop();
    for (int fd : {listener_, stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  uint16_t port() const { return port_; }
  // Ends both connections.
  void Stop() {
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
    }
  }
  void CutAfter(size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    allowance_ = n;
    cut_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    cut_ = false;
    (void)!write(stop_[1], "r", 1);
  }
  // Bytes from the server handed to the client since the cut.
  size_t Passed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return passed_;
  }

 private:
  void Run() {
    pollfd first[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(first, 2, -1) <= 0 || first[1].revents != 0) return;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(target_);
    if (client >= 0 && connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      std::string held;  // from the server, not yet handed on
      for (;;) {
        pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(fds, 3, -1) <= 0) break;
        char buffer[4096];
        if (fds[2].revents != 0) {
          if (read(stop_[0], buffer, 1) != 1 || buffer[0] != 'r') break;
        }
        if (fds[0].revents != 0) {
          const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
          if (n <= 0 || send(server, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        if (fds[1].revents != 0) {
          const ssize_t n = recv(server, buffer, sizeof(buffer), 0);
          if (n <= 0) break;
          held.append(buffer, static_cast<size_t>(n));
        }
        size_t give = held.size();
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (cut_) {
            give = std::min(give, allowance_);
            allowance_ -= give;
            passed_ += give;
          }
        }
        if (give > 0 && send(client, held.data(), give, MSG_NOSIGNAL) != static_cast<ssize_t>(give))
          break;
        held.erase(0, give);
      }
    }
    if (client >= 0) close(client);
    close(server);
  }

  uint16_t target_;
  uint16_t port_ = 0;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  bool cut_ = false;
  size_t allowance_ = 0;
  size_t passed_ = 0;
};

// Judged by openssl s_server behind a relay: a record that stops after its
// first bytes leaves the link's check free (it returns with nothing, and a
// send still goes out); when the rest comes, the line is read whole.
TEST_F(NetTest, TlsRecordThatStopsHalfWayHoldsNothing) {
  QV_REQUIRE_PROGRAM("openssl");
  const TestCertificates& certs = Certificates();
  ASSERT_TRUE(certs.ok);
  CMoxGoldInfo::Instance().SetTlsCaFile(certs.ca);
  SServer server(certs.server_cert, certs.server_key, "-rev");
  ASSERT_NE(server.port(), 0) << server.Output();
  CuttingRelay relay(server.port());
  ASSERT_NE(relay.port(), 0);
  EchoOwner owner;
  CMoxTcpNet link("127.0.0.1", relay.port(), &EchoOwner::Line, &owner, true);
  link.SetConnectTimeout(5000);
  ASSERT_TRUE(link.Init()) << server.Output();
  relay.CutAfter(3);  // a record header is 5 bytes
  const std::string line = "signalling\n";
  ASSERT_EQ(link.SendMsg(line.data(), static_cast<uint32_t>(line.size())),
            static_cast<int32_t>(line.size()));
  ASSERT_TRUE(WaitFor([&] { return relay.Passed() == 3; }));
  // A check that waited for the record's rest would never return: the
  // bound only ends the test.
  auto check = std::async(std::launch::async, [&] {
    for (int i = 0; i < 3; ++i) {
      if (link.CheckNetEvent() != 0) return false;
    }
    return link.SendMsg(line.data(), static_cast<uint32_t>(line.size())) ==
           static_cast<int32_t>(line.size());
  });
  const bool returned = check.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the link waits inside a half-received record";
  if (!returned) {
    relay.Stop();  // the connection's end lets the read fail and the check end
    check.wait();
    return;
  }
  EXPECT_TRUE(check.get());
  EXPECT_TRUE(owner.Lines().empty());
  relay.Release();
  ASSERT_TRUE(WaitFor([&] { return link.CheckNetEvent() == 0 && owner.Lines().size() == 2; }))
      << server.Output();
  EXPECT_EQ(owner.Lines()[0], "gnillangis");
  EXPECT_EQ(owner.Lines()[1], "gnillangis");
  link.Fini();
}

// ---- UDP

struct Datagrams : RecordingOwner {
  static int32_t Take(const char* data, int32_t length, CMoxHandleBase* owner) {
    auto* self = static_cast<Datagrams*>(owner);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->got.emplace_back(data, static_cast<size_t>(length));
    return 0;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return got.size();
  }
  std::mutex mutex;
  std::vector<std::string> got;
};

int LoopbackUdp(sockaddr_in* bound) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  *bound = addr;
  return fd;
}

// An open UDP link toward a loopback server socket, and the link's address as
// the server saw it in a first datagram.
struct OpenUdpLink {
  OpenUdpLink() {
    sockaddr_in server_addr{};
    server = LoopbackUdp(&server_addr);
    if (server < 0) return;
    link = std::make_unique<CMoxUdpNet>("127.0.0.1", ntohs(server_addr.sin_port), &Datagrams::Take,
                                        &owner);
    if (!link->Init() || link->SendMsg("hi", 2) != 2) return;
    char buffer[16];
    socklen_t length = sizeof(client);
    ok = recvfrom(server, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&client),
                  &length) == 2;
  }
  ~OpenUdpLink() {
    if (server >= 0) close(server);
  }
  bool ok = false;
  int server = -1;
  sockaddr_in client{};
  Datagrams owner;
  std::unique_ptr<CMoxUdpNet> link;
};

TEST_F(NetTest, UdpLinkDrainsAtMost100DatagramsPerCheckAndOnlyFromTheServer) {
  OpenUdpLink open;
  ASSERT_TRUE(open.ok);
  auto [link, owner, server, client] = std::tie(*open.link, open.owner, open.server, open.client);

  // A stranger, an empty datagram and an oversized one.
  sockaddr_in stranger_addr{};
  const int stranger = LoopbackUdp(&stranger_addr);
  sendto(stranger, "forged bye", 10, 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
  sendto(server, "", 0, 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
  const std::string big(3000, 'b');
  sendto(server, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
  for (int i = 0; i < 149; ++i) {
    const std::string d = "d" + std::to_string(i);
    sendto(server, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
  }
  // Loopback datagrams are queued when sendto returns; the first check takes
  // 100 of the 152 waiting (the two dropped count among them).
  EXPECT_EQ(link.CheckNetEvent(), 0);
  EXPECT_EQ(owner.Count(), 98u);
  EXPECT_EQ(link.DroppedDatagrams(), 2u);
  ASSERT_TRUE(WaitFor([&] { return link.CheckNetEvent() == 0 && owner.Count() == 150; }));
  EXPECT_EQ(owner.got[0], std::string(2048, 'b'));  // cut to 2048 bytes
  EXPECT_EQ(owner.got[1], "d0");
  EXPECT_EQ(owner.got[149], "d148");
  close(stranger);
}

// The owner's loop waits in the readiness check until its timed work is due;
// a stop from another thread ends that wait at once (a kqueue user event), and
// wakes asked for before the wait are answered by it.
TEST_F(NetTest, ReadinessCheckEndsAtAWakeFromAnotherThread) {
  OpenUdpLink open;
  ASSERT_TRUE(open.ok);
  auto [link, owner, server, client] = std::tie(*open.link, open.owner, open.server, open.client);
  // Should the wake be lost, a datagram ends the wait after 20 s and the
  // owner sees it.
  std::atomic<bool> returned{false};
  std::thread fallback([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!returned && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!returned) {
      sendto(server, "late", 4, 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
    }
  });
  link.Wake();
  link.Wake();
  EXPECT_EQ(link.CheckNetEvent(60000), 0);
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    link.Wake();
  });
  EXPECT_EQ(link.CheckNetEvent(60000), 0);
  returned = true;
  waker.join();
  fallback.join();
  EXPECT_EQ(owner.Count(), 0u);
}
// ---- reliable UDP

struct UvrServer {
  std::mutex mutex;
  std::vector<std::string> messages;
  UvrPeer peer{[this](UvrPeer&, int, const std::string& m) {
    std::lock_guard<std::mutex> lock(mutex);
    messages.push_back(m);
  }};
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages.size();
  }
};

struct Piece {
  size_t body = 0;
  bool last = false;
  uint32_t session = 0;
  std::string raw_body;
};

Piece ParsePiece(const std::string& m) {
  Piece p;
  unsigned skip = 0;
  StsUdpProtocol::Udp_Addition_Head head;
  EXPECT_EQ(StsUdpProtocol::Instance().ParseMsgIsValid(m.data(), static_cast<unsigned>(m.size()),
                                                       skip, head),
            1);
  EXPECT_EQ(head.m_cType, kUdpTransInfo);
  p.last = head.m_cLast != 0;
  p.session = head.m_uSession;
  p.raw_body = m.substr(kUdpHeadSize);
  EnUdpTransInfo info;
  StsUdpProtocol::Instance().ParseUdpMessage(m.data() + kUdpHeadSize, head.m_sLength, info);
  p.body = info.m_strPiece.size();
  return p;
}

class UvrNetTest : public NetTest {
 protected:
  void Pump(CMoxUvrNet& link, const std::function<bool()>& done) {
    ASSERT_TRUE(WaitFor([&] {
      const int32_t rc = link.CheckNetEvent();
      EXPECT_EQ(rc, 0) << "errno " << errno;
      return done();
    }));
  }
};

TEST_F(UvrNetTest, MessagesLeaveAsPiecesOfAtMost50000Bytes) {
  UvrServer server;
  ASSERT_TRUE(server.peer.ok());
  Datagrams owner;
  CMoxUvrNet link("127.0.0.1", server.peer.port(), &Datagrams::Take, &owner, nullptr);
  ASSERT_TRUE(link.Init());
  link.SetBusSession(77);
  struct Case {
    size_t length;
    std::vector<std::pair<size_t, bool>> pieces;  // body, last
  };
  // A length that is a multiple of 50000 flags its last full piece: an empty
  // final piece would carry the flag without a body.
  const std::vector<Case> cases = {
      {120000, {{50000, false}, {50000, false}, {20000, true}}},
      {100000, {{50000, false}, {50000, true}}},
      {0, {{0, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const size_t before = server.Count();
    const std::string message = Filled(c.length, 's');
    EXPECT_EQ(link.SendMsg(message.data(), static_cast<uint32_t>(message.size())),
              static_cast<int32_t>(c.length));
    Pump(link, [&] { return server.Count() == before + c.pieces.size(); });
    // A round trip: the link has taken the acknowledgements of every piece
    // before the next message, which the send window (128) could not hold
    // beside them.
    const size_t answers = owner.Count();
    server.peer.Send(0, "k");
    Pump(link, [&] { return owner.Count() == answers + 1; });
    std::string joined;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      const Piece p = ParsePiece(server.messages[before + i]);
      EXPECT_EQ(p.body, c.pieces[i].first);
      EXPECT_EQ(p.last, c.pieces[i].second);
      EXPECT_EQ(p.session, 77u);
      EnUdpTransInfo info;
      StsUdpProtocol::Instance().ParseUdpMessage(p.raw_body.data(),
                                                 static_cast<unsigned>(p.raw_body.size()), info);
      joined += info.m_strPiece;
    }
    EXPECT_EQ(joined, message);
  }
}

TEST_F(UvrNetTest, BodiesAreEcdhPackagesWithAnAdapter) {
  CMoxGoldInfo::Instance();
  std::string pub, priv;
  ASSERT_EQ(MoxEcdhEncrypt::generate_key(pub, priv), 0);
  auto crypt = std::make_shared<MoxEcdhEncrypt>(mox::Base64Encode(pub), 1);
  ASSERT_TRUE(crypt->ok());
  UvrServer server;
  Datagrams owner;
  CMoxUvrNet link("127.0.0.1", server.peer.port(), &Datagrams::Take, &owner, crypt);
  ASSERT_TRUE(link.Init());
  const std::string message = "a signalling message";
  link.SendMsg(message.data(), static_cast<uint32_t>(message.size()));
  link.SendMsg("", 0);
  Pump(link, [&] { return server.Count() == 2; });
  const std::string body = server.messages[0].substr(kUdpHeadSize);
  EXPECT_EQ(body.find(message), std::string::npos);
  std::string plain;
  mox::WriteAttribute(plain, 1, message);
  std::string package;
  ASSERT_EQ(crypt->enc(plain, package, false), 1);
  EXPECT_EQ(body.size(), package.size());
  // A message without body stays a plain head.
  EXPECT_EQ(server.messages[1].size(), kUdpHeadSize);
}

TEST_F(UvrNetTest, ReceivesFromTheServerOnlyAndReportsItsEndOnce) {
  UvrServer server;
  Datagrams owner;
  CMoxUvrNet link("127.0.0.1", server.peer.port(), &Datagrams::Take, &owner, nullptr);
  ASSERT_TRUE(link.Init());
  link.SendInternelMsg("hello", 5);
  Pump(link, [&] { return server.Count() == 1; });
  server.peer.Send(0, "answer");
  Pump(link, [&] { return owner.Count() == 1; });
  EXPECT_EQ(owner.got[0], "answer");

  // An empty datagram from the server and a forged one from a stranger.
  server.peer.SendRaw(0, "");
  sockaddr_in stranger_addr{};
  const int stranger = LoopbackUdp(&stranger_addr);
  sockaddr_in client{};
  socklen_t length = sizeof(client);
  getsockname(link.Socket(), reinterpret_cast<sockaddr*>(&client), &length);
  client.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char bye[] = {0x24, 0x00, 0x13, 0x00, 0x00};
  sendto(stranger, bye, sizeof(bye), 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
  Pump(link, [&] { return link.DroppedDatagrams() == 2; });
  EXPECT_TRUE(link.HasTransport());
  EXPECT_TRUE(owner.Notes().empty());
  close(stranger);

  // The server ends the conversation: code 38 reaches the owner once.
  server.peer.Close(0);
  Pump(link, [&] { return !owner.Notes().empty(); });
  for (int i = 0; i < 20; ++i) link.CheckNetEvent();
  EXPECT_EQ(owner.Notes(), (std::vector<std::pair<int, int>>{{kNotifyNetError, 38}}));
  EXPECT_FALSE(link.HasTransport());
  EXPECT_EQ(link.SendInternelMsg("late", 4), 0);
}

}  // namespace
}  // namespace mox_test
