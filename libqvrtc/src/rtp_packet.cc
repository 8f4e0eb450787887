/*
 * Turns received bytes into packets with side information, and classifies their video payload.
 * create_rtp_packet takes a packet from the pool and create parses it and picks the audio level or
 * rotation out of the extensions. The NAL fields stay 0 until video_codec reads them from the
 * payload, so the NAL tests need that call first and another one after the payload changes. append
 * grows a payload in place, while remove_rtp_extension rebuilds a packet behind a bare fixed
 * header.
 */
#include "libqvrtc/src/rtp_packet.h"

#include <string.h>

#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/rtp_time.h"

namespace qvrtc {
namespace {

// H.264 NAL unit types (RFC 6184 packetization included).
constexpr uint8_t kH264Sei = 6;
constexpr uint8_t kH264Idr = 5;
constexpr uint8_t kH264Sps = 7;
constexpr uint8_t kH264Pps = 8;
constexpr uint8_t kH264StapA = 24;
constexpr uint8_t kH264StapB = 25;
constexpr uint8_t kH264FuA = 28;

// H.265 NAL unit types (RFC 7798 packetization included).
constexpr uint16_t kH265BlaWLp = 16;
// Types 16 to 21 are the H.265 random-access pictures (BLA, IDR and CRA), so the two ends of the
// range are enough for the key test.
constexpr uint16_t kH265Cra = 21;
constexpr uint16_t kH265Vps = 32;
constexpr uint16_t kH265Sps = 33;
constexpr uint16_t kH265Pps = 34;
constexpr uint16_t kH265PrefixSei = 39;
constexpr uint16_t kH265Ap = 48;
constexpr uint16_t kH265Fu = 49;

// Takes a bare type so that is_key_frame can pass either the packet's own NAL type or the type
// inside a fragment.
bool IsH264KeyType(uint8_t type) {
  return type == kH264Idr || type == kH264Sps || type == kH264Pps;
}

// Aggregation packets count as key already here, whereas is_key_frame tests the H.264 STAP-A
// itself.
bool IsH265KeyType(uint16_t type) {
  return (type >= kH265BlaWLp && type <= kH265Cra) || type == kH265Vps || type == kH265Sps ||
         type == kH265Pps || type == kH265Ap;
}

}  // namespace

RtpPacket::RtpPacket() { init(); }

RtpPacket::RtpPacket(size_t n) {
  init();
  // The base constructor has zeroed the buffer, so the payload needs no clearing. A refused size
  // leaves the payload empty and the null result is dropped, so payload_len() tells the outcome.
  set_payloadsize(n);
}

// Resets the side information and leaves the wire bytes to the base class. qv_type_ is not set
// here and keeps its member initializer.
void RtpPacket::init() {
  codec_ = QV_VIDEO_CODEC_H264;
  tick_ = RtpTime::get_curtick();
  frame_index_ = 0;
  frag_count_ = 0;
  fragments_index_ = 0;
  send_loop_id_ = 0;
  channel_id_ = 0;
  audio_level_ = 0;
  video_rotate_ = 0;
  nack_count_ = 0;
  nack_ts_ = 0;
  h264_nalu_type_ = 0;
  h265_nalu_type_ = 0;
  fu_type_ = 0;
  fu_start_ = 0;
  fu_end_ = 0;
}

// After a failed parse the base class has emptied the header and buffer. A packet that parses but
// lacks the extension keeps the level or rotation it had, 0 in a new packet.
bool RtpPacket::create(const uint8_t* data, size_t len, bool is_audio) {
  if (!parse(data, len)) {
    QVRTC_LOG(1, "RtpPacket:parse packet failed, len = %d", static_cast<int>(len));
    return false;
  }
  if (is_audio) {
    bool voice_activity = false;
    uint8_t level = 0;
    if (get_extension<AudioLevel>(&voice_activity, &level)) audio_level_ = level;
  } else {
    VideoRotation rotation = kVideoRotation_0;
    if (get_extension<VideoOrientation>(&rotation)) video_rotate_ = rotation;
  }
  return true;
}

bool RtpPacket::append(const void* bytes, size_t n) {
  const size_t old_size = payload_len();
  // Header lengths are whole words, so the 0 to 3 bytes of padding behind a
  // payload that fits always fit too.
  if (headers_len() + old_size + n > kDefaultPacketSize) {
    QVRTC_LOG(1, "packet too large %d", static_cast<int>(n));
    return false;
  }
  // The padding must go before the resize, because set_payloadsize requires that none is set. The
  // old payload bytes stay where they are, and only the size changes.
  set_padding(0);
  uint8_t* payload = set_payloadsize(old_size + n);
  if (n > 0) memcpy(payload + old_size, bytes, n);
  // With 10 old and 5 new bytes the total is 15, 15 & 3 is 3, and one padding byte follows. At 16
  // the outer mask turns 4 into 0, so no padding is written.
  set_padding((4 - ((old_size + n) & 3)) & 3);
  return true;
}

// The NAL fields travel with the codec, so the copy answers the NAL tests like src without another
// video_codec call, as long as both hold the same payload.
void RtpPacket::copy(const RtpPacket* src) {
  if (src == nullptr || src == this) return;
  codec_ = src->codec_;
  tick_ = src->tick_;
  frame_index_ = src->frame_index_;
  frag_count_ = src->frag_count_;
  fragments_index_ = src->fragments_index_;
  send_loop_id_ = src->send_loop_id_;
  channel_id_ = src->channel_id_;
  qv_type_ = src->qv_type_;
  audio_level_ = src->audio_level_;
  video_rotate_ = src->video_rotate_;
  h264_nalu_type_ = src->h264_nalu_type_;
  h265_nalu_type_ = src->h265_nalu_type_;
  fu_type_ = src->fu_type_;
  fu_start_ = src->fu_start_;
  fu_end_ = src->fu_end_;
}

// The FU header is the second payload byte in H.264 but the third in H.265, whose NAL header takes
// two bytes. A payload shorter than that, or another codec, changes codec_ alone and leaves the
// NAL fields as they were.
void RtpPacket::video_codec(QvVideoCodec codec) {
  codec_ = codec;
  ArrayView<const uint8_t> data = payload();
  if (codec == QV_VIDEO_CODEC_H264 && data.size() >= 2) {
    // Bytes 0x7C 0x85 give type 28 (FU-A), inner type 5 (IDR), start 1 and end 0.
    h264_nalu_type_ = data[0] & 0x1F;
    fu_type_ = data[1] & 0x1F;
    fu_start_ = data[1] >> 7;
    fu_end_ = (data[1] >> 6) & 1;
  } else if (codec == QV_VIDEO_CODEC_H265 && data.size() >= 3) {
    // The type sits in bits 1 to 6 of the first byte: 0x62 gives 49, a fragment. A third byte of
    // 0x93 then gives inner type 19, start 1 and end 0.
    h265_nalu_type_ = (data[0] >> 1) & 0x3F;
    fu_type_ = data[2] & 0x3F;
    fu_start_ = data[2] >> 7;
    fu_end_ = (data[2] >> 6) & 1;
  }
}

uint8_t RtpPacket::nalu_type() const {
  switch (codec_) {
    case QV_VIDEO_CODEC_H264:
      return h264_nalu_type_;
    case QV_VIDEO_CODEC_H265:
      return static_cast<uint8_t>(h265_nalu_type_ & 0xFF);
    default:
      return 0;
  }
}

bool RtpPacket::is_sps() const {
  return (codec_ == QV_VIDEO_CODEC_H264 && h264_nalu_type_ == kH264Sps) ||
         (codec_ == QV_VIDEO_CODEC_H265 && h265_nalu_type_ == kH265Sps);
}

bool RtpPacket::is_pps() const {
  return (codec_ == QV_VIDEO_CODEC_H264 && h264_nalu_type_ == kH264Pps) ||
         (codec_ == QV_VIDEO_CODEC_H265 && h265_nalu_type_ == kH265Pps);
}

bool RtpPacket::is_sei() const {
  return (codec_ == QV_VIDEO_CODEC_H264 && h264_nalu_type_ == kH264Sei) ||
         (codec_ == QV_VIDEO_CODEC_H265 && h265_nalu_type_ == kH265PrefixSei);
}

bool RtpPacket::is_fu() const {
  return (codec_ == QV_VIDEO_CODEC_H264 && h264_nalu_type_ == kH264FuA) ||
         (codec_ == QV_VIDEO_CODEC_H265 && h265_nalu_type_ == kH265Fu);
}

bool RtpPacket::is_vps() const {
  return codec_ == QV_VIDEO_CODEC_H265 && h265_nalu_type_ == kH265Vps;
}

// An H.265 aggregation packet is not reported here; nalu_type() gives 48 for it.
bool RtpPacket::is_stap() const {
  return codec_ == QV_VIDEO_CODEC_H264 &&
         (h264_nalu_type_ == kH264StapA || h264_nalu_type_ == kH264StapB);
}

// video_codec fills the flags from whatever byte stands in the FU position, so is_fu() must hold
// before they mean anything.
bool RtpPacket::is_fu_start() const { return is_fu() && fu_start_ != 0; }
bool RtpPacket::is_fu_end() const { return is_fu() && fu_end_ != 0; }

// fu_type_ counts only in a fragmentation unit, since in other packets those bits are ordinary
// payload. Middle and last fragments of an IDR picture count as well as the first, because the FU
// header repeats the type.
bool RtpPacket::is_key_frame() const {
  switch (codec_) {
    case QV_VIDEO_CODEC_H264:
      return IsH264KeyType(h264_nalu_type_) || h264_nalu_type_ == kH264StapA ||
             (h264_nalu_type_ == kH264FuA && IsH264KeyType(fu_type_));
    case QV_VIDEO_CODEC_H265:
      return IsH265KeyType(h265_nalu_type_) ||
             (h265_nalu_type_ == kH265Fu && IsH265KeyType(fu_type_));
    default:
      return false;
  }
}

qvutils::shared_ptr<RtpPacket> create_rtp_packet(const void* data, size_t len, bool is_audio) {
  // Oversized input is turned away before a packet is taken from the pool, and without the log
  // line that create writes.
  if (len > RtpPacketBase::kDefaultPacketSize) return nullptr;
  auto packet = make_rtp_packet();
  if (!packet->create(static_cast<const uint8_t*>(data), len, is_audio)) return nullptr;
  return packet;
}

qvutils::shared_ptr<RtpPacket> remove_rtp_extension(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (!packet) return nullptr;
  auto stripped = make_rtp_packet();
  stripped->copy_header(*packet);
  // The bare 12-byte header leaves room for any payload of a packet that
  // parsed, so these cannot fail; checked all the same.
  if (!stripped->copy_payload(*packet)) return nullptr;
  // Padding comes last: it is written right behind the payload, and sizing the payload requires
  // that none is set.
  if (packet->has_padding() && !stripped->set_padding(packet->padding_len())) return nullptr;
  return stripped;
}

// Bytes 0x40 0x01 show the order of the tests: 0x40 & 0x1F is 0, which is not in the H.264 list,
// and (0x40 >> 1) & 0x3F is 32, so the answer is H.265.
QvVideoCodec infer_codec(const void* payload, size_t len) {
  if (len == 0 || payload == nullptr) return QV_VIDEO_CODEC_UNKNOWN;
  const uint8_t* bytes = static_cast<const uint8_t*>(payload);
  const unsigned h264_type = bytes[0] & 0x1F;
  QVRTC_LOG(5, "nalu 264 type %u", h264_type);
  switch (h264_type) {
    case 1:
    case 5:
    case 6:
    case 7:
    case 8:
    case 24:
    case 25:
    case 28:
      return QV_VIDEO_CODEC_H264;
    default:
      break;
  }
  // One byte is enough for the H.264 test, but an H.265 NAL header takes two.
  if (len < 2) return QV_VIDEO_CODEC_UNKNOWN;
  const unsigned h265_type = (bytes[0] >> 1) & 0x3F;
  QVRTC_LOG(5, "nalu 265 type %u", h265_type);
  if ((h265_type >= 16 && h265_type <= 21) || h265_type == 32 || h265_type == 33 ||
      h265_type == 34 || h265_type == 39 || h265_type == 48 || h265_type == 49) {
    return QV_VIDEO_CODEC_H265;
  }
  return QV_VIDEO_CODEC_UNKNOWN;
}

namespace H264 {

std::vector<uint8_t> ParseRbsp(const uint8_t* data, size_t len) {
  std::vector<uint8_t> rbsp;
  rbsp.reserve(len);
  size_t i = 0;
  while (i < len) {
    // 00 00 03 01 becomes 00 00 01. Jumping over all three bytes starts the count of zeros afresh,
    // so 00 00 03 00 00 03 yields four zeros. As i is below len, len - i cannot wrap.
    if (len - i >= 3 && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 3) {
      rbsp.push_back(0);
      rbsp.push_back(0);
      i += 3;
    } else {
      rbsp.push_back(data[i]);
      ++i;
    }
  }
  return rbsp;
}

}  // namespace H264
}  // namespace qvrtc
