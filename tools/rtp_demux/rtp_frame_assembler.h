// Joins the payload records of the RTP demux engine into frames, as a
// demuxer does: start codes in front of NAL units, aggregation packets
// unpacked, fragment headers restored, JPEG frames closed with EOI, frames
// hit by a loss dropped up to the next marker.
#ifndef QV_TOOLS_RTP_DEMUX_RTP_FRAME_ASSEMBLER_H_
#define QV_TOOLS_RTP_DEMUX_RTP_FRAME_ASSEMBLER_H_

#include <stdint.h>

#include <functional>
#include <vector>

#include "rtp_demux.h"
#include "rtp_video_payload.h"

namespace qv::rtp_demux {

using MediaClass = qv::demux::RtpMediaClass;

struct AssembledFrame {
  MediaClass media = MediaClass::kNone;
  uint32_t codec = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  bool discontinuity = false;  // packets of an earlier frame of this class were lost
  uint32_t packets = 0;
  std::vector<uint8_t> data;
};

class RtpFrameAssembler {
 public:
  using FrameCallback = std::function<void(const AssembledFrame&)>;

  explicit RtpFrameAssembler(FrameCallback on_frame) : on_frame_(std::move(on_frame)) {}

  // One payload record. False when it could not be taken (an aggregated unit
  // running past its packet, a restored header longer than the payload).
  bool Add(const RTP_DEMUX_OUTPUT& out);
  // End of input: hands out what is still collected.
  void Flush();

  uint64_t frames() const { return frames_; }
  uint64_t dropped_packets() const { return dropped_packets_; }

 private:
  struct Collector {
    AssembledFrame frame;
    bool active = false;
    bool has_slice = false;
    bool drop_until_marker = false;
    bool discontinuity = false;
  };

  void Finish(Collector* c, bool flush);
  bool AppendVideo(Collector* c, const RTP_DEMUX_OUTPUT& out);

  FrameCallback on_frame_;
  Collector classes_[3];
  uint64_t frames_ = 0;
  uint64_t dropped_packets_ = 0;
};

// The 7-byte ADTS header of an AAC-LC frame of payload_length bytes.
void WriteAdtsHeader(uint8_t out[7], uint32_t payload_length, uint32_t sample_rate,
                     uint32_t channels);

}  // namespace qv::rtp_demux

#endif  // QV_TOOLS_RTP_DEMUX_RTP_FRAME_ASSEMBLER_H_
