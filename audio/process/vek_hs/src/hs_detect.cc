#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "hs_state.h"
#include "vek_spl.h"

namespace vek_hs {

namespace {

// dB thresholds of the power-ratio tests, as log2 in Q10.
constexpr int32_t kDb10 = 3401, kDb21 = 7143, kDb31 = 10545, kDb33 = 11225;

// Power of bin number b (numbers start at 1 with DC); outside the half
// spectrum, or at DC, a divisor counts as 1.
int64_t BinPower(const HsState& s, int64_t b) {
  if (b < 2 || b > s.setup.fft / 2) return 1;
  return std::max<int64_t>(s.power[b - 1], 1);
}

// log2(p / d) in Q10 with an integer quotient; a divisor below 1 counts as 1.
int32_t Log2Ratio(int64_t p, int64_t d) {
  return vek::Log2Q10(static_cast<uint64_t>(p / std::max<int64_t>(d, 1)));
}

// The peak stands above its harmonic relatives as its frequency band asks.
bool HarmonicTests(const HsState& s, int64_t h, int64_t p, int32_t f) {
  auto over = [&](int64_t bin, int32_t db) { return Log2Ratio(p, BinPower(s, bin)) >= db; };
  auto over_half = [&](int32_t db) {
    const int64_t lo = BinPower(s, h / 2), hi = BinPower(s, h / 2 + 1);
    const int64_t d = s.progressive ? (lo + hi) / 2 : std::max(lo, hi);
    return Log2Ratio(p, d) >= db;
  };
  if (f <= 99) return over(2 * h, kDb31);
  if (f <= 199) return over(2 * h, kDb31) && over_half(kDb31);
  if (f <= 599) return over(2 * h, kDb33) && over_half(kDb31) && over((h + 1) / 3, kDb21);
  if (f <= 1199) return over_half(kDb31) && over((h + 1) / 3, kDb21);
  if (f <= 2999) {
    return over((h + 1) / 3, kDb21) && over((h + 2) / 4, kDb21) && over((h + 2) / 5, kDb21);
  }
  return true;
}

// h was a candidate in each of the `count` passes before this one.
bool Persisted(const HsState& s, int h, int count) {
  for (int back = 1; back <= count; ++back) {
    const int slot = (s.cand_head - back + kMaxPasses) % kMaxPasses;
    bool seen = false;
    for (int i = 0; i < s.cand_n[slot] && !seen; ++i) {
      const int c = s.cand[slot][i];
      seen = c == h || (s.progressive && std::abs(c - h) == 1);
    }
    if (!seen) return false;
  }
  return true;
}

}  // namespace

bool VEK_DF_detect_freq(HsState* s) {
  const int n = s->setup.fft, half = n / 2;
  const int64_t rate = s->setup.rate;
  // 1. Halved samples through the Hamming window, then the spectrum scaled
  // to 16-bit values (1 / N) and the power of each bin.
  for (int i = 0; i < n; ++i) {
    s->fft_in[i] = static_cast<int32_t>(
        (static_cast<int64_t>(s->det[i] >> 1) * s->window_q30[i] + (int64_t{1} << 29)) >> 30);
  }
  vek::RealForwardFft(s->fft, s->fft_in, s->re, s->im, s->work);
  const int order = s->fft.order + 1;
  int64_t total = 0;
  for (int i = 0; i < half; ++i) {
    const int64_t re = (s->re[i] + (1 << (order - 1))) >> order;
    const int64_t im = (s->im[i] + (1 << (order - 1))) >> order;
    s->power[i] = (re * re + im * im) * 32;
    total += s->power[i];
  }
  // This pass's candidate list replaces the oldest one.
  s->cand_head = (s->cand_head + 1) % kMaxPasses;
  s->cand_n[s->cand_head] = 0;
  int32_t previous[kMaxPeaks];
  const int n_previous = s->n_confirmed;
  std::memcpy(previous, s->confirmed, sizeof(previous));
  s->n_confirmed = 0;
  // 3. Silence gate.
  if (total <= int64_t{32} * half) return false;

  // 2. The K strongest bins.
  const int k = s->peaks;
  int peak_bin[kMaxPeaks];
  int64_t peak_power[kMaxPeaks];
  bool taken[kMaxFft / 2] = {};
  int64_t peaks_total = 0;
  for (int j = 0; j < k; ++j) {
    int best = -1;
    for (int i = 0; i < half; ++i) {
      if (!taken[i] && (best < 0 || s->power[i] > s->power[best])) best = i;
    }
    taken[best] = true;
    peak_bin[j] = best;
    peak_power[j] = s->power[best];
    peaks_total += s->power[best];
  }
  // 4. Mean of the rest.
  const int64_t mean = std::max<int64_t>((total - peaks_total) / (half - k), 1);

  // 5-7. Tests, persistence, confirmation.
  const int32_t tol = s->setup.same_peak_hz;
  // Stronger peaks of this pass that stood out, whatever their tests said:
  // the bins beside a tone belong to the tone, not to a howl of their own.
  int32_t handled[kMaxPeaks];
  int n_handled = 0;
  for (int j = 0; j < k; ++j) {
    const int64_t h = peak_bin[j] + 1;  // bin number
    const int64_t p = peak_power[j];
    // The bin number h stands for index h - 1, at (h - 1) R / N Hz.
    const int32_t f = static_cast<int32_t>(peak_bin[j] * rate / n);
    if (Log2Ratio(p, mean) <= kDb10 || h - 1 < s->setup.lowest_bin) continue;
    // Another peak of this pass already holds this frequency: one confirmed
    // earlier in this pass, or one confirmed last pass that is back now.
    auto same = [&](int32_t g) { return s->progressive ? g == f : std::abs(g - f) <= tol; };
    bool duplicate = false;
    for (int i = 0; i < n_handled && !duplicate; ++i) duplicate = same(handled[i]);
    handled[n_handled++] = f;
    for (int i = 0; i < n_previous && !duplicate; ++i) {
      if (previous[i] == f) continue;  // this very peak, back again
      for (int q = 0; q < k && !duplicate; ++q) {
        duplicate = q != j && static_cast<int32_t>(peak_bin[q] * rate / n) == previous[i] &&
                    same(previous[i]);
      }
    }
    if (duplicate || !HarmonicTests(*s, h, p, f)) continue;
    s->cand[s->cand_head][s->cand_n[s->cand_head]++] = static_cast<int16_t>(h);
    const int need = f < 1000 ? s->passes - 1 : f < 6000 ? s->passes - 2 : s->passes - 3;
    if (Persisted(*s, static_cast<int>(h), std::max(need, 0))) s->confirmed[s->n_confirmed++] = f;
  }
  return s->n_confirmed > 0;
}

}  // namespace vek_hs
