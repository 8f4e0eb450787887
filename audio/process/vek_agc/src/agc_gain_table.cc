// The compressor curve: 32 gains in Q16, one per leading-zero count of the
// signal energy, from the compression gain, the target level and the limiter.
#include <algorithm>
#include <cmath>

#include "agc_core.h"
#include "vek_spl.h"

namespace vek {

// Q8 values; interpolation reads entry k + 1, so k must stop at 126.
const uint16_t kAgcLogTable[128] = {256, 485, 786, 1126, 1484, 1849, 2217, 2586, 2955, 3324, 3693, 4063, 4432, 4801, 5171, 5540, 5909, 6279, 6648, 7017, 7387, 7756, 8125, 8495, 8864, 9233, 9603, 9972, 10341, 10711, 11080, 11449, 11819, 12188, 12557, 12927, 13296, 13665, 14035, 14404, 14773, 15143, 15512, 15881, 16251, 16620, 16989, 17359, 17728, 18097, 18466, 18836, 19205, 19574, 19944, 20313, 20682, 21052, 21421, 21790, 22160, 22529, 22898, 23268, 23637, 24006, 24376, 24745, 25114, 25484, 25853, 26222, 26592, 26961, 27330, 27700, 28069, 28438, 28808, 29177, 29546, 29916, 30285, 30654, 31024, 31393, 31762, 32132, 32501, 32870, 33240, 33609, 33978, 34348, 34717, 35086, 35456, 35825, 36194, 36564, 36933, 37302, 37672, 38041, 38410, 38780, 39149, 39518, 39888, 40257, 40626, 40996, 41365, 41734, 42104, 42473, 42842, 43212, 43581, 43950, 44320, 44689, 45058, 45428, 45797, 46166, 46536, 46905};

namespace {

constexpr int32_t kLog10Q14 = 54426;     // log2(10)
constexpr int32_t kLog10_2Q14 = 49321;   // 10 log10(2)
constexpr int32_t kLog2EQ14 = 23637;     // log2(e)

// 2^(u / 16384) for u in Q14, by a piecewise-linear fraction; saturates.
int32_t Pow2Q14(int32_t u) {
  if (u < 1) return 0;
  const int32_t p = u >> 14;
  int32_t q = u & 0x3FFF;
  // Two straight lines approximate 2^f - 1 and meet at 6433 when f is one half.
  q = q >= 8192 ? 16384 - (((16384 - q) * 9951) >> 13) : (q * 6433) >> 13;
  if (p >= 31) return INT32_MAX;
  const int64_t whole = int64_t{1} << p;
  // The Q14 fraction is scaled by 2^p, hence the shift by the distance of p from 14.
  const int64_t frac = p >= 14 ? int64_t{q} << (p - 14) : int64_t{q} >> (14 - p);
  return SatW32(whole + frac);
}

}  // namespace

bool AGC_calculate_gainTable(int32_t* table, int32_t compression_gain, int32_t target_level,
                             int32_t limiter_enabled, int32_t analog_target) {
  // Two thirds of G, rounded: 42 gives 28. It indexes kAgcLogTable, so a value outside 0..127 is
  // refused before the table is written.
  const int32_t diff_gain = (2 * compression_gain + 1) / 3;  // D
  if (diff_gain < 0 || diff_gain > 127) return false;
  const int16_t d1 = static_cast<int16_t>((2 * (compression_gain - analog_target) + 1) / 3);
  // With G = 42, A = 4 and T = 3, d1 is 25 and M is 26.
  const int32_t max_gain = analog_target - target_level + std::max<int32_t>(d1, 0);  // M
  // Number of 3.01 dB steps in A, plus 2; rows below this index take the limiter branch. A = 4
  // gives 3.
  const int32_t limiter_index = 2 + (8192 * analog_target) / (kLog10_2Q14 / 2);
  const int32_t limiter_level = target_level;
  const int64_t c = kAgcLogTable[diff_gain];
  const int64_t den = 20 * c;  // Q8

  for (int i = 0; i < kGainTableSize; ++i) {
    // Input level relative to the knee, Q14, and log2(1 + e^level) of it.
    const int64_t in_level = 16384 * int64_t{diff_gain} - (98642 * int64_t{i} - 98641) / 3;
    // Whole and fractional parts are taken from the magnitude; a negative level is mirrored
    // afterwards.
    const uint64_t a = static_cast<uint64_t>(in_level < 0 ? -in_level : in_level);
    const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(a >> 14, 126));
    const uint32_t f = static_cast<uint32_t>(a & 0x3FFF);
    uint64_t v = static_cast<uint64_t>(kAgcLogTable[k + 1] - kAgcLogTable[k]) * f +
                 uint64_t{kAgcLogTable[k]} * 16384;  // Q22
    int64_t log_approx = static_cast<int64_t>(v >> 8);
    if (in_level < 0) {
      // log2(1 + e^-x) = log2(1 + e^x) - x log2(e)
      const int z = CountLeadingZeros(static_cast<uint32_t>(a));
      int s = 0;
      uint64_t w;
      if (z < 15) {
        w = (a >> (15 - z)) * kLog2EQ14;
        if (z < 9) {
          s = 9 - z;
          v >>= s;
        } else {
          w >>= z - 9;
        }
      } else {
        w = (a * kLog2EQ14) >> 6;
      }
      log_approx = w < v ? static_cast<int64_t>((v - w) >> (8 - s)) : 0;
    }

    // Output gain in dB / 20, Q14, from the compressor's ratio.
    int64_t num = 64 * int64_t{max_gain} * c - log_approx * diff_gain;  // Q14
    const int32_t num32 = SatW32(num);
    // Normalising num before the division keeps precision; den moves by 9 bits less, which leaves
    // the quotient in Q15. For M = 26 and D = 28, row 1 gives (26 - 28) / 20, and quieter rows
    // approach 26 / 20.
    const int zeros = (std::abs(num) > (den >> 8)) ? NormW32(num32)
                                                    : NormW32(static_cast<int32_t>(den)) + 8;
    num = ShiftW64(num, zeros);
    const int64_t den_shifted = ShiftW64(den, zeros - 9);
    int64_t y = den_shifted == 0 ? INT32_MAX : num / den_shifted;  // Q15
    y = y >= 0 ? (y + 1) >> 1 : -((-y + 1) >> 1);                  // Q14
    if (i < limiter_index) {
      // Gain that puts the output T dB below full scale, with row 1 at full scale and 3.01 dB less
      // per row. Without the limiter, rows that would need attenuation get 0 dB.
      const int64_t t = int64_t{i - 1} * kLog10_2Q14 - 16384 * int64_t{limiter_level};
      if (limiter_enabled || t >= 0) {
        y = (t + 10) / 20;
      } else {
        y = 0;
      }
    }
    int64_t u = y > 39000 ? ((y >> 1) * kLog10Q14 + 4096) >> 13 : (y * kLog10Q14 + 8192) >> 14;
    // Adds 16 powers of two for the Q16 table, so 0 dB becomes 65536. With T = 3 and the limiter
    // on, row 1 has y = -2457 and ends as 45708, about 0.70.
    u += 16 * 16384;
    table[i] = Pow2Q14(SatW32(u));
  }
  return true;
}

}  // namespace vek
