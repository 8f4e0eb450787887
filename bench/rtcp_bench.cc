// RTCP parse and build, ours beside GStreamer's GstRTCPBuffer on the same
// bytes, each side doing what a receiver does with a datagram: take it into a
// new object, walk its packets and read the fields it acts on.
//
//   SR+APP: a sender report with its block and a 16-byte application record.
//   NACK:   a generic NACK of 12 lost numbers in 4 items, expanded to the list.
//   TCC:    a transport-wide feedback of 100 samples (some lost, one large
//           delta) built and parsed back to sample times. GstRTCPBuffer has no
//           transport-wide feedback codec, so this one runs without a peer.
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libqvrtc/src/rtcp_compound_packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A NACK item names one number and, in a 16-bit mask, the 16 after it, so these fall into four
// items starting at 1000, 1040, 1100 and 1200. 1116 is 1100 + 16, the farthest a mask reaches.
const std::vector<uint16_t> kLost = {1000, 1001, 1003, 1010, 1015, 1040,
                                     1041, 1100, 1116, 1200, 1201, 1202};

// What a send channel's report cycle appends: the report and its record.
void AppendSrApp(qvrtc::RtcpCompoundPacket& rtcp, uint32_t rtp_timestamp) {
  // The values must match those that BM_BuildSrAppGst sets by hand, or the two build rows would
  // not do the same work. The LSR is the middle 32 bits of the NTP time above (0xB2C3 and 0x8000),
  // and a DLSR of 6554 in units of 1/65536 s is about 0.1 s.
  qvrtc::RtcpSRPacket* sr = rtcp.append_sr_packet();
  sr->set_ntp_timestamp(qvrtc::RtpNTPTime(0xE9A1B2C3, 0x80000000));
  sr->set_rtp_timestamp(rtp_timestamp);
  sr->set_sender_packet_count(1234);
  sr->set_fraction_lost(12);
  sr->set_lost_packet_count(5);
  sr->set_extended_highest_sequencenumber(70000);
  sr->set_jitter(9);
  sr->set_lsr(0xB2C38000);
  sr->set_dlsr(6554);
  qvrtc::RtcpAppPacket* app = rtcp.append_app_packet();
  app->ssrc = 0x12345678;
  app->app_type = 1;
  // In bytes here; the GStreamer side gives the same length as 4 words of 32 bits.
  app->app_data_len = 16;
  for (int i = 0; i < 16; ++i) app->app_data[i] = static_cast<uint8_t>(i);
}

Bytes SrApp() {
  auto rtcp = qvrtc::create_rtcp_packet();
  AppendSrApp(*rtcp, 90000);
  // build returns the length in bytes. The result is copied out because the packet object goes
  // away on return.
  const int n = rtcp->build();
  return Bytes(rtcp->data(), rtcp->data() + n);
}

Bytes Nack() {
  auto rtcp = qvrtc::create_rtcp_packet();
  qvrtc::RtcpFBPacket* fb = rtcp->append_fb_packet();
  fb->set_fmt(qvrtc::RtcpFBPacket::kFmtNack);
  fb->set_nack_seq(kLost);
  const int n = rtcp->build();
  return Bytes(rtcp->data(), rtcp->data() + n);
}

// Skips every i with i % 11 == 5, ten of the 110, so exactly 100 samples remain, the last with
// number 40109. Skipped numbers are the lost packets: they add no sample and no time.
qvrtc::FeedbackMsg Arrivals() {
  qvrtc::FeedbackMsg msg;
  msg.kinds = qvrtc::FeedbackMsg::kTransportFeedback;
  msg.base_seq = 40000;
  msg.base_time_us = 123456789;
  int64_t t = msg.base_time_us;
  for (int i = 0; i < 110 && msg.samples.size() < 100; ++i) {
    if (i % 11 == 5) continue;
    // Steps are multiples of 250 us, the unit of transport-wide feedback deltas, from 0 to 7250
    // us. The 80000 us step at i == 50 is 320 units, more than a one-byte delta can hold (255), so
    // it needs the two-byte form.
    t += i == 50 ? 80000 : 250 * ((i * 7) % 30);
    msg.samples.push_back({static_cast<uint16_t>(40000 + i), t});
  }
  msg.packet_num = static_cast<int32_t>(msg.samples.size());
  return msg;
}

// Adds up the fields so that the reads cannot be optimised away and the result can be compared
// with ReadGst. Both must sum the same fields, so a field added here has to be added there.
// Overflow just wraps, equally on both sides.
uint32_t ReadOurs(const qvrtc::RtcpCompoundPacket& rtcp) {
  uint32_t sum = 0;
  // A kind of packet that the compound lacks comes back as null and adds nothing, so one reader
  // serves both the report and the NACK bytes.
  if (const qvrtc::RtcpSRPacket* sr = rtcp.first_sr_packet()) {
    sum += sr->get_ntp_timestamp().get_msw() + sr->get_ntp_timestamp().get_lsw() +
           sr->get_rtp_timestamp() + sr->get_sender_packet_count() + sr->get_fraction_lost() +
           sr->get_jitter() + sr->get_lsr() + sr->get_dlsr();
  }
  if (const qvrtc::RtcpAppPacket* app = rtcp.first_app_packet()) {
    sum += app->ssrc + app->app_type + app->app_data[15];
  }
  if (const qvrtc::RtcpFBPacket* fb = rtcp.first_fb_packet()) {
    for (uint16_t seq : fb->nack_seq()) sum += seq;
  }
  return sum;
}

// The same reading through GstRTCPBuffer; NACK items are expanded by hand,
// as GStreamer hands out only the FCI bytes.
uint32_t ReadGst(GstBuffer* buffer, std::vector<uint16_t>& lost) {
  // Walks the compound packet by packet where ReadOurs asks for the first of a kind. The sums
  // agree because the test compounds hold at most one packet of a kind.
  uint32_t sum = 0;
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp);
  GstRTCPPacket packet;
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    switch (gst_rtcp_packet_get_type(&packet)) {
      case GST_RTCP_TYPE_SR: {
        guint32 ssrc, rtptime, packet_count, octet_count;
        guint64 ntp;
        gst_rtcp_packet_sr_get_sender_info(&packet, &ssrc, &ntp, &rtptime, &packet_count,
                                           &octet_count);
        guint32 rb_ssrc, exthighestseq, jitter, lsr, dlsr;
        guint8 fraction;
        gint32 packets_lost;
        // Reads report block 0, so the sender report must carry one. The lost count and highest
        // sequence number are fetched but not summed, as in ReadOurs.
        gst_rtcp_packet_get_rb(&packet, 0, &rb_ssrc, &fraction, &packets_lost, &exthighestseq,
                               &jitter, &lsr, &dlsr);
        // The 64-bit NTP time is added as two halves, to match the separate msw and lsw in
        // ReadOurs.
        sum += static_cast<uint32_t>(ntp >> 32) + static_cast<uint32_t>(ntp) + rtptime +
               packet_count + fraction + jitter + lsr + dlsr;
        break;
      }
      case GST_RTCP_TYPE_APP: {
        // Our kind sits where GStreamer reads the name.
        const uint8_t* data = gst_rtcp_packet_app_get_data(&packet);
        const char* name = gst_rtcp_packet_app_get_name(&packet);
        // The second name byte holds app_type, and data[15] is the last byte of the 16-byte
        // record; a shorter record would be read past its end.
        sum += gst_rtcp_packet_app_get_ssrc(&packet) + static_cast<uint8_t>(name[1]) + data[15];
        break;
      }
      case GST_RTCP_TYPE_RTPFB: {
        // Leaves the switch, not the loop: other transport feedback is skipped and the walk goes
        // on.
        if (gst_rtcp_packet_fb_get_type(&packet) != GST_RTCP_RTPFB_TYPE_NACK) break;
        const uint8_t* fci = gst_rtcp_packet_fb_get_fci(&packet);
        // Counted in 32-bit words. A generic NACK item is one word, so this is also the number of
        // items.
        const guint words = gst_rtcp_packet_fb_get_fci_length(&packet);
        // Empties the list but keeps its capacity, so repeated calls need not allocate again.
        lost.clear();
        for (guint i = 0; i < words; ++i) {
          // Both halves of an item are big-endian: the first lost number, then the mask of those
          // after it.
          const uint16_t pid = static_cast<uint16_t>((fci[4 * i] << 8) | fci[4 * i + 1]);
          const uint16_t blp = static_cast<uint16_t>((fci[4 * i + 2] << 8) | fci[4 * i + 3]);
          lost.push_back(pid);
          for (int bit = 0; bit < 16; ++bit) {
            // Bit k stands for pid + k + 1. For pid 1000 the mask 0x4205 has bits 0, 2, 9 and 14
            // set, giving 1001, 1003, 1010 and 1015. The cast wraps the number past 65535 to 0.
            if (blp & (1u << bit)) lost.push_back(static_cast<uint16_t>(pid + bit + 1));
          }
        }
        for (uint16_t seq : lost) sum += seq;
        break;
      }
      default:
        break;
    }
  }
  // Unmapped before the caller drops its reference; packet and the data pointers are not to be
  // used after this.
  gst_rtcp_buffer_unmap(&rtcp);
  return sum;
}

// Both readers must agree on the bytes before anything is timed.
void CheckAgree(const Bytes& wire) {
  auto ours = qvrtc::create_rtcp_packet(wire.data(), wire.size());
  GstBuffer* buffer = gst_buffer_new_memdup(wire.data(), wire.size());
  std::vector<uint16_t> lost;
  const uint32_t theirs = ReadGst(buffer, lost);
  gst_buffer_unref(buffer);
  const uint32_t our_sum = ReadOurs(*ours);
  // Ends the program on a mismatch, since timing two readers that see different values would
  // compare nothing.
  if (our_sum != theirs) {
    fprintf(stderr, "ours and GStreamer's readings differ (%u vs %u)\n", our_sum, theirs);
    abort();
  }
}

// The bytes are built once by the caller. A pass creates the packet object, reads it and releases
// it, so all three are in the time.
void ParseOurs(benchmark::State& state, const Bytes& wire) {
  for (auto _ : state) {
    auto rtcp = qvrtc::create_rtcp_packet(wire.data(), wire.size());
    benchmark::DoNotOptimize(ReadOurs(*rtcp));
  }
  state.SetItemsProcessed(state.iterations());
}

void ParseGst(benchmark::State& state, const Bytes& wire) {
  std::vector<uint16_t> lost;
  // Allocated outside the loop and reused by ReadGst; 64 entries are ample for the 12 numbers of
  // the NACK, so expanding them costs no allocation.
  lost.reserve(64);
  for (auto _ : state) {
    // A new buffer with its own copy of the bytes per pass, as a datagram just received would
    // need.
    GstBuffer* buffer = gst_buffer_new_memdup(wire.data(), wire.size());
    benchmark::DoNotOptimize(ReadGst(buffer, lost));
    gst_buffer_unref(buffer);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ParseSrAppOurs(benchmark::State& state) { ParseOurs(state, SrApp()); }
void BM_ParseSrAppGst(benchmark::State& state) { ParseGst(state, SrApp()); }
void BM_ParseNackOurs(benchmark::State& state) { ParseOurs(state, Nack()); }
void BM_ParseNackGst(benchmark::State& state) { ParseGst(state, Nack()); }

// Build the report compound into a new datagram.
void BM_BuildSrAppOurs(benchmark::State& state) {
  uint32_t rtp = 0;
  for (auto _ : state) {
    auto rtcp = qvrtc::create_rtcp_packet();
    // The timestamp moves on by 3000 per build, one frame at 30 frames/s on a 90 kHz clock, so
    // successive reports differ. BM_BuildSrAppGst does the same.
    AppendSrApp(*rtcp, rtp += 3000);
    benchmark::DoNotOptimize(rtcp->build());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BuildSrAppGst(benchmark::State& state) {
  uint32_t rtp = 0;
  for (auto _ : state) {
    // 1500 is the room for the compound, not its final size.
    GstBuffer* buffer = gst_rtcp_buffer_new(1500);
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp);
    GstRTCPPacket packet;
    gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_SR, &packet);
    gst_rtcp_packet_sr_set_sender_info(&packet, 0, 0xE9A1B2C380000000ull, rtp += 3000, 1234, 0);
    // In order after the SSRC: fraction lost, packets lost, highest sequence number, jitter, LSR
    // and DLSR, with the values of AppendSrApp.
    gst_rtcp_packet_add_rb(&packet, 0, 12, 5, 70000, 9, 0xB2C38000, 6554);
    gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_APP, &packet);
    gst_rtcp_packet_app_set_ssrc(&packet, 0x12345678);
    gst_rtcp_packet_app_set_name(&packet, "qv01");
    // Reserves 4 words, 16 bytes, and has to come before the data pointer is fetched and filled.
    gst_rtcp_packet_app_set_data_length(&packet, 4);
    uint8_t* data = gst_rtcp_packet_app_get_data(&packet);
    for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(i);
    // Unmapping a writable RTCP buffer trims it to the bytes used, so the size is read after it.
    gst_rtcp_buffer_unmap(&rtcp);
    benchmark::DoNotOptimize(gst_buffer_get_size(buffer));
    gst_buffer_unref(buffer);
  }
  state.SetItemsProcessed(state.iterations());
}

// 100 arrivals into a feedback compound and back to sample times.
void BM_TransportFeedback100Ours(benchmark::State& state) {
  // Made once outside the loop; a pass times the encoding and the decoding together.
  const qvrtc::FeedbackMsg arrivals = Arrivals();
  for (auto _ : state) {
    auto out = qvrtc::create_rtcp_packet();
    qvrtc::RtcpFBPacket* fb = out->append_fb_packet();
    fb->set_fmt(qvrtc::RtcpFBPacket::kFmtTransportFeedback);
    fb->set_tcc_seq(arrivals);
    const int n = out->build();
    auto in = qvrtc::create_rtcp_packet(out->data(), static_cast<size_t>(n));
    // Refers into the parsed packet, so in must stay alive while msg is used.
    const qvrtc::FeedbackMsg& msg = in->first_fb_packet()->tcc_msg();
    // Checks in every pass that the round trip kept the 100 samples that Arrivals made.
    if (msg.packet_num != 100) abort();
    benchmark::DoNotOptimize(msg.samples.back().recv_time);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ParseSrAppOurs);
BENCHMARK(BM_ParseSrAppGst);
BENCHMARK(BM_ParseNackOurs);
BENCHMARK(BM_ParseNackGst);
BENCHMARK(BM_BuildSrAppOurs);
BENCHMARK(BM_BuildSrAppGst);
BENCHMARK(BM_TransportFeedback100Ours);

}  // namespace

int main(int argc, char** argv) {
  // GStreamer has to be initialised before CheckAgree creates its first buffer. The checks come
  // before the benchmarks, so no figures are printed for readers that disagree.
  gst_init(nullptr, nullptr);
  CheckAgree(SrApp());
  CheckAgree(Nack());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
