/*
 * Turns occasional noise descriptions into a continuous stream of noise samples. UpdateSid only
 * stores a target level and spectrum; Generate moves the values in use part of the way towards
 * them, derives a filter and a gain from the result and shapes random samples with both. The seed
 * and the filter memory carry over between calls, so consecutive blocks join up. After a reset the
 * used energy is zero, which makes the gain zero until a SID has raised the target.
 */
#include "libqvrtc/src/neteq/webrtc_cng.h"

#include <algorithm>

#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"

namespace qvrtc_webrtc {

namespace {

constexpr size_t kCngMaxOutsize = ComfortNoiseDecoder::kCngMaxOutsizeOrder;
constexpr size_t kMaxOrder = ComfortNoiseDecoder::kMaxOrder;
constexpr uint8_t kMaxLevel = 93;

// Energy for each noise level in -dBov: 1081109975 x 10^(-level/10).
const int32_t WebRtcCng_kDbov[94] = {
    1081109975, 858756178, 682134279, 541838517, 430397633, 341876992, 271562548, 215709799,
    171344384,  136103682, 108110997, 85875618,  68213428,  54183852,  43039763,  34187699,
    27156255,   21570980,  17134438,  13610368,  10811100,  8587562,   6821343,   5418385,
    4303976,    3418770,   2715625,   2157098,   1713444,   1361037,   1081110,   858756,
    682134,     541839,    430398,    341877,    271563,    215710,    171344,    136104,
    108111,     85876,     68213,     54184,     43040,     34188,     27156,     21571,
    17134,      13610,     10811,     8588,      6821,      5418,      4304,      3419,
    2716,       2157,      1713,      1361,      1081,      859,       682,       542,
    430,        342,       272,       216,       171,       136,       108,       86,
    68,         54,        43,        34,        27,        22,        17,        14,
    11,         9,         7,         5,         4,         3,         3,         2,
    2,          1,         1,         1,         1,         1};

// Reflection coefficients (Q15) to direct-form coefficients (Q12) by the
// step-up recursion; `a` gets use_order + 1 values.
void WebRtcCng_K2a16(const int16_t* k, int use_order, int16_t* a) {
  // Each pass reads the previous order's coefficients from both ends of `a`, so the new ones are
  // built apart and copied back afterwards; writing in place would destroy values still needed.
  int16_t any[kMaxOrder + 1];
  a[0] = 4096;
  any[0] = a[0];
  // Q15 to Q12 with rounding: 16384 (0.5) becomes 2048.
  a[1] = static_cast<int16_t>((k[0] + 4) >> 3);
  for (int m = 1; m < use_order; ++m) {
    any[m + 1] = static_cast<int16_t>((k[m] + 4) >> 3);
    for (int i = 0; i < m; ++i) {
      any[i + 1] = static_cast<int16_t>(
          a[i + 1] + static_cast<int16_t>((a[m - i] * static_cast<int32_t>(k[m]) + 16384) >> 15));
    }
    std::copy(any, any + m + 2, a);
  }
}

}  // namespace

ComfortNoiseDecoder::ComfortNoiseDecoder() {
  qvrtc_WebRtcSpl_Init();
  Reset();
}

void ComfortNoiseDecoder::Reset() {
  // The fixed seed makes the noise sequence repeat after each reset.
  dec_seed_ = 7777;
  dec_target_energy_ = 0;
  dec_used_energy_ = 0;
  std::fill(std::begin(dec_target_reflCoefs_), std::end(dec_target_reflCoefs_), 0);
  std::fill(std::begin(dec_used_reflCoefs_), std::end(dec_used_reflCoefs_), 0);
  std::fill(std::begin(dec_filtstate_), std::end(dec_filtstate_), 0);
  std::fill(std::begin(dec_filtstateLow_), std::end(dec_filtstateLow_), 0);
  // Only order() reports this value; Generate runs the filter at the full order regardless.
  dec_order_ = 5;
  dec_target_scale_factor_ = 0;
  dec_used_scale_factor_ = 0;
}

void ComfortNoiseDecoder::UpdateSid(qvrtc_rtc::ArrayView<const uint8_t> sid) {
  if (sid.empty()) return;
  // Coefficients beyond the twelfth are ignored.
  const size_t length = std::min(sid.size(), kMaxOrder + 1);
  dec_order_ = static_cast<uint16_t>(length - 1);

  // Caps the level at the last index of the 94-entry table.
  const uint8_t level = std::min(sid[0], kMaxLevel);
  const int32_t energy = WebRtcCng_kDbov[level];
  // Takes about 5/8 of the table energy: level 40 gives 108111, then 54055 + 13513 = 67568.
  dec_target_energy_ = (energy >> 1) + ((energy >> 1) >> 2);

  // The twelve-coefficient form carries signed Q7 bytes; shorter ones use
  // the offset coding in which 127 stands for 0.
  if (dec_order_ == kMaxOrder) {
    for (size_t i = 0; i < dec_order_; ++i) {
      // The byte becomes the high half of a Q15 value: 0x40 gives 16384 (0.5) and 0xC0 gives
      // -16384.
      dec_target_reflCoefs_[i] = static_cast<int16_t>(static_cast<uint16_t>(sid[i + 1] << 8));
    }
  } else {
    for (size_t i = 0; i < dec_order_; ++i) {
      // Byte 127 gives 0 and byte 191 gives 64 x 256 = 16384.
      dec_target_reflCoefs_[i] = static_cast<int16_t>((sid[i + 1] - 127) * 256);
    }
  }
  // Without this a short SID after a longer one would keep the old upper coefficients.
  for (size_t i = dec_order_; i < kMaxOrder; ++i) dec_target_reflCoefs_[i] = 0;
}

bool ComfortNoiseDecoder::Generate(qvrtc_rtc::ArrayView<int16_t> out_data, bool new_period) {
  const size_t num_samples = out_data.size();
  if (num_samples > kCngMaxOutsize) return false;

  // A new period moves faster towards the SID.
  int16_t beta, beta_c;  // Q15
  if (new_period) {
    // Weights are 0.6 old and 0.4 target here, against 0.8 and 0.2 within a period.
    beta = 19661;
    beta_c = 13107;
  } else {
    beta = 26214;
    beta_c = 6553;
  }

  // The energy covers half the remaining distance on each call, whatever new_period says: from 0
  // towards 67568 it goes to 33784, then 50676.
  dec_used_energy_ = (dec_used_energy_ >> 1) + (dec_target_energy_ >> 1);
  for (size_t i = 0; i < kMaxOrder; ++i) {
    const int16_t used = static_cast<int16_t>((dec_used_reflCoefs_[i] * beta) >> 15);
    const int16_t target = static_cast<int16_t>((dec_target_reflCoefs_[i] * beta_c) >> 15);
    dec_used_reflCoefs_[i] = static_cast<int16_t>(used + target);
  }

  int16_t lp_poly[kMaxOrder + 1];
  WebRtcCng_K2a16(dec_used_reflCoefs_, static_cast<int>(kMaxOrder), lp_poly);

  // Prediction-error energy of the filter (Q13).
  int16_t gain = 8192;
  for (size_t i = 0; i < kMaxOrder; ++i) {
    const int16_t k = dec_used_reflCoefs_[i];
    // Each coefficient scales the gain by 1 - k^2: k = 16384 gives t = 24575 and takes 8192 down
    // to 6143.
    const int16_t t = static_cast<int16_t>(32767 - ((k * k) >> 15));
    gain = static_cast<int16_t>((gain * t) >> 15);
  }

  const int32_t target_level = qvrtc_WebRtcSpl_Sqrt(dec_used_energy_);
  // For a gain of 8192 the root is about 90.5, which the shift takes to about 5790, or 0.707 in
  // Q13; the next line makes up for the missing sqrt(2).
  gain = static_cast<int16_t>(qvrtc_WebRtcSpl_Sqrt(gain) << 6);
  gain = static_cast<int16_t>((gain * 3) >> 1);  // 1.5 estimates sqrt(2)
  dec_used_scale_factor_ = static_cast<int16_t>((gain * target_level) >> 12);

  // Level and spectrum have already moved one step, so an empty view still advances the smoothing.
  if (num_samples == 0) return true;
  int16_t excitation[kCngMaxOutsize];
  int16_t low[kCngMaxOutsize];
  for (size_t i = 0; i < num_samples; ++i) {
    excitation[i] = static_cast<int16_t>(qvrtc_WebRtcSpl_RandN(&dec_seed_) >> 1);
  }
  qvrtc_WebRtcSpl_ScaleVector(excitation, excitation, dec_used_scale_factor_, num_samples, 13);
  qvrtc_WebRtcSpl_FilterAR(lp_poly, kMaxOrder + 1, excitation, num_samples, dec_filtstate_,
                           kMaxOrder, dec_filtstateLow_, kMaxOrder, out_data.data(), low,
                           num_samples);
  return true;
}

}  // namespace qvrtc_webrtc
