// What a peer can send into the transport groups: RTP datagrams (with or
// without transport-wide numbers and other extensions) into a receive group
// that records arrivals and builds feedback from them, and RTCP (transport-
// wide feedback among it) into a send group that paces, numbers and matches.
// The input is a script of operations (first byte of each). Whatever
// arrives, nothing crashes, overflows or reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/src/gcc/recv_congestion_controller.h"
#include "libqvrtc/src/gcc/sender_congestion_controller.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/rtcp_compound_packet.h"
#include "libqvrtc/src/rtp_packet.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/src/send_channel.h"
#include "qvrtc.h"
#include "script_input.h"

namespace {

using namespace qvrtc;

void Require(bool condition) {
  if (!condition) abort();
}

void drop_log(const char*) {}
int drop_output(QvDataType, const char*, int length, void*) { return length; }

constexpr QvDataType kMediaTypes[] = {QV_DATA_VIDEO_RTP, QV_DATA_VIDEO_RTX, QV_DATA_AUDIO_RTP,
                                      QV_DATA_VIDEO_FLEXFEC, QV_DATA_AUDIO_FLEXFEC};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The runtime loop's clock never moves: no timer fires on its own, and the
  // script drives everything from this thread. The loop thread lives to the
  // end of the process, so its clock is never destroyed either.
  static ManualClock* const frozen = new ManualClock(Timestamp(int64_t{1} << 40));
  static const bool init = [] {
    qvrtc_set_log_callback(&drop_log);
    EventLoop* loop = main_loop();
    loop->wait(qvutils::Function([loop] { loop->set_clock(frozen); }));
    return true;
  }();
  (void)init;
  ManualClock tick(Timestamp(int64_t{5000} * 1000));
  RtpTime::set_tick_clock(&tick);

  auto recv = RecvCongestionController::create(1);
  recv->set_cc_id(1);
  auto send = SenderCongestionController::create(1);
  send->set_cc_id(2);
  auto channel = SendChannel::create();
  channel->set_channel_id(3);
  channel->set_output_callback(&drop_output, nullptr);
  send->insert_send_channel(channel, 0);
  send->set_bitrates(3, 1000);

  ScriptInput in(data, size);
  uint16_t seq = 0;
  while (!in.empty()) {
    const uint8_t op = in.take<uint8_t>();
    switch (op % 6) {
      case 0: {  // an RTP datagram reaches the receive group
        const QvDataType type = kMediaTypes[in.take<uint8_t>() % 5];
        size_t len = in.take<uint16_t>() % 1600;
        const uint8_t* bytes = in.bytes(&len);
        auto packet = create_rtp_packet(bytes, len, type == QV_DATA_AUDIO_RTP);
        if (!packet) break;
        packet->set_qv_type(type);
        auto out = recv->on_recv_packet(packet);
        Require(static_cast<bool>(out));
        Require(out.get() == packet.get() || !out->has_extension());
        break;
      }
      case 1:  // the receive group's heartbeat builds a feedback
        recv->heartbeat();
        break;
      case 2: {  // RTCP from the peer reaches the send group
        size_t len = in.take<uint16_t>() % 1600;
        const uint8_t* bytes = in.bytes(&len);
        auto rtcp = create_rtcp_packet(bytes, len);
        if (!rtcp) break;
        for (const RtcpFBPacket& fb : rtcp->fb_packets()) {
          if (fb.get_fmt() != RtcpFBPacket::kFmtTransportFeedback) continue;
          FeedbackMsg msg = fb.tcc_msg();
          msg.rtt_ms = in.take<uint8_t>();
          msg.rtcp_fraction_lost = in.take<uint8_t>();
          send->on_feedback(msg);
        }
        if (const RtcpSRPacket* sr = rtcp->first_sr_packet()) {
          FeedbackMsg report;
          report.kinds = FeedbackMsg::kReceiverReport;
          report.rtt_ms = in.take<uint16_t>();
          report.rtcp_fraction_lost = in.take<uint8_t>();
          report.packet_num = static_cast<int32_t>(sr->get_sender_packet_count());
          send->on_feedback(report);
        }
        break;
      }
      case 3: {  // the channel sends a packet of some kind and size
        const QvDataType type = kMediaTypes[in.take<uint8_t>() % 5];
        auto packet = qvrtc::make_rtp_packet(in.take<uint16_t>() % 1489);
        packet->set_seq(seq++);
        packet->set_qv_type(type);
        packet->set_channel_id(3);
        packet->set_audio_level(in.take<uint8_t>() % 128);
        packet->set_video_rotate((in.take<uint8_t>() % 4) * 90);
        send->on_send_packet(packet);
        break;
      }
      case 4:  // time passes: pacer ticks and the heartbeat
        tick.advance_ms(in.take<uint8_t>() % 64);
        send->pacer_interval();
        send->heartbeat();
        break;
      case 5:  // the caller changes the channel's target
        send->set_bitrates(3, in.take<int16_t>());
        break;
    }
    Require(send->rtt_ms() >= 0);
    Require(send->total_target_bps() >= 0);
  }

  send->destroy();
  recv->destroy();
  channel->destroy();
  RtpTime::set_tick_clock(nullptr);
  return 0;
}
