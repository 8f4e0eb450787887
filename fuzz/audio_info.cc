// Audio_Info from the signalling wire: only 146 bytes are taken, and what is
// taken writes back to the same bytes (but the text's terminator).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libmox/src/mox_audio_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Audio_Info info;
  memset(&info, 0xA5, sizeof(info));
  const bool taken = mox::AudioInfoFromWire(data, size, &info);
  if (taken != (size == MOX_AUDIO_INFO_WIRE_LEN)) abort();
  if (!taken) return 0;
  if (strlen(info.szUuid) >= MOX_UUID_LEN) abort();
  std::string expected(reinterpret_cast<const char*>(data), size);
  expected[MOX_AUDIO_INFO_WIRE_LEN - 1] = '\0';
  if (mox::AudioInfoToWire(info) != expected) abort();
  return 0;
}
