// Assembles the video of an RTP capture into frames: packets of payload type
// 96 (H.264) or 97 (H.265) of the first video stream seen, stored by
// sequence number and grouped by timestamp into qvrtc::Frame, with every
// missing number tracked by a qvrtc::LostQueue. Frames are handed out in
// timestamp order: at once when complete and next in sequence, otherwise
// once the stream has moved kWindow numbers past them (or at flush()), so
// packets reordered within that window still find their frame.
//
//   FrameAssembler assembler([&](const qvrtc::Frame& frame, QvVideoCodec codec) { ... });
//   while (reader.next(&bytes)) assembler.add(bytes.data(), bytes.size());
//   assembler.flush();
//   std::vector<uint16_t> lost = assembler.lost().lost_seqs();
#ifndef TOOLS_RTP_FRAMES_FRAME_ASSEMBLER_H_
#define TOOLS_RTP_FRAMES_FRAME_ASSEMBLER_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>

#include "libqvrtc/src/frame.h"
#include "libqvrtc/src/lost_queue.h"
#include "libqvrtc/src/ring_buffer.h"
#include "libqvrtc/src/rtp_packet.h"

namespace rtp_frames {

struct AssemblerStats {
  uint64_t packets = 0;  // datagrams offered
  uint64_t refused = 0;  // not RTP
  uint64_t other = 0;    // another payload type or stream
  uint64_t repeats = 0;  // a number and timestamp already stored
  uint64_t late = 0;     // for a frame already handed out
  uint64_t frames = 0;
  uint64_t complete = 0;
  uint64_t key = 0;
};

class FrameAssembler {
 public:
  // Sequence numbers a frame may lag behind the newest before it is handed
  // out incomplete; the packet store holds four times as many.
  static constexpr uint16_t kWindow = 2048;
  static constexpr uint16_t kStoreSlots = 8192;

  // Called with each frame, in timestamp order; its packets can be read
  // during the call.
  using FrameSink = std::function<void(const qvrtc::Frame&, QvVideoCodec)>;

  explicit FrameAssembler(FrameSink sink);

  // One datagram as captured.
  void add(const uint8_t* data, size_t len);
  // One parsed packet.
  void add(const qvutils::shared_ptr<qvrtc::RtpPacket>& packet);
  // Hands out every frame still held.
  void flush();

  const qvrtc::LostQueue& lost() const { return lost_; }
  const AssemblerStats& stats() const { return stats_; }
  QvVideoCodec codec() const { return codec_; }

 private:
  // The timestamp on a 64-bit line, so that order survives the 32-bit wrap.
  int64_t unwrap(uint32_t timestamp);
  void emit_ready();
  void emit_head();

  FrameSink sink_;
  qvrtc::RingBuffer store_{kStoreSlots};
  qvrtc::LostQueue lost_;
  std::map<int64_t, qvrtc::Frame> pending_;
  bool have_stream_ = false;
  uint32_t ssrc_ = 0;
  QvVideoCodec codec_ = QV_VIDEO_CODEC_UNKNOWN;
  uint16_t newest_seq_ = 0;
  bool have_emitted_ = false;
  uint16_t next_seq_ = 0;
  int64_t last_emitted_ = 0;
  uint32_t last_timestamp_ = 0;
  int64_t last_unwrapped_ = 0;
  AssemblerStats stats_;
};

}  // namespace rtp_frames

#endif  // TOOLS_RTP_FRAMES_FRAME_ASSEMBLER_H_
