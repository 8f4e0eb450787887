// The 7-byte ADTS header in front of each AAC frame of a stream: the frame's
// whole length, its sample rate and its channel count. One reader for the
// conversion's frame split, its inspection and the tools that count frames.
#ifndef QV_FC_FC_ADTS_H_
#define QV_FC_FC_ADTS_H_

#include <stdint.h>

namespace fc {

struct AdtsHeader {
  uint32_t length = 0;    // the frame's bytes with this header (may be damaged: < 7 or > left)
  uint32_t rate = 0;      // Hz, 0 for a reserved rate index
  uint32_t channels = 0;  // the channel configuration (0: given in-band)
};

// The sample rates of the 4-bit rate index (13 and up are reserved).
inline constexpr uint32_t kAdtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                            22050, 16000, 12000, 11025, 8000,  7350};

// The rate index of a sample rate; -1 for a rate without one.
inline int AdtsRateIndex(uint32_t rate) {
  for (int i = 0; i < 13; ++i) {
    if (kAdtsRates[i] == rate) return i;
  }
  return -1;
}

// Reads the header at `d` when `left` bytes hold one and its sync word is
// there (layer 0); false otherwise.
inline bool ReadAdtsHeader(const uint8_t* d, uint32_t left, AdtsHeader* h) {
  if (d == nullptr || left < 7 || d[0] != 0xFF || (d[1] & 0xF6) != 0xF0) return false;
  const uint32_t index = (d[2] >> 2) & 0xF;
  h->length = (d[3] & 3u) << 11 | uint32_t{d[4]} << 3 | d[5] >> 5;
  h->rate = index < 13 ? kAdtsRates[index] : 0;
  h->channels = (d[2] & 1u) << 2 | d[3] >> 6;
  return true;
}

}  // namespace fc

#endif  // QV_FC_FC_ADTS_H_
