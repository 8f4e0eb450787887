/*
 * Cleans one block of the core band in place and derives a common gain for the upper bands.
 * ANR_Core_Init builds the window, tables and starting estimates, and ANR_Process then takes each
 * block from window and spectrum through a noise estimate, a speech probability, a Wiener gain and
 * Bark-band gains back to samples. Everything learned between blocks lives in AnrCore, so blocks
 * must arrive in order and each stream needs its own structure. The stages depend on their order,
 * because several read a value of the previous block that a later stage overwrites.
 */
#include "anr_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "anr_math.h"
#include "vek_spl.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vek_anr {

namespace {

constexpr int kStartBin = 5;  // the parametric model fits bins from here up
// During these blocks the quantile noise is blended with the parametric model. The weights b - 1
// and 51 - b add up to 50, so changing this constant means changing the 51 and 50 in ANR_Process
// too.
constexpr int32_t kStartupBlocks = 50;
constexpr int32_t kQuantileWindow = 200;
constexpr int32_t kModelInterval = 512;
// The block counter stops here so that it can't overflow. The cap only has to stay above the
// start-up length and the quantile window.
constexpr int32_t kBlockCap = 20000;

// Noise gain floor of the levels 0..5 (-7 .. -30 dB), Q15.
constexpr int32_t kLevelFloorQ15[6] = {14637, 10362, 6538, 3277, 1642, 1036};

// Quantile tracking: the step is 40 natural-log units (in log2 Q10) over the
// density; a magnitude within 0.01 nat of the quantile counts as a hit.
constexpr int64_t kQuantileDelta = 59095;
constexpr int32_t kQuantileWidth = 15;
// A hit within 0.01 on either side stands for a density of 1 / 0.02 = 50, kept in Q10.
constexpr int32_t kDensityHit = 50 << 10;

// Noise magnitudes are kept as the RMS of the noise in a bin: the lower
// quartile of Rayleigh-distributed magnitudes is 0.536 of it (log2 Q10), their
// mean 0.886 (Q10).
constexpr int32_t kQuartileToRms = 921;
constexpr int64_t kMeanToRmsQ10 = 1155;

// Wiener gains stay at or above 2048 / 16384 = 0.125, and the noise is over-subtracted by 282 /
// 256 = 1.1.
constexpr int32_t kWienerFloorQ14 = 2048;
constexpr int32_t kOverSubtractQ8 = 282;
// Weights 0.9 and 0.1 of the decision-directed estimate; they add up to 2048, one in Q11.
constexpr int32_t kDdOldQ11 = 1843, kDdNewQ11 = 205;
// About 15.94 in Q12, which is 23 ln 2. Bins above it count as speech outright, which keeps the
// exponent of the probability step below 23 and its Q8 result below 2^31.
constexpr int32_t kSpeechLrtQ12 = 65299;

// (old - now) * a / 2^15 + now, for 64-bit values and a Q15 factor.
inline int64_t Smooth(int64_t old, int64_t now, int32_t a) {
  // Multiplies the high part and the low 15 bits separately so that a 64-bit power times the
  // factor does not overflow. With old 100000, now 0 and a 16384, the parts give 49152 + 848 =
  // 50000.
  const int64_t d = old - now;
  return now + (d >> 15) * a + (((d & 0x7FFF) * a) >> 15);
}

inline uint64_t Sq(uint32_t v) { return static_cast<uint64_t>(v) * v; }

double Bark(double f) {
  return 13.1 * std::atan(0.00074 * f) + 2.24 * std::atan(1.85e-8 * f * f) + 1e-4 * f;
}

// Re-estimates the feature thresholds and weights from the histograms of the
// last blocks: the likelihood threshold follows the typical noise-only
// ratio; flatness and spectral difference join when they show a clear peak.
void EstimateModel(AnrCore* c) {
  // The likelihood feature is in Q18, so a histogram bin of 13107 is 0.05 wide and 6554 is half a
  // bin. The threshold becomes 1.2 times the mean of the bin centres, within limits, and stays as
  // it was when no block fell below 1.0.
  int64_t lrt_sum = 0, lrt_n = 0;
  for (int i = 0; i < 20; ++i) {  // values below 1.0
    lrt_sum += static_cast<int64_t>(c->hist_lrt[i]) * (i * 13107 + 6554);
    lrt_n += c->hist_lrt[i];
  }
  if (lrt_n > 0) {
    c->thr_lrt = std::clamp(static_cast<int32_t>(lrt_sum * 6 / (lrt_n * 5)), c->lrt_lo, c->lrt_hi);
  }
  // Returns the count in the fullest bin together with its direct neighbours, so a peak that
  // straddles two bins still counts. On a tie the lower bin wins.
  auto peak = [](const uint16_t* h, int* at) {
    int best = 0;
    for (int i = 1; i < kHistBins; ++i) {
      if (h[i] > h[best]) best = i;
    }
    *at = best;
    int sum = h[best];
    if (best > 0) sum += h[best - 1];
    if (best + 1 < kHistBins) sum += h[best + 1];
    return sum;
  };
  // A peak is clear when it holds at least 153 of the 512 blocks. Flatness must also peak at bin
  // 40 or above, about 0.4, to be used.
  const int clear = kModelInterval * 3 / 10;
  int pf, pd;
  const bool use_flat = peak(c->hist_flat, &pf) >= clear && pf >= 40;
  const bool use_diff = peak(c->hist_diff, &pd) >= clear;
  // Takes 90 percent of the bin centre: a peak at bin 60 gives 19844 * 9 / 10 = 17859. The
  // spectral difference uses 120 percent of its centre instead, since it rises with speech where
  // flatness falls.
  if (use_flat) c->thr_flat = (pf * 328 + 164) * 9 / 10;
  if (use_diff) c->thr_diff = std::clamp((pd * 5 + 2) * 6 / 5, 20, 500);
  // One, two or three features get weights of 6, 3 or 2, so the weights add up to 6 in each case.
  // ANR_Process divides by that 6.
  const int32_t w = 6 / (1 + use_flat + use_diff);
  c->w_lrt = w;
  c->w_flat = use_flat ? w : 0;
  c->w_diff = use_diff ? w : 0;
  std::memset(c->hist_lrt, 0, sizeof(c->hist_lrt));
  std::memset(c->hist_flat, 0, sizeof(c->hist_flat));
  std::memset(c->hist_diff, 0, sizeof(c->hist_diff));
  c->hist_count = 0;
}

// Parametric noise magnitude (Q2) of bin k from the white/pink sums.
uint32_t ParametricNoise(const AnrCore& c, int k, int32_t blocks) {
  // The sums grow by one term per start-up block, so dividing by the block count gives the mean
  // fit. A positive exponent means noise falling as k^-exponent; bins below kStartBin take the
  // level of that bin.
  const int64_t exponent = c.pink_exponent / blocks;
  if (exponent > 0) {
    const int64_t lb = c.log_bin[std::max(k, kStartBin)];
    // 178 is log2(1155 / 1024) in Q10, the same mean-to-RMS factor that the white branch applies
    // by multiplication. Both branches cap at 2^30, so a square stays within 64 bits.
    const int64_t l = c.pink_offset / blocks - ((exponent * lb) >> 10) + 178;
    return static_cast<uint32_t>(std::min<uint64_t>(Exp2Q10(static_cast<int32_t>(l), 0), 1u << 30));
  }
  return static_cast<uint32_t>(
      std::min<int64_t>((c.white_sum / blocks * kMeanToRmsQ10) >> 10, 1 << 30));
}

// Least-squares line through log magnitude against log bin number, with the result added to
// running sums. The negated slope is the exponent, limited to 0..1 so that only flat or falling
// noise is modelled.
void FitParametric(AnrCore* c) {
  int64_t sum_m = 0, sum_lm = 0, sum_klm = 0;
  for (int k = kStartBin; k < c->bins; ++k) {
    sum_m += c->magn[k];
    sum_lm += c->lmagn[k];
    sum_klm += static_cast<int64_t>(c->log_bin[k]) * c->lmagn[k];
  }
  const int64_t count = c->bins - kStartBin;
  const int64_t den = count * c->sum_log_bin2 - c->sum_log_bin * c->sum_log_bin;
  if (den > 0) {
    const int64_t offset = (c->sum_log_bin2 * sum_lm - c->sum_log_bin * sum_klm) / den;
    const int64_t exponent = ((c->sum_log_bin * sum_lm - count * sum_klm) << 10) / den;
    c->pink_offset += std::max<int64_t>(offset, 0);
    c->pink_exponent += std::clamp<int64_t>(exponent, 0, 1024);
  }
  c->white_sum += sum_m / count;
}

// One quantile's step over bins [from, to): steps of delta / (4 n1) up and
// 3 delta / (4 n1) down, with delta the fixed step over the density when the
// density exceeds 1.
struct QuantileStep {
  uint32_t cnt, n1;
  uint64_t inv_n1;  // 2^32 / n1
  uint32_t up_low;  // the step while the density is at most 1
};

// Moves each log quantile up by one step or down by three, which balances when a quarter of the
// magnitudes lie below it. With n1 = 100 and a density of 2.0 the step up is 15128320 / 204800 =
// 73 and the step down 219. Both the direction and the hit test use the value from before the
// move.
void QuantileBins(const QuantileStep& q, const int32_t* lmagn, int32_t* lq, int32_t* dens, int from,
                  int to) {
  for (int k = from; k < to; ++k) {
    const uint32_t d = static_cast<uint32_t>(dens[k]);
    const uint32_t up =
        d > 1024 ? static_cast<uint32_t>((kQuantileDelta << 10) / 4) / (d * q.n1) : q.up_low;
    const int32_t was = lq[k];
    lq[k] += lmagn[k] > was ? static_cast<int32_t>(up) : -3 * static_cast<int32_t>(up);
    const bool hit = std::abs(lmagn[k] - was) < kQuantileWidth;
    // Running mean of the hits over n1 blocks, with the division done by the reciprocal.
    dens[k] = static_cast<int32_t>(
        ((static_cast<uint64_t>(q.cnt) * d + (hit ? kDensityHit : 0)) * q.inv_n1) >> 32);
  }
}

#if defined(__x86_64__)
// QuantileBins eight bins at a time, for n1 >= 2 (so 2^32 / n1 fits 32
// bits). The density never exceeds the hit weight (it is a running average
// of 0 and kDensityHit from a smaller start), so density x n1 and
// count x density + hit stay below 2^31, the step's dividend is below 2^24
// and its double-precision quotient truncates to the integer one.
__attribute__((target("avx2"))) int QuantileBinsAvx2(const QuantileStep& q, const int32_t* lmagn,
                                                     int32_t* lq, int32_t* dens, int bins) {
  const __m256i n1 = _mm256_set1_epi32(static_cast<int32_t>(q.n1));
  const __m256i cnt = _mm256_set1_epi32(static_cast<int32_t>(q.cnt));
  const __m256i inv = _mm256_set1_epi64x(static_cast<int64_t>(q.inv_n1));
  const __m256i up_low = _mm256_set1_epi32(static_cast<int32_t>(q.up_low));
  const __m256i one_density = _mm256_set1_epi32(1024);
  const __m256i width = _mm256_set1_epi32(kQuantileWidth);
  const __m256i hit_weight = _mm256_set1_epi32(kDensityHit);
  const __m256d dividend = _mm256_set1_pd(static_cast<double>((kQuantileDelta << 10) / 4));
  int k = 0;
  for (; k + 8 <= bins; k += 8) {
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dens + k));
    const __m256i m = _mm256_mullo_epi32(d, n1);
    // The integer division is done in double precision, four lanes at a time. A density of zero
    // divides by zero here, but the blend below replaces that lane with up_low.
    const __m128i up_lo =
        _mm256_cvttpd_epi32(_mm256_div_pd(dividend, _mm256_cvtepi32_pd(_mm256_castsi256_si128(m))));
    const __m128i up_hi = _mm256_cvttpd_epi32(
        _mm256_div_pd(dividend, _mm256_cvtepi32_pd(_mm256_extracti128_si256(m, 1))));
    const __m256i up_div = _mm256_set_m128i(up_hi, up_lo);
    const __m256i up = _mm256_blendv_epi8(up_low, up_div, _mm256_cmpgt_epi32(d, one_density));
    const __m256i was = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lq + k));
    const __m256i lm = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lmagn + k));
    const __m256i down =
        _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_add_epi32(up, _mm256_add_epi32(up, up)));
    const __m256i step = _mm256_blendv_epi8(down, up, _mm256_cmpgt_epi32(lm, was));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lq + k), _mm256_add_epi32(was, step));
    const __m256i hit = _mm256_cmpgt_epi32(width, _mm256_abs_epi32(_mm256_sub_epi32(lm, was)));
    const __m256i sum =
        _mm256_add_epi32(_mm256_mullo_epi32(cnt, d), _mm256_and_si256(hit, hit_weight));
    // The 32-bit multiply reads only even lanes, so odd lanes are shifted down first. Their
    // quotients then already sit in the upper halves, where the blend with mask 0xAA picks them
    // up.
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(sum, inv), 32);
    const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(sum, 32), inv);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dens + k), _mm256_blend_epi32(even, odd, 0xAA));
  }
  // Tells the caller how many bins are done; the scalar routine finishes the rest, at least the
  // last one whenever the bin count is not a multiple of eight.
  return k;
}
#endif

// Runs several estimates whose counters are staggered, so that they finish their windows at
// different blocks and the noise is refreshed more often than once per window. A finished estimate
// is copied to lnoise and restarts at count 0 with large steps, keeping its quantile as the
// starting point.
void TrackQuantiles(AnrCore* c) {
#if defined(__x86_64__)
  const bool vector = vek::VectorKernels();
#endif
  for (int s = 0; s < kQuantiles; ++s) {
    QuantileStep q;
    q.cnt = static_cast<uint32_t>(c->counter[s]);
    q.n1 = q.cnt + 1;
    q.inv_n1 = (uint64_t{1} << 32) / q.n1;
    q.up_low = static_cast<uint32_t>((kQuantileDelta / 4 * q.inv_n1) >> 32);
    int32_t* lq = c->lquantile[s];
    int32_t* dens = c->density[s];
    int done = 0;
#if defined(__x86_64__)
    // A count of 0 makes the reciprocal exactly 2^32, which does not fit the vector multiply, so
    // that block takes the scalar path.
    if (vector && q.n1 >= 2) done = QuantileBinsAvx2(q, c->lmagn, lq, dens, c->bins);
#endif
    QuantileBins(q, c->lmagn, lq, dens, done, c->bins);
    if (++c->counter[s] >= kQuantileWindow) {
      c->counter[s] = 0;
      if (c->blocks >= kQuantileWindow) {
        std::memcpy(c->lnoise, lq, sizeof(int32_t) * c->bins);
        c->lnoise_changed = true;
      }
    }
  }
  // Before any estimate has seen a whole window, follow the one that restarted first.
  if (c->blocks < kQuantileWindow) {
    std::memcpy(c->lnoise, c->lquantile[c->quantile_from], sizeof(int32_t) * c->bins);
    c->lnoise_changed = true;
  }
}

// Flatness (Q15) and spectral difference (percent) of this block.
void UpdateFeatures(AnrCore* c) {
  const int bins = c->bins;
  bool zero = false;
  int64_t sum_log = 0, sum_m = 0;
  // Starting from 1 keeps the count of leading zeros below defined when all the spectra are zero.
  uint32_t peak = std::max({1u, c->magn[0], c->prev_magn[0], c->avg_pause[0]});
  for (int k = 1; k < bins; ++k) {
    zero |= c->magn[k] == 0;
    sum_log += c->lmagn[k];
    sum_m += c->magn[k];
    peak = std::max({peak, c->magn[k], c->prev_magn[k], c->avg_pause[k]});
  }
  if (zero) {
    // A zero bin makes the geometric mean zero, so the feature decays towards 0 by 4915 / 16384 =
    // 0.3 of its value.
    c->feature_flat -= (c->feature_flat * 4915) >> 14;
  } else {
    const int32_t n = bins - 1;
    // Mean of the logs minus log of the mean: the geometric over the arithmetic mean as a log2,
    // without bin 0. Equal magnitudes give about 0 and so a flatness near one.
    const int32_t gap =
        static_cast<int32_t>(sum_log / n) - Log2Q10(static_cast<uint64_t>(sum_m / n));
    const int32_t flat = static_cast<int32_t>(std::min<uint64_t>(Exp2Q10(gap, 15), 32767));
    c->feature_flat += ((flat - c->feature_flat) * 4915) >> 14;
  }
  // Variance of this spectrum left after explaining it by the previous one,
  // against the energy of the pauses; magnitudes scaled to stay in 64 bits.
  const int shift = std::max(0, 32 - __builtin_clz(peak) - 20);
  int64_t sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, spause = 0;
  for (int k = 0; k < bins; ++k) {
    const int64_t x = c->magn[k] >> shift, y = c->prev_magn[k] >> shift;
    const int64_t p = c->avg_pause[k] >> shift;
    sx += x;
    sy += y;
    sxx += x * x;
    syy += y * y;
    sxy += x * y;
    spause += p * p;
  }
  const int64_t n = bins;
  const int64_t var_x = sxx - sx * sx / n, var_y = syy - sy * sy / n;
  const int64_t cov = sxy - sx * sy / n;
  int64_t diff = var_x;
  if (var_y > 0) {
    // The squared covariance can exceed 64 bits, hence the wider type. Integer rounding can push
    // the explained part past the variance, in which case the difference is 0.
    const __int128 explained = static_cast<__int128>(cov) * cov / var_y;
    diff = explained >= var_x ? 0 : var_x - static_cast<int64_t>(explained);
  }
  diff = std::max<int64_t>(diff, 0);
  // Adding n keeps the divisor above zero before any pause has been averaged.
  const int32_t now = static_cast<int32_t>(
      RatioQ(static_cast<uint64_t>(diff) * 100, static_cast<uint64_t>(spause + n), 0, 100000));
  c->feature_diff += ((now - c->feature_diff) * 4915) >> 14;
}

}  // namespace

// Must run before the first ANR_Process. It leaves histories such as prev_input, overlap, power,
// prior_est, the histograms and the model sums untouched, and the first block already reads them,
// so the structure has to be zeroed beforehand.
void ANR_Core_Init(AnrCore* c, int32_t n, int32_t band_rate) {
  c->n = n;
  c->bins = n + 1;
  c->band_rate = band_rate;
  c->blocks = 0;
  c->min_shift = 15;
  vek::FftInit(&c->fft, n);
  // Power-complementary window: w(i)^2 + w(i + N)^2 = 1.
  const int len = 2 * n;
  for (int i = 0; i < len; ++i) {
    const double x = 4.0 * i / len;
    const double y = x < 1 ? x : x < 2 ? 2 - x : x < 3 ? x - 2 : 4 - x;
    // The constant makes h^2 equal 0.5 at y = 1, so the rising piece h^2 and its complement 1 -
    // h^2 meet without a jump.
    const double h = 0.5 - 0.5 * std::cos(M_PI / 2 * 1.271903 * y);
    double t = h * h;
    if (x >= 1 && x < 3) t = 1 - t;
    // The peak of 1.0 would be 32768, one more than an int16_t holds.
    c->window[i] = static_cast<int16_t>(std::min(32767L, std::lround(std::sqrt(t) * 32768)));
  }
  for (int s = 0; s < kQuantiles; ++s) {
    // Spreads the restarts over the window. The last estimate starts at the full 200 and so
    // restarts on the first block, which is why quantile_from points to it.
    c->counter[s] = kQuantileWindow * (s + 1) / kQuantiles;
    for (int k = 0; k < c->bins; ++k) {
      c->lquantile[s][k] = 12 << 10;
      c->density[s][k] = 307;
    }
  }
  c->quantile_from = kQuantiles - 1;
  c->lnoise_changed = true;
  c->sum_log_bin = c->sum_log_bin2 = 0;
  for (int k = 0; k < c->bins; ++k) {
    c->log_bin[k] = k > 0 ? Log2Q10(static_cast<uint64_t>(k)) : 0;
    if (k >= kStartBin) {
      // These sums must cover the same bins as the loop in FitParametric, since both enter one
      // line fit.
      c->sum_log_bin += c->log_bin[k];
      c->sum_log_bin2 += static_cast<int64_t>(c->log_bin[k]) * c->log_bin[k];
    }
  }
  const bool narrow = band_rate == 8000;
  // Likelihood thresholds in Q18: 0.5 for the narrow band and about 0.81 otherwise, with limits of
  // 0.2..1.0 and 0.4..2.0.
  c->thr_lrt = narrow ? 131072 : 212644;
  c->lrt_hi = narrow ? 0x40000 : 0x80000;
  c->lrt_lo = narrow ? 52429 : 104858;
  c->thr_flat = 20480;
  c->thr_diff = 50;
  c->w_lrt = 6;
  c->w_flat = c->w_diff = 0;
  c->feature_lrt = c->thr_lrt;
  c->feature_flat = c->thr_flat;
  c->feature_diff = c->thr_diff;
  c->prior_nonspeech = 8192;
  for (int k = 0; k < c->bins; ++k) {
    c->nonspeech[k] = 16384;
    c->wiener[k] = 16384;
    c->gain[k] = 32768;
  }
  c->high_band_gain = 16384;
  // Two-weight triangular filterbank, bands spaced evenly on the Bark scale
  // over the frequencies the bins stand for.
  const double nyquist = band_rate / 2.0;
  const double top = Bark(nyquist);
  for (int k = 0; k < c->bins; ++k) {
    const double pos = Bark(k * nyquist / n) / top * (kBarkBands - 1);
    int lo = static_cast<int>(pos);
    double frac = pos - lo;
    // The top bin lands exactly on the last band and has no band above it. It goes to the pair
    // below with its whole weight on the upper one, so band_of + 1 is a valid index for every bin.
    if (lo >= kBarkBands - 1) {
      lo = kBarkBands - 2;
      frac = 1;
    }
    c->band_of[k] = static_cast<uint8_t>(lo);
    c->w_high[k] = static_cast<uint16_t>(std::lround(frac * 32768));
    // Taking the complement makes the two weights add up to exactly 32768, so no power is gained
    // or lost by rounding them.
    c->w_low[k] = static_cast<uint16_t>(32768 - c->w_high[k]);
  }
}

// Takes n new samples and returns the cleaned previous n in the same buffer, because a frame joins
// the previous block with this one and its second half is only complete after the next call.
void ANR_Process(AnrCore* c, const AnrConfig& cfg, int16_t* block) {
  const int n = c->n, bins = c->bins;

  // 1-2. Window the previous and the new half, then normalise the frame so
  // that its largest sample uses 15 bits.
  int32_t peak = 0;
  for (int i = 0; i < n; ++i) {
    c->frame[i] = c->prev_input[i] * c->window[i];
    c->frame[n + i] = block[i] * c->window[n + i];
  }
  std::memcpy(c->prev_input, block, sizeof(int16_t) * n);
  for (int i = 0; i < 2 * n; ++i) peak = std::max(peak, std::abs(c->frame[i]));
  // Brings the top bit of the peak to bit 29, which the rounding shift by 15 then puts at bit 14.
  // A windowed peak of 1000 * 32767 gives a shift of 5 and comes out as 31999. Silence uses the
  // largest shift.
  const int shift = peak == 0 ? 15 : std::clamp(29 - (31 - __builtin_clz(peak)), 0, 15);
  c->min_shift = std::min(c->min_shift, shift);
  for (int i = 0; i < 2 * n; ++i) {
    c->frame[i] =
        static_cast<int32_t>(((static_cast<int64_t>(c->frame[i]) << shift) + (1 << 14)) >> 15);
  }

  // 3-4. Spectrum, smoothed power of the lower half of the band, magnitudes.
  vek::RealForwardFft(c->fft, c->frame, c->re, c->im, c->work);
  // Weight of the old power in Q15: 0.5, 0.25 or 0.2.
  const int32_t a = cfg.smooth ? 16384 : cfg.adapt ? 8192 : 6554;
  for (int k = 0; k < bins; ++k) {
    const int64_t raw =
        static_cast<int64_t>(c->re[k]) * c->re[k] + static_cast<int64_t>(c->im[k]) * c->im[k];
    // Squaring doubles the normalisation shift, so it is taken out twice here, leaving power in Q4
    // and magnitudes in Q2. This must precede the smoothing, because each block has its own shift.
    const int64_t p = 2 * shift >= 4 ? raw >> (2 * shift - 4) : raw << (4 - 2 * shift);
    c->power[k] = k >= 1 && k < n / 2 ? Smooth(c->power[k], p, a) : p;
    c->magn[k] = SqrtU64(static_cast<uint64_t>(c->power[k]));
    c->lmagn[k] = Log2Q10(c->magn[k]);
  }
  if (c->blocks < kBlockCap) ++c->blocks;
  const int32_t b = c->blocks;
  const bool startup = b <= kStartupBlocks;

  // 5-8. Noise: parametric model during start-up, quantiles throughout.
  if (startup) FitParametric(c);
  // Compares with prev_magn, which still holds the previous block until the end of ANR_Process.
  UpdateFeatures(c);
  TrackQuantiles(c);

  // 9. Likelihood ratios against the quantile noise.
  if (c->lnoise_changed) {
    // The exponentials are recomputed only when TrackQuantiles has replaced the log noise.
    for (int k = 0; k < bins; ++k) {
      c->lnoise_magn[k] = static_cast<uint32_t>(
          std::min<uint64_t>(Exp2Q10(c->lnoise[k] + kQuartileToRms, 0), 1u << 30));
    }
    c->lnoise_changed = false;
  }
  int64_t lrt_sum = 0;
  for (int k = 0; k < bins; ++k) {
    uint32_t nq = c->lnoise_magn[k];
    if (startup) {
      const uint32_t pn = ParametricNoise(*c, k, b);
      // At block 1 the model counts fully, at block 26 both count half, and at block 50 the
      // quantile noise has 49 of the 50 parts.
      nq = static_cast<uint32_t>(
          (static_cast<uint64_t>(nq) * (b - 1) + static_cast<uint64_t>(pn) * (51 - b)) / 50);
    }
    nq = std::max<uint32_t>(nq, 1);
    if (startup) c->noise[k] = nq;  // the noise update starts from the blend
    const int64_t post = static_cast<int64_t>(RatioQ(Sq(c->magn[k]), Sq(nq), 8, 1 << 24));
    // Prior SNR in Q8: 0.9 of the speech estimate left by the previous block plus 0.1 of the
    // present excess over the noise. It has to be read here before the gain loop replaces
    // prior_est.
    const int64_t prior = (kDdOldQ11 * static_cast<int64_t>(c->prior_est[k]) +
                           kDdNewQ11 * std::max<int64_t>(post - 256, 0)) >>
                          11;
    const int64_t gain_part = post * prior / (256 + prior);  // Q8
    // Turns log2(1 + prior) from Q10 into a natural logarithm in Q12; 2839 is 4096 ln 2. For a
    // posterior of 4.0 and no history, prior is 76, the gain part 3744 and this term about 1064,
    // so the ratio is about 0.65.
    const int64_t ln1p =
        (static_cast<int64_t>(Log2Q10(static_cast<uint64_t>(256 + prior)) - (8 << 10)) * 2839) >>
        10;
    const int64_t lrt = std::clamp<int64_t>((gain_part << 4) - ln1p, -(1 << 20), 1 << 20);
    c->lrt_avg[k] += static_cast<int32_t>((lrt - c->lrt_avg[k]) >> 1);
    lrt_sum += c->lrt_avg[k];
  }
  c->feature_lrt =
      static_cast<int32_t>(std::clamp<int64_t>((lrt_sum / bins) << 6, -(1 << 28), 1 << 28));
  if (!startup) {
    // The bin widths 13107, 328 and 5 must match the centres that EstimateModel computes. Start-up
    // blocks are left out, as their noise is still a blend, and out-of-range values go to the end
    // bins.
    c->hist_lrt[std::clamp(c->feature_lrt / 13107, 0, kHistBins - 1)]++;
    c->hist_flat[std::clamp(c->feature_flat / 328, 0, kHistBins - 1)]++;
    c->hist_diff[std::clamp(c->feature_diff / 5, 0, kHistBins - 1)]++;
    if (++c->hist_count >= kModelInterval) EstimateModel(c);
  }

  // 10. Speech/noise probability.
  const int32_t ind_lrt = 8192 + TanhHalfQ14((c->feature_lrt - c->thr_lrt) >> 8);
  // The sign is reversed against the other two, because low flatness points to speech.
  const int32_t ind_flat = 8192 + TanhHalfQ14(((c->thr_flat - c->feature_flat) * 10) >> 7);
  const int32_t ind_diff = 8192 + TanhHalfQ14((c->feature_diff - c->thr_diff) * 1024 / 100);
  // 98307 is 6 * 16384 + 3, the 3 being for rounding. Three indicators of 8192 with weights adding
  // up to 6 give 49155 / 6 = 8192, an even chance.
  const int32_t target = std::clamp(
      (98307 - (c->w_lrt * ind_lrt + c->w_flat * ind_flat + c->w_diff * ind_diff)) / 6, 0, 16384);
  c->prior_nonspeech += (1638 * (target - c->prior_nonspeech)) >> 14;
  if (!cfg.adapt) {
    // Without adapt, values from 0.1 to 0.2 drop to 0.01 and values above 0.99 become 1, so the
    // decision settles quickly. The next block still moves on from there towards its target.
    if (c->prior_nonspeech >= 1638 && c->prior_nonspeech <= 3276) c->prior_nonspeech = 163;
    if (c->prior_nonspeech > 16219) c->prior_nonspeech = 16384;
  }
  const int64_t q = c->prior_nonspeech;
  for (int k = 0; k < bins; ++k) {
    if (c->lrt_avg[k] > kSpeechLrtQ12 || q == 0) {
      c->nonspeech[k] = 0;
      continue;
    }
    // Computes q / (q + (1 - q) e^lrt) in Q14; 1477 / 1024 is log2(e). With q = 8192 and a ratio
    // of 0 the result is 8192.
    const int32_t l2 = static_cast<int32_t>((static_cast<int64_t>(c->lrt_avg[k]) * 1477) >> 12);
    const uint64_t e = Exp2Q10(l2, 8);
    const uint64_t den = static_cast<uint64_t>(q) + (((16384 - q) * e) >> 8);
    c->nonspeech[k] = static_cast<int32_t>(RatioQ(static_cast<uint64_t>(q), den, 14, 16384));
  }

  // 11-12. Conservative noise update, then the Wiener gain against it.
  // The update runs on powers, so that it settles on the noise's mean power
  // whatever the spread of the magnitudes.
  int32_t prev_factor = 0;
  for (int k = 0; k < bins; ++k) {
    const int64_t ns = c->nonspeech[k];
    const int64_t m = c->magn[k];
    const int64_t p = c->power[k], base = static_cast<int64_t>(Sq(c->noise[k]));
    // Step size in Q8: about 0.1 where noise is more than 0.8 likely, otherwise about 0.01, or
    // 0.12 with adapt. It is further scaled by the noise probability, so a bin taken as certain
    // speech leaves the noise unchanged.
    const int32_t factor = ns > 13107 ? 26 : cfg.adapt ? 30 : 3;
    auto step = [&](int32_t f) {  // base + f (Q8) * ns (Q14) * (p - base)
      return base + static_cast<int64_t>((static_cast<__int128>(p - base) * (f * ns)) >> 22);
    };
    int64_t next = step(factor);
    // Where the step size changes from one bin to the next, the smaller of the two results is
    // kept, so the change can't raise the noise estimate.
    if (k > 0 && factor != prev_factor) next = std::min(next, step(prev_factor));
    prev_factor = factor;
    c->noise[k] = std::clamp<uint32_t>(SqrtU64(static_cast<uint64_t>(std::max<int64_t>(next, 1))),
                                       1, 1u << 30);
    if (ns > 13107) c->avg_pause[k] += static_cast<int32_t>((13 * (m - c->avg_pause[k])) >> 8);

    // Repeats the SNR estimate against the noise just updated, still with the prior_est of the
    // previous block.
    const int64_t post = static_cast<int64_t>(RatioQ(Sq(c->magn[k]), Sq(c->noise[k]), 8, 1 << 24));
    const int64_t prior = (kDdOldQ11 * static_cast<int64_t>(c->prior_est[k]) +
                           kDdNewQ11 * std::max<int64_t>(post - 256, 0)) >>
                          11;
    // A prior of 1.0 gives (256 << 14) / 538 = 7796, a gain of about 0.48.
    int64_t g =
        std::clamp<int64_t>((prior << 14) / (prior + kOverSubtractQ8), kWienerFloorQ14, 16384);
    if (startup) {
      const uint32_t pn = std::max<uint32_t>(ParametricNoise(*c, k, b), 1);
      const int64_t snr = std::max<int64_t>(
          static_cast<int64_t>(RatioQ(Sq(c->magn[k]), Sq(pn), 8, 1 << 24)) - 256, 0);
      const int64_t gs =
          std::clamp<int64_t>((snr << 14) / (snr + kOverSubtractQ8), kWienerFloorQ14, 16384);
      g = (g * (b - 1) + gs * (51 - b)) / 50;
    }
    c->wiener[k] = static_cast<int32_t>(g);
    // Gain squared times posterior SNR: the speech-to-noise ratio after filtering, which both SNR
    // estimates of the next block start from.
    c->prior_est[k] =
        static_cast<int32_t>(std::min<int64_t>((((g * g) >> 14) * post) >> 14, 1 << 24));
  }

  // 13. Bark-band MMSE gains with speech presence.
  int64_t band_power[kBarkBands] = {}, band_noise[kBarkBands] = {};
  for (int k = 0; k < bins; ++k) {
    const int bo = c->band_of[k];
    const uint64_t p = static_cast<uint64_t>(c->power[k]);
    const uint64_t nz = Sq(c->noise[k]);
    band_power[bo] += MulQ15(p, c->w_low[k]);
    band_power[bo + 1] += MulQ15(p, c->w_high[k]);
    band_noise[bo] += MulQ15(nz, c->w_low[k]);
    band_noise[bo + 1] += MulQ15(nz, c->w_high[k]);
  }
  int32_t post_b[kBarkBands], prior_b[kBarkBands];
  int64_t zeta_sum = 0;
  for (int i = 0; i < kBarkBands; ++i) {
    const uint64_t pb = static_cast<uint64_t>(band_power[i]),
                   nb = static_cast<uint64_t>(band_noise[i]);
    const uint64_t old = static_cast<uint64_t>(c->old_ps[i]);
    // Posterior SNR less one in Q10, from -1024 to 102400, so 1024 + post_b below is the plain
    // ratio again.
    const int32_t post =
        static_cast<int32_t>(std::min<uint64_t>(RatioQ(pb, nb, 10, 103424), 103424)) - 1024;
    const int64_t r = static_cast<int64_t>(RatioQ(old, old + nb, 15, 32768));
    // The present block weighs 0.1 when the band held no speech before and up to 0.99 when it was
    // far above the noise, so onsets in quiet bands are smoothed more heavily.
    const int64_t gamma = 3277 + ((29164 * ((r * r) >> 15)) >> 15);
    const int64_t old_ratio = static_cast<int64_t>(RatioQ(old, nb, 10, 102400));
    const int64_t prior =
        std::min<int64_t>((gamma * std::max(post, 0) + (32768 - gamma) * old_ratio) >> 15, 102400);
    c->zeta[i] =
        static_cast<int32_t>((22938 * static_cast<int64_t>(c->zeta[i]) + 9830 * prior) >> 15);
    post_b[i] = post;
    prior_b[i] = static_cast<int32_t>(prior);
    zeta_sum += c->zeta[i];
  }
  auto speechiness = [](int64_t x_q10) {  // x / (x + 0.15), Q15
    return x_q10 <= 0 ? int64_t{0} : (x_q10 << 15) / (x_q10 + 154);
  };
  const int64_t p_frame = 3277 + ((29458 * speechiness(zeta_sum / kBarkBands)) >> 15);
  const int64_t floor = kLevelFloorQ15[cfg.level];
  const int64_t sqrt_floor = SqrtU64(static_cast<uint64_t>(floor) << 15);
  for (int i = 0; i < kBarkBands; ++i) {
    const int64_t prior = prior_b[i];
    const int64_t ratio = (prior << 15) / (1024 + prior);      // Q15
    const int64_t theta = (ratio * (1024 + post_b[i])) >> 15;  // Q10
    const int64_t g =
        std::min<int64_t>((ratio * HypergeomGainQ12(static_cast<int32_t>(theta))) >> 12, 32768);
    const uint64_t g2 = static_cast<uint64_t>((g * g) >> 15);
    // Mixes 0.2 of the old speech power with 0.8 of the newly filtered power. The prior of the
    // next block reads it.
    c->old_ps[i] = static_cast<int64_t>(
        MulQ15(static_cast<uint64_t>(c->old_ps[i]), 6554) +
        MulQ15(MulQ15(static_cast<uint64_t>(band_power[i]), static_cast<uint32_t>(g2)), 26214));
    const int64_t p1 = 6521 + ((26214 * speechiness(c->zeta[i])) >> 15);
    // The limits keep both the absence and its complement above zero for the division that
    // follows.
    const int64_t absent = std::clamp<int64_t>(32768 - ((p_frame * p1) >> 15), 1, 32767);
    // Odds of absence times (1 + prior) times e^-theta, giving a presence of 1 / (1 + z). With
    // even odds, prior 1.0 and theta 1.0, z is 2 * 0.37 and the presence about 0.58. The caps at
    // 2^40 keep the products within 64 bits.
    uint64_t z = RatioQ(static_cast<uint64_t>(absent), static_cast<uint64_t>(32768 - absent), 15,
                        1ull << 40);
    z = (z * static_cast<uint64_t>(1024 + prior)) >> 10;
    const uint64_t decay = Exp2Q10(static_cast<int32_t>(-((theta * 1477) >> 10)), 15);
    z = (std::min<uint64_t>(z, 1ull << 40) * decay) >> 15;
    const int64_t presence = static_cast<int64_t>(RatioQ(32768, 32768 + z, 15, 32768));
    const int64_t sg = SqrtU64(static_cast<uint64_t>(std::max(g, floor)) << 15);
    // Blends between the square roots of the gain and of the floor and squares afterwards, so a
    // band without speech falls back to the floor of the level instead of to zero.
    const int64_t amp = (presence * sg + (32768 - presence) * sqrt_floor) >> 15;
    c->band_gain[i] = static_cast<int32_t>(std::min<int64_t>((amp * amp) >> 15, 32768));
  }

  // 14. Band gains back to bins, times 10/8, applied to the spectrum.
  for (int k = 0; k < bins; ++k) {
    int64_t g = 32768;
    if (!cfg.unity_gain) {
      const int bo = c->band_of[k];
      g = (static_cast<int64_t>(c->w_low[k]) * c->band_gain[bo] +
           static_cast<int64_t>(c->w_high[k]) * c->band_gain[bo + 1]) >>
          15;
      // The raise by a quarter also lifts the floor: 3277 at level 3 becomes 4096, or 0.125.
      g = std::min<int64_t>(g + (g >> 2), 32768);
    }
    c->gain[k] = static_cast<int32_t>(g);
    c->re[k] = static_cast<int32_t>((c->re[k] * g) >> 15);
    c->im[k] = static_cast<int32_t>((c->im[k] * g) >> 15);
  }

  // 16. Gain of the upper bands from the top quarter of the core band.
  {
    int64_t speech = 0, filt = 0;
    const int from = 3 * n / 4;
    for (int k = from; k < bins; ++k) {
      speech += 16384 - c->nonspeech[k];
      filt += (c->wiener[k] + (c->gain[k] >> 1)) >> 1;
    }
    const int64_t cnt = bins - from;
    const int64_t g = std::min<int64_t>(speech / cnt, 14428);
    const int64_t h = filt / cnt;
    // Below a speech probability of one half, speech and filter gain count equally; above it the
    // filter gain counts three quarters. Values of 12288 and 16384 give 15360.
    const int64_t hb = g < 8192 ? (g + h) >> 1 : (g + 3 * h) >> 2;
    c->high_band_gain =
        cfg.unity_gain ? 16384 : static_cast<int32_t>(std::clamp<int64_t>(hb, 2048, 16384));
  }

  // 15. Back to time, undo the normalisation, window and overlap-add.
  vek::RealInverseFft(c->fft, c->re, c->im, c->frame, c->work);
  // One shift removes both the Q15 of the window and the normalisation of this frame. The overlap
  // is therefore stored at plain sample scale and can be added to a frame with a different shift.
  const int down = 15 + shift;
  const int64_t round = int64_t{1} << (down - 1);
  for (int i = 0; i < n; ++i) {
    const int64_t first = (static_cast<int64_t>(c->frame[i]) * c->window[i] + round) >> down;
    const int64_t second =
        (static_cast<int64_t>(c->frame[n + i]) * c->window[n + i] + round) >> down;
    // The window has now been applied twice, and its squares add up to one across the overlap, so
    // an unchanged spectrum returns the input up to rounding. The sum can still exceed 16 bits and
    // is saturated.
    block[i] = vek::SatW16(first + c->overlap[i]);
    c->overlap[i] = static_cast<int32_t>(second);
  }
  // Has to come after UpdateFeatures, which needs the old spectrum.
  std::memcpy(c->prev_magn, c->magn, sizeof(uint32_t) * bins);
}

}  // namespace vek_anr
