/*
 * Copies outgoing RTP packets into a group and decides at each marker whether to encode FEC over
 * them. A group closes at its frame limit, or sooner when rounding overhead is low and enough
 * packets are held. Media packets, frame count and FEC output are cleared together by ResetState,
 * so the output must be taken first.
 */
#include "libqvrtc/src/ulpfec_generator.h"

#include <string.h>

namespace qvrtc {

UlpfecGenerator::UlpfecGenerator(qvutils::unique_ptr<ForwardErrorCorrection> fec)
    : fec_(std::move(fec)) {}

UlpfecGenerator::~UlpfecGenerator() = default;

void UlpfecGenerator::SetFecParameters(const FecProtectionParams& params) {
  new_params_ = params;
  // High rates round to many FEC packets per small group: gather more first.
  min_num_media_packets_ = params.fec_rate > kHighProtectionThreshold ? kMinMediaPackets : 1;
}

int UlpfecGenerator::AddRtpPacketAndGenerateFec(const uint8_t* data_buffer, size_t payload_length,
                                                size_t rtp_header_length) {
  if (media_packets_.empty()) current_params_ = new_params_;
  const size_t length = payload_length + rtp_header_length;
  // The first test catches a sum that wrapped; the last ensures that byte 1, read below for the
  // marker, exists.
  if (length < payload_length || length > ForwardErrorCorrection::kIpPacketSize ||
      length < ForwardErrorCorrection::kRtpHeaderSize) {
    return -1;
  }
  const bool marker = (data_buffer[1] & 0x80) != 0;
  if (media_packets_.size() < fec_->MaxMediaPackets()) {
    qvutils::unique_ptr<ForwardErrorCorrection::Packet> packet(
        new ForwardErrorCorrection::Packet());
    packet->length = length;
    memcpy(packet->data, data_buffer, length);
    media_packets_.push_back(std::move(packet));
  }
  if (!marker) return 0;

  ++num_protected_frames_;
  const bool complete_frame_limit = num_protected_frames_ == current_params_.max_fec_frames;
  if (!complete_frame_limit && !(ExcessOverheadBelowMax() && MinimumMediaPacketsReached()))
    return 0;

  // FEC of an earlier group that nobody took is stale now.
  generated_fec_packets_.clear();
  const int ret =
      fec_->EncodeFec(media_packets_, static_cast<uint8_t>(current_params_.fec_rate % 256), 0,
                      false, current_params_.fec_mask_type, &generated_fec_packets_);
  // Without output FecAvailable stays false, so the group is dropped here; otherwise it stays
  // until ResetState.
  if (generated_fec_packets_.empty()) ResetState();
  return ret;
}

int UlpfecGenerator::Overhead() const {
  const int num_media = static_cast<int>(media_packets_.size());
  const int num_fec = ForwardErrorCorrection::NumFecPackets(num_media, current_params_.fec_rate);
  // One FEC packet over two media packets gives 128, 77 above a rate of 51 and too much; over
  // three it gives 85, only 34 above. The group must not be empty.
  return (num_fec << 8) / num_media;
}

bool UlpfecGenerator::ExcessOverheadBelowMax() const {
  return Overhead() - current_params_.fec_rate < kMaxExcessOverhead;
}

bool UlpfecGenerator::MinimumMediaPacketsReached() const {
  // The current frame is already counted, so the divisor is at least 1. With a minimum of 4, four
  // packets in three frames suffice, but in two frames they average 2.0 and a fifth is needed.
  const float average_packets_per_frame =
      static_cast<float>(media_packets_.size()) / num_protected_frames_;
  const int num_media = static_cast<int>(media_packets_.size());
  // Small frames: a group of the minimum size will do; larger frames need one
  // more packet so that the overhead rounds fairly.
  if (average_packets_per_frame < 2.0f) return num_media >= min_num_media_packets_;
  return num_media >= min_num_media_packets_ + 1;
}

void UlpfecGenerator::ResetState() {
  media_packets_.clear();
  generated_fec_packets_.clear();
  num_protected_frames_ = 0;
}

}  // namespace qvrtc
