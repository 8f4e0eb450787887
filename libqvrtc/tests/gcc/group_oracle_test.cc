// GStreamer judges the send side of transport-wide congestion control: its
// RTP session receives our paced video with the transport-wide sequence
// number extension and answers with its own transport-wide feedback, which
// our send group must parse and match against what it sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libqvrtc/src/gcc/congestion_controller_map.h"
#include "libqvrtc/tests/channel_test_util.h"
#include "libqvrtc/tests/rtp_oracle_util.h"
#include "libqvrtc/tests/test_peers.h"
#include "qvrtc.h"

extern char** environ;

namespace qvrtc::testing {
namespace {

constexpr char kTransportCcUri[] =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

int udp_socket(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  timeval timeout{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Where our send channel's video and reports go.
struct Wire {
  int fd = -1;
  sockaddr_in rtp{};
  sockaddr_in rtcp{};
  std::atomic<int> sent{0};
  static int on_output(QvDataType type, const char* data, int length, void* user) {
    auto* self = static_cast<Wire*>(user);
    const sockaddr_in* to = nullptr;
    if (type == QV_DATA_VIDEO_RTP || type == QV_DATA_VIDEO_RTX || type == QV_DATA_VIDEO_FLEXFEC) {
      to = &self->rtp;
      self->sent.fetch_add(1);
    } else if (type == QV_DATA_RTCP) {
      to = &self->rtcp;
    }
    if (to != nullptr) {
      sendto(self->fd, data, static_cast<size_t>(length), 0, reinterpret_cast<const sockaddr*>(to),
             sizeof *to);
    }
    return length;
  }
};

class GStreamerSession {
 public:
  // gst-launch-1.0: udpsrc -> rtpsession (AVPF, transport-wide cc on id 5),
  // our reports in on report_port; its RTCP goes to rtcp_port.
  bool start(uint16_t rtp_port, uint16_t report_port, uint16_t rtcp_port) {
    const std::string caps =
        "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96,"
        "extmap-5=" +
        std::string(kTransportCcUri);
    std::vector<std::string> args = {"gst-launch-1.0",
                                     "-q",
                                     "rtpsession",
                                     "name=s",
                                     "rtp-profile=avpf",
                                     "udpsrc",
                                     "port=" + std::to_string(rtp_port),
                                     caps,
                                     "!",
                                     "s.recv_rtp_sink",
                                     "udpsrc",
                                     "port=" + std::to_string(report_port),
                                     "caps=application/x-rtcp",
                                     "!",
                                     "s.recv_rtcp_sink",
                                     "s.recv_rtp_src",
                                     "!",
                                     "fakesink",
                                     "async=false",
                                     "s.send_rtcp_src",
                                     "!",
                                     "udpsink",
                                     "host=127.0.0.1",
                                     "port=" + std::to_string(rtcp_port),
                                     "sync=false",
                                     "async=false"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return posix_spawnp(&pid_, "gst-launch-1.0", nullptr, nullptr, argv.data(), environ) == 0;
  }
  ~GStreamerSession() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

bool is_transport_feedback(const uint8_t* data, size_t len) {
  for (size_t offset = 0; offset + 4 <= len;) {
    if (data[offset + 1] == 205 && (data[offset] & 0x1F) == 15) return true;
    offset += (size_t{data[offset + 2]} << 8 | data[offset + 3]) * 4 + 4;
  }
  return false;
}

TEST(GroupOracle, GStreamerFeedbackMatchesWhatTheSendGroupSent) {
  if (!HaveProgram("gst-launch-1.0")) GTEST_SKIP() << "GStreamer is not installed";
  uint16_t rtcp_port = 0, rtp_port = 0, report_port = 0;
  const int rtcp_fd = udp_socket(&rtcp_port);
  // Free ports for GStreamer.
  const int rtp_probe = udp_socket(&rtp_port);
  const int report_probe = udp_socket(&report_port);
  ASSERT_GE(rtcp_fd, 0);
  ASSERT_GE(rtp_probe, 0);
  ASSERT_GE(report_probe, 0);
  close(rtp_probe);
  close(report_probe);
  GStreamerSession gst;
  ASSERT_TRUE(gst.start(rtp_port, report_port, rtcp_port));

  Wire wire;
  uint16_t unused = 0;
  wire.fd = udp_socket(&unused);
  wire.rtp = loopback(rtp_port);
  wire.rtcp = loopback(report_port);

  const int group = qvrtc_create_send_transport_group(1);
  const int source = qvrtc_create_source_channel();
  const int send = qvrtc_create_send_channel(&Wire::on_output, &wire);
  qvrtc_attach(source, send);
  qvrtc_attach_send_channel_to_transport_group(group, send, QVRTC_PRIORITY_NORMAL);
  qvrtc_set_send_transport_bitrate(group, send, 1000);

  // GStreamer's RTCP goes into our send channel.
  struct Reader {
    std::atomic<bool> stop{false};
    std::atomic<int> feedbacks{0};
    std::thread thread;
    ~Reader() {
      stop.store(true);
      if (thread.joinable()) thread.join();
    }
  } reader;
  reader.thread = std::thread([&] {
    uint8_t buffer[2048];
    while (!reader.stop.load()) {
      const ssize_t n = recv(rtcp_fd, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      if (is_transport_feedback(buffer, static_cast<size_t>(n))) reader.feedbacks.fetch_add(1);
      qvrtc_input_data(send, QV_DATA_RTCP, reinterpret_cast<const char*>(buffer),
                       static_cast<int>(n));
    }
  });

  auto group_state = [&](uint64_t* matched, int32_t* rtt, uint32_t* acked) {
    main_loop()->wait(qvutils::Function([&] {
      auto controller = CongestionController_map()->find_send_CongestionController(group);
      if (!controller) return;
      *matched = controller->matched_packets();
      *rtt = controller->rtt_ms();
      *acked = controller->ack_bitrate().bitrate_bps();
    }));
  };
  // About 500 kbit/s of video, at the pace of a camera: 30 frames a second.
  uint64_t matched = 0;
  int32_t rtt = 0;
  uint32_t acked = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  auto next = std::chrono::steady_clock::now();
  const auto deadline = next + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 2; ++i) {
      std::vector<uint8_t> payload(1000, static_cast<uint8_t>(seq));
      payload[0] = 0x7C;  // FU-A
      payload[1] = static_cast<uint8_t>((i == 0 ? 0x80 : 0x40) | (seq < 2 ? 5 : 1));
      input(source, QV_DATA_VIDEO_RTP, rtp_bytes(96, seq++, timestamp, 0x4242, payload, i == 1));
    }
    timestamp += 3000;
    next += std::chrono::milliseconds(33);
    std::this_thread::sleep_until(next);
    group_state(&matched, &rtt, &acked);
    if (matched > 0 && acked > 0 && rtt != 50 && reader.feedbacks.load() >= 2) break;
  }
  reader.stop.store(true);
  reader.thread.join();

  RecordProperty("matched_packets", static_cast<int>(matched));
  RecordProperty("rtt_ms", rtt);
  RecordProperty("acked_kbps", static_cast<int>(acked / 1000));
  // (Packets sent before GStreamer's socket was open are simply lost.)
  EXPECT_GE(reader.feedbacks.load(), 2);
  EXPECT_GT(matched, 0u);
  EXPECT_GT(wire.sent.load(), 0);
  // Loopback: a round trip (from GStreamer's receiver report) well under a
  // second; what got through is about what was sent (500 kbit/s, paced).
  EXPECT_GT(rtt, 0);
  EXPECT_LT(rtt, 1000);
  EXPECT_GT(acked, 100000u);
  EXPECT_LT(acked, 5000000u);

  qvrtc_destroy_send_transport_group(group);
  qvrtc_destroy_channel(source);
  qvrtc_destroy_channel(send);
  flush_loop();
  close(wire.fd);
  close(rtcp_fd);
}

}  // namespace
}  // namespace qvrtc::testing
