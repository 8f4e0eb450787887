/*
 * Linear scans for the extreme value of a 16-bit or 32-bit vector, or for its position. The value
 * functions start from the weakest possible result, so an empty vector yields that start value: 0
 * for magnitudes, the type's lowest value for maxima and its highest for minima. The index
 * functions compare strictly, so the first of several equal extremes wins, and an empty vector
 * yields 0.
 */
#include <limits>

#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"

int16_t qvrtc_WebRtcSpl_MaxAbsValueW16C(const int16_t* vector, size_t length) {
  int maximum = 0;
  for (size_t i = 0; i < length; ++i) {
    // Computed in int, where 32768 can still be represented.
    const int absolute = vector[i] < 0 ? -vector[i] : vector[i];
    if (absolute > maximum) maximum = absolute;
  }
  // |-32768| does not fit.
  return static_cast<int16_t>(maximum > 32767 ? 32767 : maximum);
}

int32_t qvrtc_WebRtcSpl_MaxAbsValueW32C(const int32_t* vector, size_t length) {
  uint32_t maximum = 0;
  for (size_t i = 0; i < length; ++i) {
    const int32_t v = vector[i];
    // Negating as unsigned avoids signed overflow: -2^31 becomes 0x80000000, which the return
    // clamps to 0x7FFFFFFF.
    const uint32_t absolute = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    if (absolute > maximum) maximum = absolute;
  }
  return static_cast<int32_t>(maximum > 0x7FFFFFFFu ? 0x7FFFFFFFu : maximum);
}

int16_t qvrtc_WebRtcSpl_MaxValueW16C(const int16_t* vector, size_t length) {
  int16_t maximum = std::numeric_limits<int16_t>::min();
  for (size_t i = 0; i < length; ++i) {
    if (vector[i] > maximum) maximum = vector[i];
  }
  return maximum;
}

int32_t qvrtc_WebRtcSpl_MaxValueW32C(const int32_t* vector, size_t length) {
  int32_t maximum = std::numeric_limits<int32_t>::min();
  for (size_t i = 0; i < length; ++i) {
    if (vector[i] > maximum) maximum = vector[i];
  }
  return maximum;
}

int16_t qvrtc_WebRtcSpl_MinValueW16C(const int16_t* vector, size_t length) {
  int16_t minimum = std::numeric_limits<int16_t>::max();
  for (size_t i = 0; i < length; ++i) {
    if (vector[i] < minimum) minimum = vector[i];
  }
  return minimum;
}

int32_t qvrtc_WebRtcSpl_MinValueW32C(const int32_t* vector, size_t length) {
  int32_t minimum = std::numeric_limits<int32_t>::max();
  for (size_t i = 0; i < length; ++i) {
    if (vector[i] < minimum) minimum = vector[i];
  }
  return minimum;
}

// Compares magnitudes unclamped, unlike the value function: {32767, -32768} gives index 1,
// although both magnitudes would be reported as 32767.
size_t qvrtc_WebRtcSpl_MaxAbsIndexW16(const int16_t* vector, size_t length) {
  size_t index = 0;
  int maximum = 0;
  for (size_t i = 0; i < length; ++i) {
    const int absolute = vector[i] < 0 ? -vector[i] : vector[i];
    if (absolute > maximum) {
      maximum = absolute;
      index = i;
    }
  }
  return index;
}

// If every element equals the type's lowest value, no comparison succeeds and index 0 stands,
// which is still the first maximum.
size_t qvrtc_WebRtcSpl_MaxIndexW16(const int16_t* vector, size_t length) {
  size_t index = 0;
  int16_t maximum = std::numeric_limits<int16_t>::min();
  for (size_t i = 0; i < length; ++i) {
    if (vector[i] > maximum) {
      maximum = vector[i];
      index = i;
    }
  }
  return index;
}

size_t qvrtc_WebRtcSpl_MaxIndexW32(const int32_t* vector, size_t length) {
  size_t index = 0;
  int32_t maximum = std::numeric_limits<int32_t>::min();
  for (size_t i = 0; i < length; ++i) {
    if (vector[i] > maximum) {
      maximum = vector[i];
      index = i;
    }
  }
  return index;
}

// Index 0 is also the answer for an empty vector, so a caller must check the length before using
// it to read an element.
size_t qvrtc_WebRtcSpl_MinIndexW16(const int16_t* vector, size_t length) {
  size_t index = 0;
  int16_t minimum = std::numeric_limits<int16_t>::max();
  for (size_t i = 0; i < length; ++i) {
    if (vector[i] < minimum) {
      minimum = vector[i];
      index = i;
    }
  }
  return index;
}

size_t qvrtc_WebRtcSpl_MinIndexW32(const int32_t* vector, size_t length) {
  size_t index = 0;
  int32_t minimum = std::numeric_limits<int32_t>::max();
  for (size_t i = 0; i < length; ++i) {
    if (vector[i] < minimum) {
      minimum = vector[i];
      index = i;
    }
  }
  return index;
}
