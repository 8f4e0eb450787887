#include <limits>

#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"

namespace {

// The 16-bit hi and 15-bit low halves of v: v = (hi << 16) + (low << 1).
inline void SplitHiLow(int32_t v, int16_t* hi, int16_t* low) {
  *hi = static_cast<int16_t>(v >> 16);
  *low = static_cast<int16_t>((v - (static_cast<int32_t>(*hi) << 16)) >> 1);
}

}  // namespace

uint32_t qvrtc_WebRtcSpl_DivU32U16(uint32_t num, uint16_t den) {
  return den == 0 ? 0xFFFFFFFFu : num / den;
}

int32_t qvrtc_WebRtcSpl_DivW32W16(int32_t num, int16_t den) {
  if (den == 0) return 0x7FFFFFFF;
  // The one quotient that does not fit; the hardware would trap on it.
  if (den == -1 && num == std::numeric_limits<int32_t>::min()) return 0x7FFFFFFF;
  return num / den;
}

int16_t qvrtc_WebRtcSpl_DivW32W16ResW16(int32_t num, int16_t den) {
  if (den == 0) return 0x7FFF;
  return static_cast<int16_t>(static_cast<int64_t>(num) / den);
}

int32_t qvrtc_WebRtcSpl_DivResultInQ31(int32_t num, int32_t den) {
  if (num == 0) return 0;
  const bool negative = (num < 0) != (den < 0);
  // Magnitudes in 64 bits, so that |-2^31| and the doubled remainder fit.
  uint64_t remainder =
      num < 0 ? 0u - static_cast<uint64_t>(static_cast<int64_t>(num)) : static_cast<uint64_t>(num);
  const uint64_t divisor =
      den < 0 ? 0u - static_cast<uint64_t>(static_cast<int64_t>(den)) : static_cast<uint64_t>(den);
  uint32_t quotient = 0;
  for (int k = 0; k < 31; ++k) {
    quotient <<= 1;
    remainder <<= 1;
    if (remainder >= divisor) {
      remainder -= divisor;
      quotient |= 1;
    }
  }
  const int32_t result = static_cast<int32_t>(quotient);
  return negative ? -result : result;
}

int32_t qvrtc_WebRtcSpl_DivW32HiLow(int32_t num, int16_t den_hi, int16_t den_low) {
  // Newton-Raphson style: an approximate 1/den refined once, then num times it.
  const int16_t approx = static_cast<int16_t>(qvrtc_WebRtcSpl_DivW32W16(0x1FFFFFFF, den_hi));

  int32_t tmp = qvrtc_SplAddWrap((den_hi * approx) << 1, ((den_low * approx) >> 15) << 1);
  tmp = qvrtc_SplSubWrap(0x7FFFFFFF, tmp);

  int16_t tmp_hi, tmp_low;
  SplitHiLow(tmp, &tmp_hi, &tmp_low);
  tmp = qvrtc_SplMulWrap(tmp_hi * approx + ((tmp_low * approx) >> 15), 2);
  SplitHiLow(tmp, &tmp_hi, &tmp_low);

  int16_t num_hi, num_low;
  SplitHiLow(num, &num_hi, &num_low);
  tmp = qvrtc_SplAddWrap(qvrtc_SplAddWrap(num_hi * tmp_hi, (num_hi * tmp_low) >> 15),
                         (num_low * tmp_hi) >> 15);
  return static_cast<int32_t>(static_cast<uint32_t>(tmp) << 3);
}
