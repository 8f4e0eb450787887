// A source channel with two standalone send channels under hostile caller
// input: video and audio RTP with any NAL and FU bytes, markers, sequence
// and timestamp jumps, aggregation packets of any shape, SEI strings of 0 to
// 2000 bytes, probe packets of any bytes and the probe started and stopped,
// video resets. Every packet that leaves must be at most 1500 bytes.
//
// Input: a list of operations, an opcode byte and its arguments each (see
// the switch below).
#include "libqvrtc/src/source_channel.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/send_channel.h"
#include "script_input.h"

namespace {

void Require(bool condition) {
  if (!condition) abort();
}

int CheckOutput(QvDataType type, const char* data, int length, void* user) {
  (void)type;
  (void)data;
  (void)user;
  Require(length > 0 && length <= 1500);
  return length;
}

qvutils::shared_ptr<qvrtc::RtpPacket> MakePacket(uint8_t pt, uint16_t seq, uint32_t ts, bool marker,
                                                 const uint8_t* payload, size_t len, bool audio) {
  std::vector<uint8_t> b(12 + len);
  b[0] = 0x80;
  b[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (pt & 0x7F));
  b[2] = static_cast<uint8_t>(seq >> 8);
  b[3] = static_cast<uint8_t>(seq);
  b[4] = static_cast<uint8_t>(ts >> 24);
  b[5] = static_cast<uint8_t>(ts >> 16);
  b[6] = static_cast<uint8_t>(ts >> 8);
  b[7] = static_cast<uint8_t>(ts);
  b[11] = 9;
  if (len != 0) memcpy(b.data() + 12, payload, len);
  return qvrtc::create_rtp_packet(b.data(), b.size(), audio);
}

void Run(const uint8_t* data, size_t size) {
  auto source = qvrtc::SourceChannel::create();
  source->set_channel_id(1);
  source->start();
  qvutils::shared_ptr<qvrtc::SendChannel> sends[2];
  for (int i = 0; i < 2; ++i) {
    sends[i] = qvrtc::SendChannel::create();
    sends[i]->set_channel_id(2 + i);
    sends[i]->set_output_callback(&CheckOutput, nullptr);
    sends[i]->start();
    source->attach_send_channel(sends[i]);
  }
  ScriptInput in(data, size);
  uint16_t seq = 0;
  uint32_t ts = 0;
  while (!in.empty()) {
    const uint8_t op = in.take<uint8_t>();
    switch (op % 8) {
      case 0:
      case 1: {  // a video packet: steps, flags, payload bytes
        seq = static_cast<uint16_t>(seq + in.take<int8_t>());
        const uint8_t ts_step = in.take<uint8_t>();
        ts += ts_step < 200 ? ts_step * 30u : 0x40000000u * (ts_step - 199);
        const uint8_t flags = in.take<uint8_t>();
        size_t len = in.take<uint8_t>();
        const uint8_t* payload = in.bytes(&len);
        source->video_packet_in(
            MakePacket(flags & 2 ? 97 : 96, seq, ts, flags & 1, payload, len, false));
        break;
      }
      case 2: {  // an audio packet
        const uint8_t pt = in.take<uint8_t>();
        size_t len = in.take<uint8_t>();
        const uint8_t* payload = in.bytes(&len);
        source->audio_packet_in(MakePacket(pt, 0, ts, false, payload, len, true));
        break;
      }
      case 3: {  // an SEI string of 0 to 2000 bytes
        const size_t n = in.take<uint16_t>() % 2001;
        std::string text(n, '\0');
        size_t got = n;
        const uint8_t* bytes = in.bytes(&got);
        if (got != 0) memcpy(text.data(), bytes, got);
        source->sei_data_in(text);
        break;
      }
      case 4: {  // probe packet bytes, whatever they are
        size_t len = in.take<uint8_t>() * 6u;
        const uint8_t* bytes = in.bytes(&len);
        std::vector<uint8_t> copy(bytes, bytes + len);
        source->probe_data_in(copy.data(), static_cast<int>(copy.size()));
        break;
      }
      case 5:
        if (in.take<uint8_t>() & 1) {
          source->start_probe(in.take<uint16_t>());
        } else {
          source->stop_probe();
        }
        break;
      case 6:
        source->reset_video();
        break;
      default:
        source->set_bitrate(in.take<uint16_t>());
        break;
    }
  }
  for (auto& send : sends) {
    send->end();
    send->destroy();
  }
  source->end();
  source->destroy();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Per-packet lines would only slow the run down.
  static const bool quiet = (qvutils::singleton<qvrtc::QvLog>::instance()->set_log_level(0), true);
  (void)quiet;
  qvrtc::main_loop()->wait(qvutils::Function([data, size] { Run(data, size); }));
  return 0;
}
