// Memory-block inspection on any bytes: both entry points and every memory
// probe with an extended record. The bytes are an exact-size copy; the
// entry points answer only with their own codes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "media_inspect.h"
#include "rtp_inspect.h"

namespace {

void CheckResult(int result) {
  if (result != 0 && result != 1 && result != static_cast<int>(INSPECT_E_PARAM) &&
      result != static_cast<int>(INSPECT_E_OPEN)) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 0x400000) return 0;
  const std::vector<uint8_t> block(data, data + size);
  const uint32_t n = static_cast<uint32_t>(block.size());
  MULTIMEDIA_INFO info;
  MULTIMEDIA_INFO_V10 ext;
  CheckResult(Stream_Inspect(block.data(), n, &info));
  CheckResult(Stream_Inspect_v10(block.data(), n, &ext));

  using Probe = int (*)(const uint8_t*, uint32_t, MULTIMEDIA_INFO*, MULTIMEDIA_INFO_V10*);
  static const Probe kProbes[] = {
      ParseStreamAsVEKSystem, ParseStreamAsMP4System,  ParseTransportStream,  ParseProgramStream,
      ParseStreamAsAVISystem, ParseStreamAsDHAVSystem, ParseStreamAsAsfSystem};
  for (Probe probe : kProbes) {
    memset(&info, 0, sizeof(info));
    memset(&ext, 0, sizeof(ext));
    probe(block.data(), n, &info, &ext);
  }
  SRTPHdrSaved table;
  memset(&table, 0, sizeof(table));
  ParseStreamAsRTPSystem(block.data(), n, &info, &table);
  memset(&table, 0, sizeof(table));
  uint32_t remaining = 0;
  ParseStreamASRTPStreamDetail(block.data(), n, &remaining, &table);
  if (remaining > n) abort();
  return 0;
}
