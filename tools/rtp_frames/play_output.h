// What a play channel hands out, turned into files: the video packets
// grouped back into frames (a frame's packets leave together, sharing their
// timestamp) and written as Annex-B, the 10 ms PCM blocks (payload type 11,
// 16-bit mono in host order) written as a WAV file.
#ifndef TOOLS_RTP_FRAMES_PLAY_OUTPUT_H_
#define TOOLS_RTP_FRAMES_PLAY_OUTPUT_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "libqvrtc/src/rtp_packet.h"
#include "tools/rtp_frames/play_runner.h"

namespace rtp_frames {

struct PlayedFrame {
  double ms;  // when its first packet left
  uint32_t timestamp;
  uint16_t first_seq;  // the play channel's numbers
  uint16_t last_seq;
  size_t packets;
  size_t bytes;
  std::vector<uint8_t> annexb;
  bool writable;  // every payload could be taken apart
};

// The played video packets as frames, in order; `codec` says how to take
// their payloads apart.
std::vector<PlayedFrame> GroupFrames(const std::vector<PlayRunner::Output>& video,
                                     QvVideoCodec codec);

// The codec of a video stream from its first packet: 97 is H.265, 96 what
// its payload looks like (H.264 when unclear).
QvVideoCodec VideoCodecOf(const uint8_t* rtp, size_t len);

// Sample rate of a 10 ms block of 16-bit mono PCM of `payload_bytes` bytes:
// 8000, 16000 or 48000; 0 for another size.
int PcmRateOf(size_t payload_bytes);

// A WAV file of 16-bit mono PCM; the sizes are filled in by close().
class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter() { close(); }
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  bool open(const std::string& path, int sample_rate);
  bool write(const uint8_t* samples, size_t bytes);
  // False when a write or the header update failed.
  bool close();
  uint64_t data_bytes() const { return data_bytes_; }

 private:
  FILE* file_ = nullptr;
  uint64_t data_bytes_ = 0;
  bool ok_ = true;
};

}  // namespace rtp_frames

#endif  // TOOLS_RTP_FRAMES_PLAY_OUTPUT_H_
