// An encoded audio file read with libavformat and cut into RTP payloads the
// way the transport carries them: Opus packets as they are, AAC access units
// behind a 4-byte AU-header section, G.711 in 20 ms chunks.
#ifndef QV_TOOLS_NETEQ_ENCODED_STREAM_H_
#define QV_TOOLS_NETEQ_ENCODED_STREAM_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qvtools {

enum class StreamCodec { kOpus, kAac, kPcmu, kPcma };

struct EncodedStream {
  StreamCodec codec = StreamCodec::kOpus;
  uint8_t payload_type = 0;
  int clock_hz = 0;         // RTP clock
  int decoded_rate_hz = 0;  // what the jitter buffer plays
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<uint32_t> durations;  // RTP clock units per payload

  double duration_s() const;
};

const char* CodecName(StreamCodec codec);

// Ogg Opus (48 kHz), ADTS AAC (16 kHz, mono), mu-law or A-law (8 kHz, mono)
// in any container libavformat reads. False with a message otherwise.
bool ReadEncodedStream(const std::string& path, EncodedStream* stream, std::string* error);

}  // namespace qvtools

#endif  // QV_TOOLS_NETEQ_ENCODED_STREAM_H_
