// Band splitting and log energies: the six features of a frame.
#include "libqvrtc/src/neteq/vad/vad_core.h"

namespace {

// Band offsets of the log energies (Q4), low band first.
constexpr int16_t kOffsetVector[kNumChannels] = {368, 368, 272, 176, 176, 176};

// Q14 high-pass around 80 Hz at 500 Hz sampling: zeros and poles.
constexpr int16_t kHpZeroCoefs[3] = {6631, -13262, 6631};
constexpr int16_t kHpPoleCoefs[3] = {16384, -7756, 5620};

// Q15 first-order all-pass coefficients of the two split branches.
constexpr int16_t kAllPassCoefsQ15[2] = {20972, 5571};

// log10(2) × 10 × 16 in Q9: turns a log2 into dB in Q4.
constexpr int16_t kLogConst = 24660;
constexpr int16_t kLogEnergyIntPart = 14336;  // 14 in Q10

void HighPassFilter(const int16_t* data_in, size_t data_length, int16_t* filter_state,
                    int16_t* data_out) {
  for (size_t i = 0; i < data_length; ++i) {
    // All-zero part, then all-pole part.
    int32_t tmp32 = kHpZeroCoefs[0] * data_in[i];
    tmp32 += kHpZeroCoefs[1] * filter_state[0];
    tmp32 += kHpZeroCoefs[2] * filter_state[1];
    filter_state[1] = filter_state[0];
    filter_state[0] = data_in[i];
    tmp32 -= kHpPoleCoefs[1] * filter_state[2];
    tmp32 -= kHpPoleCoefs[2] * filter_state[3];
    filter_state[3] = filter_state[2];
    filter_state[2] = static_cast<int16_t>(tmp32 >> 14);
    data_out[i] = filter_state[2];
  }
}

// First-order all-pass over every second input sample.
void AllPassFilter(const int16_t* data_in, size_t data_length, int16_t filter_coefficient,
                   int16_t* filter_state, int16_t* data_out) {
  int32_t state32 = static_cast<int32_t>(*filter_state) << 16;
  for (size_t i = 0; i < data_length; ++i) {
    const int16_t x = data_in[2 * i];
    const int32_t tmp32 = qvrtc_SplAddWrap(state32, filter_coefficient * x);
    const int16_t out = static_cast<int16_t>(tmp32 >> 16);
    data_out[i] = out;
    state32 = qvrtc_SplMulWrap(
        qvrtc_SplSubWrap(static_cast<int32_t>(x) << 14, filter_coefficient * out), 2);
  }
  *filter_state = static_cast<int16_t>(state32 >> 16);
}

// Splits into the upper and the lower half band, each at half the rate.
void SplitFilter(const int16_t* data_in, size_t data_length, int16_t* upper_state,
                 int16_t* lower_state, int16_t* hp_data_out, int16_t* lp_data_out) {
  const size_t half_length = data_length >> 1;
  AllPassFilter(data_in, half_length, kAllPassCoefsQ15[0], upper_state, hp_data_out);
  AllPassFilter(data_in + 1, half_length, kAllPassCoefsQ15[1], lower_state, lp_data_out);
  for (size_t i = 0; i < half_length; ++i) {
    const int16_t tmp = hp_data_out[i];
    hp_data_out[i] = static_cast<int16_t>(tmp - lp_data_out[i]);
    lp_data_out[i] = static_cast<int16_t>(lp_data_out[i] + tmp);
  }
}

// 10 × log10(energy) in Q4 plus `offset`; also raises `total_energy` while it
// is still at or below kMinEnergy.
void LogOfEnergy(const int16_t* data_in, size_t data_length, int16_t offset, int16_t* total_energy,
                 int16_t* log_energy) {
  int tot_rshifts = 0;
  uint32_t energy = static_cast<uint32_t>(
      qvrtc_WebRtcSpl_Energy(const_cast<int16_t*>(data_in), data_length, &tot_rshifts));
  if (energy == 0) {
    *log_energy = offset;
    return;
  }

  // Keep 15 significant bits.
  const int normalizing_rshifts = 17 - qvrtc_WebRtcSpl_NormU32(energy);
  tot_rshifts += normalizing_rshifts;
  if (normalizing_rshifts < 0) {
    energy <<= -normalizing_rshifts;
  } else {
    energy >>= normalizing_rshifts;
  }

  // log2 in Q10: integer part 14 plus the mantissa as a linear fraction.
  const int16_t log2_energy = static_cast<int16_t>(kLogEnergyIntPart + ((energy & 0x3FFF) >> 4));
  *log_energy =
      static_cast<int16_t>(((kLogConst * log2_energy) >> 19) + ((tot_rshifts * kLogConst) >> 9));
  if (*log_energy < 0) *log_energy = 0;
  *log_energy = static_cast<int16_t>(*log_energy + offset);

  if (*total_energy <= kMinEnergy) {
    if (tot_rshifts >= 0) {
      *total_energy = static_cast<int16_t>(*total_energy + kMinEnergy + 1);
    } else {
      *total_energy =
          static_cast<int16_t>(*total_energy + static_cast<int16_t>(energy >> -tot_rshifts));
    }
  }
}

}  // namespace

int16_t qvrtc_WebRtcVad_CalculateFeatures(qvrtc_VadInstT* self, const int16_t* data_in,
                                          size_t data_length, int16_t* features) {
  int16_t total_energy = 0;
  // Scratch for the split stages at most 240 / 2 and 240 / 4 samples long.
  int16_t hp_120[120], lp_120[120];
  int16_t hp_60[60], lp_60[60];
  if (data_length > 240) data_length = 240;
  const size_t half_data_length = data_length >> 1;
  size_t length = half_data_length;

  // 0-4000 Hz into 2000-4000 (hp_120) and 0-2000 (lp_120).
  SplitFilter(data_in, data_length, &self->split_upper_state[0], &self->split_lower_state[0],
              hp_120, lp_120);

  // 2000-4000 into 3000-4000 and 2000-3000.
  SplitFilter(hp_120, length, &self->split_upper_state[1], &self->split_lower_state[1], hp_60,
              lp_60);
  length >>= 1;
  LogOfEnergy(hp_60, length, kOffsetVector[5], &total_energy, &features[5]);
  LogOfEnergy(lp_60, length, kOffsetVector[4], &total_energy, &features[4]);

  // 0-2000 into 1000-2000 and 0-1000.
  length = half_data_length;
  SplitFilter(lp_120, length, &self->split_upper_state[2], &self->split_lower_state[2], hp_60,
              lp_60);
  length >>= 1;
  LogOfEnergy(hp_60, length, kOffsetVector[3], &total_energy, &features[3]);

  // 0-1000 into 500-1000 and 0-500.
  SplitFilter(lp_60, length, &self->split_upper_state[3], &self->split_lower_state[3], hp_120,
              lp_120);
  length >>= 1;
  LogOfEnergy(hp_120, length, kOffsetVector[2], &total_energy, &features[2]);

  // 0-500 into 250-500 and 0-250.
  SplitFilter(lp_120, length, &self->split_upper_state[4], &self->split_lower_state[4], hp_60,
              lp_60);
  length >>= 1;
  LogOfEnergy(hp_60, length, kOffsetVector[1], &total_energy, &features[1]);

  // 80-250 Hz.
  HighPassFilter(lp_60, length, self->high_pass_state, hp_120);
  LogOfEnergy(hp_120, length, kOffsetVector[0], &total_energy, &features[0]);

  return total_energy;
}
