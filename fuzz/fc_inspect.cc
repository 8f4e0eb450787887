// The extractor's inspection of source descriptions: the first byte picks the
// media header, SDP text (without a terminator) or the RTMP metadata record.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "me_inspect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t kind = data[0] % 3;
  size_t length = size - 1;
  // An exact copy, so that reading one byte past the end is caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[length ? length : 1]);
  if (length) memcpy(copy.get(), data + 1, length);
  VudevU::CMEInspect inspect;
  VudevU::_MEDIA_INFO_ info;
  switch (kind) {
    case 0:
      inspect.MediaHeaderToMediaInfo(copy.get(), static_cast<uint32_t>(length), &info);
      break;
    case 1:
      inspect.SDPInspect(reinterpret_cast<const char*>(copy.get()), static_cast<uint32_t>(length),
                         &info);
      break;
    default:
      inspect.RTMPInspect(copy.get(), static_cast<uint32_t>(length), &info);
      break;
  }
  return 0;
}
