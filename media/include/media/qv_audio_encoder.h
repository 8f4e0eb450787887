// The audio encoder family: the base that the media session holds and the delegate that
// receives the PCM about to be encoded, each encoded frame and errors.
#ifndef MEDIA_INCLUDE_MEDIA_QV_AUDIO_ENCODER_H_
#define MEDIA_INCLUDE_MEDIA_QV_AUDIO_ENCODER_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "media/pcm_queue.h"
#include "platform/sample_buffer.h"

class QVAudioEncoder;

class QVAudioEncoderDelegate {
 public:
  virtual ~QVAudioEncoderDelegate() = default;
  // The PCM is the encoder's own buffer, valid during the call; pts in ms.
  virtual void audioEncoderWillEncodeData(QVAudioEncoder* encoder, const uint8_t* pcm, size_t size,
                                          int64_t pts) = 0;
  virtual void audioEncoderDidEncodedData(QVAudioEncoder* encoder,
                                          std::shared_ptr<const std::vector<uint8_t>> frame,
                                          int64_t pts) = 0;
  virtual void audioEncoderDidReceiveError(QVAudioEncoder* encoder, long code) = 0;
};

// Result codes of the audio encoders.
inline constexpr long QVAudioEncoderErrorNotImplemented = 30000;
inline constexpr long QVAudioEncoderErrorCreate = 30100;
inline constexpr long QVAudioEncoderErrorNoDataBuffer = 30101;
inline constexpr long QVAudioEncoderErrorEncode = 30102;

class QVAudioEncoder {
 public:
  virtual ~QVAudioEncoder() = default;
  // 30000: the base does not encode.
  virtual long encodeSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample) {
    return QVAudioEncoderErrorNotImplemented;
  }
  virtual void stopEncoding() {}
  virtual void setBitrate(int64_t bitrate) { bitrate_ = bitrate; }
  int64_t bitrate() const { return bitrate_; }
  bool isRuning() const { return is_runing_; }
  std::shared_ptr<QVAudioEncoderDelegate> delegate() const {
    std::lock_guard<std::mutex> g(delegate_mutex_);
    return delegate_.lock();
  }
  void setDelegate(std::weak_ptr<QVAudioEncoderDelegate> delegate) {
    std::lock_guard<std::mutex> g(delegate_mutex_);
    delegate_ = std::move(delegate);
  }

 protected:
  // The sample's PCM bytes: 0, 30101 without a data buffer, or the buffer's status.
  static long SamplePcm(const std::shared_ptr<platform::SampleBuffer>& sample, uint8_t** bytes,
                        size_t* size) {
    const auto& data = sample ? sample->data_buffer() : nullptr;
    if (!data) return QVAudioEncoderErrorNoDataBuffer;
    return data->GetDataPointer(0, nullptr, size, bytes);
  }
  // Appends PCM and keeps at most one second of `rate` (the oldest goes); true when some went.
  static bool QueueOneSecond(PcmQueue* queue, const uint8_t* bytes, size_t size, int32_t rate) {
    queue->Append(bytes, size);
    return queue->KeepNewest(static_cast<size_t>(rate) * 2);
  }

  std::atomic<bool> is_runing_{false};
  std::atomic<int64_t> bitrate_{0};

 private:
  mutable std::mutex delegate_mutex_;
  std::weak_ptr<QVAudioEncoderDelegate> delegate_;
};

#endif  // MEDIA_INCLUDE_MEDIA_QV_AUDIO_ENCODER_H_
