// One G.722.1 frame from its 16-bit words back to transform coefficients.
#ifndef QV_AUDIO_CODECS_G7221_DECODER_H_
#define QV_AUDIO_CODECS_G7221_DECODER_H_

#include <cstdint>

#include "g7221_tables.h"

namespace qv::acodec::g7221 {

// The noise generator's four seeds.
struct Rand {
  int16_t seed[4];
};

// State kept from frame to frame.
struct DecoderHistory {
  Rand rand;
  int32_t previous_coefs[kCodedCoefs];  // for a frame that fails its checks
  int32_t previous_shift;
  int32_t synthesis[kFrameSize / 2];  // second half of the last fold, Q4
};

// Decodes bits_per_frame bits of words (most significant bit first) into
// coefficients scaled by 2^*shift; coefficients 280 to 319 are zero.
void decoder(const uint16_t* words, int bits_per_frame, DecoderHistory* history, int32_t* coefs,
             int* shift);

// The next noise word.
int16_t get_rand(Rand* rand);

}  // namespace qv::acodec::g7221

#endif  // QV_AUDIO_CODECS_G7221_DECODER_H_
