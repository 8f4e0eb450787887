// What the conversion tests share: the 40-byte media header of a source
// (48 kHz, 16 bits), and the hash column of ffmpeg's framemd5, one entry per
// packet or picture.
#ifndef QV_FC_TESTS_FC_JUDGES_H_
#define QV_FC_TESTS_FC_JUDGES_H_

#include <qv_testing/shell.h>
#include <stdint.h>

#include <sstream>
#include <string>
#include <vector>

namespace fc_testing {

inline std::vector<uint8_t> MediaHeader(uint16_t system, uint16_t video, uint16_t audio,
                                        uint8_t channels = 2) {
  std::vector<uint8_t> h(40, 0);
  h[0] = 'I', h[1] = 'M', h[2] = 'Q', h[3] = 'Z';
  h[4] = 0x02, h[5] = 0x01;
  h[8] = system & 0xFF;
  h[10] = video & 0xFF, h[11] = video >> 8;
  h[12] = audio & 0xFF, h[13] = audio >> 8;
  h[14] = channels, h[15] = 16;
  h[16] = 0x80, h[17] = 0xBB;  // 48000
  return h;
}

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

// ffmpeg's decode of `path` is clean: nothing on its error output.
inline bool DecodesCleanly(const std::string& path) {
  return qv_testing::RunShell("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1").out ==
         "";
}

// ffmpeg's average PSNR (dB) of two video inputs (`inputs`: the ffmpeg input
// options) through `graph`, which ends in psnr; -1 without a figure.
inline double Psnr(const std::string& inputs, const std::string& graph) {
  const auto r = qv_testing::RunShell("ffmpeg -nostdin " + inputs + " -lavfi '" + graph +
                                      "' -f null - 2>&1 | grep -o 'average:[0-9.]*' | cut -d: -f2");
  return r.out.empty() ? -1 : std::stod(r.out);
}

}  // namespace fc_testing

#endif  // QV_FC_TESTS_FC_JUDGES_H_
