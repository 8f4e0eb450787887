// The modulated lapped transform of the coder: 640-sample sine window,
// folding to 320 values and a type-IV DCT, in integer arithmetic.
#ifndef QV_AUDIO_CODECS_G7221_MLT_H_
#define QV_AUDIO_CODECS_G7221_MLT_H_

#include <cstdint>

#include "g7221_tables.h"

namespace qv::acodec::g7221 {

// y[k] = 1/16 * sum over n of x[n] cos(pi/320 (n + 1/2)(k + 1/2)), in place,
// rounded. Inputs up to 2^21 in magnitude keep every step within 32 bits.
void dct_type_iv(int32_t* data);

// Analysis of one frame: folds the previous frame (history) and the new one
// with the window, normalises, transforms. Returns the magnitude shift: the
// coefficients are those of the reference scale times 2^shift. The new
// samples become the history.
int samples_to_rmlt_coefs(const int16_t* new_samples, int16_t* history, int32_t* coefs);

// Synthesis of one frame from coefficients scaled by 2^shift: transform,
// overlap with the history (the previous frame's second half, Q4), and the
// 320 output samples with their two lowest bits cleared.
void rmlt_coefs_to_samples(int32_t* coefs, int shift, int32_t* history, int16_t* out);

}  // namespace qv::acodec::g7221

#endif  // QV_AUDIO_CODECS_G7221_MLT_H_
