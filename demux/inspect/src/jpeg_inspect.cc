// JPEG inspection: a baseline (SOF0) frame header of three 8-bit components
// gives the picture size.
#include <string.h>

#include "inspect_util.h"

using namespace qv::inspect;

extern "C" int ParseFileAsJpeg(void* file, MULTIMEDIA_INFO_V10* ext, uint8_t* buffer,
                               uint32_t size) {
  if (file == nullptr || ext == nullptr || buffer == nullptr || size == 0) return kParam;
  memset(ext, 0, sizeof(*ext));
  const uint64_t file_size = FileSize(file);
  const uint32_t want = file_size < size ? static_cast<uint32_t>(file_size) : size;
  // The start is read first: most files handed here are no JPEG at all.
  const uint32_t start = want < 2 ? want : 2;
  uint32_t n = static_cast<uint32_t>(ZQ_ReadFile(file, start, buffer));
  if (n < 2 || buffer[0] != 0xFF || buffer[1] != 0xD8) return kShort;
  n += static_cast<uint32_t>(ZQ_ReadFile(file, want - 2, buffer + 2));
  for (uint32_t i = 2; i < n;) {
    const void* found = memchr(buffer + i, 0xFF, n - i);
    if (found == nullptr) break;
    i = static_cast<uint32_t>(static_cast<const uint8_t*>(found) - buffer) + 1;
    while (i < n && buffer[i] == 0xFF) ++i;  // fill bytes
    if (i + 2 >= n) break;
    const uint32_t ff = i - 1;
    const uint32_t length = Get16(buffer + i + 1);
    if (buffer[i] != 0xC0) {
      i += 1 + length;
      continue;
    }
    // The segment must end before the last two bytes; for three components
    // its length is 17 and the third component's identifier is its last but
    // two byte.
    if (length == 0 || static_cast<uint64_t>(ff) + length + 2 > n - 2) return kShort;
    if (buffer[ff + length - 1] != 3 || buffer[ff + 4] != 8 || buffer[ff + 9] != 3) return kShort;
    ext->video[0].height = Get16(buffer + ff + 5);
    ext->video[0].width = Get16(buffer + ff + 7);
    ext->system_format = INSPECT_SYSTEM_JPEG;
    ext->video_stream_count = 1;
    return 0;
  }
  return kShort;
}
