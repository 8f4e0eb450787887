// Band splits of the noise reducer: 32 kHz audio into two 16 kHz bands with a
// pair of all-pass polyphase branches, 48 kHz audio into three 16 kHz bands
// with a cosine-modulated bank of 20-tap polyphase filters.
#ifndef QV_VEK_ANR_ANR_BANDS_H_
#define QV_VEK_ANR_ANR_BANDS_H_

#include <cstdint>

namespace vek_anr {

constexpr int kMaxBlockThird = 512;  // band samples per block

extern const int16_t kAnalysis48k[7][20];
extern const int16_t kSynthesis48k[3][3][20];

// Three first-order all-pass sections, each remembering its last input and output.
struct AllpassCascade {
  int32_t x1[3];
  int32_t y1[3];
};

struct QmfState {
  AllpassCascade analysis_odd, analysis_even;
  AllpassCascade synthesis_sum, synthesis_diff;
};

// `in`: 2 n samples; low/high: n samples each.
void ANR_Analysis_Qmf(QmfState* s, const int16_t* in, int n, int16_t* low, int16_t* high);
void ANR_Synthesis_Qmf(QmfState* s, const int16_t* low, const int16_t* high, int n, int16_t* out);

struct ThreeBandState {
  int16_t comp_history[3][19];  // last samples of c0, c1, c2
  int16_t band_history[3][20];  // last samples of the three bands
};

// `in`: 3 n samples; bands[0..2]: n samples each (low, middle, top).
void ANR_Analysis_48k(ThreeBandState* s, const int16_t* in, int n, int16_t* const bands[3]);
void ANR_Synthesis_48k(ThreeBandState* s, const int16_t* const bands[3], int n, int16_t* out);

}  // namespace vek_anr

#endif  // QV_VEK_ANR_ANR_BANDS_H_
