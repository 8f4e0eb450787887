// The codecs the audio_codec tool can run, behind one small interface: a
// coder takes bytes (PCM for encoders, bitstream for decoders) and appends
// what it produces.
#ifndef QV_TOOLS_AUDIO_CODEC_CODECS_H_
#define QV_TOOLS_AUDIO_CODEC_CODECS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv_tools {

struct CodecOptions {
  uint32_t bitrate = 0;        // 0: the codec's default
  int frame_ms = 0;            // G.722.1: 20 or 40 (default)
  uint32_t frame_samples = 0;  // G.726: samples per frame (default 320)
  uint32_t sample_rate = 0;    // AAC, Opus: PCM rate (0: the codec's default)
  uint32_t channels = 0;       // AAC, Opus: 1 or 2 (0: 1)
};

class Coder {
 public:
  virtual ~Coder() = default;
  // Codes all of `in` and appends the result to `out`: an encoder pads its
  // last frame with silence, a decoder leaves a final partial frame.
  // Returns false with a message on a codec error.
  virtual bool Run(const std::vector<uint8_t>& in, std::vector<uint8_t>* out,
                   std::string* error) = 0;
};

struct CodecEntry {
  const char* name;
  const char* about;
  uint32_t sample_rate;  // of the PCM side
  std::unique_ptr<Coder> (*make_encoder)(const CodecOptions&, std::string* error);
  std::unique_ptr<Coder> (*make_decoder)(const CodecOptions&, std::string* error);
  uint32_t (*version)();
};

const std::vector<CodecEntry>& Codecs();

}  // namespace qv_tools

#endif  // QV_TOOLS_AUDIO_CODEC_CODECS_H_
