// Writers and readers of the private stream descriptors. The PS/TS readers
// and the RTP readers differ only in where the company mark comes from and in
// what a short basic descriptor leaves behind.
#include "private_descriptors.h"

#include <string.h>

#include "byte_order.h"

namespace {

using qv::demux::Get16;
using qv::demux::Put16;
using qv::demux::Put32;

// Chooses the source of the company mark: the basic descriptor for kMpeg2, the device descriptor
// for kRtp.
enum class Flavour { kMpeg2, kRtp };

// The area's remaining bytes hold the whole descriptor (tag, length, payload).
bool Fits(const uint8_t* d, uint32_t length) { return length >= 2 && 2u + d[1] <= length; }

// The length byte doesn't count itself or the tag. Call this only after Fits, as it reads d[1]
// unchecked.
int32_t Whole(const uint8_t* d) { return 2 + d[1]; }

// Tells whether vendor bits in later descriptors may be believed. It looks at what has been read
// so far, so the descriptor with the mark and the basic one with the version must come before the
// video descriptor.
bool Marked(const DSC_SYSTEM_INFO* s) {
  return s->company_mark == static_cast<int32_t>(PSDSC_COMPANY_MARK) && s->version >= 2;
}

// Like the other readers, returns the descriptor's size so a walk can go on, or -1 when it doesn't
// fit or there is nowhere to store it. A descriptor that fits but is too short still returns its
// size.
int32_t ReadBasic(Flavour flavour, const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO* s) {
  if (s == nullptr || !Fits(d, length)) return -1;
  const uint32_t len = d[1];
  if (len < 14) {
    if (flavour == Flavour::kRtp) {
      if (len >= 2) s->system_type = Get16(d + 2);
      if (len >= 4) s->version = Get16(d + 4);
    }
    return Whole(d);
  }
  if (flavour == Flavour::kMpeg2) s->company_mark = Get16(d + 2);
  s->version = Get16(d + 4);
  s->valid_flags |= 1;
  // Date and time are packed without regard to byte borders. 18 37 A9 EB 6F A0 reads as year 2024,
  // month 3, day 7 * 2 + 1 = 15, 10:30, second 11 * 4 + 1 = 45, and millisecond 15 * 32 + 20 =
  // 500.
  s->year = d[6] + 2000;
  s->month = d[7] >> 4;
  s->day = ((d[7] & 0x0F) << 1) | (d[8] >> 7);
  s->hour = (d[8] >> 2) & 0x1F;
  s->minute = ((d[8] & 0x03) << 4) | (d[9] >> 4);
  s->second = ((d[9] & 0x0F) << 2) | (d[10] >> 6);
  s->millisecond = ((d[10] & 0x1F) << 5) | (d[11] >> 3);
  // Each full basic descriptor resets this, so an encryption descriptor takes effect only when it
  // comes after it.
  s->encrypt_type = 0;
  s->system_type = d[12];
  const uint8_t zone = d[13];
  // Bit 7 is the sign, then four bits of hours and three of quarter hours. 0x40 is 480 minutes;
  // 0xAA is -(5 * 60 + 2 * 15) = -330.
  const int32_t minutes = ((zone >> 3) & 0x0F) * 60 + (zone & 0x07) * 15;
  s->time_zone = (zone & 0x80) ? -minutes : minutes;
  // Three states: 1 for type 0x84, 0 for another, and -1 when the version is too old to tell. The
  // demux treats -1 like 1.
  if (s->version > 0x0101) {
    s->system_type_84 = s->system_type == 0x84 ? 1 : 0;
  } else {
    s->system_type_84 = -1;
  }
  return Whole(d);
}

// The mark makes the private info valid in both flavours, but only kRtp stores it. The device id
// itself is not read.
int32_t ReadDevice(Flavour flavour, const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO* s) {
  if (s == nullptr || !Fits(d, length)) return -1;
  if (d[1] >= 2) {
    const uint16_t mark = Get16(d + 2);
    if (flavour == Flavour::kRtp) s->company_mark = mark;
    if (mark == PSDSC_COMPANY_MARK) s->valid_flags |= 1;
  }
  return Whole(d);
}

// Fills the stream's picture values and the video flags in s. The flags that depend on vendor bits
// are cleared first and set only under the company mark, so an unmarked stream can't inherit them
// from an earlier descriptor.
int32_t ReadVideo(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO* s, DSC_STREAM_INFO* v) {
  if (s == nullptr || v == nullptr || !Fits(d, length)) return -1;
  if (d[1] < 14) return Whole(d);
  v->video.marker = -1;
  v->video.width = Get16(d + 6);
  v->video.height = Get16(d + 8);
  v->video.attr_a = d[10] >> 7;
  v->video.attr_b = (d[10] >> 5) & 0x03;
  v->video.attr_f = d[11] >> 5;
  const bool marked = Marked(s);

  // Has to be settled before the frame rate, which depends on it.
  s->video_flags &= ~2;
  if ((d[11] & 0x03) == 1 && marked) s->video_flags |= 2;

  // 23 bits in ticks of 90 kHz; the lowest bit of d[15] is a separate field. The bytes 00 1C 21
  // give 28 * 128 + 16 = 3600 ticks, which is 25 frames a second.
  uint32_t interval = (static_cast<uint32_t>(d[13]) << 15) | (d[14] << 7) | (d[15] >> 1);
  if (interval == 0x7FFFFE) interval = 0x7FFFFF;
  // Below 1350 ticks (more than about 66.7 frames a second) or above 1530000 (17 seconds a frame)
  // the value is replaced by 3600, or 25 frames a second. This also keeps 0 out of the division.
  // 0x7FFFFF passes unchanged.
  if (interval < 1350 || (interval > 1530000 && interval != 0x7FFFFF)) interval = 3600;
  const float rate = 90000.0f / static_cast<float>(interval);
  // With flag 2 the rate can only rise: after 25, a descriptor with 12.5 leaves 25. Otherwise the
  // newest rate counts.
  if ((s->video_flags & 2) && v->video.frame_rate != 0.0f) {
    if (rate > v->video.frame_rate) v->video.frame_rate = rate;
  } else {
    v->video.frame_rate = rate;
  }

  s->video_flags &= ~(1 | 4);
  // The two bits work in opposite senses: flag 4 needs its bit set, flag 1 needs its bit clear.
  if (((d[10] >> 3) & 1) == 1 && marked) s->video_flags |= 4;
  if (((d[10] >> 4) & 1) == 0 && marked) s->video_flags |= 1;

  s->video_flags &= ~(8 | 16);
  // A stricter test than Marked: the same mark, but a version of at least 0x0101.
  const bool ours =
      s->company_mark == static_cast<int32_t>(PSDSC_COMPANY_MARK) && s->version >= 0x0101;
  const uint32_t j = d[12] >> 6;
  if (j == 1 && ours) s->video_flags |= 8;
  if (j == 2 && ours) s->video_flags |= 16;
  return Whole(d);
}

// Needs no system info, so it works without a company mark. Sample rate and bit rate are 22-bit
// values, each followed by two bits that are shifted out: 00 FA 03 gives 250 * 64 = 16000.
int32_t ReadAudio(const uint8_t* d, uint32_t length, DSC_STREAM_INFO* a) {
  if (a == nullptr || !Fits(d, length)) return -1;
  if (d[1] < 10) return Whole(d);
  a->audio.channels = (d[4] & 1) + 1;
  a->audio.bits_per_sample = 16;
  a->audio.sample_rate = (static_cast<uint32_t>(d[5]) << 14) | (d[6] << 6) | (d[7] >> 2);
  a->audio.bit_rate = (static_cast<uint32_t>(d[8]) << 14) | (d[9] << 6) | (d[10] >> 2);
  // All seven upper bits count, so only d[4] of 2 or 3 sets the flag. A descriptor from the writer
  // below has them all set and gives 0.
  const uint32_t ext_flag = (d[4] >> 1) == 1 ? 1 : 0;
  const uint32_t ext_mode = (ext_flag && (d[10] & 0x03) == 1) ? 1 : 0;
  // Two values in one word: the flag in bit 0, the mode in bit 16. The mode is set only together
  // with the flag.
  a->audio.ext = ext_flag | (ext_mode << 16);
  return Whole(d);
}

int32_t ReadClip(const uint8_t* d, uint32_t length, DSC_STREAM_INFO* v) {
  if (v == nullptr || !Fits(d, length)) return -1;
  if (d[1] < 10) return Whole(d);
  // Marks the clip rectangle as present; a descriptor that is too short leaves it unmarked.
  v->video.flags |= 4;
  v->video.clip_x = Get16(d + 2);
  v->video.clip_y = (Get16(d + 4) >> 1) & 0x3FFF;
  v->video.clip_width = Get16(d + 6);
  v->video.clip_height = Get16(d + 8);
  return Whole(d);
}

// Turns the algorithm nibbles into one type number. With d[4] = 0x31 and d[5] = 0x23, k is 3 and
// the low nibble of v is 1, so n = 2 gives 3, and the high nibble 3 makes it 0x13. A combination
// not listed gives 0, which the demux takes as no known type.
int32_t ReadEncrypt(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO* s) {
  if (s == nullptr || !Fits(d, length)) return -1;
  if (d[1] < 6) return Whole(d);
  const uint8_t v = d[4];
  const uint32_t n = d[5] >> 4;
  const uint32_t k = d[5] & 0x0F;
  int32_t type = 0;
  if (k == 3 && (v & 0x0F) == 1) {
    if (n == 1) type = 1;
    if (n == 2 || n == 3) type = 3;
  } else {
    if (n == 1) type = 1;
    if (n == 2) type = 2;
  }
  if ((v >> 4) == 3 && type != 0) type += 0x10;
  s->encrypt_type = type;
  return Whole(d);
}

// Steps over a descriptor without reading its payload, so unknown tags don't end the walk.
int32_t ReadSkipped(const uint8_t* d, uint32_t length) { return Fits(d, length) ? Whole(d) : -1; }

// Reads the tag without a length check: the caller must have at least one byte.
int32_t ReadOne(Flavour f, const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO* s,
                DSC_STREAM_INFO* v, DSC_STREAM_INFO* a) {
  switch (d[0]) {
    case PSDSC_TAG_BASIC:
      return ReadBasic(f, d, length, s);
    case PSDSC_TAG_DEVICE:
      return ReadDevice(f, d, length, s);
    case PSDSC_TAG_VIDEO:
      return ReadVideo(d, length, s, v);
    case PSDSC_TAG_AUDIO:
      return ReadAudio(d, length, a);
    case PSDSC_TAG_VIDEO_CLIP:
      return ReadClip(d, length, v);
    case PSDSC_TAG_ENCRYPT:
      return ReadEncrypt(d, length, s);
    default:
      return ReadSkipped(d, length);
  }
}

// Walks the descriptors of an area and returns how many bytes were read. A result below length
// means the walk stopped early, at a descriptor that overruns the area or one whose target pointer
// is null; nothing behind it is read. Each reader returns at least 2 on success, so the loop
// always moves on.
uint32_t WalkArea(Flavour f, const uint8_t* area, uint32_t length, DSC_SYSTEM_INFO* s,
                  DSC_STREAM_INFO* v, DSC_STREAM_INFO* a) {
  if (area == nullptr) return 0;
  uint32_t offset = 0;
  while (offset < length) {
    const int32_t used = ReadOne(f, area + offset, length - offset, s, v, a);
    if (used < 0) break;
    offset += static_cast<uint32_t>(used);
  }
  return offset;
}

}  // namespace

extern "C" {

// Writes 16 bytes, which `out` must have room for, in the layout ReadBasic takes apart. Like the
// other writers it doesn't check its pointers, and it masks each field to its width, so a value
// too large loses its upper bits.
uint32_t PSDSC_fill_basic_descriptor(uint8_t* out, const PSDSC_TIME* t, uint32_t encrypt_flag,
                                     uint32_t company_mark, uint32_t system_type,
                                     uint32_t version) {
  out[0] = PSDSC_TAG_BASIC;
  out[1] = 14;
  Put16(out + 2, static_cast<uint16_t>(company_mark));
  Put16(out + 4, static_cast<uint16_t>(version));
  // 2024 + 48 is 2072, and the low byte of that is 24.
  out[6] = static_cast<uint8_t>(t->year + 48);  // year - 2000, modulo 256
  out[7] = static_cast<uint8_t>(((t->month & 0x0F) << 4) | ((t->day >> 1) & 0x0F));
  out[8] = static_cast<uint8_t>(((t->day & 1) << 7) | ((t->hour & 0x1F) << 2) |
                                ((t->minute >> 4) & 0x03));
  out[9] = static_cast<uint8_t>(((t->minute & 0x0F) << 4) | ((t->second >> 2) & 0x0F));
  // 0x20 is a fixed bit between the seconds and the milliseconds; the reader masks it out.
  out[10] = static_cast<uint8_t>(((t->second & 0x03) << 6) | 0x20 | ((t->millisecond >> 5) & 0x1F));
  out[11] = static_cast<uint8_t>(((t->millisecond & 0x1F) << 3) | (encrypt_flag & 0x07));
  out[12] = static_cast<uint8_t>(system_type);
  out[13] = 0xFF;
  out[14] = 0xFF;
  out[15] = 0xFF;
  return 16;
}

// Writes 20 bytes: the company mark that ReadDevice looks for, then the id as given.
uint32_t PSDSC_fill_device_descriptor(uint8_t* out, const uint8_t device_id[16]) {
  out[0] = PSDSC_TAG_DEVICE;
  out[1] = 18;
  Put16(out + 2, PSDSC_COMPANY_MARK);
  memcpy(out + 4, device_id, 16);
  return 20;
}

// Writes 16 bytes. ReadVideo takes the size, most attributes and the frame interval from them, but
// not the producer code or the date.
uint32_t PSDSC_fill_video_descriptor(uint8_t* out, const PSMUX_VIDEO_INFO* v) {
  out[0] = PSDSC_TAG_VIDEO;
  out[1] = 14;
  Put16(out + 2, static_cast<uint16_t>(v->producer_code));
  // The year since 2000 goes into the upper seven bits, doubled: 2 * 2024 + 0x60 is 4144, whose
  // low byte is 48, or 24 << 1. The lowest bit takes the top bit of the month, and the other three
  // start the next byte.
  out[4] = static_cast<uint8_t>(((2 * v->year + 0x60) & 0xFE) | ((v->month >> 3) & 1));
  out[5] = static_cast<uint8_t>(((v->month & 0x07) << 5) | (v->day & 0x1F));
  Put16(out + 6, static_cast<uint16_t>(v->width));
  Put16(out + 8, static_cast<uint16_t>(v->height));
  out[10] = static_cast<uint8_t>(((v->attr_a & 1) << 7) | ((v->attr_b & 3) << 5) |
                                 ((v->attr_c & 1) << 4) | ((v->attr_d & 1) << 3) | (v->attr_e & 7));
  out[11] = static_cast<uint8_t>(((v->attr_f & 7) << 5) | ((v->attr_g & 1) << 4) |
                                 ((v->attr_h & 3) << 2) | (v->attr_i & 3));
  out[12] = static_cast<uint8_t>(((v->attr_j & 3) << 6) | 0x3F);
  // The interval is in 90 kHz ticks. 3600 with attr_k 1 makes 7201, written as 00 1C 21.
  const uint32_t tail = ((v->frame_interval & 0x7FFFFF) << 1) | (v->attr_k & 1);
  out[13] = static_cast<uint8_t>(tail >> 16);
  out[14] = static_cast<uint8_t>(tail >> 8);
  out[15] = static_cast<uint8_t>(tail);
  return 16;
}

// Writes 12 bytes. Both rates are shifted up by two and end in two set bits, which ReadAudio drops
// again; rates above 22 bits are cut.
uint32_t PSDSC_fill_audio_descriptor(uint8_t* out, const PSMUX_AUDIO_INFO* a) {
  out[0] = PSDSC_TAG_AUDIO;
  out[1] = 10;
  Put16(out + 2, static_cast<uint16_t>(a->attribute));
  out[4] = static_cast<uint8_t>(0xFE | (a->channels_minus1 & 1));
  const uint32_t rate = ((a->sample_rate & 0x3FFFFF) << 2) | 3;
  out[5] = static_cast<uint8_t>(rate >> 16);
  out[6] = static_cast<uint8_t>(rate >> 8);
  out[7] = static_cast<uint8_t>(rate);
  const uint32_t bits = ((a->bit_rate & 0x3FFFFF) << 2) | 3;
  out[8] = static_cast<uint8_t>(bits >> 16);
  out[9] = static_cast<uint8_t>(bits >> 8);
  out[10] = static_cast<uint8_t>(bits);
  out[11] = 0xFF;
  return 12;
}

uint32_t PSDSC_fill_video_clip_descriptor(uint8_t* out, const PSMUX_VIDEO_INFO* v) {
  out[0] = PSDSC_TAG_VIDEO_CLIP;
  out[1] = 10;
  Put16(out + 2, static_cast<uint16_t>(v->clip_x));
  Put16(out + 4, static_cast<uint16_t>(0x8000 | (v->clip_y & 0x7FFF)));
  Put16(out + 6, static_cast<uint16_t>(v->clip_width));
  Put16(out + 8, static_cast<uint16_t>(v->clip_height));
  out[10] = 0xFF;
  out[11] = 0xFF;
  return 12;
}

// Writes 12 bytes. The readers here have no case for this tag and step over it.
uint32_t PSDSC_fill_timing_hrd_descriptor(uint8_t* out, uint32_t frame_rate, uint32_t width,
                                          uint32_t height) {
  // Keeps the division below from dividing by zero.
  if (frame_rate == 0) frame_rate = 25;
  out[0] = PSDSC_TAG_TIMING_HRD;
  out[1] = 10;
  out[2] = 0x7F;  // no HRD management; picture and timing info present
  out[3] = 0xFF;  // 90 kHz clock
  // Half a frame's time in 90 kHz ticks, rounded down: 1800 at 25 frames a second, 1500 at 30.
  Put32(out + 4, 90000 / (2 * frame_rate));
  out[8] = 0x1F;
  out[9] = 0xFE;
  // Sizes are stored in units of 8 pixels in a single byte: 1920 becomes 240 and 1080 becomes 135.
  // From 2048 on the value wraps.
  out[10] = static_cast<uint8_t>(width / 8);
  out[11] = static_cast<uint8_t>(height / 8);
  return 12;
}

// The arguments are not written in order. For ReadEncrypt e1 becomes n, e4 becomes k and e3
// becomes v; e2 goes into a byte it doesn't read.
uint32_t PSDSC_fill_encrypt_descriptor(uint8_t* out, uint32_t e1, uint32_t e2, uint32_t e3,
                                       uint32_t e4) {
  out[0] = PSDSC_TAG_ENCRYPT;
  out[1] = 6;
  out[2] = 0x00;
  out[3] = 0x01;
  out[4] = static_cast<uint8_t>(e3);
  out[5] = static_cast<uint8_t>(((e1 & 0x0F) << 4) | (e4 & 0x0F));
  out[6] = static_cast<uint8_t>(e2);
  out[7] = 1;
  return 8;
}

uint32_t PSDSC_fill_stream_descriptor(uint8_t* out, uint32_t a, uint32_t b, uint32_t c) {
  out[0] = PSDSC_TAG_STREAM;
  out[1] = 10;
  out[2] = static_cast<uint8_t>(a);
  out[3] = static_cast<uint8_t>(b);
  // c counts only with a nonzero a; otherwise four zero bytes are written.
  Put32(out + 4, a == 0 ? 0 : c);
  memset(out + 8, 0xFF, 4);
  return 12;
}

// The entry the demux uses. It passes null for v and a when it reads descriptors of a whole
// program, so a video or audio descriptor there ends the walk.
uint32_t mpeg2_parse_descriptor_area(const uint8_t* area, uint32_t length, DSC_SYSTEM_INFO* s,
                                     DSC_STREAM_INFO* v, DSC_STREAM_INFO* a) {
  return WalkArea(Flavour::kMpeg2, area, length, s, v, a);
}
// The single readers share one signature, and each leaves the targets it doesn't need unnamed.
// They don't look at the tag, so the caller must choose the right one.
int32_t mpeg2_parse_vek_basic_descriptor(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO* s,
                                         DSC_STREAM_INFO*, DSC_STREAM_INFO*) {
  return ReadBasic(Flavour::kMpeg2, d, length, s);
}
int32_t mpeg2_parse_vek_device_descriptor(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO* s,
                                          DSC_STREAM_INFO*, DSC_STREAM_INFO*) {
  return ReadDevice(Flavour::kMpeg2, d, length, s);
}
int32_t mpeg2_parse_vek_video_descriptor(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO* s,
                                         DSC_STREAM_INFO* v, DSC_STREAM_INFO*) {
  return ReadVideo(d, length, s, v);
}
int32_t mpeg2_parse_vek_audio_descriptor(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO*,
                                         DSC_STREAM_INFO*, DSC_STREAM_INFO* a) {
  return ReadAudio(d, length, a);
}
int32_t mpeg2_parse_vek_video_clip_descriptor(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO*,
                                              DSC_STREAM_INFO* v, DSC_STREAM_INFO*) {
  return ReadClip(d, length, v);
}
int32_t mpeg2_parse_vek_encrypt_descriptor(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO* s,
                                           DSC_STREAM_INFO*, DSC_STREAM_INFO*) {
  return ReadEncrypt(d, length, s);
}
int32_t mpeg2_parse_vek_stream_descriptor(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO*,
                                          DSC_STREAM_INFO*, DSC_STREAM_INFO*) {
  return ReadSkipped(d, length);
}

// Here the company mark comes from the device descriptor, so that one must stand before the video
// descriptor for the vendor flags to be set.
uint32_t rtp_parse_descriptor_area(const uint8_t* area, uint32_t length, DSC_SYSTEM_INFO* s,
                                   DSC_STREAM_INFO* v, DSC_STREAM_INFO* a) {
  return WalkArea(Flavour::kRtp, area, length, s, v, a);
}
// Unlike its MPEG-2 twin it leaves company_mark alone, and takes the system type and version even
// from a short descriptor.
int32_t rtp_parse_vek_basic_descriptor(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO* s,
                                       DSC_STREAM_INFO*, DSC_STREAM_INFO*) {
  return ReadBasic(Flavour::kRtp, d, length, s);
}
int32_t rtp_parse_vek_device_descriptor(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO* s,
                                        DSC_STREAM_INFO*, DSC_STREAM_INFO*) {
  return ReadDevice(Flavour::kRtp, d, length, s);
}
int32_t rtp_parse_vek_video_descriptor(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO* s,
                                       DSC_STREAM_INFO* v, DSC_STREAM_INFO*) {
  return ReadVideo(d, length, s, v);
}
int32_t rtp_parse_vek_audio_descriptor(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO*,
                                       DSC_STREAM_INFO*, DSC_STREAM_INFO* a) {
  return ReadAudio(d, length, a);
}
int32_t rtp_parse_vek_video_clip_descriptor(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO*,
                                            DSC_STREAM_INFO* v, DSC_STREAM_INFO*) {
  return ReadClip(d, length, v);
}
int32_t rtp_parse_vek_encrypt_descriptor(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO* s,
                                         DSC_STREAM_INFO*, DSC_STREAM_INFO*) {
  return ReadEncrypt(d, length, s);
}
int32_t rtp_parse_vek_stream_descriptor(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO*,
                                        DSC_STREAM_INFO*, DSC_STREAM_INFO*) {
  return ReadSkipped(d, length);
}

}  // extern "C"
