// Resamplers of the gain-control detectors: 32 -> 16 kHz and 48 -> 16 kHz.
// Their output only feeds the voice detectors, never the gain path's output.
#ifndef QV_VEK_AGC_AGC_RESAMPLE_H_
#define QV_VEK_AGC_AGC_RESAMPLE_H_

#include <cstdint>

namespace vek {

// 2:1 decimator of two all-pass branches; `state` holds 8 words between calls.
// `in_len` must be even; writes in_len / 2 samples.
void AGC_spl_downsample_by2(const int16_t* in, int in_len, int16_t* out, int32_t state[8]);

struct Resample48To16State {
  int32_t lowpass[16];   // half-band low-pass at 48 kHz: 2 chains x 2 parities x 4
  int32_t prev_in;       // last input sample, Q15
  int32_t fir_hist[8];   // last input samples of the 3:2 stage
  int32_t decimate[8];   // 2:1 stage at 32 kHz
};

// n input samples at 48 kHz (a multiple of 3, at most 480) give n / 3 samples.
void AGC_resample_48khz_16khz(const int16_t* in, int n, int16_t* out, Resample48To16State* st);

}  // namespace vek

#endif  // QV_VEK_AGC_AGC_RESAMPLE_H_
