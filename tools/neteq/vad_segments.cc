// vad_segments: runs the voice activity detector over raw 16-bit little-endian
// mono PCM and prints one line "start end" (seconds) per speech segment.
//
//   vad_segments --rate 16000 [--mode 0-3] [--frame-ms 10|20|30] FILE|-
//
// A frame counts as speech when the detector reports it, hangover included;
// adjacent speech frames join into one segment.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libqvrtc/src/neteq/vad/webrtc_vad.h"

namespace {

// Returns the exit code for a bad command line, so main can end with "return Usage(...)". An
// unsupported rate or a failed detector setup also ends with 2, while file, read and detector run
// errors end with 1.
int Usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s --rate 8000|16000|32000|48000 [--mode 0-3] [--frame-ms 10|20|30] "
               "FILE|-\n",
               argv0);
  return 2;
}

// Accepts the text only if strtol uses all of it: "10ms" stops at the m, an empty argument leaves
// end at text, and an overflow sets errno, which is cleared first because success does not reset
// it.
bool ParseInt(const char* text, long* value) {
  errno = 0;
  char* end = nullptr;
  *value = std::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  long rate = 0, mode = 0, frame_ms = 10;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    long* target = arg == "--rate"       ? &rate
                   : arg == "--mode"     ? &mode
                   : arg == "--frame-ms" ? &frame_ms
                                         : nullptr;
    if (target) {
      // Taking the value advances i, so the loop goes on with the argument after it.
      if (i + 1 >= argc || !ParseInt(argv[++i], target)) return Usage(argv[0]);
    } else if (path == nullptr) {
      path = argv[i];
    } else {
      return Usage(argv[0]);
    }
  }
  if (path == nullptr || rate <= 0 || rate > 48000 || frame_ms <= 0 || frame_ms > 30) {
    return Usage(argv[0]);
  }
  // Samples per frame: 16000 Hz and 30 ms give 16 * 30 = 480. The division drops any remainder, so
  // the detector's own check below must still judge the rate itself.
  const size_t frame_length = static_cast<size_t>(rate / 1000 * frame_ms);
  if (qvrtc_WebRtcVad_ValidRateAndFrameLength(static_cast<int>(rate), frame_length) != 0) {
    std::fprintf(stderr, "unsupported rate %ld Hz or frame length %ld ms\n", rate, frame_ms);
    return 2;
  }

  FILE* in = std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "cannot open %s: %s\n", path, std::strerror(errno));
    return 1;
  }

  qvrtc_VadInst* vad = qvrtc_WebRtcVad_Create();
  if (vad == nullptr || qvrtc_WebRtcVad_Init(vad) != 0 ||
      qvrtc_WebRtcVad_set_mode(vad, static_cast<int>(mode)) != 0) {
    std::fprintf(stderr, "cannot set up the detector (mode %ld)\n", mode);
    qvrtc_WebRtcVad_Free(vad);
    if (in != stdin) std::fclose(in);
    return 2;
  }

  std::vector<uint8_t> bytes(frame_length * 2);
  std::vector<int16_t> frame(frame_length);
  size_t frame_index = 0;
  long segment_start = -1;  // frame index, or -1 outside speech
  const double frame_seconds = static_cast<double>(frame_ms) / 1000.0;
  int status = 0;
  // A trailing partial frame is not judged.
  while (std::fread(bytes.data(), 1, bytes.size(), in) == bytes.size()) {
    for (size_t i = 0; i < frame_length; ++i) {
      // Joins the bytes low first whatever the host's order; FF FF becomes 0xFFFF and the cast
      // makes it -1.
      frame[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    const int decision =
        qvrtc_WebRtcVad_Process(vad, static_cast<int>(rate), frame.data(), frame_length);
    if (decision < 0) {
      std::fprintf(stderr, "detector error at frame %zu\n", frame_index);
      status = 1;
      break;
    }
    // Only a change of state acts. With 10 ms frames, speech in frames 100 to 249 prints "1.000
    // 2.500": the end is the start of the first frame without speech.
    if (decision == 1 && segment_start < 0) {
      segment_start = static_cast<long>(frame_index);
    } else if (decision == 0 && segment_start >= 0) {
      std::printf("%.3f %.3f\n", static_cast<double>(segment_start) * frame_seconds,
                  static_cast<double>(frame_index) * frame_seconds);
      segment_start = -1;
    }
    ++frame_index;
  }
  // Closes speech still open when the input ends or the detector fails. frame_index then equals
  // the number of frames judged, so it already marks the end of the last one.
  if (segment_start >= 0) {
    std::printf("%.3f %.3f\n", static_cast<double>(segment_start) * frame_seconds,
                static_cast<double>(frame_index) * frame_seconds);
  }
  // A short read ends the loop for end of file and for an error alike; only ferror tells them
  // apart.
  if (std::ferror(in)) {
    std::fprintf(stderr, "read error on %s\n", path);
    status = 1;
  }
  qvrtc_WebRtcVad_Free(vad);
  if (in != stdin) std::fclose(in);
  return status;
}
