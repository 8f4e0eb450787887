// The RTP packet both SRTP benchmark programs protect and unprotect: 1200
// bytes, one SSRC per benchmark thread, a sequence that goes on across the
// framework's runs of a benchmark (a standard receiver refuses a number it
// has seen).
#ifndef BENCH_SRTP_BENCH_PACKET_H_
#define BENCH_SRTP_BENCH_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace srtp_bench {

inline constexpr size_t kRtpSize = 1200;

// `room` bytes behind the packet for the tag.
inline std::vector<uint8_t> MakePacket(int thread, size_t room) {
  std::vector<uint8_t> packet(kRtpSize + room);
  for (size_t i = 12; i < kRtpSize; ++i) packet[i] = static_cast<uint8_t>(i);
  packet[0] = 0x80;
  packet[1] = 96;
  const uint32_t ssrc = 0x1000 + static_cast<uint32_t>(thread);
  for (int b = 0; b < 4; ++b) packet[8 + b] = static_cast<uint8_t>(ssrc >> (24 - 8 * b));
  return packet;
}

// Writes the thread's next sequence number into the packet.
inline void NextSequence(int thread, std::vector<uint8_t>& packet) {
  static uint32_t next[16];
  const uint32_t seq = next[thread % 16]++;
  packet[2] = static_cast<uint8_t>(seq >> 8);
  packet[3] = static_cast<uint8_t>(seq);
}

}  // namespace srtp_bench

#endif  // BENCH_SRTP_BENCH_PACKET_H_
