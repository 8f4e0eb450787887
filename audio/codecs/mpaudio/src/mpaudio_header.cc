// Frame-header reading without a decoder instance.
#include <cstdint>

#include "mpaudio_decoder.h"

namespace {

// kbit/s by bit-rate index 1-14 (ISO/IEC 11172-3 and 13818-3).
constexpr uint16_t kMpeg1Kbps[3][14] = {
    {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // layer I
    {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // layer II
    {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // layer III
};
constexpr uint16_t kLsfKbps[2][14] = {
    {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},  // layer I
    {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},       // layers II, III
};
constexpr uint32_t kMpeg1Rates[3] = {44100, 48000, 32000};

}  // namespace

extern "C" int32_t MPAUDDEC_GetParam(MPAUDDEC_STREAM_INFO* info, const uint8_t* data,
                                     uint32_t length) {
  if (length < 4) return 0;
  if (info == nullptr || data == nullptr) return -1;
  if (data[0] != 0xFF || data[1] < 0xE0) return -1;

  const bool not_25 = (data[1] >> 4) & 1;
  const bool id = (data[1] >> 3) & 1;
  if (id && !not_25) return -1;  // reserved version
  const bool mpeg1 = id;
  const unsigned rate_shift = mpeg1 ? 0 : (not_25 ? 1 : 2);

  const unsigned layer_bits = (data[1] >> 1) & 3;
  if (layer_bits == 0) return -1;
  const unsigned layer = 4 - layer_bits;

  // A CRC may follow the header; it protects the frame, not these fields.
  const unsigned bitrate_index = data[2] >> 4;
  const unsigned rate_index = (data[2] >> 2) & 3;
  if (bitrate_index == 15 || rate_index == 3) return -1;

  uint32_t kbps = 0;
  if (bitrate_index != 0) {
    kbps = mpeg1 ? kMpeg1Kbps[layer - 1][bitrate_index - 1]
                 : kLsfKbps[layer == 1 ? 0 : 1][bitrate_index - 1];
  }
  const unsigned mode = data[3] >> 6;
  info->bitrate_kbps = kbps;
  info->sample_rate = kMpeg1Rates[rate_index] >> rate_shift;
  info->channels = mode == 3 ? 1 : 2;
  return 1;
}
