/*
 * Builds a connected pair of loopback sockets and hands the accepted end to the event loop, so
 * that a byte sent from another thread shows up there as a read event. init() builds first and
 * registers second; a read that yields no byte leads through restart() to fini() and init() again.
 * The connecting end is shared between threads under connect_lock_, while the accepted end belongs
 * to the loop's own steps.
 */
#include "libqvrtc/network/wakeup_event.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/network/sockets.h"

namespace qvrtc {

namespace {

// Connections that are not ours (another local process racing to our port)
// are refused; after this many the pair is given up.
constexpr int kMaxForeignConnections = 8;

bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
         a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

WakeUpEvent::~WakeUpEvent() {
  fini();
  handle_.reset();
}

bool WakeUpEvent::init() {
  if (!build()) return false;
  handle_ = qvutils::make_shared<EventHandle>(loop_, accept_fd_);
  handle_->set_read_callback(qvutils::Function(this, &WakeUpEvent::handle_read));
  handle_->enable_reading();
  return true;
}

bool WakeUpEvent::build() {
  int listen_fd = -1, connect_fd = -1, accept_fd = -1;
  auto fail = [&] {
    for (int fd : {listen_fd, connect_fd, accept_fd}) {
      if (fd >= 0) sockets::close(fd);
    }
    return false;
  };
  listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  connect_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (listen_fd < 0 || connect_fd < 0) return fail();

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port. getsockname() then writes the chosen one back into
  // addr, which connect() needs as its target.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail();
  if (::listen(listen_fd, 128) != 0) return fail();
  if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail();
  // This can return before accept4() has run, because the system completes the handshake for a
  // listening socket; one thread can therefore set up both ends.
  if (::connect(connect_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail();

  sockaddr_in ours{};
  len = sizeof(ours);
  if (::getsockname(connect_fd, reinterpret_cast<sockaddr*>(&ours), &len) != 0) return fail();
  // Counting from 0 with <= gives nine tries, so eight foreign connections can be refused and ours
  // still be taken as the ninth.
  for (int attempt = 0; attempt <= kMaxForeignConnections && accept_fd < 0; ++attempt) {
    sockaddr_in peer{};
    len = sizeof(peer);
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) return fail();
    if (len == sizeof(peer) && same_address(peer, ours)) {
      accept_fd = fd;
    } else {
      sockets::close(fd);
    }
  }
  if (accept_fd < 0) return fail();
  sockets::close(listen_fd);

  // Published only once connected, so wakeup() never sends on a half-built pair.
  accept_fd_ = accept_fd;
  qvutils::guard<qvutils::mutex> hold(connect_lock_);
  connect_fd_ = connect_fd;
  return true;
}

int WakeUpEvent::wakeup() {
  static const char kByte = 1;
  qvutils::guard<qvutils::mutex> hold(connect_lock_);
  if (connect_fd_ < 0) return -1;
  return sockets::send(connect_fd_, &kByte, 1);
}

void WakeUpEvent::handle_read() {
  char byte;
  if (sockets::recv(accept_fd_, &byte, 1) > 0) return;
  restart();
}

// The handle is switched off and dropped before fini() closes its descriptor. If init() then
// fails, both descriptors stay -1 and wakeup() returns -1.
void WakeUpEvent::restart() {
  if (handle_) {
    handle_->disable_all();
    handle_.reset();
  }
  fini();
  init();
}

void WakeUpEvent::fini() {
  if (accept_fd_ >= 0) sockets::close(accept_fd_);
  accept_fd_ = -1;
  qvutils::guard<qvutils::mutex> hold(connect_lock_);
  if (connect_fd_ >= 0) sockets::close(connect_fd_);
  connect_fd_ = -1;
}

}  // namespace qvrtc
