/*
 * Plain loops over caller-owned sample buffers that fill, copy, reverse, shift, scale and mix
 * 16-bit and 32-bit values. The functions share no state and do not call one another. The
 * multiplying ones form each product in 32 bits, shift it right to drop the fraction bits of the
 * gain, and narrow the result either by a cast that keeps the low 16 bits or through the
 * saturating helper. Lengths count elements, not bytes, and shift amounts are mostly taken as
 * given; only the rounding mix at the end validates its arguments and returns a status.
 */
#include <cstring>

#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"

void qvrtc_WebRtcSpl_MemSetW16(int16_t* ptr, int16_t set_value, size_t length) {
  for (size_t i = 0; i < length; ++i) ptr[i] = set_value;
}

void qvrtc_WebRtcSpl_MemSetW32(int32_t* ptr, int32_t set_value, size_t length) {
  for (size_t i = 0; i < length; ++i) ptr[i] = set_value;
}

void qvrtc_WebRtcSpl_ZerosArrayW16(int16_t* vector, size_t length) {
  // The length test keeps a null pointer with zero length away from memset, which requires a valid
  // pointer even for a size of 0.
  if (length) std::memset(vector, 0, length * sizeof(int16_t));
}

void qvrtc_WebRtcSpl_ZerosArrayW32(int32_t* vector, size_t length) {
  if (length) std::memset(vector, 0, length * sizeof(int32_t));
}

void qvrtc_WebRtcSpl_MemCpyReversedOrder(int16_t* dest, int16_t* source, size_t length) {
  // dest must point at the last element to be written, not the first, because it walks backwards.
  // With source {1, 2, 3} and dest at index 2 of a buffer, the buffer ends up as {3, 2, 1}.
  for (size_t i = 0; i < length; ++i) *dest-- = source[i];
}

void qvrtc_WebRtcSpl_CopyFromEndW16(const int16_t* in_vector, size_t in_vector_length,
                                    size_t samples, int16_t* out_vector) {
  // Without this limit the start index below would wrap around, as it is unsigned. From 10
  // elements, 4 samples copies indices 6 to 9; asking for 12 copies just the 10 that exist and
  // leaves the rest of out_vector as it was.
  if (samples > in_vector_length) samples = in_vector_length;
  if (samples) {
    std::memcpy(out_vector, &in_vector[in_vector_length - samples], samples * sizeof(int16_t));
  }
}

void qvrtc_WebRtcSpl_ElementwiseVectorMult(int16_t* out_vector, const int16_t* in_vector,
                                           const int16_t* window, size_t vector_length,
                                           int16_t right_shifts) {
  for (size_t i = 0; i < vector_length; ++i) {
    // The product of two int16_t values fits in an int, so precision is lost only in the shift. A
    // sample of 1000 with a window value of 8192 and a shift of 14 gives 500.
    out_vector[i] = static_cast<int16_t>((in_vector[i] * window[i]) >> right_shifts);
  }
}

void qvrtc_WebRtcSpl_ReverseOrderMultArrayElements(int16_t* out_vector, const int16_t* in_vector,
                                                   const int16_t* window, size_t vector_length,
                                                   int16_t right_shifts) {
  for (size_t i = 0; i < vector_length; ++i) {
    // window is read backwards, so the caller passes a pointer to its last element; in_vector and
    // out_vector still run forwards.
    out_vector[i] = static_cast<int16_t>((in_vector[i] * *window--) >> right_shifts);
  }
}

void qvrtc_WebRtcSpl_AddVectorsAndShift(int16_t* out_vector, const int16_t* in_vector1,
                                        const int16_t* in_vector2, size_t vector_length,
                                        int16_t right_shifts) {
  for (size_t i = 0; i < vector_length; ++i) {
    // The sum is formed as an int, so averaging loud samples works: 30000 + 30000 is 60000, and a
    // shift of 1 brings it back to 30000.
    out_vector[i] = static_cast<int16_t>((in_vector1[i] + in_vector2[i]) >> right_shifts);
  }
}

void qvrtc_WebRtcSpl_AddAffineVectorToVector(int16_t* out_vector, const int16_t* in_vector,
                                             int16_t gain, int32_t add_constant,
                                             int16_t right_shifts, size_t vector_length) {
  for (size_t i = 0; i < vector_length; ++i) {
    // The constant is added before the shift, so it can carry a rounding term. With sample 5, gain
    // 3, constant 8 and shift 4 this is 23 >> 4 = 1, where the product alone would give 0.
    const int32_t v = qvrtc_SplAddWrap(in_vector[i] * gain, add_constant) >> right_shifts;
    // Accumulates onto what out_vector already holds, so the caller must have filled it
    // beforehand.
    out_vector[i] = static_cast<int16_t>(out_vector[i] + v);
  }
}

void qvrtc_WebRtcSpl_AffineTransformVector(int16_t* out_vector, const int16_t* in_vector,
                                           int16_t gain, int32_t add_constant, int16_t right_shifts,
                                           size_t vector_length) {
  for (size_t i = 0; i < vector_length; ++i) {
    // Same arithmetic as the accumulating version above, but the old contents of out_vector are
    // overwritten.
    out_vector[i] =
        static_cast<int16_t>(qvrtc_SplAddWrap(in_vector[i] * gain, add_constant) >> right_shifts);
  }
}

void qvrtc_WebRtcSpl_VectorBitShiftW16(int16_t* out_vector, size_t vector_length,
                                       const int16_t* in_vector, int16_t right_shifts) {
  // The sign selects the direction: a value of 100 becomes 25 with right_shifts 2 and 400 with -2.
  // Zero takes the second branch and is a plain copy.
  if (right_shifts > 0) {
    for (size_t i = 0; i < vector_length; ++i) {
      out_vector[i] = static_cast<int16_t>(in_vector[i] >> right_shifts);
    }
  } else {
    for (size_t i = 0; i < vector_length; ++i) {
      out_vector[i] = static_cast<int16_t>(in_vector[i] << -right_shifts);
    }
  }
}

void qvrtc_WebRtcSpl_VectorBitShiftW32(int32_t* out_vector, size_t vector_length,
                                       const int32_t* in_vector, int16_t right_shifts) {
  if (right_shifts > 0) {
    for (size_t i = 0; i < vector_length; ++i) out_vector[i] = in_vector[i] >> right_shifts;
  } else {
    for (size_t i = 0; i < vector_length; ++i) out_vector[i] = in_vector[i] << -right_shifts;
  }
}

void qvrtc_WebRtcSpl_VectorBitShiftW32ToW16(int16_t* out_vector, size_t vector_length,
                                            const int32_t* in_vector, int right_shifts) {
  if (right_shifts >= 0) {
    for (size_t i = 0; i < vector_length; ++i) {
      // Shifting comes before saturation, so a value is clipped only if it is still too large
      // afterwards: 100000 >> 1 is 50000, which is stored as 32767.
      out_vector[i] = qvrtc_WebRtcSpl_SatW32ToW16(in_vector[i] >> right_shifts);
    }
  } else {
    for (size_t i = 0; i < vector_length; ++i) {
      out_vector[i] = qvrtc_WebRtcSpl_SatW32ToW16(in_vector[i] << -right_shifts);
    }
  }
}

void qvrtc_WebRtcSpl_ScaleVector(const int16_t* in_vector, int16_t* out_vector, int16_t gain,
                                 size_t vector_length, int16_t right_shifts) {
  for (size_t i = 0; i < vector_length; ++i) {
    out_vector[i] = static_cast<int16_t>((in_vector[i] * gain) >> right_shifts);
  }
}

void qvrtc_WebRtcSpl_ScaleVectorWithSat(const int16_t* in_vector, int16_t* out_vector, int16_t gain,
                                        size_t vector_length, int16_t right_shifts) {
  for (size_t i = 0; i < vector_length; ++i) {
    // Clips where qvrtc_WebRtcSpl_ScaleVector would wrap: 20000 * 16384 >> 13 is 40000, stored
    // here as 32767 and there as -25536.
    out_vector[i] = qvrtc_WebRtcSpl_SatW32ToW16((in_vector[i] * gain) >> right_shifts);
  }
}

void qvrtc_WebRtcSpl_ScaleAndAddVectors(const int16_t* in_vector1, int16_t gain1, int shift1,
                                        const int16_t* in_vector2, int16_t gain2, int shift2,
                                        int16_t* out_vector, size_t vector_length) {
  for (size_t i = 0; i < vector_length; ++i) {
    // Each product gets its own shift before the addition, so the two gains may use different
    // scalings.
    out_vector[i] = static_cast<int16_t>(((gain1 * in_vector1[i]) >> shift1) +
                                         ((gain2 * in_vector2[i]) >> shift2));
  }
}

int qvrtc_WebRtcSpl_ScaleAndAddVectorsWithRoundC(const int16_t* in_vector1,
                                                 int16_t in_vector1_scale,
                                                 const int16_t* in_vector2,
                                                 int16_t in_vector2_scale, int right_shifts,
                                                 int16_t* out_vector, size_t length) {
  if (in_vector1 == nullptr || in_vector2 == nullptr || out_vector == nullptr || length == 0 ||
      right_shifts < 0 || right_shifts > 31) {
    return -1;
  }
  // Half of the divisor, added so that the shift rounds to nearest. A shift of 3 gives 4, and a
  // sum of 20 becomes 24 >> 3 = 3. Shifting up and then down also yields 0 for a shift of 0, where
  // 1 << (right_shifts - 1) would be undefined.
  const int32_t round_value = static_cast<int32_t>((1u << right_shifts) >> 1);
  for (size_t i = 0; i < length; ++i) {
    // Two products of -32768 by -32768 add up to 2^31, one more than int32_t can hold, which is
    // why the sums avoid a plain signed addition.
    const int32_t sum = qvrtc_SplAddWrap(
        qvrtc_SplAddWrap(in_vector1[i] * in_vector1_scale, in_vector2[i] * in_vector2_scale),
        round_value);
    out_vector[i] = static_cast<int16_t>(sum >> right_shifts);
  }
  return 0;
}
