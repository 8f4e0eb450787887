// The type-IV DCT runs as a 160-point complex FFT between two rotations; the
// FFT splits 160 = 5 x 32 with the prime-factor index maps, so the two stages
// (DFT-5, radix-2 FFT-32) need no twiddles between them. Cosine and window
// tables come from their formulas, once.
#include "g7221_mlt.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "g7221_basic_op.h"

namespace qv::acodec::g7221 {
namespace {

constexpr int kHalf = kFrameSize / 2;  // 160 complex points
constexpr int kFft32 = 32;
constexpr int kDft5 = 5;
constexpr double kPi = 3.14159265358979323846;

inline int32_t RoundQ30(int64_t v) { return static_cast<int32_t>((v + (int64_t{1} << 29)) >> 30); }

int32_t ToQ(double v, int bits) { return static_cast<int32_t>(std::lround(v * (1 << bits))); }

struct Tables {
  // Rotations before and after the FFT, Q30.
  int32_t pre_cos[kHalf], pre_sin[kHalf];
  int32_t post_cos[kHalf], post_sin[kHalf];
  int32_t fft_cos[kFft32 / 2], fft_sin[kFft32 / 2];
  int32_t c1, c2, s1, s2;  // DFT-5 constants, Q30
  uint8_t bit_reverse[kFft32];
  int16_t window[kFrameSize];           // sin(pi (n + 1/2) / 640), Q15
  int16_t analysis_window[kFrameSize];  // the same times 0.8
  uint8_t in_map[kDft5][kFft32];        // PFA input order
  uint8_t out_map[kDft5][kFft32];       // PFA output order

  Tables() {
    for (int n = 0; n < kHalf; ++n) {
      const double pre = -kPi * (4 * n + 1) / (4.0 * kFrameSize);
      pre_cos[n] = ToQ(std::cos(pre), 30);
      pre_sin[n] = ToQ(std::sin(pre), 30);
      const double post = -kPi * n / kFrameSize;
      post_cos[n] = ToQ(std::cos(post), 30);
      post_sin[n] = ToQ(std::sin(post), 30);
    }
    for (int k = 0; k < kFft32 / 2; ++k) {
      fft_cos[k] = ToQ(std::cos(-2 * kPi * k / kFft32), 30);
      fft_sin[k] = ToQ(std::sin(-2 * kPi * k / kFft32), 30);
    }
    c1 = ToQ(std::cos(2 * kPi / 5), 30);
    c2 = ToQ(std::cos(4 * kPi / 5), 30);
    s1 = ToQ(std::sin(2 * kPi / 5), 30);
    s2 = ToQ(std::sin(4 * kPi / 5), 30);
    for (int i = 0; i < kFft32; ++i) {
      int r = 0;
      for (int b = 0; b < 5; ++b) r |= ((i >> b) & 1) << (4 - b);
      bit_reverse[i] = static_cast<uint8_t>(r);
    }
    for (int n = 0; n < kFrameSize; ++n) {
      const double w = std::sin(kPi * (n + 0.5) / (2 * kFrameSize));
      window[n] = static_cast<int16_t>(std::min<long>(32767, std::lround(w * 32768)));
      analysis_window[n] = static_cast<int16_t>(std::lround(w * 32768 * 0.8));
    }
    for (int a = 0; a < kDft5; ++a) {
      for (int b = 0; b < kFft32; ++b) {
        in_map[a][b] = static_cast<uint8_t>((32 * a + 5 * b) % kHalf);
        out_map[a][b] = static_cast<uint8_t>((96 * a + 65 * b) % kHalf);
      }
    }
  }
};

const Tables& T() {
  static const Tables tables;
  return tables;
}

// Radix-2 FFT of 32 points in place, input in bit-reversed order.
void Fft32(int32_t* re, int32_t* im, const Tables& t) {
  for (int span = 1; span < kFft32; span <<= 1) {
    const int step = kFft32 / (2 * span);
    for (int start = 0; start < kFft32; start += 2 * span) {
      for (int j = 0; j < span; ++j) {
        const int a = start + j;
        const int b = a + span;
        const int64_t wc = t.fft_cos[j * step];
        const int64_t ws = t.fft_sin[j * step];
        const int32_t br = RoundQ30(re[b] * wc - im[b] * ws);
        const int32_t bi = RoundQ30(re[b] * ws + im[b] * wc);
        re[b] = re[a] - br;
        im[b] = im[a] - bi;
        re[a] += br;
        im[a] += bi;
      }
    }
  }
}

// In-place forward DFT of five points.
void Dft5(int32_t* re, int32_t* im, const Tables& t) {
  const int64_t t1r = int64_t{re[1]} + re[4], t1i = int64_t{im[1]} + im[4];
  const int64_t t2r = int64_t{re[2]} + re[3], t2i = int64_t{im[2]} + im[3];
  const int64_t t3r = int64_t{re[1]} - re[4], t3i = int64_t{im[1]} - im[4];
  const int64_t t4r = int64_t{re[2]} - re[3], t4i = int64_t{im[2]} - im[3];
  const int32_t a1r = re[0] + RoundQ30(t.c1 * t1r + t.c2 * t2r);
  const int32_t a1i = im[0] + RoundQ30(t.c1 * t1i + t.c2 * t2i);
  const int32_t a2r = re[0] + RoundQ30(t.c2 * t1r + t.c1 * t2r);
  const int32_t a2i = im[0] + RoundQ30(t.c2 * t1i + t.c1 * t2i);
  // b = s1 t3 + s2 t4 and s2 t3 - s1 t4, multiplied by -i for X1 and X2.
  const int32_t b1r = RoundQ30(t.s1 * t3r + t.s2 * t4r);
  const int32_t b1i = RoundQ30(t.s1 * t3i + t.s2 * t4i);
  const int32_t b2r = RoundQ30(t.s2 * t3r - t.s1 * t4r);
  const int32_t b2i = RoundQ30(t.s2 * t3i - t.s1 * t4i);
  re[0] = static_cast<int32_t>(re[0] + t1r + t2r);
  im[0] = static_cast<int32_t>(im[0] + t1i + t2i);
  re[1] = a1r + b1i;
  im[1] = a1i - b1r;
  re[4] = a1r - b1i;
  im[4] = a1i + b1r;
  re[2] = a2r + b2i;
  im[2] = a2i - b2r;
  re[3] = a2r - b2i;
  im[3] = a2i + b2r;
}

}  // namespace

void dct_type_iv(int32_t* data) {
  const Tables& t = T();
  // Pre-rotation of the pairs (x[2n], x[319 - 2n]) straight into the
  // prime-factor input order.
  int32_t re[kDft5][kFft32];
  int32_t im[kDft5][kFft32];
  for (int a = 0; a < kDft5; ++a) {
    for (int b = 0; b < kFft32; ++b) {
      const int n = t.in_map[a][b];
      const int64_t xr = data[2 * n];
      const int64_t xi = data[kFrameSize - 1 - 2 * n];
      const int slot = t.bit_reverse[b];
      re[a][slot] = RoundQ30(xr * t.pre_cos[n] - xi * t.pre_sin[n]);
      im[a][slot] = RoundQ30(xr * t.pre_sin[n] + xi * t.pre_cos[n]);
    }
  }
  // Five-point DFTs across the rows (kept in bit-reversed column order,
  // which the 32-point FFTs expect), then the FFTs along the rows.
  for (int b = 0; b < kFft32; ++b) {
    int32_t cr[kDft5], ci[kDft5];
    for (int a = 0; a < kDft5; ++a) {
      cr[a] = re[a][b];
      ci[a] = im[a][b];
    }
    Dft5(cr, ci, t);
    for (int a = 0; a < kDft5; ++a) {
      re[a][b] = cr[a];
      im[a][b] = ci[a];
    }
  }
  for (int a = 0; a < kDft5; ++a) Fft32(re[a], im[a], t);
  // Post-rotation; even outputs from the real parts, odd ones backwards
  // from the negated imaginary parts.
  for (int a = 0; a < kDft5; ++a) {
    for (int b = 0; b < kFft32; ++b) {
      const int k = t.out_map[a][b];
      const int64_t zr = re[a][b];
      const int64_t zi = im[a][b];
      const int64_t ur = zr * t.post_cos[k] - zi * t.post_sin[k];
      const int64_t ui = zr * t.post_sin[k] + zi * t.post_cos[k];
      // Q30 and the 1/16 of the transform's scale in one rounding shift.
      data[2 * k] = static_cast<int32_t>((ur + (int64_t{1} << 33)) >> 34);
      data[kFrameSize - 1 - 2 * k] = static_cast<int32_t>((-ui + (int64_t{1} << 33)) >> 34);
    }
  }
}

int samples_to_rmlt_coefs(const int16_t* new_samples, int16_t* history, int32_t* coefs) {
  const Tables& t = T();
  // Coefficient k of the 640-sample window x (the previous frame, then this
  // one) is -1/160 of the sum of w[n] x[n] sin(pi/320 (n - 159.5)(k + 1/2)):
  // the folding below, a type-IV DCT and the even coefficients negated. The
  // window here carries 0.8 and the transform 1/16, which leaves 1/20: a
  // factor 8 that joins the magnitude shift.
  const int16_t* w = t.analysis_window;
  int32_t folded[kFrameSize];
  for (int i = 0; i < kHalf; ++i) {
    folded[i] =
        w[kHalf + i] * new_samples[kHalf - 1 - i] + w[kHalf - 1 - i] * new_samples[kHalf + i];
    folded[kHalf + i] = w[kFrameSize - 1 - i] * history[kFrameSize - 1 - i] - w[i] * history[i];
  }
  int32_t peak = 0;
  for (int i = 0; i < kFrameSize; ++i) peak = std::max(peak, std::abs(folded[i]));
  // Q15 products; keep up to 15 more bits for quiet frames.
  int shift = 0;
  while (shift < 15 && peak < (int32_t{1} << (29 - shift))) ++shift;
  const int down = 15 - shift;
  for (int i = 0; i < kFrameSize; ++i) {
    coefs[i] = down > 0 ? (folded[i] + (1 << (down - 1))) >> down : folded[i];
  }
  for (int i = 0; i < kFrameSize; ++i) history[i] = new_samples[i];
  dct_type_iv(coefs);
  for (int k = 0; k < kFrameSize; k += 2) coefs[k] = -coefs[k];
  return shift + 3;
}

void rmlt_coefs_to_samples(int32_t* coefs, int shift, int32_t* history, int16_t* out) {
  const Tables& t = T();
  // The folded values are the plain sum over the coefficients (even ones
  // negated) times the cosines: 16 times the transform. Held in Q4.
  for (int k = 0; k < kFrameSize; k += 2) coefs[k] = -coefs[k];
  dct_type_iv(coefs);
  const int up = 8 - shift;
  for (int i = 0; i < kFrameSize; ++i) {
    const int64_t v = coefs[i];
    coefs[i] = SaturateWord32(up >= 0 ? v << up : (v + (int64_t{1} << -up >> 1)) >> -up);
  }
  // Unfold: the previous frame's first half and this frame's second half
  // together give the previous frame's samples.
  const int16_t* w = t.window;
  for (int m = 0; m < kHalf; ++m) {
    const int64_t first =
        int64_t{w[kFrameSize - 1 - m]} * history[kHalf - 1 - m] - int64_t{w[m]} * coefs[kHalf + m];
    const int n = kHalf + m;
    const int64_t second =
        int64_t{w[kFrameSize - 1 - n]} * history[m] + int64_t{w[n]} * coefs[kFrameSize - 1 - m];
    out[m] = static_cast<int16_t>(G722CODEC_saturate((first + (1 << 18)) >> 19) & 0xFFFC);
    out[n] = static_cast<int16_t>(G722CODEC_saturate((second + (1 << 18)) >> 19) & 0xFFFC);
  }
  for (int i = 0; i < kHalf; ++i) history[i] = coefs[i];
}

}  // namespace qv::acodec::g7221
