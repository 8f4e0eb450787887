// The UDP link's receive loop (readiness check of at most 2 ms, a drain of up
// to 100 datagrams, the callback) beside a recvmmsg batch loop over epoll on
// the same 1300-byte datagrams from a paced sender on 127.0.0.1. Counters:
// receiver CPU per datagram and the datagrams lost at each rate (the highest
// rate without losses is the sustained one).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_handle_base.h"
#include "libmox/src/mox_udp_net.h"

namespace {

constexpr size_t kDatagram = 1300;
// At 20000 per second one run of 4000 lasts 200 ms, at 400000 per second 10 ms.
constexpr int kCount = 4000;
constexpr int kBatch = 64;

// CPU time of the calling thread alone, so the sender thread's work and the time spent blocked in
// a wait stay out of the figure.
double ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// Binds to port 0, so the kernel picks a free port; getsockname then writes it into `a`, and the
// caller gets the address in network byte order.
int Bound(sockaddr_in* addr) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(a);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  *addr = a;
  return fd;
}

// Sends kCount datagrams to `to` at `rate` per second.
void Send(int fd, const sockaddr_in& to, int rate, std::atomic<bool>* done) {
  char payload[kDatagram] = {};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCount; ++i) {
    // Each deadline counts from the start, not from the previous send, so a late wakeup is made up
    // by sending at once and the average rate holds. The LL matters: 1000000000 * i passes 32 bits
    // at i = 3.
    std::this_thread::sleep_until(start + std::chrono::nanoseconds(1000000000LL * i / rate));
    sendto(fd, payload, sizeof(payload), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  done->store(true);
}

class Owner : public CMoxHandleBase {
 public:
  Owner() : CMoxHandleBase(nullptr, nullptr) {}
  void Init() override {}
  void Fini() override {}
  void EventNotify(EnNotifyType, int32_t) override {}
  // The link takes a plain function, so the object comes back as the base pointer; the cast holds
  // because the link here is given an Owner.
  static int32_t Count(const char*, int32_t length, CMoxHandleBase* owner) {
    auto* self = static_cast<Owner*>(owner);
    ++self->received;
    self->bytes += static_cast<uint64_t>(length);
    return 0;
  }
  int received = 0;
  uint64_t bytes = 0;
};

void Report(benchmark::State& state, double cpu_ns, int received) {
  state.counters["cpu_ns_per_dgram"] = received > 0 ? cpu_ns / received : 0;
  // The caller passes a mean cut to a whole number: 11999 received over 3 runs gives 3999, so a
  // single lost datagram already shows as 1.
  state.counters["lost"] = kCount - received;
}

void BM_MoxUdpLink(benchmark::State& state) {
  CMoxGoldInfo::Instance().SetRouteProbe("127.0.0.1", "::1");
  const int rate = static_cast<int>(state.range(0));
  double cpu = 0;
  int received = 0;
  for (auto _ : state) {
    sockaddr_in sender_addr{};
    const int sender = Bound(&sender_addr);
    Owner owner;
    // The sender's socket is bound first because the link needs its port as the remote end, the
    // source its datagrams will carry.
    CMoxUdpNet link("127.0.0.1", ntohs(sender_addr.sin_port), &Owner::Count, &owner);
    if (!link.Init()) {
      state.SkipWithError("link did not open");
      break;
    }
    // The first send binds the link's socket to a port.
    link.SendMsg("x", 1);
    sockaddr_in to{};
    socklen_t length = sizeof(to);
    getsockname(link.Socket(), reinterpret_cast<sockaddr*>(&to), &length);
    // Only the port is needed from getsockname; the socket may be bound to the wildcard address,
    // so the destination is set to loopback.
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::atomic<bool> done{false};
    std::thread sending(Send, sender, to, rate, &done);
    const double start = ThreadCpuNs();
    while (owner.received < kCount) {
      const int before = owner.received;
      // Read before the check, not after: otherwise the last datagrams could arrive between an
      // empty check and the flag, and would be counted as lost.
      const bool sent_all = done.load();
      link.CheckNetEvent();
      // Nothing more after the last send: the rest were lost.
      if (sent_all && owner.received == before) break;
    }
    cpu += ThreadCpuNs() - start;
    received += owner.received;
    // The thread still uses `sender` and `done`, so it must end before the socket closes and the
    // flag leaves scope.
    sending.join();
    close(sender);
  }
  Report(state, cpu / std::max<int64_t>(1, state.iterations()),
         static_cast<int>(received / state.iterations()));
}

void BM_RecvmmsgLoop(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  double cpu = 0;
  int received = 0;
  for (auto _ : state) {
    sockaddr_in sender_addr{}, to{};
    const int sender = Bound(&sender_addr);
    const int fd = Bound(&to);
    const int buffer_bytes = 10 * 1024 * 1024;
    // Linux caps the request at net.core.rmem_max, so the rate reached without losses depends on
    // that setting too.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof(buffer_bytes));
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    static char buffers[kBatch][2049];
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_in from[kBatch];
    int got = 0;
    uint64_t bytes = 0;
    std::atomic<bool> done{false};
    std::thread sending(Send, sender, to, rate, &done);
    const double start = ThreadCpuNs();
    while (got < kCount) {
      const bool sent_all = done.load();
      epoll_event ready[10];
      const int n = epoll_wait(ep, ready, 10, 2);
      if (n <= 0) {
        if (sent_all) break;
        continue;
      }
      // Rebuilt for each batch, since recvmmsg overwrites fields such as msg_namelen with its
      // results.
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {buffers[i], 2048};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
      }
      // The socket itself is blocking: without MSG_DONTWAIT the call would wait for 64 datagrams,
      // and 4000 leaves a last batch of 32. A failure returns -1 and the loop below does nothing.
      const int m = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
      for (int i = 0; i < m; ++i) {
        // The same sender check and callback work as the link's.
        if (from[i].sin_port == sender_addr.sin_port) {
          ++got;
          bytes += msgs[i].msg_len;
          benchmark::DoNotOptimize(bytes);
        }
      }
    }
    cpu += ThreadCpuNs() - start;
    received += got;
    sending.join();
    close(ep);
    close(fd);
    close(sender);
  }
  Report(state, cpu / std::max<int64_t>(1, state.iterations()),
         static_cast<int>(received / state.iterations()));
}

}  // namespace

// One iteration is a whole paced run, so the count is fixed at three.
BENCHMARK(BM_MoxUdpLink)
    ->Arg(20000)
    ->Arg(100000)
    ->Arg(200000)
    ->Arg(400000)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_RecvmmsgLoop)
    ->Arg(20000)
    ->Arg(100000)
    ->Arg(200000)
    ->Arg(400000)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_MAIN();
