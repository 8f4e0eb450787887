#include "anr_math.h"

#include <cmath>

namespace vek_anr {

namespace {

// sqrt(pi / 4v) e^(-v/2) ((1 + v) I0(v/2) + v I1(v/2)) at v = 0, 0.5, ..., 20
// (v = 0 holds the value at 1/8: the gain it multiplies is 0 there), Q12.
constexpr int32_t kHypergeom[41] = {
    10899, 6343, 5251, 4854, 4654, 4535, 4457, 4403, 4363, 4332, 4307, 4287, 4271, 4257,
    4245,  4235, 4226, 4218, 4212, 4205, 4200, 4195, 4190, 4186, 4182, 4179, 4176, 4173,
    4170,  4167, 4165, 4163, 4161, 4159, 4157, 4155, 4153, 4152, 4150, 4149, 4148};

// 8192 * tanh(i / 4), Q14.
constexpr int32_t kTanhTable[17] = {0,    2017, 3809, 5227, 6258, 6963, 7424, 7718, 7901,
                                    8014, 8084, 8126, 8152, 8168, 8177, 8183, 8187};

}  // namespace

int32_t HypergeomGainQ12(int32_t theta_q10) {
  if (theta_q10 < 0) theta_q10 = 0;
  if (theta_q10 >= 20 << 10) {
    // 1 + 1 / (4 theta) beyond the table.
    return 4096 + static_cast<int32_t>((int64_t{1024} << 10) / theta_q10);
  }
  const int idx = theta_q10 >> 9;
  const int32_t rem = theta_q10 & 511;
  return kHypergeom[idx] + (((kHypergeom[idx + 1] - kHypergeom[idx]) * rem) >> 9);
}

int32_t TanhHalfQ14(int32_t x_q8) {
  const bool neg = x_q8 < 0;
  const int64_t pos = (neg ? -static_cast<int64_t>(x_q8) : x_q8) * 4;  // table steps, Q8
  int32_t v;
  if (pos >= 16 << 8) {
    v = kTanhTable[16];
  } else {
    const int idx = static_cast<int>(pos >> 8);
    const int32_t rem = static_cast<int32_t>(pos & 255);
    v = kTanhTable[idx] + (((kTanhTable[idx + 1] - kTanhTable[idx]) * rem) >> 8);
  }
  return neg ? -v : v;
}

}  // namespace vek_anr
