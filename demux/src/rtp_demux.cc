// RTP payload demux engine (RFC 3550 packets; H.264 per RFC 6184, H.265 per
// RFC 7798, JPEG per RFC 2435, AAC per RFC 3640, MPEG audio and video per
// RFC 2250, SVAC with H.264-style fragmentation units).
#include "rtp_demux.h"

#include <stddef.h>
#include <string.h>

#include "byte_order.h"
#include "jpeg_tables.h"

namespace {

using qv::demux::Get16;
using qv::demux::Get24;
using qv::demux::Get32;

// Splits RTP packets into payload pieces per track and describes each piece in an output record
// for the callback or the caller. RTPDemux_Process takes one packet or a run of length-prefixed
// ones; ParsePacket checks the header, finds the track, reads the extension and notes sequence
// gaps, then Depacketize picks the codec's routine, which sets kind and flags before calling
// Output. Frames are not joined here: start, end, marker and nal_header let a later stage do so.
// Tracks, JPEG tables and system information persist in the engine, while flags, encryption type
// and padding information are renewed per packet.
constexpr int32_t kOk = RTP_DEMUX_OK;
constexpr int32_t kParam = static_cast<int32_t>(RTP_DEMUX_E_PARAM);
constexpr int32_t kPacket = static_cast<int32_t>(RTP_DEMUX_E_PACKET);
constexpr int32_t kTooBig = static_cast<int32_t>(RTP_DEMUX_E_TOO_BIG);

constexpr uint32_t kFlagEnd = 1;
constexpr uint32_t kFlagStart = 2;
constexpr uint32_t kFlagMarker = 4;

constexpr uint32_t kJpegHead = 1024;  // room for the rebuilt JPEG header

// Stands for one pair of payload type and SSRC; an SSRC of 0 marks an entry not yet bound to a
// sender. flags is rewritten per packet, while last_seq and info carry over to later ones.
struct Track {
  uint32_t codec;
  uint32_t payload_type;
  uint32_t last_seq;
  uint32_t timestamp;
  uint32_t ssrc;
  uint32_t flags;  // kFlag*
  uint32_t kind;
  DSC_STREAM_INFO info;  // word 0: private data type; word 8: key class
};
static_assert(sizeof(Track) == 80, "track entries are 80 bytes");

struct Engine {
  RTP_DEMUX_CALLBACK callback;
  void* user;
  Track* tracks;
  uint32_t track_count;
  uint32_t current;
  uint32_t error_flags;
  uint32_t lost;
  uint32_t packet_mode;
  uint32_t descriptors_seen;
  DSC_SYSTEM_INFO system;
  VEK_DEMUX_MFI_INFO mfi;
  RTP_DEMUX_OUTPUT output;
  RTP_DEMUX_OUTPUT* output_ptr;
  uint8_t* jpeg;
  // Row q - 128 keeps the first tables received for that Q, and a qtable_length of 0 means none
  // yet. Q 255 has no row because its tables may change from frame to frame.
  uint8_t qtables[127][128];  // for Q 128 to 254
  uint8_t qtable_length[127];
  uint8_t nal_header[2];
  uint32_t nal_header_length;
  Track table[RTP_DEMUX_MAX_TRACKS];
  // Whether a track has had a packet: its first packet reports no loss
  // whatever its sequence number.
  uint8_t seen[RTP_DEMUX_MAX_TRACKS];
};
static_assert(sizeof(Engine) <= RTP_DEMUX_MEM_SIZE, "the engine fits its reported size");

bool HasJpeg(const RTP_DEMUX_PARAM* p) {
  for (uint32_t i = 0; i < p->track_count; ++i) {
    if (p->tracks[i].codec == RTP_CODEC_JPEG) return true;
  }
  return false;
}

bool IsVideo(uint32_t codec) {
  return codec == RTP_CODEC_H264 || codec == RTP_CODEC_H265 || codec == RTP_CODEC_SVAC ||
         codec == RTP_CODEC_JPEG || codec == RTP_CODEC_MP2V || codec == RTP_CODEC_MP4V;
}

bool IsAudio(uint32_t codec) {
  return codec == RTP_CODEC_PCMU || codec == RTP_CODEC_PCMA || codec == RTP_CODEC_RPCM ||
         codec == RTP_CODEC_OPUS || codec == RTP_CODEC_G726 || codec == RTP_CODEC_G722 ||
         codec == RTP_CODEC_MPA || codec == RTP_CODEC_AAC || codec == RTP_CODEC_AAC_RAW;
}

bool IsPrivateFrameType(uint32_t type) {
  if ((type >= 3 && type <= 9) || (type >= 11 && type <= 18) || type == 20) return true;
  if (type >= 0x101 && type <= 0x106) return true;
  switch (type) {
    case 0x200:
    case 0x801:
    case 0x802:
    case 0x804:
    case 0x1002:
    case 0x1005:
    case 0x1006:
    case 0x1007:
      return true;
    default:
      return false;
  }
}

class Demux {
 public:
  explicit Demux(Engine* e) : e_(e) {}

  int32_t ParsePacket(uint8_t* p, uint32_t len);

 private:
  Track& track() { return e_->table[e_->current]; }
  int32_t Fail(uint32_t flag, int32_t code) {
    e_->error_flags |= flag;
    return code;
  }

  int32_t SearchTrack(uint32_t pt, uint32_t ssrc);
  int32_t ParseExtension(const uint8_t* p, uint32_t avail, uint32_t* used);
  int32_t ParsePrivate(uint8_t* u, uint32_t n);
  int32_t Depacketize(uint8_t* pl, uint32_t n);
  int32_t H264(uint8_t* pl, uint32_t n);
  int32_t H265(uint8_t* pl, uint32_t n);
  int32_t Svac(uint8_t* pl, uint32_t n);
  int32_t Jpeg(uint8_t* pl, uint32_t n);
  uint32_t JpegHeader(uint32_t type, uint32_t width, uint32_t height, uint32_t restart,
                      const uint8_t* tables, uint32_t tables_length, uint32_t precision);
  DSC_STREAM_INFO* FirstTrackInfo(bool video);
  int32_t Output(uint8_t* payload, uint32_t length);

  Engine* e_;
};

// Three passes in this order: an exact match, then an entry with the payload type but no SSRC yet,
// then a new entry with the same codec for a further sender. Binding before the exact match could
// give a known sender a second entry. Returns -1 for an unknown payload type or a full table.
int32_t Demux::SearchTrack(uint32_t pt, uint32_t ssrc) {
  const uint32_t n = e_->track_count;
  for (uint32_t i = 0; i < n; ++i) {
    if (e_->table[i].payload_type == pt && e_->table[i].ssrc == ssrc)
      return static_cast<int32_t>(i);
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (e_->table[i].payload_type == pt && e_->table[i].ssrc == 0) {
      e_->table[i].ssrc = ssrc;
      return static_cast<int32_t>(i);
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (e_->table[i].payload_type != pt) continue;
    if (n >= RTP_DEMUX_MAX_TRACKS) return -1;
    Track& added = e_->table[n];
    added = Track{};
    added.codec = e_->table[i].codec;
    added.payload_type = pt;
    added.ssrc = ssrc;
    e_->seen[n] = 0;
    e_->track_count = n + 1;
    return static_cast<int32_t>(n);
  }
  return -1;
}

DSC_STREAM_INFO* Demux::FirstTrackInfo(bool video) {
  for (uint32_t i = 0; i < e_->track_count; ++i) {
    const uint32_t codec = e_->table[i].codec;
    if (video ? IsVideo(codec) : IsAudio(codec)) return &e_->table[i].info;
  }
  return nullptr;
}

int32_t Demux::ParsePacket(uint8_t* p, uint32_t len) {
  e_->lost = 0;
  if (len < 12) return kParam;
  if ((p[0] >> 6) != 2) {
    // A 40-byte media header in the stream is not an error.
    if (memcmp(p, "IMQZ", 4) == 0) return kPacket;
    return Fail(RTP_DEMUX_ERR_MALFORMED, kPacket);
  }
  // Cleared per packet, since Output hands out mfi and nal_header_length and the codec routines
  // branch on encrypt_type; values of the previous packet would otherwise show up in this one.
  e_->mfi = VEK_DEMUX_MFI_INFO{};
  e_->system.encrypt_type = 0;
  e_->nal_header_length = 0;

  const uint32_t header = 12 + 4u * (p[0] & 0x0F);
  uint32_t end = len;
  if (p[0] & 0x20) {
    const uint32_t padding = p[len - 1];
    // The order matters: len - header would wrap if the header were longer than the packet.
    if (header > len || padding > len - header) return Fail(RTP_DEMUX_ERR_MALFORMED, kPacket);
    const bool ours = e_->system.valid_flags == 0 || e_->system.system_type_84 != 0;
    // The last padding byte is the padding count, and m needs at least 4 bytes of padding to stay
    // clear of the payload. The bytes FF 50 13 04 pass the test below and give kind 1, index 1 and
    // count 3; the index must be below the count.
    if (ours && padding > 3) {
      const uint8_t* m = p + len - 4;
      if (m[0] == 0xFF && (m[1] >> 6) == 1 && (m[2] >> 4) < (m[2] & 0x0F)) {
        e_->mfi.present = 1;
        e_->mfi.kind = (m[1] >> 4) & 3;
        e_->mfi.flag_a = (m[1] >> 3) & 1;
        e_->mfi.flag_b = (m[1] >> 2) & 1;
        e_->mfi.mode = m[1] & 3;
        e_->mfi.index = m[2] >> 4;
        e_->mfi.count = m[2] & 0x0F;
      }
    }
    end = len - padding;
  }
  if (header > end) return Fail(RTP_DEMUX_ERR_MALFORMED, kParam);

  const int32_t index = SearchTrack(p[1] & 0x7F, Get32(p + 8));
  if (index < 0) return kPacket;
  e_->current = static_cast<uint32_t>(index);
  Track& t = track();
  // Assigned and not or-ed, which drops the start and end flags of the track's previous packet;
  // the codec routines then add their own.
  t.flags = (p[1] & 0x80) ? kFlagMarker : 0;
  t.timestamp = Get32(p + 4);

  uint32_t pos = header;
  if (p[0] & 0x10) {
    uint32_t used = 0;
    const int32_t r = ParseExtension(p + pos, end - pos, &used);
    if (r < 0) return r;
    pos += used;
  }
  // Ends packets that hold nothing behind the extension. Beyond it the payload has at least one
  // byte, which H264 and Svac rely on when they read pl[0].
  if (pos >= end) return kOk;

  const uint32_t seq = Get16(p + 2);
  if (e_->seen[e_->current]) {
    // Sequence numbers wrap, so 65535 is followed by 0. Any other step counts as a gap, a repeated
    // number included, and lost is a flag, not a number of packets.
    if (seq != ((t.last_seq + 1) & 0xFFFF)) {
      e_->error_flags |= RTP_DEMUX_ERR_SEQUENCE;
      e_->lost = 1;
    }
  }
  e_->seen[e_->current] = 1;
  t.last_seq = seq;
  return Depacketize(p + pos, end - pos);
}

// Sets *used before the content is parsed, so the payload offset depends on the length word alone:
// 3 words make 16 bytes. Unknown profiles on media tracks are stepped over.
int32_t Demux::ParseExtension(const uint8_t* p, uint32_t avail, uint32_t* used) {
  if (avail < 4) return Fail(RTP_DEMUX_ERR_LENGTH, kPacket);
  const uint32_t profile = Get16(p);
  const uint32_t size = 4 + 4u * Get16(p + 2);
  if (size > avail) return Fail(RTP_DEMUX_ERR_LENGTH, kPacket);
  *used = size;
  const uint8_t* data = p + 4;
  const uint32_t data_length = size - 4;
  const bool private_track = track().payload_type == RTP_PRIVATE_PAYLOAD_TYPE;
  if (profile == 0xBEDE) return kOk;
  if (profile == 0x4000) {
    rtp_parse_vek_encrypt_descriptor(data, data_length, &e_->system, nullptr, nullptr);
    return kOk;
  }
  if (profile == 0x1000) {
    if (private_track) return kOk;
    uint32_t i = 0;
    // Walks items of tag, length and data. Tag 0xFF ends the walk: its private data runs to the
    // end of the extension and is not limited by its own length byte.
    while (data_length - i > 2) {
      const uint32_t tag = data[i];
      const uint32_t item = 2u + data[i + 1];
      if (item > data_length - i) break;
      if (tag == 0xFF) {
        return ParsePrivate(const_cast<uint8_t*>(data + i + 2), data_length - i - 2);
      }
      i += item;
    }
    return kOk;
  }
  // On the private track the extension is itself a private unit: its profile word is the type and
  // its length word the length, so it is passed from its first byte.
  if (private_track) return ParsePrivate(const_cast<uint8_t*>(p), size);
  return kOk;
}

// A unit is a type, a length in 32-bit words and data, and must fill n exactly. Types 1 and 2 can
// carry descriptors, which go to the descriptor parser and yield no output; other accepted units
// are delivered with their 4-byte head.
int32_t Demux::ParsePrivate(uint8_t* u, uint32_t n) {
  if (n < 4) return Fail(RTP_DEMUX_ERR_LENGTH, kPacket);
  const uint32_t type = Get16(u);
  const uint32_t data_length = 4u * Get16(u + 2);
  if (4 + data_length != n) return Fail(RTP_DEMUX_ERR_LENGTH, kPacket);
  const uint8_t* data = u + 4;
  Track& t = track();
  if (type == 1 || type == 2) {
    const bool descriptors = data_length > 0 && data[0] >= 0x40 && data[0] <= 0x45;
    if (type == 1 || descriptors) {
      rtp_parse_descriptor_area(data, data_length, &e_->system, FirstTrackInfo(true),
                                FirstTrackInfo(false));
      // Read and cleared by the next Output, which may raise key_class because of it.
      e_->descriptors_seen = 1;
      return kOk;
    }
    t.info.words[0] = type;
    t.kind = RTP_KIND_SINGLE;
    t.flags |= kFlagStart | kFlagEnd;
    return Output(u, n);
  }
  if (IsPrivateFrameType(type)) {
    // Bit 0 makes Output attach the system and stream information and makes Jpeg leave out the
    // JPEG header.
    e_->system.valid_flags |= 1;
    t.info.words[0] = type;
    t.kind = RTP_KIND_SINGLE;
    t.flags |= kFlagStart | kFlagEnd;
    return Output(u, n);
  }
  return Fail(RTP_DEMUX_ERR_MALFORMED, kPacket);
}

int32_t Demux::Depacketize(uint8_t* pl, uint32_t n) {
  Track& t = track();
  t.kind = RTP_KIND_SINGLE;
  switch (t.codec) {
    case RTP_CODEC_H264:
      return H264(pl, n);
    case RTP_CODEC_H265:
      return H265(pl, n);
    case RTP_CODEC_SVAC:
      return Svac(pl, n);
    case RTP_CODEC_JPEG:
      return Jpeg(pl, n);
    case RTP_CODEC_AAC: {
      // One access unit per packet: a length for the header section, then 13 bits of size and 3 of
      // index. 0x0A40 gives a size of 328, so n must be 332; packets with several units or a part
      // of one are refused.
      if (n < 4 || pl[0] != 0 || (pl[1] & 0xF8) != 0x10)
        return Fail(RTP_DEMUX_ERR_MALFORMED, kPacket);
      const uint32_t au_size = Get16(pl + 2) >> 3;
      if (au_size + 4 != n) return Fail(RTP_DEMUX_ERR_MALFORMED, kPacket);
      t.flags |= kFlagStart | kFlagEnd;
      return Output(pl + 4, au_size);
    }
    case RTP_CODEC_MPA:
    case RTP_CODEC_MP2V:
      if (n <= 3) return Fail(RTP_DEMUX_ERR_MALFORMED, kParam);
      t.flags |= kFlagStart | kFlagEnd;
      return Output(pl + 4, n - 4);
    case RTP_CODEC_MP4V:
    case RTP_CODEC_OPUS:
    case RTP_CODEC_PCMA:
    case RTP_CODEC_PCMU:
    case RTP_CODEC_RPCM:
    case RTP_CODEC_G726:
    case RTP_CODEC_G722:
    case RTP_CODEC_DVI4:
    case RTP_CODEC_AAC_RAW:
      t.flags |= kFlagStart | kFlagEnd;
      return Output(pl, n);
    // Also taken by the private track: its data travels in the extension, so a payload is passed
    // over without an error.
    default:
      return kOk;
  }
}

// With encryption a single unit or FU-A goes out without its unit header, and key_class gives a
// hint of the unit type instead. nal_header_length stays 0 unless a header has to be rebuilt.
int32_t Demux::H264(uint8_t* pl, uint32_t n) {
  Track& t = track();
  const bool encrypted = e_->system.encrypt_type != 0;
  t.info.video.key_class = 0;
  const uint32_t type = pl[0] & 0x1F;
  if (type >= 1 && type <= 23) {
    t.flags |= kFlagStart | kFlagEnd;
    if (!encrypted) return Output(pl, n);
    if (type == 7 || type == 8) t.info.video.key_class = 1;
    return Output(pl + 1, n - 1);
  }
  switch (type) {
    case 24:
      t.kind = RTP_KIND_STAP;
      t.flags |= kFlagStart | kFlagEnd;
      return Output(pl + 1, n - 1);
    case 25:
      // STAP-B and both MTAP types have a 16-bit decoding order number behind the type byte, hence
      // 3 bytes are skipped here against 1 for STAP-A.
      if (n < 3) return Fail(RTP_DEMUX_ERR_MALFORMED, kParam);
      t.kind = RTP_KIND_STAP;
      t.flags |= kFlagStart | kFlagEnd;
      return Output(pl + 3, n - 3);
    case 26:
    case 27:
      if (n < 3) return Fail(RTP_DEMUX_ERR_MALFORMED, kParam);
      t.kind = type == 26 ? RTP_KIND_MTAP16 : RTP_KIND_MTAP24;
      t.flags |= kFlagStart | kFlagEnd;
      return Output(pl + 3, n - 3);
    case 28:
    case 29: {
      const bool fu_b = type == 29;
      if (n < (fu_b ? 4u : 2u)) return Fail(RTP_DEMUX_ERR_MALFORMED, kParam);
      t.kind = fu_b ? RTP_KIND_FU_B : RTP_KIND_FU;
      const uint8_t fu = pl[1];
      const uint32_t unit_type = fu & 0x1F;
      if (fu & 0x40) t.flags |= kFlagEnd;
      if (!(fu & 0x80)) return Output(pl + 2, n - 2);
      t.flags |= kFlagStart;
      if (encrypted && !fu_b) {
        t.info.video.key_class = unit_type == 5 ? 1 : (unit_type == 1 ? 2 : 0);
        return Output(pl + 2, n - 2);
      }
      // The assembler writes this header over the payload's first byte.
      e_->nal_header[0] = static_cast<uint8_t>((pl[0] & 0xE0) | unit_type);
      e_->nal_header_length = 1;
      // Both forms leave one spare byte in front of the data for the rebuilt header: the FU header
      // in FU-A, the last byte of the order number in FU-B. For 0x7C 0x85 the header is 0x65.
      return fu_b ? Output(pl + 3, n - 3) : Output(pl + 1, n - 1);
    }
    default:
      return kOk;
  }
}

int32_t Demux::H265(uint8_t* pl, uint32_t n) {
  Track& t = track();
  const bool encrypted = e_->system.encrypt_type != 0;
  t.info.video.key_class = 0;
  if (n < 2) return Fail(RTP_DEMUX_ERR_MALFORMED, kParam);
  // Gives 1 for key pictures (16 to 21) and the SPS (33), 2 for types below 10 and 0 for the rest.
  auto key_class = [](uint32_t type) -> uint32_t {
    if ((type >= 16 && type <= 21) || type == 33) return 1;
    return type < 10 ? 2 : 0;
  };
  const uint32_t type = (pl[0] >> 1) & 0x3F;
  switch (type) {
    case 49: {
      if (n < 3) return Fail(RTP_DEMUX_ERR_MALFORMED, kParam);
      t.kind = RTP_KIND_FU;
      const uint8_t fu = pl[2];
      const uint32_t unit_type = fu & 0x3F;
      if (fu & 0x40) t.flags |= kFlagEnd;
      if (!(fu & 0x80)) return Output(pl + 3, n - 3);
      t.flags |= kFlagStart;
      if (encrypted) t.info.video.key_class = key_class(unit_type);
      // The assembler writes these two bytes over the payload's first two.
      e_->nal_header[0] = static_cast<uint8_t>((pl[0] & 0x81) | (unit_type << 1));
      e_->nal_header[1] = pl[1];
      e_->nal_header_length = 2;
      // Starts one byte in, so that the two rebuilt bytes cover pl[1] and pl[2]. For 0x62 0x01
      // 0x93 the unit type is 19 and the header becomes 0x26 0x01.
      return Output(pl + 1, n - 1);
    }
    case 48:
      // Aggregation packets carry the parameter sets of most senders: hand
      // the units out as STAP-A units are.
      t.kind = RTP_KIND_STAP;
      t.flags |= kFlagStart | kFlagEnd;
      return Output(pl + 2, n - 2);
    case 50:
      return kOk;
    default:
      t.flags |= kFlagStart | kFlagEnd;
      if (encrypted) t.info.video.key_class = key_class(type);
      return Output(pl, n);
  }
}

int32_t Demux::Svac(uint8_t* pl, uint32_t n) {
  Track& t = track();
  const bool encrypted = e_->system.encrypt_type != 0;
  const uint32_t type = pl[0] & 0x1F;
  bool fragment = type == 28;
  // A short sequence header opening a frame reads as type 28 whichever of
  // the two unused top bits its writer set; only its place tells it from an
  // FU indicator, so both forms get the same test.
  if (n < 20 && (pl[0] & 0xBF) == 0x1C) fragment = e_->output.payload != nullptr;
  if (!fragment) {
    if ((type >= 24 && type <= 27) || (type >= 29 && type <= 31)) return kOk;
    t.flags |= kFlagStart | kFlagEnd;
    return encrypted ? Output(pl + 1, n - 1) : Output(pl, n);
  }
  if (n < 2) return Fail(RTP_DEMUX_ERR_MALFORMED, kParam);
  t.kind = RTP_KIND_FU;
  const uint8_t fu = pl[1];
  if (fu & 0x40) t.flags |= kFlagEnd;
  if (!(fu & 0x80)) return Output(pl + 2, n - 2);
  t.flags |= kFlagStart;
  if (encrypted) return Output(pl + 2, n - 2);
  // Rebuilds the unit header inside the caller's buffer, over the FU header: 0x7C 0x85 leaves 0x65
  // there. The input must therefore be writable, and parsing the same packet again would give a
  // different result.
  pl[1] = static_cast<uint8_t>((pl[0] & 0xE0) | (fu & 0x1F));
  return Output(pl + 1, n - 1);
}

// Writes the segments that belong in front of the scan into the JPEG buffer and returns their
// size, or 0 if they would exceed kJpegHead. The size is summed up before the first write, so a
// segment added here has to be counted in needed as well.
uint32_t Demux::JpegHeader(uint32_t type, uint32_t width, uint32_t height, uint32_t restart,
                           const uint8_t* tables, uint32_t tables_length, uint32_t precision) {
  uint8_t* const out = e_->jpeg;
  // More than 64 bytes means separate luma and chroma tables of equal size: 128 splits into 64 and
  // 64. With a single table all components refer to table 0.
  const bool two = tables_length > 64;
  const uint32_t first = two ? tables_length / 2 : tables_length;
  const uint32_t second = two ? tables_length - first : 0;
  const uint32_t needed = 2 + 18 + (restart ? 6 : 0) + (4 + 1 + first) +
                          (two ? 4 + 1 + second : 0) + 19 + 4 + kJpegDhtPayload + 14;
  if (needed > kJpegHead) return 0;
  uint32_t w = 0;
  auto put = [&](uint8_t b) { out[w++] = b; };
  auto put16 = [&](uint32_t v) {
    put(static_cast<uint8_t>(v >> 8));
    put(static_cast<uint8_t>(v));
  };
  put(0xFF);
  put(0xD8);
  static const uint8_t kApp0[18] = {0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0x00,
                                    0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  memcpy(out + w, kApp0, sizeof(kApp0));
  w += sizeof(kApp0);
  if (restart) {
    put(0xFF);
    put(0xDD);
    put16(4);
    put16(restart);
  }
  auto dqt = [&](uint32_t id, const uint8_t* table, uint32_t length) {
    put(0xFF);
    put(0xDB);
    put16(3 + length);
    put(static_cast<uint8_t>((((precision >> id) & 1) << 4) | id));
    memcpy(out + w, table, length);
    w += length;
  };
  dqt(0, tables, first);
  if (two) dqt(1, tables + first, second);
  const uint8_t chroma_table = two ? 1 : 0;
  const uint8_t sof[19] = {0xFF,
                           0xC0,
                           0x00,
                           17,
                           8,
                           static_cast<uint8_t>(height >> 8),
                           static_cast<uint8_t>(height),
                           static_cast<uint8_t>(width >> 8),
                           static_cast<uint8_t>(width),
                           3,
                           1,
                           static_cast<uint8_t>(type == 0 ? 0x21 : 0x22),
                           0,
                           2,
                           0x11,
                           chroma_table,
                           3,
                           0x11,
                           chroma_table};
  memcpy(out + w, sof, sizeof(sof));
  w += sizeof(sof);
  put(0xFF);
  put(0xC4);
  put16(2 + kJpegDhtPayload);
  w += WriteJpegStandardHuffmanTables(out + w);
  static const uint8_t kSos[14] = {0xFF, 0xDA, 0x00, 0x0C, 3,    1,  0x00,
                                   2,    0x11, 3,    0x11, 0x00, 63, 0x00};
  memcpy(out + w, kSos, sizeof(kSos));
  w += sizeof(kSos);
  return w;
}

// Puts a JPEG header or bare tables in front of the first fragment (offset 0) and passes later
// fragments on as they are. kFlagEnd is not set here, so the end of a frame shows in the marker.
int32_t Demux::Jpeg(uint8_t* pl, uint32_t n) {
  Track& t = track();
  if (n < 8 || e_->jpeg == nullptr) return Fail(RTP_DEMUX_ERR_MALFORMED, kParam);
  const uint32_t offset = Get24(pl + 1);
  uint32_t type = pl[4];
  const uint32_t q = pl[5];
  // Sizes travel in units of 8 pixels, so 240 means 1920 and one byte reaches 2040 at most. A 0 in
  // either byte takes both sizes from the track's stream information instead.
  uint32_t width = pl[6] * 8u;
  uint32_t height = pl[7] * 8u;
  if (pl[6] == 0 || pl[7] == 0) {
    width = t.info.video.width;
    height = t.info.video.height;
  }
  uint32_t pos = 8;
  uint32_t restart = 0;
  // Types 64 to 127 are types 0 to 63 with a 4-byte restart header in front of the data, so 65
  // becomes type 1 plus a restart interval.
  if (type >= 64 && type <= 127) {
    if (n < pos + 4) return Fail(RTP_DEMUX_ERR_MALFORMED, kPacket);
    restart = Get16(pl + pos);
    pos += 4;
    type -= 64;
  }
  if (offset != 0) return Output(pl + pos, n - pos);
  t.flags |= kFlagStart;

  uint8_t made[128];
  const uint8_t* tables = made;
  uint32_t tables_length = 128;
  uint32_t precision = 0;
  if (q >= 128) {
    if (n < pos + 4) return Fail(RTP_DEMUX_ERR_MALFORMED, kPacket);
    precision = pl[pos + 1];
    tables_length = Get16(pl + pos + 2);
    pos += 4;
    if (tables_length != 0) {
      if (tables_length > n - pos) return Fail(RTP_DEMUX_ERR_MALFORMED, kPacket);
      tables = pl + pos;
      pos += tables_length;
      // Stored once per Q, for later frames that name the Q with a table length of 0. The q < 255
      // test also keeps the index inside the 127 rows.
      if (q < 255 && tables_length <= 128 && e_->qtable_length[q - 128] == 0) {
        memcpy(e_->qtables[q - 128], tables, tables_length);
        e_->qtable_length[q - 128] = static_cast<uint8_t>(tables_length);
      }
    } else {
      if (q == 255 || e_->qtable_length[q - 128] == 0) {
        return Fail(RTP_DEMUX_ERR_MALFORMED, kPacket);
      }
      tables = e_->qtables[q - 128];
      tables_length = e_->qtable_length[q - 128];
    }
    if (e_->system.valid_flags & 1) {
      // Our own senders: the tables and the scan, no JPEG header.
      if (tables_length > kJpegHead) return kTooBig;
      const uint32_t scan = n - pos;
      if (tables_length + scan > RTP_DEMUX_JPEG_BUFFER) return kTooBig;
      memmove(e_->jpeg, tables, tables_length);
      memcpy(e_->jpeg + tables_length, pl + pos, scan);
      return Output(e_->jpeg, tables_length + scan);
    }
  } else {
    MakeJpegQuantTables(q, made);
  }
  const uint32_t head = JpegHeader(type, width, height, restart, tables, tables_length, precision);
  if (head == 0) return Fail(RTP_DEMUX_ERR_MALFORMED, kPacket);
  const uint32_t scan = n - pos;
  if (head + scan > RTP_DEMUX_JPEG_BUFFER) return kTooBig;
  memcpy(e_->jpeg + head, pl + pos, scan);
  return Output(e_->jpeg, head + scan);
}

// Fills the one shared record from the track and the current packet. The payload points into the
// caller's data or the JPEG buffer and is not copied, so the record is good only until the next
// one is built.
int32_t Demux::Output(uint8_t* payload, uint32_t length) {
  Track& t = track();
  RTP_DEMUX_OUTPUT& o = e_->output;
  o = RTP_DEMUX_OUTPUT{};
  o.payload = payload;
  o.payload_length = length;
  o.kind = t.kind;
  o.codec = t.codec;
  o.timestamp = t.timestamp;
  o.start = (t.flags & kFlagStart) ? 1 : 0;
  o.end = (t.flags & kFlagEnd) ? 1 : 0;
  o.marker = (t.flags & kFlagMarker) ? 1 : 0;
  o.encrypt_type = static_cast<uint32_t>(e_->system.encrypt_type);
  o.ssrc = t.ssrc;
  o.lost = e_->lost;
  o.mfi_info = &e_->mfi;
  o.nal_header = e_->nal_header;
  o.nal_header_length = e_->nal_header_length;
  if (e_->system.valid_flags & 1) {
    o.system_info = &e_->system;
    o.stream_info = &t.info;
    // Has to happen before the callback runs, because stream_info points at this same field. Only
    // a key class of 0 is raised; 1 and 2 stay as they are.
    if (e_->descriptors_seen &&
        (t.codec == RTP_CODEC_H264 || t.codec == RTP_CODEC_H265 || t.codec == RTP_CODEC_SVAC) &&
        t.info.video.key_class < 1) {
      t.info.video.key_class = 1;
    }
  }
  e_->descriptors_seen = 0;
  if (e_->callback != nullptr) {
    e_->callback(&o, e_->user);
  } else {
    e_->output_ptr = &o;
  }
  return kOk;
}

}  // namespace

extern "C" {

int32_t RTPDemux_GetMemSize(RTP_DEMUX_PARAM* param) {
  if (param == nullptr || param->track_count > RTP_DEMUX_MAX_TRACKS) return kParam;
  param->memory_size = RTP_DEMUX_MEM_SIZE + (HasJpeg(param) ? RTP_DEMUX_JPEG_BUFFER : 0);
  return kOk;
}

int32_t RTPDemux_Create(RTP_DEMUX_PARAM* param, void** handle) {
  if (param == nullptr || handle == nullptr || param->memory == nullptr ||
      param->track_count > RTP_DEMUX_MAX_TRACKS) {
    return kParam;
  }
  const bool jpeg = HasJpeg(param);
  const uint32_t needed = RTP_DEMUX_MEM_SIZE + (jpeg ? RTP_DEMUX_JPEG_BUFFER : 0);
  if (param->memory_size < needed ||
      reinterpret_cast<uintptr_t>(param->memory) % alignof(Engine) != 0) {
    return kParam;
  }
  memset(param->memory, 0, needed);
  Engine* e = static_cast<Engine*>(param->memory);
  e->callback = param->callback;
  e->user = param->user;
  e->packet_mode = param->packet_mode;
  e->tracks = e->table;
  for (uint32_t i = 0; i < param->track_count; ++i) {
    e->table[i].codec = param->tracks[i].codec;
    e->table[i].payload_type = param->tracks[i].payload_type;
  }
  e->track_count = param->track_count;
  // Adds an entry for the private payload type unless the list already ends with one or is full.
  // Without such an entry SearchTrack returns -1 for private packets.
  const bool ends_private =
      e->track_count > 0 && e->table[e->track_count - 1].codec == RTP_CODEC_PRIVATE;
  if (!ends_private && e->track_count < RTP_DEMUX_MAX_TRACKS) {
    e->table[e->track_count].codec = RTP_CODEC_PRIVATE;
    e->table[e->track_count].payload_type = RTP_PRIVATE_PAYLOAD_TYPE;
    ++e->track_count;
  }
  // Starts behind RTP_DEMUX_MEM_SIZE, which the static_assert holds at or above sizeof(Engine), so
  // the two do not overlap. Without a JPEG track the pointer stays null and Jpeg refuses its
  // packets.
  if (jpeg) e->jpeg = static_cast<uint8_t*>(param->memory) + RTP_DEMUX_MEM_SIZE;
  *handle = e;
  return kOk;
}

int32_t RTPDemux_Process(RTP_DEMUX_PROCESS* process, void* handle) {
  if (process == nullptr || handle == nullptr) return static_cast<int32_t>(RTP_DEMUX_E_HANDLE);
  if (process->data == nullptr) return kParam;
  Engine* e = static_cast<Engine*>(handle);
  e->error_flags = 0;
  e->output_ptr = nullptr;
  // A marker closed the last frame. Clearing the record makes output.payload null, which Svac
  // reads as the start of a frame; otherwise it would take a short sequence header for a fragment.
  if (e->output.marker) e->output = RTP_DEMUX_OUTPUT{};
  Demux demux(e);
  bool failed = false;
  uint32_t pos = 0;
  if (e->packet_mode) {
    failed = demux.ParsePacket(process->data, process->length) < 0;
    pos = process->length;
  } else {
    while (process->length - pos >= 4) {
      uint32_t size;
      // The prefix is taken as it lies in memory, so it is in the machine's own byte order; memcpy
      // avoids an unaligned read.
      memcpy(&size, process->data + pos, 4);
      // A packet that runs past the input ends the loop with pos still on its prefix, so remaining
      // includes those 4 bytes.
      if (size > process->length - pos - 4) {
        failed = true;
        break;
      }
      // A bad packet does not stop the run, because its size already gives the place of the next
      // prefix.
      failed |= demux.ParsePacket(process->data + pos + 4, size) < 0;
      pos += 4 + size;
      if (e->callback == nullptr) break;
    }
  }
  process->remaining = process->length - pos;
  process->error_flags = e->error_flags;
  process->output = e->output_ptr;
  return (failed || e->lost) ? RTP_DEMUX_DAMAGED : kOk;
}

}  // extern "C"
