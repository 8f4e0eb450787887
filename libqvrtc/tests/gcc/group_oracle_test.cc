// GStreamer judges the send side of transport-wide congestion control: its
// RTP session receives our paced video with the transport-wide sequence
// number extension and answers with its own transport-wide feedback, which
// our send group must parse and match against what it sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <qv_testing/judge.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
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

// One-way delay of the emulated path: everything our send channel puts out
// (video and its reports) reaches GStreamer this much later.
constexpr auto kDelay = std::chrono::milliseconds(60);

// Where our send channel's video and reports go, through a delay line.
struct Wire {
  int fd = -1;
  sockaddr_in rtp{};
  sockaddr_in rtcp{};
  std::atomic<int> sent{0};
  std::atomic<uint64_t> sent_bytes{0};

  struct Datagram {
    std::chrono::steady_clock::time_point due;
    const sockaddr_in* to;
    std::vector<uint8_t> bytes;
  };
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Datagram> line;  // in due order: one delay for all
  bool stop = false;
  std::thread sender;

  void start() {
    sender = std::thread([this] {
      std::unique_lock<std::mutex> hold(lock);
      while (!stop) {
        if (line.empty()) {
          wake.wait(hold);
          continue;
        }
        if (wake.wait_until(hold, line.front().due) == std::cv_status::no_timeout) continue;
        Datagram d = std::move(line.front());
        line.pop_front();
        hold.unlock();
        sendto(fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr*>(d.to),
               sizeof *d.to);
        hold.lock();
      }
    });
  }
  void finish() {
    {
      std::lock_guard<std::mutex> hold(lock);
      stop = true;
    }
    wake.notify_all();
    if (sender.joinable()) sender.join();
  }

  static int on_output(QvDataType type, const char* data, int length, void* user) {
    auto* self = static_cast<Wire*>(user);
    const sockaddr_in* to = nullptr;
    if (type == QV_DATA_VIDEO_RTP || type == QV_DATA_VIDEO_RTX || type == QV_DATA_VIDEO_FLEXFEC) {
      to = &self->rtp;
      self->sent.fetch_add(1);
      self->sent_bytes.fetch_add(static_cast<uint64_t>(length));
    } else if (type == QV_DATA_RTCP) {
      to = &self->rtcp;
    }
    if (to != nullptr) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(data);
      {
        std::lock_guard<std::mutex> hold(self->lock);
        self->line.push_back({std::chrono::steady_clock::now() + kDelay, to,
                              std::vector<uint8_t>(bytes, bytes + length)});
      }
      self->wake.notify_one();
    }
    return length;
  }
};

// True once another socket holds the UDP port (GStreamer's udpsrc is open).
bool port_taken(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in addr = loopback(port);
  const bool taken = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0;
  close(fd);
  return taken;
}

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
  ~GStreamerSession() { stop(); }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  // True once gst-launch has ended (it ends when a port it binds is taken).
  bool exited() {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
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
  QV_REQUIRE_JUDGE(
      HaveProgram("gst-launch-1.0") && system("gst-inspect-1.0 --exists rtpsession") == 0,
      "GStreamer rtpsession (gst-launch-1.0, gstreamer1.0-plugins-good)");
  uint16_t rtcp_port = 0, rtp_port = 0, report_port = 0;
  const int rtcp_fd = udp_socket(&rtcp_port);
  ASSERT_GE(rtcp_fd, 0);
  GStreamerSession gst;
  // Every packet we send must reach GStreamer: start once its sockets are
  // open. The free ports it is given can be taken by another program before
  // it binds them; then it ends and gets two other ports.
  bool listening = false;
  for (int attempt = 0; attempt < 3 && !listening; ++attempt) {
    const int rtp_probe = udp_socket(&rtp_port);
    const int report_probe = udp_socket(&report_port);
    ASSERT_GE(rtp_probe, 0);
    ASSERT_GE(report_probe, 0);
    close(rtp_probe);
    close(report_probe);
    ASSERT_TRUE(gst.start(rtp_port, report_port, rtcp_port));
    listening = wait_until([&] {
      return gst.exited() || (port_taken(rtp_port) && port_taken(report_port));
    }) && !gst.exited();
    if (!listening) gst.stop();
  }
  ASSERT_TRUE(listening);

  Wire wire;
  uint16_t unused = 0;
  wire.fd = udp_socket(&unused);
  wire.rtp = loopback(rtp_port);
  wire.rtcp = loopback(report_port);
  wire.start();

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
      qvrtc_input_data(send, QV_DATA_RTCP, reinterpret_cast<const char*>(buffer),
                       static_cast<int>(n));
      if (is_transport_feedback(buffer, static_cast<size_t>(n))) reader.feedbacks.fetch_add(1);
    }
  });

  struct GroupState {
    uint64_t matched = 0;
    int32_t rtt = 0;
    uint32_t acked = 0;
  };
  auto group_state = [&] {
    GroupState state;
    main_loop()->wait(qvutils::Function([&] {
      auto controller = CongestionController_map()->find_send_CongestionController(group);
      if (!controller) return;
      state.matched = controller->matched_packets();
      state.rtt = controller->rtt_ms();
      state.acked = controller->ack_bitrate().bitrate_bps();
    }));
    return state;
  };
  // About 500 kbit/s of video, at the pace of a camera: 30 frames a second,
  // until GStreamer has answered a few times; the acknowledged rate is read
  // while the video flows, against what went out in the second before.
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  const auto begin = std::chrono::steady_clock::now();
  auto next = begin;
  GroupState flowing;
  // Bytes on the wire at each whole second: the rate is taken over the last
  // three, so that a stall of the sending loop on a loaded host (and the
  // burst that follows it) does not decide it.
  std::vector<std::pair<std::chrono::steady_clock::time_point, uint64_t>> marks{{begin, 0}};
  for (int frame = 0; frame < 30 * 20; ++frame) {
    // The first frame is a key frame, opened by its SPS.
    if (frame == 0)
      input(source, QV_DATA_VIDEO_RTP, rtp_bytes(96, seq++, timestamp, 0x4242, h264_sps()));
    for (int i = 0; i < 2; ++i) {
      std::vector<uint8_t> payload(1000, static_cast<uint8_t>(seq));
      payload[0] = 0x7C;  // FU-A
      payload[1] = static_cast<uint8_t>((i == 0 ? 0x80 : 0x40) | (frame == 0 ? 5 : 1));
      input(source, QV_DATA_VIDEO_RTP, rtp_bytes(96, seq++, timestamp, 0x4242, payload, i == 1));
    }
    timestamp += 3000;
    next += std::chrono::milliseconds(33);
    std::this_thread::sleep_until(next);
    if (frame % 30 == 29) {
      marks.emplace_back(std::chrono::steady_clock::now(), wire.sent_bytes.load());
      flowing = group_state();
      if (frame >= 89 && reader.feedbacks.load() >= 3 && flowing.acked > 0) break;
    }
  }
  const auto& from = marks[marks.size() > 3 ? marks.size() - 4 : 0];
  const double sent_bps =
      8.0 * static_cast<double>(marks.back().second - from.second) /
      std::chrono::duration<double>(marks.back().first - from.first).count();
  // Then quiet: the feedback that follows covers every packet sent. The
  // count is read after the matches, as the pacer may still be sending what
  // the loop gave it last.
  const int feedbacks_at_stop = reader.feedbacks.load();
  GroupState settled;
  int sent = 0;
  const bool covered = wait_until([&] {
    settled = group_state();
    sent = wire.sent.load();
    return reader.feedbacks.load() >= feedbacks_at_stop + 2 && settled.matched >= uint64_t(sent);
  });
  reader.stop.store(true);
  reader.thread.join();
  wire.finish();

  RecordProperty("matched_packets", static_cast<int>(settled.matched));
  RecordProperty("sent_packets", sent);
  RecordProperty("rtt_ms", settled.rtt);
  RecordProperty("acked_kbps", static_cast<int>(flowing.acked / 1000));
  RecordProperty("sent_kbps", static_cast<int>(sent_bps / 1000));
  std::printf("sent %d packets, %.0f kbit/s; matched %llu, RTT %d ms, acknowledged %u kbit/s\n",
              sent, sent_bps / 1000, static_cast<unsigned long long>(settled.matched), settled.rtt,
              flowing.acked / 1000);
  // GStreamer got every packet on the loopback path (its socket was open
  // before the first): each is matched to what we sent, no more, no fewer.
  EXPECT_TRUE(covered);
  EXPECT_EQ(settled.matched, static_cast<uint64_t>(sent));
  // The round trip is the emulated delay (our reports and video go through
  // it, GStreamer answers at once) plus what loopback and two processes add.
  EXPECT_GE(settled.rtt, kDelay.count());
  EXPECT_LE(settled.rtt, kDelay.count() + 50);
  // What GStreamer acknowledged is what went out.
  EXPECT_NEAR(flowing.acked, sent_bps, 0.2 * sent_bps);

  qvrtc_destroy_send_transport_group(group);
  qvrtc_destroy_channel(source);
  qvrtc_destroy_channel(send);
  flush_loop();
  close(wire.fd);
  close(rtcp_fd);
}

}  // namespace
}  // namespace qvrtc::testing
