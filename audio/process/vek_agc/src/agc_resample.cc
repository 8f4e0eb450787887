#include "agc_resample.h"

#include <algorithm>

#include "vek_spl.h"

namespace vek {

namespace {

// Half-band all-pass coefficients: the first chain takes the later sample of
// each pair, the second the earlier one, which makes their sum a low-pass.
constexpr int32_t kLateQ16[3] = {3284, 24441, 49528};
constexpr int32_t kEarlyQ16[3] = {12199, 37471, 60255};
constexpr int32_t kLateQ14[3] = {821, 6110, 12382};
constexpr int32_t kEarlyQ14[3] = {3050, 9368, 15063};

// Three first-order all-pass sections y = c (x - y') + x' in a cascade;
// st[0] is the last input, st[1..3] the last outputs of the sections.
template <int kQ>
inline int64_t AllPass3(int64_t x, const int32_t* c, int32_t* st) {
  for (int s = 0; s < 3; ++s) {
    const int64_t y = ((c[s] * (x - st[s + 1])) >> kQ) + st[s];
    st[s] = static_cast<int32_t>(x);
    x = y;
  }
  st[3] = static_cast<int32_t>(x);
  return x;
}

// The 3:2 fractional-delay filter; the second output phase uses the taps mirrored.
constexpr int32_t kFir[8] = {778, -2050, 1087, 23285, 12903, -3783, 441, 222};

}  // namespace

void AGC_spl_downsample_by2(const int16_t* in, int in_len, int16_t* out, int32_t state[8]) {
  for (int i = 0; i + 1 < in_len; i += 2) {
    const int64_t early = AllPass3<16>(int64_t{in[i]} << 10, kEarlyQ16, state);
    const int64_t late = AllPass3<16>(int64_t{in[i + 1]} << 10, kLateQ16, state + 4);
    out[i / 2] = SatW16((early + late + 1024) >> 11);
  }
}

void AGC_resample_48khz_16khz(const int16_t* in, int n, int16_t* out, Resample48To16State* st) {
  constexpr int kMax = 480;
  n = std::min(n, kMax) / 3 * 3;
  // Stage 1: half-band low-pass at 48 kHz in Q15 (input plus a half step).
  int32_t buf[kMax + 8];
  std::copy(st->fir_hist, st->fir_hist + 8, buf);
  // Every sample passes the later chain at its own time and the earlier chain
  // one step after; each chain runs separately on the even and odd samples.
  for (int i = 0; i < n; ++i) {
    const int parity = i & 1;
    const int64_t x = (int64_t{in[i]} << 15) + (1 << 14);
    const int64_t late = AllPass3<14>(x, kLateQ14, st->lowpass + parity * 4);
    const int64_t early = AllPass3<14>(st->prev_in, kEarlyQ14, st->lowpass + 8 + (1 - parity) * 4);
    st->prev_in = static_cast<int32_t>(x);
    buf[8 + i] = SatW32((late + early) >> 1);
  }
  std::copy(buf + n, buf + n + 8, st->fir_hist);

  // Stage 2: 3:2 to 32 kHz; stage 3: 2:1 to 16 kHz.
  int32_t* dec = st->decimate;
  for (int m = 0; m < n / 3; ++m) {
    const int32_t* x = buf + 3 * m;
    int64_t a = 0x4000, b = 0x4000;
    for (int k = 0; k < 8; ++k) {
      a += int64_t{kFir[k]} * x[k];
      b += int64_t{kFir[7 - k]} * x[k + 1];
    }
    // a and b are Q30 of the samples: back to Q15, then through the decimator.
    const int64_t e = AllPass3<14>(a >> 15, kEarlyQ14, dec);
    const int64_t l = AllPass3<14>(b >> 15, kLateQ14, dec + 4);
    out[m] = SatW16(((e + l) >> 1) >> 15);
  }
}

}  // namespace vek
