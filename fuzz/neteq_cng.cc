// SID payloads and generation requests: each step a 16-bit request length
// (0-1023 samples), a SID length byte and its bytes. Generation never writes
// beyond the request and refuses more than 640 samples.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libqvrtc/src/neteq/webrtc_cng.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvrtc_webrtc::ComfortNoiseDecoder cng;
  size_t pos = 0;
  bool new_period = true;
  while (pos + 3 <= size) {
    const size_t request = (static_cast<size_t>(data[pos]) << 8 | data[pos + 1]) & 0x3FF;
    size_t sid_len = data[pos + 2];
    pos += 3;
    if (sid_len > size - pos) sid_len = size - pos;
    // Its own buffer, so that an overread is caught.
    std::vector<uint8_t> sid(data + pos, data + pos + sid_len);
    pos += sid_len;
    cng.UpdateSid(sid);
    std::vector<int16_t> out(request);
    const bool ok = cng.Generate(out, new_period);
    if (ok != (request <= 640)) abort();
    new_period = false;
  }
  return 0;
}
