// Stands in for CMFormatDescription: what the samples of a buffer are, an audio stream
// description (linear PCM and the like) or a video format with, for H.264, its parameter sets
// and the length of the NAL-unit length prefix.
#ifndef PLATFORM_MEDIA_BUFFER_INCLUDE_PLATFORM_FORMAT_DESCRIPTION_H_
#define PLATFORM_MEDIA_BUFFER_INCLUDE_PLATFORM_FORMAT_DESCRIPTION_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

namespace platform {

constexpr uint32_t FourCC(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
}

inline constexpr uint32_t kAudioFormatLinearPCM = FourCC("lpcm");
inline constexpr uint32_t kAudioFormatMPEG4AAC = FourCC("aac ");
inline constexpr uint32_t kAudioFormatOpus = FourCC("opus");
inline constexpr uint32_t kAudioFormatFlagIsSignedInteger = 0x4;
inline constexpr uint32_t kAudioFormatFlagIsPacked = 0x8;
inline constexpr uint32_t kMPEG4ObjectAACLowComplexity = 2;
inline constexpr uint32_t kVideoCodecH264 = FourCC("avc1");
inline constexpr uint32_t kVideoCodecHEVC = FourCC("hvc1");

// One stream's sample layout: 40 bytes, as the audio unit's format property takes it.
struct AudioStreamBasicDescription {
  double sample_rate;
  uint32_t format_id;
  uint32_t format_flags;
  uint32_t bytes_per_packet;
  uint32_t frames_per_packet;
  uint32_t bytes_per_frame;
  uint32_t channels_per_frame;
  uint32_t bits_per_channel;
  uint32_t reserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

class FormatDescription {
 public:
  enum class Kind { kAudio, kVideo };

  // kMediaBufferErrParam for a rate, channel count or layout that makes no sense.
  static int32_t CreateAudio(const AudioStreamBasicDescription& asbd,
                             std::shared_ptr<FormatDescription>* out);
  static int32_t CreateVideo(uint32_t codec, int32_t width, int32_t height,
                             std::shared_ptr<FormatDescription>* out);
  // H.264 from its SPS and PPS (NAL unit types 7 and 8, at least one of each) and a prefix of
  // 1, 2 or 4 bytes; the size is read by the caller and given here.
  static int32_t CreateH264(const std::vector<std::vector<uint8_t>>& parameter_sets,
                            int nal_length_size, int32_t width, int32_t height,
                            std::shared_ptr<FormatDescription>* out);

  // H.265 from its VPS, SPS and PPS (NAL unit types 32, 33 and 34, at least one of each).
  static int32_t CreateHEVC(const std::vector<std::vector<uint8_t>>& parameter_sets,
                            int nal_length_size, int32_t width, int32_t height,
                            std::shared_ptr<FormatDescription>* out);
  Kind kind() const { return kind_; }
  // Null for video.
  const AudioStreamBasicDescription* audio() const {
    return kind_ == Kind::kAudio ? &asbd_ : nullptr;
  }
  uint32_t codec() const { return codec_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  // One H.264 (or H.265) parameter set and how many there are; kMediaBufferErrParam past the last
  // one or for a format without them.
  int32_t GetH264ParameterSet(size_t index, const uint8_t** data, size_t* size, size_t* count,
                              int* nal_length_size) const;

 private:
  FormatDescription() = default;
  Kind kind_ = Kind::kAudio;
  AudioStreamBasicDescription asbd_{};
  uint32_t codec_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  std::vector<std::vector<uint8_t>> parameter_sets_;
  int nal_length_size_ = 0;
};

}  // namespace platform

#endif  // PLATFORM_MEDIA_BUFFER_INCLUDE_PLATFORM_FORMAT_DESCRIPTION_H_
