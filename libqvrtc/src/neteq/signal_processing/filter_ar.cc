#include <cstring>

#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"

namespace {

// Outputs of the Q12 fast filters are clamped so that the rounded value fits
// 16 bits.
constexpr int64_t kQ12Min = -134217728;
constexpr int64_t kQ12Max = 134215679;

}  // namespace

size_t qvrtc_WebRtcSpl_FilterAR(const int16_t* a, size_t a_length, const int16_t* x,
                                size_t x_length, int16_t* state, size_t state_length,
                                int16_t* state_low, size_t state_low_length, int16_t* filtered,
                                int16_t* filtered_low, size_t /*filtered_low_length*/) {
  for (size_t i = 0; i < x_length; ++i) {
    // Full precision in `o`, the filtered low-order bits in `o_low`.
    int64_t o = static_cast<int64_t>(x[i]) * 4096;
    int32_t o_low = 0;
    const size_t stop = i + 1 < a_length ? i + 1 : a_length;
    for (size_t j = 1; j < stop; ++j) {
      o -= a[j] * filtered[i - j];
      o_low = qvrtc_SplSubWrap(o_low, a[j] * filtered_low[i - j]);
    }
    // Older outputs come from the state arrays; taps beyond what a short
    // state holds read as zero.
    for (size_t j = i + 1; j < a_length; ++j) {
      const size_t back = j - i;  // 1 for the newest state sample
      if (back <= state_length) o -= a[j] * state[state_length - back];
      if (back <= state_low_length) {
        o_low = qvrtc_SplSubWrap(o_low, a[j] * state_low[state_low_length - back]);
      }
    }
    o += o_low >> 12;
    filtered[i] = static_cast<int16_t>((o + 2048) >> 12);
    filtered_low[i] = static_cast<int16_t>(o - (static_cast<int64_t>(filtered[i]) * 4096));
  }

  // Keep the newest outputs as state, aligned to the end of each array, which
  // is where the filter reads them.
  auto update_state = [x_length](int16_t* st, size_t st_length, const int16_t* out) {
    if (st_length == 0) return;
    if (x_length >= st_length) {
      qvrtc_WebRtcSpl_CopyFromEndW16(out, x_length, st_length, st);
    } else {
      std::memmove(st, st + x_length, (st_length - x_length) * sizeof(int16_t));
      std::memcpy(st + st_length - x_length, out, x_length * sizeof(int16_t));
    }
  };
  update_state(state, state_length, filtered);
  update_state(state_low, state_low_length, filtered_low);
  return x_length;
}

void qvrtc_WebRtcSpl_FilterARFastQ12(const int16_t* data_in, int16_t* data_out,
                                     const int16_t* coefficients, size_t coefficients_length,
                                     size_t data_length) {
  if (coefficients_length == 0) return;
  for (size_t i = 0; i < data_length; ++i) {
    int64_t sum = 0;
    for (size_t j = coefficients_length - 1; j > 0; --j) {
      sum += coefficients[j] * data_out[static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(j)];
    }
    int64_t output = coefficients[0] * data_in[i] - sum;
    if (output < kQ12Min) output = kQ12Min;
    if (output > kQ12Max) output = kQ12Max;
    data_out[i] = static_cast<int16_t>((output + 2048) >> 12);
  }
}

void qvrtc_WebRtcSpl_FilterMAFastQ12(const int16_t* in_ptr, int16_t* out_ptr, const int16_t* B,
                                     size_t B_length, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    int32_t o = 0;
    for (size_t j = 0; j < B_length; ++j) {
      o = qvrtc_SplAddWrap(o, B[j] * in_ptr[static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(j)]);
    }
    int64_t clamped = o;
    if (clamped < kQ12Min) clamped = kQ12Min;
    if (clamped > kQ12Max) clamped = kQ12Max;
    out_ptr[i] = static_cast<int16_t>((clamped + 2048) >> 12);
  }
}
