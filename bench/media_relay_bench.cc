// The test peer's media relay beside a plain recvfrom/sendto forward loop on
// the same datagrams over 127.0.0.1: a send stream's 1200-byte RTP datagrams
// go to one receive stream of its room. Each pass sends a burst of 64 to the
// forwarder's socket, lets the forwarder drain and hand them on, and drains
// the receiver, all on the benchmark's thread: its CPU time per datagram
// covers the three (wall time on a loaded machine mostly measures waiting
// for a core).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "tests/mox_peer/media_relay.h"

namespace {

constexpr size_t kDatagram = 1200;
constexpr int kBurst = 64;
constexpr uint32_t kRoom = 7, kSender = 101, kReceiver = 102;

int Bound(sockaddr_in* addr) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(a);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  *addr = a;
  return fd;
}

std::string Head(uint32_t client, int command, int role) {
  std::string d(9, '\0');
  const uint32_t r = htonl(kRoom), c = htonl(client);
  memcpy(&d[0], &r, 4);
  memcpy(&d[4], &c, 4);
  d[8] = static_cast<char>(command << 5 | role << 3);
  return d;
}

struct Sockets {
  Sockets() {
    sender = Bound(&sender_address);
    forwarder = Bound(&forwarder_address);
    receiver = Bound(&receiver_address);
  }
  ~Sockets() {
    close(sender);
    close(forwarder);
    close(receiver);
  }
  int sender, forwarder, receiver;
  sockaddr_in sender_address{}, forwarder_address{}, receiver_address{};
};

// One burst through `forward` (which drains the forwarder's socket); false
// when a datagram went missing.
bool Burst(Sockets& s, const std::string& datagram, const std::function<void()>& forward) {
  for (int i = 0; i < kBurst; ++i) {
    sendto(s.sender, datagram.data(), datagram.size(), 0,
           reinterpret_cast<const sockaddr*>(&s.forwarder_address), sizeof(s.forwarder_address));
  }
  forward();
  char buffer[2048];
  int received = 0;
  while (recv(s.receiver, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) ++received;
  return received == kBurst;
}

void BM_PlainForward(benchmark::State& state) {
  Sockets s;
  const std::string datagram = Head(kSender, 1, 1) + std::string(kDatagram - 9, 'r');
  char buffer[2048];
  int64_t missing = 0;
  for (auto _ : state) {
    missing += !Burst(s, datagram, [&] {
      for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t n = recvfrom(s.forwarder, buffer, sizeof(buffer), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) break;
        sendto(s.forwarder, buffer, static_cast<size_t>(n), 0,
               reinterpret_cast<const sockaddr*>(&s.receiver_address), sizeof(s.receiver_address));
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.counters["missing_bursts"] = static_cast<double>(missing);
}
BENCHMARK(BM_PlainForward);

void BM_RelayForward(benchmark::State& state) {
  Sockets s;
  mox_peer::MediaRelay relay(mox_peer::RelayOptions{});
  const mox_peer::MediaRelay::Send send = [&](const sockaddr_in& to, const uint8_t* data,
                                              size_t length) {
    sendto(s.forwarder, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  };
  char buffer[2048];
  auto drain = [&] {
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      const ssize_t n = recvfrom(s.forwarder, buffer, sizeof(buffer), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) break;
      const uint64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
      relay.Handle(from, reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(n), now_ms,
                   send);
    }
  };
  // The two streams register; their echoes are taken off.
  for (const auto& [fd, nat] : {std::pair{s.sender, Head(kSender, 0, 1) + "stun"},
                                std::pair{s.receiver, Head(kReceiver, 0, 0) + "stun"}}) {
    sendto(fd, nat.data(), nat.size(), 0, reinterpret_cast<const sockaddr*>(&s.forwarder_address),
           sizeof(s.forwarder_address));
    drain();
    recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
  }
  const std::string datagram = Head(kSender, 1, 1) + std::string(kDatagram - 9, 'r');
  int64_t missing = 0;
  for (auto _ : state) missing += !Burst(s, datagram, drain);
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.counters["missing_bursts"] = static_cast<double>(missing);
  if (relay.stats().relayed == 0) state.SkipWithError("the relay relayed nothing");
}
BENCHMARK(BM_RelayForward);

}  // namespace

BENCHMARK_MAIN();
