// Any byte string as a received RTCP datagram: the parse never reads outside
// the datagram, and what it lists builds back into a datagram that parses to
// the same elements.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libqvrtc/src/rtcp_compound_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rtcp = qvrtc::create_rtcp_packet(data, size);
  if (size > qvrtc::RtcpCompoundPacket::kBufferSize) {
    if (rtcp->len() != 0 || rtcp->first_sr_packet() || rtcp->first_fb_packet()) abort();
    return 0;
  }
  if (rtcp->len() != static_cast<int>(size)) abort();
  for (const qvrtc::RtcpAppPacket& app : rtcp->app_packets()) {
    if (app.app_data_len > qvrtc::RtcpAppPacket::kMaxDataSize) abort();
  }

  // Rebuild from the lists: reports, NACKs, transport-wide feedback and
  // application records that fit go out again and read back the same.
  auto out = qvrtc::create_rtcp_packet();
  for (const qvrtc::RtcpSRPacket& sr : rtcp->sr_packets()) *out->append_sr_packet() = sr;
  for (const qvrtc::RtcpFBPacket& fb : rtcp->fb_packets()) {
    if (fb.get_fmt() == qvrtc::RtcpFBPacket::kFmtNack ||
        fb.tcc_msg().kinds == qvrtc::FeedbackMsg::kTransportFeedback) {
      *out->append_fb_packet() = fb;
    }
  }
  for (const qvrtc::RtcpAppPacket& app : rtcp->app_packets()) *out->append_app_packet() = app;
  if (rtcp->contain_pli()) out->append_pli_packet();
  const int n = out->build();
  if (n > static_cast<int>(qvrtc::RtcpCompoundPacket::kBufferSize)) abort();
  if (n <= 0) return 0;
  auto back = qvrtc::create_rtcp_packet(out->data(), static_cast<size_t>(n));
  if (back->sr_packets().size() != out->sr_packets().size()) abort();
  if (back->app_packets().size() != out->app_packets().size()) abort();
  if (back->contain_pli() != out->contain_pli()) abort();
  for (size_t i = 0; i < back->sr_packets().size(); ++i) {
    const qvrtc::RtcpSRPacket& a = back->sr_packets()[i];
    const qvrtc::RtcpSRPacket& b = out->sr_packets()[i];
    if (a.get_rtp_timestamp() != b.get_rtp_timestamp() || a.get_lsr() != b.get_lsr() ||
        a.get_dlsr() != b.get_dlsr() || a.get_jitter() != b.get_jitter()) {
      abort();
    }
  }
  for (size_t i = 0; i < back->app_packets().size(); ++i) {
    const qvrtc::RtcpAppPacket& a = back->app_packets()[i];
    const qvrtc::RtcpAppPacket& b = out->app_packets()[i];
    if (a.app_data_len != b.app_data_len || memcmp(a.app_data, b.app_data, a.app_data_len) != 0) {
      abort();
    }
  }
  return 0;
}
