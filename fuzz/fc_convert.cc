// A conversion fed random session information and data: the first 40 bytes
// are the session's media header (its magic forced half the time), then
// records of a 2-byte length and the bytes, each one FC_InputSourceData,
// recorded to a scratch MP4 file that is removed afterwards.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fc_api.h"
#include "fc_fuzz_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 40) return 0;
  std::vector<uint8_t> header = fc_fuzz::Header(data);
  void* h = FC_CreateHandle();
  if (h == nullptr) return 0;
  const std::string path = "/tmp/fc_convert_fuzz_" + std::to_string(getpid()) + ".mp4";
  if (fc_fuzz::SetUp(h, header, 5, header[38] & 1) && FC_Start(h, nullptr, path.c_str()) == 0) {
    for (size_t at = 40; at + 2 <= size;) {
      const size_t n = data[at] | data[at + 1] << 8;
      at += 2;
      if (n > size - at) break;
      std::vector<uint8_t> packet(data + at, data + at + n);
      FC_InputSourceData(h, 0, packet.empty() ? nullptr : packet.data(),
                         static_cast<unsigned>(packet.size()));
      at += n;
    }
    FC_Stop(h);
  }
  FC_DestroyHandle(h);
  unlink(path.c_str());
  return 0;
}
