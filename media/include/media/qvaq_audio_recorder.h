// The audio-queue microphone recorder: three 2048-byte queue buffers, each full one delivered
// as a sample buffer and appended to Documents/audio.pcm. Kept beside the audio-unit recorder,
// which is the one capture uses.
#ifndef MEDIA_INCLUDE_MEDIA_QVAQ_AUDIO_RECORDER_H_
#define MEDIA_INCLUDE_MEDIA_QVAQ_AUDIO_RECORDER_H_

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/audio_queue.h"
#include "platform/sample_buffer.h"

class QVAQAudioRecorder;

class QVAQAudioRecorderDelegate {
 public:
  virtual ~QVAQAudioRecorderDelegate() = default;
  virtual void recorderDidReceivedAudioData(
      QVAQAudioRecorder* recorder, const std::shared_ptr<platform::SampleBuffer>& sample) = 0;
  virtual void recorderDidReceivedError(QVAQAudioRecorder* recorder, long code) = 0;
};

class QVAQAudioRecorder {
 public:
  explicit QVAQAudioRecorder(std::weak_ptr<QVAQAudioRecorderDelegate> delegate);
  ~QVAQAudioRecorder();
  QVAQAudioRecorder(const QVAQAudioRecorder&) = delete;
  QVAQAudioRecorder& operator=(const QVAQAudioRecorder&) = delete;

  // 0, 10100 without a queue, or the queue's start status.
  long start();
  // The queue's stop status.
  long stop();
  bool isRunning() const;
  const std::string& streamFilePath() const { return stream_file_path_; }

 private:
  static void AQInputCallback(void* user, platform::AudioQueue* queue,
                              platform::AudioQueueBuffer* buffer,
                              const platform::AudioTimeStamp* start_time, uint32_t packets);
  void handleInputData(platform::AudioQueueBuffer* buffer,
                       const platform::AudioTimeStamp* start_time, uint32_t packets);

  platform::AudioQueueBuffer* buffers_[3] = {};
  bool is_running_ = false;
  std::weak_ptr<QVAQAudioRecorderDelegate> delegate_;
  std::unique_ptr<platform::AudioQueue> queue_;
  FILE* file_handle_ = nullptr;
  std::string stream_file_path_;
  platform::AudioStreamBasicDescription desc_{};
  std::shared_ptr<platform::FormatDescription> format_;
  mutable std::mutex mutex_;
};

#endif  // MEDIA_INCLUDE_MEDIA_QVAQ_AUDIO_RECORDER_H_
