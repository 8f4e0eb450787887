// Core block of the noise reducer: one 32-ms block of the lowest band (N new
// samples, a 2N-point analysis) through noise estimation, speech/noise
// probability, Wiener and Bark-band MMSE gains, and overlap-add synthesis.
#ifndef QV_VEK_ANR_ANR_CORE_H_
#define QV_VEK_ANR_ANR_CORE_H_

#include <cstdint>

#include "vek_fft.h"

namespace vek_anr {

constexpr int kMaxHalf = 512;  // new samples per block
constexpr int kMaxBins = kMaxHalf + 1;
constexpr int kBarkBands = 96;
constexpr int kQuantiles = 3;
constexpr int kHistBins = 100;

struct AnrConfig {
  int32_t level = 3;       // key 0
  int32_t enabled = 1;     // key 1
  int32_t adapt = 0;       // key 2
  int32_t smooth = 0;      // key 3
  int32_t unity_gain = 0;  // test hook: every gain 1
};

struct AnrCore {
  int32_t n;          // new samples per block
  int32_t bins;       // n + 1
  int32_t band_rate;  // 8000 or 16000
  int32_t blocks;     // saturates at 20000
  int32_t min_shift;  // smallest normalisation shift seen

  vek::FftTables fft;
  int16_t window[2 * kMaxHalf];  // Q15
  int16_t prev_input[kMaxHalf];  // previous N input samples
  int32_t overlap[kMaxHalf];     // second half of the previous synthesis

  int64_t power[kMaxBins];  // smoothed power, true scale Q4
  uint32_t magn[kMaxBins];  // its square root, Q2
  uint32_t prev_magn[kMaxBins];
  int32_t lmagn[kMaxBins];  // log2 of magn, Q10

  // Quantile noise estimates: log2 of Q2 magnitudes in Q10.
  int32_t lquantile[kQuantiles][kMaxBins];
  int32_t density[kQuantiles][kMaxBins];  // per natural-log unit, Q10
  int32_t counter[kQuantiles];
  int32_t quantile_from;     // estimate the output follows before the first full window
  int32_t lnoise[kMaxBins];  // chosen quantile (log2 Q10)
  // Its RMS noise magnitudes (Q2, at most 2^30), kept until lnoise changes:
  // after start-up that is once a quantile window, not every block.
  uint32_t lnoise_magn[kMaxBins];
  bool lnoise_changed;

  // Parametric (white / pink) model of the first 50 blocks.
  int32_t log_bin[kMaxBins];  // log2(k) Q10
  int64_t sum_log_bin, sum_log_bin2;
  int64_t white_sum;      // mean magnitudes, Q2
  int64_t pink_offset;    // log2 Q10
  int64_t pink_exponent;  // Q10

  // Features and their model.
  int32_t lrt_avg[kMaxBins];  // time-averaged log likelihood ratio, Q12 (nats)
  int32_t feature_lrt;        // Q18
  int32_t feature_flat;       // Q15
  int32_t feature_diff;       // percent
  int32_t thr_lrt, thr_flat, thr_diff;
  int32_t lrt_lo, lrt_hi;
  int32_t w_lrt, w_flat, w_diff;
  uint16_t hist_lrt[kHistBins], hist_flat[kHistBins], hist_diff[kHistBins];
  int32_t hist_count;
  int32_t prior_nonspeech;      // Q14
  int32_t nonspeech[kMaxBins];  // Q14

  uint32_t noise[kMaxBins];      // final noise magnitude, Q2
  uint32_t avg_pause[kMaxBins];  // Q2
  int32_t prior_est[kMaxBins];   // previous (G m / noise)^2, Q8
  int32_t wiener[kMaxBins];      // Q14

  // Bark filterbank and gain stage.
  uint8_t band_of[kMaxBins];
  uint16_t w_low[kMaxBins], w_high[kMaxBins];  // Q15
  int64_t old_ps[kBarkBands];                  // Q4
  int32_t zeta[kBarkBands];                    // Q10
  int32_t band_gain[kBarkBands];               // Q15
  int32_t gain[kMaxBins];                      // Q15, applied to the spectrum

  int32_t high_band_gain;  // Q14, for the upper bands

  // Work areas.
  int32_t frame[2 * kMaxHalf];
  int32_t re[kMaxBins], im[kMaxBins];
  int32_t work[2 * kMaxHalf];
};

void ANR_Core_Init(AnrCore* c, int32_t n, int32_t band_rate);

// Replaces the n samples of `block` by the output that is one block behind.
void ANR_Process(AnrCore* c, const AnrConfig& cfg, int16_t* block);

}  // namespace vek_anr

#endif  // QV_VEK_ANR_ANR_CORE_H_
