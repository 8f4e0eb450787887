// Mixer core: channel selection, energy tracking and the soft mixing rule.
#ifndef QV_VEK_AMER_AUDIO_MIXER_H_
#define QV_VEK_AMER_AUDIO_MIXER_H_

#include <cstdint>

#include "detect_vad.h"

namespace vek {

constexpr int kAmerChannels = 32;
constexpr int kAmerMaxMixed = 12;
constexpr int kEnergyHistory = 21;

struct EnergyTracker {
  int32_t last[kEnergyHistory];
  int16_t pos;
  int16_t count;  // to 50
};

struct AmerChannel {
  int16_t joined;
  int16_t entering;
  int16_t leaving;
  int16_t time_in_mix;  // analysis blocks since admission
  int16_t speaking;
  int16_t went_quiet;
  int32_t block_energy;
  int32_t smoothed_energy;
  EnergyTracker tracker;
  AmerVad vad;
};

struct AmerCandidate {
  int32_t energy;
  int16_t channel;
  int16_t replaceable;
};

struct AmerMixer {
  int32_t sample_rate;
  int32_t channels;  // N
  int32_t mixed_count;
  int32_t mode;
  int32_t vad_on;
  int32_t split_out;
  uint32_t fixed_mask;
  uint32_t only_mask;
  int32_t release;  // Q15
  int32_t level_floor;
  int32_t frame_len;
  int32_t block_len;  // analysis block
  int32_t step;       // decimation step of the energy measurement
  int32_t fade_step;
  uint32_t joined_mask;
  int32_t loudest_channel;
  int32_t loudest_level;
  int32_t list_len;
  AmerCandidate list[kAmerChannels];
  AmerChannel ch[kAmerChannels];
};

void AMER_InitCore(AmerMixer* m, int32_t rate, int32_t channels, int32_t frame_len);
// Rebuilds the joined flags for the mode's static pattern.
void AMER_SetJoin(AmerMixer* m);
void AMER_ProcessFrame(AmerMixer* m, const int16_t* const* in, int16_t* const* out, int16_t* mix);

}  // namespace vek

#endif  // QV_VEK_AMER_AUDIO_MIXER_H_
