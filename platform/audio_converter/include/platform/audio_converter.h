// Stands in for the audio converter (AudioConverter) as an AAC-LC encoder: 16-bit linear PCM
// in through the caller's input procedure, raw AAC packets of 1024 frames out (no ADTS
// header), with the encode bit-rate property; the project's AAC encoder does the coding.
#ifndef PLATFORM_AUDIO_CONVERTER_INCLUDE_PLATFORM_AUDIO_CONVERTER_H_
#define PLATFORM_AUDIO_CONVERTER_INCLUDE_PLATFORM_AUDIO_CONVERTER_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "platform/audio_unit.h"
#include "platform/format_description.h"

namespace platform {

inline constexpr uint32_t kAudioEncoderComponentType = FourCC("aenc");
inline constexpr uint32_t kAppleSoftwareAudioCodecManufacturer = FourCC("appl");
inline constexpr uint32_t kAudioConverterEncodeBitRate = FourCC("brat");

inline constexpr int32_t kAudioConverterErrFormatNotSupported = -66300;
inline constexpr int32_t kAudioConverterErrPropertyNotSupported = -66301;
inline constexpr int32_t kAudioConverterErrBadPropertySize = -66302;
inline constexpr int32_t kAudioConverterErrInvalidOutputSize = -66303;  // buffer too small
inline constexpr int32_t kAudioConverterErrUnspecified = -66304;        // the codec failed
inline constexpr int32_t kAudioConverterErrParam = -66305;

struct AudioClassDescription {
  uint32_t type;
  uint32_t subtype;
  uint32_t manufacturer;
};

struct AudioStreamPacketDescription {
  int64_t start_offset;
  uint32_t variable_frames_in_packet;
  uint32_t data_byte_size;
};

// The encoders installed for a format (the software AAC encoder for kAudioFormatMPEG4AAC).
std::vector<AudioClassDescription> AudioFormatEncoders(uint32_t format_id);

class AudioConverter;
// Asked for `*io_number_packets` input frames: points io_data's one buffer at them and sets
// the count it gives (0 ends the stream); a non-zero result ends the call with that result.
using AudioConverterComplexInputDataProc =
    int32_t (*)(AudioConverter* converter, uint32_t* io_number_packets, AudioBufferList* io_data,
                AudioStreamPacketDescription** out_packet_description, void* user);

class AudioConverter {
 public:
  // Input: 16-bit mono or stereo linear PCM at 8000 to 96000 Hz. Output: MPEG-4 AAC LC, same
  // rate and channels, 1024 frames per packet. The class must be one AudioFormatEncoders gives.
  static int32_t NewSpecific(const AudioStreamBasicDescription& in,
                             const AudioStreamBasicDescription& out,
                             const AudioClassDescription* classes, uint32_t class_count,
                             std::unique_ptr<AudioConverter>* converter);
  ~AudioConverter();
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

  // kAudioConverterEncodeBitRate: a uint32_t in bit/s (8000 to 256000).
  int32_t SetProperty(uint32_t id, uint32_t size, const void* data);
  int32_t GetProperty(uint32_t id, uint32_t* size, void* data) const;
  // Encodes up to *io_output_packets (one is made per call) into out's one buffer and sets
  // the count made: 0 once the input procedure gives no more. A last partial packet is padded
  // with silence.
  int32_t FillComplexBuffer(AudioConverterComplexInputDataProc proc, void* user,
                            uint32_t* io_output_packets, AudioBufferList* out,
                            AudioStreamPacketDescription* out_packet_description);

 private:
  AudioConverter() = default;
  int32_t EnsureEncoder();
  AudioStreamBasicDescription in_{};
  uint32_t bitrate_ = 32000;
  void* encoder_ = nullptr;
  void* memory_ = nullptr;
  bool ended_ = false;
  std::vector<int16_t> pcm_;
  std::vector<uint8_t> adts_;
};

}  // namespace platform

#endif  // PLATFORM_AUDIO_CONVERTER_INCLUDE_PLATFORM_AUDIO_CONVERTER_H_
