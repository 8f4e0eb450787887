// RTP packets and stream secrets for the SRTP tests.
#ifndef LIBMOX_TESTS_SRTP_TEST_UTIL_H_
#define LIBMOX_TESTS_SRTP_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <qv_testing/hex.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "libmox/src/mox_srtp.h"

namespace mox_test {

// 40 base64 characters: a 16-byte master key and a 14-byte master salt.
inline const std::string kSecret = "WbTBosdVUZqEb6Htqhn+m3z7wUh4RJVR8nE15GbN";

struct RtpSpec {
  uint16_t seq = 1000;
  uint32_t ssrc = 0x11223344;
  int csrcs = 0;
  bool extension = false;
  size_t payload = 100;
  uint8_t fill = 0;  // payload byte i is fill + i
};

// An RTP packet with room behind it for the SRTP tag.
inline std::vector<uint8_t> Rtp(const RtpSpec& s, size_t room = 16) {
  std::vector<uint8_t> p = {static_cast<uint8_t>(0x80 | (s.extension ? 0x10 : 0) | s.csrcs),
                            96,
                            static_cast<uint8_t>(s.seq >> 8),
                            static_cast<uint8_t>(s.seq),
                            0x00,
                            0x01,
                            0x5F,
                            0x90,
                            static_cast<uint8_t>(s.ssrc >> 24),
                            static_cast<uint8_t>(s.ssrc >> 16),
                            static_cast<uint8_t>(s.ssrc >> 8),
                            static_cast<uint8_t>(s.ssrc)};
  for (int i = 0; i < s.csrcs; ++i) {
    for (int b = 0; b < 4; ++b) p.push_back(static_cast<uint8_t>(0xC0 + i * 4 + b));
  }
  if (s.extension) {
    const uint8_t ext[] = {0xBE, 0xDE, 0x00, 0x01, 0x10, 0xAA, 0x00, 0x00};
    p.insert(p.end(), ext, ext + sizeof(ext));
  }
  for (size_t i = 0; i < s.payload; ++i) p.push_back(static_cast<uint8_t>(s.fill + i));
  p.reserve(p.size() + room);
  return p;
}

using qv_testing::Hex;

// Protects a copy of `rtp` (with room for the tag); the protected bytes.
inline std::vector<uint8_t> Protect(CMoxSrtp& srtp, std::vector<uint8_t> rtp) {
  int len = static_cast<int>(rtp.size());
  rtp.resize(rtp.size() + CMoxSrtp::kTagLength);
  EXPECT_EQ(0, srtp.kx_srtpProtect(rtp.data(), &len, rtp.size()));
  rtp.resize(static_cast<size_t>(len));
  return rtp;
}

// Unprotects in place; the library's result (the bytes shrink on success).
inline int Unprotect(CMoxSrtp& srtp, std::vector<uint8_t>* packet) {
  int len = static_cast<int>(packet->size());
  const int rc = srtp.kx_srtpUnProtect(packet->data(), &len);
  if (rc == 0) packet->resize(static_cast<size_t>(len));
  return rc;
}

}  // namespace mox_test

#endif  // LIBMOX_TESTS_SRTP_TEST_UTIL_H_
