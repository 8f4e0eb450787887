// The frame voice detector: six sub-band log energies scored by two-Gaussian
// noise and speech models per band, a weighted vote, models that adapt to the
// noise floor, and a short hangover after speech.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "agc_vad.h"
#include "vek_spl.h"

namespace vek {

namespace {

// Band order: 80-250, 250-500, 500-1000, 1000-2000, 2000-3000, 3000-4000 Hz;
// first the six values of the first Gaussian, then those of the second.
constexpr int16_t kNoiseMeans[12] = {6738, 4892, 7065, 6715, 6771, 3369,
                                     7646, 3863, 7820, 7266, 5020, 4362};
// Means and deviations are Q7 while features are Q4, so a feature is shifted left by 3 before it
// is compared with a mean.
constexpr int16_t kSpeechMeans[12] = {8306, 10085, 10078, 11823, 11843, 6309,
                                      9473, 9571,  10879, 7581,  8180,  7483};
constexpr int16_t kNoiseStds[12] = {378, 1064, 493, 582, 688, 593, 474, 697, 475, 688, 421, 455};
constexpr int16_t kSpeechStds[12] = {555, 505, 567, 524, 585, 1231, 509, 828, 492, 1540, 1079, 850};
// In both weight tables the two weights of a band sum to 128 (34 + 94 here in band 0), so moving
// both Gaussians by one amount moves their weighted mean by that same amount.
constexpr int16_t kNoiseWeights[12] = {34, 62, 72, 66, 53, 25, 94, 66, 56, 62, 75, 103};
constexpr int16_t kSpeechWeights[12] = {48, 82, 45, 87, 50, 47, 80, 46, 83, 41, 78, 81};
constexpr int16_t kBandWeights[6] = {6, 8, 10, 12, 14, 16};
constexpr int16_t kMinimumMean[2] = {640, 768};
constexpr int16_t kMinimumDifference[6] = {544, 544, 576, 576, 576, 576};
constexpr int16_t kMaximumSpeech[6] = {11392, 11392, 11520, 11520, 11520, 11520};
constexpr int16_t kMaximumNoise[6] = {9216, 9088, 8960, 8832, 8704, 8576};
constexpr int16_t kBandOffsets[6] = {368, 368, 272, 176, 176, 176};

constexpr int kBandVote = 6;
constexpr int kTotalVote = 48;
constexpr int kMinEnergy = 10;
// 3.0 in Q7. The floor also keeps the deviation a nonzero divisor.
constexpr int16_t kMinStd = 384;
constexpr int kMaxSpeechRun = 6;
constexpr int kTrackedAge = 100;
constexpr int32_t kExpLimitQ10 = 22005;
constexpr int32_t kLog2EQ12 = 5909;

// First-order all-pass in transposed form, Q-format coefficient: y = c x + s,
// s = x - c y. Signals carry 10 extra bits.
inline int64_t AllPass1(int64_t x, int32_t c, int q, int32_t* s) {
  // The output needs the state left by the previous sample, so it is formed before the state is
  // rewritten.
  const int64_t y = ((c * x) >> q) + *s;
  *s = SatW32(x - ((c * y) >> q));
  return y;
}

// Splits `in` (n samples) into upper and lower half bands of n / 2 samples.
void SplitBands(const int16_t* in, int n, int32_t state[2], int16_t* upper, int16_t* lower) {
  // Even samples pass through one all-pass and odd samples through the other; the sum keeps the
  // lower half band and the difference the upper. The shift by 11 drops the 10 extra bits and
  // halves the result.
  for (int i = 0; i + 1 < n; i += 2) {
    const int64_t a = AllPass1(int64_t{in[i]} << 10, 20972, 15, &state[0]);
    const int64_t b = AllPass1(int64_t{in[i + 1]} << 10, 5571, 15, &state[1]);
    upper[i / 2] = SatW16((a - b) >> 11);
    lower[i / 2] = SatW16((a + b) >> 11);
  }
}

// 80-250 Hz out of the 0-250 Hz band.
void HighPass(const int16_t* in, int n, int32_t st[4], int16_t* out) {
  for (int i = 0; i < n; ++i) {
    // The Q14 input coefficients sum to zero, so a constant input dies out. st[0] and st[1] hold
    // the last two inputs, st[2] and st[3] the last two outputs, which are fed back after
    // saturation.
    const int64_t acc = 6631 * int64_t{in[i]} - 13262 * int64_t{st[0]} + 6631 * int64_t{st[1]} +
                        7756 * int64_t{st[2]} - 5620 * int64_t{st[3]};
    const int32_t y = SatW16(acc >> 14);
    st[1] = st[0];
    st[0] = in[i];
    st[3] = st[2];
    st[2] = y;
    out[i] = static_cast<int16_t>(y);
  }
}

// Down-scaling that keeps the sum of n squares of samples up to |max| in 31 bits.
int ScalingSquare(const int16_t* x, int n) {
  int peak = 0;
  for (int i = 0; i < n; ++i) peak = std::max(peak, std::abs(static_cast<int>(x[i])));
  if (peak == 0) return 0;
  // Needs 64 bits: 20 samples at 32767 give 21,473,525,780, which takes a shift of 4 to fit.
  const int64_t worst = int64_t{peak} * peak * n;
  int shift = 0;
  while ((worst >> shift) > INT32_MAX) ++shift;
  return shift;
}

// 10 log10 of the band energy in Q4 plus the band offset; adds the energy to
// the running total while that is small.
int16_t LogOfEnergy(const int16_t* x, int n, int16_t offset, int16_t* total) {
  int scale = ScalingSquare(x, n);
  uint32_t energy = 0;
  for (int i = 0; i < n; ++i) energy += static_cast<uint32_t>((x[i] * x[i]) >> scale);
  // A silent band yields its offset alone and leaves the running total untouched.
  if (energy == 0) return offset;
  const int norm = 17 - NormU32(energy);  // brings the mantissa to [2^14, 2^15)
  scale += norm;
  energy = norm >= 0 ? energy >> norm : energy << -norm;
  // The mantissa's leading one counts as 14 whole powers of two and the ten bits below it as the
  // fraction, a straight-line approximation of log2.
  const int32_t log2_q10 = static_cast<int32_t>(((energy >> 4) & 0x3FF) | 0x3800);
  int32_t log_q4 = ((scale * 24660) >> 9) + ((log2_q10 * 24660) >> 19);
  // Rounding can dip below zero: an energy of 1 gives scale -14, and -675 + 674 = -1.
  if (log_q4 < 0) log_q4 = 0;
  // A non-negative scale means an energy of at least 2^14, so 11 is added instead, enough to pass
  // the threshold without overflowing 16 bits. Otherwise the shift restores the plain energy.
  if (*total <= kMinEnergy) {
    *total = static_cast<int16_t>(*total + (scale >= 0 ? kMinEnergy + 1 : energy >> -scale));
  }
  return static_cast<int16_t>(log_q4 + offset);
}

int16_t CalculateFeatures(FrameVad* st, const int16_t* in, int n, int16_t features[6]) {
  // Sized for a block of at most 80 samples, halved to 40, 20, 10 and 5.
  int16_t hi4[40], lo2[40], hi3[20], lo3[20], hi1[20], lo1[20], hi05[10], lo05[10];
  int16_t hi025[5], lo025[5], band0[5];
  int16_t total = 0;
  const int h = n / 2, q = n / 4, e = n / 8, s = n / 16;
  // Each split and the high-pass own a state that runs on into the next block, so they must run
  // once per block, in whatever way the block is later judged.
  SplitBands(in, n, st->split_state[0], hi4, lo2);      // 2-4 kHz, 0-2 kHz
  SplitBands(hi4, h, st->split_state[1], hi3, lo3);     // 3-4, 2-3 kHz
  features[5] = LogOfEnergy(hi3, q, kBandOffsets[5], &total);
  features[4] = LogOfEnergy(lo3, q, kBandOffsets[4], &total);
  SplitBands(lo2, h, st->split_state[2], hi1, lo1);     // 1-2, 0-1 kHz
  features[3] = LogOfEnergy(hi1, q, kBandOffsets[3], &total);
  SplitBands(lo1, q, st->split_state[3], hi05, lo05);   // 0.5-1, 0-0.5 kHz
  features[2] = LogOfEnergy(hi05, e, kBandOffsets[2], &total);
  SplitBands(lo05, e, st->split_state[4], hi025, lo025);  // 0.25-0.5, 0-0.25 kHz
  features[1] = LogOfEnergy(hi025, s, kBandOffsets[1], &total);
  HighPass(lo025, s, st->hp_state, band0);
  features[0] = LogOfEnergy(band0, s, kBandOffsets[0], &total);
  return total;
}

// exp(-(x - m)^2 / (2 s^2)) / s in Q20 for x in Q4, m and s in Q7; `delta`
// receives (x - m) / s^2 in Q11.
int32_t GaussianProbability(int16_t x, int16_t m, int16_t s, int32_t* delta) {
  const int32_t inv_std = (131072 + s / 2) / s;  // Q10
  const int64_t d = (int64_t{x} << 3) - m;        // Q7
  const int64_t s2 = int64_t{s} * s;
  *delta = SatW32((d << 18) / s2);
  // Scaling d^2 / s^2 by 512 gives Q9, which read as Q10 supplies the factor 1/2.
  const int64_t exponent = (d * d * 512) / s2;  // Q10
  // Also bounds the shifts below: 22004 gives t = 31743 with whole part 30, while 22005 would give
  // whole part 31 and a shift by 32, which is undefined for an int.
  if (exponent >= kExpLimitQ10) return 0;
  const int32_t t = static_cast<int32_t>((kLog2EQ12 * exponent) >> 12);  // log2 units, Q10
  // For t = 1536, that is 1.5, ip is 1 and fp 512, so the value is 1536 >> 2 = 384, or 0.375
  // against a true 0.354.
  const int ip = t >> 10, fp = t & 0x3FF;
  // 2^-t with 2^f taken as 1 + f between integers.
  const int32_t value = fp == 0 ? (1024 >> ip) : ((2048 - fp) >> (ip + 1));
  return inv_std * value;
}

// Keeps the 16 smallest features of the last 100 blocks and returns the
// smoothed third smallest.
int16_t FindMinimum(FrameVad* st, int16_t x, int band) {
  int16_t* values = st->low_values[band];
  int16_t* ages = st->low_ages[band];
  int kept = 0;
  for (int i = 0; i < kVadTracked; ++i) {
    // Age 0 marks an empty slot and never advances. A value enters with age 1 and is dropped once
    // its age would reach 101; survivors close up in place and stay in ascending order.
    if (ages[i] > 0 && ++ages[i] > kTrackedAge) continue;
    values[kept] = values[i];
    ages[kept] = ages[i];
    ++kept;
  }
  for (int i = kept; i < kVadTracked; ++i) {
    values[i] = 10000;
    ages[i] = 0;
  }
  // A feature no smaller than all the tracked values is not stored; otherwise the largest one
  // falls off the end.
  int pos = 0;
  while (pos < kVadTracked && values[pos] <= x) ++pos;
  if (pos < kVadTracked) {
    for (int j = kVadTracked - 1; j > pos; --j) {
      values[j] = values[j - 1];
      ages[j] = ages[j - 1];
    }
    values[pos] = x;
    ages[pos] = 1;
  }
  int16_t median = st->mean_value[band];
  int32_t alpha = 0;
  // The third smallest is used only once more than three blocks have been scored; before that the
  // smallest serves, and on the very first block the initial mean stays.
  if (st->frame_counter > 2) {
    median = values[2];
  } else if (st->frame_counter > 0) {
    median = values[0];
  }
  // Falls fast and rises slowly: from 1600, a minimum of 1000 gives 1120, but one of 2000 gives
  // only 1604.
  if (st->frame_counter > 0) alpha = median < st->mean_value[band] ? 6553 : 32439;
  const int32_t smoothed = ((alpha + 1) * st->mean_value[band] + (32767 - alpha) * median + 16384) >> 15;
  st->mean_value[band] = static_cast<int16_t>(smoothed);
  return st->mean_value[band];
}

int32_t WeightedMean(const int16_t* means, const int16_t* weights, int band) {
  return means[band] * weights[band] + means[band + kVadBands] * weights[band + kVadBands];  // Q14
}

// Deviation step towards the posterior-weighted fit: post (z^2 - 1) / (rate s).
int16_t AdaptStd(int16_t s, int16_t x, int16_t m, int32_t post_q14, int32_t rate) {
  const int64_t d = (int64_t{x} << 3) - m;
  // The deviation grows when the feature lies more than one deviation from the mean and shrinks
  // when it lies closer. With s = 512, z = 2, full posterior and rate 40, the step is 2.
  const int64_t zz_q12 = (d * d * 4096) / (int64_t{s} * s);
  const int64_t step = (post_q14 * (zz_q12 - 4096)) / (int64_t{4096} * rate * s);
  return static_cast<int16_t>(std::clamp<int64_t>(s + step, kMinStd, INT16_MAX));
}

// Scores all bands against unchanged models first, because the decision selects which model the
// second pass adapts.
int GmmDecision(FrameVad* st, const int16_t features[6]) {
  int32_t noise_post[12], speech_post[12], delta_n[12], delta_s[12];
  int sum = 0;
  bool vote = false;
  for (int b = 0; b < kVadBands; ++b) {
    int64_t h0 = 0, h1 = 0;
    int64_t pn[2], ps[2];
    for (int k = 0; k < kVadGaussians; ++k) {
      const int g = b + k * kVadBands;
      pn[k] = int64_t{kNoiseWeights[g]} *
              GaussianProbability(features[b], st->noise_means[g], st->noise_stds[g], &delta_n[g]);
      ps[k] = int64_t{kSpeechWeights[g]} *
              GaussianProbability(features[b], st->speech_means[g], st->speech_stds[g], &delta_s[g]);
      h0 += pn[k];
      h1 += ps[k];
    }
    const int32_t h0c = SatW32(h0), h1c = SatW32(h1);
    // Difference in leading zeros, roughly log2 of speech over noise likelihood: 1000 against
    // 64000 gives 21 - 15 = 6, enough for a vote by one band. If both are zero the result is 0.
    const int l = (h0c == 0 ? 31 : NormW32(h0c)) - (h1c == 0 ? 31 : NormW32(h1c));
    // The band weights sum to 66, so a lead of 1 in every band already reaches the total of 48.
    sum += l * kBandWeights[b];
    vote |= l >= kBandVote;
    for (int k = 0; k < kVadGaussians; ++k) {
      const int g = b + k * kVadBands;
      // With no likelihood at all, the first Gaussian takes the whole posterior, which avoids a
      // division by zero.
      noise_post[g] = h0 > 0 ? static_cast<int32_t>((pn[k] << 14) / h0) : (k == 0 ? 16384 : 0);
      speech_post[g] = h1 > 0 ? static_cast<int32_t>((ps[k] << 14) / h1) : (k == 0 ? 16384 : 0);
    }
  }
  const int vad = (vote || sum >= kTotalVote) ? 1 : 0;

  // The clamp on speech means uses the ceiling set by the band before; band 0 starts from this
  // value.
  int32_t max_speech = 12800;
  for (int b = 0; b < kVadBands; ++b) {
    const int16_t minimum = FindMinimum(st, features[b], b);
    // Taken before either Gaussian moves, so both are pulled by the same gap.
    const int32_t noise_global = WeightedMean(st->noise_means, kNoiseWeights, b);
    for (int k = 0; k < kVadGaussians; ++k) {
      const int g = b + k * kVadBands;
      const int16_t nm = st->noise_means[g], sm = st->speech_means[g];
      int64_t nm2 = nm;
      // 655 is 0.02 in Q15; the speech means below move at 0.2, ten times as fast.
      if (!vad) nm2 += (int64_t{noise_post[g]} * delta_n[g] * 655) >> 33;
      // Long-term pull of the noise model towards the tracked minimum (Q8 difference).
      const int64_t back = (int64_t{minimum} << 4) - (noise_global >> 6);
      nm2 += (back * 154) >> 9;
      nm2 = std::clamp<int64_t>(nm2, (5 + k) << 7, (72 + k - b) << 7);
      st->noise_means[g] = static_cast<int16_t>(nm2);
      if (vad) {
        int64_t sm2 = sm + ((int64_t{speech_post[g]} * delta_s[g] * 6554) >> 33);
        sm2 = std::clamp<int64_t>(sm2, kMinimumMean[k], max_speech + 640);
        st->speech_means[g] = static_cast<int16_t>(sm2);
        // Uses the mean from before the update, the one the posterior was computed with.
        st->speech_stds[g] = AdaptStd(st->speech_stds[g], features[b], sm, speech_post[g], 40);
      } else {
        st->noise_stds[g] = AdaptStd(st->noise_stds[g], features[b], nm, noise_post[g], 1024);
      }
    }
    // Keep the speech model above the noise model by the band's separation.
    int32_t noise_mean = WeightedMean(st->noise_means, kNoiseWeights, b);
    int32_t speech_mean = WeightedMean(st->speech_means, kSpeechWeights, b);
    // Q14 reduced to Q5, the scale of kMinimumDifference, where 544 is 17.
    const int32_t diff = (speech_mean >> 9) - (noise_mean >> 9);
    if (diff < kMinimumDifference[b]) {
      const int32_t short_by = kMinimumDifference[b] - diff;
      for (int k = 0; k < kVadGaussians; ++k) {
        const int g = b + k * kVadBands;
        // Q5 to Q7 is a factor of 4, split 13/16 to speech and 3/16 to noise: a shortfall of 32
        // moves them by 104 and 24, together 128, or 1.0.
        st->speech_means[g] = SatW16(st->speech_means[g] + ((13 * short_by) >> 2));
        st->noise_means[g] = SatW16(st->noise_means[g] - ((3 * short_by) >> 2));
      }
      noise_mean = WeightedMean(st->noise_means, kNoiseWeights, b);
      speech_mean = WeightedMean(st->speech_means, kSpeechWeights, b);
    }
    // Neither model may drift above the band's ceiling.
    max_speech = kMaximumSpeech[b];
    if ((speech_mean >> 7) > max_speech) {
      const int32_t excess = (speech_mean >> 7) - max_speech;
      for (int k = 0; k < kVadGaussians; ++k) {
        st->speech_means[b + k * kVadBands] = SatW16(st->speech_means[b + k * kVadBands] - excess);
      }
    }
    if ((noise_mean >> 7) > kMaximumNoise[b]) {
      const int32_t excess = (noise_mean >> 7) - kMaximumNoise[b];
      for (int k = 0; k < kVadGaussians; ++k) {
        st->noise_means[b + k * kVadBands] = SatW16(st->noise_means[b + k * kVadBands] - excess);
      }
    }
  }
  // Counts scored blocks only; those too quiet to be scored do not age the tracked minima either.
  ++st->frame_counter;
  return vad;
}

}  // namespace

int AGC_VAD_Hangover(FrameVad* st, int vad) {
  if (vad) {
    ++st->num_of_speech;
    // The seventh speech block in a row and later ones earn two blocks of hangover, a shorter run
    // one. Capping the count at 6 makes the next speech block exceed it again.
    if (st->num_of_speech > kMaxSpeechRun) {
      st->num_of_speech = kMaxSpeechRun;
      st->over_hang = 2;
    } else {
      st->over_hang = 1;
    }
    return 1;
  }
  st->num_of_speech = 0;
  if (st->over_hang > 0) {
    --st->over_hang;
    return 1;
  }
  return 0;
}

int AGC_VAD_InitCore(FrameVad* st) {
  // Clearing comes first, as it also marks the tracked slots empty and zeroes the filter states.
  std::memset(st, 0, sizeof(*st));
  std::copy(std::begin(kNoiseMeans), std::end(kNoiseMeans), st->noise_means);
  std::copy(std::begin(kSpeechMeans), std::end(kSpeechMeans), st->speech_means);
  std::copy(std::begin(kNoiseStds), std::end(kNoiseStds), st->noise_stds);
  std::copy(std::begin(kSpeechStds), std::end(kSpeechStds), st->speech_stds);
  for (int b = 0; b < kVadBands; ++b) {
    std::fill(st->low_values[b], st->low_values[b] + kVadTracked, int16_t{10000});
    st->mean_value[b] = 1600;
  }
  return 1;
}

int AGC_VAD_Process(FrameVad* st, int rate, const int16_t* in, int count) {
  int16_t narrow[80];
  const int16_t* x = in;
  int n = count;
  if (rate == 16000) {
    // At 16 kHz two samples make one, and input beyond 160 samples is ignored.
    n = std::min(count / 2, 80);
    for (int i = 0; i < n; ++i) {
      const int64_t a = AllPass1(int64_t{in[2 * i]} << 10, 5243, 14, &st->downsample_state[0]);
      const int64_t b = AllPass1(int64_t{in[2 * i + 1]} << 10, 1392, 14, &st->downsample_state[1]);
      narrow[i] = SatW16((a + b) >> 11);
    }
    x = narrow;
  }
  n = std::min(n, 80);
  int16_t features[kVadBands];
  const int16_t total = CalculateFeatures(st, x, n, features);
  // A near-silent block skips scoring and leaves the models alone, yet still passes through the
  // hangover, so it can be reported as speech.
  const int vad = total > kMinEnergy ? GmmDecision(st, features) : 0;
  return AGC_VAD_Hangover(st, vad);
}

}  // namespace vek
