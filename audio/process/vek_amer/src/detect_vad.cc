/*
 * Classifies each block as voice or not and lets only lasting runs raise a flag. A call smooths
 * the energy, follows its minimum, derives from that how fast the noise estimate may move, and
 * then compares the block with the estimate; each step needs the result of the one before.
 * AMER_VAD_Init must prepare the state first.
 */
#include "detect_vad.h"

#include <algorithm>
#include <cstring>

namespace vek {

namespace {

constexpr int16_t kWarmupBlocks = 50;
constexpr int16_t kMaxBlocks = 20000;
constexpr int16_t kSpeechRunLimit = 10;
constexpr int16_t kQuietRunLimit = 20;
constexpr int32_t kSnrThreshold = 2;
constexpr int32_t kSilenceEnergy = 107375;  // -40 dB below a full-scale square

int WindowLength(int block_count) {
  if (block_count < 100) return 30;
  if (block_count < 1000) return 100;
  if (block_count < 10000) return 300;
  return 600;
}

// Averages the current noise with ten earlier values and stores it only afterwards, so that it
// counts once. An average of 0 under a positive energy keeps the previous snr.
void AMER_VAD_getsnr(AmerVad* v, int32_t a) {
  if (v->warmup > 10) {
    int64_t sum = v->noise;
    for (int32_t h : v->history) sum += h;
    const int64_t u = sum / (kAmerNoiseHistory + 1);
    if (u >= a) {
      v->snr = 1;
    } else if (u > 0) {
      v->snr = static_cast<int32_t>(a / u);
    }
  } else {
    v->snr = 1;
  }
  v->history[v->history_pos] = v->noise;
  v->history_pos = static_cast<int16_t>((v->history_pos + 1) % kAmerNoiseHistory);
}

}  // namespace

void AMER_VAD_Init(AmerVad* vad) {
  std::memset(vad, 0, sizeof(*vad));
  vad->factor = 27853;
}

void AMER_VAD_GetVAD(AmerVad* v, int32_t a) {
  a = std::max(a, 0);
  const bool first = v->block_count == 0;
  v->warmup = std::min<int16_t>(kWarmupBlocks, v->warmup + 1);
  v->block_count = std::min<int16_t>(kMaxBlocks, v->block_count + 1);
  ++v->in_window;
  const int window = first ? 30 : WindowLength(v->block_count);
  if (first) v->floor_min = v->window_min = 0;

  v->smoothed = static_cast<int32_t>(((int64_t{a} * 4915) >> 15) + ((int64_t{v->smoothed} * 27853) >> 15));
  const int32_t e = v->smoothed;
  // A window of 30 closes on its 31st block. The minima start at 0, so floor_min can first rise
  // above 0 at block 62, when the second window closes.
  if (window < v->in_window) {
    v->in_window = 0;
    v->floor_min = std::min(v->window_min, e);
    v->window_min = e;
  } else {
    if (int64_t{2} * e < v->window_min) v->window_min = v->floor_min;
    v->window_min = std::min(v->window_min, e);
    v->floor_min = std::min(v->floor_min, e);
  }

  if (v->warmup < kWarmupBlocks) {
    v->factor = 27853;
    v->presence = 0;
  } else {
    // The first block above twice the floor lifts presence from 0 to 26214 and the factor to
    // 31785, so noise takes in 3 percent of that block instead of 15; sustained speech hardly
    // moves it.
    const int64_t target = int64_t{2} * v->floor_min < e ? 858996736 : 16384;
    v->presence = static_cast<int16_t>(std::min<int64_t>((v->presence * 6554 + target) >> 15, 32767));
    v->factor = static_cast<int32_t>((int64_t{v->presence} * 4915 + 912703488) >> 15);
    if (v->factor >= 32768) v->factor = 32767;
  }
  v->noise = static_cast<int32_t>((int64_t{v->factor} * v->noise + int64_t{32768 - v->factor} * a) >> 15);

  AMER_VAD_getsnr(v, a);
  v->decision = (a < kSilenceEnergy || v->snr < kSnrThreshold) ? -1 : 1;

  if (v->decision == 1) {
    v->quiet_run = 0;
    v->quiet_flag = 0;
    // The flag needs an eleventh voiced block in a row, and a single other block clears it.
    if (v->speech_run < kSpeechRunLimit) {
      ++v->speech_run;
    } else {
      v->speech_flag = 1;
    }
  } else {
    v->speech_run = 0;
    v->speech_flag = 0;
    if (v->quiet_run < kQuietRunLimit) {
      ++v->quiet_run;
    } else {
      v->quiet_flag = 1;
    }
  }
}

}  // namespace vek
