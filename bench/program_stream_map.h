// A program stream map naming an H.264 and an MPEG audio stream, put in
// front of ffmpeg's VOB output (which carries none, and puts H.264 at
// stream id 0xE2) so that demuxers learn the stream types from the stream.
#ifndef BENCH_PROGRAM_STREAM_MAP_H_
#define BENCH_PROGRAM_STREAM_MAP_H_

#include <stdint.h>

#include <vector>

namespace bench {

inline std::vector<uint8_t> ProgramStreamMapFor(uint32_t video_id, uint32_t audio_id) {
  return {0,    0,
          1,    0xBC,
          0,    18,
          0xE0, 0xFF,
          0,    0,
          0,    8,
          0x1B, static_cast<uint8_t>(video_id),
          0,    0,
          0x03, static_cast<uint8_t>(audio_id),
          0,    0,
          0,    0,
          0,    0};
}

}  // namespace bench

#endif  // BENCH_PROGRAM_STREAM_MAP_H_
