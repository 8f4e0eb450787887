// What the command-line tools share: an ADTS AAC file cut into its frames.
#ifndef QV_TOOLS_COMMON_ADTS_FRAMES_H_
#define QV_TOOLS_COMMON_ADTS_FRAMES_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace qv::tools {

constexpr size_t kAdtsHeaderSize = 7;

struct AdtsFrame {
  size_t offset;
  size_t length;         // header included
  uint32_t sample_rate;  // 0 for a reserved rate index
  uint32_t channel_configuration;
  bool crc;  // a CRC follows the header
};

// Walks the frames back to back from the start and stops at the first bytes
// that are not a whole frame (no sync word, a length under the header or past
// the end). Returns the bytes walked: the input's size when it is all frames.
inline size_t SplitAdts(const std::vector<uint8_t>& in, std::vector<AdtsFrame>* frames) {
  static constexpr uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                          22050, 16000, 12000, 11025, 8000,  7350};
  size_t at = 0;
  while (at + kAdtsHeaderSize <= in.size()) {
    const uint8_t* h = in.data() + at;
    const size_t length = (size_t{h[3] & 3u} << 11) | (size_t{h[4]} << 3) | (h[5] >> 5);
    if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0 || length < kAdtsHeaderSize ||
        length > in.size() - at) {
      break;
    }
    const uint32_t rate_index = (h[2] >> 2) & 0x0F;
    frames->push_back({at, length, rate_index < 13 ? kRates[rate_index] : 0,
                       ((h[2] & 1u) << 2) | (h[3] >> 6), (h[1] & 1) == 0});
    at += length;
  }
  return at;
}

// The 7-byte ADTS header (AAC-LC, no CRC) of a raw frame of `length` bytes.
inline void MakeAdtsHeader(uint8_t h[kAdtsHeaderSize], uint32_t length, uint32_t rate,
                           uint32_t channels) {
  static constexpr uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                          22050, 16000, 12000, 11025, 8000,  7350};
  uint32_t index = 8;
  for (uint32_t i = 0; i < 13; ++i) {
    if (kRates[i] == rate) index = i;
  }
  const uint32_t total = length + kAdtsHeaderSize;
  h[0] = 0xFF;
  h[1] = 0xF9;
  h[2] = static_cast<uint8_t>(0x40 | index << 2 | ((channels >> 2) & 1));
  h[3] = static_cast<uint8_t>((channels & 3) << 6 | ((total >> 11) & 3));
  h[4] = static_cast<uint8_t>(total >> 3);
  h[5] = static_cast<uint8_t>((total & 7) << 5 | 0x1F);
  h[6] = 0xFC;
}

}  // namespace qv::tools

#endif  // QV_TOOLS_COMMON_ADTS_FRAMES_H_
