/*
 * Wraps one jitter buffer for the transport. A factory method fixes the output rate and registers
 * the payload types, insert_rtp translates received packets into the jitter buffer's header form,
 * and read_as_rtp packs each decoded block into a fresh PCM packet. Timestamp offset and sequence
 * number carry over between reads, so that the output forms one continuous stream.
 */
#include "libqvrtc/src/neteq/qvrtc_neteq.h"

#include <utility>

#include "libqvrtc/src/neteq/api/audio_codecs/builtin_audio_decoder_factory.h"
#include "libqvrtc/src/neteq/audio_frame.h"
#include "libqvrtc/src/neteq/rtp_header.h"
#include "libqvrtc/src/rtp_time.h"

namespace qvrtc {

namespace {

struct Registration {
  int payload_type;
  const char* name;
  int clockrate_hz;
  size_t channels;
};

// Payload types are registered before the wrapper is handed out, so the first packet already finds
// its decoder.
qvutils::unique_ptr<QVRtcNetEq> Create(int sample_rate_hz,
                                       std::initializer_list<Registration> registrations) {
  qvrtc_webrtc::NetEq::Config config;
  config.sample_rate_hz = sample_rate_hz;
  // The factory lives on in the jitter buffer's decoder database.
  auto neteq =
      qvrtc_webrtc::NetEq::Create(config, qvrtc_webrtc::CreateBuiltinAudioDecoderFactory());
  for (const Registration& r : registrations) {
    neteq->RegisterPayloadType(r.payload_type,
                               qvrtc_webrtc::SdpAudioFormat(r.name, r.clockrate_hz, r.channels));
  }
  return qvutils::unique_ptr<QVRtcNetEq>(new QVRtcNetEq(std::move(neteq)));
}

}  // namespace

qvutils::unique_ptr<QVRtcNetEq> QVRtcNetEq::CreateForOpus() {
  // Registered as the SDP has it; the decoder itself is mono.
  return Create(48000, {{105, "opus", 48000, 2}});
}

qvutils::unique_ptr<QVRtcNetEq> QVRtcNetEq::CreateForG711() {
  // Both run at 8000 Hz, so one instance serves either, but a switch from 0 to 8 is a codec change
  // to PacketBuffer::InsertPacketList and flushes what is buffered.
  return Create(8000, {{0, "PCMU", 8000, 1}, {8, "PCMA", 8000, 1}});
}

qvutils::unique_ptr<QVRtcNetEq> QVRtcNetEq::CreateForAAC() {
  return Create(16000, {{104, "AAC", 16000, 1}});
}

QVRtcNetEq::QVRtcNetEq(std::unique_ptr<qvrtc_webrtc::NetEq> neteq) : neteq_(std::move(neteq)) {}

QVRtcNetEq::~QVRtcNetEq() = default;

void QVRtcNetEq::insert_rtp(qvutils::shared_ptr<RtpPacket> packet) {
  // A wrapper built around a null jitter buffer stays usable: this, reading and setting the delay
  // then do nothing.
  if (!packet || !neteq_) return;
  qvrtc_webrtc::RTPHeader header;
  header.markerBit = packet->marker();
  header.payloadType = packet->payloadtype();
  header.sequenceNumber = packet->seq();
  header.timestamp = packet->timestamp();
  header.ssrc = packet->ssrc();
  const auto payload = packet->payload();
  // Only the decoders' arrival notice sees the receive time.
  const uint32_t receive_time = RtpTime::get_curtick() & 0x3FFFFFF;
  // ArrayView does not own the bytes; they have to stay in place until the call returns.
  neteq_->InsertPacket(header, qvrtc_rtc::ArrayView<const uint8_t>(payload.data(), payload.size()),
                       receive_time);
}

qvutils::shared_ptr<RtpPacket> QVRtcNetEq::read_as_rtp() {
  qvutils::shared_ptr<RtpPacket> result;
  if (!neteq_) return result;
  bool muted = false;
  // A failed read returns before the sequence number advances, so it leaves no gap in the output
  // numbering.
  if (neteq_->GetAudio(&frame_, &muted) != 0) return result;

  // A stream whose first timestamps have the top bit set starts at 0.
  if (static_cast<int32_t>(frame_.timestamp_) < 0 && timestamp_offset_ == 0) {
    // For a first timestamp of 0x80000010 the offset is 0x7FFFFFF0, and their sum wraps to 0. Once
    // nonzero the offset stays, so a frame 480 later comes out as 480.
    timestamp_offset_ = static_cast<int32_t>(0u - frame_.timestamp_);
  }
  const uint32_t samples =
      static_cast<uint32_t>(frame_.samples_per_channel_ * frame_.num_channels_);

  result = make_rtp_packet();
  result->set_padding(0);
  result->set_marker(true);
  result->set_payloadtype(kPcmPayloadType);
  result->set_timestamp(frame_.timestamp_ + static_cast<uint32_t>(timestamp_offset_));
  // Wraps from 65535 to 0, as RTP sequence numbers do.
  result->set_seq(sequence_number_++);
  // Muted frames read as the shared block of zeros: still a full 10 ms.
  result->append(frame_.data(), samples * sizeof(int16_t));
  return result;
}

bool QVRtcNetEq::set_target_delay(int ms) {
  if (!neteq_) return false;
  const float x = static_cast<float>(ms);
  // Fractions are cut off: 55 ms gives a base minimum of 49, a minimum of 55 and a maximum of 66.
  neteq_->SetBaseMinimumDelayMs(static_cast<int>(x * 0.9f));
  neteq_->SetMinimumDelay(ms);
  neteq_->SetMaximumDelay(static_cast<int>(x * 1.2f));
  return false;
}

}  // namespace qvrtc
