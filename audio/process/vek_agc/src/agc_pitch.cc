// Pitch estimator of the chunk voice detector. Per 240-sample frame at 8 kHz:
// high-pass, perceptual weighting from a 6th-order LPC per 60 samples, 2:1
// decimation, two tapered normalised correlations (first and second half of
// the frame) searched jointly for a smooth lag track, half-sample refinement,
// and per 60-sample sub-frame the lag and the normalised correlation gain.
#include "agc_pitch.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "agc_lpc.h"

namespace vek {

namespace {

constexpr int kBlock = 60;
constexpr int kDecimated = kPitchFrame / 2;
constexpr int kMinLag4k = 8;
constexpr int kMaxLag4k = 72;
constexpr int kLags = kMaxLag4k - kMinLag4k + 1;  // 65
constexpr int kCandidates = 10;
constexpr float kTaper[3] = {0.2f, 0.5f, 0.98f};
constexpr float kInterp[8] = {-0.0006755602864f, 0.02184247643159f, -0.12203175715679f,
                              0.6008648410116f,  0.6008648410116f,  -0.12203175715679f,
                              0.02184247643159f, -0.0006755602864f};

// sin^2(pi (0.3 t / 240 + 0.7 t^2 / 240^2)), t = i + 0.5: an asymmetric window
// that weights the newest samples.
float Window(int i) {
  const double t = i + 0.5;
  const double s = std::sin(M_PI * (0.3 * t / 240.0 + 0.7 * t * t / (240.0 * 240.0)));
  return static_cast<float>(s * s);
}

struct Windows {
  float w[kPitchFrame];
  Windows() {
    for (int i = 0; i < kPitchFrame; ++i) w[i] = Window(i);
  }
};

const Windows& AnalysisWindow() {
  static const Windows kWindow;
  return kWindow;
}

// y = s + c x, s = x - c y: a first-order all-pass section.
inline float AllPass(float x, float c, float* s) {
  const float y = *s + c * x;
  *s = x - c * y;
  return y;
}

// Normalised correlation of x[start..start+len) with the same span `lag` earlier.
void Correlations(const float* x, int start, int len, float* out) {
  // The energy of the span is the same for every lag; the lags' sums advance
  // together sample by sample (each in its own order, as independent chains
  // side by side in vector registers).
  float xx = 0;
  float xy[kLags] = {};
  float yy[kLags] = {};
  for (int n = start; n < start + len; ++n) {
    const float xn = x[n];
    xx += xn * xn;
    const float* past = x + n - kMinLag4k;
    for (int l = 0; l < kLags; ++l) {
      const float y = past[-l];
      xy[l] += xn * y;
      yy[l] += y * y;
    }
  }
  for (int l = 0; l < kLags; ++l) {
    out[l] = (xx > 0 && yy[l] > 0)
                 ? static_cast<float>(xy[l] / std::sqrt(double(xx) * yy[l] + 1e-9))
                 : 0.0f;
  }
  for (int i = 0; i < 3; ++i) {
    out[i] *= kTaper[i];
    out[kLags - 1 - i] *= kTaper[i];
  }
}

// Value of c between l and l + 1 by the symmetric 8-tap interpolator.
float HalfSample(const float* c, int l) {
  float v = 0;
  for (int k = 0; k < 8; ++k) {
    const int i = std::clamp(l - 3 + k, 0, kLags - 1);
    v += kInterp[k] * c[i];
  }
  return v;
}

// Best of l - 0.5, l, l + 0.5 (in 4 kHz lag steps from kMinLag4k).
float Refine(const float* c, int l, float* value) {
  float best = c[l], pos = static_cast<float>(l);
  if (l > 0 && HalfSample(c, l - 1) > best) best = HalfSample(c, l - 1), pos = l - 0.5f;
  if (l < kLags - 1 && HalfSample(c, l) > best) best = HalfSample(c, l), pos = l + 0.5f;
  *value = best;
  return pos;
}

}  // namespace

void AGC_VAD_InitPitchAnalysis(PitchState* st) {
  std::memset(st, 0, sizeof(*st));
  st->prev_lag = 50.0f;
  AnalysisWindow();
}

void AGC_VAD_PitchAnalysis(PitchState* st, const float* in, float lags[kPitchSubframes],
                           float gains[kPitchSubframes]) {
  // 1. High-pass.
  float hp[kPitchFrame];
  for (int i = 0; i < kPitchFrame; ++i) {
    const float x = in[i];
    const float y = x + st->hp_z;
    st->hp_z = 1.86864659625574f * y - 1.9952459171827f * x + st->hp_w;
    st->hp_w = 0.996004f * x - 0.8836f * y;
    hp[i] = y;
  }

  // 2. Weighting filter A(z / 0.9) / A(z / 0.4) from an LPC analysis of the
  //    latest 240 high-passed samples, renewed every 60 samples.
  float frame[kPitchHistory + kPitchFrame];
  std::copy(st->history, st->history + kPitchHistory, frame);
  for (int b = 0; b < kPitchFrame / kBlock; ++b) {
    float span[kPitchFrame];
    const int newest = (b + 1) * kBlock;  // samples of this frame in the span
    const int old = kPitchFrame - newest;
    std::copy(st->lpc_history + (kPitchFrame - old), st->lpc_history + kPitchFrame, span);
    std::copy(hp, hp + newest, span + old);
    for (int i = 0; i < kPitchFrame; ++i) span[i] *= AnalysisWindow().w[i];
    float r[7], a[7];
    AGC_VAD_AutoCorr(span, kPitchFrame, 6, r);
    r[0] *= 1.0001f;
    AGC_VAD_LevDurb(r, 6, a);
    float num[7], den[7];
    float g1 = 1, g2 = 1;
    for (int k = 0; k <= 6; ++k) {
      num[k] = a[k] * g1;
      den[k] = a[k] * g2;
      g1 *= 0.9f;
      g2 *= 0.4f;
    }
    // The filter's memories stay in locals (registers) over the block.
    float in_hist[6], out_hist[6];
    std::copy(st->weight_history, st->weight_history + 6, in_hist);
    std::copy(st->weight_out_history, st->weight_out_history + 6, out_hist);
    for (int i = b * kBlock; i < newest; ++i) {
      float acc = hp[i];
      for (int k = 1; k <= 6; ++k) acc += num[k] * in_hist[k - 1];
      float y = acc;
      for (int k = 1; k <= 6; ++k) y -= den[k] * out_hist[k - 1];
      for (int k = 5; k > 0; --k) {
        in_hist[k] = in_hist[k - 1];
        out_hist[k] = out_hist[k - 1];
      }
      in_hist[0] = hp[i];
      out_hist[0] = y;
      frame[kPitchHistory + i] = y;
    }
    std::copy(in_hist, in_hist + 6, st->weight_history);
    std::copy(out_hist, out_hist + 6, st->weight_out_history);
  }
  std::copy(hp, hp + kPitchFrame, st->lpc_history);

  // 3. 2:1 decimation and smoothing, over the history too so that the
  //    correlations can reach back by the longest lag.
  float dec[kPitchHistory / 2 + kDecimated];
  const int total = (kPitchHistory + kPitchFrame) / 2;
  {
    float s[4] = {0, 0, 0, 0};
    float prev1 = 0, prev2 = 0;
    for (int k = 0; k < total; ++k) {
      const float early = AllPass(AllPass(frame[2 * k], 0.1544f, &s[0]), 0.744f, &s[1]);
      const float late = AllPass(AllPass(frame[2 * k + 1], 0.0347f, &s[2]), 0.3826f, &s[3]);
      const float y = 0.5f * (early + late) + 0.75f * prev1 - 0.25f * prev2;
      prev2 = prev1;
      prev1 = y;
      dec[k] = y;
    }
  }

  // 4. Correlations of the first and second half of the frame.
  const int base = kPitchHistory / 2;
  float c1[kLags], c2[kLags];
  Correlations(dec, base, kDecimated / 2, c1);
  Correlations(dec, base + kDecimated / 2, kDecimated / 2, c2);
  const float g = st->prev_gain;
  const float bias = std::min(0.8f, 4.0f * g * g);
  const float center = std::log(std::max(st->prev_lag / 2.0f, 1.0f));
  for (int l = 0; l < kLags; ++l) {
    const float d = std::log(static_cast<float>(kMinLag4k + l)) - center;
    c1[l] *= 1.0f + bias * std::exp(-5.0f * d * d);
  }

  // 5. Joint search over smooth lag pairs, then half-sample refinement.
  float best = -1e9f;
  int cand_l1[kCandidates], cand_l2[kCandidates];
  float cand_v[kCandidates];
  int n_cand = 0;
  float grid_max = -1e9f;
  for (int l1 = 0; l1 < kLags; ++l1) {
    for (int l2 = std::max(0, l1 - 4); l2 <= std::min(kLags - 1, l1 + 4); ++l2) {
      grid_max = std::max(grid_max, c1[l1] + c2[l2]);
    }
  }
  for (int l1 = 0; l1 < kLags && n_cand < kCandidates; ++l1) {
    int bl2 = l1;
    float bv = -1e9f;
    for (int l2 = std::max(0, l1 - 4); l2 <= std::min(kLags - 1, l1 + 4); ++l2) {
      if (c1[l1] + c2[l2] > bv) bv = c1[l1] + c2[l2], bl2 = l2;
    }
    const bool peak =
        (l1 == 0 || c1[l1] >= c1[l1 - 1]) && (l1 == kLags - 1 || c1[l1] >= c1[l1 + 1]);
    if (peak && bv >= 0.6f * grid_max) {
      cand_l1[n_cand] = l1;
      cand_l2[n_cand] = bl2;
      cand_v[n_cand] = bv;
      ++n_cand;
    }
  }
  float start_lag = st->prev_lag, end_lag = st->prev_lag;
  for (int i = 0; i < n_cand; ++i) {
    float v1, v2;
    const float p1 = Refine(c1, cand_l1[i], &v1);
    const float p2 = Refine(c2, cand_l2[i], &v2);
    (void)cand_v;
    if (v1 + v2 > best) {
      best = v1 + v2;
      start_lag = 2.0f * (kMinLag4k + p1);
      end_lag = 2.0f * (kMinLag4k + p2);
    }
  }
  start_lag = std::clamp(start_lag, float(kPitchMinLag), float(kPitchMaxLag));
  end_lag = std::clamp(end_lag, float(kPitchMinLag), float(kPitchMaxLag));

  // 6. Lags along the frame and the gain of each 60-sample sub-frame.
  const float* w = frame + kPitchHistory;
  for (int j = 0; j < kPitchSubframes; ++j) {
    const float lag = start_lag + (end_lag - start_lag) * (j + 0.5f) / kPitchSubframes;
    const int li = static_cast<int>(lag);
    const float fr = lag - li;
    double xy = 0, yy = 0, xx = 0;
    for (int n = j * kBlock; n < (j + 1) * kBlock; ++n) {
      const float past = (1 - fr) * w[n - li] + fr * w[n - li - 1];
      xy += w[n] * past;
      yy += past * past;
      xx += w[n] * w[n];
    }
    const float gain = (xx > 0 && yy > 0) ? static_cast<float>(xy / std::sqrt(xx * yy)) : 0.0f;
    lags[j] = lag;
    gains[j] = std::clamp(gain, 0.0f, 1.0f);
  }
  st->prev_lag = lags[kPitchSubframes - 1];
  st->prev_gain = gains[kPitchSubframes - 1];
  std::copy(frame + kPitchFrame, frame + kPitchFrame + kPitchHistory, st->history);
}

}  // namespace vek
