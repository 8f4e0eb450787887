// The demo's speech: espeak-ng renders a fixed text when the demo starts (as
// libx264 makes its video at run time), libswresample brings it to the audio
// codec's rate.
#ifndef TOOLS_QVRTC_LOOPBACK_SPEECH_CLIP_H_
#define TOOLS_QVRTC_LOOPBACK_SPEECH_CLIP_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace qvtools {

// The text spoken, 16-bit mono PCM at `rate`; empty, with the reason in
// `error`, when espeak-ng cannot be run or its output cannot be read.
std::vector<int16_t> render_speech(int rate, std::string* error);

// 16-bit mono PCM from `in_rate` to `out_rate` (libswresample); empty when
// it refused.
std::vector<int16_t> resample(const std::vector<int16_t>& in, int in_rate, int out_rate);

}  // namespace qvtools

#endif  // TOOLS_QVRTC_LOOPBACK_SPEECH_CLIP_H_
