// mox_testpeer and mox_join as processes: the ready line and its key (judged
// by openssl), two clients that see each other join and leave (also under
// 10 % loss), garbage on every port, and a restart on the same ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/testpeer_ready.h"

// POSIX has no header that must declare this, so the program does it itself. It is handed to
// posix_spawnp, so each started program runs with the test's own environment, PATH included.
extern char** environ;

namespace {

// Polls every 5 ms. The condition is tested before the deadline, so something already true
// succeeds even with no time left, and false means that the last test failed too. The steady clock
// keeps the wait right when the wall clock is set.
bool WaitFor(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A program started under sh with its output in files of a scratch folder.
class Child {
 public:
  // The shell replaces itself with the program (exec), so pid_ is the program's own: signals reach
  // it and not a shell in front of it, and the exit status is its own. args goes in unquoted so
  // that the shell splits it into words; callers put quotes around the paths in it.
  Child(const std::string& program, const std::string& args) {
    out_ = dir_.File("out");
    err_ = dir_.File("err");
    const std::string command =
        "exec '" + program + "' " + args + " > '" + out_ + "' 2> '" + err_ + "'";
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    // The cast is needed because the interface takes non-const strings. The call returns an error
    // number instead of setting errno, and after a failure the pid has no defined value, so it is
    // put back to -1, which turns Stop, Wait and the destructor into no-ops.
    if (posix_spawnp(&pid_, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
  }
  // Covers tests that end early on a failed ASSERT: a program still running is killed and reaped,
  // so neither a process nor a zombie outlives the test. After Wait has cleared pid_ nothing
  // happens here.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Out() const { return qv_testing::ReadFile(out_); }
  std::string Err() const { return qv_testing::ReadFile(err_); }
  // Each poll reads the whole output again, so a line printed before the call counts as well and
  // callers need not race the program. The match is on a substring.
  bool Says(const std::string& text, double seconds = 20) const {
    return WaitFor([&] { return Out().find(text) != std::string::npos; }, seconds);
  }
  // SIGTERM and the exit code, or -1.
  int Stop() {
    // A program that never started or was already reaped gives -1 and gets no signal.
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    return Wait();
  }
  // The exit code once the program ended by itself, or -1.
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    // After the reaping the system may give the number to another process, so it is forgotten
    // here; a later Stop or the destructor must not signal a stranger.
    pid_ = -1;
    // Death by a signal also gives -1. A Stop that returns 0 therefore shows that the program
    // handled SIGTERM and ended by itself, as the default action would have killed it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  qv_testing::ScratchDir dir_;
  std::string out_, err_;
  // Positive only while there is a program that has not been reaped.
  pid_t pid_ = -1;
};

// The fields of the peer's ready line.
using Ready = qv::tools::TestPeerReady;
using qv::tools::ParseTestPeerReady;

class TestPeer {
 public:
  // Returns once the ready line parses, or after 30 s without one, also when the program has long
  // since exited. Nothing is thrown, so a test has to check ok() before it uses ready().
  explicit TestPeer(const std::string& args = "") : child_(MOX_TESTPEER, args) {
    ok_ = WaitFor([&] { return ParseTestPeerReady(child_.Out(), &ready_); }, 30);
  }
  bool ok() const { return ok_; }
  const Ready& ready() const { return ready_; }
  Child& child() { return child_; }
  // Builds a client's command line from what the peer printed, so the ports and the key need not
  // be known beforehand. The key goes in without quotes: it is base64, whose characters mean
  // nothing special to the shell here.
  std::string JoinArgs(int room, int client, const std::string& extra = "") const {
    return "--dispatcher 127.0.0.1:" + std::to_string(ready_.dispatcher) + " --key " + ready_.key +
           " --version " + std::to_string(ready_.version) + " --room " + std::to_string(room) +
           " --client " + std::to_string(client) + " " + extra;
  }

 private:
  Child child_;
  Ready ready_;
  bool ok_ = false;
};

TEST(MoxTestpeer, ReadyLineKeyIsTheKeyFilesPublicKey) {
  QV_REQUIRE_PROGRAM("openssl");
  qv_testing::ScratchDir dir;
  const std::string pem = dir.File("k.pem");
  const std::string der = dir.File("k.der");
  // The same private key is written in both encodings, so one expected public key serves both runs
  // below. The && makes a failure of either step show in the status.
  ASSERT_EQ(0, qv_testing::RunShell("openssl ecparam -name prime256v1 -genkey -out '" + pem +
                                    "' 2>/dev/null && openssl ec -in '" + pem +
                                    "' -outform DER -out '" + der + "' 2>/dev/null")
                   .status);
  const auto expected = qv_testing::RunShell("openssl ec -in '" + pem +
                                             "' -pubout -outform DER 2>/dev/null | base64 -w0");
  ASSERT_EQ(0, expected.status);
  // The status of a pipeline is that of its last command, so a failing openssl would still give 0
  // with empty output. The length catches that: 91 bytes make 31 groups of three, the last one
  // padded, and 31 * 4 = 124 characters.
  ASSERT_EQ(expected.out.size(), 124u);  // 91 bytes
  for (const std::string& file : {pem, der}) {
    SCOPED_TRACE(file);
    TestPeer peer("--key '" + file + "' --key-version 7");
    ASSERT_TRUE(peer.ok()) << peer.child().Err();
    EXPECT_EQ(peer.ready().key, expected.out);
    EXPECT_EQ(peer.ready().version, 7);
    // Stopped before its messages are read, so that what it writes on the way out is in the file
    // too.
    EXPECT_EQ(peer.child().Stop(), 0);
    EXPECT_NE(peer.child().Err().find("mox_testpeer: "), std::string::npos);
  }
  // A file without a P-256 key is a usage error.
  Child bad(MOX_TESTPEER, "--key /dev/null");
  // Wait and not Stop: the program has to give up by itself, with no signal sent.
  EXPECT_EQ(bad.Wait(), 2);
  Child no_capacity(MOX_TESTPEER, "--capacity 0");
  EXPECT_EQ(no_capacity.Wait(), 2);
}

// The order carries the test: client 11 is in the room before 12 comes, so it must hear of the
// join, while 12 must be told of someone already there. 12 leaves first, while 11 still runs to
// report the exit. join_seconds limits only the two joins; the other waits use the default of
// Says. The return type is void because ASSERT macros return from the function without a value.
void TwoClients(const std::string& peer_args, double join_seconds) {
  TestPeer peer(peer_args);
  ASSERT_TRUE(peer.ok()) << peer.child().Err();
  Child a(MOX_JOIN, peer.JoinArgs(88, 11));
  ASSERT_TRUE(a.Says("joined room=88 client=11", join_seconds)) << a.Err();
  Child b(MOX_JOIN, peer.JoinArgs(88, 12));
  ASSERT_TRUE(b.Says("joined room=88 client=12", join_seconds)) << b.Err();
  EXPECT_TRUE(a.Says("other-join client=12")) << a.Out();
  EXPECT_TRUE(b.Says("other-join client=11")) << b.Out();
  EXPECT_EQ(b.Stop(), 0) << b.Err();
  EXPECT_TRUE(a.Says("other-exit client=12")) << a.Out();
  EXPECT_EQ(a.Stop(), 0) << a.Err();
  EXPECT_EQ(peer.child().Stop(), 0);
}

TEST(MoxTestpeer, TwoClientsSeeEachOtherJoinAndLeave) { TwoClients("", 20); }

TEST(MoxTestpeer, TwoClientsJoinUnderTenPercentLoss) { TwoClients("--loss 0.1", 15); }

// Random datagrams and TCP streams on every port: the next client still joins.
TEST(MoxTestpeer, GarbageOnEveryPortThenARealClient) {
  TestPeer peer;
  ASSERT_TRUE(peer.ok());
  // A fixed seed, so each run sends the same garbage and a failure can be repeated.
  std::mt19937 random(7);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random());
    // About half of the strings that are not empty start with '$', the rest with a random byte.
    // The length test comes first because an empty string has no byte to set.
    if (n > 0 && random() % 2) s[0] = '$';
    return s;
  };
  const int ports[] = {peer.ready().dispatcher, peer.ready().signalling, peer.ready().relay};
  for (int port : ports) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    for (int i = 0; i < 20; ++i) {
      // Each from its own socket: a new address every time.
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      for (int k = 0; k < 5; ++k) {
        // Lengths run from 0 to 1499, so empty datagrams, which UDP allows, occur too. With 20
        // sockets of 5 datagrams each, a port gets 100 and the three ports 300.
        const std::string d = bytes(random() % 1500);
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      }
      close(fd);
    }
  }
  // The streams go to the dispatcher port alone, five connections with up to 4000 bytes each. A
  // refused connection is passed over, since the verdict is the real client's join further down.
  for (int i = 0; i < 5; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(peer.ready().dispatcher));
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
      const std::string d = bytes(4000);
      // Without MSG_NOSIGNAL a peer that has already closed the connection could raise SIGPIPE and
      // end the whole test program.
      send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    }
    close(fd);
  }
  Child a(MOX_JOIN, peer.JoinArgs(90, 41));
  ASSERT_TRUE(a.Says("joined room=90 client=41")) << a.Err();
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(peer.child().Stop(), 0);
  // The summary counts what it dropped.
  EXPECT_NE(peer.child().Err().find("dropped"), std::string::npos);
}

// Restarted on the same ports with the same key and secret, the service
// takes clients again.
TEST(MoxTestpeer, RestartOnTheSamePortsServesAgain) {
  QV_REQUIRE_PROGRAM("openssl");
  qv_testing::ScratchDir dir;
  const std::string pem = dir.File("k.pem");
  ASSERT_EQ(0, qv_testing::RunShell("openssl ecparam -name prime256v1 -genkey -out '" + pem +
                                    "' 2>/dev/null")
                   .status);
  const std::string args = "--key '" + pem + "' --secret MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkw";
  // Copied out of the inner scope, since the second peer needs the ports after the first peer
  // object is gone.
  Ready first;
  {
    TestPeer peer(args);
    ASSERT_TRUE(peer.ok());
    first = peer.ready();
    Child a(MOX_JOIN, peer.JoinArgs(91, 51));
    ASSERT_TRUE(a.Says("joined room=91 client=51")) << a.Err();
    EXPECT_EQ(a.Stop(), 0);
    // The first process has to be gone before the second can bind the same ports, so it is stopped
    // and reaped here.
    EXPECT_EQ(peer.child().Stop(), 0);
  }
  TestPeer again(args + " --dispatcher-port " + std::to_string(first.dispatcher) +
                 " --signalling-port " + std::to_string(first.signalling) + " --relay-port " +
                 std::to_string(first.relay));
  ASSERT_TRUE(again.ok()) << again.child().Err();
  EXPECT_EQ(again.ready().key, first.key);
  EXPECT_EQ(again.ready().dispatcher, first.dispatcher);
  Child b(MOX_JOIN, again.JoinArgs(91, 52));
  ASSERT_TRUE(b.Says("joined room=91 client=52")) << b.Err();
  EXPECT_EQ(b.Stop(), 0);
}

// Two streams register with the relay, media and feedback pass between
// them, and the capture holds each relayed datagram once when the peer ends.
// The streams register without a session (--open-relay).
TEST(MoxTestpeer, RelayCaptureIsCompleteAtExit) {
  QV_REQUIRE_PROGRAM("tshark");
  qv_testing::ScratchDir dir;
  const std::string pcap = dir.File("relay.pcap");
  TestPeer peer("--open-relay --pcap '" + pcap + "'");
  ASSERT_TRUE(peer.ok()) << peer.child().Err();
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  relay.sin_port = htons(static_cast<uint16_t>(peer.ready().relay));
  // Binding to port 0 lets the kernel choose a free port. The socket then keeps one address for
  // its registration and its media, and that address is where the relay's datagrams arrive.
  auto open = [] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any));
    return fd;
  };
  // Sends one datagram and succeeds if the socket `to` gets exactly the same bytes within 10 s.
  // Passing one socket twice expects an echo, as for a registration. Waiting for each answer
  // before the next send keeps the exchanges from mixing.
  auto exchange = [&](int from, int to, uint8_t room_client, uint8_t head,
                      const std::string& payload) {
    // Nine bytes stand before the payload: seven fixed ones, room_client and head. The explicit
    // length 7 is needed because the literal contains zero bytes, at which the string would
    // otherwise end.
    const std::string d = std::string("\0\0\0\x05\0\0\0", 7) + static_cast<char>(room_client) +
                          static_cast<char>(head) + payload;
    sendto(from, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof(relay));
    pollfd p{to, POLLIN, 0};
    char buffer[2048];
    if (poll(&p, 1, 10000) <= 0) return false;
    return recv(to, buffer, sizeof(buffer), 0) == static_cast<ssize_t>(d.size()) &&
           std::string(buffer, d.size()) == d;
  };
  const int a = open(), b = open();
  ASSERT_TRUE(exchange(a, a, 1, 0x08, "stun"));  // client 1 sends, room 5
  ASSERT_TRUE(exchange(b, b, 2, 0x00, "stun"));  // client 2 receives
  // A bare 12-byte RTP header: version 2, payload type 96, sequence number 1, timestamp 16 and
  // SSRC 0x11223344.
  const std::string rtp = std::string("\x80\x60\x00\x01\x00\x00\x00\x10\x11\x22\x33\x44", 12);
  const std::string rr =
      std::string("\x81\xc9\x00\x07\x00\x00\x00\x02\x11\x22\x33\x44", 12) + std::string(20, '\0');
  EXPECT_TRUE(exchange(a, b, 1, 0x28, rtp + "video"));
  EXPECT_TRUE(exchange(a, b, 1, 0x28, rtp + "more"));
  EXPECT_TRUE(exchange(b, a, 1, 0x44, rr));  // B's feedback for client 1
  // The capture is read only after the peer has exited, as its completeness at that point is what
  // is tested.
  EXPECT_EQ(peer.child().Stop(), 0);
  EXPECT_NE(peer.child().Err().find("relay: 2 registrations, 3 relayed in 3 datagrams"),
            std::string::npos)
      << peer.child().Err();
  close(a);
  close(b);
  const auto ports = qv_testing::RunShell("tshark -n -r '" + pcap +
                                          "' -T fields -e udp.dstport -e ip.len 2>/dev/null");
  // ip.len is 20 bytes of IP header, 8 of UDP and the payload without the nine bytes in front: 28
  // + 17 = 45 for "video", 28 + 16 = 44 for "more" and 28 + 32 = 60 for the report. Media is on
  // 5004 and feedback on 5005, and the two registrations do not appear.
  EXPECT_EQ(ports.out, "5004\t45\n5004\t44\n5005\t60\n");
  // A capture that cannot be written is a usage error.
  Child bad(MOX_TESTPEER, "--pcap '" + dir.File("missing/relay.pcap") + "'");
  EXPECT_EQ(bad.Wait(), 2);
}

}  // namespace
