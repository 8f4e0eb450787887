// Any byte string as a path: the GB2312 retry must refuse or convert it
// without touching memory outside its buffers. Opened read-only under a
// folder that doesn't exist, so nothing is created.
#include <cstdint>
#include <string>

#include "zq_osal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = "/nonexistent-qv-fuzz/";
  path.append(reinterpret_cast<const char*>(data), size);
  path = path.c_str();  // cut at the first zero, as a C caller would
  if (void* f = ZQ_OpenFile(path.c_str(), ZQ_IO_READ)) ZQ_CloseFile(f);
  return 0;
}
