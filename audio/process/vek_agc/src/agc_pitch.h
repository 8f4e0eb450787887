// Pitch estimator of the chunk voice detector: four pitch lags and gains per
// 240-sample frame at 8 kHz (one per 7.5 ms).
#ifndef QV_VEK_AGC_AGC_PITCH_H_
#define QV_VEK_AGC_AGC_PITCH_H_

#include <cstdint>

namespace vek {

constexpr int kPitchFrame = 240;
constexpr int kPitchSubframes = 4;
constexpr int kPitchMinLag = 20;
constexpr int kPitchMaxLag = 140;
constexpr int kPitchHistory = kPitchMaxLag + 8;

struct PitchState {
  float hp_z, hp_w;                        // input high-pass
  float weight_history[6];                 // weighting-filter input memory
  float weight_out_history[6];
  float lpc_history[kPitchFrame];          // high-passed input of the last frame
  float history[kPitchHistory];            // weighted signal before this frame
  float prev_gain;
  float prev_lag;
};

void AGC_VAD_InitPitchAnalysis(PitchState* st);
void AGC_VAD_PitchAnalysis(PitchState* st, const float* in, float lags[kPitchSubframes],
                           float gains[kPitchSubframes]);

}  // namespace vek

#endif  // QV_VEK_AGC_AGC_PITCH_H_
