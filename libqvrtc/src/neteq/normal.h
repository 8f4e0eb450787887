// Decoded audio in the normal case: copied, but faded in from the level the
// concealment had reached after an expand, and cross-faded from comfort noise
// after RFC 3389 comfort noise.
#ifndef QV_NETEQ_NORMAL_H_
#define QV_NETEQ_NORMAL_H_

#include <cstddef>
#include <cstdint>

#include "libqvrtc/src/neteq/defines.h"

namespace qvrtc_webrtc {

class AudioMultiVector;
class BackgroundNoise;
class DecoderDatabase;
class Expand;

class Normal {
 public:
  Normal(int fs_hz, DecoderDatabase* decoder_database, const BackgroundNoise& background_noise,
         Expand* expand);
  virtual ~Normal() = default;
  Normal(const Normal&) = delete;
  Normal& operator=(const Normal&) = delete;

  // `input` is interleaved, `length` counts all channels; the output is
  // empty with the decoded channel count. Returns the length, or 0 for a
  // length that is not a multiple of the channel count.
  int Process(const int16_t* input, size_t length, Modes last_mode, AudioMultiVector* output);

 private:
  const int fs_hz_;
  DecoderDatabase* decoder_database_;
  const BackgroundNoise& background_noise_;
  Expand* expand_;
  const size_t samples_per_ms_;
  const int16_t default_win_slope_Q14_;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_NORMAL_H_
