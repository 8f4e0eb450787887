// Debian's kcp-go, an independent KCP implementation, exchanges KCP messages
// with one of our sessions over UDP on 127.0.0.1 under 10 % loss each way.
#include <qv_testing/judge.h>
#include <stdio.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "libuvr/tests/uvr_test_util.h"
#include "tools/uvr_pingpong/udp_shim.h"

namespace uvr {
namespace {

using uvr_test::Bytes;

// Must match messageSize() of tests/kcp_peer/kcp_peer.go.
size_t message_size(int i) { return i == 0 ? 1 : i == 1 ? 2000 : 1 + (i * 7919) % 2000; }

bool have_kcp_go() {
  struct stat st;
  return stat("/usr/share/gocode/src/github.com/xtaci/kcp-go/kcp.go", &st) == 0;
}

// Builds the peer once per run, offline, from Debian's Go source tree.
std::string build_peer() {
  const std::string bin = std::string(QV_BINARY_DIR) + "/tests/kcp_peer";
  // With modules off, Go resolves imports from GOPATH and downloads nothing. The build cache goes
  // under the binary directory, and 2>&1 puts compiler errors into the test's own output.
  const std::string cmd =
      "mkdir -p " + std::string(QV_BINARY_DIR) + "/tests && cd " + std::string(QV_SOURCE_DIR) +
      "/tests/kcp_peer && GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE=" +
      std::string(QV_BINARY_DIR) + "/tests/gocache go build -o " + bin + " . 2>&1";
  // An empty path stands for a failed build; the test asserts on it before starting anything.
  return system(cmd.c_str()) == 0 ? bin : std::string();
}

// State shared between the test body and the callbacks, which get it as their user pointer. The
// mutex guards got.
struct Ours {
  std::mutex mutex;
  std::vector<Bytes> got;
  uvr_handle h = nullptr;
  uvr_tools::UdpEndpoint* endpoint = nullptr;
  uint16_t peer_port = 0;
  static int out(const char* d, int n, void* p) {
    auto* me = static_cast<Ours*>(p);
    // Port 0 means that the peer is not known yet: the datagram is dropped but reported as sent,
    // and KCP's resending makes up for the loss.
    if (me->peer_port != 0) me->endpoint->send_to(me->peer_port, d, n);
    return 0;
  }
  static int kcp_data(const char* d, int n, void* p) {
    auto* me = static_cast<Ours*>(p);
    std::lock_guard<std::mutex> hold(me->mutex);
    me->got.emplace_back(d, d + n);
    return 0;
  }
};

TEST(KcpOracleTest, KcpGoExchangesMessagesWithOurEngine) {
  QV_REQUIRE_PROGRAM("go");
  QV_REQUIRE_JUDGE(have_kcp_go(), "golang-github-xtaci-kcp-dev");
  const std::string peer = build_peer();
  ASSERT_FALSE(peer.empty()) << "go build of tests/kcp_peer failed";
  uvr_init();

  const int kCount = 150;
  const size_t kOurs = 5000;  // several KCP fragments from our side
  Ours ours;
  ours.h = uvr_create();
  // The handle is created before the endpoint, because this callback uses it as soon as a datagram
  // arrives.
  uvr_tools::UdpEndpoint endpoint([&](const uint8_t* d, size_t n) {
    uvr_input(ours.h, reinterpret_cast<const char*>(d), static_cast<int>(n));
  });
  ours.endpoint = &endpoint;
  uvr_set_output_callback(ours.h, &Ours::out, &ours);
  uvr_test::session(ours.h)->set_kcp_data_callback(&Ours::kcp_data, &ours);

  const std::string cmd = peer + " -peer 127.0.0.1:" + std::to_string(endpoint.port()) +
                          " -count " + std::to_string(kCount) + " -expect " +
                          std::to_string(kOurs) + " -loss 0.1 -seed 5";
  FILE* go = popen(cmd.c_str(), "r");
  ASSERT_NE(go, nullptr);
  char line[256];
  // The peer's first line must be "port N". Our message is sent after the port is stored, since
  // out() discards whatever comes earlier.
  ASSERT_NE(fgets(line, sizeof(line), go), nullptr);
  int port = 0;
  ASSERT_EQ(sscanf(line, "port %d", &port), 1) << line;
  ours.peer_port = static_cast<uint16_t>(port);

  const Bytes mine = uvr_tools::pattern(kOurs, 777);
  ASSERT_EQ(uvr_test::session(ours.h)->kcp().send_for_testing(mine.data(), mine.size()), 0);

  // Reading to the end of the output before pclose keeps the peer from blocking on a full pipe,
  // and pclose then yields its exit status.
  std::string report;
  while (fgets(line, sizeof(line), go) != nullptr) report += line;
  const int status = pclose(go);
  EXPECT_EQ(status, 0) << report;
  EXPECT_NE(report.find("received 5000 intact"), std::string::npos) << report;
  EXPECT_NE(report.find("done waitsnd 0"), std::string::npos) << report;
  EXPECT_EQ(report.find("DAMAGED"), std::string::npos) << report;
  EXPECT_EQ(uvr_test::session(ours.h)->kcp().waitsnd_for_testing(), 0)
      << "kcp-go acknowledged what our engine sent";

  std::lock_guard<std::mutex> hold(ours.mutex);
  ASSERT_EQ(ours.got.size(), static_cast<size_t>(kCount)) << "each message once";
  // The count asserted above keeps got[i] in range. Sizes run from 1 to 2000, for example 1 +
  // 15838 % 2000 = 1839 for message 2; a session leaves anything longer in its KCP queue.
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(ours.got[i], uvr_tools::pattern(message_size(i), i)) << "message " << i;
  }
  // Clearing the port first makes out() drop what uvr_destroy still sends, such as the bye.
  ours.peer_port = 0;
  uvr_destroy(ours.h);
}

}  // namespace
}  // namespace uvr
