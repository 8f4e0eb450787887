// The audio payload types of the transport: G.711 mu-law 0 and A-law 8 (8 kHz),
// AAC 104 (16 kHz), Opus 105 (48 kHz), and the types their retransmissions
// travel under: 108, 109, 106 and 107.
#ifndef LIBQVRTC_SRC_AUDIO_PAYLOAD_H_
#define LIBQVRTC_SRC_AUDIO_PAYLOAD_H_

#include <stdint.h>

namespace qvrtc {

// RTP ticks per millisecond of an audio payload type (retransmission types
// included); 0 for any other type.
inline uint32_t audio_clock_of(uint8_t payload_type) {
  switch (payload_type) {
    case 0:
    case 8:
    case 108:
    case 109:
      return 8;
    case 104:
    case 106:
      return 16;
    case 105:
    case 107:
      return 48;
    default:
      return 0;
  }
}

// The type a retransmission travels under; other types unchanged.
inline uint8_t audio_resend_payload_type(uint8_t payload_type) {
  switch (payload_type) {
    case 0:
      return 108;
    case 8:
      return 109;
    case 104:
      return 106;
    case 105:
      return 107;
    default:
      return payload_type;
  }
}

// A retransmission type back to its stream's type; other types unchanged.
inline uint8_t audio_stream_payload_type(uint8_t payload_type) {
  switch (payload_type) {
    case 108:
      return 0;
    case 109:
      return 8;
    case 106:
      return 104;
    case 107:
      return 105;
    default:
      return payload_type;
  }
}

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_AUDIO_PAYLOAD_H_
