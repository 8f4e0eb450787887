#include "libqvrtc/src/frame.h"

#include <utility>

#include "libqvrtc/src/unsigned_compare.h"

namespace qvrtc {

namespace {

// The frame's key-frame packets are the packet's own, less H.265's BLA_N_LP
// (type 18, whole or fragmented): a frame of it is not taken for a key frame.
bool key_packet(const RtpPacket& p) {
  constexpr uint8_t kH265BlaNLp = 18;
  if (p.get_video_codec() == QV_VIDEO_CODEC_H265 &&
      (p.nalu_type() == kH265BlaNLp || (p.is_fu() && p.fu_type() == kH265BlaNLp))) {
    return false;
  }
  return p.is_key_frame();
}

}  // namespace

Frame::Frame(uint16_t seq, uint32_t timestamp, Lookup lookup)
    : lookup_(std::move(lookup)),
      arrived_(1, uint64_t{1}),
      start_seq_(seq),
      end_seq_(seq),
      timestamp_(timestamp) {}

void Frame::recv_packet(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (!packet) return;
  const uint16_t s = packet->seq();
  if (latter<uint16_t>(s, start_seq_)) {
    // Earlier than the range: the numbers up to the old start are missing.
    const uint16_t new_span = static_cast<uint16_t>(end_seq_ - s);
    if (new_span > kMaxSpan) {
      overrun_ = true;
      return;
    }
    const uint16_t by = static_cast<uint16_t>(start_seq_ - s);
    shift_up(by, new_span);
    missing_count_ += by - 1u;
    start_seq_ = s;
    mark(0);
  } else if (latter<uint16_t>(end_seq_, s)) {
    // Later than the range: the numbers after the old end are missing.
    const uint16_t new_span = static_cast<uint16_t>(s - start_seq_);
    if (new_span > kMaxSpan) {
      overrun_ = true;
      return;
    }
    missing_count_ += static_cast<uint16_t>(s - end_seq_) - 1u;
    end_seq_ = s;
    arrived_.resize(new_span / 64u + 1u, 0);
    mark(new_span);
  } else {
    const uint16_t offset = static_cast<uint16_t>(s - start_seq_);
    if (offset > span()) {
      overrun_ = true;
      return;
    }
    // A repeat changes nothing here but still counts in the size below.
    if (!arrived(offset)) {
      mark(offset);
      --missing_count_;
    }
  }
  classify(*packet);
  if (key_packet(*packet)) key_flag_ = true;
  if (packet->get_video_rotate() > 0) rotation_ = packet->get_video_rotate();
  size_ += packet->len();
}

void Frame::classify(const RtpPacket& p) {
  // H.265's aggregation packet opens a frame as H.264's STAP does: taken for
  // a frame by itself it would end the frame before its slices arrive.
  constexpr uint8_t kH265Aggregation = 48;
  const bool aggregation = p.is_stap() || (p.get_video_codec() == QV_VIDEO_CODEC_H265 &&
                                           p.nalu_type() == kH265Aggregation);
  if (p.is_vps() || p.is_sps() || p.is_pps() || p.is_sei() || p.is_fu() || aggregation) {
    // A key frame opens with its parameter sets, not with its first slice
    // fragment; a non-key frame with its first fragment.
    if (p.is_fu_start() && !key_packet(p)) start_flag_ = true;
    if (key_packet(p) && p.is_sps()) start_flag_ = true;
    if (aggregation) start_flag_ = true;
    if (p.marker()) end_flag_ = true;
  } else {
    // A whole slice opens the frame; only the marker closes it, so that the
    // slices of a picture sent in several share one frame (the marker is on
    // the access unit's last packet).
    start_flag_ = true;
    if (p.marker()) end_flag_ = true;
  }
}

bool Frame::close_before(uint16_t next_seq) {
  if (end_flag_ || overrun_ || static_cast<uint16_t>(end_seq_ + 1) != next_seq) return false;
  end_flag_ = true;
  return true;
}

void Frame::shift_up(uint16_t by, uint16_t new_span) {
  std::vector<uint64_t> moved(new_span / 64u + 1u, 0);
  const size_t words = by / 64u;
  const unsigned bits = by % 64u;
  for (size_t i = 0; i < arrived_.size(); ++i) {
    const uint64_t w = arrived_[i];
    if (w == 0) continue;
    const size_t j = i + words;
    if (j < moved.size()) moved[j] |= w << bits;
    if (bits != 0 && j + 1 < moved.size()) moved[j + 1] |= w >> (64u - bits);
  }
  arrived_.swap(moved);
}

std::vector<uint16_t> Frame::missing() const {
  std::vector<uint16_t> numbers;
  numbers.reserve(missing_count_);
  const uint16_t last = span();
  for (uint32_t offset = 0; offset <= last; ++offset) {
    if (!arrived(static_cast<uint16_t>(offset))) {
      numbers.push_back(static_cast<uint16_t>(start_seq_ + offset));
    }
  }
  return numbers;
}

void Frame::read(const qvutils::Function& fn) const {
  if (!lookup_ || !fn) return;
  const uint16_t last = span();
  for (uint32_t offset = 0; offset <= last; ++offset) {
    qvutils::shared_ptr<RtpPacket> packet = lookup_(static_cast<uint16_t>(start_seq_ + offset));
    if (packet) fn(packet);
  }
}

void Frame::read_packets(std::vector<qvutils::shared_ptr<RtpPacket>>& packets) const {
  if (!lookup_) return;
  const uint16_t last = span();
  for (uint32_t offset = 0; offset <= last; ++offset) {
    qvutils::shared_ptr<RtpPacket> packet = lookup_(static_cast<uint16_t>(start_seq_ + offset));
    if (packet) packets.push_back(std::move(packet));
  }
}

}  // namespace qvrtc
