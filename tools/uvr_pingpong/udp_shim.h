// UDP on 127.0.0.1 for the reliable-UDP tools, tests and benches: an endpoint
// that feeds every received datagram to a handler on its own thread, and a
// seeded shim that joins two endpoints and loses, reorders and duplicates
// datagrams on the way.
#ifndef TOOLS_UVR_PINGPONG_UDP_SHIM_H_
#define TOOLS_UVR_PINGPONG_UDP_SHIM_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace uvr_tools {

class UdpSocket {
 public:
  // Bound to 127.0.0.1 on a port the system picks; fd() < 0 on failure.
  UdpSocket();
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  void send_to(uint16_t port, const void* data, size_t size) const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Receives on its socket until destroyed; the handler runs on that thread.
class UdpEndpoint {
 public:
  using Handler = std::function<void(const uint8_t* data, size_t size)>;
  explicit UdpEndpoint(Handler handler);
  ~UdpEndpoint();

  uint16_t port() const { return socket_.port(); }
  void send_to(uint16_t port, const void* data, size_t size) const {
    socket_.send_to(port, data, size);
  }

 private:
  void run();
  UdpSocket socket_;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct ShimConfig {
  double loss = 0;     // each datagram lost with this probability
  double reorder = 0;  // held back behind the next datagram of its direction
  double dup = 0;      // sent twice
  uint64_t seed = 1;
};

// side_a() is the port endpoint A sends to; what arrives there goes to A's
// peer port b_port, and the other way round.
class LossShim {
 public:
  LossShim(const ShimConfig& config, uint16_t a_port, uint16_t b_port);
  ~LossShim();

  uint16_t side_a() const { return a_side_.port(); }
  uint16_t side_b() const { return b_side_.port(); }
  uint64_t forwarded() const { return forwarded_; }
  uint64_t dropped() const { return dropped_; }
  // CPU time of the shim's own thread, to leave it out of a peer's figures.
  double cpu_seconds() const { return cpu_ns_.load() / 1e9; }

 private:
  struct Direction {
    const UdpSocket* out;
    uint16_t to;
    std::vector<uint8_t> held;
    bool holding = false;
    int held_passes = 0;
  };
  void run();
  void pass(Direction& d, const uint8_t* data, size_t size);
  void send(Direction& d, const uint8_t* data, size_t size);

  ShimConfig config_;
  UdpSocket a_side_, b_side_;
  Direction to_b_, to_a_;
  std::mt19937_64 rng_;
  std::atomic<uint64_t> forwarded_{0}, dropped_{0};
  std::atomic<int64_t> cpu_ns_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The bytes of message `seed` of n bytes, the same in every program of the
// transport's tests (the Go peer has the same generator).
std::vector<uint8_t> pattern(size_t n, uint32_t seed);

}  // namespace uvr_tools

#endif  // TOOLS_UVR_PINGPONG_UDP_SHIM_H_
