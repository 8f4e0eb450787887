// The detector's state and its inner routines.
#ifndef QV_NETEQ_VAD_VAD_CORE_H_
#define QV_NETEQ_VAD_VAD_CORE_H_

#include <stddef.h>
#include <stdint.h>

#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"
#include "libqvrtc/src/neteq/vad/webrtc_vad.h"

constexpr int kNumChannels = 6;   // sub-bands
constexpr int kNumGaussians = 2;  // per band and model
constexpr int kTableSize = kNumChannels * kNumGaussians;
constexpr int16_t kMinEnergy = 10;  // frames at or below carry no information
constexpr int kVadInitCheck = 42;

struct qvrtc_VadInstT_ {
  int32_t decision;  // last decision of the 8 kHz core
  // [0..1] the 16 -> 8 kHz halving filter, [2..3] the 32 -> 16 kHz one.
  int32_t downsampling_states[4];
  qvrtc_WebRtcSpl_State48khzTo8khz resampler_48_to_8;
  int16_t noise_means[kTableSize];  // Q7
  int16_t speech_means[kTableSize];
  int16_t noise_stds[kTableSize];
  int16_t speech_stds[kTableSize];
  int32_t frame_count;  // frames whose total power exceeded kMinEnergy
  int16_t hangover;     // frames of hangover left
  int16_t speech_run;   // consecutive speech frames, at most 6
  // Per band, the 16 smallest recent feature values (ascending) and their ages.
  int16_t ages[16 * kNumChannels];
  int16_t smallest_values[16 * kNumChannels];
  int16_t noise_floor[kNumChannels];  // Q4
  int16_t split_upper_state[5];
  int16_t split_lower_state[5];
  int16_t high_pass_state[4];
  // Per frame length 10, 20, 30 ms, from the mode.
  int16_t hangover_short_speech[3];
  int16_t hangover_long_speech[3];
  int16_t local_threshold[3];
  int16_t global_threshold[3];
  int init_flag;
};

typedef struct qvrtc_VadInstT_ qvrtc_VadInstT;

#ifdef __cplusplus
extern "C" {
#endif

int qvrtc_WebRtcVad_InitCore(qvrtc_VadInstT* self);
int qvrtc_WebRtcVad_set_mode_core(qvrtc_VadInstT* self, int mode);
int qvrtc_WebRtcVad_CalcVad8khz(qvrtc_VadInstT* inst, const int16_t* speech_frame,
                                size_t frame_length);
int qvrtc_WebRtcVad_CalcVad16khz(qvrtc_VadInstT* inst, const int16_t* speech_frame,
                                 size_t frame_length);
int qvrtc_WebRtcVad_CalcVad32khz(qvrtc_VadInstT* inst, const int16_t* speech_frame,
                                 size_t frame_length);
int qvrtc_WebRtcVad_CalcVad48khz(qvrtc_VadInstT* inst, const int16_t* speech_frame,
                                 size_t frame_length);

// Log energies (Q4) of the six bands of an 8 kHz frame of 80, 160 or 240
// samples; returns the total power indicator.
int16_t qvrtc_WebRtcVad_CalculateFeatures(qvrtc_VadInstT* self, const int16_t* data_in,
                                          size_t data_length, int16_t* features);
// Gaussian value (Q20) of `input` (Q4) given mean and std (Q7); `delta` gets
// the normalised distance (Q11).
int32_t qvrtc_WebRtcVad_GaussianProbability(int16_t input, int16_t mean, int16_t std,
                                            int16_t* delta);
// Halves the rate of `signal_in` into `signal_out`.
void qvrtc_WebRtcVad_Downsampling(const int16_t* signal_in, int16_t* signal_out,
                                  int32_t* filter_state, size_t in_length);
// Tracks the smallest recent feature values of a band; returns its noise floor.
int16_t qvrtc_WebRtcVad_FindMinimum(qvrtc_VadInstT* self, int16_t feature_value, int channel);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_NETEQ_VAD_VAD_CORE_H_
