#include "libqvrtc/src/neteq/vad/vad_core.h"

namespace {

constexpr int32_t kCompVar = 22005;  // beyond this exponent the value is 0
constexpr int16_t kLog2Exp = 5909;   // log2(e) in Q12

}  // namespace

int32_t qvrtc_WebRtcVad_GaussianProbability(int16_t input, int16_t mean, int16_t std,
                                            int16_t* delta) {
  // 1 / std in Q10, rounded, and 1 / std^2 in Q14.
  const int16_t inv_std = static_cast<int16_t>(qvrtc_WebRtcSpl_DivW32W16(131072 + (std >> 1), std));
  int16_t tmp16 = static_cast<int16_t>(inv_std >> 2);
  const int16_t inv_std2 = static_cast<int16_t>((tmp16 * tmp16) >> 2);

  // (input - mean) in Q7, and the normalised distance in Q11.
  tmp16 = static_cast<int16_t>((input << 3) - mean);
  *delta = static_cast<int16_t>((inv_std2 * tmp16) >> 10);

  // exp(-(x - m)^2 / (2 std^2)) as 2^(-log2(e) × exponent), in Q10.
  const int32_t exponent = (*delta * tmp16) >> 9;
  int32_t exp_value = 0;
  if (exponent < kCompVar) {
    tmp16 = static_cast<int16_t>((kLog2Exp * exponent) >> 12);
    tmp16 = static_cast<int16_t>(-tmp16);
    exp_value = 0x0400 | (tmp16 & 0x03FF);
    tmp16 = static_cast<int16_t>(tmp16 ^ 0xFFFF);
    tmp16 = static_cast<int16_t>(tmp16 >> 10);
    tmp16 = static_cast<int16_t>(tmp16 + 1);
    exp_value >>= tmp16;
  }
  return inv_std * exp_value;  // Q20
}
