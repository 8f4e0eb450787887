#include <algorithm>

#include "libqvrtc/src/neteq/vad/vad_core.h"

namespace {

constexpr int16_t kAllPassCoefsQ13[2] = {5243, 1392};
constexpr int16_t kSmoothingDown = 6553;  // 0.2 in Q15
constexpr int16_t kSmoothingUp = 32439;   // 0.99 in Q15
constexpr int16_t kMaxAge = 100;
constexpr int16_t kEmptyValue = 10000;

}  // namespace

void qvrtc_WebRtcVad_Downsampling(const int16_t* signal_in, int16_t* signal_out,
                                  int32_t* filter_state, size_t in_length) {
  int32_t state0 = filter_state[0];
  int32_t state1 = filter_state[1];
  // Two first-order all-pass branches on the even and the odd samples.
  for (size_t n = 0; n < in_length / 2; ++n) {
    const int16_t even = signal_in[2 * n];
    const int16_t odd = signal_in[2 * n + 1];
    const int16_t upper =
        static_cast<int16_t>((state0 >> 1) + ((kAllPassCoefsQ13[0] * even) >> 14));
    state0 = even - ((kAllPassCoefsQ13[0] * upper) >> 12);
    const int16_t lower = static_cast<int16_t>((state1 >> 1) + ((kAllPassCoefsQ13[1] * odd) >> 14));
    state1 = odd - ((kAllPassCoefsQ13[1] * lower) >> 12);
    signal_out[n] = static_cast<int16_t>(upper + lower);
  }
  filter_state[0] = state0;
  filter_state[1] = state1;
}

int16_t qvrtc_WebRtcVad_FindMinimum(qvrtc_VadInstT* self, int16_t feature_value, int channel) {
  int16_t* const age = &self->ages[16 * channel];
  int16_t* const smallest_values = &self->smallest_values[16 * channel];

  // Age every stored minimum; drop those that reached the maximum age. The
  // entry that slides into a freed slot is not aged twice.
  for (int i = 0; i < 16; ++i) {
    if (age[i] != kMaxAge) {
      ++age[i];
    } else {
      for (int j = i; j < 15; ++j) {
        smallest_values[j] = smallest_values[j + 1];
        age[j] = age[j + 1];
      }
      age[15] = kMaxAge + 1;
      smallest_values[15] = kEmptyValue;
    }
  }

  // Insert the new value in order if it is among the 16 smallest.
  const int16_t* const first_larger =
      std::upper_bound(smallest_values, smallest_values + 16, feature_value);
  const int position = static_cast<int>(first_larger - smallest_values);
  if (position < 16) {
    for (int i = 15; i > position; --i) {
      smallest_values[i] = smallest_values[i - 1];
      age[i] = age[i - 1];
    }
    smallest_values[position] = feature_value;
    age[position] = 1;
  }

  int16_t current_median = 1600;
  if (self->frame_count > 2) {
    current_median = smallest_values[2];
  } else if (self->frame_count > 0) {
    current_median = smallest_values[0];
  }

  // Follow a falling floor quickly and a rising one slowly.
  int16_t alpha = 0;
  if (self->frame_count > 0) {
    alpha = current_median < self->noise_floor[channel] ? kSmoothingDown : kSmoothingUp;
  }
  int32_t tmp32 = (alpha + 1) * self->noise_floor[channel];
  tmp32 += (32767 - alpha) * current_median;
  tmp32 += 16384;
  self->noise_floor[channel] = static_cast<int16_t>(tmp32 >> 15);
  return self->noise_floor[channel];
}
