// Streams with private frames for qvplay's overlay tests: the media header of a program
// stream, private frames as the stream carries them and psmux's private input.
#ifndef QV_TOOLS_QVPLAY_PRIVATE_STREAM_H_
#define QV_TOOLS_QVPLAY_PRIVATE_STREAM_H_

#include <stdint.h>
#include <string.h>

#include <string>

namespace qvplay_test {

inline std::string Header() {
  std::string h(40, '\0');
  memcpy(&h[0], "IMQZ", 4);
  h[4] = 1, h[5] = 1;
  h[8] = 2;  // PS
  h[10] = 0x00, h[11] = 0x01;
  return h;
}

inline void Put16(std::string* b, size_t at, uint32_t v) {
  (*b)[at] = static_cast<char>(v & 0xFF), (*b)[at + 1] = static_cast<char>(v >> 8);
}
inline void Put32(std::string* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<char>(v >> (8 * i));
}

// A private frame as the stream carries it: the 12-byte private header (type, length in words
// after the first 4 bytes, sub-type), the block padded to whole words.
inline std::string PrivateFrame(uint16_t type, uint16_t sub, std::string block) {
  block.resize((block.size() + 3) / 4 * 4, '\0');
  std::string f(12, '\0');
  const uint32_t words = static_cast<uint32_t>((8 + block.size()) / 4);
  f[0] = static_cast<char>(type >> 8), f[1] = static_cast<char>(type & 0xFF);
  f[2] = static_cast<char>(words >> 8), f[3] = static_cast<char>(words & 0xFF);
  f[4] = static_cast<char>(sub >> 8), f[5] = static_cast<char>(sub & 0xFF);
  return f + block;
}

// psmux's private input: the video frame index, the length, the frame.
inline std::string After(uint32_t index, const std::string& frame) {
  std::string r(8, '\0');
  Put32(&r, 0, index);
  Put32(&r, 4, static_cast<uint32_t>(frame.size()));
  return r + frame;
}

}  // namespace qvplay_test

#endif  // QV_TOOLS_QVPLAY_PRIVATE_STREAM_H_
