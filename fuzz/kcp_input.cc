// The KCP engine alone: datagrams in, updates, sends and receives, in the
// order the script gives. Script: op byte, then a u16 length and bytes.
#include <vector>

#include "libuvr/kcp/ikcp.h"
#include "script_input.h"

namespace {
int sink(const char*, int, uvr::IKCPCB*, void*) { return 0; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uvr::IKCPCB* kcp = uvr::ikcp_create(35, nullptr);
  uvr::ikcp_setoutput(kcp, &sink);
  uvr::ikcp_wndsize(kcp, 64, 64);
  uvr::ikcp_nodelay(kcp, 1, 10, 2, 1);
  uvr::ikcp_setmtu(kcp, 1500);
  ScriptInput in(data, size);
  uint32_t now = 0;
  std::vector<char> out(3000);
  while (!in.empty()) {
    const uint8_t op = in.take<uint8_t>();
    if (op % 4 == 2) {
      now += op;
      uvr::ikcp_update(kcp, now);
      continue;
    }
    if (op % 4 == 3) {
      while (uvr::ikcp_recv(kcp, out.data(), static_cast<int>(out.size())) > 0) {
      }
      continue;
    }
    size_t len = in.take<uint16_t>() % 8192;
    const uint8_t* p = in.bytes(&len);
    std::vector<char> exact(p, p + len);
    if (op % 4 == 0) {
      uvr::ikcp_input(kcp, exact.empty() ? nullptr : exact.data(), static_cast<long>(exact.size()));
    } else if (uvr::ikcp_waitsnd(kcp) < 256) {
      uvr::ikcp_send(kcp, exact.data(), static_cast<int>(exact.size()));
    }
  }
  uvr::ikcp_release(kcp);
  return 0;
}
