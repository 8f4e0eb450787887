// The screen-share host's receiver: reads cut at the places the input's first bytes choose,
// each frame taken from the ring and its payload turned into a picture; and the whole input as
// one payload. Nothing is read or allocated from a length that was not checked.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "media/qv_screen_share_host_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<QVScreenShareHostManager> host = [] {
    setenv("QV_NOTIFY_SCOPE", ("fuzz-" + std::to_string(getpid())).c_str(), 1);
    setenv("QV_SCREEN_SHARE_PORT", "0", 1);
    auto h = QVScreenShareHostManager::sharedManager();
    h->setupSocket();
    return h;
  }();
  QVScreemShareUtility::QVCreateYUVPixelBufferFromData(data, size);
  if (size < 2) return 0;
  // Piece sizes from 1 to 256 bytes, taken in turn from the first two bytes' pattern.
  const size_t a = data[0] + 1, b = data[1] + 1;
  data += 2;
  size -= 2;
  host->queue()->Sync([&] {
    size_t at = 0;
    for (int i = 0; at < size; ++i) {
      const size_t n = std::min(size - at, i % 2 == 0 ? a : b);
      host->receive(nullptr, data + at, n);
      at += n;
    }
  });
  return 0;
}
