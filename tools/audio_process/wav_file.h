// Minimal reader and writer of 16-bit PCM WAV files for the audio tools.
#ifndef QV_TOOLS_AUDIO_PROCESS_WAV_FILE_H_
#define QV_TOOLS_AUDIO_PROCESS_WAV_FILE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qv_tools {

struct Wav {
  uint32_t rate = 0;
  uint16_t channels = 0;
  std::vector<int16_t> samples;  // interleaved
};

// False with a message in `error` for anything but 16-bit PCM.
bool ReadWav(const std::string& path, Wav* wav, std::string* error);
bool WriteWav(const std::string& path, const Wav& wav);

}  // namespace qv_tools

#endif  // QV_TOOLS_AUDIO_PROCESS_WAV_FILE_H_
