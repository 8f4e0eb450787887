// ffmpeg's RTP muxer as a sender of real streams: it sends what an ffmpeg
// command line makes to a UDP socket of ours on 127.0.0.1 (its RTCP to a
// second one), and the datagrams come back in arrival order. And ffmpeg as a
// receiver of ours, reading an SDP session.
//
//   auto packets = qv_testing::SendThroughFfmpegRtp("-f h264 -i in.h264 -c copy", 1200);
//   qv_testing::FfmpegReceiver ffmpeg(dir, "m=video PORT RTP/AVP 96\r\n...", "-f framemd5 out");
#ifndef QV_TESTING_FFMPEG_RTP_H_
#define QV_TESTING_FFMPEG_RTP_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <qv_testing/ports.h>
#include <qv_testing/shell.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv_testing {

// A UDP socket bound to an ephemeral port of 127.0.0.1, with a receive
// buffer large enough for a short stream sent at full speed.
inline int LoopbackUdpSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int size = 64 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  return fd;
}

inline int LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Runs `ffmpeg -nostdin -v error <input_and_codec> -f rtp rtp://...` with
// packets of at most pkt_size bytes. Empty when ffmpeg failed or the
// deadline passed.
inline std::vector<std::vector<uint8_t>> SendThroughFfmpegRtp(const std::string& input_and_codec,
                                                              int pkt_size) {
  const int rtp = LoopbackUdpSocket(), rtcp = LoopbackUdpSocket();
  const std::string cmd = "ffmpeg -nostdin -v error " + input_and_codec +
                          " -f rtp 'rtp://127.0.0.1:" + std::to_string(LocalPort(rtp)) +
                          "?rtcpport=" + std::to_string(LocalPort(rtcp)) +
                          "&pkt_size=" + std::to_string(pkt_size) + "'";
  FILE* child = popen(cmd.c_str(), "r");
  std::vector<std::vector<uint8_t>> packets;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool child_done = false;
  uint8_t buf[2048];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{rtp, POLLIN, 0}, {fileno(child), POLLIN, 0}};
    poll(fds, child_done ? 1 : 2, child_done ? 0 : 1000);
    ssize_t n;
    while ((n = recv(rtp, buf, sizeof(buf), MSG_DONTWAIT)) > 0) packets.emplace_back(buf, buf + n);
    if (child_done) break;  // its sends were all queued before it exited
    if (fds[1].revents != 0 && fread(buf, 1, sizeof(buf), child) == 0) child_done = true;
  }
  const bool ok = pclose(child) == 0 && child_done;
  close(rtp);
  close(rtcp);
  if (!ok) packets.clear();
  return packets;
}

// Two free UDP ports on 127.0.0.1, an even one and the next (RTP, RTCP),
// for ffmpeg to bind once it has started: drawn outside the ephemeral range,
// so that no other program is handed them after they are tried here. Where
// the range leaves no room the pair starts at a port the kernel gives.
inline int FreePortPair(PortDraw draw = PortDraw()) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int port = draw.NextEven();
    if (port == 0) {
      const int fd = LoopbackUdpSocket();
      port = LocalPort(fd) & ~1;
      close(fd);
      if (port < 1024) continue;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fds[2];
    bool free = true;
    for (int i = 0; i < 2; ++i) {
      fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
      addr.sin_port = htons(static_cast<uint16_t>(port + i));
      free = free && bind(fds[i], reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    close(fds[0]);
    close(fds[1]);
    if (free) return port;
  }
  return 0;
}

inline bool Listening(int port) {
  char local[32];
  snprintf(local, sizeof(local), ":%04X ", port);
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, address;
      fields >> slot >> address;
      if ((address + " ").find(local) != std::string::npos) return true;
    }
  }
  return false;
}

// ffmpeg reading an SDP session (`media`: the lines from "m=" on, PORT
// standing for the port) into `output`, with options of the input and its
// decoder in `input` (e.g. "-threads 1": no frame held back by threads).
// Ready once ffmpeg listens.
class FfmpegReceiver {
 public:
  FfmpegReceiver(const ScratchDir& dir, std::string media, const std::string& output,
                 const std::string& input = "")
      : port_(FreePortPair()) {
    media.replace(media.find("PORT"), 4, std::to_string(port_));
    const std::string sdp = dir.File("session.sdp");
    WriteFile(sdp,
              "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=mox\r\nc=IN IP4 127.0.0.1\r\nt=0 "
              "0\r\n" +
                  media);
    child_ = popen(("timeout 60 ffmpeg -nostdin -v error -y -protocol_whitelist file,udp,rtp " +
                    input + " -i '" + sdp + "' " + output + " >/dev/null 2>&1; echo $?")
                       .c_str(),
                   "r");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (port_ != 0 && !Listening(port_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ready_ = port_ != 0 && Listening(port_);
  }
  ~FfmpegReceiver() {
    if (child_ != nullptr) Finish();
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  // Waits for ffmpeg to end; true when it exited 0.
  bool Finish() {
    char status[16] = {};
    const bool read = fgets(status, sizeof(status), child_) != nullptr;
    pclose(child_);
    child_ = nullptr;
    return read && atoi(status) == 0;
  }

 private:
  int port_;
  FILE* child_ = nullptr;
  bool ready_ = false;
};

// The MD5 column of a framemd5 file.
inline std::vector<std::string> Md5s(const std::string& framemd5) {
  std::vector<std::string> md5s;
  std::istringstream in(ReadFile(framemd5));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#') md5s.push_back(line.substr(line.rfind(',') + 1));
  }
  return md5s;
}

}  // namespace qv_testing

#endif  // QV_TESTING_FFMPEG_RTP_H_
