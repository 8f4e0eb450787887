#include "vek_fft.h"

#include <cmath>
#include <utility>

namespace vek {

namespace {

inline int32_t MulQ30(int32_t a, int32_t w) {
  return static_cast<int32_t>((static_cast<int64_t>(a) * w + (int64_t{1} << 29)) >> 30);
}

// In-place complex transform over interleaved (re, im) pairs. `inverse`
// conjugates the twiddles and halves after every stage.
void ComplexFft(const FftTables& t, int32_t* z, bool inverse) {
  const int n = t.half;
  for (int i = 0; i < n; ++i) {
    const int j = t.bitrev[i];
    if (j > i) {
      std::swap(z[2 * i], z[2 * j]);
      std::swap(z[2 * i + 1], z[2 * j + 1]);
    }
  }
  const int sign = inverse ? -1 : 1;
  for (int len = 2, step = n / 2; len <= n; len <<= 1, step >>= 1) {
    const int halflen = len / 2;
    for (int start = 0; start < n; start += len) {
      for (int k = 0; k < halflen; ++k) {
        const int32_t wr = t.cos_q30[k * step];
        const int32_t wi = sign * t.sin_q30[k * step];
        int32_t* a = z + 2 * (start + k);
        int32_t* b = z + 2 * (start + k + halflen);
        const int32_t tr =
            static_cast<int32_t>((static_cast<int64_t>(b[0]) * wr -
                                  static_cast<int64_t>(b[1]) * wi + (int64_t{1} << 29)) >>
                                 30);
        const int32_t ti =
            static_cast<int32_t>((static_cast<int64_t>(b[0]) * wi +
                                  static_cast<int64_t>(b[1]) * wr + (int64_t{1} << 29)) >>
                                 30);
        if (inverse) {
          b[0] = (a[0] - tr + 1) >> 1;
          b[1] = (a[1] - ti + 1) >> 1;
          a[0] = (a[0] + tr + 1) >> 1;
          a[1] = (a[1] + ti + 1) >> 1;
        } else {
          b[0] = a[0] - tr;
          b[1] = a[1] - ti;
          a[0] += tr;
          a[1] += ti;
        }
      }
    }
  }
}

}  // namespace

void FftInit(FftTables* t, int half) {
  t->half = half;
  t->order = 0;
  while ((1 << t->order) < half) ++t->order;
  for (int k = 0; k < half / 2; ++k) {
    const double a = 2 * M_PI * k / half;
    t->cos_q30[k] = static_cast<int32_t>(std::lround(std::cos(a) * (1 << 30)));
    t->sin_q30[k] = static_cast<int32_t>(std::lround(-std::sin(a) * (1 << 30)));
  }
  for (int k = 0; k <= half; ++k) {
    const double a = M_PI * k / half;
    t->rcos_q30[k] = static_cast<int32_t>(std::lround(std::cos(a) * (1 << 30)));
    t->rsin_q30[k] = static_cast<int32_t>(std::lround(-std::sin(a) * (1 << 30)));
  }
  for (int i = 0; i < half; ++i) {
    int r = 0;
    for (int b = 0; b < t->order; ++b) r |= ((i >> b) & 1) << (t->order - 1 - b);
    t->bitrev[i] = static_cast<uint16_t>(r);
  }
}

void RealForwardFft(const FftTables& t, const int32_t* x, int32_t* re, int32_t* im, int32_t* work) {
  const int n = t.half;
  for (int i = 0; i < 2 * n; ++i) work[i] = x[i];  // (x[2i], x[2i+1]) as one complex point
  ComplexFft(t, work, false);
  // Split the even and odd halves: X[k] = E[k] + W^k O[k].
  for (int k = 0; k <= n; ++k) {
    const int a = k == n ? 0 : k;
    const int b = k == 0 ? 0 : n - k;
    const int32_t zr = work[2 * a], zi = work[2 * a + 1];
    const int32_t cr = work[2 * b], ci = -work[2 * b + 1];
    const int32_t er = (zr + cr) >> 1, ei = (zi + ci) >> 1;
    // O = (Z - conj Z') / 2j
    const int32_t orr = (zi - ci) >> 1, oi = -((zr - cr) >> 1);
    const int32_t wr = t.rcos_q30[k], wi = t.rsin_q30[k];
    re[k] = er + static_cast<int32_t>((static_cast<int64_t>(orr) * wr -
                                       static_cast<int64_t>(oi) * wi + (int64_t{1} << 29)) >>
                                      30);
    im[k] = ei + static_cast<int32_t>((static_cast<int64_t>(orr) * wi +
                                       static_cast<int64_t>(oi) * wr + (int64_t{1} << 29)) >>
                                      30);
  }
  im[0] = 0;
  im[n] = 0;
}

void RealInverseFft(const FftTables& t, const int32_t* re, const int32_t* im, int32_t* x,
                    int32_t* work) {
  const int n = t.half;
  for (int k = 0; k < n; ++k) {
    const int32_t ar = re[k], ai = im[k];
    const int32_t br = re[n - k], bi = -im[n - k];  // conj X[N - k]
    const int32_t er = (ar + br) >> 1, ei = (ai + bi) >> 1;
    const int32_t dr = (ar - br) >> 1, di = (ai - bi) >> 1;
    // O = D * W^-k
    const int32_t wr = t.rcos_q30[k], wi = -t.rsin_q30[k];
    const int32_t orr = MulQ30(dr, wr) - MulQ30(di, wi);
    const int32_t oi = MulQ30(dr, wi) + MulQ30(di, wr);
    // Z = E + j O
    work[2 * k] = er - oi;
    work[2 * k + 1] = ei + orr;
  }
  ComplexFft(t, work, true);
  for (int i = 0; i < 2 * n; ++i) x[i] = work[i];
}

}  // namespace vek
