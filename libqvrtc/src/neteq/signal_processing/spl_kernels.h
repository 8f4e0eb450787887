// The kernels behind the vector-named routines, in portable C shaped for the
// compiler's vectoriser: eight samples a step, the rest one by one. They are
// internal-linkage so that a benchmark can build them with other flags.
#ifndef QV_NETEQ_SIGNAL_PROCESSING_SPL_KERNELS_H_
#define QV_NETEQ_SIGNAL_PROCESSING_SPL_KERNELS_H_

#include <stddef.h>
#include <stdint.h>

#include "libqvrtc/src/neteq/signal_processing/spl_inl.h"

namespace qvrtc_spl_kernels {
namespace {

// Changing this only moves the split between blocks and tail. Results stay the same, as extremes
// and modular sums do not depend on order.
constexpr size_t kLanes = 8;

// Keeps one running maximum per lane, merges the lanes, then folds in the tail. An empty vector
// gives 0.
inline int16_t MaxAbsValueW16(const int16_t* vector, size_t length) {
  // |-32768| fits an unsigned 16-bit lane.
  uint16_t lanes[kLanes] = {};
  // Rounds down to whole blocks: a length of 19 gives 16, leaving samples 16 to 18 for the tail
  // loop.
  const size_t blocks_end = length - length % kLanes;
  for (size_t i = 0; i < blocks_end; i += kLanes) {
    for (size_t l = 0; l < kLanes; ++l) {
      const int v = vector[i + l];
      const uint16_t a = static_cast<uint16_t>(v < 0 ? -v : v);
      lanes[l] = lanes[l] > a ? lanes[l] : a;
    }
  }
  uint32_t maximum = 0;
  for (size_t l = 0; l < kLanes; ++l) maximum = maximum > lanes[l] ? maximum : lanes[l];
  for (size_t i = blocks_end; i < length; ++i) {
    const int v = vector[i];
    const uint32_t a = static_cast<uint32_t>(v < 0 ? -v : v);
    maximum = maximum > a ? maximum : a;
  }
  // Only an input of -32768 gets above 32767. Without the clamp its magnitude 32768 would turn
  // negative in the cast.
  return static_cast<int16_t>(maximum > 32767 ? 32767 : maximum);
}

inline int32_t MaxAbsValueW32(const int32_t* vector, size_t length) {
  uint32_t lanes[kLanes] = {};
  const size_t blocks_end = length - length % kLanes;
  for (size_t i = 0; i < blocks_end; i += kLanes) {
    for (size_t l = 0; l < kLanes; ++l) {
      const int32_t v = vector[i + l];
      // Negating in unsigned arithmetic gives 2^31 for INT32_MIN, where a signed negation would
      // overflow. The final clamp brings that back to INT32_MAX.
      const uint32_t a = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
      lanes[l] = lanes[l] > a ? lanes[l] : a;
    }
  }
  uint32_t maximum = 0;
  for (size_t l = 0; l < kLanes; ++l) maximum = maximum > lanes[l] ? maximum : lanes[l];
  for (size_t i = blocks_end; i < length; ++i) {
    const int32_t v = vector[i];
    const uint32_t a = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    maximum = maximum > a ? maximum : a;
  }
  return static_cast<int32_t>(maximum > 0x7FFFFFFFu ? 0x7FFFFFFFu : maximum);
}

// The result is never below `start` for a maximum, nor above it for a minimum, so `start` has to
// be the far end of T's range to leave the answer to the data. An empty vector returns `start`
// itself.
template <typename T, bool kMax>
inline T Extreme(const T* vector, size_t length, T start) {
  T lanes[kLanes];
  for (size_t l = 0; l < kLanes; ++l) lanes[l] = start;
  const size_t blocks_end = length - length % kLanes;
  for (size_t i = 0; i < blocks_end; i += kLanes) {
    for (size_t l = 0; l < kLanes; ++l) {
      const T v = vector[i + l];
      lanes[l] = kMax ? (v > lanes[l] ? v : lanes[l]) : (v < lanes[l] ? v : lanes[l]);
    }
  }
  T result = start;
  for (size_t l = 0; l < kLanes; ++l) {
    result =
        kMax ? (lanes[l] > result ? lanes[l] : result) : (lanes[l] < result ? lanes[l] : result);
  }
  for (size_t i = blocks_end; i < length; ++i) {
    const T v = vector[i];
    result = kMax ? (v > result ? v : result) : (v < result ? v : result);
  }
  return result;
}

inline int64_t DotProduct64(const int16_t* a, const int16_t* b, size_t length) {
  int64_t sum = 0;
  // One product is at most 2^30 in magnitude and fits 32 bits; only the running sum needs 64.
  for (size_t k = 0; k < length; ++k) sum += static_cast<int32_t>(a[k]) * b[k];
  return sum;
}

inline void CrossCorrelation(int32_t* cross_correlation, const int16_t* seq1, const int16_t* seq2,
                             size_t dim_seq, size_t dim_cross_correlation, int right_shifts,
                             int step_seq2) {
  for (size_t i = 0; i < dim_cross_correlation; ++i) {
    // The signed cast lets a negative step move backwards from seq2. An unsigned index would turn
    // the offset into a huge positive one.
    const int16_t* seq2_ptr = seq2 + static_cast<ptrdiff_t>(i) * step_seq2;
    // The shift comes before the narrowing, so right_shifts must be large enough for the result to
    // fit. Eight products of 2^30 sum to 2^33: a shift of 3 gives 2^30, while a shift of 2 gives
    // 2^31, which no longer fits. Negative sums round towards minus infinity.
    cross_correlation[i] =
        static_cast<int32_t>(DotProduct64(seq1, seq2_ptr, dim_seq) >> right_shifts);
  }
}

// One output: sat16((2048 + sum_j coef[j] * in[i - j]) >> 12), the sum
// wrapping in 32 bits.
inline int16_t DownsampleOne(const int16_t* in_at_i, const int16_t* coefficients,
                             size_t coefficients_length) {
  // 2048 is half of 1 << 12, so the final shift rounds to nearest. A single coefficient of 4096
  // and a sample of 100 give 411648 >> 12 = 100.
  int32_t out_s32 = 2048;
  for (size_t j = 0; j < coefficients_length; ++j) {
    out_s32 = WebRtc_MulAccumW16(coefficients[j], in_at_i[-static_cast<ptrdiff_t>(j)], out_s32);
  }
  return qvrtc_WebRtcSpl_SatW32ToW16(out_s32 >> 12);
}

// Eight outputs `factor` apart at once; a constant factor lets the compiler
// turn the strided loads into shuffles.
template <int kFactor>
inline void DownsampleBlock(const int16_t* in_at_i, int factor, int16_t* out,
                            const int16_t* coefficients, size_t coefficients_length) {
  // kFactor 0 selects the run-time stride.
  const ptrdiff_t stride = kFactor > 0 ? kFactor : factor;
  // Unsigned sums wrap just as DownsampleOne's do, so block and tail outputs agree bit for bit.
  uint32_t acc[kLanes];
  for (size_t l = 0; l < kLanes; ++l) acc[l] = 2048;
  for (size_t j = 0; j < coefficients_length; ++j) {
    const int32_t c = coefficients[j];
    // Coefficients form the outer loop: each step moves all eight read positions back one sample
    // and adds one coefficient's share to every lane.
    const int16_t* in_j = in_at_i - static_cast<ptrdiff_t>(j);
    for (size_t l = 0; l < kLanes; ++l) {
      acc[l] += static_cast<uint32_t>(c * in_j[static_cast<ptrdiff_t>(l) * stride]);
    }
  }
  for (size_t l = 0; l < kLanes; ++l) {
    out[l] = qvrtc_WebRtcSpl_SatW32ToW16(static_cast<int32_t>(acc[l]) >> 12);
  }
}

// Assumes the arguments were checked: out_length and coefficients_length
// positive, the input long enough.
inline void DownsampleFast(const int16_t* data_in, int16_t* data_out, size_t data_out_length,
                           const int16_t* coefficients, size_t coefficients_length, int factor,
                           size_t delay) {
  const size_t blocks_end = data_out_length - data_out_length % kLanes;
  size_t o = 0;
  for (; o < blocks_end; o += kLanes) {
    // Output o is centred on data_in[delay + o * factor]; with delay 3 and factor 2, output 8
    // starts at sample 19. The filter reads backwards from there, so a delay below
    // coefficients_length - 1 makes the first outputs read history in front of data_in.
    const int16_t* in_at_i = data_in + delay + o * static_cast<size_t>(factor);
    // All three cases compute the same values; 2 and 4 merely fix the stride at compile time.
    switch (factor) {
      case 2:
        DownsampleBlock<2>(in_at_i, factor, data_out + o, coefficients, coefficients_length);
        break;
      case 4:
        DownsampleBlock<4>(in_at_i, factor, data_out + o, coefficients, coefficients_length);
        break;
      default:
        DownsampleBlock<0>(in_at_i, factor, data_out + o, coefficients, coefficients_length);
        break;
    }
  }
  // Up to seven outputs remain, and o carries on from the last block.
  for (; o < data_out_length; ++o) {
    data_out[o] = DownsampleOne(data_in + delay + o * static_cast<size_t>(factor), coefficients,
                                coefficients_length);
  }
}

}  // namespace
}  // namespace qvrtc_spl_kernels

#endif  // QV_NETEQ_SIGNAL_PROCESSING_SPL_KERNELS_H_
