/*
 * Switches FEC on and off by jitter and feeds outgoing media packets to a FlexfecSender, handing
 * each finished FEC packet to the output callback. CheckEnable and SetConfig both change the
 * stored parameters and push them to the current sender. The stored copy also carries them over
 * when a new media SSRC makes input_packet replace that sender.
 */
#include "libqvrtc/src/flex_fec_sender.h"

#include <algorithm>

#include "libqvrtc/src/qv_log.h"

namespace qvrtc {
namespace {

// FEC streams carry payload type 0; the channel's data type tells them apart.
constexpr int kFecPayloadType = 0;

}  // namespace

FlexFecSender::FlexFecSender() : flexfec_sender_(new FlexfecSender(kFecPayloadType, 1, 0)) {}

FlexFecSender::~FlexFecSender() = default;

void FlexFecSender::SetConfig(QvrtcFecConfig config) {
  params_.fec_mask_type = config.random_mask == 0 ? kFecMaskBursty : kFecMaskRandom;
  // 100 % gives 254: the product is just under 255. Higher percentages mean
  // the same as 100.
  const uint32_t percent = std::min<uint32_t>(config.fec_rate_percent, 100);
  params_.fec_rate = static_cast<int>(percent * 2.55);
  // Capped at the largest int so that the cast cannot turn a huge count negative.
  params_.max_fec_frames = static_cast<int>(std::min<uint32_t>(config.max_fec_frames, 0x7FFFFFFF));
  flexfec_sender_->SetFecParameters(params_);
  jitter_threshold_ = config.jitter_threshold;
  auto_fec_rate_ = (config.auto_fec_rate & 0xFF) != 0;
}

void FlexFecSender::SetOutputCallback(const qvutils::Function& callback) { output_ = callback; }

bool FlexFecSender::CheckEnable(uint32_t jitter, uint8_t fraction_lost,
                                const qvutils::shared_ptr<RtpPacket>& packet) {
  const bool was_enabled = enabled_;
  // State and rate change only at a frame's last packet, so a frame is not split between two
  // settings.
  if (!packet || !packet->marker()) return was_enabled;
  if (auto_fec_rate_) {
    params_.fec_rate = fraction_lost;
    flexfec_sender_->SetFecParameters(params_);
  }
  if (enabled_ && jitter < jitter_threshold_) {
    enabled_ = false;
  } else if (!enabled_ && jitter >= jitter_threshold_) {
    enabled_ = true;
  }
  if (enabled_ != was_enabled) {
    QVRTC_LOG(2, "fec sender change enable state to %d, fec_rate to %d", enabled_ ? 1 : 0,
              params_.fec_rate);
  }
  // The old state is returned so that the marker packet is still treated like the rest of its
  // frame.
  return was_enabled;
}

int FlexFecSender::input_packet(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (!output_) return kNoOutput;
  if (params_.fec_rate == 0) return kNoRate;
  // A null packet is reported as kTooLong too.
  if (!packet || packet->len() > kMaxMediaPacketSize) return kTooLong;

  if (packet->ssrc() != media_ssrc_) {
    media_ssrc_ = packet->ssrc();
    QVRTC_LOG(3, "reset flex sender with media ssrc: %lu\n",
              static_cast<unsigned long>(media_ssrc_));
    flexfec_sender_.reset(new FlexfecSender(kFecPayloadType, media_ssrc_ + 1, media_ssrc_));
    // The new sender knows nothing of the earlier SetFecParameters calls, so the current rate,
    // mask type and frame limit are applied again.
    flexfec_sender_->SetFecParameters(params_);
  }

  // Padding counts as payload here, so it is protected along with the media bytes.
  flexfec_sender_->AddRtpPacketAndGenerateFec(
      packet->data(), packet->payload_len() + packet->padding_len(), packet->headers_len());
  if (flexfec_sender_->FecAvailable()) {
    // The callback may call back into this object; it sees a finished group.
    const qvutils::Function output = output_;
    for (const auto& fec_packet : flexfec_sender_->GetFecPackets()) {
      fec_packet->copy(packet);
      output(fec_packet);
    }
  }
  return kOk;
}

}  // namespace qvrtc
