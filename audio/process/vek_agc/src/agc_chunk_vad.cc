// The chunk voice detector: 10-ms chunks at 16 kHz, an analysis every 30 ms,
// a speech probability per sub-frame from two Gaussian mixtures and a prior
// that follows the recent posteriors with isolated spikes removed.
#include "agc_chunk_vad.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "agc_gmm.h"
#include "agc_lpc.h"

namespace vek {

namespace {

constexpr int kLpcOrder = 16;
constexpr int kSpanLen = 240;
constexpr int kFftBins = 256;  // of a 512-point spectrum
constexpr double kBinHz = 31.25;
constexpr int kTransientSpan = 8;
constexpr float kTransientLevel = 0.2f;

// sin(pi i / 239) rounded to 8 decimals, i = 0..239.
struct SpanWindow {
  float w[kSpanLen];
  SpanWindow() {
    for (int i = 0; i < kSpanLen; ++i) {
      w[i] = static_cast<float>(std::round(std::sin(M_PI * i / 239.0) * 1e8) / 1e8);
    }
  }
};

// Unit phasors e^(-j pi b / 256) of the spectrum's bins.
struct BinPhasors {
  double re[kFftBins + 1], im[kFftBins + 1];
  BinPhasors() {
    for (int b = 0; b <= kFftBins; ++b) {
      re[b] = std::cos(M_PI * b / kFftBins);
      im[b] = -std::sin(M_PI * b / kFftBins);
    }
  }
};

const SpanWindow& Window() {
  static const SpanWindow kWindow;
  return kWindow;
}

// cos(pi k b / 256) for the lags k of an order-16 polynomial and bins b.
struct CosTable {
  double cos[kLpcOrder + 1][kFftBins + 1];
  CosTable() {
    for (int k = 0; k <= kLpcOrder; ++k) {
      for (int b = 0; b <= kFftBins; ++b) cos[k][b] = std::cos(M_PI * k * b / kFftBins);
    }
  }
};

const CosTable& Cosines() {
  static const CosTable kTable;
  return kTable;
}

const BinPhasors& Phasors() {
  static const BinPhasors kPhasors;
  return kPhasors;
}

inline float AllPass(float x, float c, float* z) {
  const float y = *z + c * x;
  *z = x - c * y;
  return y;
}

// Lower band at 8 kHz of 480 samples at 16 kHz: a DC-removing pre-filter,
// then the half-band all-pass pair (the later sample of each pair through the
// smaller coefficients).
void SplitLowerBand(ChunkVad* st, const float* in, float* low) {
  float* s = st->split_state[0];
  float* early_state = st->split_state[1];
  float* late_state = st->split_state[2];
  for (int k = 0; k < 3 * kChunkLen; k += 2) {
    float pair[2];
    for (int j = 0; j < 2; ++j) {
      const float x = in[k + j];
      pair[j] = x - 0.05101826f * s[0] + 0.05015484f * s[1];
      const float s0 = x + 1.94895953f * s[0] - 0.94984516f * s[1];
      s[1] = s[0];
      s[0] = s0;
    }
    const float early =
        AllPass(AllPass(pair[0], 0.1544f, &early_state[0]), 0.744f, &early_state[1]);
    const float late = AllPass(AllPass(pair[1], 0.0347f, &late_state[0]), 0.3826f, &late_state[1]);
    low[k / 2] = 0.5f * (early + late);
  }
}

// Frequency of the first maximum of 1 / |A|^2 of an order-16 LPC fit.
float SpectralPeak(const float* x) {
  float span[kSpanLen];
  for (int i = 0; i < kSpanLen; ++i) span[i] = x[i] * Window().w[i];
  float r[kLpcOrder + 1], a[kLpcOrder + 1];
  AGC_VAD_AutoCorr(span, kSpanLen, kLpcOrder, r);
  r[0] *= 1.0001f;
  float lag = 1.0f;
  for (int k = 1; k <= kLpcOrder; ++k) {
    lag *= 0.985f;
    r[k] *= lag;
  }
  AGC_VAD_LevDurb(r, kLpcOrder, a);
  // |A|^2 at bins 0..256 of a 512-point transform of the zero-padded
  // polynomial, by Horner's rule on the bin's phasor.
  // |A|^2 in the cosine form: c0 + 2 sum c_k cos(k w), with c_k the
  // autocorrelation of the polynomial's coefficients; every bin is a dot
  // product with one row of the cosine table, side by side in vector
  // registers.
  double c[kLpcOrder + 1];
  for (int k = 0; k <= kLpcOrder; ++k) {
    double sum = 0;
    for (int n = 0; n + k <= kLpcOrder; ++n) sum += double(a[n]) * a[n + k];
    c[k] = k == 0 ? sum : 2 * sum;
  }
  double p[kFftBins + 1];
  const CosTable& t = Cosines();
  for (int b = 0; b <= kFftBins; ++b) p[b] = c[0];
  for (int k = 1; k <= kLpcOrder; ++k) {
    const double ck = c[k];
    const double* row = t.cos[k];
    for (int b = 0; b <= kFftBins; ++b) p[b] += ck * row[b];
  }
  auto inv = [](double v) { return v == 0 ? 1.0 : 1.0 / v; };
  for (int b = 1; b < kFftBins; ++b) {
    if (p[b] < p[b - 1] && p[b] < p[b + 1]) {
      const double n = inv(p[b - 1]), c = inv(p[b]), q = inv(p[b + 1]);
      const double den = n + q - 2 * c;
      const double offset = den == 0 ? 1.0 : -0.5 * (q - n) / den;
      return static_cast<float>((b + offset) * kBinHz);
    }
  }
  if (p[kFftBins - 1] < p[kFftBins - 2] && p[kFftBins - 1] < p[kFftBins]) return kFftBins * kBinHz;
  return 0.0f;
}

}  // namespace

void AGC_VAD_UpdatePrior(ChunkVad* st, float prob) {
  const int at = st->ring_index;
  if (st->ring_full) st->ring_sum -= st->ring[at];
  st->ring[at] = prob;
  st->ring_sum += prob;
  st->ring_index = (at + 1) % kPriorRing;
  if (st->ring_index == 0) st->ring_full = 1;
  const int count = st->ring_full ? kPriorRing : st->ring_index;
  if (count > kTransientSpan) {
    // A short burst of high posteriors after a quiet stretch is a transient.
    auto slot = [&](int back) { return (at - back + kPriorRing) % kPriorRing; };
    if (st->ring[at] < kTransientLevel) {
      st->ring_sum -= st->ring[at];
      st->ring[at] = 0.0f;
      for (int back = kTransientSpan; back > 0; --back) {
        if (st->ring[slot(back)] < kTransientLevel) {
          for (int j = back; j > 0; --j) {
            st->ring_sum -= st->ring[slot(j)];
            st->ring[slot(j)] = 0.0f;
          }
          break;
        }
      }
    }
  }
  if (st->ring_sum < 0) st->ring_sum = 0;
  const double prior = count > 0 ? st->ring_sum / count : 0.01;
  st->prior = static_cast<float>(std::clamp(prior, 0.01, 0.99));
}

namespace {}  // namespace

double GmmLikelihood(const GmmModel& model, const double x[kGmmDims]) {
  double sum = 0;
  for (int k = 0; k < kGmmComponents; ++k) {
    if (model.log_weight[k] == 0.0 && model.mean[k][0] == 0.0) continue;  // unused slot
    double d[kGmmDims], q = 0;
    for (int i = 0; i < kGmmDims; ++i) d[i] = x[i] - model.mean[k][i];
    for (int i = 0; i < kGmmDims; ++i) {
      for (int j = 0; j < kGmmDims; ++j) q += d[i] * model.inv_cov[k][i][j] * d[j];
    }
    sum += std::exp(model.log_weight[k] - 0.5 * q);
  }
  return sum;
}

void AGC_VadAudioProc_Init(ChunkVad* st) {
  std::memset(st, 0, sizeof(*st));
  st->fill = kChunkHistory;
  st->log_pitch_gain_old = -2.0f;
  st->pitch_lag_old = 50.0f;
  AGC_VAD_InitPitchAnalysis(&st->pitch);
  Window();
  Phasors();
}

namespace {

void ExtractFeatures(ChunkVad* st, ChunkFeatures* out) {
  out->silent = false;
  for (int i = 0; i < 3; ++i) {
    double e = 0;
    for (int n = 0; n < kChunkLen; ++n) {
      const float v = st->buffer[kChunkHistory + kChunkLen * i + n];
      e += v * v;
    }
    out->rms[i] = static_cast<float>(std::sqrt(e / kChunkLen));
    st->sub_rms[i] = out->rms[i];
    if (out->rms[i] < 1.0f) out->silent = true;
  }
  if (out->silent) return;

  float low[kPitchFrame];
  SplitLowerBand(st, st->buffer + kChunkHistory, low);
  float lags[kPitchSubframes], gains[kPitchSubframes];
  AGC_VAD_PitchAnalysis(&st->pitch, low, lags, gains);

  float g[kPitchSubframes];
  for (int j = 0; j < kPitchSubframes; ++j) g[j] = std::log(gains[j] + 1e-12f);
  const float old_g = st->log_pitch_gain_old, old_lag = st->pitch_lag_old;
  out->log_pitch_gain[0] = old_g / 6 + 5 * g[0] / 6;
  out->log_pitch_gain[1] = 5 * g[1] / 6 + g[2] / 6;
  out->log_pitch_gain[2] = 0.5f * g[2] + 0.5f * g[3];
  const float lag[3] = {old_lag / 6 + 5 * lags[0] / 6, 5 * lags[1] / 6 + lags[2] / 6,
                        0.5f * lags[2] + 0.5f * lags[3]};
  for (int i = 0; i < 3; ++i) out->pitch_hz[i] = 8000.0f / lag[i];
  st->log_pitch_gain_old = g[3];
  st->pitch_lag_old = lags[3];

  for (int i = 0; i < 3; ++i) out->spectral_peak_hz[i] = SpectralPeak(st->buffer + kChunkLen * i);
}

}  // namespace

bool AGC_VAD_FeedChunk(ChunkVad* st, const int16_t* chunk, ChunkFeatures* out) {
  static constexpr float kB[3] = {0.974827f, -1.949650f, 0.974827f};
  static constexpr float kA[3] = {1.0f, -1.971999f, 0.972457f};
  for (int n = 0; n < kChunkLen; ++n) {
    const float x = chunk[n];
    const float y = kB[0] * x + kB[1] * st->hp_in[0] + kB[2] * st->hp_in[1] -
                    kA[1] * st->hp_out[0] - kA[2] * st->hp_out[1];
    st->hp_in[1] = st->hp_in[0];
    st->hp_in[0] = x;
    st->hp_out[1] = st->hp_out[0];
    st->hp_out[0] = y;
    st->buffer[st->fill + n] = y;
  }
  st->fill += kChunkLen;
  if (st->fill < kChunkBuffer) return false;
  ExtractFeatures(st, out);
  std::memmove(st->buffer, st->buffer + kChunkBuffer - kChunkHistory,
               kChunkHistory * sizeof(float));
  st->fill = kChunkHistory;
  return true;
}

void AGC_VAD_ProcessChunk(ChunkVad* st, const int16_t* chunk) {
  ChunkFeatures f;
  if (!AGC_VAD_FeedChunk(st, chunk, &f)) return;
  if (f.silent) {
    std::fill(st->sub_prob, st->sub_prob + 3, 0.01f);
  } else {
    for (int i = 0; i < 3; ++i) {
      const double x[kGmmDims] = {f.log_pitch_gain[i], f.spectral_peak_hz[i], f.pitch_hz[i]};
      double ps = GmmLikelihood(kAgcSpeechModel, x);
      double pn = GmmLikelihood(kAgcNoiseModel, x);
      if (f.spectral_peak_hz[i] < 200 || f.spectral_peak_hz[i] > 2000 || f.log_pitch_gain[i] < -2) {
        ps = 1e-12 * pn;
      } else if (f.log_pitch_gain[i] > -0.9f) {
        pn = 1e-12 * ps;
      }
      const double prior = std::clamp(double(st->prior), 0.01, 0.99);
      const double den = prior * ps + (1 - prior) * pn;
      const double p = den > 0 ? prior * ps / den : 0.5;
      st->sub_prob[i] = static_cast<float>(std::clamp(p, 0.01, 0.99));
      AGC_VAD_UpdatePrior(st, st->sub_prob[i]);
    }
  }
}

}  // namespace vek
