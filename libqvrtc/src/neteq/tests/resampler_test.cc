/*
 * Checks the sample rate converters of the signal processing library, from whole 10 ms converters
 * down to the by-2 and fractional stages they can be built from. Constant inputs pin the gain and
 * the settling, sines check level and stop band, and the by-2 tests look directly at the filter
 * state. A converter works block by block: its state must be reset once and then passed unchanged
 * from call to call, while the scratch array carries nothing a test relies on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"

namespace {

TEST(Resample48khzTo8khz, ConstantInputSettles) {
  qvrtc_WebRtcSpl_State48khzTo8khz state;
  qvrtc_WebRtcSpl_ResetResample48khzTo8khz(&state);
  // The scratch size is counted in 32-bit words, not bytes.
  std::vector<int32_t> tmp(kQvResample48khzTo8khzTmpWords);
  const std::vector<int16_t> in(480, 10000);
  int16_t out[80];
  qvrtc_WebRtcSpl_Resample48khzTo8khz(in.data(), out, &state, tmp.data());
  // The filters start from zero state, so the constant appears gradually: 0, 0, 20, 592, and by
  // the end of the block 10035, a gain of about 1.0035.
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 20);
  EXPECT_EQ(out[3], 592);
  EXPECT_EQ(out[79], 10035);
  // The state is kept between blocks, so no second start-up may be visible. A reset at a block
  // border would bring the leading zeros back.
  for (int block = 0; block < 3; ++block) {
    qvrtc_WebRtcSpl_Resample48khzTo8khz(in.data(), out, &state, tmp.data());
    for (int16_t v : out) ASSERT_EQ(v, 10035);
  }
}

TEST(Resample16khzTo48khz, ConstantInputSettles) {
  qvrtc_WebRtcSpl_State16khzTo48khz state;
  qvrtc_WebRtcSpl_ResetResample16khzTo48khz(&state);
  std::vector<int32_t> tmp(kQvResample16khzTo48khzTmpWords);
  const std::vector<int16_t> in(160, 10000);
  int16_t out[480];
  for (int block = 0; block < 3; ++block) {
    qvrtc_WebRtcSpl_Resample16khzTo48khz(in.data(), out, &state, tmp.data());
  }
  // Every round overwrites the output, so this looks at the third block, well after the start-up.
  // The small range leaves room for the outputs between two inputs to differ slightly in gain.
  for (int16_t v : out) {
    ASSERT_GE(v, 10021);
    ASSERT_LE(v, 10023);
  }
}

// A sine keeps its level through each converter, and a sine above the
// target band is suppressed on the way down.
double Rms(const std::vector<int16_t>& v, size_t skip) {
  double sum = 0;
  // The first skip samples are left out because the filters are still settling there. skip must be
  // smaller than the length, as the divisor below is an unsigned difference.
  for (size_t i = skip; i < v.size(); ++i) sum += static_cast<double>(v[i]) * v[i];
  return std::sqrt(sum / static_cast<double>(v.size() - skip));
}

// The default amplitude of 10000 leaves room below 32767 for a gain slightly above one. Values are
// cut toward zero, which is negligible at this level.
std::vector<int16_t> Sine(double hz, int rate, size_t n, double amplitude = 10000) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] =
        static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
  }
  return v;
}

// Runs a converter over a whole signal in blocks with one state throughout. State is named by the
// caller because it cannot be deduced. Input beyond the last full block is dropped: 9600 samples
// in blocks of 480 give 20 blocks, or 1600 samples at 80 per block.
template <typename State, typename Fn, typename Reset>
std::vector<int16_t> Resample(Fn fn, Reset reset, const std::vector<int16_t>& in, size_t in_block,
                              size_t out_block, size_t tmp_words) {
  State state;
  reset(&state);
  std::vector<int32_t> tmp(tmp_words);
  std::vector<int16_t> out(in.size() / in_block * out_block);
  for (size_t b = 0; b < in.size() / in_block; ++b) {
    fn(&in[b * in_block], &out[b * out_block], &state, tmp.data());
  }
  return out;
}

TEST(Resamplers, KeepTheLevelInBandAndRejectAbove) {
  // The RMS of a sine is its amplitude divided by the root of two, here about 7071; the 5 %
  // tolerance is about 354.
  const double in_band = 10000 / std::sqrt(2.0);
  auto down8 = [](const std::vector<int16_t>& in) {
    return Resample<qvrtc_WebRtcSpl_State48khzTo8khz>(qvrtc_WebRtcSpl_Resample48khzTo8khz,
                                                      qvrtc_WebRtcSpl_ResetResample48khzTo8khz, in,
                                                      480, 80, kQvResample48khzTo8khzTmpWords);
  };
  auto down16 = [](const std::vector<int16_t>& in) {
    return Resample<qvrtc_WebRtcSpl_State48khzTo16khz>(
        qvrtc_WebRtcSpl_Resample48khzTo16khz, qvrtc_WebRtcSpl_ResetResample48khzTo16khz, in, 480,
        160, kQvResample48khzTo16khzTmpWords);
  };
  EXPECT_NEAR(Rms(down8(Sine(1000, 48000, 9600)), 80), in_band, in_band * 0.05);
  // 6000 Hz lies above the 4000 Hz that a rate of 8 kHz can carry. Without the low-pass it would
  // fold back to 2000 Hz at full level.
  EXPECT_LT(Rms(down8(Sine(6000, 48000, 9600)), 80), in_band * 0.05);
  EXPECT_NEAR(Rms(down16(Sine(2000, 48000, 9600)), 160), in_band, in_band * 0.05);
  EXPECT_LT(Rms(down16(Sine(12000, 48000, 9600)), 160), in_band * 0.05);

  const auto up48 = Resample<qvrtc_WebRtcSpl_State16khzTo48khz>(
      qvrtc_WebRtcSpl_Resample16khzTo48khz, qvrtc_WebRtcSpl_ResetResample16khzTo48khz,
      Sine(1000, 16000, 3200), 160, 480, kQvResample16khzTo48khzTmpWords);
  // Skips one output block of 480 samples, the 10 ms in which the filters settle.
  EXPECT_NEAR(Rms(up48, 480), in_band, in_band * 0.05);
  const auto up48_from8 = Resample<qvrtc_WebRtcSpl_State8khzTo48khz>(
      qvrtc_WebRtcSpl_Resample8khzTo48khz, qvrtc_WebRtcSpl_ResetResample8khzTo48khz,
      Sine(500, 8000, 1600), 80, 480, kQvResample8khzTo48khzTmpWords);
  EXPECT_NEAR(Rms(up48_from8, 480), in_band, in_band * 0.05);
}

// The by-2 stages keep their chains in the documented state words: after a
// call, word 0 (or 4) of each chain holds the chain's last input.
TEST(ResampleBy2, StateWordOrder) {
  const int16_t in[] = {100, -200, 300, -400, 500, -600, 700, -800};
  // The form in which the 16-bit stages store their input: shifted up by 15 bits plus half a unit
  // for rounding. For example, 100 becomes 3276800 + 16384 = 3293184.
  const auto q15 = [](int16_t s) { return (static_cast<int32_t>(s) << 15) + 16384; };
  {
    int32_t state[8] = {};
    int32_t out[4];
    qvrtc_WebRtcSpl_DownBy2ShortToInt(in, 8, out, state);
    EXPECT_EQ(state[0], q15(in[6]));  // chain A on the even samples
    EXPECT_EQ(state[4], q15(in[7]));  // chain B on the odd samples
  }
  {
    int32_t state[8] = {};
    int32_t out[16];
    qvrtc_WebRtcSpl_UpBy2ShortToInt(in, 8, out, state);
    EXPECT_EQ(state[0], q15(in[7]));
    EXPECT_EQ(state[4], q15(in[7]));
    // Chain B alone makes the even outputs: a state in words 0-3 only does
    // not change them.
    int32_t primed[8] = {1 << 20, 1 << 21, 1 << 22, 1 << 23, 0, 0, 0, 0};
    int32_t out2[16];
    qvrtc_WebRtcSpl_UpBy2ShortToInt(in, 8, out2, primed);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out2[2 * i], out[2 * i]) << i;
    // Shows that the primed words had an effect at all; without this, the equal even outputs would
    // prove nothing.
    EXPECT_NE(out2[1], out[1]);
  }
  {
    int32_t state[16] = {};
    int32_t out[8];
    qvrtc_WebRtcSpl_LPBy2ShortToInt(in, 8, out, state);
    // Word 12 carries the last odd input into the next call's first even
    // output; word 8 starts the third chain (even inputs).
    EXPECT_EQ(state[12], q15(in[7]));
    EXPECT_EQ(state[8], q15(in[6]));
    EXPECT_EQ(state[4], q15(in[6]));
    EXPECT_EQ(state[0], q15(in[5]));  // chain A on the delayed odd samples
  }
  {
    int32_t state[16] = {};
    const int32_t in32[] = {1000, 2000, 3000, 4000};
    int32_t out[4];
    qvrtc_WebRtcSpl_LPBy2IntToInt(in32, 4, out, state);
    // 32-bit input is stored as it is, without shift or rounding offset. Word 0 holds 2000 and not
    // 4000 because the odd samples reach chain A one step late.
    EXPECT_EQ(state[12], 4000);
    EXPECT_EQ(state[0], 2000);
  }
  {
    int32_t state[8] = {};
    int32_t in32[] = {1 << 20, 2 << 20, 3 << 20, 4 << 20};
    int16_t out[2];
    qvrtc_WebRtcSpl_DownBy2IntToShort(in32, 4, out, state);
    EXPECT_EQ(state[0], 3 << 20);
    EXPECT_EQ(state[4], 4 << 20);
  }
  {
    int32_t state[8] = {};
    const int32_t in32[] = {1 << 20, 2 << 20};
    int32_t out[4];
    int16_t out16[4];
    qvrtc_WebRtcSpl_UpBy2IntToInt(in32, 2, out, state);
    EXPECT_EQ(state[0], 2 << 20);
    EXPECT_EQ(state[4], 2 << 20);
    // A second zero state, since the first call has already changed the other one and the two
    // outputs must start alike.
    int32_t state16[8] = {};
    qvrtc_WebRtcSpl_UpBy2IntToShort(in32, 2, out16, state16);
    // The short variant equals the 32-bit result shifted down by 15 and limited to 16 bits, with
    // no rounding added at this point.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out16[i], std::clamp(out[i] >> 15, -32768, 32767));
  }
}

TEST(FractionalResamplers, ConstantGain) {
  // The fractional stages scale by about 2^15; a constant passes through.
  std::vector<int32_t> in(64, 1000);
  std::vector<int32_t> out(64);
  // The last argument counts blocks. Here 3 inputs make 2 outputs, so ten blocks give 20; the next
  // call makes 3 from 4, giving 30, and the last makes 8 from 11, giving 24 from three blocks.
  qvrtc_WebRtcSpl_Resample48khzTo32khz(in.data(), out.data(), 10);
  for (int i = 0; i < 20; ++i) EXPECT_NEAR(out[i] / 32768.0, 1000, 10) << i;
  qvrtc_WebRtcSpl_Resample32khzTo24khz(in.data(), out.data(), 10);
  for (int i = 0; i < 30; ++i) EXPECT_NEAR(out[i] / 32768.0, 1000, 10) << i;
  qvrtc_WebRtcSpl_Resample44khzTo32khz(in.data(), out.data(), 3);
  for (int i = 0; i < 24; ++i) EXPECT_NEAR(out[i] / 32768.0, 1000, 10) << i;
  // Exact, unlike the tolerance above: this output is an input value in the shifted form, 32768000
  // + 16384.
  EXPECT_EQ(out[0], (1000 << 15) + 16384);
}

}  // namespace
