// What both media-stream step programs send: RTP whose sequence goes on
// across the framework's runs (a standard SRTP receiver refuses a number it
// has seen), in datagrams of one room and client, between two sockets on the
// loopback.
#ifndef BENCH_MOX_STREAM_BENCH_PACKET_H_
#define BENCH_MOX_STREAM_BENCH_PACKET_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace mox_stream_bench {

inline constexpr uint32_t kRoom = 77;
inline constexpr uint32_t kClient = 9;
inline constexpr char kSecret[] = "WbTBosdVUZqEb6Htqhn+m3z7wUh4RJVR8nE15GbN";
// Room behind a packet for the tag (libsrtp2's largest trailer).
inline constexpr size_t kTrailerRoom = 144;

// Each row its own SSRC: a standard receiver estimates the packet index from
// the sequence, which must not jump between one row and the next.
inline std::vector<uint8_t> MakeRtp(size_t size, uint32_t ssrc) {
  std::vector<uint8_t> rtp(size + kTrailerRoom);
  for (size_t i = 12; i < size; ++i) rtp[i] = static_cast<uint8_t>(i * 3);
  rtp[0] = 0x80;
  rtp[1] = 96;
  for (int b = 0; b < 4; ++b) rtp[8 + b] = static_cast<uint8_t>(ssrc >> (24 - 8 * b));
  return rtp;
}

inline void NextSequence(std::vector<uint8_t>& rtp, uint32_t ssrc) {
  static std::map<uint32_t, uint32_t> next;
  const uint32_t seq = next[ssrc]++;
  rtp[2] = static_cast<uint8_t>(seq >> 8);
  rtp[3] = static_cast<uint8_t>(seq);
}

// A non-blocking UDP socket on 127.0.0.1 at `port` (0: any); -1 on failure.
inline int BoundSocket(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Until `arrived()` or a second without a datagram: loopback delivery can
// lag behind sendto on a loaded machine, so the last packet of a run may come
// after the run.
template <class Arrived, class Read>
bool Settle(int fd, Arrived arrived, Read read) {
  while (!arrived()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return false;
    read();
  }
  return true;
}

}  // namespace mox_stream_bench

#endif  // BENCH_MOX_STREAM_BENCH_PACKET_H_
