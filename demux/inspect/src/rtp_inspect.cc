// The RTP probe: finds packets whose successor of the same stream follows
// within 2000 bytes, records up to ten streams and maps their payload types
// to codecs.
#include "rtp_inspect.h"

#include <string.h>

#include "inspect_util.h"
#include "vek_inspect.h"

namespace qv::inspect {
namespace {

// Walks a buffer for RTP headers and turns the confirmed ones into codec numbers.
// JudgeIfRTPTemporary filters an offset by its first two bytes, JudgeIfRTPDetailed looks for a
// related packet, and SavRTPHdr keeps the header that later candidates are compared with. The
// caller's SRTPHdrSaved is the shared state: its streams serve both that comparison and the codec
// mapping, while latest and previous tell the walkers what has been confirmed. No function here
// clears the table, so its contents carry over from one call to the next.
constexpr uint32_t kHeader = 12;
constexpr uint32_t kSearchWindow = 2000;
constexpr uint32_t kWalkLimit = 0x200000;
constexpr uint32_t kMediaHeader = 40;

// Wider than MapPayloadType: types such as 4, 18 or 106 pass here and can be recorded as streams,
// yet yield no codec. A type added to the mapping has to be listed here too, or its packets are
// rejected before they reach the table.
bool KnownPayloadType(uint32_t pt) {
  switch (pt) {
    case 0:
    case 4:
    case 8:
    case 11:
    case 14:
    case 18:
    case 26:
    case 32:
    case 35:
    case 96:
    case 97:
    case 98:
    case 99:
    case 102:
    case 103:
    case 104:
    case 105:
    case 106:
    case 108:
    case 112:
    case 113:
    case 114:
      return true;
    default:
      return false;
  }
}

// Mode 1 is content with an equal SSRC. Mode 0 also wants the same payload type and the direct
// successor, with the 16-bit wrap: after 65535 comes 0. The argument order matters, since known is
// the earlier packet.
bool SameStream(uint32_t mode, const SRTPHdr& known, const SRTPHdr& next) {
  if (known.ssrc != next.ssrc) return false;
  if (mode == 1) return true;
  return known.payload_type == next.payload_type &&
         next.sequence == ((known.sequence + 1) & 0xFFFF);
}

// The candidate becomes the latest confirmed packet; the latest one learns
// its distance to it.
void Advance(SRTPInfo* candidate, SRTPHdrSaved* table) {
  // With no confirmed packet yet there is nothing to measure from, and the candidate is not
  // stored; JudgeIfRTPDetailed fills in the first one itself.
  if (table->latest.position == nullptr) return;
  // A distance found by the window search is kept. Zero means the packet was confirmed by its
  // predecessor, so the gap becomes known just now.
  if (table->latest.distance == 0) {
    table->latest.distance = static_cast<uint32_t>(candidate->position - table->latest.position);
  }
  table->previous = table->latest;
  table->latest = *candidate;
}

struct PayloadCodec {
  bool video;
  uint16_t codec;
};

bool MapPayloadType(uint32_t pt, PayloadCodec* out) {
  switch (pt) {
    case 0:
      *out = {false, 0x7110};
      return true;
    case 8:
      *out = {false, 0x7111};
      return true;
    case 14:
      *out = {false, 0x2000};
      return true;
    case 97:
      *out = {false, 0x7001};
      return true;
    case 98:
      *out = {false, 0x7221};
      return true;
    case 102:
      *out = {false, 0x7262};
      return true;
    case 103:
      *out = {false, 0x7260};
      return true;
    case 104:
      *out = {false, 0x2001};
      return true;
    case 26:
      *out = {true, 4};
      return true;
    case 35:
    case 99:
      *out = {true, 0x200};
      return true;
    case 96:
      *out = {true, 0x100};
      return true;
    case 105:
      *out = {true, 0x201};
      return true;
    default:
      return false;
  }
}

}  // namespace
}  // namespace qv::inspect

using namespace qv::inspect;

extern "C" {

int GetRTPHdr(const uint8_t* b, uint32_t size, SRTPHdr* h) {
  if (b == nullptr || h == nullptr || size < kHeader) return kParam;
  // Splits the two packed bytes: 0x90 gives version 2, no padding, an extension and no CSRC; 0xE0
  // in the second byte gives the marker and payload type 96.
  h->version = b[0] >> 6;
  h->padding = (b[0] >> 5) & 1;
  h->extension = (b[0] >> 4) & 1;
  h->csrc_count = b[0] & 0x0F;
  h->marker = b[1] >> 7;
  h->payload_type = b[1] & 0x7F;
  h->sequence = Get16(b + 2);
  h->timestamp = Get32(b + 4);
  h->ssrc = Get32(b + 8);
  return 0;
}

// Tells a short buffer from a mismatch: fewer than 12 bytes give RTP_INSPECT_MORE_DATA, wrong
// bytes give 1, and the header is filled on 0 alone. The mask 0xCF leaves the padding and
// extension bits free, so 0x80 and 0xB0 pass while 0x81, with one CSRC, does not.
int JudgeIfRTPTemporary(const uint8_t* bytes, uint32_t size, SRTPHdr* h) {
  if (bytes == nullptr || h == nullptr) return kParam;
  if (size < kHeader) return static_cast<int>(RTP_INSPECT_MORE_DATA);
  // Most bytes fail on the version and CSRC count; decide on them first.
  if ((bytes[0] & 0xCF) != 0x80 || !KnownPayloadType(bytes[1] & 0x7F)) return 1;
  GetRTPHdr(bytes, size, h);
  return 0;
}

int JudgeIfRTPDetailed(uint32_t mode, const uint8_t* after, uint32_t size, SRTPInfo* candidate,
                       SRTPHdrSaved* table) {
  if (mode > 1 || after == nullptr || candidate == nullptr || table == nullptr) return kParam;
  const uint32_t count =
      table->count < RTP_INSPECT_MAX_STREAMS ? table->count : RTP_INSPECT_MAX_STREAMS;
  // A packet that continues a recorded stream needs no look ahead. Its distance stays 0 here, and
  // the callers then step on by one header instead.
  for (uint32_t i = 0; i < count; ++i) {
    if (SameStream(mode, table->streams[i].header, candidate->header)) {
      candidate->distance = 0;
      Advance(candidate, table);
      return 0;
    }
  }
  for (uint32_t offset = 0; offset < kSearchWindow; ++offset) {
    // The first test keeps size - offset from wrapping below zero. Data that end before the window
    // does are reported as such, because the successor may still be to come.
    if (offset > size || size - offset < kHeader) {
      return static_cast<int>(RTP_INSPECT_MORE_DATA);
    }
    SRTPHdr next;
    if (JudgeIfRTPTemporary(after + offset, size - offset, &next) != 0) continue;
    if (!SameStream(mode, candidate->header, next)) continue;
    // The search starts behind the candidate's 12-byte header, so a successor at offset 160 gives
    // a distance of 172.
    candidate->distance = static_cast<uint32_t>(after + offset - candidate->position);
    if (table->latest.position == nullptr) {
      table->latest = *candidate;
    } else {
      Advance(candidate, table);
    }
    return 0;
  }
  // The window held no successor. The result is still 0 but the table is untouched, which is why
  // DetachRTPStream compares latest.position with its candidate.
  return 0;
}

int SavRTPHdr(const SRTPInfo* candidate, SRTPHdrSaved* table) {
  if (candidate == nullptr || table == nullptr) return kParam;
  if (table->count >= RTP_INSPECT_MAX_STREAMS) return 1;
  for (uint32_t i = 0; i < table->count; ++i) {
    const SRTPHdr& known = table->streams[i].header;
    // One SSRC with two payload types takes two entries. Replacing an entry moves its sequence
    // number forward, which the successor test of mode 0 depends on.
    if (known.ssrc == candidate->header.ssrc &&
        known.payload_type == candidate->header.payload_type) {
      table->streams[i] = *candidate;
      return 0;
    }
  }
  table->streams[table->count++] = *candidate;
  return 0;
}

int TranslateRTPInfoToMediaInfo(MULTIMEDIA_INFO* info, const SRTPHdrSaved* table) {
  if (info == nullptr || table == nullptr) return kParam;
  info->system_format = INSPECT_SYSTEM_RTP;
  bool video = false;
  bool audio = false;
  const uint32_t count =
      table->count < RTP_INSPECT_MAX_STREAMS ? table->count : RTP_INSPECT_MAX_STREAMS;
  for (uint32_t i = 0; i < count; ++i) {
    PayloadCodec mapped;
    if (!MapPayloadType(table->streams[i].header.payload_type, &mapped)) continue;
    if (mapped.video) {
      info->video_codec = mapped.codec;
      video = true;
    } else {
      info->audio_codec = mapped.codec;
      audio = true;
    }
    // Until both kinds are found, a later stream replaces an earlier one of its kind: types 96,
    // 35, 0 end with video 0x200 and audio 0x7110. One kind alone leaves its codec written but
    // returns 1.
    if (video && audio) return 0;
  }
  return 1;
}

int DetachRTPStream(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info,
                    SRTPHdrSaved* table) {
  if (data == nullptr || info == nullptr || table == nullptr) return kParam;
  uint32_t at = 0;
  // The subtraction cannot wrap: a distance ends at a header that fits in the data, and the other
  // steps are no longer than the 12 bytes checked here.
  while (size - at >= kHeader) {
    SRTPInfo candidate{};
    if (JudgeIfRTPTemporary(data + at, size - at, &candidate.header) != 0) {
      ++at;
      continue;
    }
    candidate.position = data + at;
    if (JudgeIfRTPDetailed(0, data + at + kHeader, size - at - kHeader, &candidate, table) != 0) {
      ++at;
      continue;
    }
    // Header-like bytes inside payloads are confirmed by nothing: recording
    // them would fill the table within a few kilobytes of real packets.
    if (table->latest.position != candidate.position) {
      ++at;
      continue;
    }
    if (SavRTPHdr(&candidate, table) != 0) return 1;
    if (candidate.distance != 0) {
      at += candidate.distance;
    } else {
      at += kHeader;
      if (size - at < 2 * kHeader) break;
    }
  }
  return TranslateRTPInfoToMediaInfo(info, table);
}

int ParseStreamAsRTPSystem(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info,
                           SRTPHdrSaved* table) {
  if (data == nullptr || info == nullptr || table == nullptr) return kParam;
  if (size < kHeader) return 1;
  if (size >= kMediaHeader && memcmp(data, "IMQZ", 4) == 0) {
    parse_media_info(data, info);
    // A non-zero format after parse_media_info settles the probe without a walk. Otherwise the
    // packets are searched from the start of the data, unless the 40 bytes are all there is.
    if (info->system_format != 0) return 0;
    if (size == kMediaHeader) return 1;
  }
  return DetachRTPStream(data, size < kWalkLimit ? size : kWalkLimit, info, table) == 0 ? 0 : 1;
}

int ParseStreamASRTPStreamDetail(const uint8_t* data, uint32_t size, uint32_t* remaining,
                                 SRTPHdrSaved* table) {
  if (data == nullptr || remaining == nullptr || table == nullptr) return kParam;
  *remaining = size;
  uint32_t at = 0;
  while (at < size) {
    SRTPInfo candidate{};
    int result = JudgeIfRTPTemporary(data + at, size - at, &candidate.header);
    if (result == 0) {
      candidate.position = data + at;
      result = size - at >= kHeader ? JudgeIfRTPDetailed(1, data + at + kHeader,
                                                         size - at - kHeader, &candidate, table)
                                    : static_cast<int>(RTP_INSPECT_MORE_DATA);
    }
    if (result != 0) {
      // Here at plus *remaining equals size throughout, so both must move together. The last byte
      // returns the verdict it got, which lets RTP_INSPECT_MORE_DATA reach the caller.
      if (--*remaining == 0) return result;
      ++at;
      continue;
    }
    if (candidate.distance != 0) {
      if (*remaining < candidate.distance) return 1;
      *remaining -= candidate.distance;
      at += candidate.distance;
    } else {
      if (*remaining < 2 * kHeader) return 1;
      *remaining -= kHeader;
      at += kHeader;
    }
    // A distance in previous means that two packets were confirmed and the gap between them is
    // known.
    if (table->previous.distance != 0 || *remaining == 0) return 0;
  }
  return 1;
}

int JudgeIfRTPByAnotherOneExact(const SRTPHdr* header, const SRTPHdr* other) {
  if (header == nullptr) return kParam;
  if (other == nullptr) return 1;
  // The first argument is the later packet: header 0 follows other 65535.
  return header->ssrc == other->ssrc && header->payload_type == other->payload_type &&
                 header->sequence == ((other->sequence + 1) & 0xFFFF)
             ? 0
             : 1;
}

int JudgeIfRTPByAnotherOneBySSRC(const SRTPHdr* header, const SRTPHdr* other) {
  if (header == nullptr) return kParam;
  if (other == nullptr) return 1;
  return header->ssrc == other->ssrc ? 0 : 1;
}

}  // extern "C"
