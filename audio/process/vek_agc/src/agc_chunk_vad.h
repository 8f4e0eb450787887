// The chunk voice detector of gain-control mode 3: every 30 ms of 16 kHz audio
// it scores pitch gain, pitch and the first spectral peak with speech and noise
// Gaussian mixtures and keeps a speech probability per 10-ms sub-frame.
#ifndef QV_VEK_AGC_AGC_CHUNK_VAD_H_
#define QV_VEK_AGC_AGC_CHUNK_VAD_H_

#include <cstdint>

#include "agc_pitch.h"

namespace vek {

constexpr int kChunkLen = 160;  // 10 ms at 16 kHz
constexpr int kChunkHistory = 80;
constexpr int kChunkBuffer = kChunkHistory + 3 * kChunkLen;
constexpr int kPriorRing = 500;

struct ChunkVad {
  float hp_in[2], hp_out[2];  // input high-pass: past inputs and outputs
  float buffer[kChunkBuffer];
  int32_t fill;
  float split_state[3][2];  // pre-filter, earlier and later all-pass branch of the band split
  float log_pitch_gain_old;
  float pitch_lag_old;
  PitchState pitch;
  float sub_prob[3];
  float sub_rms[3];
  float prior;
  float ring[kPriorRing];
  int32_t ring_index;
  int32_t ring_full;
  double ring_sum;
};

void AGC_VadAudioProc_Init(ChunkVad* st);
// 160 samples at 16 kHz; completes an analysis every third call.
void AGC_VAD_ProcessChunk(ChunkVad* st, const int16_t* chunk);

// Adds a sub-frame posterior to the prior's ring, clears short bursts between
// low posteriors and recomputes the prior.
void AGC_VAD_UpdatePrior(ChunkVad* st, float prob);

// Features of one 10-ms sub-frame, exposed for the model-table generator.
struct ChunkFeatures {
  float log_pitch_gain[3];
  float pitch_hz[3];
  float spectral_peak_hz[3];
  float rms[3];
  bool silent;
};
// The detector's front end: high-passes and buffers a chunk and, when an
// analysis frame completes, fills `out` and returns true. Used by the model
// generator as well.
bool AGC_VAD_FeedChunk(ChunkVad* st, const int16_t* chunk, ChunkFeatures* out);

}  // namespace vek

#endif  // QV_VEK_AGC_AGC_CHUNK_VAD_H_
