// The TCP link's receive path: bytes arrive in arbitrary splits through a
// socket pair into the link's buffer, and the signalling session's message
// handling consumes whole messages from it. Script: per read, a u16 length
// and that many bytes.
#include <sys/socket.h>
#include <unistd.h>

#include "libmox/src/mox_cmd_bs.h"
#include "libmox/src/mox_tcp_net.h"
#include "script_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  StsAttribute attribute;
  attribute.m_uBusinessMode = 2;
  CMoxCmdBs session(nullptr, attribute, nullptr, {});
  CMoxTcpNet link("127.0.0.1", 1, &CMoxCmdBs::RecvCallback, &session, false);
  ScriptInput in(data, size);
  while (!in.empty()) {
    size_t length = in.take<uint16_t>() % 8192;
    const uint8_t* bytes = in.bytes(&length);
    if (length == 0) continue;
    if (write(pair[1], bytes, length) != static_cast<ssize_t>(length)) break;
    // Each read takes what is queued; -1 once the buffer is full.
    if (link.RecvMessage(pair[0]) != 0) break;
  }
  close(pair[0]);
  close(pair[1]);
  return 0;
}
