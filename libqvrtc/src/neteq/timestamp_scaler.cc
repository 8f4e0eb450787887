/*
 * Maps RTP timestamps onto a clock running at the decoder's sample rate, and back. Each scaled
 * timestamp moves a pair of references, one per clock, by the distance from the previous one, so
 * ToInternal must see packets in processing order. ToExternal applies the inverse ratio from the
 * same pair without moving it.
 */
#include "libqvrtc/src/neteq/timestamp_scaler.h"

#include "libqvrtc/src/neteq/decoder_database.h"

namespace qvrtc_webrtc {

namespace {

// a x b / c truncated toward zero, without overflow for any int operands.
int64_t ScaleDifference(int64_t a, int b, int c) {
  return static_cast<int64_t>(static_cast<__int128>(a) * b / c);
}

}  // namespace

TimestampScaler::TimestampScaler(const DecoderDatabase& decoder_database)
    : decoder_database_(decoder_database) {}

TimestampScaler::~TimestampScaler() = default;

// The ratio survives, so comfort noise or DTMF arriving first is still scaled by it.
void TimestampScaler::Reset() { first_packet_received_ = false; }

void TimestampScaler::ToInternal(Packet* packet) {
  if (!packet) return;
  packet->timestamp = ToInternal(packet->timestamp, packet->payload_type);
}

void TimestampScaler::ToInternal(PacketList* packet_list) {
  for (Packet& packet : *packet_list) ToInternal(&packet);
}

uint32_t TimestampScaler::ToInternal(uint32_t external_timestamp, uint8_t rtp_payload_type) {
  const DecoderDatabase::DecoderInfo* info = decoder_database_.GetDecoderInfo(rtp_payload_type);
  if (!info) return external_timestamp;
  if (!(info->IsComfortNoise() || info->IsDtmf())) {
    // Comfort noise and DTMF keep the ratio of the packets before them.
    numerator_ = info->SampleRateHz();
    const int clockrate = info->GetFormat().clockrate_hz;
    denominator_ = clockrate != 0 ? clockrate : numerator_;
  }
  // With equal rates the references stay untouched.
  if (numerator_ == denominator_ || denominator_ == 0) return external_timestamp;

  if (!first_packet_received_) {
    external_ref_ = external_timestamp;
    internal_ref_ = external_timestamp;
    first_packet_received_ = true;
  }
  const int64_t external_diff = int64_t{external_timestamp} - external_ref_;
  external_ref_ = external_timestamp;
  // A 16000 Hz decoder on an 8000 Hz RTP clock turns a step of 160 into 320. A late packet gives a
  // negative step; the unsigned cast makes the addition move backwards modulo 2^32.
  internal_ref_ += static_cast<uint32_t>(ScaleDifference(external_diff, numerator_, denominator_));
  return internal_ref_;
}

uint32_t TimestampScaler::ToExternal(uint32_t internal_timestamp) const {
  // The zero test also guards the division, where the numerator is now the divisor.
  if (!first_packet_received_ || numerator_ == denominator_ || numerator_ == 0) {
    return internal_timestamp;
  }
  const int64_t internal_diff = int64_t{internal_timestamp} - internal_ref_;
  return external_ref_ +
         static_cast<uint32_t>(ScaleDifference(internal_diff, denominator_, numerator_));
}

}  // namespace qvrtc_webrtc
