// One gain core of the gain-control library: settings, gain table, level
// followers, detectors and resampler states. The instance holds two cores and
// the overload tracker they share.
#ifndef QV_VEK_AGC_AGC_CORE_H_
#define QV_VEK_AGC_AGC_CORE_H_

#include <cstdint>

#include "agc_chunk_vad.h"
#include "agc_resample.h"
#include "agc_vad.h"

namespace vek {

constexpr int kGainTableSize = 32;
constexpr int kMaxBlock = 480;          // 10 ms at 48 kHz
constexpr int kMaxFrame16k = 1920;
constexpr int kDefaultMaxGain = 30;
constexpr int kDefaultCompressionGain = 42;

struct AgcCore {
  // Settings.
  int32_t enabled;
  int32_t mode;        // 1..4
  int32_t core_rate;   // Hz, after the 1024@48k and 480/1152@32k substitutions
  int32_t frame_len;   // samples per Process call at the core rate
  int32_t target_level;    // T, dB below full scale
  int32_t max_gain;        // dB
  int32_t compression_gain;  // G, dB
  int32_t limiter;         // 0, 1, 2
  int32_t analog_target;   // A
  int32_t gate_level;      // dB
  int32_t gate_energy;
  int32_t quick_start;
  int32_t activity_floor;  // key 6 squared
  int32_t decay_speed;
  int32_t rms_level;       // dB
  int32_t rms_amplitude;
  int32_t target_energy;   // full-scale energy at the target level

  int32_t gain_table[kGainTableSize];  // Q16

  // Level followers and gain history.
  int32_t slow_env;
  int32_t fast_env;
  int32_t stored_gain;
  int32_t decay_limit;
  int16_t gate_memory;
  int32_t warmup;

  // Mode 3.
  int32_t silence_run;
  int32_t voice_run;
  int32_t last_silence_run;
  float speech_prob;
  float rms_average;
  int32_t rms_gain;  // Q16

  // Mode 1.
  int32_t hold_counter;
  int32_t freeze_counter;
  int32_t frozen_gain;

  LevelVad level_vad;
  FrameVad frame_vad;
  ChunkVad chunk_vad;

  int32_t decimate_state[8];
  Resample48To16State resample;
  int16_t frame16k[kMaxFrame16k];
  int32_t read_pos;
  int32_t write_pos;
  int16_t chunk_queue[2 * kChunkLen];
  int32_t chunk_fill;

  int32_t squares[kMaxBlock];
};

struct OverloadTracker {
  int32_t loud;
  int32_t quiet;
  int32_t flag;  // limiter mode 1 is set
};

struct AgcInstance {
  AgcCore plain;     // always limiter mode 0
  AgcCore limiting;  // the caller's limiter mode
  OverloadTracker overload;
  int32_t limiter_set;
};

// round(256 * log2(1 + e^x)), x = 0..127.
extern const uint16_t kAgcLogTable[128];

void AGC_init(AgcCore* core, int32_t rate, int32_t frame_len);
// Derives the analog target and the gain table; false when the table is refused.
bool AGC_set_config(AgcCore* core);
bool AGC_calculate_gainTable(int32_t* table, int32_t compression_gain, int32_t target_level,
                             int32_t limiter_enabled, int32_t analog_target);
void AGC_process(AgcInstance* inst, const int16_t* in, int16_t* out);

}  // namespace vek

#endif  // QV_VEK_AGC_AGC_CORE_H_
