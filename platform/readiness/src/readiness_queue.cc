#include "platform/readiness_queue.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace platform {

namespace {
constexpr int kMaxBatch = 64;
}  // namespace

ReadinessQueue::ReadinessQueue() : fd_(epoll_create1(EPOLL_CLOEXEC)) {}

ReadinessQueue::~ReadinessQueue() {
  if (fd_ >= 0) close(fd_);
}

int ReadinessQueue::AddRead(int socket, uint64_t user) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = user;
  if (epoll_ctl(fd_, EPOLL_CTL_ADD, socket, &ev) == 0) return 0;
  // A kqueue add of a watched socket only updates it.
  if (errno == EEXIST && epoll_ctl(fd_, EPOLL_CTL_MOD, socket, &ev) == 0) return 0;
  return -1;
}

int ReadinessQueue::DeleteRead(int socket) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  return epoll_ctl(fd_, EPOLL_CTL_DEL, socket, nullptr) == 0 ? 0 : -1;
}

int ReadinessQueue::Wait(uint64_t* users, int max, int timeout_ms) {
  if (fd_ < 0 || max <= 0) return -1;
  epoll_event events[kMaxBatch];
  const int n = epoll_wait(fd_, events, max < kMaxBatch ? max : kMaxBatch, timeout_ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < n; ++i) users[i] = events[i].data.u64;
  return n;
}

}  // namespace platform
