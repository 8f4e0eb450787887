/*
 * Produces DTMF audio as the sum of two sine oscillators run in fixed point. Init picks the table
 * rows for a rate and event and loads the coefficients, the level and the oscillator start state;
 * Generate then advances that state one sample at a time. Init must succeed before Generate gives
 * any audio, and Reset or a rejected Init brings that requirement back. Because the two history
 * pairs persist between calls, a tone may be produced in blocks of varying length.
 */
#include "libqvrtc/src/neteq/dtmf_tone_generator.h"

#include "libqvrtc/src/neteq/audio_multi_vector.h"

namespace qvrtc_webrtc {

namespace {

// Rate index 0 to 3 for 8, 16, 32 and 48 kHz; events 0-15 on the ITU-T Q.23
// grid (low 697, 770, 852, 941 Hz; high 1209, 1336, 1477, 1633 Hz), placed
// as on the keypad.
// Oscillator coefficients round(2 cos(2 pi f / fs) x 16384), by rate index and
// event: low tone, then high tone.
const int kCoeff1[4][16] = {
    {24219, 27980, 27980, 27980, 26956, 26956, 26956, 25701, 25701, 25701, 24219, 24219, 27980,
     26956, 25701, 24219},
    {30556, 31548, 31548, 31548, 31281, 31281, 31281, 30951, 30951, 30951, 30556, 30556, 31548,
     31281, 30951, 30556},
    {32210, 32462, 32462, 32462, 32394, 32394, 32394, 32311, 32311, 32311, 32210, 32210, 32462,
     32394, 32311, 32210},
    {32520, 32632, 32632, 32632, 32602, 32602, 32602, 32564, 32564, 32564, 32520, 32520, 32632,
     32602, 32564, 32520},
};
// Event 5 at 8 kHz pairs 770 Hz with 1336 Hz: 2 cos(2 pi 770 / 8000) x 16384 gives 26956 in
// kCoeff1[0][5], and 1336 Hz gives 16325 in kCoeff2[0][5].
const int kCoeff2[4][16] = {
    {16325, 19073, 16325, 13085, 19073, 16325, 13085, 19073, 16325, 13085, 19073, 13085, 9315, 9315,
     9315, 9315},
    {28361, 29144, 28361, 27409, 29144, 28361, 27409, 29144, 28361, 27409, 29144, 27409, 26258,
     26258, 26258, 26258},
    {31647, 31849, 31647, 31400, 31849, 31647, 31400, 31849, 31647, 31400, 31849, 31400, 31098,
     31098, 31098, 31098},
    {32268, 32359, 32268, 32157, 32359, 32268, 32157, 32359, 32268, 32157, 32359, 32157, 32022,
     32022, 32022, 32022},
};
// Initial values round(sin(2 pi f / fs) x 16384).
const int kInitValue1[4][16] = {
    {11036, 8528, 8528, 8528, 9315, 9315, 9315, 10163, 10163, 10163, 11036, 11036, 8528, 9315,
     10163, 11036},
    {5918, 4429, 4429, 4429, 4879, 4879, 4879, 5380, 5380, 5380, 5918, 5918, 4429, 4879, 5380,
     5918},
    {3010, 2235, 2235, 2235, 2468, 2468, 2468, 2728, 2728, 2728, 3010, 3010, 2235, 2468, 2728,
     3010},
    {2013, 1493, 1493, 1493, 1649, 1649, 1649, 1823, 1823, 1823, 2013, 2013, 1493, 1649, 1823,
     2013},
};
const int kInitValue2[4][16] = {
    {14206, 13323, 14206, 15021, 13323, 14206, 15021, 13323, 14206, 15021, 13323, 15021, 15708,
     15708, 15708, 15708},
    {8207, 7490, 8207, 8979, 7490, 8207, 8979, 7490, 8207, 8979, 7490, 8979, 9801, 9801, 9801,
     9801},
    {4249, 3853, 4249, 4685, 3853, 4249, 4685, 3853, 4249, 4685, 3853, 4685, 5164, 5164, 5164,
     5164},
    {2851, 2582, 2851, 3148, 2582, 2851, 3148, 2582, 2851, 3148, 2582, 3148, 3476, 3476, 3476,
     3476},
};
// round(16141 x 10^(-volume / 20)), Q14, by volume 0-63 dB.
const int kAmplitude[64] = {16141, 14386, 12821, 11427, 10184, 9077, 8090, 7210, 6426, 5727, 5104,
                            4549,  4054,  3614,  3221,  2870,  2558, 2280, 2032, 1811, 1614, 1439,
                            1282,  1143,  1018,  908,   809,   721,  643,  573,  510,  455,  405,
                            361,   322,   287,   256,   228,   203,  181,  161,  144,  128,  114,
                            102,   91,    81,    72,    64,    57,   51,   45,   41,   36,   32,
                            29,    26,    23,    20,    18,    16,   14,   13,   11};

}  // namespace

DtmfToneGenerator::DtmfToneGenerator() = default;

DtmfToneGenerator::~DtmfToneGenerator() = default;

// The flag is cleared first, so a call that returns kParameterError also ends a tone that was
// running.
int DtmfToneGenerator::Init(int fs, int event, int attenuation) {
  initialized_ = false;
  size_t fs_index;
  switch (fs) {
    case 8000:
      fs_index = 0;
      break;
    case 32000:
      fs_index = 2;
      break;
    case 48000:
      fs_index = 3;
      break;
    default:
      fs_index = 1;  // 16 kHz and anything else
      break;
  }
  // Event and attenuation index the tables directly, so they are range checked before the first
  // lookup.
  if (event < 0 || event > 15 || attenuation < 0 || attenuation > 63) return kParameterError;

  coeff1_ = kCoeff1[fs_index][event];
  coeff2_ = kCoeff2[fs_index][event];
  amplitude_ = kAmplitude[attenuation];
  // Element 0 is y[n-2] and element 1 is y[n-1]. Starting from sin(w) and 0, the recursion yields
  // -sin(w), -sin(2w) and so on. For event 1 at 8 kHz the low tone starts from 8528 and 0, giving
  // -8528 and then -14564.
  sample_history1_[0] = static_cast<int16_t>(kInitValue1[fs_index][event]);
  sample_history1_[1] = 0;
  sample_history2_[0] = static_cast<int16_t>(kInitValue2[fs_index][event]);
  sample_history2_[1] = 0;
  initialized_ = true;
  return 0;
}

void DtmfToneGenerator::Reset() { initialized_ = false; }

int DtmfToneGenerator::Generate(size_t num_samples, AudioMultiVector* output) {
  if (!initialized_) return kNotInitialized;
  if (!output) return kParameterError;

  output->AssertSize(num_samples);
  // With both tones at their Q14 peak of 16384, the mix reaches about 27970, since 23171 / 32768
  // is 0.707. The loudest amplitude, 16141, brings that to about 27555, which still fits 16 bits,
  // and the products stay within 32 bits.
  for (size_t i = 0; i < num_samples; ++i) {
    // y[n] = a y[n-1] - y[n-2]: a sine of amplitude 1.0 in Q14.
    const int16_t temp_val_low =
        static_cast<int16_t>(((coeff1_ * sample_history1_[1] + 8192) >> 14) - sample_history1_[0]);
    const int16_t temp_val_high =
        static_cast<int16_t>(((coeff2_ * sample_history2_[1] + 8192) >> 14) - sample_history2_[0]);
    sample_history1_[0] = sample_history1_[1];
    sample_history1_[1] = temp_val_low;
    sample_history2_[0] = sample_history2_[1];
    sample_history2_[1] = temp_val_high;
    // The low tone 3 dB below the high one.
    const int32_t mixed = (23171 * temp_val_low + 32768 * temp_val_high + 16384) >> 15;
    (*output)[0][i] = static_cast<int16_t>((mixed * amplitude_ + 8192) >> 14);
  }
  // The tone is computed once, in channel 0, and duplicated, so the oscillator state advances once
  // per sample whatever the channel count.
  for (size_t channel = 1; channel < output->Channels(); ++channel) {
    output->CopyChannel(0, channel);
  }
  return static_cast<int>(num_samples);
}

}  // namespace qvrtc_webrtc
