// The dispatcher's answer as either link hands it to the query: arbitrary
// bytes with a request pending.
#include <string>

#include "libmox/src/mox_vtm_handle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StsAttribute attribute;
  attribute.m_strCmdAddr = "127.0.0.1";
  attribute.m_sCmdPort = 1;
  attribute.m_uBusinessMode = 2;
  CMoxVtmHandle handle(nullptr, attribute, nullptr);
  // Neither link is open: the request goes nowhere, but it is pending.
  handle.SendMoxGetStsInfoReq();
  // An exact-size copy: reading past the answer is caught.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const int32_t used =
      CMoxVtmHandle::RecvCallback(bytes.data(), static_cast<int32_t>(bytes.size()), &handle);
  if (used < 0 || static_cast<size_t>(used) > size) __builtin_trap();
  return 0;
}
