/*
 * Guards the detector core behind a plain C interface. A handle must be created and then
 * initialised before its mode is set or audio is processed, since both calls compare init_flag
 * with a check value first. Processing also checks rate and frame length together, then hands the
 * samples to the core routine for that rate.
 */
#include "libqvrtc/src/neteq/vad/webrtc_vad.h"

#include <cstdlib>

#include "libqvrtc/src/neteq/vad/vad_core.h"

namespace {

constexpr int kValidRates[] = {8000, 16000, 32000, 48000};
constexpr size_t kMaxFrameLengthMs = 30;

}  // namespace

qvrtc_VadInst* qvrtc_WebRtcVad_Create(void) {
  auto* self = static_cast<qvrtc_VadInstT*>(std::malloc(sizeof(qvrtc_VadInstT)));
  if (self == nullptr) return nullptr;
  qvrtc_WebRtcSpl_Init();
  // malloc leaves the struct's contents undefined, so the flag gets a definite value here; the
  // other fields stay unset until initialisation.
  self->init_flag = 0;
  return self;
}

void qvrtc_WebRtcVad_Free(qvrtc_VadInst* handle) { std::free(handle); }

int qvrtc_WebRtcVad_Init(qvrtc_VadInst* handle) { return qvrtc_WebRtcVad_InitCore(handle); }

int qvrtc_WebRtcVad_set_mode(qvrtc_VadInst* handle, int mode) {
  if (handle == nullptr || handle->init_flag != kVadInitCheck) return -1;
  return qvrtc_WebRtcVad_set_mode_core(handle, mode);
}

int qvrtc_WebRtcVad_Process(qvrtc_VadInst* handle, int fs, const int16_t* audio_frame,
                            size_t frame_length) {
  if (handle == nullptr || handle->init_flag != kVadInitCheck || audio_frame == nullptr) {
    return -1;
  }
  if (qvrtc_WebRtcVad_ValidRateAndFrameLength(fs, frame_length) != 0) return -1;

  int vad = 0;
  switch (fs) {
    case 48000:
      vad = qvrtc_WebRtcVad_CalcVad48khz(handle, audio_frame, frame_length);
      break;
    case 32000:
      vad = qvrtc_WebRtcVad_CalcVad32khz(handle, audio_frame, frame_length);
      break;
    case 16000:
      vad = qvrtc_WebRtcVad_CalcVad16khz(handle, audio_frame, frame_length);
      break;
    default:
      vad = qvrtc_WebRtcVad_CalcVad8khz(handle, audio_frame, frame_length);
      break;
  }
  // Folds a positive core result into 1; zero and negative values pass through unchanged.
  return vad > 0 ? 1 : vad;
}

int qvrtc_WebRtcVad_ValidRateAndFrameLength(int rate, size_t frame_length) {
  for (int valid_rate : kValidRates) {
    if (rate != valid_rate) continue;
    const size_t samples_per_ms = static_cast<size_t>(rate / 1000);
    for (size_t ms = 10; ms <= kMaxFrameLengthMs; ms += 10) {
      // At 16000 Hz there are 16 samples per millisecond, so 160, 320 and 480 pass and anything
      // else fails.
      if (frame_length == ms * samples_per_ms) return 0;
    }
    return -1;
  }
  return -1;
}
