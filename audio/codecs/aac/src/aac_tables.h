// Constant tables of the AAC bitstream shared by the decoder and the encoder.
#ifndef QV_AUDIO_CODECS_AAC_AAC_TABLES_H_
#define QV_AUDIO_CODECS_AAC_AAC_TABLES_H_

#include <cstdint>

namespace qv::aac {

// Number of sampling-frequency indices (96000 Hz down to 8000 Hz).
inline constexpr int kNumSampleRates = 12;
inline constexpr int kSampleRates[kNumSampleRates] = {96000, 88200, 64000, 48000, 44100, 32000,
                                                      24000, 22050, 16000, 12000, 11025, 8000};

// Index of an exactly matching standard rate, or -1.
inline int SampleRateIndex(int rate) {
  for (int i = 0; i < kNumSampleRates; ++i) {
    if (kSampleRates[i] == rate) return i;
  }
  return -1;
}

// One spectral codebook: code value and code length per entry, entries in
// the book's index order (quads or pairs, see the codec for the packing).
struct SpectralBook {
  const uint16_t* codes;
  const uint8_t* bits;
  int size;
};

// Scale-factor codebook: entry i codes the difference i - 60.
extern const uint32_t kScalefactorCodes[121];
extern const uint8_t kScalefactorBits[121];
// Books 1 to 11 at [0] to [10].
extern const SpectralBook kSpectralBooks[11];

// Band boundaries (num + 1 entries, the last equal to the frame length) per
// sampling-frequency index; null where the transform has no table.
extern const uint16_t* const kSwbOffsets1024[kNumSampleRates];
extern const uint16_t* const kSwbOffsets128[kNumSampleRates];
extern const uint16_t* const kSwbOffsets512[kNumSampleRates];
extern const uint16_t* const kSwbOffsets480[kNumSampleRates];
extern const uint8_t kNumSwb1024[kNumSampleRates];
extern const uint8_t kNumSwb128[kNumSampleRates];
extern const uint8_t kNumSwb512[kNumSampleRates];
extern const uint8_t kNumSwb480[kNumSampleRates];
// Highest band that may carry prediction flags (parsed, never applied).
extern const uint8_t kPredSfbMax[kNumSampleRates];
// Highest band that temporal noise shaping may touch.
extern const uint8_t kTnsMaxBands1024[kNumSampleRates];
extern const uint8_t kTnsMaxBands128[kNumSampleRates];
extern const uint8_t kTnsMaxBands512[kNumSampleRates];
extern const uint8_t kTnsMaxBands480[kNumSampleRates];

}  // namespace qv::aac

#endif  // QV_AUDIO_CODECS_AAC_AAC_TABLES_H_
