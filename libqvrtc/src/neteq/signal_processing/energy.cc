/*
 * Computes dot products and energies of 16-bit vectors in 32 bits, shifting each product right to
 * make room for the sum. The dot product takes its shift from the caller, while the energy derives
 * one from the vector's peak and reports it.
 */
#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"

int32_t qvrtc_WebRtcSpl_DotProductWithScale(const int16_t* vector1, const int16_t* vector2,
                                            size_t length, int scaling) {
  int64_t sum = 0;
  size_t i = 0;
  for (; i + 3 < length; i += 4) {
    // Shifting before adding drops bits per term: products 3 and 3 with scaling 1 give 1 + 1 = 2,
    // not 3.
    sum += (vector1[i] * vector2[i]) >> scaling;
    sum += (vector1[i + 1] * vector2[i + 1]) >> scaling;
    sum += (vector1[i + 2] * vector2[i + 2]) >> scaling;
    sum += (vector1[i + 3] * vector2[i + 3]) >> scaling;
  }
  for (; i < length; ++i) sum += (vector1[i] * vector2[i]) >> scaling;
  // The sum is kept in 64 bits, so an overflow saturates here instead of wrapping.
  if (sum > INT32_MAX) return INT32_MAX;
  if (sum < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(sum);
}

int16_t qvrtc_WebRtcSpl_GetScalingSquare(int16_t* in_vector, size_t in_vector_length,
                                         size_t times) {
  // Magnitudes in 16 bits: -32768 stays -32768 and never wins.
  int16_t smax = -1;
  for (size_t i = 0; i < in_vector_length; ++i) {
    const int16_t sabs = in_vector[i] > 0 ? in_vector[i] : static_cast<int16_t>(-in_vector[i]);
    if (sabs > smax) smax = sabs;
  }
  if (smax == 0) return 0;
  const int16_t nbits = qvrtc_WebRtcSpl_GetSizeInBits(static_cast<uint32_t>(times));
  // t is the headroom of the largest square, nbits the growth from adding `times` of them. A peak
  // of 20000 squares to 400000000 with 2 spare bits; 160 terms need 8, so the shift is 6.
  const int16_t t = qvrtc_WebRtcSpl_NormW32(smax * smax);
  return t < nbits ? static_cast<int16_t>(nbits - t) : 0;
}

int32_t qvrtc_WebRtcSpl_Energy(int16_t* vector, size_t vector_length, int* scale_factor) {
  // The length is also the number of squares added, hence passed twice.
  const int scaling = qvrtc_WebRtcSpl_GetScalingSquare(vector, vector_length, vector_length);
  int32_t energy = 0;
  for (size_t i = 0; i < vector_length; ++i) {
    energy = qvrtc_SplAddWrap(energy, (vector[i] * vector[i]) >> scaling);
  }
  *scale_factor = scaling;
  return energy;
}
