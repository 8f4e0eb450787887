// Per-channel voice detector of the mixer: a noise floor from windowed minima
// of the smoothed block energy and an SNR decision with speech and quiet runs.
#ifndef QV_VEK_AMER_DETECT_VAD_H_
#define QV_VEK_AMER_DETECT_VAD_H_

#include <cstdint>

namespace vek {

constexpr int kAmerNoiseHistory = 10;

struct AmerVad {
  int16_t warmup;        // to 50
  int16_t block_count;   // to 20000
  int16_t in_window;     // blocks in the current minimum window
  int16_t decision;      // -1, 0, 1
  int16_t speech_run;    // to 10
  int16_t speech_flag;
  int16_t quiet_run;     // to 20
  int16_t quiet_flag;
  int16_t history_pos;
  int16_t presence;      // Q15
  int32_t factor;        // Q15
  int32_t smoothed;
  int32_t floor_min;     // minimum of the previous window
  int32_t window_min;    // minimum of the current window
  int32_t noise;
  int32_t snr;
  int32_t history[kAmerNoiseHistory];
};

void AMER_VAD_Init(AmerVad* vad);
// One analysis block of energy `a` (mean square).
void AMER_VAD_GetVAD(AmerVad* vad, int32_t a);

}  // namespace vek

#endif  // QV_VEK_AMER_DETECT_VAD_H_
