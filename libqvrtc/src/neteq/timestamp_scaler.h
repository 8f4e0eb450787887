// Converts between RTP timestamps and the internal sample clock, for codecs
// whose RTP clock rate differs from their sample rate.
#ifndef QV_NETEQ_TIMESTAMP_SCALER_H_
#define QV_NETEQ_TIMESTAMP_SCALER_H_

#include <cstdint>

#include "libqvrtc/src/neteq/packet.h"

namespace qvrtc_webrtc {

class DecoderDatabase;

class TimestampScaler {
 public:
  explicit TimestampScaler(const DecoderDatabase& decoder_database);
  virtual ~TimestampScaler();
  TimestampScaler(const TimestampScaler&) = delete;
  TimestampScaler& operator=(const TimestampScaler&) = delete;

  // The next scaled packet re-anchors both references.
  virtual void Reset();
  virtual void ToInternal(Packet* packet);
  virtual void ToInternal(PacketList* packet_list);
  virtual uint32_t ToInternal(uint32_t external_timestamp, uint8_t rtp_payload_type);
  virtual uint32_t ToExternal(uint32_t internal_timestamp) const;

 private:
  bool first_packet_received_ = false;
  int numerator_ = 1;
  int denominator_ = 1;
  uint32_t external_ref_ = 0;
  uint32_t internal_ref_ = 0;
  const DecoderDatabase& decoder_database_;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_TIMESTAMP_SCALER_H_
