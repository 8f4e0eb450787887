/*
 * Checks the fixed-point signal processing library: bit helpers, roots, division, random numbers,
 * vector operations, correlation, decimation, linear prediction and filters. Expected values are
 * worked out by hand, computed by a plain reference loop, or taken from a second routine that must
 * agree bit for bit. Several library functions are called through pointers which the fixture's
 * set-up installs before each test. Random inputs come from generators with fixed seeds, so a
 * failure can be repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"

namespace {

class SignalProcessing : public ::testing::Test {
 protected:
  // Installs the function pointers; the tests that call through them depend on this having run
  // first.
  void SetUp() override { qvrtc_WebRtcSpl_Init(); }
};

TEST_F(SignalProcessing, InitInstallsTheVectorRoutines) {
  // The names on the left are pointers, those on the right the routines they must point to.
  // ScaleAndAddVectorsWithRound at the end is the exception that stays on the plain C routine.
  EXPECT_EQ(qvrtc_WebRtcSpl_CrossCorrelation, &qvrtc_WebRtcSpl_CrossCorrelationNeon);
  EXPECT_EQ(qvrtc_WebRtcSpl_DownsampleFast, &qvrtc_WebRtcSpl_DownsampleFastNeon);
  EXPECT_EQ(qvrtc_WebRtcSpl_MaxAbsValueW16, &qvrtc_WebRtcSpl_MaxAbsValueW16Neon);
  EXPECT_EQ(qvrtc_WebRtcSpl_MaxAbsValueW32, &qvrtc_WebRtcSpl_MaxAbsValueW32Neon);
  EXPECT_EQ(qvrtc_WebRtcSpl_MaxValueW16, &qvrtc_WebRtcSpl_MaxValueW16Neon);
  EXPECT_EQ(qvrtc_WebRtcSpl_MinValueW32, &qvrtc_WebRtcSpl_MinValueW32Neon);
  EXPECT_EQ(qvrtc_WebRtcSpl_ScaleAndAddVectorsWithRound,
            &qvrtc_WebRtcSpl_ScaleAndAddVectorsWithRoundC);
}

TEST_F(SignalProcessing, BitHelpers) {
  EXPECT_EQ(qvrtc_WebRtcSpl_CountLeadingZeros32(0), 32);
  EXPECT_EQ(qvrtc_WebRtcSpl_CountLeadingZeros32(1), 31);
  EXPECT_EQ(qvrtc_WebRtcSpl_NormW32(0), 0);
  // The result is the left shift that brings a value to full scale without changing its sign: 1
  // can move by 30, and -1 by 31, which gives the smallest int32_t. Zero has no such shift and
  // yields 0.
  EXPECT_EQ(qvrtc_WebRtcSpl_NormW32(1), 30);
  EXPECT_EQ(qvrtc_WebRtcSpl_NormW32(-1), 31);
  EXPECT_EQ(qvrtc_WebRtcSpl_NormW32(std::numeric_limits<int32_t>::min()), 0);
  EXPECT_EQ(qvrtc_WebRtcSpl_NormU32(0), 0);
  EXPECT_EQ(qvrtc_WebRtcSpl_NormU32(1), 31);
  EXPECT_EQ(qvrtc_WebRtcSpl_GetSizeInBits(0), 0);
  EXPECT_EQ(qvrtc_WebRtcSpl_GetSizeInBits(255), 8);
  EXPECT_EQ(qvrtc_WebRtcSpl_SatW32ToW16(40000), 32767);
  EXPECT_EQ(qvrtc_WebRtcSpl_SatW32ToW16(-40000), -32768);
}

TEST_F(SignalProcessing, Sqrt) {
  // The routine approximates, and these values pin its exact output: 2^30 gives 32792 although the
  // true root is 32768. Negative input is treated by magnitude, and INT32_MIN, which has no
  // positive counterpart, gives the same result as the largest value.
  const std::pair<int32_t, int32_t> cases[] = {{0, 0},
                                               {1, 1},
                                               {2, 1},
                                               {16, 4},
                                               {10000, 100},
                                               {73632, 271},
                                               {1073741824, 32792},
                                               {0x7FFFFFFF, 46338},
                                               {INT32_MIN, 46338},
                                               {-100, 10}};
  for (const auto& [in, out] : cases) EXPECT_EQ(qvrtc_WebRtcSpl_Sqrt(in), out) << in;
}

TEST_F(SignalProcessing, SqrtFloorIsExact) {
  // Unlike the routine above, this one is exact, rounds down, and returns 0 for negative input.
  const std::pair<int32_t, int32_t> cases[] = {
      {3, 1}, {4, 2}, {0x7FFFFFFF, 46340}, {-5, 0}, {0, 0}};
  for (const auto& [in, out] : cases) EXPECT_EQ(qvrtc_WebRtcSpl_SqrtFloor(in), out) << in;
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    const int32_t v = static_cast<int32_t>(rng() >> 1);
    // Held in 64 bits because the upper check can pass the 32-bit range: 46341 * 46341 =
    // 2147488281.
    const int64_t r = qvrtc_WebRtcSpl_SqrtFloor(v);
    ASSERT_LE(r * r, v);
    ASSERT_GT((r + 1) * (r + 1), v);
  }
}

TEST_F(SignalProcessing, Division) {
  // A zero divisor gives the largest value of the result type instead of a fault.
  EXPECT_EQ(qvrtc_WebRtcSpl_DivW32W16(5, 0), 0x7FFFFFFF);
  EXPECT_EQ(qvrtc_WebRtcSpl_DivU32U16(5, 0), 0xFFFFFFFFu);
  EXPECT_EQ(qvrtc_WebRtcSpl_DivW32W16ResW16(5, 0), 0x7FFF);
  // The quotient is cut toward zero, not rounded down to -4.
  EXPECT_EQ(qvrtc_WebRtcSpl_DivW32W16(-7, 2), -3);
  EXPECT_EQ(qvrtc_WebRtcSpl_DivW32W16(INT32_MIN, -1), 0x7FFFFFFF);  // would trap
  // 33333 does not fit into 16 bits; the low bits are kept, which gives -32203.
  EXPECT_EQ(qvrtc_WebRtcSpl_DivW32W16ResW16(100000, 3), static_cast<int16_t>(33333));
  EXPECT_EQ(qvrtc_WebRtcSpl_DivU32U16(100, 7), 14u);
  EXPECT_EQ(qvrtc_WebRtcSpl_DivResultInQ31(0, 5), 0);
  // In Q31 the value 2^31 stands for 1.0, so one half is 2^30 and one quarter 2^29. The sign
  // follows from both operands.
  EXPECT_EQ(qvrtc_WebRtcSpl_DivResultInQ31(1, 2), 1 << 30);
  EXPECT_EQ(qvrtc_WebRtcSpl_DivResultInQ31(-1, 2), -(1 << 30));
  EXPECT_EQ(qvrtc_WebRtcSpl_DivResultInQ31(-1, -4), 1 << 29);
  EXPECT_EQ(qvrtc_WebRtcSpl_DivResultInQ31(1, -4), -(1 << 29));
  EXPECT_EQ(qvrtc_WebRtcSpl_DivResultInQ31(0x3FFFFFFF, 0x7FFFFFFF), 0x3FFFFFFF);
  // DivW32HiLow is Q31 num / den to about 16 bits.
  std::mt19937 rng(3);
  for (int i = 0; i < 1000; ++i) {
    // Setting bit 30 keeps the divisor between 2^30 and 2^31 - 1, and the remainder below keeps
    // the numerator smaller, so the quotient stays under 1.0.
    const int32_t den = static_cast<int32_t>(rng() >> 1) | 0x40000000;  // normalised
    const int32_t num = static_cast<int32_t>(rng() % static_cast<uint32_t>(den));
    const int16_t hi = static_cast<int16_t>(den >> 16);
    // The divisor is passed as hi * 2^16 + low * 2. Its lowest bit is lost: 0x40000003 splits into
    // 0x4000 and 1, which stands for 0x40000002.
    const int16_t low = static_cast<int16_t>((den - (hi << 16)) >> 1);
    const double expected = static_cast<double>(num) / den * 2147483648.0;
    // The tolerance is 2^31 / 2^14 = 131072.
    ASSERT_NEAR(qvrtc_WebRtcSpl_DivW32HiLow(num, hi, low), expected, 2147483648.0 / 16384);
  }
}

TEST_F(SignalProcessing, RandomNumbers) {
  uint32_t seed = 0;
  EXPECT_EQ(qvrtc_WebRtcSpl_RandU(&seed), 0);
  // Each draw sets seed = seed * 69069 + 1 modulo 2^32 and returns bits from the upper half: 0 ->
  // 1 -> 69070 -> 475628535, and 475628535 >> 16 = 7257.
  EXPECT_EQ(seed, 1u);
  EXPECT_EQ(qvrtc_WebRtcSpl_RandU(&seed), 1);
  EXPECT_EQ(seed, 69070u);
  EXPECT_EQ(qvrtc_WebRtcSpl_RandU(&seed), 7257);
  EXPECT_EQ(seed, 475628535u);

  int16_t v[5];
  seed = 0;
  EXPECT_EQ(qvrtc_WebRtcSpl_RandUArray(v, 5, &seed), 5);
  // The array version continues the same sequence, so its third entry is the third single draw
  // above.
  EXPECT_EQ(v[2], 7257);

  // RandN draws from its table by the top bits of the seed: first entries.
  seed = 0;
  EXPECT_EQ(qvrtc_WebRtcSpl_RandN(&seed), 9178);  // seed 1: index 0
  double sum = 0, sum2 = 0;
  seed = 12345;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    const double x = qvrtc_WebRtcSpl_RandN(&seed);
    sum += x;
    sum2 += x * x;
  }
  // For 20000 independent draws the mean would scatter by about 8192 / sqrt(20000) = 58, so 400 is
  // a wide bound. The spread expected below is 8192, or 1.0 in Q13.
  EXPECT_NEAR(sum / n, 0.0, 400.0);
  EXPECT_NEAR(std::sqrt(sum2 / n), 8192.0, 600.0);
}

// Makes about a quarter of the values the extremes of the type, so saturation and the magnitude of
// the smallest value are met often. The others keep the low bits of a random word.
template <typename T>
std::vector<T> RandomVector(std::mt19937& rng, size_t n) {
  std::vector<T> v(n);
  for (auto& x : v) {
    switch (rng() % 8) {
      case 0:
        x = std::numeric_limits<T>::min();
        break;
      case 1:
        x = std::numeric_limits<T>::max();
        break;
      default:
        x = static_cast<T>(rng());
        break;
    }
  }
  return v;
}

TEST_F(SignalProcessing, MinMaxVectorVersionsMatchTheCVersions) {
  std::mt19937 rng(11);
  // Lengths from 0 to 69 cover the empty vector, vectors shorter than one register and every
  // remainder left after full registers.
  for (size_t n = 0; n < 70; ++n) {
    for (int rep = 0; rep < 4; ++rep) {
      const auto w16 = RandomVector<int16_t>(rng, n);
      const auto w32 = RandomVector<int32_t>(rng, n);
      // Both versions are called by name here and not through the installed pointers, so the
      // comparison does not depend on which one is active.
      ASSERT_EQ(qvrtc_WebRtcSpl_MaxAbsValueW16C(w16.data(), n),
                qvrtc_WebRtcSpl_MaxAbsValueW16Neon(w16.data(), n));
      ASSERT_EQ(qvrtc_WebRtcSpl_MaxAbsValueW32C(w32.data(), n),
                qvrtc_WebRtcSpl_MaxAbsValueW32Neon(w32.data(), n));
      ASSERT_EQ(qvrtc_WebRtcSpl_MaxValueW16C(w16.data(), n),
                qvrtc_WebRtcSpl_MaxValueW16Neon(w16.data(), n));
      ASSERT_EQ(qvrtc_WebRtcSpl_MaxValueW32C(w32.data(), n),
                qvrtc_WebRtcSpl_MaxValueW32Neon(w32.data(), n));
      ASSERT_EQ(qvrtc_WebRtcSpl_MinValueW16C(w16.data(), n),
                qvrtc_WebRtcSpl_MinValueW16Neon(w16.data(), n));
      ASSERT_EQ(qvrtc_WebRtcSpl_MinValueW32C(w32.data(), n),
                qvrtc_WebRtcSpl_MinValueW32Neon(w32.data(), n));
    }
  }
}

TEST_F(SignalProcessing, MinMaxEdgeCases) {
  const int16_t min16[] = {-32768};
  // The magnitude 32768 does not fit into int16_t and is limited to 32767; the 32-bit case below
  // behaves alike.
  EXPECT_EQ(qvrtc_WebRtcSpl_MaxAbsValueW16(min16, 1), 32767);
  const int32_t min32[] = {INT32_MIN};
  EXPECT_EQ(qvrtc_WebRtcSpl_MaxAbsValueW32(min32, 1), 0x7FFFFFFF);
  const int16_t v[] = {3, 7, 7};
  // Among equal values the first index wins, here 1 and not 2.
  EXPECT_EQ(qvrtc_WebRtcSpl_MaxIndexW16(v, 3), 1u);
  EXPECT_EQ(qvrtc_WebRtcSpl_MinIndexW16(nullptr, 0), 0u);
  EXPECT_EQ(qvrtc_WebRtcSpl_MaxAbsValueW16(nullptr, 0), 0);
  // An empty vector gives the value that any element would replace: the smallest for a maximum,
  // the largest for a minimum.
  EXPECT_EQ(qvrtc_WebRtcSpl_MaxValueW16(nullptr, 0), -32768);
  EXPECT_EQ(qvrtc_WebRtcSpl_MinValueW32(nullptr, 0), 0x7FFFFFFF);
  const int16_t w[] = {5, -9, 9, -2};
  // -9 and 9 have the same magnitude, so the first of them, at index 1, is reported.
  EXPECT_EQ(qvrtc_WebRtcSpl_MaxAbsIndexW16(w, 4), 1u);
  EXPECT_EQ(qvrtc_WebRtcSpl_MinIndexW16(w, 4), 1u);
  const int32_t x[] = {5, -9, 9, -9};
  EXPECT_EQ(qvrtc_WebRtcSpl_MaxIndexW32(x, 4), 2u);
  EXPECT_EQ(qvrtc_WebRtcSpl_MinIndexW32(x, 4), 1u);
}

TEST_F(SignalProcessing, VectorArithmetic) {
  const int16_t a[] = {1000, -2000, 32767, -32768};
  const int16_t b[] = {3, 4, 2, 2};
  int16_t out[4];
  qvrtc_WebRtcSpl_ElementwiseVectorMult(out, a, b, 4, 1);
  // -2000 * 4 = -8000, shifted down by 1.
  EXPECT_EQ(out[1], -4000);
  // The second factor is passed by its last element and read backwards: out[0] is 1000 * b[3] =
  // 2000, and out[3] is -32768 * b[0].
  qvrtc_WebRtcSpl_ReverseOrderMultArrayElements(out, a, &b[3], 4, 0);
  EXPECT_EQ(out[0], 2000);
  EXPECT_EQ(out[3], static_cast<int16_t>(-32768 * 3));  // truncated, not saturated
  qvrtc_WebRtcSpl_AddVectorsAndShift(out, a, a, 4, 1);
  // The sum 65534 is formed in 32 bits before the shift; a 16-bit sum would already have wrapped.
  EXPECT_EQ(out[2], 32767);
  qvrtc_WebRtcSpl_ScaleVectorWithSat(a, out, 4, 4, 1);
  // 32767 * 4 >> 1 = 65534, which the saturating version limits. The version without saturation,
  // further down, is checked on a value that fits.
  EXPECT_EQ(out[2], 32767);
  EXPECT_EQ(out[3], -32768);
  qvrtc_WebRtcSpl_ScaleVector(a, out, 4, 4, 1);
  EXPECT_EQ(out[0], 2000);
  qvrtc_WebRtcSpl_AffineTransformVector(out, a, 3, 100, 2, 4);
  EXPECT_EQ(out[0], (3000 + 100) >> 2);
  // Adds to what is already in out, so it relies on the 775 left by the previous call.
  qvrtc_WebRtcSpl_AddAffineVectorToVector(out, a, 1, 0, 0, 1);
  EXPECT_EQ(out[0], 775 + 1000);
  // The shift goes to the right for positive counts and to the left for negative ones, so -1
  // doubles the value.
  qvrtc_WebRtcSpl_VectorBitShiftW16(out, 4, a, -1);
  EXPECT_EQ(out[0], 2000);
  qvrtc_WebRtcSpl_VectorBitShiftW16(out, 4, a, 3);
  EXPECT_EQ(out[1], -250);
  const int32_t big[] = {1 << 20, -(1 << 20)};
  qvrtc_WebRtcSpl_VectorBitShiftW32ToW16(out, 2, big, 2);
  // 2^20 >> 2 is 262144, far outside 16 bits; narrowing limits the value to 32767 and the negative
  // twin to -32768.
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -32768);
  qvrtc_WebRtcSpl_VectorBitShiftW32ToW16(out, 2, big, -1);
  EXPECT_EQ(out[0], 32767);
  int32_t out32[2];
  qvrtc_WebRtcSpl_VectorBitShiftW32(out32, 2, big, 4);
  EXPECT_EQ(out32[1], -(1 << 16));
  qvrtc_WebRtcSpl_ScaleAndAddVectors(a, 2, 1, b, 8, 2, out, 2);
  // Each input has its own gain and shift: -2000 * 2 >> 1 plus 4 * 8 >> 2.
  EXPECT_EQ(out[1], -2000 + 8);

  EXPECT_EQ(qvrtc_WebRtcSpl_ScaleAndAddVectorsWithRound(a, 16384, b, 16384, 15, out, 4), 0);
  // Half a unit is added before the shift, so the exact value 501.5 becomes 502.
  EXPECT_EQ(out[0], (1000 * 16384 + 3 * 16384 + 16384) >> 15);
  int16_t untouched[1] = {77};
  // A null input, a zero length and a negative shift are each refused with -1, and the output
  // keeps its 77.
  EXPECT_EQ(qvrtc_WebRtcSpl_ScaleAndAddVectorsWithRound(nullptr, 1, b, 1, 0, untouched, 1), -1);
  EXPECT_EQ(qvrtc_WebRtcSpl_ScaleAndAddVectorsWithRound(a, 1, b, 1, 0, untouched, 0), -1);
  EXPECT_EQ(qvrtc_WebRtcSpl_ScaleAndAddVectorsWithRound(a, 1, b, 1, -1, untouched, 1), -1);
  EXPECT_EQ(untouched[0], 77);
}

TEST_F(SignalProcessing, MemoryHelpers) {
  int16_t v[6];
  qvrtc_WebRtcSpl_MemSetW16(v, 9, 6);
  EXPECT_EQ(v[5], 9);
  qvrtc_WebRtcSpl_ZerosArrayW16(v, 3);
  EXPECT_EQ(v[2], 0);
  // The fourth element lies just past the cleared range and must keep its value.
  EXPECT_EQ(v[3], 9);
  int32_t w[3];
  qvrtc_WebRtcSpl_MemSetW32(w, -4, 3);
  EXPECT_EQ(w[2], -4);
  qvrtc_WebRtcSpl_ZerosArrayW32(w, 3);
  EXPECT_EQ(w[0], 0);
  int16_t source[] = {1, 2, 3};
  int16_t dest[3] = {};
  // The destination is passed by its last element and filled downwards while the source is read
  // forwards.
  qvrtc_WebRtcSpl_MemCpyReversedOrder(&dest[2], source, 3);
  EXPECT_EQ(dest[0], 3);
  EXPECT_EQ(dest[2], 1);
  const int16_t in[] = {1, 2, 3, 4, 5};
  int16_t out[2];
  // Copies the last 2 of 5 samples and keeps their order.
  qvrtc_WebRtcSpl_CopyFromEndW16(in, 5, 2, out);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[1], 5);
}

TEST_F(SignalProcessing, EnergyAndScaling) {
  int16_t zeros[10] = {};
  EXPECT_EQ(qvrtc_WebRtcSpl_GetScalingSquare(zeros, 10, 10), 0);
  int16_t loud[] = {32767};
  EXPECT_EQ(qvrtc_WebRtcSpl_GetScalingSquare(loud, 1, 1), 0);
  // The square of 32767 leaves one spare bit in an int32_t, and a sum of 4 terms is allowed 3 bits
  // of growth, so each product must be shifted by 3 - 1 = 2. A single term needs 1 - 1 = 0.
  EXPECT_EQ(qvrtc_WebRtcSpl_GetScalingSquare(loud, 1, 4), 2);
  int16_t v[] = {100, -200, 300};
  int scale = -1;
  // 10000 + 40000 + 90000 fits without scaling, so the scale is overwritten with 0.
  EXPECT_EQ(qvrtc_WebRtcSpl_Energy(v, 3, &scale), 140000);
  EXPECT_EQ(scale, 0);
  std::vector<int16_t> full(512, 32767);
  const int32_t e = qvrtc_WebRtcSpl_Energy(full.data(), full.size(), &scale);
  EXPECT_GT(scale, 0);
  // The shift applies to each product before it is added, which is what keeps the sum of 512 loud
  // samples inside 32 bits.
  EXPECT_EQ(e, 512 * ((32767 * 32767) >> scale));

  const int16_t a[] = {3, 4, -5, 6, 7};
  EXPECT_EQ(qvrtc_WebRtcSpl_DotProductWithScale(a, a, 5, 0), 9 + 16 + 25 + 36 + 49);
  EXPECT_EQ(qvrtc_WebRtcSpl_DotProductWithScale(a, a, 5, 2), 2 + 4 + 6 + 9 + 12);
  std::vector<int16_t> max(4, -32768);
  // Four products of 2^30 add up to 2^32; the result is limited instead of wrapping to 0.
  EXPECT_EQ(qvrtc_WebRtcSpl_DotProductWithScale(max.data(), max.data(), 4, 0), INT32_MAX);
}

TEST_F(SignalProcessing, CrossCorrelationSumsExactlyThenShifts) {
  const int16_t seq1[] = {32767, 32767, -32768};
  const int16_t seq2_storage[] = {-32768, 32767, 32767, -32768, 1000};
  int32_t cc[2];
  // Step +1.
  qvrtc_WebRtcSpl_CrossCorrelation(cc, seq1, seq2_storage, 3, 2, 2, 1);
  const int64_t s0 = 32767LL * -32768 + 32767LL * 32767 + -32768LL * 32767;
  // This sum is 3221094402, more than an int32_t holds. Adding in 64 bits and shifting by 2
  // afterwards gives 805273600, whereas a 32-bit sum would have wrapped first.
  const int64_t s1 = 32767LL * 32767 + 32767LL * 32767 + -32768LL * -32768;
  EXPECT_EQ(cc[0], static_cast<int32_t>(s0 >> 2));
  EXPECT_EQ(cc[1], static_cast<int32_t>(s1 >> 2));
  // Step -1 reads in front of seq2.
  qvrtc_WebRtcSpl_CrossCorrelation(cc, seq1, &seq2_storage[1], 3, 2, 0, -1);
  // The second lag starts one element earlier, at seq2_storage[0], and so repeats the first sum of
  // the forward case. With a shift of 0 it still fits: -1073741823.
  EXPECT_EQ(cc[1], static_cast<int32_t>(s0));
}

TEST_F(SignalProcessing, DownsampleFast) {
  // A moving sum of 2 in Q12 at factor 2 with a delay of 1.
  const int16_t coef[] = {4096, 4096};
  const int16_t in[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  int16_t out[4] = {};
  // Each output is the rounded sum of two neighbours, starting at index 1 and moving on by 2: 1 +
  // 2, 3 + 4, 5 + 6, 7 + 8. It needs 1 + 2 * 3 + 1 = 8 inputs.
  EXPECT_EQ(qvrtc_WebRtcSpl_DownsampleFast(in, 8, out, 4, coef, 2, 2, 1), 0);
  EXPECT_EQ(std::vector<int16_t>(out, out + 4), (std::vector<int16_t>{3, 7, 11, 15}));
  // One sample short of delay + factor × (out_length − 1) + 1: refused,
  // nothing written.
  int16_t untouched[4] = {-1, -1, -1, -1};
  EXPECT_EQ(qvrtc_WebRtcSpl_DownsampleFast(in, 7, untouched, 4, coef, 2, 2, 1), -1);
  EXPECT_EQ(untouched[0], -1);
  // No outputs, no coefficients and a factor of zero are refused in the same way, even though the
  // input is long enough.
  EXPECT_EQ(qvrtc_WebRtcSpl_DownsampleFast(in, 10, untouched, 0, coef, 2, 2, 1), -1);
  EXPECT_EQ(qvrtc_WebRtcSpl_DownsampleFast(in, 10, untouched, 4, coef, 0, 2, 1), -1);
  EXPECT_EQ(qvrtc_WebRtcSpl_DownsampleFast(in, 10, untouched, 4, coef, 2, 0, 1), -1);
}

// The block path (8 outputs at a time) and the one-by-one path agree with a
// plain reference for every factor, including saturation and wrap-around.
TEST_F(SignalProcessing, DownsampleFastMatchesAReference) {
  std::mt19937 rng(5);
  for (int factor : {1, 2, 3, 4, 8, 12}) {
    for (size_t taps : {size_t{1}, size_t{3}, size_t{7}, size_t{12}}) {
      // 21 outputs make two blocks of 8 and leave 5 for the one-by-one path.
      const size_t out_length = 21;
      // The first output reaches back taps - 1 samples, so with this delay its oldest input is
      // exactly in[0]. The length below is the smallest one that is accepted.
      const size_t delay = taps - 1;
      const size_t in_length = delay + static_cast<size_t>(factor) * (out_length - 1) + 1;
      const auto in = RandomVector<int16_t>(rng, in_length);
      const auto coef = RandomVector<int16_t>(rng, taps);
      std::vector<int16_t> out(out_length);
      ASSERT_EQ(qvrtc_WebRtcSpl_DownsampleFast(in.data(), in_length, out.data(), out_length,
                                               coef.data(), taps, factor, delay),
                0);
      for (size_t o = 0; o < out_length; ++o) {
        const size_t i = delay + o * static_cast<size_t>(factor);
        // Starts with half a Q12 unit for rounding. The sum is unsigned because up to 12 products
        // of about 2^30 can exceed 32 bits, and unsigned wrap-around is well defined.
        uint32_t acc = 2048;
        for (size_t j = 0; j < taps; ++j) acc += static_cast<uint32_t>(coef[j] * in[i - j]);
        const int32_t v = static_cast<int32_t>(acc) >> 12;
        ASSERT_EQ(out[o], v > 32767 ? 32767 : v < -32768 ? -32768 : v) << factor << " " << taps;
      }
    }
  }
}

TEST_F(SignalProcessing, LevinsonDurbin) {
  {
    // Each lag is half of the one before, which a single coefficient predicts fully: -0.5 is -2048
    // in Q12 for A and -16384 in Q15 for K. The second stage has nothing left to do and gives 0.
    const int32_t R[] = {1000000, 500000, 250000};
    int16_t A[3], K[2];
    EXPECT_EQ(qvrtc_WebRtcSpl_LevinsonDurbin(R, A, K, 2), 1);
    EXPECT_EQ(std::vector<int16_t>(A, A + 3), (std::vector<int16_t>{4096, -2048, 0}));
    EXPECT_EQ(std::vector<int16_t>(K, K + 2), (std::vector<int16_t>{-16384, 0}));
  }
  {
    // The second reflection coefficient is 0.99: 32440 in Q15 and 4055 in Q12. It is close to 1
    // but still accepted.
    const int32_t R[] = {1000000, 0, -990000};
    int16_t A[3], K[2];
    EXPECT_EQ(qvrtc_WebRtcSpl_LevinsonDurbin(R, A, K, 2), 1);
    EXPECT_EQ(std::vector<int16_t>(A, A + 3), (std::vector<int16_t>{4096, 0, 4055}));
    EXPECT_EQ(std::vector<int16_t>(K, K + 2), (std::vector<int16_t>{0, 32440}));
  }
  {
    // At 0.9999 the filter is judged unstable and the call returns 0. K has been filled up to that
    // stage by then, while A keeps the caller's values.
    const int32_t R[] = {1000000, 0, -999900};
    int16_t A[3] = {11, 22, 33}, K[2];
    EXPECT_EQ(qvrtc_WebRtcSpl_LevinsonDurbin(R, A, K, 2), 0);
    EXPECT_EQ(std::vector<int16_t>(K, K + 2), (std::vector<int16_t>{0, 32764}));
    EXPECT_EQ(std::vector<int16_t>(A, A + 3), (std::vector<int16_t>{11, 22, 33}));
  }
  {
    // Beyond the working arrays: refused.
    std::vector<int32_t> R(22, 1000);
    R[0] = 100000;
    std::vector<int16_t> A(22, 5), K(21, 5);
    EXPECT_EQ(qvrtc_WebRtcSpl_LevinsonDurbin(R.data(), A.data(), K.data(), 21), 0);
    EXPECT_EQ(A[0], 5);
  }
}

// An order-8 prediction of an AR(2) process recovers its coefficients.
TEST_F(SignalProcessing, LevinsonDurbinRecoversAnArProcess) {
  std::mt19937 rng(9);
  std::normal_distribution<double> noise(0.0, 1000.0);
  std::vector<double> x(4000, 0.0);
  // The signal is 1.2 and -0.5 times its own past plus noise. A describes the inverse filter, so
  // the same numbers are expected below with opposite signs.
  for (size_t n = 2; n < x.size(); ++n) x[n] = 1.2 * x[n - 1] - 0.5 * x[n - 2] + noise(rng);
  int32_t R[9];
  for (int lag = 0; lag <= 8; ++lag) {
    double sum = 0;
    for (size_t n = static_cast<size_t>(lag); n < x.size(); ++n) sum += x[n] * x[n - lag];
    // The raw sums exceed 32 bits. Dividing every lag by the same number brings them into range
    // and leaves the coefficients as they are, since those depend on ratios.
    R[lag] = static_cast<int32_t>(sum / 4096.0);
  }
  int16_t A[9], K[8];
  ASSERT_EQ(qvrtc_WebRtcSpl_LevinsonDurbin(R, A, K, 8), 1);
  EXPECT_NEAR(A[1] / 4096.0, -1.2, 0.05);
  EXPECT_NEAR(A[2] / 4096.0, 0.5, 0.05);
  for (int i = 3; i <= 8; ++i) EXPECT_NEAR(A[i] / 4096.0, 0.0, 0.05) << i;
}

// Run piecewise with state_length = a_length − 1, as the comfort-noise
// generator does, the outputs equal one long run.
TEST_F(SignalProcessing, FilterArPiecewiseEqualsOneShot) {
  // The leading 4096 is 1.0 in Q12, followed by five feedback coefficients, so the filter looks
  // back over five outputs.
  const int16_t a[] = {4096, -3000, 1500, -700, 300, -100};
  constexpr size_t kOrder = 5;
  std::mt19937 rng(21);
  std::vector<int16_t> x(97);
  for (auto& s : x) s = static_cast<int16_t>(static_cast<int>(rng() % 4001) - 2000);

  // The past outputs are kept in two arrays, a main part and a low part with the finer bits. Both
  // must be carried from call to call, or pieces would drift from the single run.
  int16_t state[kOrder] = {}, state_low[kOrder] = {};
  std::vector<int16_t> whole(x.size()), whole_low(x.size());
  EXPECT_EQ(qvrtc_WebRtcSpl_FilterAR(a, 6, x.data(), x.size(), state, kOrder, state_low, kOrder,
                                     whole.data(), whole_low.data(), x.size()),
            x.size());

  int16_t pstate[kOrder] = {}, pstate_low[kOrder] = {};
  std::vector<int16_t> pieces, pieces_low;
  size_t pos = 0;
  // The lengths add up to 97. Several are shorter than the five samples of state, so the update
  // has to keep older values and append the new ones; others are longer and replace the state
  // completely.
  const size_t lengths[] = {1, 2, 3, 4, 7, 5, 30, 2, 43};
  for (size_t len : lengths) {
    std::vector<int16_t> out(len), out_low(len);
    qvrtc_WebRtcSpl_FilterAR(a, 6, &x[pos], len, pstate, kOrder, pstate_low, kOrder, out.data(),
                             out_low.data(), len);
    pieces.insert(pieces.end(), out.begin(), out.end());
    pieces_low.insert(pieces_low.end(), out_low.begin(), out_low.end());
    pos += len;
  }
  ASSERT_EQ(pos, x.size());
  // Exact equality is required, in the low parts too: a rounding difference at any border would
  // feed back into the samples after it.
  EXPECT_EQ(pieces, whole);
  EXPECT_EQ(pieces_low, whole_low);
  EXPECT_EQ(std::vector<int16_t>(state, state + kOrder),
            std::vector<int16_t>(pstate, pstate + kOrder));
  // A nonzero output at all.
  EXPECT_NE(qvrtc_WebRtcSpl_MaxAbsValueW16(whole.data(), whole.size()), 0);
}

TEST_F(SignalProcessing, FastQ12Filters) {
  // MA: y = (4096 x[n] + 2048 x[n-1]) / 4096, history in front.
  const int16_t coef_ma[] = {4096, 2048};
  const int16_t in_with_history[] = {100, 10, 20, 30};
  int16_t out[3];
  qvrtc_WebRtcSpl_FilterMAFastQ12(&in_with_history[1], out, coef_ma, 2, 3);
  // The sample in front of the input serves as history: 10 + 100 / 2 = 60, then 20 + 5 = 25 and 30
  // + 10 = 40.
  EXPECT_EQ(std::vector<int16_t>(out, out + 3), (std::vector<int16_t>{60, 25, 40}));
  // AR: y = x - 0.5 y[n-1], history in front of the output.
  const int16_t coef_ar[] = {4096, 2048};
  const int16_t x[] = {1000, 1000, 1000};
  int16_t y_with_history[4] = {0, 0, 0, 0};
  // The output pointer skips one element because the filter reads y[-1] as its history. With zero
  // there, the results are 1000, 1000 - 500 = 500 and 1000 - 250 = 750.
  qvrtc_WebRtcSpl_FilterARFastQ12(x, &y_with_history[1], coef_ar, 2, 3);
  EXPECT_EQ(std::vector<int16_t>(y_with_history + 1, y_with_history + 4),
            (std::vector<int16_t>{1000, 500, 750}));
  // Saturates instead of wrapping.
  const int16_t big[] = {32767, 32767};
  const int16_t coef_big[] = {32767, 32767};
  // Both products are near 2^30; their sum divided by 4096 is about 524000, far above the 16-bit
  // limit.
  qvrtc_WebRtcSpl_FilterMAFastQ12(&big[1], out, coef_big, 2, 1);
  EXPECT_EQ(out[0], 32767);
}

}  // namespace
