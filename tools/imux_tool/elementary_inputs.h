// The inputs of imux_tool cut into frames with their times: an Annex-B,
// MPEG-4 or MJPEG video stream into pictures (type from the first slice,
// size from the parameter sets), ADTS AAC, G.711 in 20 ms blocks, MPEG
// audio frames, and private-data records.
#ifndef QV_TOOLS_IMUX_TOOL_ELEMENTARY_INPUTS_H_
#define QV_TOOLS_IMUX_TOOL_ELEMENTARY_INPUTS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace qv::tools {

struct VideoFrame {
  size_t offset;
  size_t length;
  uint32_t frame_type;  // 0x1001 I, 0x1003 P, 0x1008 B
  uint16_t width;       // displayed size
  uint16_t height;
  float frame_rate;  // from the parameter sets; 0 when they give none
};

// Codec codes 0x100, 5, 3 or 4. False when the stream could not be cut to
// its end (the frames before the damage are kept).
bool SplitVideo(uint32_t codec, const std::vector<uint8_t>& es, std::vector<VideoFrame>* frames);

// The codec of a bare video stream from its first bytes; 0 when unknown.
uint32_t GuessVideoCodec(const std::vector<uint8_t>& es);

struct AudioFrame {
  size_t offset;
  size_t length;
  uint32_t samples;  // per channel
};

struct AudioStream {
  uint32_t codec = 0;  // 0x2001 AAC, 0x7111 A-law, 0x7110 µ-law, 0x2000 MPEG audio
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
  uint32_t bit_rate = 0;
  uint32_t bits_per_sample = 0;
  std::vector<AudioFrame> frames;
  bool whole = true;  // every byte was a frame
};

// rate and channels are used by G.711 (0: 8000 and 1) and checked against
// the headers of the others when non-zero.
bool SplitAudio(uint32_t codec, const std::vector<uint8_t>& bytes, uint32_t rate, uint32_t channels,
                AudioStream* out, std::string* why);

struct PrivateFrame {
  uint32_t time_ms;
  size_t offset;
  size_t length;
};

// Records of a little-endian u32 time in ms, a little-endian u32 length and
// the payload. False when the last record is cut short.
bool SplitPrivate(const std::vector<uint8_t>& bytes, std::vector<PrivateFrame>* frames);

}  // namespace qv::tools

#endif  // QV_TOOLS_IMUX_TOOL_ELEMENTARY_INPUTS_H_
