/*
 * Rebuilds NAL units from RTP payloads and appends them to the caller's buffer. add_payload picks
 * the parser for the codec; whole and aggregated units are copied at once, while a fragmented unit
 * grows over several calls, with in_fragment_ as the only state between them. Payloads must come
 * in sequence order, and a gap inside a fragmented unit goes unnoticed because no sequence numbers
 * are passed in.
 */
#include "tools/rtp_frames/annexb.h"

namespace rtp_frames {

namespace {

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

}  // namespace

void AnnexBWriter::add_nal(const uint8_t* nal, size_t len, std::vector<uint8_t>* out) {
  out->insert(out->end(), kStartCode, kStartCode + sizeof(kStartCode));
  out->insert(out->end(), nal, nal + len);
}

bool AnnexBWriter::add_aggregated(const uint8_t* p, size_t len, size_t at,
                                  std::vector<uint8_t>* out) {
  bool any = false;
  while (at < len) {
    if (len - at < 2) return false;
    // The size is big-endian: 01 2C means 300 bytes. It is checked against what is left before
    // anything is copied.
    const size_t size = (size_t{p[at]} << 8) | p[at + 1];
    at += 2;
    if (size == 0 || size > len - at) return false;
    add_nal(p + at, size, out);
    at += size;
    any = true;
  }
  // False for a packet with nothing after its header.
  return any;
}

bool AnnexBWriter::add_payload(const uint8_t* payload, size_t len, std::vector<uint8_t>* out) {
  switch (codec_) {
    case QV_VIDEO_CODEC_H264:
      return add_h264(payload, len, out);
    case QV_VIDEO_CODEC_H265:
      return add_h265(payload, len, out);
    default:
      return false;
  }
}

bool AnnexBWriter::add_h264(const uint8_t* p, size_t len, std::vector<uint8_t>* out) {
  if (len < 1) return false;
  const uint8_t type = p[0] & 0x1F;
  if (type >= 1 && type <= 23) {
    // A whole unit ends any unfinished fragment, so a stray continuation is refused instead of
    // being added to this unit.
    in_fragment_ = false;
    add_nal(p, len, out);
    return true;
  }
  if (type == 24) {  // STAP-A
    in_fragment_ = false;
    return add_aggregated(p, len, 1, out);
  }
  if (type == 28) {  // FU-A
    if (len < 3) return false;
    const bool start = (p[1] & 0x80) != 0;
    if (start) {
      // The NAL header is not sent with fragments: its top three bits come from the first byte and
      // its type from the second. 7C 85 gives 0x65.
      const uint8_t header = static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F));
      out->insert(out->end(), kStartCode, kStartCode + sizeof(kStartCode));
      out->push_back(header);
      in_fragment_ = true;
    } else if (!in_fragment_) {
      return false;
    }
    out->insert(out->end(), p + 2, p + len);
    if ((p[1] & 0x40) != 0) in_fragment_ = false;
    return true;
  }
  return false;
}

bool AnnexBWriter::add_h265(const uint8_t* p, size_t len, std::vector<uint8_t>* out) {
  if (len < 2) return false;
  const uint8_t type = (p[0] >> 1) & 0x3F;
  if (type < 48) {
    in_fragment_ = false;
    add_nal(p, len, out);
    return true;
  }
  if (type == 48) {  // aggregation packet
    in_fragment_ = false;
    // Units start at 2, as the H.265 payload header has two bytes where H.264 has one.
    return add_aggregated(p, len, 2, out);
  }
  if (type == 49) {  // fragmentation unit
    if (len < 4) return false;
    const bool start = (p[2] & 0x80) != 0;
    if (start) {
      out->insert(out->end(), kStartCode, kStartCode + sizeof(kStartCode));
      // Puts the real type in place of 49 and keeps the outer bits: 0x62 with fragment header
      // 0x93, type 19, gives 0x26.
      out->push_back(static_cast<uint8_t>((p[0] & 0x81) | ((p[2] & 0x3F) << 1)));
      out->push_back(p[1]);
      in_fragment_ = true;
    } else if (!in_fragment_) {
      return false;
    }
    out->insert(out->end(), p + 3, p + len);
    if ((p[2] & 0x40) != 0) in_fragment_ = false;
    return true;
  }
  return false;
}

}  // namespace rtp_frames
