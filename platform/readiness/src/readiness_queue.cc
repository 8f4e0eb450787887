#include "platform/readiness_queue.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <limits>

namespace platform {

namespace {
constexpr int kMaxBatch = 64;
// The wake-up's user data; sockets are watched with their own values, which
// the callers take from descriptors (never this one).
constexpr uint64_t kWakeUser = std::numeric_limits<uint64_t>::max();
}  // namespace

ReadinessQueue::ReadinessQueue() : fd_(epoll_create1(EPOLL_CLOEXEC)) {
  if (fd_ < 0) return;
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeUser;
  if (epoll_ctl(fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    close(wake_fd_);
    wake_fd_ = -1;
  }
}

ReadinessQueue::~ReadinessQueue() {
  if (wake_fd_ >= 0) close(wake_fd_);
  if (fd_ >= 0) close(fd_);
}

bool ReadinessQueue::Wake() {
  if (wake_fd_ < 0) return false;
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = write(wake_fd_, &one, sizeof(one));
  } while (n < 0 && errno == EINTR);
  // A full counter (EAGAIN) is already a pending wake-up.
  return n == sizeof(one) || errno == EAGAIN;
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
  int count = 0;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kWakeUser) {
      uint64_t value;
      // Drained: the wakes so far are answered by this return.
      while (read(wake_fd_, &value, sizeof(value)) < 0 && errno == EINTR) {
      }
      continue;
    }
    users[count++] = events[i].data.u64;
  }
  return count;
}

}  // namespace platform
