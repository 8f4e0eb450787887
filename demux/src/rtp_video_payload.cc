/*
 * Turns depacketized RTP video payloads into a start-code delimited stream in a byte sink, and
 * sorts codecs into media classes. Aggregates are split into their units, each behind its own
 * start code, while a fragmented unit gets one only on its first packet and later packets are
 * appended as they come. Codecs without such units are copied unchanged. The slice flag tells the
 * caller that picture data has arrived; it is only raised here, so clearing it is left to the
 * caller.
 */
#include "rtp_video_payload.h"

namespace qv::demux {

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// Whether an H.264 unit of type 6 to 9 is followed, inside the payload, by
// a slice behind a three- or four-byte start code.
bool SliceFollows(const uint8_t* p, uint32_t n) {
  // The bound keeps the byte after the start code readable, since the unit type is taken from
  // there.
  for (uint32_t i = 2; i + 1 < n; ++i) {
    if (p[i] == 1 && p[i - 1] == 0 && p[i - 2] == 0) {
      const uint32_t type = p[i + 1] & 0x1F;
      if (type == 1 || type == 5) return true;
    }
  }
  return false;
}

bool IsSliceUnit(uint32_t codec, uint8_t header) {
  if (codec == RTP_CODEC_H264) {
    const uint32_t type = header & 0x1F;
    return type >= 1 && type <= 5;
  }
  // The type is the six bits above the lowest one: 0x26 gives 19, a slice, and 0x42 gives 33, a
  // parameter set.
  return ((header >> 1) & 0x3F) <= 31;  // H.265 VCL units
}

RtpVideoAppend AppendAggregate(const RTP_DEMUX_OUTPUT& out, RtpByteSink* sink, bool* slice) {
  const uint8_t* p = out.payload;
  const uint32_t n = out.payload_length;
  // Bytes between a unit's size field and its data: none in a STAP, a one-byte order number plus a
  // 16-bit or 24-bit time offset in the MTAP kinds.
  const uint32_t extra = out.kind == RTP_KIND_STAP ? 0 : (out.kind == RTP_KIND_MTAP16 ? 3 : 4);
  // Every unit must lie in the packet before anything is copied.
  for (uint64_t i = 0; i + 2 <= n;) {
    i += 2 + extra + ((p[i] << 8) | p[i + 1]);
    if (i > n) return RtpVideoAppend::kMalformed;
  }
  // Parameter sets sent alone in one aggregate wait for their picture.
  bool has_slice = out.encrypt_type != 0;
  for (uint32_t at = 0; at + 2 <= n;) {
    const uint32_t size = (p[at] << 8) | p[at + 1];
    at += 2 + extra;
    if (!sink->Append(kStartCode, 4) || !sink->Append(p + at, size)) {
      return RtpVideoAppend::kMemory;
    }
    // An empty unit has no header byte, and at the end of the payload p[at] would lie outside it.
    if (size > 0 && IsSliceUnit(out.codec, p[at])) has_slice = true;
    at += size;
  }
  if (has_slice) *slice = true;
  return RtpVideoAppend::kOk;
}

}  // namespace

RtpMediaClass RtpClassOf(uint32_t codec) {
  switch (codec) {
    case RTP_CODEC_H264:
    case RTP_CODEC_H265:
    case RTP_CODEC_JPEG:
    case RTP_CODEC_MP2V:
    case RTP_CODEC_MP4V:
    case RTP_CODEC_SVAC:
      return RtpMediaClass::kVideo;
    case RTP_CODEC_G722:
    case RTP_CODEC_G726:
    case RTP_CODEC_AAC:
    case RTP_CODEC_AAC_RAW:
    case RTP_CODEC_DVI4:
    case RTP_CODEC_MPA:
    case RTP_CODEC_OPUS:
    case RTP_CODEC_PCMA:
    case RTP_CODEC_PCMU:
    case RTP_CODEC_RPCM:
      return RtpMediaClass::kAudio;
    case RTP_CODEC_PRIVATE:
      return RtpMediaClass::kPrivate;
    default:
      return RtpMediaClass::kNone;
  }
}

RtpVideoAppend AppendRtpVideoPayload(const RTP_DEMUX_OUTPUT& out, RtpByteSink* sink, bool* slice) {
  const uint8_t* p = out.payload;
  const uint32_t n = out.payload_length;
  const bool nal_codec = out.codec == RTP_CODEC_H264 || out.codec == RTP_CODEC_H265;
  if ((out.codec == RTP_CODEC_H264 && out.kind >= RTP_KIND_STAP && out.kind <= RTP_KIND_MTAP24) ||
      (out.codec == RTP_CODEC_H265 && out.kind == RTP_KIND_STAP)) {
    return AppendAggregate(out, sink, slice);
  }
  if (!nal_codec && out.codec != RTP_CODEC_SVAC) {
    if (!sink->Append(p, n)) return RtpVideoAppend::kMemory;
    *slice = true;
    return RtpVideoAppend::kOk;
  }
  // The first packet of a fragment: the engine's rebuilt NAL header stands
  // in for the payload's first bytes.
  uint32_t header = 0;
  if (nal_codec && (out.kind == RTP_KIND_FU || out.kind == RTP_KIND_FU_B)) {
    header = out.nal_header_length;
    if (header > n) return RtpVideoAppend::kMalformed;
  }
  if (out.start && !sink->Append(kStartCode, 4)) return RtpVideoAppend::kMemory;
  // The rebuilt header replaces as many payload bytes as it is long: with a length of 1 and n =
  // 100, one byte comes from nal_header and 99 from the payload.
  if (!sink->Append(out.nal_header, header) || !sink->Append(p + header, n - header)) {
    return RtpVideoAppend::kMemory;
  }
  if (!out.start) return RtpVideoAppend::kOk;
  // For encrypted H.264 and for the other codecs the unit type is not examined; a starting packet
  // counts as a slice.
  if (out.codec != RTP_CODEC_H264 || out.encrypt_type != 0) {
    *slice = true;
  } else if (header > 0 || n > 0) {
    const uint32_t type = (header > 0 ? out.nal_header[0] : p[0]) & 0x1F;
    // Types 6 to 9 (SEI, parameter sets, delimiter) do not make a picture by themselves, so they
    // count only when a slice follows in the same payload.
    if (type == 1 || type == 5 || (type >= 6 && type <= 9 && SliceFollows(p, n))) *slice = true;
  }
  return RtpVideoAppend::kOk;
}

}  // namespace qv::demux
