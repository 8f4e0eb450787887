/*
 * Forwards to the system calls, narrowing their results to int.
 */
#include "libqvrtc/network/sockets.h"

#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace qvrtc {
namespace sockets {

int close(int fd) { return ::close(fd); }

int send(int fd, const char* data, size_t len) {
  // Capped so that the count fits an int; longer data is sent in part.
  return static_cast<int>(::send(fd, data, std::min<size_t>(len, INT_MAX), MSG_NOSIGNAL));
}

int recv(int fd, char* buf, size_t len) {
  return static_cast<int>(::recv(fd, buf, std::min<size_t>(len, INT_MAX), 0));
}

}  // namespace sockets
}  // namespace qvrtc
