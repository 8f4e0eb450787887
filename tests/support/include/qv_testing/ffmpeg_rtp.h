// ffmpeg's RTP muxer as a sender of real streams: it sends what an ffmpeg
// command line makes to a UDP socket of ours on 127.0.0.1 (its RTCP to a
// second one), and the datagrams come back in arrival order.
//
//   auto packets = qv_testing::SendThroughFfmpegRtp("-f h264 -i in.h264 -c copy", 1200);
#ifndef QV_TESTING_FFMPEG_RTP_H_
#define QV_TESTING_FFMPEG_RTP_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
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

}  // namespace qv_testing

#endif  // QV_TESTING_FFMPEG_RTP_H_
