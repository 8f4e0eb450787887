// The gain-control stage of the microphone recorder: re-frames captured PCM to the gain
// library's frame, processes each frame on a thread of its own and hands it on with its time.
#ifndef MEDIA_INCLUDE_MEDIA_QV_AUDIO_AGC_ENCODER_H_
#define MEDIA_INCLUDE_MEDIA_QV_AUDIO_AGC_ENCODER_H_

#include <stdint.h>

#include <functional>
#include <thread>
#include <vector>

#include "media/pcm_queue.h"
#include "platform/condition.h"
#include "platform/media_time.h"
#include "vek_apa.h"

class QVAudioAgcEncoder {
 public:
  // PCM of `frames` samples at `time`; valid only during the call.
  using Block = std::function<void(const int16_t* pcm, platform::MediaTime time, uint32_t frames)>;

  // Sets up the gain library for the capture rate and applies the settings; never fails as a
  // whole: ret() tells the outcome (1 ready).
  QVAudioAgcEncoder();
  ~QVAudioAgcEncoder();  // ends the thread
  QVAudioAgcEncoder(const QVAudioAgcEncoder&) = delete;
  QVAudioAgcEncoder& operator=(const QVAudioAgcEncoder&) = delete;

  // true starts the processing thread; false wakes it so that it ends after its frame.
  void setRunning(bool running);
  bool isRunning() const;
  // From the recorder's thread: one block and the time of its first sample.
  void encoder(const int16_t* pcm, platform::MediaTime time, uint32_t frames);
  void setQVAGCEncoderBlock(Block block);
  int32_t ret() const;
  int32_t inDataSize() const { return in_data_size_; }

 private:
  void processPCMData();

  void* handle_ = nullptr;
  _APA_AUDIO_INFO_ audio_header_{};
  _APA_MEM_TAB_ mem_tab_{};
  int32_t ret_ = 0;
  _APA_KEY_PARAM_ key_param_{};
  int16_t in_data_[2048] = {};
  int16_t out_data_[2048] = {};
  platform::MediaTime latest_frame_time_;
  int32_t in_data_size_ = 0;
  int64_t sample_rate_ = 0;
  bool running_ = false;
  Block block_;
  PcmQueue pcm_data_;
  mutable platform::Condition condition_;
  std::thread thread_;
};

#endif  // MEDIA_INCLUDE_MEDIA_QV_AUDIO_AGC_ENCODER_H_
