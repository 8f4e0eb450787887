#include "agc_lpc.h"

#include <algorithm>

namespace vek {

namespace {

constexpr int kMaxOrder = 31;
constexpr int kMaxSpan = 512;

// The lags 0..kOrder of n <= kMaxSpan samples. All lags advance together,
// sample by sample: each lag's sum still adds its products in order, but the
// lags are independent chains, held side by side in vector registers (a
// fixed order lets the compiler keep them there). x[i - k] for k = 0, 1, ...
// is read from a reversed copy, where it lies forward in memory, padded with
// zeros so that every sample may take all lags (a zero product leaves a sum
// as it is).
template <int kOrder>
void AutoCorrFixed(const float* x, int n, double* acc) {
  float reversed[kMaxSpan + kOrder + 1];
  for (int m = 0; m < n; ++m) reversed[m] = x[n - 1 - m];
  for (int m = n; m <= n + kOrder; ++m) reversed[m] = 0.0f;
  float sums[kOrder + 1] = {};
  for (int i = 0; i < n; ++i) {
    const float xi = x[i];
    const float* past = reversed + (n - 1 - i);  // past[k] = x[i - k]
    for (int k = 0; k <= kOrder; ++k) sums[k] += xi * past[k];
  }
  for (int k = 0; k <= kOrder; ++k) acc[k] = sums[k];
}

}  // namespace

void AGC_VAD_AutoCorr(const float* x, int n, int order, float* r) {
  if (order > kMaxOrder) order = kMaxOrder;
  double acc[kMaxOrder + 1] = {};
  if (n <= kMaxSpan && order == 6) {
    AutoCorrFixed<6>(x, n, acc);
  } else if (n <= kMaxSpan && order == 16) {
    AutoCorrFixed<16>(x, n, acc);
  } else {
    for (int k = 0; k <= order; ++k) {
      double sum = 0;
      for (int i = k; i < n; ++i) sum += double(x[i]) * x[i - k];
      acc[k] = sum;
    }
  }
  for (int k = 0; k <= order; ++k) r[k] = static_cast<float>(acc[k]);
}

void AGC_VAD_LevDurb(const float* r, int order, float* a) {
  std::fill(a, a + order + 1, 0.0f);
  if (r[0] < 1e-10f) return;
  double work[32] = {1.0};
  double err = r[0];
  for (int i = 1; i <= order; ++i) {
    double acc = r[i];
    for (int j = 1; j < i; ++j) acc += work[j] * r[i - j];
    const double k = err > 0 ? -acc / err : 0.0;
    double next[32];
    std::copy(work, work + i, next);
    for (int j = 1; j < i; ++j) next[j] = work[j] + k * work[i - j];
    next[i] = k;
    std::copy(next, next + i + 1, work);
    err *= (1.0 - k * k);
    if (err <= 0) break;
  }
  for (int i = 0; i <= order; ++i) a[i] = static_cast<float>(work[i]);
}

}  // namespace vek
