// Arbitrary audio through the voice activity detector at every rate, frame
// length and mode, including lengths it must refuse: no access outside the
// frame, no undefined arithmetic, results only 0, 1 or -1.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libqvrtc/src/neteq/vad/webrtc_vad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const int kRates[] = {8000, 16000, 32000, 48000, 44100};
  const int rate = kRates[data[0] % 5];
  const int mode = (data[0] >> 3) % 4;
  // 10, 20 or 30 ms, or an odd length that must be refused.
  const size_t ms = 10 * (1 + data[1] % 3);
  size_t frame_length = static_cast<size_t>(rate) / 1000 * ms;
  if (data[1] & 0x80) frame_length += 1 + data[1] % 7;
  data += 2;
  size = (size - 2) / 2;

  qvrtc_VadInst* vad = qvrtc_WebRtcVad_Create();
  if (vad == nullptr) return 0;
  qvrtc_WebRtcVad_Init(vad);
  qvrtc_WebRtcVad_set_mode(vad, mode);
  std::vector<int16_t> frame(frame_length);
  for (size_t pos = 0; pos + frame_length <= size; pos += frame_length) {
    std::memcpy(frame.data(), data + 2 * pos, frame_length * sizeof(int16_t));
    const int result = qvrtc_WebRtcVad_Process(vad, rate, frame.data(), frame_length);
    if (result < -1 || result > 1) std::abort();
  }
  qvrtc_WebRtcVad_Free(vad);
  return 0;
}
