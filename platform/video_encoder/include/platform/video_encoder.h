// Stands in for VideoToolbox's compression session: NV12 pictures encoded to H.264 by libx264
// (baseline, zero latency, no B frames), each output a sample of 4-byte length-prefixed NAL
// units with SPS and PPS in its format description, handed to the output callback on a thread
// of the session's own.
#ifndef PLATFORM_VIDEO_ENCODER_INCLUDE_PLATFORM_VIDEO_ENCODER_H_
#define PLATFORM_VIDEO_ENCODER_INCLUDE_PLATFORM_VIDEO_ENCODER_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/media_time.h"
#include "platform/pixel_buffer.h"
#include "platform/sample_buffer.h"
#include "platform/video_toolbox_status.h"

namespace platform {

// Information flags of an encode call and of its output.
inline constexpr uint32_t kVTEncodeInfo_Asynchronous = 0x1;
inline constexpr uint32_t kVTEncodeInfo_FrameDropped = 0x2;

// Session properties (a value of the kind given beside each).
inline constexpr const char* kVTCompressionPropertyKey_RealTime = "RealTime";          // bool
inline constexpr const char* kVTCompressionPropertyKey_ProfileLevel = "ProfileLevel";  // string
inline constexpr const char* kVTCompressionPropertyKey_ExpectedFrameRate =
    "ExpectedFrameRate";  // int
inline constexpr const char* kVTCompressionPropertyKey_MaxKeyFrameInterval =
    "MaxKeyFrameInterval";  // int, in frames
inline constexpr const char* kVTCompressionPropertyKey_AverageBitRate =
    "AverageBitRate";  // int, bits per second
// [bytes, seconds]: at most that many bytes in any window of that many seconds.
inline constexpr const char* kVTCompressionPropertyKey_DataRateLimits = "DataRateLimits";
inline constexpr const char* kVTCompressionPropertyKey_AllowFrameReordering =
    "AllowFrameReordering";  // bool
inline constexpr const char* kVTProfileLevel_H264_Baseline_AutoLevel = "H264_Baseline_AutoLevel";
// Frame option: this frame becomes an IDR picture.
inline constexpr const char* kVTEncodeFrameOptionKey_ForceKeyFrame = "ForceKeyFrame";

using CompressionPropertyValue = std::variant<bool, int64_t, std::string, std::vector<int64_t>>;

// What the session is fed; none: whatever comes.
struct SourceImageAttributes {
  uint32_t pixel_format = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// (output ref, source frame ref, status, info flags, encoded sample or null)
using CompressionOutputCallback = void (*)(void* output_ref, void* source_frame_ref, int32_t status,
                                           uint32_t info_flags,
                                           const std::shared_ptr<SampleBuffer>& sample);

class CompressionSession {
 public:
  // Only kVideoCodecH264; kVTParameterErr for a size outside 16..4096 or odd.
  static int32_t Create(int32_t width, int32_t height, uint32_t codec,
                        const SourceImageAttributes* source, CompressionOutputCallback callback,
                        void* output_ref, std::shared_ptr<CompressionSession>* out);
  ~CompressionSession();
  CompressionSession(const CompressionSession&) = delete;
  CompressionSession& operator=(const CompressionSession&) = delete;

  // Before PrepareToEncodeFrames any listed key; afterwards the bit-rate keys apply to the
  // next frame. kVTPropertyNotSupportedErr for another key or a value of the wrong kind,
  // kVTParameterErr for a value out of range.
  int32_t SetProperty(const std::string& key, const CompressionPropertyValue& value);
  // The value last set (kVTPropertyNotSupportedErr when none was).
  int32_t CopyProperty(const std::string& key, CompressionPropertyValue* value) const;
  int32_t PrepareToEncodeFrames();
  // Encodes one NV12 picture (scaled to the session's size when it has another); the output
  // reaches the callback on the session's thread. `force_key_frame` makes it an IDR picture.
  int32_t EncodeFrame(const std::shared_ptr<PixelBuffer>& image, MediaTime presentation,
                      MediaTime duration, bool force_key_frame, void* source_frame_ref,
                      uint32_t* info_flags);
  // Returns once every frame given so far has reached the callback.
  int32_t CompleteFrames(MediaTime complete_until);
  // No callback runs after this returns (unless called from the callback itself).
  void Invalidate();

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }

  // Tests: the next `count` encode calls of any session return `status` without encoding.
  static void InjectEncodeStatusForTest(int32_t status, int count);
  // Tests: the next `count` frames of any session are dropped (flag kVTEncodeInfo_FrameDropped).
  static void InjectDroppedFramesForTest(int count);
  // Tests: the next `count` outputs of any session are marked not-sync whatever they hold.
  static void InjectNotSyncForTest(int count);
  // Sessions created in this process so far.
  static int64_t CreatedCountForTest();

 private:
  struct Impl;
  CompressionSession() = default;
  int32_t width_ = 0, height_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform

#endif  // PLATFORM_VIDEO_ENCODER_INCLUDE_PLATFORM_VIDEO_ENCODER_H_
