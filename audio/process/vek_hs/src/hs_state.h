// State of one howling-suppression instance, inside the caller's block.
#ifndef QV_VEK_HS_HS_STATE_H_
#define QV_VEK_HS_HS_STATE_H_

#include <cstdint>

#include "vek_fft.h"

namespace vek_hs {

constexpr int kMaxFft = 2048;
constexpr int kMaxPeaks = 24;
constexpr int kMaxNotches = 24;
constexpr int kMaxPasses = 48;  // persistence history
constexpr int kMaxRun = 2304;   // filter history plus one filter block
constexpr int kMaxFade = 768;

// One row of the configuration table.
struct HsSetup {
  uint32_t rate;
  uint32_t frame;
  int32_t fft;             // detection FFT size N
  int32_t default_passes;  // persistence passes at creation
  int32_t frames_per_pass;
  int32_t frames_per_block;
  int32_t same_peak_hz;    // two peaks of one pass within this are one peak
  int32_t notch_match_hz;  // a peak this close to a notch moves that notch
  int32_t lowest_bin;
  int32_t filter_history;  // samples run before each filter block
  int32_t fade;            // cross-fade length L
};

struct Notch {
  int32_t freq;   // Hz
  int32_t stage;  // progressive row
  int32_t age;    // passes
  float b1, b2, a1, a2, g;
};

struct HsState {
  HsSetup setup;
  // Configuration.
  int32_t on, mode, depth, hold_time, peaks, progressive, hold, clear;
  int32_t saved_depth;
  int32_t passes;  // M
  // Detection.
  int16_t det[kMaxFft];  // the newest N samples
  int32_t frames_in_pass;
  int32_t window_q30[kMaxFft];
  vek::FftTables fft;
  int32_t fft_in[kMaxFft];
  int32_t re[kMaxFft / 2 + 1], im[kMaxFft / 2 + 1];
  int32_t work[kMaxFft];
  int64_t power[kMaxFft / 2];
  int16_t cand[kMaxPasses][kMaxPeaks];  // candidate bin numbers of the last passes
  int8_t cand_n[kMaxPasses];
  int32_t cand_head;             // slot of the newest pass
  int32_t confirmed[kMaxPeaks];  // frequencies confirmed by the last pass
  int32_t n_confirmed;
  // Notches.
  Notch notch[2 * kMaxNotches];
  int32_t n_notches;
  Notch released[kMaxNotches];
  int32_t n_released;
  // Filtering.
  int16_t run_in[kMaxRun];  // filter history, then the block being collected
  float run_out[kMaxRun];
  float fade_hold[kMaxFade];  // last block's tail as filtered then
  int32_t fade_q30[kMaxFade];
  int16_t staged[kMaxRun];
  int32_t block_pos;  // frames collected into the current block
};

// Detection pass over `s->det`; fills `s->confirmed`. True when a peak was confirmed.
bool VEK_DF_detect_freq(HsState* s);
// Merges the confirmed frequencies into the notches and designs them.
void VEK_HS_IIR_Compute(HsState* s);
// Runs every notch in series over n samples (memories from zero).
void VEK_HS_IIR_Run(HsState* s, const int16_t* in, float* out, int n);

int32_t PersistencePasses(uint32_t rate, uint32_t frame, int32_t mode);

}  // namespace vek_hs

#endif  // QV_VEK_HS_HS_STATE_H_
