// Media and FEC packets for the FEC engine tests.
#ifndef LIBQVRTC_TESTS_FEC_TEST_UTIL_H_
#define LIBQVRTC_TESTS_FEC_TEST_UTIL_H_

#include <stdint.h>
#include <string.h>

#include <list>
#include <vector>

#include "libqvrtc/src/forward_error_correction.h"

namespace qvrtc::testing {

using Fec = ForwardErrorCorrection;

// A whole RTP packet: version 2, payload type 96, the marker as given, and a
// payload of `payload_length` bytes that depend on the sequence number.
inline std::vector<uint8_t> MediaBytes(uint16_t seq, size_t payload_length, bool marker = false,
                                       uint32_t ssrc = 0x11223344, uint32_t timestamp = 0) {
  std::vector<uint8_t> bytes(12 + payload_length);
  bytes[0] = 0x80;
  // The marker is the top bit above the 7-bit payload type, so the byte is 0xE0 with it and 0x60
  // without.
  bytes[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | 96);
  bytes[2] = static_cast<uint8_t>(seq >> 8);
  bytes[3] = static_cast<uint8_t>(seq);
  // A timestamp of 0 means derive one from the sequence number: 1 gives 3007, so neighbouring
  // packets differ in this field too.
  if (timestamp == 0) timestamp = 3000u * seq + 7;
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  // The seed uses the sequence number alone, so a repeated call gives the same payload, and a
  // longer one starts with the same bytes.
  uint32_t state = seq * 2654435761u + 1;
  for (size_t i = 12; i < bytes.size(); ++i) {
    state = state * 1103515245u + 12345u;
    // Bits 16-23 are taken because the low bits of such a generator repeat after short periods.
    bytes[i] = static_cast<uint8_t>(state >> 16);
  }
  return bytes;
}

// The bytes must fit the packet's data array; the length is not checked here.
inline qvutils::unique_ptr<Fec::Packet> ToPacket(const std::vector<uint8_t>& bytes) {
  qvutils::unique_ptr<Fec::Packet> packet(new Fec::Packet());
  packet->length = bytes.size();
  memcpy(packet->data, bytes.data(), bytes.size());
  return packet;
}

inline std::vector<uint8_t> Bytes(const Fec::Packet& packet) {
  return std::vector<uint8_t>(packet.data, packet.data + packet.length);
}

// The sequence number and SSRC come from the caller, since a FEC payload carries no RTP header of
// its own.
inline Fec::ReceivedPacket Received(const std::vector<uint8_t>& bytes, bool is_fec, uint16_t seq,
                                    uint32_t ssrc) {
  Fec::ReceivedPacket received;
  received.is_fec = is_fec;
  received.seq_num = seq;
  received.ssrc = ssrc;
  received.pkt = new Fec::Packet();
  received.pkt->length = bytes.size();
  memcpy(received.pkt->data, bytes.data(), bytes.size());
  return received;
}

}  // namespace qvrtc::testing

#endif  // LIBQVRTC_TESTS_FEC_TEST_UTIL_H_
