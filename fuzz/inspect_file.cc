// File inspection on any bytes written to a temporary file, with the 1 MiB
// buffer the buffered probes need and with a smaller one that the first
// byte sizes. The entry points answer only with their own codes.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "media_inspect.h"
#include "scratch_file.h"

namespace {

void CheckResult(int result) {
  if (result != 0 && result != 1 && result != static_cast<int>(INSPECT_E_PARAM) &&
      result != static_cast<int>(INSPECT_E_OPEN)) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x400000) return 0;
  const char* path = qv::fuzz::WriteScratch(data, size);
  if (path == nullptr) return 0;

  static std::vector<uint8_t>* work = new std::vector<uint8_t>(INSPECT_FILE_BUFFER_MIN);
  const uint32_t small = size > 0 ? 16u + data[0] * 61u : 16u;
  for (uint32_t buffer : {static_cast<uint32_t>(INSPECT_FILE_BUFFER_MIN), small}) {
    MULTIMEDIA_INFO info;
    MULTIMEDIA_INFO_V10 ext;
    CheckResult(File_Inspect(path, &info, work->data(), buffer));
    CheckResult(File_Inspect_v10(path, &ext, work->data(), buffer));
  }
  return 0;
}
