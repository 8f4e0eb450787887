// ffmpeg's decode of a file, the judge of the player's pictures.
#ifndef QV_PLAYER_TESTS_FFMPEG_PICTURES_H_
#define QV_PLAYER_TESTS_FFMPEG_PICTURES_H_

#include <sstream>
#include <string>
#include <vector>

#include "demux_oracle_util.h"

namespace mp_test {

// The md5 of each picture ffmpeg decodes from `path`, in display order, as planar 4:2:0.
// `options` come before the input (decoder options such as -skip_loop_filter).
inline std::vector<std::string> FfmpegPictureMd5s(const std::string& path,
                                                  const std::string& options = "") {
  std::vector<std::string> out;
  std::istringstream lines(
      qv::demux::testing::FrameMd5(options + " -i '" + path + "' -an -pix_fmt yuv420p"));
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find_first_not_of(' ');
    if (at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

}  // namespace mp_test

#endif  // QV_PLAYER_TESTS_FFMPEG_PICTURES_H_
