// The jitter buffer's unit of received audio and its order.
#ifndef QV_NETEQ_PACKET_H_
#define QV_NETEQ_PACKET_H_

#include <cstdint>
#include <list>
#include <memory>

#include "libqvrtc/src/neteq/api/audio_codecs/audio_decoder.h"
#include "libqvrtc/src/neteq/rtc_base/buffer.h"
#include "libqvrtc/src/neteq/tick_timer.h"

namespace qvrtc_webrtc {

struct Packet {
  // Rank among packets of one timestamp; (0, 0) is the highest.
  struct Priority {
    Priority() : codec_level(0), red_level(0) {}
    Priority(int codec_level, int red_level) : codec_level(codec_level), red_level(red_level) {
      CheckInvariant();
    }

    int codec_level;
    int red_level;  // 0 for the primary block, n for the block n places before it

    // Both levels are never negative; nothing enforces it.
    void CheckInvariant() const {}

    bool operator<(const Priority& b) const {
      CheckInvariant();
      b.CheckInvariant();
      if (codec_level == b.codec_level) return red_level < b.red_level;
      return codec_level < b.codec_level;
    }
    bool operator==(const Priority& b) const {
      CheckInvariant();
      b.CheckInvariant();
      return codec_level == b.codec_level && red_level == b.red_level;
    }
    bool operator!=(const Priority& b) const { return !(*this == b); }
  };

  Packet();
  Packet(Packet&& b) noexcept;
  Packet& operator=(Packet&& b) noexcept;
  ~Packet();
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  // Whether this packet comes before `rhs`: by timestamp, then sequence
  // number (both modulo their range), then priority. Packets half the range
  // apart are unordered.
  bool operator<(const Packet& rhs) const;
  bool operator>=(const Packet& rhs) const { return !(*this < rhs); }

  bool empty() const { return !frame && payload.empty(); }

  uint32_t timestamp = 0;
  uint16_t sequence_number = 0;
  uint8_t payload_type = 0;
  qvrtc_rtc::Buffer payload;
  Priority priority;
  std::unique_ptr<TickTimer::Stopwatch> waiting_time;
  std::unique_ptr<AudioDecoder::EncodedAudioFrame> frame;
};

using PacketList = std::list<Packet>;

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_PACKET_H_
