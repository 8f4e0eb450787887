// The Opus member of the audio encoder family: captured PCM queued (at most one second), cut
// into 20 ms frames and coded with the Opus library on a thread of its own; the bit rate can
// change while it runs.
#ifndef MEDIA_INCLUDE_MEDIA_QV_AUDIO_OPUS_ENCODER_H_
#define MEDIA_INCLUDE_MEDIA_QV_AUDIO_OPUS_ENCODER_H_

#include <mutex>
#include <thread>
#include <vector>

#include "audio_codec_api.h"
#include "media/pcm_queue.h"
#include "media/qv_audio_encoder.h"
#include "platform/condition.h"
#include "platform/media_time.h"

class QVAudioOpusEncoder : public QVAudioEncoder {
 public:
  QVAudioOpusEncoder();
  ~QVAudioOpusEncoder() override;

  long encodeSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample) override;
  void stopEncoding() override;
  // Recreates the library handle while running; a rate the library refuses leaves none, and
  // every frame reports 30102 until a valid rate is set.
  void setBitrate(int64_t bitrate) override;
  bool hasHandle();

 private:
  void* createHandle();
  void destroyHandle();
  void _encoderThread();

  void* converter_ = nullptr;
  _AUDIOENCInfo info_param_{};
  _AUDIOENC_PARAM_ enc_param_{};
  _MEM_TAB mem_tab_{};
  _AUDIOENC_PROCESS_PARAM_ proc_param_{};
  platform::Condition condition_;
  PcmQueue pcm_data_;
  std::vector<uint8_t> frame_;  // the frame being coded, taken from the queue
  std::mutex handle_mutex_;     // the library handle and its buffers, while a frame is coded
  platform::MediaTime pst_time_of_latest_sample_;
  platform::MediaTime pts_of_current_encoding_;
  int32_t sample_rate_ = 0;
  bool running_ = false;  // under the condition's lock
  bool backlog_logged_ = false;
  std::thread thread_;
};

#endif  // MEDIA_INCLUDE_MEDIA_QV_AUDIO_OPUS_ENCODER_H_
