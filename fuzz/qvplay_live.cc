// qvplay's RTP input fed hostile bytes as it reads a capture: byte 0 chooses the description
// (bit 0: a 40-byte media header, its magic forced unless bit 2; else a session description)
// and the stream mode (bit 1: real time); bytes 1-2 (little-endian) the description's length,
// then the description, then the capture file (pcap or pcapng). The port opens on the
// description, plays with its sound on, takes the capture's datagrams as qvplay feeds them
// (filtered by port or payload type, AAC split into one unit a packet), gives a snapshot and
// closes.
#include "tools/qvplay/qvplay_live.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/dispatch_queue.h"
#include "playq7_api.h"
#include "scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A header in the data re-opens the port on the main queue.
  static const bool main_runs = [] {
    platform::MainQueue::Shared()->StartThread();
    return true;
  }();
  (void)main_runs;
  if (size < 3 || size > (1u << 20)) return 0;
  const size_t length = std::min<size_t>(data[1] | data[2] << 8, size - 3);
  QvplayLive live;
  live.description.assign(data + 3, data + 3 + length);
  if ((data[0] & 1) != 0) {
    live.header = "header";
    if ((data[0] & 4) == 0 && length >= 4) memcpy(live.description.data(), "IMQZ", 4);
  } else {
    live.sdp = "sdp";
  }
  const char* path = qv::fuzz::WriteScratch(data + 3 + length, size - 3 - length);
  if (path == nullptr) return 0;
  int32_t port = -1;
  if (PlayQ7_GetPort(&port) != 1) return 0;
  std::string error;
  if (QvplayLiveOpen(port, live, (data[0] & 2) != 0, &error)) {
    PlayQ7_PlaySound(port);
    PlayQ7_Play(port, nullptr);
    uint64_t damaged = 0, fed = 0;
    QvplayLiveFeed(
        port, path, live, false, [&fed](uint32_t n) { fed += n; }, &damaged, &error);
    PlayQ7_InputData(port, nullptr, 0);
    std::vector<uint8_t> jpeg(1 << 16);
    uint32_t jpeg_length = 0;
    PlayQ7_GetJPEG(port, jpeg.data(), static_cast<uint32_t>(jpeg.size()), &jpeg_length);
    PlayQ7_Stop(port);
    PlayQ7_CloseStream(port);
  }
  PlayQ7_FreePort(port);
  return 0;
}
