// Port numbers for a test that lets go of a port and has it bound again (a
// service restarted on its ports, a port handed to a program it starts). The
// kernel gives every program on the host ports from the ephemeral range
// (/proc/sys/net/ipv4/ip_local_port_range) for sockets bound to port 0 and for
// connections, so one of those released can be taken before it is bound again.
// The numbers drawn here lie outside that range: only a program asking for that
// very number can take one.
//
//   qv_testing::PortDraw ports;
//   config.relay_port = ports.Next();  // bind it; on EADDRINUSE draw again
#ifndef QV_TESTING_PORTS_H_
#define QV_TESTING_PORTS_H_

#include <stdint.h>

#include <fstream>
#include <random>

namespace qv_testing {

class PortDraw {
 public:
  PortDraw() : random_(std::random_device{}()) {
    unsigned low = 0, high = 0;
    if (std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high && low <= high &&
        high <= 65535) {
      low_ = low;
      high_ = high;
    }
    below_ = low_ > kFirst ? low_ - kFirst : 0;
    above_ = high_ < 65535 ? 65535 - high_ : 0;
  }

  // A port from 1024 on outside the ephemeral range, free or not: the caller
  // binds it and draws again when it is taken. 0 when the range leaves none.
  uint16_t Next() {
    if (below_ + above_ == 0) return 0;
    const unsigned n = std::uniform_int_distribution<unsigned>(0, below_ + above_ - 1)(random_);
    return static_cast<uint16_t>(n < below_ ? kFirst + n : high_ + 1 + (n - below_));
  }

 private:
  static constexpr unsigned kFirst = 1024;
  // What Linux uses when the file cannot be read.
  unsigned low_ = 32768;
  unsigned high_ = 60999;
  unsigned below_ = 0;  // kFirst .. low_ - 1
  unsigned above_ = 0;  // high_ + 1 .. 65535
  std::mt19937 random_;
};

}  // namespace qv_testing

#endif  // QV_TESTING_PORTS_H_
