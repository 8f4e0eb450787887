// The RTP captures the RTP benchmarks run on: 60 s of 1280x720 (or
// 1920x1080) at 30 frames/s from libx264 (ultrafast, no B-frames, an IDR
// every 2 s), sent by ffmpeg's RTP muxer (1200-byte packets) to a socket on
// 127.0.0.1. Made once and kept as RTP dumps in data/ next to the program.
#ifndef BENCH_RTP_CAPTURE_H_
#define BENCH_RTP_CAPTURE_H_

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "libqvrtc/src/rtp_writer.h"
#include "qv_testing/ffmpeg_rtp.h"
#include "tools/rtp_frames/rtp_dump.h"

namespace bench {

using Bytes = std::vector<uint8_t>;

// size: "1280x720" or another ffmpeg frame size.
inline bool MakeCapture(const std::string& dump, const std::string& size) {
  const std::string h264 = dump + ".h264";
  fprintf(stderr, "making %s (60 s of %s through libx264 and ffmpeg's RTP muxer)\n", dump.c_str(),
          size.c_str());
  if (system(
          ("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size +
           ":rate=30 -t 60 -c:v libx264 -preset ultrafast -bf 0 -g 60 -pix_fmt yuv420p -f h264 '" +
           h264 + "'")
              .c_str()) != 0) {
    return false;
  }
  const std::vector<Bytes> packets =
      qv_testing::SendThroughFfmpegRtp("-f h264 -framerate 30 -i '" + h264 + "' -c copy", 1200);
  std::filesystem::remove(h264);
  if (packets.empty()) return false;
  {
    RtpWriter writer;
    writer.start((dump + ".part").c_str());
    for (const Bytes& p : packets) writer.write(p.data(), p.size());
    if (!writer.good()) return false;
  }
  std::filesystem::rename(dump + ".part", dump);
  return true;
}

inline std::vector<Bytes> LoadCapture(const std::string& name, const std::string& size) {
  std::vector<Bytes> out;
  const std::string dump = DataDir() + "/" + name;
  if (!std::filesystem::exists(dump) && !MakeCapture(dump, size)) {
    fprintf(stderr, "cannot make the capture (ffmpeg with libx264 needed)\n");
    exit(1);
  }
  FILE* f = fopen(dump.c_str(), "rb");
  rtp_frames::RtpDumpReader reader(f);
  Bytes packet;
  while (reader.next(&packet)) out.push_back(packet);
  fclose(f);
  return out;
}

inline const std::vector<Bytes>& Rtp720pCapture() {
  static const std::vector<Bytes> packets = LoadCapture("rtp_720p_60s.rtp", "1280x720");
  return packets;
}

inline const std::vector<Bytes>& Rtp1080pCapture() {
  static const std::vector<Bytes> packets = LoadCapture("rtp_1080p_60s.rtp", "1920x1080");
  return packets;
}

}  // namespace bench

#endif  // BENCH_RTP_CAPTURE_H_
