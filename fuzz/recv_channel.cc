// A receive channel under hostile input: every entry type with any bytes,
// SEI units shorter than their header and declared size, FlexFEC, RTCP,
// resets, NACK and report steps, and play and relay channels attached and
// destroyed mid-stream. Nothing may crash or read outside a buffer (ASan).
//
// Input: a script of steps: an operation byte, a length byte, then that many
// bytes. Operations (modulo 16): 0-10 the entries of the data types 0 to 10
// (8 and 9 land on the video entry as retransmissions), 11 a video SEI unit
// of the step's bytes behind NAL header 6, 12 attach a play or (odd first
// byte) a relay channel, 13 destroy the oldest live attached channel,
// 14 reset video or (odd first byte) audio, 15 a clock step of the first
// byte in ms, then the NACK step and, every eighth time, the report step.
#include "libqvrtc/src/recv_channel.h"

#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/src/play_channel.h"
#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/rtcp_compound_packet.h"
#include "libqvrtc/src/rtp_packet.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/src/send_channel.h"
#include "qvrtc.h"
#include "qvutils/callback.h"
#include "script_input.h"

namespace {

using qvrtc::RecvChannel;
using PacketPtr = qvutils::shared_ptr<qvrtc::RtpPacket>;

int sink(QvDataType type, const char* data, int length, void* user) {
  (void)type;
  (void)data;
  (void)user;
  return length;
}

void on_event(QvrtcChannelEvent event, void* value, void* user) {
  (void)user;
  if (event != QVRTC_EVENT_SEI_DATA) return;
  const auto* sei = static_cast<const QvrtcSeiData*>(value);
  // Every byte the event names must be readable.
  volatile char sum = 0;
  for (int i = 0; i < sei->length; ++i) sum = static_cast<char>(sum + sei->data[i]);
  if (sei->length < 0) abort();
}

PacketPtr rtp(const uint8_t* data, size_t len, bool audio) {
  return qvrtc::create_rtp_packet(data, len, audio);
}

void run(ScriptInput& in, qvrtc::ManualClock& clock) {
  qvutils::shared_ptr<RecvChannel> recv = RecvChannel::create();
  recv->set_output_callback(&sink, nullptr);
  recv->set_event_callback(&on_event, nullptr);
  recv->enable_audio_fec();
  recv->enable_video_fec();
  recv->start();
  std::vector<qvutils::shared_ptr<qvrtc::QosChannel>> attached;
  uint16_t sei_seq = 0;
  int steps = 0;
  while (!in.empty()) {
    const uint8_t op = in.take<uint8_t>() % 16;
    size_t len = in.take<uint8_t>();
    const uint8_t* bytes = in.bytes(&len);
    const uint8_t first = len > 0 ? bytes[0] : 0;
    switch (op) {
      case QV_DATA_VIDEO_RTP:
      case QV_DATA_TRANSPARENT:
        recv->recv_send_video_rtp(rtp(bytes, len, false));
        break;
      case QV_DATA_VIDEO_RTX:
      case QV_DATA_SEI:
        recv->recv_retrans_send_video_rtp(rtp(bytes, len, false));
        break;
      case QV_DATA_AUDIO_RTP:
        recv->recv_send_audio_rtp(rtp(bytes, len, true));
        break;
      case QV_DATA_PRIVATE:
        recv->recv_send_private_rtp(std::string(bytes, bytes + len));
        break;
      case QV_DATA_RTCP:
        recv->recv_send_rtcp(qvrtc::create_rtcp_packet(bytes, len));
        break;
      case QV_DATA_AUDIO_RTCP:
        recv->recv_send_audio_rtcp(qvrtc::create_rtcp_packet(bytes, len));
        break;
      case QV_DATA_VIDEO_FLEXFEC:
        recv->recv_send_video_flexfec(rtp(bytes, len, false));
        break;
      case QV_DATA_AUDIO_FLEXFEC:
        recv->recv_send_audio_flexfec(rtp(bytes, len, true));
        break;
      case QV_DATA_CONTROL:
        recv->control_data_in(std::string(bytes, bytes + len));
        break;
      case 11: {
        auto packet = qvrtc::make_rtp_packet();
        packet->set_payloadtype(96);
        packet->set_seq(sei_seq++);
        packet->set_timestamp(sei_seq * 3000u);
        const uint8_t header = 0x06;
        packet->append(&header, 1);
        if (len > 0) packet->append(bytes, len);
        packet->video_codec(QV_VIDEO_CODEC_H264);
        recv->recv_send_video_rtp(packet);
        break;
      }
      case 12:
        if (first & 1) {
          qvutils::shared_ptr<qvrtc::SendChannel> send = qvrtc::SendChannel::create();
          send->set_output_callback(&sink, nullptr);
          send->start();
          recv->attach_send_channel(send);
          attached.push_back(send);
        } else {
          qvutils::shared_ptr<qvrtc::PlayChannel> play = qvrtc::PlayChannel::create();
          play->set_output_callback(&sink, nullptr);
          play->start();
          recv->attach_play_channel(play);
          attached.push_back(play);
        }
        break;
      case 13:
        for (const auto& channel : attached) {
          if (channel->destroyed()) continue;
          channel->destroy();
          break;
        }
        break;
      case 14:
        if (first & 1) {
          recv->reset_audio();
        } else {
          recv->reset_video();
        }
        break;
      default:
        clock.advance_ms(first);
        recv->retranse();
        if (++steps % 8 == 0) recv->sr_interval();
        break;
    }
  }
  recv->destroy();
  recv->end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    qvutils::singleton<qvrtc::QvLog>::instance()->set_log_level(0);
    return true;
  }();
  (void)once;
  qvrtc::ManualClock clock;
  qvrtc::RtpTime::set_tick_clock(&clock);
  ScriptInput in(data, size);
  // On the loop thread, as the channel always runs, in one step: its own
  // timers cannot come in between.
  qvrtc::main_loop()->wait(qvutils::Function([&] { run(in, clock); }));
  qvrtc::main_loop()->wait(qvutils::Function([] {}));
  qvrtc::RtpTime::set_tick_clock(nullptr);
  return 0;
}
