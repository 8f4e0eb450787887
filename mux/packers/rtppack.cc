// The RTP packer: one piece of a frame into RTP packets, each behind its
// 4-byte big-endian length, with the stream-information packets of key
// frames in front and the encryption extension on encrypted frames.
#include "rtppack.h"

#include <string.h>

#include <random>

namespace {

// Splits one piece of a frame into length-prefixed RTP packets in the caller's output buffer.
// RTPPACK_Create must run first: it zeroes the caller's memory, lets RTPPACK_ResetStreamInfo store
// the settings and prebuild descriptors, then draws the sequence numbers. RTPPACK_Process takes
// the time stamp and encryption fields from the request, sends stream information where due, and
// hands private data to PrivatePackets or cuts media in its own loop. Both fill a Packet and pass
// it to Emit, which writes the output and advances the sequence number. Context carries what must
// outlive a call, such as the header of a half-sent unit.
constexpr uint32_t kHeader = 12;
constexpr uint32_t kExtension = 12;  // the encryption extension
// The 12-byte RTP header plus the 12-byte private header that is repeated in front of each
// fragment.
constexpr uint32_t kPrivateRoomCut = 24;

// Lives in the caller's memory. Sequence numbers and nal_header carry over from call to call,
// while time_stamp, enc and consumed are set anew by each RTPPACK_Process.
struct Context {
  uint32_t time_stamp;
  uint32_t consumed;
  uint32_t stream_flags;
  uint32_t video_pt, audio_pt;
  uint32_t video_ssrc[RTPPACK_MAX_SSRC], audio_ssrc[RTPPACK_MAX_SSRC];
  uint32_t video_ssrc_count, audio_ssrc_count;
  uint16_t video_seq[RTPPACK_MAX_SSRC], audio_seq[RTPPACK_MAX_SSRC], private_seq;
  // Saved at the first fragment, because later fragments, possibly in a later call, no longer have
  // the header in their data.
  uint8_t nal_header[2];  // of the unit being fragmented
  uint32_t packet_count;
  uint32_t descriptors;
  uint32_t video_st, audio_st;
  uint32_t packet_size;
  uint32_t clip;
  uint32_t padding;
  // 1 while the next speech frame is to open a talk spurt and carry the marker.
  uint32_t amr_talk;
  uint8_t device_dsc[20], video_dsc[16], clip_dsc[12], audio_dsc[12];
  uint8_t private_header[12];
  uint32_t private_count, private_index;
  uint8_t enc[5];
  uint32_t multi_unit;
  uint32_t basic_version;
  uint32_t stream_index;
};
// RTPPACK_Create compares the caller's memory with RTPPACK_MEM_SIZE alone, so this assertion is
// what guarantees that the context fits.
static_assert(sizeof(Context) <= RTPPACK_MEM_SIZE, "the context outgrew its memory");

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v);
}

// Both types have a one-byte NAL header and share the fragmenting path; 0x1B is the MPEG stream
// type of H.264.
bool IsNal264(uint32_t st) { return st == 0x1B || st == 0x80; }

// One packet under construction: the pieces of its payload are copied in
// order behind the RTP header (and extension).
struct Packet {
  uint8_t prefix[16];  // payload headers written before the data
  uint32_t prefix_length = 0;
  // Points into the caller's piece; the bytes are copied when Emit runs.
  const uint8_t* data = nullptr;
  uint32_t data_length = 0;
  const uint8_t* extension = nullptr;  // header extension, whole
  uint32_t extension_length = 0;
  uint32_t pt = 0, ssrc = 0;
  // The stream's counter inside Context, which Emit reads and advances; it must be set before Emit
  // is called.
  uint16_t* seq = nullptr;
  bool marker = false;
  // Separate from extension_length, since private packets set the bit while their own payload
  // supplies the extension header.
  bool extension_bit = false;
  // Multi-unit trailer: its second and third bytes; 0 = plain padding.
  bool trailer = false;
  uint8_t trailer_kind = 0, trailer_unit = 0;
};

// Sizes the whole packet first and checks the room before writing, so a refused packet leaves the
// output, the counts and the sequence number untouched.
uint32_t Emit(Context* c, RTPPACK_PROCESS_PARAM* r, const Packet& k) {
  const uint32_t body = kHeader + k.extension_length + k.prefix_length + k.data_length;
  uint32_t pad = 0;
  if (c->padding) {
    if (k.trailer) {
      // The trailer needs four bytes of its own after the fill: a body of 1001 gets 3 + 4 = 7, a
      // body of 1000 gets 4.
      pad = (4 - body % 4) % 4 + 4;
    } else if (body % 4 != 0) {
      pad = 4 - body % 4;
    }
  }
  const uint32_t total = body + pad;
  // The first test keeps the unsigned subtraction in the second from wrapping.
  if (r->written > r->output_size || r->output_size - r->written < 4 + total) {
    return RTPPACK_E_OUTPUT;
  }
  uint8_t* p = r->output + r->written;
  // The length counts the RTP packet with its padding but not these four bytes.
  Put32(p, total);
  p += 4;
  // Version 2 in the top bits, then the padding and extension flags; the CSRC count stays 0.
  p[0] = static_cast<uint8_t>(0x80 | (pad != 0 ? 0x20 : 0) | (k.extension_bit ? 0x10 : 0));
  p[1] = static_cast<uint8_t>((k.marker ? 0x80 : 0) | (k.pt & 0x7F));
  Put16(p + 2, *k.seq);
  // Wraps from 65535 to 0 with the 16-bit type, as RTP expects.
  ++*k.seq;
  Put32(p + 4, c->time_stamp);
  Put32(p + 8, k.ssrc);
  uint32_t w = kHeader;
  if (k.extension_length) memcpy(p + w, k.extension, k.extension_length);
  w += k.extension_length;
  if (k.prefix_length) memcpy(p + w, k.prefix, k.prefix_length);
  w += k.prefix_length;
  if (k.data_length) memcpy(p + w, k.data, k.data_length);
  w += k.data_length;
  if (pad != 0) {
    if (k.trailer) {
      const uint32_t fill = pad - 4;
      memset(p + w, 0xFF, fill);
      w += fill;
      p[w] = 0xFF;
      p[w + 1] = k.trailer_kind;
      p[w + 2] = k.trailer_unit;
      // RTP reads the last byte as the number of padding bytes to strip, so it covers the fill and
      // the trailer, itself included.
      p[w + 3] = static_cast<uint8_t>(pad);
    } else {
      memset(p + w, 0, pad - 1);
      p[w + pad - 1] = static_cast<uint8_t>(pad);
    }
  }
  r->written += 4 + total;
  ++r->packet_count;
  return RTPPACK_OK;
}

void VideoDescriptor(Context* c, const RTPPACK_STREAM_INFO* s) {
  uint8_t* d = c->video_dsc;
  // Must be read before byte 12 is rewritten below; on a new context the zeroed memory yields 0.
  const uint8_t old_variant = d[12] & 0xC0;
  d[0] = 0x42;
  d[1] = 14;
  Put16(d + 2, s->encoder_version);
  // Seven bits of years since 2000, then the month's top bit; the other three month bits lead the
  // next byte. 2024-11-05 gives 24 << 1 | 1 = 49, then 3 << 5 | 5 = 101.
  d[4] =
      static_cast<uint8_t>((((s->encoder_year + 48) % 128) << 1) | ((s->encoder_month >> 3) & 1));
  d[5] = static_cast<uint8_t>(((s->encoder_month & 7) << 5) | (s->encoder_day & 31));
  Put16(d + 6, s->width);
  Put16(d + 8, s->height);
  d[10] = static_cast<uint8_t>(((s->attr_present & 1) << 7) | ((s->reorder_depth & 3) << 5) |
                               ((s->attr_bit & 1) << 4) | ((s->lean_coding & 1) << 3) | 2);
  d[11] = static_cast<uint8_t>(s->rate_mode & 3);
  // A coding variant of 0 keeps what an earlier key frame announced.
  d[12] = static_cast<uint8_t>(
      (s->coding_variant != 0 ? (s->coding_variant & 3) << 6 : old_variant) | 0x3F);
  // 23 bits of duration above a zero bit: 3600 becomes 7200, bytes 00 1C 20.
  Put24(d + 13, (s->sample_duration & 0x7FFFFF) << 1);
}

void ClipDescriptor(Context* c, const RTPPACK_STREAM_INFO* s) {
  uint8_t* d = c->clip_dsc;
  d[0] = 0x44;
  d[1] = 10;
  Put16(d + 2, s->clip_x);
  // The top bit is fixed at 1, which leaves 15 bits for the value.
  Put16(d + 4, 0x8000 | (s->clip_y & 0x7FFF));
  Put16(d + 6, s->clip_width);
  Put16(d + 8, s->clip_height);
  d[10] = d[11] = 0xFF;
}

void AudioDescriptor(Context* c, const RTPPACK_STREAM_INFO* s) {
  uint8_t* d = c->audio_dsc;
  d[0] = 0x43;
  d[1] = 10;
  d[2] = d[3] = 0;
  d[4] = static_cast<uint8_t>(0x02 | (s->channels_minus1 & 1));
  // 22 bits of value above two one bits: 8000 becomes 32003, bytes 00 7D 03.
  Put24(d + 5, ((s->sample_rate & 0x3FFFFF) << 2) | 3);
  Put24(d + 8, ((s->bit_rate & 0x3FFFFF) << 2) | 3);
  d[11] = 0xFF;
}

uint32_t BasicDescriptor(const Context* c, const RTPPACK_PROCESS_PARAM* r, uint8_t* d) {
  d[0] = 0x40;
  d[1] = 14;
  Put16(d + 2, r->maker_code);
  Put16(d + 4, c->basic_version);
  d[6] = static_cast<uint8_t>((r->year + 48) % 256);
  // month 4, day 5, hour 5, minute 6, second 6, a 1, millisecond 10, algorithm 3
  uint64_t t = r->month & 0xF;
  t = t << 5 | (r->day & 31);
  t = t << 5 | (r->hour & 31);
  t = t << 6 | (r->minute & 63);
  t = t << 6 | (r->second & 63);
  t = t << 1 | 1;
  t = t << 10 | (r->millisecond & 1023);
  // Takes the algorithm of the current call, so RTPPACK_Process has to store enc before it asks
  // for stream information.
  t = t << 3 | (c->enc[1] & 7);
  // The fields above add up to 40 bits, written high byte first into d[7] to d[11].
  for (int i = 0; i < 5; ++i) d[7 + i] = static_cast<uint8_t>(t >> (8 * (4 - i)));
  d[12] = static_cast<uint8_t>(r->stream_layout);
  d[13] = d[14] = d[15] = 0xFF;
  return 16;
}

uint32_t StreamDescriptor(const Context* c, const RTPPACK_PROCESS_PARAM* r, uint8_t* d) {
  d[0] = 0x45;
  d[1] = 10;
  d[2] = static_cast<uint8_t>(c->video_st);
  d[3] = static_cast<uint8_t>(c->audio_st);
  Put32(d + 4, (c->stream_flags & RTPPACK_STREAM_VIDEO) ? r->frame_number : 0);
  memset(d + 8, 0xFF, 4);
  return 12;
}

// The first four values must be nonzero and the fifth exactly 1. They are tested as stored, cut to
// one byte, so 256 counts as 0.
bool Encrypted(const Context* c) {
  return c->enc[0] && c->enc[1] && c->enc[2] && c->enc[3] && c->enc[4] == 1;
}

// The two stream-information packets of a key frame.
uint32_t StreamInformation(Context* c, RTPPACK_PROCESS_PARAM* r) {
  // The first packet is the larger: 16 + 12 + 20 = 48 bytes behind the 4-byte extension header,
  // against at most 16 + 12 + 12 = 40 in the second.
  uint8_t ext[4 + 48];
  Packet k;
  k.pt = RTPPACK_PT_PRIVATE;
  k.seq = &c->private_seq;
  k.marker = true;
  k.extension_bit = true;
  // The descriptors travel entirely in the header extension; the payload stays empty and the SSRC
  // 0.
  k.extension = ext;
  uint32_t n = 4;
  n += BasicDescriptor(c, r, ext + n);
  n += StreamDescriptor(c, r, ext + n);
  memcpy(ext + n, c->device_dsc, 20);
  n += 20;
  Put16(ext, 0x0001);
  // The extension length counts 32-bit words after its own four bytes: (52 - 4) / 4 = 12.
  Put16(ext + 2, (n - 4) / 4);
  k.extension_length = n;
  if (const uint32_t e = Emit(c, r, k); e != RTPPACK_OK) return e;
  // Reuses the buffer and the Packet for the second one; Emit has already copied the first and
  // advanced the sequence number.
  n = 4;
  if (c->stream_flags & RTPPACK_STREAM_VIDEO) {
    memcpy(ext + n, c->video_dsc, 16);
    n += 16;
    if (c->clip) {
      memcpy(ext + n, c->clip_dsc, 12);
      n += 12;
    }
  }
  if (c->stream_flags & RTPPACK_STREAM_AUDIO) {
    memcpy(ext + n, c->audio_dsc, 12);
    n += 12;
  }
  Put16(ext, 0x0001);
  Put16(ext + 2, (n - 4) / 4);
  k.extension_length = n;
  return Emit(c, r, k);
}

// The first byte after the SOS segment of a JPEG picture; 0 without one.
uint32_t ScanData(const uint8_t* p, uint32_t n) {
  // The bound keeps the two length bytes behind the marker readable.
  for (uint32_t i = 0; i + 3 < n; ++i) {
    if (p[i] == 0xFF && p[i + 1] == 0xDA) {
      // The segment length includes its own two bytes but not the marker: SOS at 600 with length
      // 12 puts the scan data at 600 + 2 + 12 = 614.
      const uint32_t end = i + 2 + (static_cast<uint32_t>(p[i + 2]) << 8 | p[i + 3]);
      return end <= n ? end : 0;
    }
  }
  return 0;
}

// Sends a unit that fits as it stands. A longer one gives up its first 12 bytes as a template,
// which goes in front of each fragment of the remaining data with its length patched.
uint32_t PrivatePackets(Context* c, RTPPACK_PROCESS_PARAM* r, const uint8_t* unit,
                        uint32_t length) {
  // A packet size (taken as given on the 4-byte grid) that leaves no room
  // behind the heads is refused as on the media path; the room would wrap or
  // be 0, and the chunk count divide by it.
  if (c->packet_size <= kPrivateRoomCut) return RTPPACK_E_OUTPUT;
  const uint32_t room = c->packet_size - kPrivateRoomCut;
  Packet k;
  k.pt = RTPPACK_PT_PRIVATE;
  k.seq = &c->private_seq;
  // The unit begins with a 4-byte head in extension form, so it serves as the RTP extension
  // without a separate one being added.
  k.extension_bit = c->descriptors != 0;
  if (length <= room) {
    k.data = unit;
    k.data_length = length;
    k.marker = true;
    if (const uint32_t e = Emit(c, r, k); e != RTPPACK_OK) return e;
    c->consumed = length;
    return RTPPACK_OK;
  }
  // Fragmenting needs the full 12-byte header to repeat.
  if (length < 12) return RTPPACK_E_ARGUMENT;
  memcpy(c->private_header, unit, 12);
  // Units with one of these two openings have a fragment count and index written into their
  // repeated headers.
  const bool counted = (unit[0] == 0x10 && unit[1] == 0x02) || (unit[0] == 0x01 && unit[1] == 0x01);
  c->private_count = (length - 12) / room + 1;
  c->private_index = 0;
  uint32_t at = 12;
  while (at < length) {
    const uint32_t n = length - at < room ? length - at : room;
    memcpy(k.prefix, c->private_header, 12);
    // Words behind the first four bytes: the header's other 8 plus the data. With a packet size of
    // 1024, a full fragment has n = 1000 and the field is 252.
    Put16(k.prefix + 2, (n + 8) / 4);
    if (counted) {
      k.prefix[7] = static_cast<uint8_t>(c->private_count);
      k.prefix[8] = static_cast<uint8_t>(c->private_index);
    }
    k.prefix_length = 12;
    k.data = unit + at;
    k.data_length = n;
    // Counted fragments all carry the marker, since their header tells their position; otherwise
    // the last fragment alone does.
    k.marker = counted || at + n == length;
    if (const uint32_t e = Emit(c, r, k); e != RTPPACK_OK) return e;
    at += n;
    ++c->private_index;
  }
  // Set once the whole unit is out; if Emit fails on the way, the caller sees 0 consumed.
  c->consumed = length;
  return RTPPACK_OK;
}

}  // namespace

extern "C" {

uint32_t RTPPACK_GetMemSize(uint32_t* size) {
  if (size == nullptr) return RTPPACK_E_ARGUMENT;
  *size = RTPPACK_MEM_SIZE;
  return RTPPACK_OK;
}

// Can be called on a running context: it replaces the settings and clears the encryption state but
// leaves the sequence numbers alone, so the streams continue without a jump.
uint32_t RTPPACK_ResetStreamInfo(void* handle, const RTPPACK_STREAM_INFO* s) {
  if (handle == nullptr || s == nullptr) return RTPPACK_E_ARGUMENT;
  Context* c = static_cast<Context*>(handle);
  c->descriptors = s->descriptors;
  c->padding = s->padding;
  c->clip = s->clip;
  c->stream_flags = s->stream_flags;
  c->video_st = s->video_stream_type;
  c->audio_st = s->audio_stream_type;
  c->video_pt = s->video_payload_type;
  c->audio_pt = s->audio_payload_type;
  c->amr_talk = 1;
  memset(c->enc, 0, sizeof(c->enc));
  c->multi_unit = s->multi_unit;
  uint32_t size = s->packet_size;
  // A multiple of 4 is taken as given. Others are rounded up and then range-checked: 1398 becomes
  // 1400, while 1001 becomes 1004, falls below 1024 and ends as 5120.
  if (size % 4 != 0) {
    size = (size + 3) & ~3u;
    if (size < 1024 || size > 8192) size = 5120;
  }
  c->packet_size = size;
  const bool variant = s->coding_variant == 1 || s->coding_variant == 2;
  c->basic_version = s->multi_unit != 0 ? 258 : variant ? 257 : 256;
  // Replaces the low byte, so variant 1 yields 0x0103 with or without multi_unit.
  if (s->coding_variant == 1) c->basic_version = (c->basic_version & 0xFF00) | 3;
  uint8_t* d = c->device_dsc;
  d[0] = 0x41;
  d[1] = 18;
  d[2] = 'Z';
  d[3] = 'Q';
  memcpy(d + 4, s->device_id, 16);
  if (s->stream_flags & RTPPACK_STREAM_VIDEO) {
    VideoDescriptor(c, s);
    if (s->clip) ClipDescriptor(c, s);
    // A count beyond the arrays falls back to the first SSRC instead of being clamped to the
    // maximum.
    c->video_ssrc_count = s->video_ssrc_count > RTPPACK_MAX_SSRC ? 1 : s->video_ssrc_count;
    memcpy(c->video_ssrc, s->video_ssrc, sizeof(c->video_ssrc));
  }
  if (s->stream_flags & RTPPACK_STREAM_AUDIO) {
    AudioDescriptor(c, s);
    c->audio_ssrc_count = s->audio_ssrc_count > RTPPACK_MAX_SSRC ? 1 : s->audio_ssrc_count;
    memcpy(c->audio_ssrc, s->audio_ssrc, sizeof(c->audio_ssrc));
  }
  return RTPPACK_OK;
}

uint32_t RTPPACK_Create(RTPPACK_PARAM* param, void** handle) {
  if (param == nullptr || param->memory == nullptr || handle == nullptr) return RTPPACK_E_ARGUMENT;
  if (param->memory_size < RTPPACK_MEM_SIZE) return RTPPACK_E_ARGUMENT;
  // Has to precede RTPPACK_ResetStreamInfo, because VideoDescriptor reads the old variant from
  // this memory.
  memset(param->memory, 0, RTPPACK_MEM_SIZE);
  Context* c = static_cast<Context*>(param->memory);
  // Cannot fail here, as both pointers are known to be non-null.
  RTPPACK_ResetStreamInfo(c, &param->stream_info);
  // Random first sequence numbers (RFC 3550 5.1).
  std::random_device rd;
  for (uint16_t& s : c->video_seq) s = static_cast<uint16_t>(rd());
  for (uint16_t& s : c->audio_seq) s = static_cast<uint16_t>(rd());
  c->private_seq = static_cast<uint16_t>(rd());
  *handle = c;
  return RTPPACK_OK;
}

// Ignores its arguments; the encryption fields arrive with each RTPPACK_Process call instead.
uint32_t RTPPACK_SetSecureInfo(void*, void*) { return RTPPACK_E_UNSUPPORTED; }

// Packs one piece, or one packet of it when one_packet is set. The caller then passes the rest
// again, advanced by consumed and with first_packet cleared.
uint32_t RTPPACK_Process(void* handle, RTPPACK_PROCESS_PARAM* r) {
  if (handle == nullptr || r == nullptr || r->output == nullptr ||
      (r->piece == nullptr && r->piece_length != 0)) {
    return RTPPACK_E_ARGUMENT;
  }
  Context* c = static_cast<Context*>(handle);
  // Demands a full packet's room up front, even for a short piece; Emit still checks each packet.
  if (r->output_size < c->packet_size) return RTPPACK_E_OUTPUT;
  c->time_stamp = r->time_stamp;
  c->enc[0] = static_cast<uint8_t>(r->enc_key_code);
  c->enc[1] = static_cast<uint8_t>(r->enc_algorithm);
  c->enc[2] = static_cast<uint8_t>(r->enc_third);
  c->enc[3] = static_cast<uint8_t>(r->enc_fourth);
  c->enc[4] = static_cast<uint8_t>(r->enc_fifth);
  c->stream_index = r->stream_index;
  c->consumed = 0;
  r->packet_count = 0;
  r->written = 0;
  r->consumed = 0;

  const uint32_t kind = r->frame_kind;
  // Limited to the first packet of the first piece, so a key frame spread over several calls is
  // announced once.
  if (kind == RTPPACK_FRAME_I && r->first_piece && r->first_packet && c->descriptors) {
    if (const uint32_t e = StreamInformation(c, r); e != RTPPACK_OK) return e;
  }
  if (kind == RTPPACK_FRAME_PRIVATE) {
    const uint32_t e = PrivatePackets(c, r, r->piece, r->piece_length);
    r->consumed = c->consumed;
    return e;
  }
  // Relies on the video kinds being numbered up to RTPPACK_FRAME_I; private frames have already
  // returned.
  const bool video = kind <= RTPPACK_FRAME_I;
  const uint32_t st = video ? c->video_st : c->audio_st;
  const bool encrypted = Encrypted(c);
  Packet k;
  k.pt = video ? c->video_pt : c->audio_pt;
  const uint32_t index = c->stream_index;
  if (video) {
    // An index outside the configured SSRCs uses slot 0, which also covers a count of 0.
    const uint32_t i = index < c->video_ssrc_count ? index : 0;
    k.ssrc = c->video_ssrc[i];
    k.seq = &c->video_seq[i];
  } else {
    const uint32_t i = index < c->audio_ssrc_count ? index : 0;
    k.ssrc = c->audio_ssrc[i];
    k.seq = &c->audio_seq[i];
  }
  k.extension_bit = encrypted && c->descriptors != 0;
  uint8_t ext[kExtension];
  if (k.extension_bit) {
    Put16(ext, 0x4000);
    // Two words, the 8 bytes of the encryption descriptor.
    Put16(ext + 2, 2);
    RTPDSC_fill_encrypt_descriptor(ext + 4, c->enc[0], c->enc[1], c->enc[2], c->enc[3]);
    // Overwrites byte 4 of the descriptor, so it must follow the fill call. With a fifth value of
    // 1 and a third of 3 it becomes 19.
    ext[8] = static_cast<uint8_t>(c->enc[4] * 16 + c->enc[2]);
    k.extension = ext;
    k.extension_length = kExtension;
  }
  const uint32_t offset = kHeader + k.extension_length;
  // Leaves more than 16 bytes of room, above the longest payload header used below (8), so room
  // minus prefix_length cannot wrap.
  if (c->packet_size <= offset + 16) return RTPPACK_E_OUTPUT;
  // Room for payload header and data together. A full body equals packet_size, a multiple of 4, so
  // it needs no plain padding; a trailer comes on top.
  const uint32_t room = c->packet_size - offset;
  if (c->multi_unit != 0 && c->padding) {
    k.trailer = true;
    const uint32_t stream_kind = video ? 0 : 1;
    const uint32_t code = kind == RTPPACK_FRAME_I ? 0 : kind == RTPPACK_FRAME_B ? 2 : 1;
    k.trailer_kind = static_cast<uint8_t>(stream_kind << 4 | 0x40 | code);
    k.trailer_unit = static_cast<uint8_t>((r->unit_index & 15) << 4 | (r->unit_count & 15));
  }
  // The marker closes the frame; H.264 and SVAC close only the last unit.
  const bool closes =
      r->last_piece && (c->multi_unit == 0 || !IsNal264(st) || r->unit_index + 1 == r->unit_count);

  const uint8_t* p = r->piece;
  uint32_t left = r->piece_length;
  bool first = r->first_packet != 0;
  uint32_t jpeg_offset = r->jpeg_fragment_offset;
  // The RTP JPEG payload header replaces the picture's own headers, so sending starts behind the
  // SOS segment.
  if (first && st == 0xB1 && r->jpeg_qtables && r->jpeg_q < 128) {
    const uint32_t scan = ScanData(p, left);
    if (scan == 0) return RTPPACK_NO_SCAN;
    p += scan;
    left -= scan;
    // Skipped bytes count as consumed, or the caller would resume too early in the piece.
    c->consumed += scan;
  }
  if (first && st == 0x0F && !video) {
    // Drops a 7-byte ADTS header, which the AU header below replaces; a piece of 7 bytes or fewer
    // leaves nothing to send.
    const uint32_t skip = left < 7 ? left : 7;
    p += skip;
    left -= skip;
    c->consumed += skip;
  }
  const uint32_t au_size = left;
  bool unit_first = r->first_packet_of_unit != 0;
  while (left > 0) {
    k.prefix_length = 0;
    uint32_t take = 0;
    bool ends = false;
    if (IsNal264(st) || st == 0x24) {
      const bool hevc = st == 0x24;
      if (first) {
        // The piece is expected to begin with a start code; a third byte of 1 means the 3-byte
        // form.
        const uint32_t sc = left >= 3 && p[2] == 1 ? 3 : 4;
        const uint32_t hdr = hevc ? 2 : 1;
        if (left < sc + hdr) return RTPPACK_E_ARGUMENT;
        // Encryption has covered the first byte of an H.264 unit, so its header comes from the
        // caller's saved_byte.
        c->nal_header[0] = encrypted && !hevc ? static_cast<uint8_t>(r->saved_byte) : p[sc];
        c->nal_header[1] = hevc ? p[sc + 1] : 0;
        const uint32_t nal = left - sc;
        if ((!encrypted || hevc) && nal <= room) {
          k.data = p + sc;
          k.data_length = nal;
          // Covers the start code too, although it is not sent.
          take = left;
        } else if (encrypted && !hevc && nal + 1 <= room) {
          // The saved header goes in front while the encrypted byte stays in the data, hence the
          // nal + 1 in the test.
          k.prefix[0] = c->nal_header[0];
          k.prefix_length = 1;
          k.data = p + sc;
          k.data_length = nal;
          take = left;
        } else {
          // The first fragment: the header travels in the fragment headers
          // (an encrypted H.264 unit keeps its encrypted first byte in the
          // payload).
          const uint32_t skip = sc + ((hevc || !encrypted) ? hdr : 0);
          if (hevc) {
            // Fragment type 49 sits in bits 1 to 6 (49 << 1 = 0x62) and the original type moves to
            // the third byte. A header byte of 0x26, type 19, gives 0x62 and 0x93 here.
            k.prefix[0] = static_cast<uint8_t>((c->nal_header[0] & 0x81) | 0x62);
            k.prefix[1] = c->nal_header[1];
            k.prefix[2] = static_cast<uint8_t>(0x80 | ((c->nal_header[0] >> 1) & 0x3F));
            k.prefix_length = 3;
          } else {
            // FU-A, type 28: header 0x65 becomes 0x7C 0x85 here, 0x7C 0x05 in the middle and 0x7C
            // 0x45 at the end.
            k.prefix[0] = static_cast<uint8_t>((c->nal_header[0] & 0xE0) | 28);
            k.prefix[1] = static_cast<uint8_t>(0x80 | (c->nal_header[0] & 0x1F));
            k.prefix_length = 2;
          }
          // Data remains after this fragment, so no end bit is needed. At packet size 1400, a
          // plain 3000-byte H.264 unit goes out as 1386 + 1386 + 227 data bytes, its header byte
          // being carried in the fragment headers.
          const uint32_t n =
              left - skip < room - k.prefix_length ? left - skip : room - k.prefix_length;
          k.data = p + skip;
          k.data_length = n;
          take = skip + n;
        }
      } else {
        const uint32_t hl = hevc ? 3 : 2;
        const uint32_t n = left < room - hl ? left : room - hl;
        // The fragment that uses up the piece gets the end bit, whatever last_piece says.
        const bool last = n == left;
        if (hevc) {
          k.prefix[0] = static_cast<uint8_t>((c->nal_header[0] & 0x81) | 0x62);
          k.prefix[1] = c->nal_header[1];
          k.prefix[2] = static_cast<uint8_t>(((c->nal_header[0] >> 1) & 0x3F) | (last ? 0x40 : 0));
        } else {
          k.prefix[0] = static_cast<uint8_t>((c->nal_header[0] & 0x60) | 28);
          k.prefix[1] = static_cast<uint8_t>((c->nal_header[0] & 0x1F) | (last ? 0x40 : 0));
        }
        k.prefix_length = hl;
        k.data = p;
        k.data_length = n;
        take = n;
      }
    } else {
      // Payload header, then as much of the piece as the room leaves.
      if (video && st == 0x02) {
        k.prefix[0] = 0;
        k.prefix[1] = 0;
        const bool key = kind == RTPPACK_FRAME_I;
        // A key frame starts with 0x39 and goes on with 0x09; other frames use 0x1A, then 0x0A.
        k.prefix[2] = static_cast<uint8_t>(((first && key) ? 0x20 : 0) | (first ? 0x10 : 0) | 0x08 |
                                           (key ? 1 : 2));
        k.prefix[3] = key ? 0x00 : 0x0F;
        k.prefix_length = 4;
      } else if (video && st == 0x10 && encrypted && first) {
        k.prefix[0] = static_cast<uint8_t>(r->saved_byte);
        k.prefix[1] = 0;
        k.prefix_length = 2;
      } else if (video && st == 0xB1) {
        k.prefix[0] = static_cast<uint8_t>(r->jpeg_type_specific);
        Put24(k.prefix + 1, jpeg_offset);
        k.prefix[4] = static_cast<uint8_t>(r->jpeg_type);
        k.prefix[5] = static_cast<uint8_t>(r->jpeg_q);
        k.prefix[6] = static_cast<uint8_t>(r->jpeg_width8);
        k.prefix[7] = static_cast<uint8_t>(r->jpeg_height8);
        k.prefix_length = 8;
      } else if (!video && (st == 0x03 || st == 0x04)) {
        k.prefix[0] = 0;
        k.prefix[1] = 0;
        // Offset of this fragment in the piece: 0 first, then 1384 at packet size 1400 without an
        // extension.
        Put16(k.prefix + 2, c->consumed);
        k.prefix_length = 4;
      } else if (!video && st == 0x0F && first) {
        k.prefix[0] = 0x00;
        k.prefix[1] = 0x10;
        // The AU header holds a 13-bit size and three zero bits, and the 0x0010 before it gives
        // its length in bits. A size of 371 gives 0x0B 0x98.
        k.prefix[2] = static_cast<uint8_t>(au_size >> 5);
        k.prefix[3] = static_cast<uint8_t>((au_size & 0x1F) << 3);
        k.prefix_length = 4;
      } else if (!video && (st == 0x9A || st == 0x9B)) {
        k.prefix[0] = 0x00;
        k.prefix_length = 1;
      }
      const uint32_t n = left < room - k.prefix_length ? left : room - k.prefix_length;
      k.data = p;
      k.data_length = n;
      take = n;
      // The next packet's header needs the offset of its own data, so this moves on after the
      // prefix is written.
      if (video && st == 0xB1) jpeg_offset += n;
    }
    ends = take == left;
    k.marker = ends && closes;
    if (!video && (st == 0x9A || st == 0x9B) && first) {
      // The mode is in bits 3 to 6 of the first byte: 0x3C gives 7. A speech mode while amr_talk
      // is set raises the marker even if the frame does not close here; the silence modes tested
      // below arm it again.
      const uint32_t mode = (p[0] >> 3) & 0x0F;
      if (st == 0x9A) {
        if (c->amr_talk && (p[0] & 0x40) == 0) {
          k.marker = true;
          c->amr_talk = 0;
        }
        if (mode >= 9 && mode <= 11) c->amr_talk = 1;
      } else {
        if (c->amr_talk && mode <= 8) {
          k.marker = true;
          c->amr_talk = 0;
        }
        if (mode == 9) c->amr_talk = 1;
      }
    }
    if (k.trailer) {
      // Clears the first and last flags left by the previous turn. A video key frame in three
      // packets gives 0x48, 0x40 and 0x44.
      const uint8_t base = static_cast<uint8_t>(k.trailer_kind & 0xF3);
      k.trailer_kind =
          static_cast<uint8_t>(base | (unit_first ? 0x08 : 0) | (ends && r->last_piece ? 0x04 : 0));
    }
    if (const uint32_t e = Emit(c, r, k); e != RTPPACK_OK) {
      // Reports the bytes of packets already written, so the caller can tell where the failed one
      // begins.
      r->consumed = c->consumed;
      return e;
    }
    p += take;
    left -= take;
    c->consumed += take;
    first = false;
    unit_first = false;
    if (r->one_packet) break;
  }
  r->consumed = c->consumed;
  return RTPPACK_OK;
}

uint32_t RTPDSC_fill_timing_hrd_descriptor(uint8_t* out, uint32_t frame_rate, uint32_t width,
                                           uint32_t height) {
  if (out == nullptr) return 0;
  out[0] = 0x2A;
  out[1] = 10;
  out[2] = 0x7F;
  out[3] = 0xFF;
  // Half a frame period in 90 kHz ticks: 25 frames per second gives 1800, and a rate of 0 is
  // treated as 25.
  Put32(out + 4, 90000 / (2 * (frame_rate != 0 ? frame_rate : 25)));
  out[8] = 0x1F;
  out[9] = 0xFE;
  out[10] = static_cast<uint8_t>(width / 8);
  out[11] = static_cast<uint8_t>(height / 8);
  return 12;
}

uint32_t RTPDSC_fill_encrypt_descriptor(uint8_t* out, uint32_t key_code, uint32_t algorithm,
                                        uint32_t third, uint32_t fourth) {
  if (out == nullptr) return 0;
  out[0] = 0x80;
  out[1] = 6;
  out[2] = 0x00;
  out[3] = 0x01;
  out[4] = static_cast<uint8_t>(third);  // the packer puts fifth x 16 + third here
  // Two nibbles: key code 2 and fourth value 3 give 0x23.
  out[5] = static_cast<uint8_t>((key_code & 0x0F) << 4 | (fourth & 0x0F));
  out[6] = static_cast<uint8_t>(algorithm);
  out[7] = 0x01;
  return 8;
}

}  // extern "C"
