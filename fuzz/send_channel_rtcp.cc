// A standalone send channel with its source channel under hostile RTCP:
// reports, NACK storms, picture-loss requests, transport-wide feedback and
// raw compounds from the input, between video and audio packets, with the
// tick moved by the input. Every packet out must be at most 1500 bytes, no
// stored packet may be resent more than the cap allows, and the pacer's
// video queue must stay within its bound.
//
// Input: a list of operations, an opcode byte and its arguments each (see
// the switch below).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/rtcp_compound_packet.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/src/send_channel.h"
#include "libqvrtc/src/source_channel.h"
#include "script_input.h"

namespace {

using qvrtc::RtpPacket;

void Require(bool condition) {
  if (!condition) abort();
}

// What left the send channel, checked as it goes.
struct Wire {
  std::map<uint32_t, int> resent;  // (ssrc-free) key: data type << 16 | seq
  static int on_output(QvDataType type, const char* data, int length, void* user) {
    auto* self = static_cast<Wire*>(user);
    Require(length > 0 && length <= 1500);
    if (type == QV_DATA_VIDEO_RTX && length >= 4) {
      const uint32_t seq = (static_cast<uint8_t>(data[2]) << 8) | static_cast<uint8_t>(data[3]);
      Require(++self->resent[seq] <= qvrtc::SendChannel::kMaxRetransmissions);
    }
    return length;
  }
};

qvutils::shared_ptr<RtpPacket> MakePacket(uint8_t pt, uint16_t seq, uint32_t ts, bool marker,
                                          const uint8_t* head, size_t head_len, size_t size,
                                          bool audio) {
  std::vector<uint8_t> b(12 + size, 0x5A);
  b[0] = 0x80;
  b[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (pt & 0x7F));
  b[2] = static_cast<uint8_t>(seq >> 8);
  b[3] = static_cast<uint8_t>(seq);
  b[4] = static_cast<uint8_t>(ts >> 24);
  b[5] = static_cast<uint8_t>(ts >> 16);
  b[6] = static_cast<uint8_t>(ts >> 8);
  b[7] = static_cast<uint8_t>(ts);
  b[11] = 7;
  memcpy(b.data() + 12, head, std::min(head_len, size));
  return qvrtc::create_rtp_packet(b.data(), b.size(), audio);
}

void Run(const uint8_t* data, size_t size) {
  static qvrtc::ManualClock tick(qvrtc::Timestamp(int64_t{100000} * 1000000));
  qvrtc::RtpTime::set_tick_clock(&tick);
  Wire wire;
  auto source = qvrtc::SourceChannel::create();
  auto send = qvrtc::SendChannel::create();
  source->set_channel_id(1);
  send->set_channel_id(2);
  send->set_output_callback(&Wire::on_output, &wire);
  send->enable_audio_fec();
  send->enable_video_fec();
  send->start();
  source->start();
  source->attach_send_channel(send);

  ScriptInput in(data, size);
  uint16_t vseq = 0, aseq = 0;
  uint32_t vts = 0;
  size_t high = 0;  // the highest queue limit the run has seen
  while (!in.empty()) {
    high = std::max(high, send->pacer().queue_limit_bytes());
    const uint8_t op = in.take<uint8_t>();
    switch (op % 9) {
      case 0: {  // a video packet: NAL and FU bytes, marker, size, timestamp step
        const uint8_t head[2] = {in.take<uint8_t>(), in.take<uint8_t>()};
        const uint8_t flags = in.take<uint8_t>();
        const size_t len = 2 + in.take<uint8_t>() * 5;
        if (flags & 2) vts += 3000;
        source->video_packet_in(MakePacket(96, vseq++, vts, flags & 1, head, 2, len, false));
        break;
      }
      case 1: {  // an audio packet of a payload type
        const uint8_t pt = in.take<uint8_t>() % 4;
        const uint8_t types[4] = {0, 8, 104, 105};
        const uint8_t head[1] = {0};
        source->audio_packet_in(MakePacket(types[pt], aseq, 160u * aseq, true, head, 1, 160, true));
        ++aseq;
        break;
      }
      case 2:
      case 3: {  // a raw compound, video or audio
        size_t len = in.take<uint8_t>() * 4u;
        const uint8_t* bytes = in.bytes(&len);
        auto rtcp = qvrtc::create_rtcp_packet(bytes, len);
        if (op % 9 == 2) {
          send->recv_recv_rtcp(rtcp);
        } else {
          send->recv_recv_audio_rtcp(rtcp);
        }
        break;
      }
      case 4: {  // a NACK storm: many numbers, near the sent ones or far off
        const uint8_t count = in.take<uint8_t>();
        const int16_t from = in.take<int16_t>();
        std::vector<uint16_t> seqs;
        for (int i = 0; i < count; ++i) {
          seqs.push_back(
              static_cast<uint16_t>(qvrtc::SourceChannel::kFirstVideoSeq + from + i % 7));
        }
        auto rtcp = qvrtc::create_rtcp_packet();
        qvrtc::RtcpFBPacket* fb = rtcp->append_fb_packet();
        fb->set_fmt(qvrtc::RtcpFBPacket::kFmtNack);
        fb->set_nack_seq(seqs);
        if (count & 1) rtcp->append_pli_packet();
        const bool audio = count & 2;
        // Through the wire format, as the registry would.
        if (rtcp->build() > 0) {
          auto parsed = qvrtc::create_rtcp_packet(rtcp->data(), rtcp->len());
          audio ? send->recv_recv_audio_rtcp(parsed) : send->recv_recv_rtcp(parsed);
        }
        break;
      }
      case 5: {  // a report with a fraction lost and a jitter
        auto rtcp = qvrtc::create_rtcp_packet();
        qvrtc::RtcpSRPacket* sr = rtcp->append_sr_packet();
        sr->set_fraction_lost(in.take<uint8_t>());
        sr->set_jitter(in.take<uint16_t>());
        sr->set_lsr(in.take<uint32_t>());
        send->recv_recv_rtcp(rtcp);
        break;
      }
      case 6:  // time moves on
        tick.advance_ms(in.take<uint8_t>());
        break;
      case 7: {  // the rate side
        const uint16_t kbps = in.take<uint16_t>();
        switch (kbps % 4) {
          case 0:
            send->set_bitrate(kbps);
            break;
          case 1:
            send->send_abr_callback(kbps);
            break;
          case 2:
            send->set_overuse(kbps & 4);
            break;
          default:
            send->reset_video();
            break;
        }
        break;
      }
      default:
        send->subscribe(static_cast<QvrtcSUBS>(in.take<uint8_t>() % 5));
        break;
    }
    // The queue is cut to the limit as video packets come; a lower rate
    // lowers the limit for the next one, so what was queued under a higher
    // limit stays until then.
    const qvrtc::SendPacer& pacer = send->pacer();
    Require(pacer.video_queue_bytes() <= std::max<size_t>({high, pacer.queue_limit_bytes(), 1500}));
  }
  send->end();
  send->destroy();
  source->destroy();
  qvrtc::RtpTime::set_tick_clock(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Per-packet lines would only slow the run down.
  static const bool quiet = (qvutils::singleton<qvrtc::QvLog>::instance()->set_log_level(0), true);
  (void)quiet;
  // The channels live on the runtime loop; the run is one step there.
  qvrtc::main_loop()->wait(qvutils::Function([data, size] { Run(data, size); }));
  return 0;
}
