// Fixed-point voice detectors of the gain control: the level detector (a
// running dB statistic) and the frame voice detector (a Gaussian mixture over
// six sub-band log energies).
#ifndef QV_VEK_AGC_AGC_VAD_H_
#define QV_VEK_AGC_AGC_VAD_H_

#include <cstdint>

namespace vek {

struct LevelVad {
  int32_t downsample_state[8];
  int32_t var_long;   // Q8
  int32_t var_short;  // Q8
  int16_t hp_state;
  int16_t counter;
  int16_t log_ratio;  // Q10
  int16_t mean_long;  // Q10 dB
  int16_t std_long;   // Q10
  int16_t mean_short;
  int16_t std_short;
};

void AGC_init_vad(LevelVad* st);
// count: 64 or 80 samples at 8 kHz, 128 or 160 at 16 kHz. Returns the log ratio (Q10).
int16_t AGC_process_vad(LevelVad* st, const int16_t* in, int count);

constexpr int kVadBands = 6;
constexpr int kVadGaussians = 2;
constexpr int kVadTracked = 16;

struct FrameVad {
  int32_t downsample_state[2];
  int32_t split_state[5][2];  // all-pass states of the five band splits
  int32_t hp_state[4];        // high-pass of the lowest band: x1, x2, y1, y2
  int16_t noise_means[kVadBands * kVadGaussians];  // Q7
  int16_t speech_means[kVadBands * kVadGaussians];
  int16_t noise_stds[kVadBands * kVadGaussians];
  int16_t speech_stds[kVadBands * kVadGaussians];
  int16_t low_values[kVadBands][kVadTracked];
  int16_t low_ages[kVadBands][kVadTracked];
  int16_t mean_value[kVadBands];
  int32_t frame_counter;
  int16_t over_hang;
  int16_t num_of_speech;
};

int AGC_VAD_InitCore(FrameVad* st);
// A block of 8 or 10 ms at 8 or 16 kHz; returns 1 for speech, 0 for not.
int AGC_VAD_Process(FrameVad* st, int rate, const int16_t* in, int count);
// The hangover step: the model's decision in, the reported decision out.
int AGC_VAD_Hangover(FrameVad* st, int vad);

}  // namespace vek

#endif  // QV_VEK_AGC_AGC_VAD_H_
