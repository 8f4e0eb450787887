// Any bytes through the audio decoder manager: the first byte picks a codec
// code, the next four the initialisation value, and the rest is cut into
// packets, each preceded by a 16-bit length (0xF000 and above: initialise
// again with a changed value).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zq_adec.h"

namespace {

constexpr int32_t kCodes[] = {
    ZQ_ADEC_CODEC_MPEG_AUDIO, ZQ_ADEC_CODEC_AAC_LC,    ZQ_ADEC_CODEC_AAC_LD,
    ZQ_ADEC_CODEC_OPUS,       ZQ_ADEC_CODEC_G711_ULAW, ZQ_ADEC_CODEC_G711_ALAW,
    ZQ_ADEC_CODEC_G722_1,     ZQ_ADEC_CODEC_G726,      ZQ_ADEC_CODEC_G726_16K,
};

// Length words from here up re-initialise the decoder instead.
constexpr size_t kReinit = 0xF000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const int32_t code = kCodes[data[0] % (sizeof kCodes / sizeof kCodes[0])];
  const int32_t value = static_cast<int32_t>(data[1] | data[2] << 8 | data[3] << 16 |
                                             static_cast<uint32_t>(data[4]) << 24);
  void* handle = nullptr;
  if (ZQ_ADEC_CreateHandle(code, &handle) != ZQ_ADEC_OK) return 0;
  ZQ_ADEC_InitDecoder(handle, value);
  size_t pos = 5;
  while (pos + 2 <= size) {
    size_t len = data[pos] | data[pos + 1] << 8;
    pos += 2;
    if (len >= kReinit) {
      // Rebuilds the codec instance mid-stream, as a player may.
      ZQ_ADEC_InitDecoder(handle, value ^ static_cast<int32_t>(len & 0xFFF));
      continue;
    }
    if (len > size - pos) len = size - pos;
    std::vector<uint8_t> packet(data + pos, data + pos + len);  // exact size
    pos += len;
    _ZQ_ADEC_DECODE_INPUT_INFO_STR_ in{packet.data(), static_cast<uint32_t>(packet.size())};
    _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_ out{};
    if (ZQ_ADEC_DecodeOneFrame(handle, &in, &out) == ZQ_ADEC_OK &&
        out.pcm_len > ZQ_ADEC_OUTPUT_BYTES) {
      __builtin_trap();
    }
  }
  ZQ_ADEC_DestroyHandle(handle);
  return 0;
}
