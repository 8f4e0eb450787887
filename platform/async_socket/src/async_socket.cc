/*
 * Runs IPv4 TCP sockets without blocking the caller, giving each one a detached thread that waits
 * in poll. Public methods change shared state under the mutex and write a byte to the wake pipe;
 * the loop rereads that state before every wait and does the accepting, receiving and sending.
 * Results go to the delegate queue through Tell. A socket starts listening or connecting once in
 * its life, while reads and writes may be queued before that and are served once it is connected.
 * Once the thread runs, only the thread closes the descriptor, so poll never waits on a number
 * that has been reused.
 */
#include "platform/async_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/host_clock.h"

namespace platform {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Turns a timeout into an absolute host-clock time. Zero or a negative timeout gives INT64_MAX,
// which the loop treats as no deadline; 2.5 gives now plus 2,500,000,000 ns.
int64_t Deadline(double timeout_s) {
  return timeout_s > 0 ? HostTimeNs() + static_cast<int64_t>(timeout_s * 1e9) : INT64_MAX;
}

bool ParseV4(const std::string& host, in_addr* out) {
  return inet_pton(AF_INET, host.c_str(), out) == 1;
}

}  // namespace

struct AsyncSocket::Impl : std::enable_shared_from_this<AsyncSocket::Impl> {
  enum class Mode { kIdle, kListening, kConnecting, kConnected, kClosed };

  std::weak_ptr<AsyncSocketDelegate> delegate;
  std::shared_ptr<DispatchQueue> queue;
  std::weak_ptr<AsyncSocket> owner;

  std::mutex mutex;  // everything below
  // Goes from kIdle to kListening, or to kConnecting and then kConnected, and ends in kClosed,
  // which nothing leaves. Accepted sockets begin in kConnected.
  Mode mode = Mode::kIdle;
  int fd = -1;
  int wake[2] = {-1, -1};
  bool disconnect_asked = false;
  int64_t connect_deadline = INT64_MAX;
  std::string host;
  uint16_t port = 0;
  struct Read {
    int64_t deadline;
    long tag;
  };
  struct Write {
    std::vector<uint8_t> bytes;
    // Bytes of this write already sent; the next send starts at this offset.
    size_t done;
    int64_t deadline;
    long tag;
  };
  std::deque<Read> reads;
  std::deque<Write> writes;
  bool thread_started = false;

  ~Impl() {
    if (fd >= 0) close(fd);
    if (wake[0] >= 0) close(wake[0]);
    if (wake[1] >= 0) close(wake[1]);
  }

  bool MakeWake() { return pipe2(wake, O_NONBLOCK | O_CLOEXEC) == 0; }

  // Gets the loop out of poll so that it sees changed state. The result of write can be ignored:
  // if the pipe is full, it is already readable and the loop will wake anyway. Before the pipe
  // exists this does nothing, and the loop finds the queued work on its first pass.
  void Wake() {
    const char b = 1;
    if (wake[1] >= 0) (void)!write(wake[1], &b, 1);
  }

  // Runs `call` with the delegate and the owning socket on the delegate queue.
  template <class F>
  void Tell(F call) {
    // The weak pointers are locked when the task runs, not when it is posted, so a callback still
    // waiting when the delegate or the socket goes away is dropped.
    queue->Async([d = delegate, o = owner, call = std::move(call)] {
      auto del = d.lock();
      auto sock = o.lock();
      if (del && sock) call(del.get(), sock.get());
    });
  }

  // The thread holds a shared_ptr to this Impl, which keeps the state alive after the AsyncSocket
  // is gone and until Loop returns. The Impl must therefore already be owned by a shared_ptr.
  void StartThread() {
    thread_started = true;
    std::thread([self = shared_from_this()] { self->Loop(); }).detach();
  }

  // Under the mutex: closes and reports once.
  void CloseLocked(const std::string& error) {
    // The kClosed test keeps the disconnect report to one per socket, whichever path closes first.
    // Reads and writes still queued are dropped without callbacks of their own.
    if (mode == Mode::kClosed) return;
    mode = Mode::kClosed;
    if (fd >= 0) {
      shutdown(fd, SHUT_RDWR);
      close(fd);
      fd = -1;
    }
    reads.clear();
    writes.clear();
    Tell([error](AsyncSocketDelegate* d, AsyncSocket* s) { d->socketDidDisconnect(s, error); });
  }

  void Loop() {
    for (;;) {
      pollfd fds[2] = {{wake[0], POLLIN, 0}, {-1, 0, 0}};
      int64_t deadline = INT64_MAX;
      {
        std::lock_guard<std::mutex> l(mutex);
        // The request is carried out here, on the loop's own thread and before the descriptor goes
        // to poll again. The return that follows ends the thread.
        if (disconnect_asked) CloseLocked("");
        if (mode == Mode::kClosed) return;
        fds[1].fd = fd;
        if (mode == Mode::kListening) fds[1].events = POLLIN;
        if (mode == Mode::kConnecting) {
          fds[1].events = POLLOUT;
          deadline = connect_deadline;
        }
        if (mode == Mode::kConnected) {
          if (!reads.empty()) {
            fds[1].events |= POLLIN;
            // Only the front of each queue is timed. A later request with a shorter timeout is not
            // checked until it reaches the front.
            deadline = std::min(deadline, reads.front().deadline);
          }
          if (!writes.empty()) {
            fds[1].events |= POLLOUT;
            deadline = std::min(deadline, writes.front().deadline);
          }
        }
      }
      int wait_ms = -1;
      if (deadline != INT64_MAX) {
        const int64_t left = deadline - HostTimeNs();
        // Adding 1 after the division rounds up, so poll does not return just short of the
        // deadline and spin: 1.5 ms left waits 2 ms. The cap of 60000 ms keeps the value within
        // int; a longer deadline simply takes several passes.
        wait_ms = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left / 1'000'000 + 1, 60000));
      }
      const int r = poll(fds, 2, wait_ms);
      if (r < 0 && errno != EINTR) {
        std::lock_guard<std::mutex> l(mutex);
        CloseLocked(strerror(errno));
        return;
      }
      if (fds[0].revents != 0) {
        char buf[64];
        while (read(wake[0], buf, sizeof buf) > 0) {
        }
      }
      std::lock_guard<std::mutex> l(mutex);
      // The mutex was free during poll, so a disconnect may have been asked for meanwhile. Going
      // back to the top lets the check there close the socket.
      if (disconnect_asked || mode == Mode::kClosed) continue;
      const short ev = fds[1].revents;
      const int64_t now = HostTimeNs();
      if (mode == Mode::kListening) {
        if (ev & POLLIN) Accept();
        continue;
      }
      if (mode == Mode::kConnecting) {
        // A non-blocking connect signals its end through poll, and SO_ERROR then tells success (0)
        // from failure. The deadline is looked at only when there was no such event, so a connect
        // that finishes just in time still counts.
        if (ev & (POLLOUT | POLLERR | POLLHUP)) {
          int err = 0;
          socklen_t len = sizeof err;
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) {
            CloseLocked(strerror(err));
          } else {
            mode = Mode::kConnected;
            Tell([h = host, p = port](AsyncSocketDelegate* d, AsyncSocket* s) {
              d->socketDidConnectToHost(s, h, p);
            });
          }
        } else if (now >= connect_deadline) {
          CloseLocked("connect timed out");
        }
        continue;
      }
      if (ev & POLLIN && !reads.empty()) {
        std::vector<uint8_t> data(kReadChunk);
        // One receive completes one queued read with whatever has arrived, from 1 byte up to
        // kReadChunk; it does not wait to fill the buffer. With EAGAIN or EINTR the read stays at
        // the front for the next pass.
        const ssize_t n = recv(fd, data.data(), data.size(), MSG_DONTWAIT);
        if (n > 0) {
          data.resize(static_cast<size_t>(n));
          const long tag = reads.front().tag;
          reads.pop_front();
          Tell([data = std::move(data), tag](AsyncSocketDelegate* d, AsyncSocket* s) {
            d->socketDidReadData(s, data, tag);
          });
        } else if (n == 0) {
          // A result of 0 is the peer's end of stream. The delegate is told of that first and of
          // the disconnect second, and writes still queued are dropped.
          Tell([](AsyncSocketDelegate* d, AsyncSocket* s) { d->socketDidCloseReadStream(s); });
          CloseLocked("closed by the peer");
          continue;
        } else if (errno != EAGAIN && errno != EINTR) {
          CloseLocked(strerror(errno));
          continue;
        }
      } else if ((ev & (POLLHUP | POLLERR)) && reads.empty() && writes.empty()) {
        CloseLocked("connection lost");
        continue;
      }
      while (!writes.empty() && (ev & POLLOUT)) {
        Write& w = writes.front();
        const ssize_t n =
            send(fd, w.bytes.data() + w.done, w.bytes.size() - w.done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
          if (errno != EAGAIN && errno != EINTR) CloseLocked(strerror(errno));
          // Leaving the loop at once matters after CloseLocked, because it has cleared the queue
          // that w refers into.
          break;
        }
        w.done += static_cast<size_t>(n);
        // A short send means the kernel buffer is full, so the rest waits for the next POLLOUT. Of
        // 100,000 bytes with 60,000 taken, done is 60,000 and the write stays at the front. The
        // delegate hears of a write once the kernel has all of it, not when the peer does.
        if (w.done < w.bytes.size()) break;
        const long tag = w.tag;
        writes.pop_front();
        Tell([tag](AsyncSocketDelegate* d, AsyncSocket* s) {
          d->socketDidWriteDataWithTag(s, tag);
        });
      }
      // The send loop may have closed the socket, in which case there is nothing left to time out.
      if (mode != Mode::kConnected) continue;
      if ((!reads.empty() && now >= reads.front().deadline) ||
          (!writes.empty() && now >= writes.front().deadline)) {
        CloseLocked("timed out");
      }
    }
  }

  // Under the mutex.
  void Accept() {
    const int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // A failed accept leaves the listener running. One connection is taken per pass; others still
    // waiting make poll return again.
    if (c < 0) return;
    const int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::shared_ptr<AsyncSocket> s(new AsyncSocket());
    auto impl = std::make_shared<Impl>();
    impl->delegate = delegate;
    impl->queue = queue;
    impl->owner = s;
    impl->fd = c;
    impl->mode = Mode::kConnected;
    // On failure the new Impl is released here and its destructor closes the accepted descriptor.
    // The AsyncSocket then has no impl_, which its destructor allows for.
    if (!impl->MakeWake()) return;
    s->impl_ = impl;
    impl->StartThread();
    // The lambda's shared_ptr keeps the new socket alive until the delegate has been called. A
    // delegate that stores no copy lets it be destroyed, which closes the connection.
    Tell([s](AsyncSocketDelegate* d, AsyncSocket* listener) {
      d->socketDidAcceptNewSocket(listener, s);
    });
  }
};

std::shared_ptr<AsyncSocket> AsyncSocket::Create(std::weak_ptr<AsyncSocketDelegate> delegate,
                                                 std::shared_ptr<DispatchQueue> delegate_queue) {
  std::shared_ptr<AsyncSocket> s(new AsyncSocket());
  s->impl_ = std::make_shared<Impl>();
  s->impl_->delegate = std::move(delegate);
  s->impl_->queue = std::move(delegate_queue);
  s->impl_->owner = s;
  return s;
}

// Hands the closing over to the thread when there is one. The delegate gets no disconnect callback
// from this, since Tell can no longer lock the owner.
AsyncSocket::~AsyncSocket() {
  if (impl_) {
    std::lock_guard<std::mutex> l(impl_->mutex);
    impl_->disconnect_asked = true;
    if (!impl_->thread_started && impl_->fd >= 0) {
      close(impl_->fd);
      impl_->fd = -1;
    }
    impl_->Wake();
  }
}

bool AsyncSocket::AcceptOnInterface(const std::string& interface, uint16_t port,
                                    std::string* error) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (impl_->mode != Impl::Mode::kIdle) return fail("socket already in use");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!interface.empty() && !ParseV4(interface, &a.sin_addr)) return fail("bad interface");
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(strerror(errno));
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    // The error text is taken before close, which may change errno.
    const std::string why = strerror(errno);
    close(fd);
    return fail(why);
  }
  // The pipe is made after the other steps that can fail, so a failed attempt leaves the socket in
  // kIdle without a pipe and the caller may try again.
  if (!impl_->MakeWake()) {
    close(fd);
    return fail("no wake-up pipe");
  }
  impl_->fd = fd;
  impl_->mode = Impl::Mode::kListening;
  impl_->StartThread();
  return true;
}

bool AsyncSocket::ConnectToHost(const std::string& host, uint16_t port, double timeout_s,
                                std::string* error) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (impl_->mode != Impl::Mode::kIdle) return fail("socket already in use");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (!ParseV4(host, &a.sin_addr)) return fail("bad host " + host);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(strerror(errno));
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // EINPROGRESS is the normal answer of a non-blocking connect. An immediate success takes the
  // same route: the loop sees POLLOUT and reports the connection.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    const std::string why = strerror(errno);
    close(fd);
    return fail(why);
  }
  if (!impl_->MakeWake()) {
    close(fd);
    return fail("no wake-up pipe");
  }
  impl_->fd = fd;
  impl_->host = host;
  impl_->port = port;
  impl_->mode = Impl::Mode::kConnecting;
  impl_->connect_deadline = Deadline(timeout_s);
  impl_->StartThread();
  return true;
}

void AsyncSocket::ReadData(double timeout_s, long tag) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  if (impl_->mode == Impl::Mode::kClosed) return;
  impl_->reads.push_back({Deadline(timeout_s), tag});
  impl_->Wake();
}

void AsyncSocket::WriteData(std::vector<uint8_t> data, double timeout_s, long tag) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  if (impl_->mode == Impl::Mode::kClosed) return;
  impl_->writes.push_back({std::move(data), 0, Deadline(timeout_s), tag});
  impl_->Wake();
}

// Without a thread the close and its report happen here, and the socket cannot be started
// afterwards. Otherwise the loop does both after waking.
void AsyncSocket::Disconnect() {
  std::lock_guard<std::mutex> l(impl_->mutex);
  impl_->disconnect_asked = true;
  if (!impl_->thread_started) {
    impl_->CloseLocked("");
    return;
  }
  impl_->Wake();
}

// Asks the kernel, so after listening on port 0 it gives the port that was picked. Returns 0 when
// there is no open descriptor.
uint16_t AsyncSocket::LocalPort() const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (impl_->fd < 0 || getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return 0;
  }
  return ntohs(a.sin_port);
}

bool AsyncSocket::IsConnected() const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->mode == Impl::Mode::kConnected;
}

}  // namespace platform
