// Fixed-point voice activity detector: classifies 10, 20 or 30 ms of 16-bit
// mono audio at 8, 16, 32 or 48 kHz as speech or not.
#ifndef QV_NETEQ_VAD_WEBRTC_VAD_H_
#define QV_NETEQ_VAD_WEBRTC_VAD_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qvrtc_VadInstT_ qvrtc_VadInst;

// A new detector, not yet initialised; null when memory runs out.
qvrtc_VadInst* qvrtc_WebRtcVad_Create(void);
void qvrtc_WebRtcVad_Free(qvrtc_VadInst* handle);
// Restarts the models in mode 0. 0, or -1 for a null handle.
int qvrtc_WebRtcVad_Init(qvrtc_VadInst* handle);
// Mode 0 (least aggressive) to 3. 0, or -1 for a bad handle or mode.
int qvrtc_WebRtcVad_set_mode(qvrtc_VadInst* handle, int mode);
// 1 speech, 0 no speech, -1 for a bad handle, frame, rate or length.
int qvrtc_WebRtcVad_Process(qvrtc_VadInst* handle, int fs, const int16_t* audio_frame,
                            size_t frame_length);
// 0 when `rate` is supported and `frame_length` is 10, 20 or 30 ms of it.
int qvrtc_WebRtcVad_ValidRateAndFrameLength(int rate, size_t frame_length);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_NETEQ_VAD_WEBRTC_VAD_H_
