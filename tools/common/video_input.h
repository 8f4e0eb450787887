// What the video decoder tools share on their input side: an elementary
// stream or a container that the demux handle reads (program and transport
// streams, MP4, AVI), its video cut into frames by the elementary-stream
// parser, one frame a call of the tool's sink.
#ifndef QV_TOOLS_COMMON_VIDEO_INPUT_H_
#define QV_TOOLS_COMMON_VIDEO_INPUT_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace qv::tools {

// A frame: its bytes stay valid during the call; false stops the reading.
using FrameSink = std::function<bool(const uint8_t* data, uint32_t length)>;
// Called as the input is read: bytes read so far (-1 when the demux handle
// reads the file itself) and the file's size (-1 for standard input).
using ReadProgress = std::function<void(long long read, long long total)>;

struct VideoInput {
  const char* tool;       // for messages
  std::string path;       // "-" for standard input
  std::string container;  // "es", "ps", "ts", "mp4", "avi"; empty: from the first bytes
  uint32_t codec;         // DIZA_CODEC_*
};

// The container names --format takes.
bool KnownContainer(const std::string& name);

// Reads the whole input through the sink. 0 when it was read to its end (or
// the sink stopped it), 2 for a file or container error (told on stderr).
int ReadVideoFrames(const VideoInput& in, const FrameSink& sink, const ReadProgress& progress);

}  // namespace qv::tools

#endif  // QV_TOOLS_COMMON_VIDEO_INPUT_H_
