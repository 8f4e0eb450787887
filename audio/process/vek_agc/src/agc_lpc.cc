#include "agc_lpc.h"

#include <algorithm>

namespace vek {

void AGC_VAD_AutoCorr(const float* x, int n, int order, float* r) {
  for (int k = 0; k <= order; ++k) {
    double acc = 0;
    for (int i = k; i < n; ++i) acc += double(x[i]) * x[i - k];
    r[k] = static_cast<float>(acc);
  }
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
