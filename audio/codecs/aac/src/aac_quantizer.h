// Quantisation of one long-window channel for the AAC encoder: an allowed
// distortion per band from the band's own energy and the quality value, a
// per-band search of the coarsest scale factor that meets it, and the
// codebook choice. Integer arithmetic only.
#ifndef QV_AUDIO_CODECS_AAC_AAC_QUANTIZER_H_
#define QV_AUDIO_CODECS_AAC_AAC_QUANTIZER_H_

#include <cstdint>

#include "aac_syntax.h"

namespace qv::aac {

struct QuantizedChannel {
  int num_bands = 0;  // coded bands (max_sfb); at least 1
  int global_gain = 100;
  uint8_t books[kMaxLongBands] = {};
  int16_t scalefactors[kMaxLongBands] = {};
  int16_t q[kMaxLines] = {};
};

// Finest scale factor the search goes to: finer steps lie below the noise
// of 16-bit input.
inline constexpr int kFinestScalefactor = 110;

// |x|^(3/4) in Q4 for a non-negative spectral magnitude.
uint64_t Pow34Q4(uint32_t magnitude);

// round(|x|^(3/4) * 2^(-3 (sf - 100) / 16)) with the standard's 0.4054
// bias, from the Pow34Q4 value; saturates at 8191.
int QuantizeMagnitude(uint64_t p_q4, int scalefactor);

// Allowed distortion of each band (Q24) for quality (10 to 500); bands
// above the last non-zero line get 0.
void AllowedDistortion(const int32_t* spec, const uint16_t* offsets, int num_bands, int quality,
                       int32_t* allowed);

// Quantises spec over num_bands long bands and picks the codebooks;
// num_bands of the result is the last band with a non-zero book plus one.
void QuantizeChannel(const int32_t* spec, const uint16_t* offsets, int num_bands, int quality,
                     QuantizedChannel* out);

}  // namespace qv::aac

#endif  // QV_AUDIO_CODECS_AAC_AAC_QUANTIZER_H_
