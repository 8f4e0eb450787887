// The AAC member of the audio encoder family: captured PCM queued (at most one second), coded
// by the platform's audio converter on a thread of its own at 32000 bit/s, each raw frame sent
// on behind a 7-byte ADTS header for 16 kHz mono.
#ifndef MEDIA_INCLUDE_MEDIA_QV_AUDIO_AAC_ENCODER_H_
#define MEDIA_INCLUDE_MEDIA_QV_AUDIO_AAC_ENCODER_H_

#include <array>
#include <thread>
#include <vector>

#include "media/pcm_queue.h"
#include "media/qv_audio_encoder.h"
#include "platform/audio_converter.h"
#include "platform/condition.h"
#include "platform/media_time.h"

class QVAudioAACEncoder : public QVAudioEncoder {
 public:
  QVAudioAACEncoder();
  ~QVAudioAACEncoder() override;

  // 0 (queued), 30100 (no converter), 30101 (no data) or a platform status.
  long encodeSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample) override;
  void stopEncoding() override;

  static std::array<uint8_t, 7> adtsDataForPacketLength(size_t packet_length);

 private:
  std::unique_ptr<platform::AudioConverter> initEncoderFromSampleBuffer(
      const std::shared_ptr<platform::SampleBuffer>& sample);
  static int32_t inInputDataProc(platform::AudioConverter* converter, uint32_t* io_packets,
                                 platform::AudioBufferList* io_data,
                                 platform::AudioStreamPacketDescription** out_desc, void* user);
  int32_t inputDataProc(uint32_t* io_packets, platform::AudioBufferList* io_data);
  void _encoderThread();

  uint32_t pcm_buffer_size_ = 0;
  const uint32_t aac_buffer_size_ = 1024;
  platform::Condition condition_;
  PcmQueue pcm_data_;
  std::unique_ptr<platform::AudioConverter> audio_converter_;
  std::vector<uint8_t> pcm_buffer_;
  std::vector<uint8_t> aac_buffer_;
  platform::MediaTime pst_time_of_latest_sample_;
  platform::MediaTime pts_of_current_encoding_;
  int32_t sample_rate_ = 0;
  bool running_ = false;  // under the condition's lock; mirrors isRuning
  std::thread thread_;
};

#endif  // MEDIA_INCLUDE_MEDIA_QV_AUDIO_AAC_ENCODER_H_
