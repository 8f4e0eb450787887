// 60 s of 1080p at 30 frames/s from libx264 (ultrafast, no B-frames, an IDR
// every 2 s, 6 Mbit/s) held in memory as Annex B access units; made once by
// ffmpeg and kept in data/ next to the program.
#ifndef BENCH_X264_1080P_H_
#define BENCH_X264_1080P_H_

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "avc_access_unit.h"
#include "bench/bench_data.h"

namespace bench {

inline const std::vector<std::vector<uint8_t>>& X264Units1080p() {
  using Bytes = std::vector<uint8_t>;
  static const std::vector<Bytes> units = [] {
    std::vector<Bytes> out;
    const std::string path = DataDir() + "/x264_1080p30_60s.h264";
    if (!std::filesystem::exists(path)) {
      fprintf(stderr, "making %s (60 s of 1080p30 through libx264)\n", path.c_str());
      const std::string part = path + ".part";
      if (system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 60 "
                  "-c:v libx264 -preset ultrafast -bf 0 -g 60 -b:v 6M -pix_fmt yuv420p -f h264 '" +
                  part + "'")
                     .c_str()) != 0) {
        return out;
      }
      std::filesystem::rename(part, path);
    }
    std::ifstream in(path, std::ios::binary);
    const Bytes stream{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    qv::AvcAccessUnitSplitter splitter;
    splitter.Push(stream.data(), stream.size());
    splitter.Finish();
    qv::AvcAccessUnit unit;
    while (splitter.Next(&unit)) out.push_back(unit.bytes);
    return out;
  }();
  return units;
}

}  // namespace bench

#endif  // BENCH_X264_1080P_H_
