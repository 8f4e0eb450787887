// Byte fixtures for the RTP tests: packets written out as hex text.
#ifndef LIBQVRTC_TESTS_RTP_TEST_UTIL_H_
#define LIBQVRTC_TESTS_RTP_TEST_UTIL_H_

#include <stdint.h>

#include <cctype>
#include <string>
#include <vector>

namespace qvrtc::testing {

// "80 60 00 01" -> {0x80, 0x60, 0x00, 0x01}; blanks are ignored.
inline std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> bytes;
  int nibbles = 0;
  uint8_t value = 0;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int digit =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    value = static_cast<uint8_t>((value << 4) | digit);
    if (++nibbles == 2) {
      bytes.push_back(value);
      nibbles = 0;
      value = 0;
    }
  }
  return bytes;
}

inline std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A fixed header: version 2, the given first two bytes' flags, seq, ts, ssrc.
inline std::vector<uint8_t> FixedHeader(uint8_t byte0, uint8_t byte1, uint16_t seq, uint32_t ts,
                                        uint32_t ssrc) {
  return {byte0,
          byte1,
          static_cast<uint8_t>(seq >> 8),
          static_cast<uint8_t>(seq),
          static_cast<uint8_t>(ts >> 24),
          static_cast<uint8_t>(ts >> 16),
          static_cast<uint8_t>(ts >> 8),
          static_cast<uint8_t>(ts),
          static_cast<uint8_t>(ssrc >> 24),
          static_cast<uint8_t>(ssrc >> 16),
          static_cast<uint8_t>(ssrc >> 8),
          static_cast<uint8_t>(ssrc)};
}

}  // namespace qvrtc::testing

#endif  // LIBQVRTC_TESTS_RTP_TEST_UTIL_H_
