// Thin wrappers over the socket calls of the wake-up pair.
#ifndef LIBQVRTC_NETWORK_SOCKETS_H_
#define LIBQVRTC_NETWORK_SOCKETS_H_

#include <stddef.h>

namespace qvrtc {
namespace sockets {

int close(int fd);
// Never raises SIGPIPE: a peer that went away gives -1 (EPIPE) instead.
int send(int fd, const char* data, size_t len);
// Byte count, 0 at end of stream, -1 on error.
int recv(int fd, char* buf, size_t len);

}  // namespace sockets
}  // namespace qvrtc

#endif  // LIBQVRTC_NETWORK_SOCKETS_H_
