// Reads 16-bit PCM WAV files for the microphone stand-in: RIFF chunks walked with every size
// checked against the file, the format refused unless it is 16-bit integer PCM.
#ifndef PLATFORM_AUDIO_UNIT_INCLUDE_PLATFORM_WAV_READER_H_
#define PLATFORM_AUDIO_UNIT_INCLUDE_PLATFORM_WAV_READER_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

namespace platform {

struct WavFormat {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  uint16_t bits_per_sample = 0;
  uint64_t data_bytes = 0;  // what the data chunk holds in the file
  bool truncated = false;   // the file ends before the data chunk's declared end
};

class WavReader {
 public:
  WavReader() = default;
  ~WavReader();
  WavReader(const WavReader&) = delete;
  WavReader& operator=(const WavReader&) = delete;

  // False with a message for a file that cannot be read, is damaged or is not 16-bit PCM
  // with 1 to 8 channels at 1 to 384000 Hz. A truncated data chunk is accepted (see format()).
  bool Open(const std::string& path, std::string* error);
  // The same over bytes in memory, which must outlive the reader.
  bool OpenMemory(const uint8_t* data, size_t size, std::string* error);
  void Close();

  const WavFormat& format() const { return format_; }
  // Up to `frames` whole frames of interleaved samples; 0 at the end of the data.
  size_t Read(int16_t* out, size_t frames);
  uint64_t frames_left() const;

 private:
  bool Parse(uint64_t file_size, std::string* error);
  FILE* file_ = nullptr;
  WavFormat format_;
  uint64_t data_left_ = 0;
};

}  // namespace platform

#endif  // PLATFORM_AUDIO_UNIT_INCLUDE_PLATFORM_WAV_READER_H_
