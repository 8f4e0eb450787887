#include "ld_transform.h"

#include <cmath>
#include <type_traits>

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
  for (int rest = m_; rest > 1;) {
    for (int p : {4, 2, 3, 5}) {
      if (rest % p == 0) {
        factors_.push_back(p);
        rest /= p;
        break;
      }
    }
  }
  int len = m_;
  for (int p : factors_) {
    const int m = len / p;
    std::vector<std::complex<float>> tw((p - 1) * m);
    for (int q = 1; q < p; ++q) {
      for (int k = 0; k < m; ++k) {
        tw[(q - 1) * m + k] = std::polar(1.0, -2 * kPi * q * k / len);
      }
    }
    stage_twiddles_.push_back(std::move(tw));
    len = m;
  }
  for (int j = 0; j < 3; ++j) roots3_[j] = std::polar(1.0, -2 * kPi * j / 3);
  for (int j = 0; j < 5; ++j) roots5_[j] = std::polar(1.0, -2 * kPi * j / 5);
  pre_.resize(m_);
  post_.resize(m_);
  for (int k = 0; k < m_; ++k) {
    pre_[k] = std::polar(1.0, -kPi * (k + 0.25) / n);
    post_[k] = std::polar(1.0, -kPi * k / n);
  }
}

// The p-point DFT of t, in place.
[[gnu::always_inline]] inline void Dct4::Butterfly(int p, std::complex<float>* t) const {
  using C = std::complex<float>;
  switch (p) {
    case 2: {
      const C a = t[0], b = t[1];
      t[0] = a + b;
      t[1] = a - b;
      return;
    }
    case 4: {
      const C s02 = t[0] + t[2], d02 = t[0] - t[2];
      const C s13 = t[1] + t[3], d13 = t[1] - t[3];
      const C d13_mi(d13.imag(), -d13.real());  // -i * d13
      t[0] = s02 + s13;
      t[1] = d02 + d13_mi;
      t[2] = s02 - s13;
      t[3] = d02 - d13_mi;
      return;
    }
    default: {
      const C* roots = p == 3 ? roots3_ : roots5_;
      C y[5];
      for (int s = 0; s < p; ++s) {
        C sum = t[0];
        for (int q = 1, j = s; q < p; ++q, j = (j + s) % p) sum += t[q] * roots[j];
        y[s] = sum;
      }
      for (int s = 0; s < p; ++s) t[s] = y[s];
    }
  }
}

// Decimation in time over the factors: the sub-transforms of the p
// interleaved sequences, then radix-p butterflies with twiddles.
void Dct4::FftStage(const std::complex<float>* in, std::complex<float>* out, int n, int stride,
                    size_t stage) const {
  const int p = factors_[stage];
  const int m = n / p;
  std::complex<float> t[5];
  if (m == 1) {
    for (int q = 0; q < p; ++q) t[q] = in[q * stride];
    Butterfly(p, t);
    for (int q = 0; q < p; ++q) out[q] = t[q];
    return;
  }
  for (int q = 0; q < p; ++q) FftStage(in + q * stride, out + q * m, m, stride * p, stage + 1);
  const std::complex<float>* tw = stage_twiddles_[stage].data();
  auto combine = [&](auto radix) {
    constexpr int kP = decltype(radix)::value;
    for (int k = 0; k < m; ++k) {
      t[0] = out[k];
      for (int q = 1; q < kP; ++q) t[q] = out[q * m + k] * tw[(q - 1) * m + k];
      Butterfly(kP, t);
      for (int s = 0; s < kP; ++s) out[s * m + k] = t[s];
    }
  };
  switch (p) {
    case 4:
      combine(std::integral_constant<int, 4>());
      break;
    case 2:
      combine(std::integral_constant<int, 2>());
      break;
    case 3:
      combine(std::integral_constant<int, 3>());
      break;
    default:
      combine(std::integral_constant<int, 5>());
  }
}

void Dct4::Fft(std::complex<float>* data, std::complex<float>* scratch) const {
  FftStage(data, scratch, m_, 1, 0);
  for (int i = 0; i < m_; ++i) data[i] = scratch[i];
}

void Dct4::Transform(float* x) const {
  std::complex<float> z[kMaxFrameLength / 2];
  std::complex<float> scratch[kMaxFrameLength / 2];
  for (int i = 0; i < m_; ++i) z[i] = std::complex<float>(x[2 * i], x[n_ - 1 - 2 * i]) * pre_[i];
  Fft(z, scratch);
  for (int k = 0; k < m_; ++k) {
    const std::complex<float> y = z[k] * post_[k];
    x[2 * k] = y.real();
    x[n_ - 1 - 2 * k] = -y.imag();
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
