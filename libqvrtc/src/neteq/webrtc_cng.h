// Comfort-noise decoder: parses RFC 3389 SID payloads (noise level and
// reflection coefficients) and generates noise of that level and colour by
// filtering Gaussian noise through an order-12 all-pole filter, smoothing
// level and spectrum from one SID to the next.
#ifndef QV_NETEQ_WEBRTC_CNG_H_
#define QV_NETEQ_WEBRTC_CNG_H_

#include <cstddef>
#include <cstdint>

#include "libqvrtc/src/neteq/rtc_base/array_view.h"

namespace qvrtc_webrtc {

class ComfortNoiseDecoder {
 public:
  static constexpr size_t kCngMaxOutsizeOrder = 640;
  static constexpr size_t kMaxOrder = 12;

  ComfortNoiseDecoder();
  ComfortNoiseDecoder(const ComfortNoiseDecoder&) = delete;
  ComfortNoiseDecoder& operator=(const ComfortNoiseDecoder&) = delete;

  void Reset();
  // An empty payload carries no level and is ignored.
  void UpdateSid(qvrtc_rtc::ArrayView<const uint8_t> sid);
  // False, with nothing changed, for more than 640 samples.
  bool Generate(qvrtc_rtc::ArrayView<int16_t> out_data, bool new_period);

  int32_t target_energy() const { return dec_target_energy_; }
  int32_t used_energy() const { return dec_used_energy_; }
  const int16_t* target_reflection_coefficients() const { return dec_target_reflCoefs_; }
  size_t order() const { return dec_order_; }

 private:
  uint32_t dec_seed_;
  int32_t dec_target_energy_;
  int32_t dec_used_energy_;
  int16_t dec_target_reflCoefs_[kMaxOrder + 1];
  int16_t dec_used_reflCoefs_[kMaxOrder + 1];
  int16_t dec_filtstate_[kMaxOrder + 1];
  int16_t dec_filtstateLow_[kMaxOrder + 1];
  uint16_t dec_order_;
  int16_t dec_target_scale_factor_;  // Q13
  int16_t dec_used_scale_factor_;    // Q13
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_WEBRTC_CNG_H_
