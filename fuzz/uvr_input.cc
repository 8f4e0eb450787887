// Datagrams into a reliable-UDP session whose output feeds a second one, with
// reliable sends and timer passes in between, so that the windows, fragment
// staging and the KCP engine all move. Script: op byte, then a u16 length and
// that many bytes where the op needs them.
#include <vector>

#include "libuvr/src/uvr_session.h"
#include "libuvr/src/uvr_thread.h"
#include "script_input.h"
#include "uvr.h"

namespace {

int to_session(const char* d, int n, void* peer) {
  static_cast<uvr::UvrSession*>(peer)->input(uvr::DataView(d, static_cast<size_t>(n)));
  return 0;
}
int sink(const char*, int, void*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Timers are run by the script, never by the transport thread.
  static const bool stopped = [] {
    uvr_fini();
    return true;
  }();
  (void)stopped;
  uvr_config_recv_window_size(8);
  uvr_config_send_window_size(16);
  uvr::UvrSession a, b;
  a.set_output_callback(&to_session, &b);
  b.set_output_callback(&sink, nullptr);
  a.set_recv_reliable_callback(&sink, nullptr);
  b.set_recv_reliable_callback(&sink, nullptr);
  a.set_kcp_data_callback(&sink, nullptr);
  a.set_error_callback([](UvrError, void*) { return 0; }, nullptr);
  ScriptInput in(data, size);
  while (!in.empty()) {
    const uint8_t op = in.take<uint8_t>();
    if (op % 4 == 2) {
      a.cycle();
      a.send_window().resend();
      a.kcp().update();
      continue;
    }
    size_t len = in.take<uint16_t>() % 4096;
    const uint8_t* p = in.bytes(&len);
    // An exact-size copy: reading past the datagram is caught.
    std::vector<char> exact(p, p + len);
    const uvr::DataView view(exact.data(), exact.size());
    switch (op % 4) {
      case 0:
        a.input(view);
        break;
      case 1:
        a.send_reliable(view, 3);
        break;
      case 3:
        b.input(view);
        break;
    }
  }
  uvr_config_recv_window_size(32);
  uvr_config_send_window_size(32);
  return 0;
}
