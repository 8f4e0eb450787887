#include "ld_transform.h"

#include <cmath>
#include <utility>

namespace qv::aacld {
namespace {

constexpr double kPi = 3.14159265358979323846;

struct WindowTables {
  float sine[kMaxFrameLength];
  float low_overlap[kMaxFrameLength];

  explicit WindowTables(int n) {
    for (int i = 0; i < n; ++i) sine[i] = static_cast<float>(std::sin(kPi / (2 * n) * (i + 0.5)));
    const int zeros = 3 * n / 8;
    const int rise = n / 4;
    for (int i = 0; i < n; ++i) {
      if (i < zeros) {
        low_overlap[i] = 0.0f;
      } else if (i < zeros + rise) {
        low_overlap[i] = static_cast<float>(std::sin(kPi / (2 * rise) * (i - zeros + 0.5)));
      } else {
        low_overlap[i] = 1.0f;
      }
    }
  }
};

const WindowTables& Windows(int n) {
  static const WindowTables w480(480);
  static const WindowTables w512(512);
  return n == 480 ? w480 : w512;
}

}  // namespace

const float* RisingWindow(int frame_length, WindowShape shape) {
  const WindowTables& w = Windows(frame_length);
  return shape == kLowOverlapWindow ? w.low_overlap : w.sine;
}

const Dct4& Dct4::ForLength(int n) {
  static const Dct4 d480(480);
  static const Dct4 d512(512);
  return n == 480 ? d480 : d512;
}

Dct4::Dct4(int n) : n_(n), m_(n / 2) {
  std::vector<int> factors;
  for (int rest = m_; rest > 1;) {
    for (int p : {4, 2, 3, 5}) {
      if (rest % p == 0) {
        factors.push_back(p);
        rest /= p;
        break;
      }
    }
  }
  int span = 1;
  for (int p : factors) {
    Stage st;
    st.radix = p;
    st.span = span;
    st.tw_re.resize((p - 1) * span);
    st.tw_im.resize((p - 1) * span);
    for (int r = 1; r < p; ++r) {
      for (int k = 0; k < span; ++k) {
        const double a = -2 * kPi * r * k / (span * p);
        st.tw_re[(r - 1) * span + k] = static_cast<float>(std::cos(a));
        st.tw_im[(r - 1) * span + k] = static_cast<float>(std::sin(a));
      }
    }
    stages_.push_back(std::move(st));
    span *= p;
  }
  for (int p : {3, 5}) {
    for (int j = 0; j < p; ++j) {
      roots_re_[p - 1][j] = static_cast<float>(std::cos(-2 * kPi * j / p));
      roots_im_[p - 1][j] = static_cast<float>(std::sin(-2 * kPi * j / p));
    }
  }
  pre_re_.resize(m_);
  pre_im_.resize(m_);
  post_re_.resize(m_);
  post_im_.resize(m_);
  for (int k = 0; k < m_; ++k) {
    pre_re_[k] = static_cast<float>(std::cos(-kPi * (k + 0.25) / n));
    pre_im_[k] = static_cast<float>(std::sin(-kPi * (k + 0.25) / n));
    post_re_[k] = static_cast<float>(std::cos(-kPi * k / n));
    post_im_[k] = static_cast<float>(std::sin(-kPi * k / n));
  }
}

namespace {

// The R-point DFT of (vr, vi) into (yr, yi); roots are exp(-2 pi i j / R).
template <int R>
[[gnu::always_inline]] inline void Dft(const float* vr, const float* vi, const float* roots_re,
                                       const float* roots_im, float* yr, float* yi) {
  if constexpr (R == 2) {
    yr[0] = vr[0] + vr[1];
    yi[0] = vi[0] + vi[1];
    yr[1] = vr[0] - vr[1];
    yi[1] = vi[0] - vi[1];
  } else if constexpr (R == 4) {
    const float s02r = vr[0] + vr[2], s02i = vi[0] + vi[2];
    const float d02r = vr[0] - vr[2], d02i = vi[0] - vi[2];
    const float s13r = vr[1] + vr[3], s13i = vi[1] + vi[3];
    const float d13r = vr[1] - vr[3], d13i = vi[1] - vi[3];
    // -i * d13 = (d13i, -d13r)
    yr[0] = s02r + s13r;
    yi[0] = s02i + s13i;
    yr[1] = d02r + d13i;
    yi[1] = d02i - d13r;
    yr[2] = s02r - s13r;
    yi[2] = s02i - s13i;
    yr[3] = d02r - d13i;
    yi[3] = d02i + d13r;
  } else {
#pragma GCC unroll 5
    for (int s = 0; s < R; ++s) {
      float accr = vr[0], acci = vi[0];
#pragma GCC unroll 5
      for (int q = 1; q < R; ++q) {
        const int j = (q * s) % R;
        accr += vr[q] * roots_re[j] - vi[q] * roots_im[j];
        acci += vr[q] * roots_im[j] + vi[q] * roots_re[j];
      }
      yr[s] = accr;
      yi[s] = acci;
    }
  }
}

// One radix-R stage of the Stockham FFT over m points: for each group b of
// `span` outputs and each k < span, the R inputs m/R apart, twiddled, a
// R-point DFT, and the outputs `span` apart in the b-th block of span * R.
// kSpan, when not 0, is the span known at compile time: with a span read at
// run time the loop over k stays scalar, with a constant one its
// butterflies go side by side across the lanes.
template <int R, int kSpan = 0>
[[gnu::always_inline]] inline void StockhamStage(
    int m, const Dct4::Stage& st, const float (*roots_re)[5], const float (*roots_im)[5],
    const float* __restrict in_re, const float* __restrict in_im, float* __restrict out_re,
    float* __restrict out_im) {
  const int span = kSpan ? kSpan : st.span;
  const int stride = m / R;
  if (span == 1) {
    // The first stage has no twiddles, and its groups read side by side:
    // they run across the lanes.
    for (int b = 0; b < stride; ++b) {
      float vr[R], vi[R], yr[R], yi[R];
#pragma GCC unroll 5
      for (int r = 0; r < R; ++r) {
        vr[r] = in_re[b + r * stride];
        vi[r] = in_im[b + r * stride];
      }
      Dft<R>(vr, vi, roots_re[R - 1], roots_im[R - 1], yr, yi);
#pragma GCC unroll 5
      for (int r = 0; r < R; ++r) {
        out_re[b * R + r] = yr[r];
        out_im[b * R + r] = yi[r];
      }
    }
    return;
  }
  const float* __restrict tw_re = st.tw_re.data();
  const float* __restrict tw_im = st.tw_im.data();
  for (int b = 0; b < stride / span; ++b) {
    const int in0 = b * span;
    const int out0 = b * span * R;
    for (int k = 0; k < span; ++k) {
      float vr[R], vi[R];
      vr[0] = in_re[in0 + k];
      vi[0] = in_im[in0 + k];
#pragma GCC unroll 5
      for (int r = 1; r < R; ++r) {
        const float xr = in_re[in0 + k + r * stride];
        const float xi = in_im[in0 + k + r * stride];
        const float wr = tw_re[(r - 1) * span + k];
        const float wi = tw_im[(r - 1) * span + k];
        vr[r] = xr * wr - xi * wi;
        vi[r] = xr * wi + xi * wr;
      }
      float yr[R], yi[R];
      Dft<R>(vr, vi, roots_re[R - 1], roots_im[R - 1], yr, yi);
#pragma GCC unroll 5
      for (int r = 0; r < R; ++r) {
        out_re[out0 + k + r * span] = yr[r];
        out_im[out0 + k + r * span] = yi[r];
      }
    }
  }
}

struct FftArgs {
  int m;
  const std::vector<Dct4::Stage>* stages;
  const float (*roots_re)[5];
  const float (*roots_im)[5];
};

// Inlined into each kernel, so that every stage is built for its target.
template <int R, int kSpan>
[[gnu::always_inline]] inline void RunStage(const FftArgs& a, const Dct4::Stage& st,
                                            const float* in_re, const float* in_im, float* out_re,
                                            float* out_im) {
  StockhamStage<R, kSpan>(a.m, st, a.roots_re, a.roots_im, in_re, in_im, out_re, out_im);
}

// All stages; the result ends in (re, im), the other pair is scratch.
[[gnu::always_inline]] inline void FftBody(const FftArgs& a, float* re, float* im, float* re2,
                                           float* im2) {
  float* src_re = re;
  float* src_im = im;
  float* dst_re = re2;
  float* dst_im = im2;
  for (const Dct4::Stage& st : *a.stages) {
    // The spans of the 512- and 480-line transforms as constants (see
    // StockhamStage).
    switch (st.radix * 1000 + st.span) {
      case 4004:
        RunStage<4, 4>(a, st, src_re, src_im, dst_re, dst_im);
        break;
      case 4016:
        RunStage<4, 16>(a, st, src_re, src_im, dst_re, dst_im);
        break;
      case 4064:
        RunStage<4, 64>(a, st, src_re, src_im, dst_re, dst_im);
        break;
      case 3016:
        RunStage<3, 16>(a, st, src_re, src_im, dst_re, dst_im);
        break;
      case 5048:
        RunStage<5, 48>(a, st, src_re, src_im, dst_re, dst_im);
        break;
      default:
        switch (st.radix) {
          case 4:
            RunStage<4, 0>(a, st, src_re, src_im, dst_re, dst_im);
            break;
          case 2:
            RunStage<2, 0>(a, st, src_re, src_im, dst_re, dst_im);
            break;
          case 3:
            RunStage<3, 0>(a, st, src_re, src_im, dst_re, dst_im);
            break;
          default:
            RunStage<5, 0>(a, st, src_re, src_im, dst_re, dst_im);
            break;
        }
    }
    std::swap(src_re, dst_re);
    std::swap(src_im, dst_im);
  }
  if (src_re != re) {
    for (int i = 0; i < a.m; ++i) {
      re[i] = src_re[i];
      im[i] = src_im[i];
    }
  }
}

void FftPlain(const FftArgs& a, float* re, float* im, float* re2, float* im2) {
  FftBody(a, re, im, re2, im2);
}

[[gnu::target("avx2")]] void FftAvx2(const FftArgs& a, float* re, float* im, float* re2,
                                     float* im2) {
  FftBody(a, re, im, re2, im2);
}

using FftKernel = void (*)(const FftArgs&, float*, float*, float*, float*);

bool g_force_plain = false;

FftKernel ChooseKernel() {
  if (!g_force_plain && Dct4::WideKernelAvailable()) return FftAvx2;
  return FftPlain;
}

}  // namespace

bool Dct4::WideKernelAvailable() { return __builtin_cpu_supports("avx2"); }

void Dct4::ForcePlainKernelForTesting(bool plain) { g_force_plain = plain; }

void Dct4::Transform(float* x) const {
  alignas(32) float re[kMaxFrameLength / 2], im[kMaxFrameLength / 2];
  alignas(32) float re2[kMaxFrameLength / 2], im2[kMaxFrameLength / 2];
  // The even inputs forwards and the odd ones backwards, gathered first so
  // that the rotations run over plain arrays.
  alignas(32) float even[kMaxFrameLength / 2], odd[kMaxFrameLength / 2];
  for (int i = 0; i < m_; ++i) {
    even[i] = x[2 * i];
    odd[i] = x[n_ - 1 - 2 * i];
  }
  for (int i = 0; i < m_; ++i) {
    re[i] = even[i] * pre_re_[i] - odd[i] * pre_im_[i];
    im[i] = even[i] * pre_im_[i] + odd[i] * pre_re_[i];
  }
  const FftArgs args{m_, &stages_, roots_re_, roots_im_};
  ChooseKernel()(args, re, im, re2, im2);
  // Output k is x[2k] and -x[n - 1 - 2k]: x[2k + 1] is output m - 1 - k.
  for (int k = 0; k < m_; ++k) {
    even[k] = re[k] * post_re_[k] - im[k] * post_im_[k];
    odd[k] = re[k] * post_im_[k] + im[k] * post_re_[k];
  }
  for (int k = 0; k < m_; ++k) {
    x[2 * k] = even[k];
    x[2 * k + 1] = -odd[m_ - 1 - k];
  }
}

void LdAnalyze(const float* input, int n, WindowShape shape, LdAnalysisState* state,
               float* spectrum) {
  const float* left = RisingWindow(n, static_cast<WindowShape>(state->prev_shape));
  const float* right = RisingWindow(n, shape);
  // Blocks a, b (history) and c, d (input) of n/2 samples, windowed, folded
  // into the n inputs of the DCT-IV: (-c_r - d, a - b_r).
  const int h = n / 2;
  for (int i = 0; i < h; ++i) {
    const float a = state->history[i] * left[i];
    const float b_r = state->history[n - 1 - i] * left[n - 1 - i];
    const float c_r = input[h - 1 - i] * right[h + i];
    const float d = input[h + i] * right[h - 1 - i];
    spectrum[i] = -c_r - d;
    spectrum[h + i] = a - b_r;
  }
  Dct4::ForLength(n).Transform(spectrum);
  for (int k = 0; k < n; ++k) spectrum[k] *= 2.0f;
  for (int i = 0; i < n; ++i) state->history[i] = input[i];
  state->prev_shape = shape;
}

void LdSynthesize(float* spectrum, int n, WindowShape shape, LdSynthesisState* state,
                  float* output) {
  Dct4::ForLength(n).Transform(spectrum);
  // The 2n outputs of the inverse MDCT are (w2, -w2_r, -w1_r, -w1) / n.
  const float scale = 1.0f / static_cast<float>(n);
  const int h = n / 2;
  const float* left = RisingWindow(n, static_cast<WindowShape>(state->prev_shape));
  const float* right = RisingWindow(n, shape);
  for (int i = 0; i < h; ++i) {
    output[i] = spectrum[h + i] * scale * left[i] + state->overlap[i];
    output[h + i] = -spectrum[n - 1 - i] * scale * left[h + i] + state->overlap[h + i];
  }
  for (int i = 0; i < h; ++i) {
    state->overlap[i] = -spectrum[h - 1 - i] * scale * right[n - 1 - i];
    state->overlap[h + i] = -spectrum[i] * scale * right[h - 1 - i];
  }
  state->prev_shape = shape;
}

}  // namespace qv::aacld
