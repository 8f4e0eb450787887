// What the conversion tests ask ffmpeg: the hash column of its framemd5,
// one entry per packet or picture.
#ifndef QV_FC_TESTS_FC_JUDGES_H_
#define QV_FC_TESTS_FC_JUDGES_H_

#include <qv_testing/shell.h>

#include <sstream>
#include <string>
#include <vector>

namespace fc_testing {

inline std::vector<std::string> FrameHashes(const std::string& path, const std::string& map,
                                            const std::string& opts) {
  const auto out = qv_testing::RunShell("ffmpeg -nostdin -v error -i '" + path + "' -map " + map +
                                        " " + opts + " -f framemd5 - 2>/dev/null")
                       .out;
  std::vector<std::string> md5;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // stream, dts, pts, duration, size, hash, then any side data
    std::stringstream fields(line);
    std::string field;
    for (int i = 0; i < 6 && std::getline(fields, field, ','); ++i) {
    }
    md5.push_back(field);
  }
  return md5;
}

}  // namespace fc_testing

#endif  // QV_FC_TESTS_FC_JUDGES_H_
