/*
 * Delays clearing the sample array until someone asks to write, and serves reads of a muted frame
 * from one shared block of zeros.
 */
#include "libqvrtc/src/neteq/audio_frame.h"

#include <cstring>

namespace qvrtc_webrtc {

// The samples stay uninitialised here; muted_ starts true, so data() does not expose them.
AudioFrame::AudioFrame() { ResetWithoutMuting(); }

void AudioFrame::ResetWithoutMuting() {
  timestamp_ = 0;
  elapsed_time_ms_ = -1;
  ntp_time_ms_ = -1;
  samples_per_channel_ = 0;
  sample_rate_hz_ = 0;
  num_channels_ = 0;
  speech_type_ = kUndefined;
  vad_activity_ = kVadUnknown;
  reserved_ = 0;
}

void AudioFrame::Reset() {
  ResetWithoutMuting();
  muted_ = true;
}

const int16_t* AudioFrame::data() const { return muted_ ? empty_data() : data_; }

int16_t* AudioFrame::mutable_data() {
  if (muted_) {
    std::memset(data_, 0, kMaxDataSizeBytes);
    muted_ = false;
  }
  return data_;
}

const int16_t* AudioFrame::empty_data() {
  // Initialised once, even with concurrent callers; the trailing () zeroes the block.
  static const int16_t* const silence = new int16_t[kMaxDataSizeSamples]();
  return silence;
}

}  // namespace qvrtc_webrtc
