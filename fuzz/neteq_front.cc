// Insert and read scripts through the transport front end of one codec:
// packets of any payload type with sequence numbers and timestamps that
// jump both ways, duplicates, bytes from the input as payloads, delay
// settings. Every packet read is 10 ms at the codec's rate, numbered on by
// one.
#include <cstdint>
#include <cstdlib>

#include "libqvrtc/src/neteq/qvrtc_neteq.h"
#include "script_input.h"

using qvrtc::QVRtcNetEq;
using qvrtc::RtpPacket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptInput in(data, size);
  const uint8_t setup = in.take<uint8_t>();
  static const uint8_t kPayloadTypes[] = {105, 0, 8, 104, 13, 96, 120};
  qvutils::unique_ptr<QVRtcNetEq> front;
  size_t pcm_bytes;
  uint8_t own_type;
  switch (setup % 3) {
    case 0:
      front = QVRtcNetEq::CreateForOpus();
      pcm_bytes = 960;
      own_type = 105;
      break;
    case 1:
      front = QVRtcNetEq::CreateForG711();
      pcm_bytes = 160;
      own_type = (setup & 0x80) ? 8 : 0;
      break;
    default:
      front = QVRtcNetEq::CreateForAAC();
      pcm_bytes = 320;
      own_type = 104;
      break;
  }
  uint16_t seq = in.take<uint16_t>();
  uint32_t ts = in.take<uint32_t>();
  qvutils::shared_ptr<RtpPacket> last;
  bool read_before = false;
  uint16_t next_seq = 0;
  int ops = 0;
  while (!in.empty() && ++ops < 2000) {
    const uint8_t op = in.take<uint8_t>();
    switch (op % 8) {
      case 0:
      case 1:
      case 2: {
        // The stream's next packet, or one jumping by the script's steps.
        const uint8_t kind = in.take<uint8_t>();
        if (kind & 0x01) {
          seq = static_cast<uint16_t>(seq + in.take<int8_t>());
          ts += static_cast<uint32_t>(static_cast<int32_t>(in.take<int16_t>()) * 160);
        } else {
          ++seq;
          ts += static_cast<uint32_t>(pcm_bytes);  // 20 ms on
        }
        if (kind & 0x02) ts += in.take<uint32_t>();  // any jump, either way
        size_t len = in.take<uint8_t>();
        const uint8_t* payload = in.bytes(&len);
        qvutils::shared_ptr<RtpPacket> p(new RtpPacket());
        p->set_payloadtype((kind & 0x1C) ? own_type : kPayloadTypes[(kind >> 5) % 7]);
        p->set_seq(seq);
        p->set_timestamp(ts);
        p->set_ssrc(kind & 0x20 ? 1 : 2);
        p->set_marker(kind & 0x40);
        p->append(payload, len);
        front->insert_rtp(p);
        last = p;
        break;
      }
      case 3:
        if (last) front->insert_rtp(last);  // a duplicate
        break;
      case 4:
        front->set_target_delay(in.take<int16_t>());
        break;
      default: {
        const int reads = 1 + op / 8 % 8;
        for (int i = 0; i < reads; ++i) {
          auto out = front->read_as_rtp();
          if (!out) continue;
          if (out->payload_len() != pcm_bytes || out->payloadtype() != 11 || !out->marker())
            abort();
          if (read_before && out->seq() != next_seq) abort();
          next_seq = static_cast<uint16_t>(out->seq() + 1);
          read_before = true;
        }
        break;
      }
    }
  }
  return 0;
}
