// GStreamer as the far receiver of a standalone send channel: rtpbin with
// its jitter buffer asking for retransmissions (AVPF) takes our H.264 over
// UDP on 127.0.0.1 through an emulated path that drops 3 % of what we send,
// retransmissions included. Its NACKs come back to the channel as video
// RTCP; our retransmissions must fill every hole, so that what rtph264depay
// hands out decodes (ffmpeg framemd5) to the source's frames, every one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libqvrtc/tests/channel_test_util.h"
#include "libqvrtc/tests/rtp_oracle_util.h"
#include "libqvrtc/tests/test_peers.h"
#include "qv_testing/ffmpeg_rtp.h"
#include "qv_testing/judge.h"
#include "qvrtc.h"
#include "tools/link_emulator/link_emulator.h"

extern char** environ;

namespace qvrtc::testing {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

// A free UDP port of 127.0.0.1 for the child to bind.
int FreePort() {
  const int fd = qv_testing::LoopbackUdpSocket();
  const int port = qv_testing::LocalPort(fd);
  close(fd);
  return port;
}

// Whether some socket is bound to this UDP port (the child is listening).
bool UdpPortBound(int port) {
  char hex[8];
  snprintf(hex, sizeof(hex), ":%04X", port);
  std::ifstream table("/proc/net/udp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0) return true;
  }
  return false;
}

// Where the send channel's packets go: media through the lossy path to the
// receiver's RTP port.
struct Sender {
  int fd = -1;
  sockaddr_in to{};
  qvtools::LinkEmulator link{qvtools::LinkConfig{.loss = 0.03, .seed = 11}};
  std::atomic<int> media{0};
  std::atomic<int> retransmissions{0};

  static int on_output(QvDataType type, const char* data, int length, void* user) {
    auto* self = static_cast<Sender*>(user);
    if (type != QV_DATA_VIDEO_RTP && type != QV_DATA_VIDEO_RTX) return length;
    (type == QV_DATA_VIDEO_RTP ? self->media : self->retransmissions)++;
    const int64_t t = now_us();
    self->link.send(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length), t);
    self->link.deliver(t, [self](qvtools::Datagram& d) {
      sendto(self->fd, d.bytes.data(), d.bytes.size(), 0,
             reinterpret_cast<const sockaddr*>(&self->to), sizeof(self->to));
    });
    return length;
  }
};

TEST(SendChannelGstOracle, RtpbinRetransmissionRequestsFillEveryHole) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("gst-launch-1.0");
  ScratchDir dir;
  const std::string source = dir.File("source.h264");
  ASSERT_EQ(system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
                    "-frames:v 50 -c:v libx264 -preset veryfast -bf 0 -g 25 -pix_fmt yuv420p "
                    "-f h264 '" +
                    source + "'")
                       .c_str()),
            0);
  const std::vector<Bytes> packets =
      qv_testing::SendThroughFfmpegRtp("-f h264 -framerate 25 -i '" + source + "' -c copy", 1200);
  ASSERT_GT(packets.size(), 50u);

  // The receiver: its RTP and RTCP ports, and where it sends its RTCP.
  const int rtp_port = FreePort(), rtcp_port = FreePort();
  const int feedback_fd = qv_testing::LoopbackUdpSocket();
  const std::string out = dir.File("received.h264");
  const std::string pipeline =
      "rtpbin name=rb rtp-profile=avpf do-retransmission=true latency=600 "
      "udpsrc port=" +
      std::to_string(rtp_port) +
      " caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96 "
      "! rb.recv_rtp_sink_0 "
      "udpsrc port=" +
      std::to_string(rtcp_port) +
      " ! rb.recv_rtcp_sink_0 "
      "rb. ! rtph264depay ! video/x-h264,stream-format=byte-stream,alignment=au "
      "! filesink location=" +
      out + " rb.send_rtcp_src_0 ! udpsink host=127.0.0.1 sync=false async=false port=" +
      std::to_string(qv_testing::LocalPort(feedback_fd));
  std::vector<std::string> args = {"gst-launch-1.0", "-q", "-e"};
  std::istringstream words(pipeline);
  for (std::string w; words >> w;) args.push_back(w);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(posix_spawnp(&child, "gst-launch-1.0", nullptr, nullptr, argv.data(), environ), 0);
  ASSERT_TRUE(wait_until([&] { return UdpPortBound(rtp_port) && UdpPortBound(rtcp_port); }));

  Sender sender;
  sender.fd = socket(AF_INET, SOCK_DGRAM, 0);
  sender.to.sin_family = AF_INET;
  sender.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sender.to.sin_port = htons(static_cast<uint16_t>(rtp_port));
  const int source_channel = qvrtc_create_source_channel();
  const int send_channel = qvrtc_create_send_channel(&Sender::on_output, &sender);
  qvrtc_attach(source_channel, send_channel);

  // The frames at 25 per second, the receiver's RTCP answered as it comes;
  // then a second of the protocol's own time for the last requests.
  int nacks_seen = 0;
  auto serve_feedback = [&](int timeout_ms) {
    pollfd fd{feedback_fd, POLLIN, 0};
    if (poll(&fd, 1, timeout_ms) <= 0) return;
    uint8_t buf[1500];
    ssize_t n;
    while ((n = recv(feedback_fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
      for (ssize_t i = 0; i + 4 <= n;) {  // the compound's packets
        if (buf[i + 1] == 205 && (buf[i] & 0x1F) == 1) ++nacks_seen;
        i += ((buf[i + 2] << 8 | buf[i + 3]) + 1) * 4;
      }
      qvrtc_input_data(send_channel, QV_DATA_RTCP, reinterpret_cast<const char*>(buf),
                       static_cast<int>(n));
    }
  };
  const auto start = Clock::now();
  size_t next = 0;
  for (int frame = 0; next < packets.size(); ++frame) {
    const auto due = start + std::chrono::milliseconds(40 * frame);
    while (Clock::now() < due) {
      serve_feedback(static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count() + 1));
    }
    const uint32_t ts = (packets[next][4] << 24) | (packets[next][5] << 16) |
                        (packets[next][6] << 8) | packets[next][7];
    while (next < packets.size()) {
      const Bytes& p = packets[next];
      const uint32_t t = (p[4] << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
      if (t != ts) break;
      input(source_channel, QV_DATA_VIDEO_RTP, p);
      ++next;
    }
  }
  const auto drain_until = Clock::now() + std::chrono::milliseconds(1500);
  while (Clock::now() < drain_until) serve_feedback(20);

  kill(child, SIGINT);
  int status = 0;
  ASSERT_TRUE(wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }));
  qvrtc_destroy_channel(send_channel);
  qvrtc_destroy_channel(source_channel);
  close(sender.fd);
  close(feedback_fd);

  const qvtools::LinkStats link = sender.link.stats();
  fprintf(stderr, "sent %d media, %d retransmissions; path dropped %llu; %d NACK packets\n",
          sender.media.load(), sender.retransmissions.load(),
          static_cast<unsigned long long>(link.random_drops), nacks_seen);
  EXPECT_GT(link.random_drops, 0u);
  EXPECT_GT(nacks_seen, 0);
  EXPECT_GT(sender.retransmissions.load(), 0);
  const std::string md5 = " -f framemd5 - 2>&1 | grep -v '^#'";
  const std::string theirs = Capture("ffmpeg -nostdin -v error -f h264 -i '" + source + "'" + md5);
  const std::string ours = Capture("ffmpeg -nostdin -v error -f h264 -i '" + out + "'" + md5);
  EXPECT_EQ(std::count(theirs.begin(), theirs.end(), '\n'), 50);
  EXPECT_EQ(ours, theirs);
}

}  // namespace
}  // namespace qvrtc::testing
