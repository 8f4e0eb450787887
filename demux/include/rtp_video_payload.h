// What a frame assembler over the RTP payload engine does with each payload
// record: its media class, and for video the bytes it adds to the frame
// (start codes in front of NAL units, aggregation packets unpacked, the
// rebuilt header of a fragment's first packet put back) and whether they
// carry a picture slice. Shared by the DIZA RTP demuxer and tools/rtp_demux.
#ifndef QV_DEMUX_RTP_VIDEO_PAYLOAD_H_
#define QV_DEMUX_RTP_VIDEO_PAYLOAD_H_

#include <stdint.h>

#include "rtp_demux.h"

namespace qv::demux {

enum class RtpMediaClass { kNone = -1, kVideo = 0, kAudio = 1, kPrivate = 2 };

// The class of an engine codec tag (RTP_CODEC_*).
RtpMediaClass RtpClassOf(uint32_t codec);

// Where the frame's bytes go; false when the memory cannot be had.
class RtpByteSink {
 public:
  virtual bool Append(const uint8_t* bytes, uint32_t n) = 0;

 protected:
  ~RtpByteSink() = default;
};

enum class RtpVideoAppend { kOk, kMalformed, kMemory };

// Adds one video payload record to a frame. kMalformed (nothing added) for
// an aggregated unit running past its packet or a rebuilt header longer
// than the payload. *slice is set when the bytes hold a picture slice:
// H.264 parameter sets, SEI and delimiters alone do not (they wait for
// their picture), encrypted payloads and other codecs always do.
RtpVideoAppend AppendRtpVideoPayload(const RTP_DEMUX_OUTPUT& out, RtpByteSink* sink, bool* slice);

}  // namespace qv::demux

#endif  // QV_DEMUX_RTP_VIDEO_PAYLOAD_H_
