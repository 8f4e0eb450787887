#include "ld_transform.h"

#include <cmath>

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
  fft_twiddle_.resize(m_);
  pre_.resize(m_);
  post_.resize(m_);
  for (int k = 0; k < m_; ++k) {
    fft_twiddle_[k] = std::polar(1.0f, static_cast<float>(-2 * kPi * k / m_));
    pre_[k] = std::polar(1.0f, static_cast<float>(-kPi * (k + 0.25) / n));
    post_[k] = std::polar(1.0f, static_cast<float>(-kPi * k / n));
  }
}

// Decimation in time over the factors: the sub-transforms of the p
// interleaved sequences, then radix-p butterflies with twiddles.
void Dct4::FftStage(const std::complex<float>* in, std::complex<float>* out, int n, int stride,
                    size_t factor, int tw_stride) const {
  if (n == 1) {
    out[0] = in[0];
    return;
  }
  const int p = factors_[factor];
  const int m = n / p;
  for (int q = 0; q < p; ++q) {
    FftStage(in + q * stride, out + q * m, m, stride * p, factor + 1, tw_stride * p);
  }
  std::complex<float> t[5];
  for (int k = 0; k < m; ++k) {
    for (int q = 0; q < p; ++q) {
      t[q] = out[q * m + k] * fft_twiddle_[(q * k * tw_stride) % m_];
    }
    for (int s = 0; s < p; ++s) {
      std::complex<float> sum = t[0];
      for (int q = 1; q < p; ++q) sum += t[q] * fft_twiddle_[((q * s) % p) * (m_ / p)];
      out[s * m + k] = sum;
    }
  }
}

void Dct4::Fft(std::complex<float>* data, std::complex<float>* scratch) const {
  FftStage(data, scratch, m_, 1, 0, 1);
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
