// What the conversion tests share: the 40-byte media header of a source
// (48 kHz, 16 bits), the hash column of ffmpeg's framemd5, one entry per
// packet or picture, and the text frames a stream carries.
#ifndef QV_FC_TESTS_FC_JUDGES_H_
#define QV_FC_TESTS_FC_JUDGES_H_

#include <qv_testing/shell.h>
#include <stdint.h>
#include <string.h>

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

// A text frame as a stream carries it (private type 7): "TEXT", a 48-byte
// header whose check word sums its fields, then a record a line: x and y in
// thousandths of the picture, the record's length and, from its byte 32, the
// text ended by a zero byte.
struct TextLine {
  uint32_t x, y;
  std::string text;
};

struct TextFrame {
  std::vector<TextLine> lines;
  uint32_t count = ~0u;  // the header's line count: the lines' unless set
  uint16_t font_size = 40;
  uint32_t header_length = 48;
  uint32_t check_error = 0;  // added to the right check word

  std::string Bytes() const {
    std::string b(48, '\0');
    auto put = [&b](size_t at, uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
    };
    const uint32_t n = count != ~0u ? count : static_cast<uint32_t>(lines.size());
    const uint32_t a = 1, c = 320, d = 240, e = 16, f = 1000, g = 1000;
    memcpy(&b[0], "TEXT", 4);
    put(4, a, 2), put(8, c, 2), put(10, d, 2), put(12, n, 2), put(28, e, 2);
    put(30, font_size, 2), put(32, f, 4), put(36, g, 4), put(40, header_length, 4);
    uint32_t sum = a + c + d + n + e + font_size + f + g + header_length + 0x54584554u;
    for (int i = 14; i < 28; ++i) {
      b[i] = static_cast<char>(i * 7);
      sum += static_cast<uint8_t>(b[i]);
    }
    put(44, sum + check_error, 4);
    for (const TextLine& l : lines) {
      std::string r(32, '\0');
      r += l.text;
      r.resize((r.size() + 4) / 4 * 4, '\0');  // at least one zero ends the text
      const size_t at = b.size();
      b += r;
      put(at, l.x, 4), put(at + 4, l.y, 4), put(at + 8, static_cast<uint32_t>(r.size()), 2);
    }
    return b;
  }
};

}  // namespace fc_testing

#endif  // QV_FC_TESTS_FC_JUDGES_H_
