// Small fixed-point helpers compiled privately into every source that uses
// them.
#ifndef QV_NETEQ_SIGNAL_PROCESSING_SPL_INL_H_
#define QV_NETEQ_SIGNAL_PROCESSING_SPL_INL_H_

#include <stdint.h>

// 32 for 0, else the number of leading zero bits.
static inline int qvrtc_WebRtcSpl_CountLeadingZeros32(uint32_t n) {
  return n == 0 ? 32 : __builtin_clz(n);
}

// The left shift that normalises a: 0 for 0.
static inline int16_t qvrtc_WebRtcSpl_NormW32(int32_t a) {
  return a == 0
             ? 0
             : static_cast<int16_t>(
                   qvrtc_WebRtcSpl_CountLeadingZeros32(static_cast<uint32_t>(a < 0 ? ~a : a)) - 1);
}

static inline int16_t qvrtc_WebRtcSpl_NormU32(uint32_t a) {
  return a == 0 ? 0 : static_cast<int16_t>(qvrtc_WebRtcSpl_CountLeadingZeros32(a));
}

static inline int16_t qvrtc_WebRtcSpl_GetSizeInBits(uint32_t n) {
  return static_cast<int16_t>(32 - qvrtc_WebRtcSpl_CountLeadingZeros32(n));
}

static inline int16_t qvrtc_WebRtcSpl_SatW32ToW16(int32_t value) {
  return value > 32767 ? 32767 : value < -32768 ? -32768 : static_cast<int16_t>(value);
}

static inline int32_t WebRtc_MulAccumW16(int16_t a, int16_t b, int32_t c) {
  return static_cast<int32_t>(static_cast<uint32_t>(c) + static_cast<uint32_t>(a * b));
}

// Two's-complement wrap-around where the fixed-point arithmetic relies on it.
static inline int32_t qvrtc_SplAddWrap(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

static inline int32_t qvrtc_SplSubWrap(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

static inline int32_t qvrtc_SplMulWrap(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

#endif  // QV_NETEQ_SIGNAL_PROCESSING_SPL_INL_H_
