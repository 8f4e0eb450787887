// Port numbers for a program that lets go of a port and has it bound again (a
// service restarted on its ports, a port handed to a program it starts). The
// kernel gives every program on the host ports from the ephemeral range
// (/proc/sys/net/ipv4/ip_local_port_range) for sockets bound to port 0 and for
// connections, so one of those released can be taken before it is bound again.
// The numbers drawn here lie outside that range: only a program asking for that
// very number can take one. A range that covers every port from 1024 on leaves
// none: the caller then takes the kernel's port.
//
//   qv::tools::PortDraw ports;
//   config.relay_port = ports.Next();  // bind it; on EADDRINUSE draw again
#ifndef QV_TOOLS_COMMON_PORT_DRAW_H_
#define QV_TOOLS_COMMON_PORT_DRAW_H_

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <utility>

namespace qv::tools {

class PortDraw {
 public:
  // Lowest and highest port of the ephemeral range.
  using Range = std::pair<unsigned, unsigned>;

  // The kernel's range; what Linux uses when the file cannot be read.
  static Range KernelRange() {
    unsigned low = 0, high = 0;
    if (std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high) return {low, high};
    return {32768, 60999};
  }

  PortDraw() : PortDraw(KernelRange()) {}
  explicit PortDraw(Range ephemeral) : random_(std::random_device{}()) {
    if (ephemeral.first <= ephemeral.second && ephemeral.second <= 65535) {
      // A range wholly or partly below kFirst only narrows what lies above it.
      low_ = std::max(ephemeral.first, kFirst);
      high_ = std::max(ephemeral.second, kFirst - 1);
    }
  }

  // A port from 1024 on outside the ephemeral range, free or not: the caller
  // binds it and draws again when it is taken. 0 when the range leaves none.
  uint16_t Next() {
    return Draw({kFirst, low_ > kFirst ? low_ - kFirst : 0}, {high_ + 1, 65535 - high_}, 1);
  }

  // An even port whose successor lies outside the range too (RTP and RTCP).
  // Above the range the first is high_ + 1 rounded up to even, so that no
  // number at the range's end pairs with one inside it. 0 when none is left.
  uint16_t NextEven() {
    const unsigned lower = low_ > kFirst ? (low_ - kFirst) / 2 : 0;
    const unsigned upper_first = (high_ + 2) & ~1u;
    const unsigned upper = upper_first <= 65534 ? (65534 - upper_first) / 2 + 1 : 0;
    return Draw({kFirst, lower}, {upper_first, upper}, 2);
  }

 private:
  static constexpr unsigned kFirst = 1024;

  struct Band {
    unsigned first;
    unsigned count;
  };

  uint16_t Draw(Band lower, Band upper, unsigned step) {
    if (lower.count + upper.count == 0) return 0;
    const unsigned n =
        std::uniform_int_distribution<unsigned>(0, lower.count + upper.count - 1)(random_);
    return static_cast<uint16_t>(n < lower.count ? lower.first + step * n
                                                 : upper.first + step * (n - lower.count));
  }

  unsigned low_ = 32768;
  unsigned high_ = 60999;
  std::mt19937 random_;
};

// A drawn port that a TCP socket on the loopback could bind just now, for a listener that
// another program opens; 0 when none of `attempts` draws was free.
inline uint16_t FreeLoopbackTcpPort(PortDraw& draw, int attempts = 50) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const uint16_t port = draw.Next();
    if (port == 0) return 0;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

}  // namespace qv::tools

#endif  // QV_TOOLS_COMMON_PORT_DRAW_H_
