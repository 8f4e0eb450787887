/*
 * Runs a background loop that sleeps in the poller, then runs posted functions and due timers, and
 * sleeps again for as long as the timers allow. Other threads cut the sleep short by writing a
 * byte to a loopback TCP connection whose read end the poller watches. running_ is the wish to
 * keep looping and looping_ tells that a loop exists, so after a stop the first drops at once and
 * the second only when the loop ends. Work must be queued before the wake-up, or the loop could go
 * back to sleep without it.
 */
#include "libuvr/src/uvr_thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libuvr/src/uvr_poller.h"
#include "libuvr/src/uvr_timer.h"

namespace uvr {

bool UvrWakeUp::init() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  int writer = -1;
  int reader = -1;
  // With port 0 the kernel picks a free port at bind, so getsockname has to read it back into addr
  // before the connect below can use it.
  bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            ::listen(listener, 128) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (ok) {
    writer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok = writer >= 0 && ::connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  if (ok) {
    // Only our own connecting socket may become the read end.
    sockaddr_in mine{};
    socklen_t mine_len = sizeof(mine);
    ok = ::getsockname(writer, reinterpret_cast<sockaddr*>(&mine), &mine_len) == 0;
    while (ok) {
      sockaddr_in peer{};
      socklen_t peer_len = sizeof(peer);
      reader = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
      if (reader < 0) {
        ok = false;
      } else if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
        break;
      } else {
        ::close(reader);
        reader = -1;
      }
    }
  }
  ::close(listener);
  if (!ok) {
    if (writer >= 0) ::close(writer);
    return false;
  }
  const int one = 1;
  ::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  {
    // Both ends are published under one lock, so wakeup() on another thread finds either no pair
    // or a complete one.
    qvutils::guard<qvutils::mutex> hold(mutex_);
    read_fd_ = reader;
    write_fd_ = writer;
  }
  UvrPoller::instance()->watch_read(reader, qvutils::Function(this, &UvrWakeUp::on_read));
  return true;
}

void UvrWakeUp::wakeup() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  if (write_fd_ < 0) return;
  // If the socket buffer is full the byte is dropped without loss: unread bytes already keep the
  // read end readable.
  const char one = 1;
  (void)::send(write_fd_, &one, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void UvrWakeUp::on_read() {
  // Drains what several wake-ups wrote: one pass serves them all.
  char buf[64];
  const ssize_t n = ::recv(read_fd_, buf, sizeof(buf), MSG_DONTWAIT);
  // Zero means the writing end was closed. That or a real error calls for a new pair, while EAGAIN
  // and EINTR leave the present one in use. fini() and init() each take mutex_, so it must not be
  // held here.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    fini();
    init();
  }
}

void UvrWakeUp::fini() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  // The descriptor leaves the poller before it is closed, since the system may hand the same
  // number to the next socket opened. Resetting both to -1 makes a second fini() do nothing.
  if (read_fd_ >= 0) {
    UvrPoller::instance()->unwatch_read(read_fd_);
    ::close(read_fd_);
  }
  if (write_fd_ >= 0) ::close(write_fd_);
  read_fd_ = -1;
  write_fd_ = -1;
}

UvrThread::UvrThread() { start(); }

bool UvrThread::on_loop_thread() const {
  return looping() && pthread_equal(tid_.load(), pthread_self());
}

void UvrThread::start() {
  if (on_loop_thread()) {
    // A start from inside the loop keeps the running loop going.
    running_.store(true, std::memory_order_release);
    return;
  }
  qvutils::guard<qvutils::mutex> hold(start_mutex_);
  if (running()) return;
  // A stopped loop may still be in its last pass: it must be gone before a
  // new one shares the poller.
  worker_.reset();
  running_.store(true, std::memory_order_release);
  wakeup_.init();
  // Set before the thread exists, so looping() is already true when start() returns.
  looping_.store(true, std::memory_order_release);
  worker_.reset(new qvutils::thread(qvutils::Function(this, &UvrThread::func)));
}

void UvrThread::stop() {
  running_.store(false, std::memory_order_release);
  wake_up();
}

void UvrThread::stop_and_join() {
  stop();
  // The loop thread cannot wait for its own end.
  if (on_loop_thread()) return;
  qvutils::guard<qvutils::mutex> hold(start_mutex_);
  if (running()) return;  // started again meanwhile
  worker_.reset();
}

void UvrThread::post(qvutils::Function fn) {
  {
    qvutils::guard<qvutils::mutex> hold(pending_mutex_);
    pending_.push_back(std::move(fn));
  }
  wake_up();
}

void UvrThread::do_pendings() {
  std::vector<qvutils::Function> run;
  {
    qvutils::guard<qvutils::mutex> hold(pending_mutex_);
    // The functions run without the lock, so they may call post() themselves; what they add waits
    // for the next pass.
    run.swap(pending_);
  }
  for (auto& fn : run) fn();
}

void UvrThread::func() {
  tid_.store(pthread_self());
  if (!running()) {
    printf("not running\n");
    if (!running()) {
      wakeup_.fini();
      looping_.store(false, std::memory_order_release);
      return;
    }
  }
  UvrTimerManager* timers = UvrTimerManager::instance();
  // 10000 ms without timers; timers inserted while no loop ran are not late.
  int timeout = timers->get_timeout();
  while (true) {
    last_timeout_.store(timeout, std::memory_order_release);
    if (!UvrPoller::instance()->poll(timeout)) break;
    do_pendings();
    timers->update();
    timeout = timers->get_timeout();
    // Passes driven by timers alone are at least 20 ms apart: a timer due in 5 ms may wait 20,
    // unless a wake-up comes first.
    if (timeout <= 20) timeout = 20;
    if (!running()) break;
  }
  wakeup_.fini();
  looping_.store(false, std::memory_order_release);
}

}  // namespace uvr
