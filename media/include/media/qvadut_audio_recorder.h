// The microphone recorder: the voice-processing audio unit's input copied into a byte ring,
// cut into fixed blocks on a processing thread, optionally noise-reduced and gain-controlled,
// and delivered as time-stamped 16-bit mono sample buffers.
#ifndef MEDIA_INCLUDE_MEDIA_QVADUT_AUDIO_RECORDER_H_
#define MEDIA_INCLUDE_MEDIA_QVADUT_AUDIO_RECORDER_H_

#include <stdint.h>

#include <memory>
#include <thread>
#include <vector>

#include "media/qv_audio_2_wav_tool.h"
#include "media/qv_audio_agc_encoder.h"
#include "platform/audio_unit.h"
#include "platform/byte_ring.h"
#include "platform/condition.h"
#include "platform/format_description.h"
#include "platform/media_time.h"
#include "platform/sample_buffer.h"

class QVADUTAudioRecorder;

class QVAUAudioRecorderDelegate {
 public:
  virtual ~QVAUAudioRecorderDelegate() = default;
  // The sample buffer refers to the recorder's memory: consume or copy it before returning.
  virtual void recorderDidReceivedAudioData(
      QVADUTAudioRecorder* recorder, const std::shared_ptr<platform::SampleBuffer>& sample) = 0;
  virtual void recorderDidReceivedError(QVADUTAudioRecorder* recorder, long code) = 0;
};

// Result codes of start and stop, and of errors to the delegate.
inline constexpr long QVAudioRecorderErrorInitError = 10100;
inline constexpr long QVAudioRecorderErrorSampleBuffer = 10101;
inline constexpr long QVAudioRecorderErrorNotRunning = 10102;
inline constexpr long QVAudioRecorderErrorStopError = 10200;

class QVADUTAudioRecorder : public std::enable_shared_from_this<QVADUTAudioRecorder> {
 public:
  // Opens the unit, prepares the audio session and the noise reduction; never fails as a
  // whole (a failed step leaves the unit or the manager handle unset).
  static std::shared_ptr<QVADUTAudioRecorder> initWithDelegate(
      std::weak_ptr<QVAUAudioRecorderDelegate> delegate);
  ~QVADUTAudioRecorder();  // stops a running recorder
  QVADUTAudioRecorder(const QVADUTAudioRecorder&) = delete;
  QVADUTAudioRecorder& operator=(const QVADUTAudioRecorder&) = delete;

  long start();
  long stop();
  bool isRunning() const;
  std::shared_ptr<QVAUAudioRecorderDelegate> delegate() const;
  void setDelegate(std::weak_ptr<QVAUAudioRecorderDelegate> delegate);

  platform::Condition& condition() { return condition_; }
  QVAudioAgcEncoder& agcEncoder() { return *agc_encoder_; }
  platform::MediaTime pstTimeOfLatestSample() const;
  // Capacity of the ring while running (0 when stopped).
  size_t ringCapacity() const;
  bool hasAudioUnit() const { return audio_unit_ != nullptr; }
  bool hasAudioProcess() const { return audio_process_handle_ != nullptr; }

  // The audio unit's input callback (the recorder is its context).
  static int32_t RecordCallback(void* ref_con, uint32_t* action_flags,
                                const platform::AudioTimeStamp* time_stamp, uint32_t bus_number,
                                uint32_t number_frames, platform::AudioBufferList* data);

 private:
  QVADUTAudioRecorder() = default;
  void Setup();
  int32_t handleInputData(uint32_t* action_flags, const platform::AudioTimeStamp* time_stamp,
                          uint32_t bus_number, uint32_t number_frames);
  void _processThread();
  void handleAudioData(const int16_t* pcm, platform::MediaTime time, uint32_t frames);
  void EndDumps();

  platform::AudioStreamBasicDescription desc_{};
  std::shared_ptr<platform::FormatDescription> format_;
  std::unique_ptr<platform::AudioUnit> audio_unit_;
  platform::AudioBufferList buffer_list_{};
  std::vector<int16_t> render_block_;  // the buffer list's data, grown on demand
  bool buffer_list_made_ = false;
  void* audio_process_handle_ = nullptr;
  bool is_running_ = false;  // under the condition's lock
  std::weak_ptr<QVAUAudioRecorderDelegate> delegate_;
  mutable std::mutex delegate_mutex_;
  mutable platform::Condition condition_;
  platform::ByteRing recv_buffer_;
  std::shared_ptr<QVAudio2WavTool> ori_wav_, agc_wav_, agc_before_wav_, anr_before_wav_;
  std::unique_ptr<QVAudioAgcEncoder> agc_encoder_;
  platform::MediaTime pst_time_of_latest_sample_;
  int64_t sample_rate_ = 16000;
  std::thread process_thread_;
};

#endif  // MEDIA_INCLUDE_MEDIA_QVADUT_AUDIO_RECORDER_H_
