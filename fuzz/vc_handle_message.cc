// Conference JSON texts into the conference session: the input is cut at
// each NUL into texts handed to MsgHandle one after the other, so lists,
// joins, exits, room information and directives build on each other.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "libmox/src/mox_log.h"
#include "libmox/src/mox_vc_handle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mox::SetLogLevel(MOX_LOG_LEVEL_ERROR);
  VcAttribute own;
  own.m_uClientId = 5;
  own.m_oOwnClient.m_uClientId = 5;
  CMoxVcHandle vc(nullptr, own, nullptr, std::weak_ptr<CMoxSessionState>());
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\0', start);
    if (end == std::string::npos) end = input.size();
    const std::string text = input.substr(start, end - start);
    vc.MsgHandle(text.data(), static_cast<uint32_t>(text.size()));
    start = end + 1;
  }
  return 0;
}
