// Stands in for a kqueue with read filters: sockets watched for readability, each with its user
// data.
#ifndef PLATFORM_READINESS_INCLUDE_PLATFORM_READINESS_QUEUE_H_
#define PLATFORM_READINESS_INCLUDE_PLATFORM_READINESS_QUEUE_H_

#include <stdint.h>

namespace platform {

class ReadinessQueue {
 public:
  // valid() is false when the system refused the queue; every call then fails.
  ReadinessQueue();
  ~ReadinessQueue();
  ReadinessQueue(const ReadinessQueue&) = delete;
  ReadinessQueue& operator=(const ReadinessQueue&) = delete;

  bool valid() const { return fd_ >= 0; }
  // 0, or -1 with errno set.
  int AddRead(int socket, uint64_t user);
  int DeleteRead(int socket);
  // Waits at most `timeout_ms` (level-triggered: a socket with unread bytes is
  // ready again at the next wait). Fills up to `max` user data values; returns
  // their count, 0 on time-out or EINTR, -1 on failure.
  int Wait(uint64_t* users, int max, int timeout_ms);
  // Stands in for a kqueue user event: Wake (any thread) makes the wait in
  // progress, or the next one, return at once with what else is ready, the
  // wake-up itself not counted. Wakes before that wait coalesce into one.
  // Returns false when the system refused the event.
  bool Wake();

 private:
  int fd_ = -1;
  int wake_fd_ = -1;
};

}  // namespace platform

#endif  // PLATFORM_READINESS_INCLUDE_PLATFORM_READINESS_QUEUE_H_
