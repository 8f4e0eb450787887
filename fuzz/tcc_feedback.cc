// Any byte string as the FCI of a transport-wide feedback: a refusal leaves
// nothing behind; what parses rebuilds into a feedback with the same
// statuses and deltas, and reads as the same message inside a feedback packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libqvrtc/src/rtcp_packet.h"
#include "libqvrtc/src/tcc_compound_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto fb = qvrtc::TransportFeedback::parse_from(data, size);

  // The same bytes behind a feedback packet header.
  std::vector<uint8_t> packet(12 + ((size + 3) & ~size_t{3}), 0);
  packet[0] = 0x8F;
  packet[1] = 205;
  const size_t words = packet.size() / 4 - 1;
  packet[2] = static_cast<uint8_t>(words >> 8);
  packet[3] = static_cast<uint8_t>(words);
  for (size_t i = 0; i < size; ++i) packet[12 + i] = data[i];
  qvrtc::RtcpFBPacket fb_packet;
  const bool parsed = packet.size() <= UINT16_MAX && fb_packet.parse(packet.data(), packet.size());
  // Zero padding may complete a refused FCI, so only a success must agree.
  if (!fb) return 0;
  const auto& received = fb->get_received_packets();
  if (received.size() > fb->get_packet_status_count()) abort();
  if (packet.size() <= UINT16_MAX) {
    if (!parsed) abort();
    const qvrtc::FeedbackMsg& msg = fb_packet.tcc_msg();
    if (msg.packet_num != static_cast<int32_t>(received.size())) abort();
    if (msg.samples.size() != received.size()) abort();
  }

  // Rebuild: the base at the parsed reference time (taken as unsigned), each
  // received packet at its running time, the trailing losses as statuses.
  qvrtc::TransportFeedback rebuilt;
  const int64_t base_us = (fb->get_base_time_us() + qvrtc::TransportFeedback::kTimeWrapPeriodUs) %
                          qvrtc::TransportFeedback::kTimeWrapPeriodUs;
  rebuilt.set_base(fb->get_base_seq(), base_us);
  int64_t t = base_us;
  for (const qvrtc::ReceivedPacket& p : received) {
    t += p.delta_us();
    // Incremental building cannot skip half the number space or more.
    const uint16_t last =
        static_cast<uint16_t>(fb->get_base_seq() + rebuilt.get_packet_status_count() - 1);
    if (static_cast<uint16_t>(p.seq() - last) >= 0x8000) return 0;
    if (!rebuilt.add_received_packet(p.seq(), t)) abort();
  }
  while (rebuilt.get_packet_status_count() < fb->get_packet_status_count()) {
    if (!rebuilt.add_delta_size(0)) abort();
  }
  std::vector<uint8_t> out(rebuilt.block_length());
  size_t pos = 0;
  if (!rebuilt.create(out.data(), &pos, out.size()) || pos != out.size()) abort();
  auto again = qvrtc::TransportFeedback::parse_from(out.data(), out.size());
  if (!again || again->get_packet_status_count() != fb->get_packet_status_count()) abort();
  const auto& back = again->get_received_packets();
  if (back.size() != received.size()) abort();
  for (size_t i = 0; i < back.size(); ++i) {
    if (back[i].seq() != received[i].seq() || back[i].delta_ticks() != received[i].delta_ticks()) {
      abort();
    }
  }
  return 0;
}
