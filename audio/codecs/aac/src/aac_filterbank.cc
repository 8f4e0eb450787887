#include "aac_filterbank.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "aac_dct4_plan.h"

namespace qv::aac {

namespace {

std::atomic<bool> g_force_plain_dct4{false};

inline int32_t MulHigh(int32_t a, int32_t b) {
  return static_cast<int32_t>((static_cast<int64_t>(a) * b) >> 32);
}

inline int32_t ToQ31(double v) {
  double q = std::round(v * 2147483648.0);
  if (q > 2147483647.0) q = 2147483647.0;
  if (q < -2147483648.0) q = -2147483648.0;
  return static_cast<int32_t>(q);
}

// Rising halves of the windows, Q31: [shape][i], shape 0 sine, 1 KBD.
struct Windows {
  int32_t long_win[2][1024];
  int32_t short_win[2][128];
  int32_t long_win_reversed[2][1024];  // falling halves
  Dct4Plan plan1024;
  Dct4Plan plan128;
  bool wide = WideDct4Available();  // the AVX2 transform, chosen once

  static void Kbd(int32_t* out, int half, double alpha) {
    // Kaiser-Bessel-derived: cumulative Kaiser kernel, normalised, square root.
    double kernel[1025];
    double total = 0;
    for (int j = 0; j <= half; ++j) {
      const double r = (j - half / 2.0) / (half / 2.0);
      const double arg = M_PI * alpha * std::sqrt(std::fmax(0.0, 1.0 - r * r));
      // Modified Bessel function of the first kind, order 0.
      double sum = 1, term = 1;
      for (int k = 1; k < 60; ++k) {
        term *= (arg / 2) / k;
        sum += term * term;
      }
      kernel[j] = sum;
      total += sum;
    }
    double acc = 0;
    for (int i = 0; i < half; ++i) {
      acc += kernel[i];
      out[i] = ToQ31(std::sqrt(acc / total));
    }
  }

  Windows() {
    for (int i = 0; i < 1024; ++i) long_win[0][i] = ToQ31(std::sin(M_PI * (i + 0.5) / 2048));
    for (int i = 0; i < 128; ++i) short_win[0][i] = ToQ31(std::sin(M_PI * (i + 0.5) / 256));
    Kbd(long_win[1], 1024, 4.0);
    Kbd(short_win[1], 128, 6.0);
    for (int shape = 0; shape < 2; ++shape) {
      for (int i = 0; i < 1024; ++i) long_win_reversed[shape][i] = long_win[shape][1023 - i];
    }
    plan1024.Init(1024);
    plan128.Init(128);
  }
};

const Windows& Tables() {
  static const Windows w;
  return w;
}

// (re + i im) * (c + i s) / 2 for a Q31 rotation.
inline void RotateHalf(int32_t re, int32_t im, int32_t c, int32_t s, int32_t* out_re,
                       int32_t* out_im) {
  *out_re =
      static_cast<int32_t>((static_cast<int64_t>(re) * c - static_cast<int64_t>(im) * s) >> 32);
  *out_im =
      static_cast<int32_t>((static_cast<int64_t>(re) * s + static_cast<int64_t>(im) * c) >> 32);
}

// Decimation-in-time FFT on bit-reversed input: a radix-2 pass when the
// size is an odd power of two, then radix-4 passes. Every radix-2 pass
// halves and every radix-4 pass quarters, so the result is 1/m of the DFT
// and magnitudes never grow.
void Fft(int32_t* z, const Dct4Plan& p) {
  const int m = p.m;
  int q = 1;
  if (p.log2m & 1) {
    for (int i = 0; i < m; i += 2) {
      const int32_t ar = z[2 * i] >> 1, ai = z[2 * i + 1] >> 1;
      const int32_t br = z[2 * i + 2] >> 1, bi = z[2 * i + 3] >> 1;
      z[2 * i] = ar + br;
      z[2 * i + 1] = ai + bi;
      z[2 * i + 2] = ar - br;
      z[2 * i + 3] = ai - bi;
    }
    q = 2;
  }
  const int32_t* tw = p.stage_tw;
  for (; q < m; q *= 4) {
    for (int start = 0; start < m; start += 4 * q) {
      int32_t* a0 = z + 2 * start;
      int32_t* a1 = a0 + 2 * q;
      int32_t* a2 = a1 + 2 * q;
      int32_t* a3 = a2 + 2 * q;
      const int32_t* w = tw;
      for (int j = 0; j < q; ++j, w += 6) {
        int32_t b1r, b1i, b2r, b2i, b3r, b3i;
        RotateHalf(a1[2 * j], a1[2 * j + 1], w[0], w[1], &b1r, &b1i);
        RotateHalf(a2[2 * j], a2[2 * j + 1], w[2], w[3], &b2r, &b2i);
        RotateHalf(a3[2 * j], a3[2 * j + 1], w[4], w[5], &b3r, &b3i);
        const int32_t x0r = a0[2 * j] >> 1, x0i = a0[2 * j + 1] >> 1;
        const int32_t sr = b2r + b3r, si = b2i + b3i;
        const int32_t dr = b2r - b3r, di = b2i - b3i;
        const int32_t ur = x0r + b1r, ui = x0i + b1i;
        const int32_t vr = x0r - b1r, vi = x0i - b1i;
        a0[2 * j] = (ur + sr) >> 1;
        a0[2 * j + 1] = (ui + si) >> 1;
        a2[2 * j] = (ur - sr) >> 1;
        a2[2 * j + 1] = (ui - si) >> 1;
        a1[2 * j] = (vr + di) >> 1;
        a1[2 * j + 1] = (vi - dr) >> 1;
        a3[2 * j] = (vr - di) >> 1;
        a3[2 * j + 1] = (vi + dr) >> 1;
      }
    }
    tw += 6 * q;
  }
}

inline int16_t Sat16FromQ3(int64_t v) {
  v = (v + 4) >> 3;
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

// Sample i (0 <= i < 2n) of the unwindowed inverse MDCT from the DCT-IV output d.
inline int32_t ImdctSample(const int32_t* d, int n, int i) {
  if (i < n / 2) return d[n / 2 + i];
  if (i < 3 * n / 2) return -d[3 * n / 2 - 1 - i];
  return -d[i - 3 * n / 2];
}

}  // namespace

void Dct4Plan::Init(int size) {
  n = size;
  m = size / 2;
  log2m = __builtin_ctz(m);
  for (int i = 0; i < m; ++i) {
    const double a = -M_PI * (i + 0.25) / n;
    pre_cos[i] = ToQ31(std::cos(a));
    pre_sin[i] = ToQ31(std::sin(a));
    const double b = -M_PI * i / n;
    post_cos[i] = ToQ31(std::cos(b));
    post_sin[i] = ToQ31(std::sin(b));
    pre_pairs[2 * i] = pre_cos[i];
    pre_pairs[2 * i + 1] = pre_sin[i];
    post_pairs[2 * i] = post_cos[i];
    post_pairs[2 * i + 1] = post_sin[i];
    unsigned r = 0;
    for (int k = 0; k < log2m; ++k) r |= ((i >> k) & 1u) << (log2m - 1 - k);
    bitrev[i] = static_cast<uint16_t>(r);
  }
  int t = 0;
  for (int q = (log2m & 1) ? 2 : 1; q < m; q *= 4) {
    for (int j = 0; j < q; ++j) {
      static constexpr int kPowers[3] = {2, 1, 3};
      for (int k = 0; k < 3; ++k) {
        const double a = -2.0 * M_PI * kPowers[k] * j / (4.0 * q);
        const int c = ToQ31(std::cos(a)), s = ToQ31(std::sin(a));
        stage_tw[t + 6 * j + 2 * k] = c;
        stage_tw[t + 6 * j + 2 * k + 1] = s;
        if (q >= 4) {
          int32_t* x4 = stage_tw_x4 + t + 24 * (j / 4) + 8 * k + 2 * (j % 4);
          x4[0] = c;
          x4[1] = s;
        }
      }
    }
    t += 6 * q;
  }
}

void Dct4Plain(int32_t* x, const Dct4Plan& p) {
  const int n = p.n;
  const int m = p.m;
  int32_t z[1024];
  for (int i = 0; i < m; ++i) {
    const int64_t re = x[2 * i], im = x[n - 1 - 2 * i];
    const int j = p.bitrev[i];
    z[2 * j] = static_cast<int32_t>((re * p.pre_cos[i] - im * p.pre_sin[i]) >> 32);
    z[2 * j + 1] = static_cast<int32_t>((re * p.pre_sin[i] + im * p.pre_cos[i]) >> 32);
  }
  Fft(z, p);
  for (int k = 0; k < m; ++k) {
    const int64_t re = z[2 * k], im = z[2 * k + 1];
    x[2 * k] = static_cast<int32_t>((re * p.post_cos[k] - im * p.post_sin[k]) >> 32);
    x[n - 1 - 2 * k] = static_cast<int32_t>(-((re * p.post_sin[k] + im * p.post_cos[k]) >> 32));
  }
}

bool WideDct4Available() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

void ForcePlainDct4ForTesting(bool plain) { g_force_plain_dct4.store(plain); }

void Dct4(int32_t* x, int n) {
  const Windows& t = Tables();
  const Dct4Plan& p = n == 1024 ? t.plan1024 : t.plan128;
  if (t.wide && !g_force_plain_dct4.load(std::memory_order_relaxed)) {
#if defined(__x86_64__)
    Dct4Avx2(x, p);
    return;
#endif
  }
  Dct4Plain(x, p);
}

void ForwardMdct(const int32_t* in, int n, int32_t* out) {
  const int h = n / 2;
  const int32_t* a = in;
  const int32_t* b = in + h;
  const int32_t* c = in + n;
  const int32_t* d = in + n + h;
  for (int i = 0; i < h; ++i) {
    out[i] = -c[h - 1 - i] - d[i];
    out[h + i] = a[i] - b[h - 1 - i];
  }
  Dct4(out, n);
}

void SynthesizeChannel(const IcsInfo& ics, int guard_bits, int32_t* coef, SynthesisState* state,
                       int16_t* pcm) {
  const Windows& t = Tables();
  // The transform keeps magnitudes bounded but needs one bit of headroom.
  const int pre_shift = guard_bits < 1 ? 1 : 0;
  if (pre_shift) {
    for (int i = 0; i < kMaxLines; ++i) coef[i] >>= pre_shift;
  }
  const int shape = ics.window_shape & 1;
  const int prev_shape = state->prev_window_shape & 1;
  int32_t* overlap = state->overlap;
  auto restore = [pre_shift](int32_t v) -> int32_t {
    if (!pre_shift) return v;
    const int64_t r = static_cast<int64_t>(v) * 2;
    constexpr int64_t kLimit = (int64_t{1} << 30) - 1;
    return static_cast<int32_t>(r > kLimit ? kLimit : r < -kLimit ? -kLimit : r);
  };
  auto emit = [&](int i, int64_t sum) { pcm[i] = Sat16FromQ3(sum); };

  if (ics.window_sequence != kEightShort) {
    Dct4(coef, 1024);
    if (pre_shift) {
      for (int i = 0; i < 1024; ++i) coef[i] = restore(coef[i]);
    }
    const int32_t* rise_long = t.long_win[prev_shape];
    const int32_t* rise_short = t.short_win[prev_shape];
    const int32_t* fall_short = t.short_win[shape];
    // First half: overlap plus the rising part of this block.
    if (ics.window_sequence == kLongStop) {
      for (int i = 0; i < 448; ++i) emit(i, overlap[i]);
      for (int i = 448; i < 576; ++i) {
        emit(i, int64_t{overlap[i]} + MulHigh(ImdctSample(coef, 1024, i), rise_short[i - 448]));
      }
      for (int i = 576; i < 1024; ++i)
        emit(i, int64_t{overlap[i]} + (ImdctSample(coef, 1024, i) >> 1));
    } else {
      for (int i = 0; i < 512; ++i) {
        emit(i, int64_t{overlap[i]} + MulHigh(coef[512 + i], rise_long[i]));
      }
      // Read backwards through a reversed copy, so that the loop runs
      // forwards over every array and vectorises.
      int32_t reversed[512];
      for (int k = 0; k < 512; ++k) reversed[k] = coef[1023 - k];
      for (int i = 512; i < 1024; ++i) {
        emit(i, int64_t{overlap[i]} + MulHigh(-reversed[i - 512], rise_long[i]));
      }
    }
    // Second half becomes the next overlap.
    if (ics.window_sequence == kLongStart) {
      for (int i = 0; i < 448; ++i) overlap[i] = ImdctSample(coef, 1024, 1024 + i) >> 1;
      for (int i = 448; i < 576; ++i) {
        overlap[i] = MulHigh(ImdctSample(coef, 1024, 1024 + i), fall_short[127 - (i - 448)]);
      }
      for (int i = 576; i < 1024; ++i) overlap[i] = 0;
    } else {
      const int32_t* fall_long_reversed = t.long_win_reversed[shape];
      int32_t reversed[512];
      for (int k = 0; k < 512; ++k) reversed[k] = coef[511 - k];
      for (int i = 0; i < 512; ++i) overlap[i] = MulHigh(-reversed[i], fall_long_reversed[i]);
      for (int i = 512; i < 1024; ++i) overlap[i] = MulHigh(-coef[i - 512], fall_long_reversed[i]);
    }
  } else {
    // Eight short blocks overlapped inside a 2048-sample frame, starting at 448.
    int32_t buf[2048];
    std::memset(buf, 0, sizeof buf);
    for (int w = 0; w < 8; ++w) {
      int32_t* c = coef + w * kShortLines;
      Dct4(c, kShortLines);
      if (pre_shift) {
        for (int i = 0; i < kShortLines; ++i) c[i] = restore(c[i]);
      }
      const int32_t* rise = t.short_win[w == 0 ? prev_shape : shape];
      const int32_t* fall = t.short_win[shape];
      int32_t* dst = buf + 448 + w * kShortLines;
      for (int i = 0; i < 128; ++i) dst[i] += MulHigh(ImdctSample(c, 128, i), rise[i]);
      for (int i = 0; i < 128; ++i) {
        dst[128 + i] += MulHigh(ImdctSample(c, 128, 128 + i), fall[127 - i]);
      }
    }
    for (int i = 0; i < 1024; ++i) emit(i, int64_t{overlap[i]} + buf[i]);
    std::memcpy(overlap, buf + 1024, 1024 * sizeof *overlap);
  }
  state->prev_window_shape = static_cast<uint8_t>(shape);
}

}  // namespace qv::aac
