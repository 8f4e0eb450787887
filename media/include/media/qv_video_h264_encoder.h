// The H.264 encoder of the media session: camera, thumbnail and screen pictures encoded by the
// platform's compression session (made from the first frame, remade on a new size, after a stop
// or when the platform calls it invalid), every NAL unit handed to the delegate with SPS and PPS
// on key frames. All instances share one serial work queue.
#ifndef MEDIA_INCLUDE_MEDIA_QV_VIDEO_H264_ENCODER_H_
#define MEDIA_INCLUDE_MEDIA_QV_VIDEO_H264_ENCODER_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include "media/qv_media_session_utility.h"
#include "platform/dispatch_queue.h"
#include "platform/sample_buffer.h"
#include "platform/video_encoder.h"

inline constexpr long QVVideoEncoderErrorStart = 40100;
inline constexpr long QVVideoEncoderErrorNoSample = 40101;
inline constexpr long QVVideoEncoderErrorDataNotReady = 40102;
inline constexpr long QVVideoEncoderErrorNotRunning = 40103;
inline constexpr long QVVideoEncoderErrorSetMaxBPS = 40104;
inline constexpr long QVVideoEncoderErrorSetAverageBPS = 40105;
inline constexpr long QVVideoEncoderErrorNoSize = 40106;
inline constexpr long QVVideoEncoderErrorDataPointer = 40200;

// Bytes that the encoder does not own: valid during the call only; null stands for nil.
struct QVDataView {
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  explicit operator bool() const { return bytes != nullptr; }
};

class QVVideoH264Encoder;

class QVVideoH264EncoderDelegate {
 public:
  virtual ~QVVideoH264EncoderDelegate() = default;
  // One NAL unit (header byte first, no prefix); SPS and PPS only on key frames; pts in ms.
  // Called on the compression session's output thread.
  virtual void encoderDidReceiveSPS(QVVideoH264Encoder* encoder, QVDataView sps, QVDataView pps,
                                    QVDataView data, int64_t pts, bool is_key_frame) {}
  virtual void encoderDidReceiveError(QVVideoH264Encoder* encoder, long code) {}
};

class QVVideoH264Encoder : public std::enable_shared_from_this<QVVideoH264Encoder> {
 public:
  static std::shared_ptr<QVVideoH264Encoder> initWithEncodeParam(
      const std::shared_ptr<QVRTCVideoEncodeParam>& param,
      std::weak_ptr<QVVideoH264EncoderDelegate> delegate);
  ~QVVideoH264Encoder();

  // 0 once queued, 40101 without a sample, or start's code when a (re)start failed.
  long encode(const std::shared_ptr<platform::SampleBuffer>& sample);
  // Both wait on the work queue: never call them from it.
  long start();
  long stop();
  long setMaxBPS(int32_t bps);
  long setAverageBPS(int32_t bps);
  void forceNextKeyFrame() { force_key_frame_.store(true); }

  static const std::shared_ptr<platform::DispatchQueue>& workQueue();

  bool isRunning() const { return is_running_.load(); }
  uint32_t maxBPSAllowedOriginal() const { return max_bps_allowed_original_; }
  int32_t maxBPSAllowed() const { return max_bps_allowed_.load(); }
  int32_t averageTargetBPS() const { return average_target_bps_.load(); }
  int32_t srcPixelWidth() const { return src_pixel_width_.load(); }
  int32_t srcPixelHeight() const { return src_pixel_height_.load(); }
  int64_t NALUnitHeaderLength() const { return nal_unit_header_length_.load(); }
  // The live session (read it on the work queue).
  std::shared_ptr<platform::CompressionSession> compressSession() const { return session_; }

 private:
  QVVideoH264Encoder() = default;
  long startOnQueue();
  long stopOnQueue();
  void encodeOnQueue(const std::shared_ptr<platform::SampleBuffer>& sample);
  static void outputCallback(void* encoder, void* frame, int32_t status, uint32_t flags,
                             const std::shared_ptr<platform::SampleBuffer>& sample);
  void output(int32_t status, const std::shared_ptr<platform::SampleBuffer>& sample);
  std::shared_ptr<QVVideoH264EncoderDelegate> delegate() const { return delegate_.lock(); }

  std::atomic<bool> is_running_{false};
  std::atomic<bool> force_key_frame_{false};
  uint32_t max_bps_allowed_original_ = 0;
  std::atomic<int32_t> src_pixel_width_{0}, src_pixel_height_{0};
  std::atomic<uint32_t> src_pixel_format_{0};
  int32_t dst_pixel_width_ = 0, dst_pixel_height_ = 0;
  int32_t fps_ = 0;
  std::atomic<int32_t> max_bps_allowed_{0};
  std::atomic<int32_t> average_target_bps_{0};
  int64_t encode_key_frame_interval_ = 0;
  std::weak_ptr<QVVideoH264EncoderDelegate> delegate_;
  std::shared_ptr<platform::CompressionSession> session_;  // on the work queue only
  std::atomic<int64_t> nal_unit_header_length_{0};
};

#endif  // MEDIA_INCLUDE_MEDIA_QV_VIDEO_H264_ENCODER_H_
