/*
 * Cuts decoded audio into frames for the voice activity detector and reports speech if one of them
 * is active. Audio the detector is not run on, such as comfort noise, counts as active. Enable
 * must succeed before Update does anything.
 */
#include "libqvrtc/src/neteq/post_decode_vad.h"

namespace qvrtc_webrtc {

PostDecodeVad::~PostDecodeVad() {
  if (vad_instance_) qvrtc_WebRtcVad_Free(vad_instance_);
}

void PostDecodeVad::Enable() {
  if (!vad_instance_) {
    vad_instance_ = qvrtc_WebRtcVad_Create();
    if (!vad_instance_) {
      Disable();
      return;
    }
  }
  // Enabling again also restarts a detector that already exists.
  Init();
  enabled_ = true;
}

void PostDecodeVad::Disable() {
  enabled_ = false;
  running_ = false;
}

void PostDecodeVad::Init() {
  running_ = false;
  if (vad_instance_) {
    qvrtc_WebRtcVad_Init(vad_instance_);
    qvrtc_WebRtcVad_set_mode(vad_instance_, 0);
    running_ = true;
  }
}

void PostDecodeVad::Update(int16_t* signal, size_t length, AudioDecoder::SpeechType speech_type,
                           bool sid_frame, int fs_hz) {
  if (!vad_instance_ || !enabled_) return;

  if (speech_type == AudioDecoder::kComfortNoise || sid_frame || fs_hz > 16000) {
    // The detector only runs on decoded speech at 8 and 16 kHz.
    running_ = false;
    active_speech_ = true;
    sid_interval_counter_ = 0;
  } else if (!running_) {
    ++sid_interval_counter_;
  }

  if (sid_interval_counter_ >= kVadAutoEnable) Init();

  if (length > 0 && running_ && signal != nullptr && fs_hz > 0) {
    active_speech_ = false;
    // The longest frames first, then the shorter ones on what is left.
    size_t position = 0;
    for (int vad_frame_size_ms = 30; vad_frame_size_ms >= 10; vad_frame_size_ms -= 10) {
      const size_t vad_frame_size = static_cast<size_t>(vad_frame_size_ms * fs_hz / 1000);
      // A zero frame size would never advance position, and the loop below would not end.
      if (vad_frame_size == 0) continue;
      while (length - position >= vad_frame_size) {
        const int vad_return =
            qvrtc_WebRtcVad_Process(vad_instance_, fs_hz, &signal[position], vad_frame_size);
        // One active frame marks the whole block. At 16 kHz, 640 samples are tested as 480 and
        // then 160; a rest under 10 ms is left untested.
        active_speech_ |= (vad_return == 1);
        position += vad_frame_size;
      }
    }
  }
}

}  // namespace qvrtc_webrtc
