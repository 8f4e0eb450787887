// The unit of media of the transport: an RTP packet (wire bytes and parsed
// header, see RtpPacketBase) plus side information that never reaches the
// wire and travels with the object between channels, buffers, FEC, pacers and
// congestion control. Packets are held through qvutils::shared_ptr.
//
// Receiving:  auto packet = create_rtp_packet(data, len, /*is_audio=*/false);
//             packet->video_codec(QV_VIDEO_CODEC_H264);
//             if (packet->is_key_frame()) ...
// Rebuilding: auto copy = make_rtp_packet();
//             copy->copy_header(*old);
//             copy->set_extension<AudioLevel>(false, old->get_audio_level());
//             if (!copy->copy_payload(*old)) ...;   // no room behind the headers
//             copy->copy(old);                      // side information
#ifndef LIBQVRTC_SRC_RTP_PACKET_H_
#define LIBQVRTC_SRC_RTP_PACKET_H_

#include <stddef.h>
#include <stdint.h>

#include <utility>
#include <vector>

#include "libqvrtc/src/common/block_pool.h"
#include "libqvrtc/src/rtp_rtcp/rtp_header_extensions.h"
#include "libqvrtc/src/rtp_rtcp/rtp_packet_base.h"
#include "qvrtc.h"
#include "qvutils/smart_ptr/shared_ptr.h"

// Video codec of a stream's payload.
typedef enum QvVideoCodec {
  QV_VIDEO_CODEC_UNKNOWN = 0,
  QV_VIDEO_CODEC_H264 = 1,
  QV_VIDEO_CODEC_H265 = 2,
} QvVideoCodec;

namespace qvrtc {

class RtpPacket : public RtpPacketBase {
 public:
  // Empty packet, codec H.264, tick of now.
  RtpPacket();
  // As RtpPacket(), with a zeroed payload of n bytes right behind the fixed
  // header (none when n exceeds 1488).
  explicit RtpPacket(size_t n);

  // Parses a received datagram (at most 1500 bytes). Audio packets take their
  // level from the audio-level extension, video packets their rotation from
  // the video-orientation extension. False, logged, when the bytes are no RTP.
  bool create(const uint8_t* data, size_t len, bool is_audio);

  const uint8_t* data() const { return Data(); }
  size_t len() const { return Len(); }

  // Appends n bytes to the payload and pads payload plus padding to a
  // multiple of 4 bytes. False, logged and with the packet unchanged, when the
  // packet would exceed 1500 bytes.
  bool append(const void* bytes, size_t n);

  // The side information of src (everything below except the NACK count and
  // time, which belong to this packet's own retransmissions); no wire bytes.
  // A null src does nothing.
  void copy(const RtpPacket* src);
  void copy(const qvutils::shared_ptr<RtpPacket>& src) { copy(src.get()); }

  // Stores the codec and, for H.264 and H.265, reads the NAL header and the
  // FU header (whether or not the packet is an FU) from the payload.
  void video_codec(QvVideoCodec codec);
  QvVideoCodec get_video_codec() const { return codec_; }

  // NAL tests on what video_codec() read. For a codec other than H.264 and
  // H.265 they answer false (nalu_type: 0).
  uint8_t nalu_type() const;
  bool is_sps() const;
  bool is_pps() const;
  bool is_sei() const;
  bool is_fu() const;
  bool is_vps() const;
  bool is_stap() const;
  bool is_fu_start() const;
  bool is_fu_end() const;
  // The type inside a fragmentation unit (meaningful when is_fu()).
  uint8_t fu_type() const { return fu_type_; }
  // IDR/IRAP pictures, parameter sets, aggregation packets (whatever they
  // aggregate) and fragments of these.
  bool is_key_frame() const;

  int get_audio_level() const { return audio_level_; }
  void set_audio_level(int level) { audio_level_ = level; }
  int get_video_rotate() const { return video_rotate_; }
  void set_video_rotate(int degrees) { video_rotate_ = degrees; }
  int get_channel_id() const { return channel_id_; }
  void set_channel_id(int id) { channel_id_ = id; }
  QvDataType get_qv_type() const { return qv_type_; }
  void set_qv_type(QvDataType type) { qv_type_ = type; }
  uint16_t get_send_loop_id() const { return send_loop_id_; }
  void set_send_loop_id(uint8_t id) { send_loop_id_ = id; }
  int get_nack_count() const { return nack_count_; }
  void add_nack_count() { ++nack_count_; }
  uint32_t get_nack_ts() const { return nack_ts_; }
  void set_nack_ts(uint32_t tick) { nack_ts_ = tick; }
  uint16_t get_frame_index() const { return frame_index_; }
  void set_frame_index(uint16_t index) { frame_index_ = index; }
  uint8_t get_fragments_index() const { return fragments_index_; }
  void set_fragments_index(uint8_t index) { fragments_index_ = index; }
  uint8_t get_frag_count() const { return frag_count_; }
  void set_frag_count(uint8_t count) { frag_count_ = count; }
  // Millisecond tick of creation, or of the last recv_tick().
  uint32_t get_tick() const { return tick_; }
  void recv_tick(uint32_t tick) { tick_ = tick; }

 private:
  void init();

  QvVideoCodec codec_ = QV_VIDEO_CODEC_H264;
  uint32_t tick_ = 0;
  uint16_t frame_index_ = 0;
  uint8_t frag_count_ = 0;
  uint8_t fragments_index_ = 0;
  uint16_t send_loop_id_ = 0;
  int32_t channel_id_ = 0;
  // Every reader runs after a channel has tagged the packet.
  QvDataType qv_type_ = QV_DATA_VIDEO_RTP;
  int32_t audio_level_ = 0;
  int32_t video_rotate_ = 0;
  int32_t nack_count_ = 0;
  uint32_t nack_ts_ = 0;
  uint8_t h264_nalu_type_ = 0;
  uint16_t h265_nalu_type_ = 0;
  uint8_t fu_type_ = 0;
  uint8_t fu_start_ = 0;
  uint8_t fu_end_ = 0;
};

// A new packet (RtpPacket's constructor arguments) in the packets' block pool.
template <class... Args>
qvutils::shared_ptr<RtpPacket> make_rtp_packet(Args&&... args) {
  return qvutils::allocate_shared<RtpPacket>(BlockAllocator<RtpPacket>(),
                                             std::forward<Args>(args)...);
}

// A packet parsed from the caller's bytes, or an empty handle when there are
// more than 1500 of them or they are no RTP. is_audio selects what create()
// takes from the extensions.
qvutils::shared_ptr<RtpPacket> create_rtp_packet(const void* data, size_t len, bool is_audio);

// A new packet with the marker, payload type, sequence number, timestamp,
// SSRC, payload and padding of `packet` but no CSRCs and no extension block.
// Side information is not copied. Empty handle for an empty handle.
qvutils::shared_ptr<RtpPacket> remove_rtp_extension(const qvutils::shared_ptr<RtpPacket>& packet);

// Guesses the codec from the first NAL header byte(s): H.264 when the low five
// bits of the first byte are a type an H.264 RTP stream starts packets with,
// else H.265 when the H.265 type is one of its stream's, else unknown. The
// H.264 test comes first, so some H.265 headers read as H.264.
QvVideoCodec infer_codec(const void* payload, size_t len);

// The one-byte NAL header of an H.264 payload and the FU header behind it.
class NaluH264 {
 public:
  explicit NaluH264(const uint8_t* payload) : header_(payload) {}
  const uint8_t* nalu_header() const { return header_; }
  const uint8_t* fu_header() const { return header_ + 1; }

 private:
  const uint8_t* header_;
};

// The two-byte NAL header of an H.265 payload and the FU header behind it.
class NaluH265 {
 public:
  explicit NaluH265(const uint8_t* payload) : header_(payload) {}
  const uint8_t* nalu_header() const { return header_; }
  const uint8_t* fu_header() const { return header_ + 2; }

 private:
  const uint8_t* header_;
};

namespace H264 {
// The NAL unit bytes without their emulation-prevention bytes: every 0x03
// that follows two zero bytes is dropped.
std::vector<uint8_t> ParseRbsp(const uint8_t* data, size_t len);
}  // namespace H264

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_RTP_PACKET_H_
