// Any byte string as a run of Opus packets: the first byte picks the
// decoder's rate and channels, then each packet is a 16-bit big-endian
// length and its bytes (length 0 asks for concealment). The decoder must
// stay within its block and the documented output room.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vek_opus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr uint32_t kRates[5] = {8000, 12000, 16000, 24000, 48000};
  _AUDIODEC_PARAM_ param{};
  param.param[1] = kRates[(data[0] & 0x7F) % 5];
  param.param[2] = (data[0] & 0x80) ? 2 : 1;
  _MEM_TAB mem{};
  if (VEK_OPUSDEC_GetMemSize(&param, &mem) != AUDIOCODEC_S_OK) abort();
  void* block = std::aligned_alloc(mem.alignment,
                                   (mem.size + mem.alignment - 1) / mem.alignment * mem.alignment);
  mem.base = block;
  void* handle = nullptr;
  if (VEK_OPUSDEC_Create(&param, &mem, &handle) != AUDIOCODEC_S_OK) abort();
  std::vector<uint8_t> out(OPUSDEC_MAX_OUTPUT_BYTES);
  size_t pos = 1;
  for (int calls = 0; pos + 2 <= size && calls < 64; ++calls) {
    size_t len = static_cast<size_t>(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
    // Each packet in a buffer of its own, so an overread is caught.
    std::vector<uint8_t> packet(data + pos, data + pos + len);
    pos += len;
    _AUDIODEC_PROCESS_PARAM_ proc{};
    proc.in_buf = packet.empty() ? nullptr : packet.data();
    proc.in_data_size = static_cast<uint32_t>(packet.size());
    proc.out_buf = out.data();
    const int32_t r = VEK_OPUSDEC_Decode(handle, &proc);
    if (r == AUDIOCODEC_S_OK && proc.out_data_size * param.param[2] > out.size()) abort();
  }
  std::free(block);
  return 0;
}
