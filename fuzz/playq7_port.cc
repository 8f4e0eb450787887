// A player port fed a header and packets as the bridge feeds them: the first
// 40 bytes are the header (its magic forced half the time, so that most
// inputs open a stream), then records of a 2-byte length and the bytes, each
// one PlayQ7_InputData (re-opens run on the main queue's thread); then a
// snapshot and the port's end.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "platform/dispatch_queue.h"
#include "playq7_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A new header in the data re-opens the port on the main queue.
  static const bool main_runs = [] {
    platform::MainQueue::Shared()->StartThread();
    return true;
  }();
  (void)main_runs;
  if (size < 40) return 0;
  std::vector<uint8_t> header(data, data + 40);
  if ((header[39] & 1) == 0) memcpy(header.data(), "IMQZ", 4);
  int32_t port = -1;
  if (PlayQ7_GetPort(&port) != 1) return 0;
  PlayQ7_SetStreamOpenMode(port, header[38] & 1);
  if (PlayQ7_OpenStream(port, header.data(), 40, 1 << 20) == 1) {
    PlayQ7_Play(port, nullptr);
    for (size_t at = 40; at + 2 <= size;) {
      const size_t n = data[at] | data[at + 1] << 8;
      at += 2;
      if (n > size - at) break;
      // An exact-size copy, so that reading past the packet is caught.
      std::vector<uint8_t> packet(data + at, data + at + n);
      PlayQ7_InputData(port, packet.empty() ? nullptr : packet.data(),
                       static_cast<uint32_t>(packet.size()));
      at += n;
    }
    std::vector<uint8_t> jpeg(1 << 16);
    uint32_t length = 0;
    PlayQ7_GetJPEG(port, jpeg.data(), static_cast<uint32_t>(jpeg.size()), &length);
    int32_t w = 0, h = 0;
    PlayQ7_GetPictureSize(port, &w, &h);
    PlayQ7_Stop(port);
    PlayQ7_CloseStream(port);
  }
  PlayQ7_FreePort(port);
  return 0;
}
