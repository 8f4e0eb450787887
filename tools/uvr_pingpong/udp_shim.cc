/*
 * Moves datagrams between loopback UDP sockets, with one polling thread per object. An endpoint
 * hands what it reads to its handler; the shim reads both of its sockets on one thread, decides in
 * pass() whether a datagram is dropped, held or doubled, and sends it out of the opposite socket.
 * Once started, that thread alone touches the random generator and the held datagrams, so they
 * need no lock. The destructors set a stop flag and join, and the poll timeouts keep that wait
 * short.
 */
#include "tools/uvr_pingpong/udp_shim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace uvr_tools {

UdpSocket::UdpSocket() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  const int buf = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
  // The port is left at 0 for the system to choose, so the real number is known only from
  // getsockname after the bind.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpSocket::send_to(uint16_t port, const void* data, size_t size) const {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  (void)::sendto(fd_, data, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

UdpEndpoint::UdpEndpoint(Handler handler)
    : handler_(std::move(handler)), thread_([this] { run(); }) {}

UdpEndpoint::~UdpEndpoint() {
  stop_ = true;
  thread_.join();
}

void UdpEndpoint::run() {
  std::vector<uint8_t> buf(65536);
  pollfd p{socket_.fd(), POLLIN, 0};
  while (!stop_) {
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(socket_.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) handler_(buf.data(), static_cast<size_t>(n));
  }
}

LossShim::LossShim(const ShimConfig& config, uint16_t a_port, uint16_t b_port)
    : config_(config), rng_(config.seed) {
  to_b_.out = &b_side_;
  to_b_.to = b_port;
  to_a_.out = &a_side_;
  to_a_.to = a_port;
  thread_ = std::thread([this] { run(); });
}

LossShim::~LossShim() {
  stop_ = true;
  thread_.join();
}

void LossShim::send(Direction& d, const uint8_t* data, size_t size) {
  d.out->send_to(d.to, data, size);
  ++forwarded_;
}

void LossShim::pass(Direction& d, const uint8_t* data, size_t size) {
  std::uniform_real_distribution<double> u(0, 1);
  if (u(rng_) < config_.loss) {
    ++dropped_;
    return;
  }
  const bool dup = u(rng_) < config_.dup;
  // At most one datagram is held per direction. While one waits, the next goes straight out and
  // the held one follows it, so 1, 2 leaves as 2, 1.
  if (!d.holding && u(rng_) < config_.reorder) {
    d.held.assign(data, data + size);
    d.holding = true;
    d.held_passes = 0;
    return;
  }
  send(d, data, size);
  if (dup) send(d, data, size);
  if (d.holding) {
    send(d, d.held.data(), d.held.size());
    d.holding = false;
  }
}

void LossShim::run() {
  std::vector<uint8_t> buf(65536);
  pollfd p[2] = {{a_side_.fd(), POLLIN, 0}, {b_side_.fd(), POLLIN, 0}};
  // Index i pairs a socket with its direction: what arrives on a_side_ leaves through b_side_.
  Direction* dirs[2] = {&to_b_, &to_a_};
  while (!stop_) {
    const int ready = ::poll(p, 2, 5);
    for (int i = 0; i < 2; ++i) {
      if (ready > 0 && (p[i].revents & POLLIN)) {
        ssize_t n;
        while ((n = ::recv(p[i].fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0) {
          pass(*dirs[i], buf.data(), static_cast<size_t>(n));
        }
      }
      // A held datagram with nothing behind it goes out a little later.
      Direction& d = *dirs[i];
      // The pass that stored the datagram counts too, so a lone one leaves on the third check,
      // about 10 ms later when both sockets are idle.
      if (d.holding && ++d.held_passes > 2) {
        send(d, d.held.data(), d.held.size());
        d.holding = false;
      }
    }
    timespec ts;
    // This clock covers only the calling thread, so the shim has to publish its own figure.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    cpu_ns_ = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat quickly; seed 0 gives
    // 65 first.
    v = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

}  // namespace uvr_tools
