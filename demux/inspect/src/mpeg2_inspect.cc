// MPEG-2 program and transport stream inspection: PAT and PMT, pack headers
// and program stream maps, our private descriptors for picture size, frame
// rate and audio parameters.
#include "mpeg2_inspect.h"

#include <string.h>

#include "inspect_util.h"
#include "private_descriptors.h"

namespace qv::inspect {
namespace {

// Finds the stream types and private descriptors of an MPEG-2 stream in a block of memory and
// turns them into a media record. The transport path goes from packet to PAT to PMT, the program
// path from pack header to program stream map. Both fill a STREAM_INFO through the same entry
// walk, which one translation step then copies to the caller's records. Order matters: the PAT
// must name a program before a PMT is recognised, a pack header must precede the map, and a
// company mark must be seen before other private descriptors count. In the section and packet
// parsers, negative results separate short data (-1) from malformed data (-2).
constexpr uint32_t kPacket = 188;

enum class Kind { kNone, kVideo, kAudio };

struct TypeCodec {
  Kind kind;
  uint16_t codec;
};

// Stream type to codec; 0x98 is audio only in a program stream map.
TypeCodec MapStreamType(uint32_t type, bool program_stream) {
  switch (type) {
    case 0x01:
    case 0x02:
      return {Kind::kVideo, 2};
    case 0x10:
      return {Kind::kVideo, 3};
    case 0x1B:
      return {Kind::kVideo, 0x100};
    case 0x24:
    case 0xB2:
      return {Kind::kVideo, 5};
    case 0x80:
      return {Kind::kVideo, 6};
    case 0xB0:
      return {Kind::kVideo, 1};
    case 0xB1:
      return {Kind::kVideo, 4};
    case 0x03:
    case 0x04:
      return {Kind::kAudio, 0x2000};
    case 0x0F:
      return {Kind::kAudio, 0x2001};
    case 0x90:
      return {Kind::kAudio, 0x7111};
    case 0x91:
      return {Kind::kAudio, 0x7110};
    case 0x92:
      return {Kind::kAudio, 0x7221};
    case 0x93:
      return {Kind::kAudio, 0x7231};
    case 0x96:
      return {Kind::kAudio, 0x7260};
    case 0x98:
      return program_stream ? TypeCodec{Kind::kAudio, 0x7262} : TypeCodec{};
    case 0x99:
      return {Kind::kAudio, 0x7290};
    case 0x9C:
      return {Kind::kAudio, 0x7001};
    case 0x9D:
      return {Kind::kAudio, 0x7000};
    case 0x9E:
      return {Kind::kAudio, 0x1000};
    case 0xA5:
      return {Kind::kAudio, 0x3002};
    case 0xA6:
      return {Kind::kAudio, 0x2002};
    default:
      return {};
  }
}

// The last known type of each kind wins. Type 0x06 followed by 0x1B leaves 0x1B in video_type, and
// in the reverse order 0x1B stays.
void RecordStreamType(uint32_t type, bool program_stream, STREAM_INFO* stream) {
  const TypeCodec mapped = MapStreamType(type, program_stream);
  if (mapped.kind == Kind::kVideo) {
    stream->video_type = type;
  } else if (mapped.kind == Kind::kAudio) {
    stream->audio_type = type;
  } else if (type != 0 && MapStreamType(stream->video_type, program_stream).kind != Kind::kVideo) {
    // A type outside the table names no codec, yet the map is not empty: it
    // is kept until a known video type comes.
    stream->video_type = type;
  }
}

uint16_t Pid(const uint8_t* p) { return static_cast<uint16_t>(Get16(p) & 0x1FFF); }

// An elementary-stream entry of a PMT or a program stream map: the stream
// type, then `header` bytes in all that end in the length of its descriptors.
struct EntryLayout {
  uint32_t header;
  uint16_t length_mask;
  bool program_stream;
};
// A PMT entry is type, two PID bytes and a 12-bit length. A map entry is type, stream id and a
// 16-bit length.
constexpr EntryLayout kPmtEntry{5, 0x0FFF, false};
constexpr EntryLayout kMapEntry{4, 0xFFFF, true};

// Records the entries in [at, end) with our descriptors of each; false when an
// entry passes `limit`.
bool WalkStreamEntries(const uint8_t* s, uint32_t at, uint32_t end, uint32_t limit,
                       const EntryLayout& layout, STREAM_INFO* stream) {
  ES_STREAM_INFO* es = &stream->es;
  // `end` bounds where an entry may start, `limit` how far it may reach. The PMT walk passes
  // different values for the two, the map walk the same one.
  while (at < end) {
    if (at + layout.header > limit) return false;
    // The length is the last two bytes of the entry header, at offset 3 in a PMT entry and 2 in a
    // map entry.
    const uint32_t es_info = Get16(s + at + layout.header - 2) & layout.length_mask;
    if (at + layout.header + es_info > limit) return false;
    RecordStreamType(s[at], layout.program_stream, stream);
    // Entry descriptors are read only if the company mark was already seen, in the outer
    // descriptor area or an earlier entry. A bad descriptor does not stop the walk, because the
    // step uses es_info.
    if (es->maker_flag) parse_descriptor_area(s + at + layout.header, es_info, es);
    at += layout.header + es_info;
  }
  return true;
}

}  // namespace

// Returns the bytes the descriptor takes, header included, -1 when it runs past `size`, or -2 when
// a private tag has the wrong body length. Unknown tags are stepped over by their length.
int parse_descriptor(const uint8_t* d, uint32_t size, ES_STREAM_INFO* es) {
  if (size < 2 || 2u + d[1] > size) return -1;
  const uint32_t length = d[1];
  const uint8_t tag = d[0];
  static const uint8_t kBodyLength[] = {14, 18, 14, 10, 10};  // tags 0x40 to 0x44
  // The fixed offsets read below rely on these exact lengths. Tag 0x41, for example, must have 18
  // body bytes, 20 in all.
  if (tag >= 0x40 && tag <= 0x44 && length != kBodyLength[tag - 0x40]) return -2;
  switch (tag) {
    case PSDSC_TAG_BASIC:
    case PSDSC_TAG_DEVICE:
      // With another company's mark the flag stays as it was, and the descriptor is still
      // consumed.
      if (Get16(d + 2) == PSDSC_COMPANY_MARK) {
        es->maker_flag = 1;
        if (tag == PSDSC_TAG_BASIC) es->descriptor_version = Get16(d + 4);
      }
      break;
    case PSDSC_TAG_VIDEO: {
      // The video, audio and clip layouts mean something only under our company mark, so they are
      // ignored until it has been seen.
      if (!es->maker_flag) break;
      es->width = Get16(d + 6);
      es->height = Get16(d + 8);
      es->video_attr_a = d[10] >> 7;
      es->video_attr_b = (d[10] >> 5) & 3;
      es->video_attr_d = (d[10] >> 3) & 1;
      es->video_attr_e = d[10] & 7;
      es->video_attr_k = d[15] & 1;
      // A 23-bit number that ends one bit above the bottom of d[15]; that lowest bit is
      // video_attr_k. Bytes 00 1C 20 give 28 * 128 + 16 = 3600.
      es->frame_interval = (static_cast<uint32_t>(d[13]) << 15) | (d[14] << 7) | (d[15] >> 1);
      es->video_attr_f = d[11] >> 5;
      es->video_attr_g = (d[11] >> 4) & 1;
      // The bit is consulted only from descriptor version 2 on, so the basic descriptor has to
      // come before this one for its version to count.
      es->plain_h264 = es->descriptor_version < 2 ? 1 : (d[10] >> 4) & 1;
      break;
    }
    case PSDSC_TAG_AUDIO:
      if (!es->maker_flag) break;
      es->audio_attribute = Get16(d + 2);
      es->channels = (d[4] & 1) + 1u;
      // Rate and bit rate are 22-bit numbers spread over three bytes, with the low two bits of the
      // third left out. Bytes 00 7D 00 give 125 * 64 = 8000.
      es->sample_rate = (static_cast<uint32_t>(d[5]) << 14) | (d[6] << 6) | (d[7] >> 2);
      es->bit_rate = (static_cast<uint32_t>(d[8]) << 14) | (d[9] << 6) | (d[10] >> 2);
      break;
    case PSDSC_TAG_VIDEO_CLIP:
      if (!es->maker_flag) break;
      es->clip_present = 1;
      es->clip_x = Get16(d + 2);
      // Fourteen bits: the low seven of d[4] and the high seven of d[5].
      es->clip_y = ((d[4] & 0x7Fu) << 7) | (d[5] >> 1);
      es->clip_width = Get16(d + 6);
      es->clip_height = Get16(d + 8);
      break;
    default:
      break;
  }
  return static_cast<int>(2 + length);
}

// Stops at the first malformed descriptor and returns its error, but what earlier descriptors
// stored in `es` stays. Each step is at least two bytes, so the loop ends.
int parse_descriptor_area(const uint8_t* bytes, uint32_t size, ES_STREAM_INFO* es) {
  for (uint32_t at = 0; at < size;) {
    const int used = parse_descriptor(bytes + at, size - at, es);
    if (used < 0) return used;
    at += static_cast<uint32_t>(used);
  }
  return 0;
}

int FastSearchPAT(const uint8_t* data, uint32_t size) {
  if (data == nullptr || size < 3) return -1;
  // The hint tests only the low PID byte, so PID 0x0100 passes it. The full 13-bit test in `sync`
  // then rejects that packet.
  auto hint = [](const uint8_t* q) -> uint8_t { return (q[0] == 0x47) & (q[2] == 0); };
  auto sync = [](const uint8_t* q) -> bool { return q[0] == 0x47 && Pid(q + 1) == 0; };
  return static_cast<int>(Scan(data, size - 2, 0, 0x47, hint, sync));
}

int SearchValidTSStartCode(const uint8_t* data, uint32_t size) {
  if (data == nullptr) return -2;
  const void* at = memchr(data, 0x47, size);
  return at == nullptr ? -1 : static_cast<int>(static_cast<const uint8_t*>(at) - data);
}

// Pack header, system header, program stream map, the two private streams, and the first audio and
// first video stream. Resynchronisation stops only at these ids.
bool IsValidStartCode(uint8_t id) {
  return id == 0xBA || id == 0xBB || id == 0xBC || id == 0xBD || id == 0xBF || id == 0xC0 ||
         id == 0xE0;
}

int SearchValidPesStartCode(const uint8_t* data, uint32_t size) {
  if (data == nullptr) return -2;
  // Four bytes are examined at each candidate, hence this minimum and the `size - 3` below.
  if (size < 4) return -1;
  auto hint = [](const uint8_t* q) -> uint8_t { return (q[1] == 0) & (q[2] == 1); };
  auto start = [](const uint8_t* q) -> bool {
    return q[0] == 0 && q[1] == 0 && q[2] == 1 && IsValidStartCode(q[3]);
  };
  return static_cast<int>(Scan(data, size - 3, 2, 1, hint, start));
}

// Expects `s` at the table id, after any pointer field. Returns 0 once a program number is known,
// even one left by an earlier section.
int ParsePAT(const uint8_t* s, uint32_t size, TS_DEMUX_INFO* ts) {
  if (size < 3) return -1;
  if (s[1] & 0x40) return -2;
  const uint32_t section_length = Get16(s + 1) & 0x0FFF;
  const uint32_t total = section_length + 3;
  // The lower bound keeps `section_length - 1` from wrapping and the header bytes read below
  // inside the section.
  if (total > size || total < 9 || total > 1021) return -2;
  // Programs start at byte 8 and stop before the four CRC bytes. With section_length 13 the
  // section has 16 bytes, and the single entry takes 8 to 11.
  for (uint32_t i = 8; i < section_length - 1; i += 4) {
    if (i + 4 > size) return -2;
    const uint32_t program = Get16(s + i);
    // Program 0 points to the network table, not to a PMT. Of several real programs the last one
    // is kept.
    if (program != 0) {
      ts->program_number = program;
      ts->pmt_pid = Pid(s + i + 2);
    }
  }
  // The section number equals the last section number, so this is the table's final section.
  if (s[6] == s[7]) ts->pat_found = 1;
  return ts->program_number != 0 ? 0 : -2;
}

int ParsePMT(const uint8_t* s, uint32_t size, TS_DEMUX_INFO* ts) {
  if (size < 12) return -1;
  if (s[1] & 0x40) return -2;
  const uint32_t section_length = Get16(s + 1) & 0x0FFF;
  const uint32_t total = section_length + 3;
  if (total > size) return -2;
  // A PMT of another program is passed over without error, and the search goes on.
  if (Get16(s + 3) != ts->program_number) return 0;
  ES_STREAM_INFO* es = &ts->stream.es;
  const uint32_t info_length = Get16(s + 10) & 0x0FFF;
  const uint32_t area_end = total < 12 + info_length ? total : 12 + info_length;
  // The program's own descriptors go first because they can set maker_flag, which decides whether
  // WalkStreamEntries reads those of the entries. The area is cut at the section's end.
  if (area_end > 12) parse_descriptor_area(s + 12, area_end - 12, es);
  // The entries end where the CRC begins.
  const uint32_t entries_end = section_length > 0 ? section_length - 1 : 0;
  if (!WalkStreamEntries(s, 12 + info_length, entries_end, total, kPmtEntry, &ts->stream)) {
    return -2;
  }
  // pmt_found is what ends the search in ParseTransportStream, so it waits for the table's last
  // section.
  if (s[6] == s[7]) ts->pmt_found = 1;
  return static_cast<int>(total);
}

// The caller must provide 188 bytes at `p`. Packets that carry neither table return 0, and -2
// makes the caller look for a new sync byte.
int ParseTransportPacket(const uint8_t* p, TS_DEMUX_INFO* ts) {
  if (p[0] != 0x47) return -2;
  const uint32_t pid = Pid(p + 1);
  const bool unit_start = (p[1] & 0x40) != 0;
  const uint32_t adaptation = (p[3] >> 4) & 3;
  const uint8_t* payload;
  uint32_t length;
  if (adaptation == 1) {
    payload = p + 4;
    length = kPacket - 4;
  } else if (adaptation == 3) {
    // An adaptation field of 183 bytes fills the packet and leaves a payload of length 0, which
    // the later checks turn away.
    if (5u + p[4] > kPacket) return 0;
    payload = p + 5 + p[4];
    length = kPacket - 5 - p[4];
  } else {
    return 0;
  }
  const bool pat = pid == 0;
  // pmt_pid means nothing until a PAT has supplied a program number.
  const bool pmt = !pat && ts->program_number != 0 && pid == ts->pmt_pid;
  if (!pat && !pmt) return 0;
  // At a unit start the payload opens with a pointer byte counting the bytes before the section. A
  // pointer of 0 skips just that byte.
  if (unit_start) {
    if (length == 0 || 1u + payload[0] >= length) return 0;
    length -= 1 + payload[0];
    payload += 1 + payload[0];
  }
  return pat ? ParsePAT(payload, length, ts) : ParsePMT(payload, length, ts);
}

int ParsePackHeader(const uint8_t* p, uint32_t size, PS_DEMUX_INFO* ps) {
  if (size < 14) return -1;
  // The low three bits of byte 13 count stuffing bytes. With 2 of them the header takes 16 bytes,
  // and 20 must be present so that the next start code can be read.
  uint32_t used = 14 + (p[13] & 7);
  if (used + 4 > size) return -1;
  // The bits 01 mark an MPEG-2 pack header; MPEG-1 packs begin differently.
  if ((p[4] >> 6) != 1) return -2;
  // A system header directly after the pack is consumed with it, and its failure fails the whole
  // pack before pack_seen is set.
  if (Get32(p + used) == 0x000001BB) {
    const int header = ParseSystemHeader(p + used, size - used, ps);
    if (header < 0) return header;
    used += static_cast<uint32_t>(header);
  }
  ps->pack_seen = 1;
  return static_cast<int>(used);
}

int ParseSystemHeader(const uint8_t* p, uint32_t size, PS_DEMUX_INFO* ps) {
  if (size < 6) return -1;
  const uint32_t length = 6u + Get16(p + 4);
  if (length > size) return -1;
  // The length test comes first so that byte 11 lies inside the header. Its low seven bits are
  // reserved and must all be ones.
  if (length < 12 || (p[11] & 0x7F) != 0x7F) return -2;
  ps->system_header_seen = 1;
  return static_cast<int>(length);
}

// A length field of 0 advances over the six header bytes only, and the caller resynchronises from
// there.
int SkipPES(const uint8_t* p, uint32_t size) {
  if (size < 6) return -1;
  const uint32_t length = 6u + Get16(p + 4);
  return length > size ? -1 : static_cast<int>(length);
}

// Reads the info descriptors at byte 10, then a two-byte length, then the entries. Without info
// descriptors, two bare entries take bytes 12 to 19 and the CRC 20 to 23, so map_length is 18.
int ParseMap(const uint8_t* p, uint32_t size, PS_DEMUX_INFO* ps) {
  if (size < 6) return -1;
  const uint32_t map_length = Get16(p + 4);
  if (map_length > 1018 || 6 + map_length > size) return -2;
  const uint32_t end = 6 + map_length;
  // A map before the first pack header is skipped whole, and map_found stays unset.
  if (!ps->pack_seen) return static_cast<int>(end);
  ES_STREAM_INFO* es = &ps->stream.es;
  if (end < 10) return -2;
  const uint32_t info_length = Get16(p + 8);
  // The extra 2 covers the entry length field read just below.
  if (10 + info_length + 2 > end) return -2;
  parse_descriptor_area(p + 10, info_length, es);
  const uint32_t map_start = 12 + info_length;
  const uint32_t es_map_length = Get16(p + 10 + info_length);
  if (map_start + es_map_length > end) return -2;
  // An entry passing the map's end ends the walk; the entries before it count.
  const uint32_t map_end = map_start + es_map_length;
  WalkStreamEntries(p, map_start, map_end, map_end, kMapEntry, &ps->stream);
  ps->map_found = 1;
  return static_cast<int>(end);
}

// Returns the bytes consumed, -1 when the data ends too early, or -2 when `p` is not at a valid
// unit. ParseProgramStream gives up on -1 and searches onward on -2.
int ParsePESPacket(const uint8_t* p, uint32_t size, PS_DEMUX_INFO* ps) {
  if (size < 4) return -1;
  if (p[0] != 0 || p[1] != 0 || p[2] != 1) return -2;
  switch (p[3]) {
    case 0xBC:
      return ParseMap(p, size, ps);
    case 0xBA:
      return ParsePackHeader(p, size, ps);
    default:
      return SkipPES(p, size);
  }
}

// Copies what the walk gathered into both records; `ext` may be null. A nonzero type outside the
// table leaves the codec fields as the caller had them, yet counts as a stream for the result.
int TranslateMPEG2SystemInfoToVEKMediaInfo(const STREAM_INFO* stream, MULTIMEDIA_INFO* info,
                                           MULTIMEDIA_INFO_V10* ext, uint16_t system_format) {
  const bool program_stream = system_format == INSPECT_SYSTEM_PS;
  const ES_STREAM_INFO& es = stream->es;
  const TypeCodec video = MapStreamType(stream->video_type, program_stream);
  if (video.kind == Kind::kVideo) {
    info->video_codec = video.codec;
    if (ext != nullptr) {
      ext->video_stream_count = 1;
      ext->video[0].codec = video.codec;
    }
    // video_codec is 0x100 either way; only video_extra tells the two kinds of 0x1B stream apart.
    if (stream->video_type == 0x1B && !es.plain_h264) info->video_extra = 0x110;
  } else if (stream->video_type == 0) {
    info->video_codec = 0;
    if (ext != nullptr) ext->video_stream_count = 0;
  }
  if (ext != nullptr) {
    ext->video[0].width = es.width;
    ext->video[0].height = es.height;
    // The interval is in ticks of the 90 kHz clock: 3600 gives 25, and 3003 gives 29 because the
    // fraction is dropped. Without an interval 25 is assumed.
    ext->video[0].frame_rate = es.frame_interval != 0 ? 90000 / es.frame_interval : 25;
  }
  const TypeCodec audio = MapStreamType(stream->audio_type, program_stream);
  if (audio.kind == Kind::kAudio) {
    info->audio_codec = audio.codec;
    if (ext != nullptr) {
      ext->audio_stream_count = 1;
      ext->audio[0].codec = audio.codec;
    }
  } else if (stream->audio_type == 0 && ext != nullptr) {
    ext->audio_stream_count = 0;
  }
  // Only our descriptors carry audio parameters, so for other streams these fields are left alone.
  if (es.maker_flag) {
    info->audio_channels = static_cast<uint8_t>(es.channels);
    info->bits_per_sample = es.channels != 0 ? 16 : 0;
    info->sample_rate = es.sample_rate;
    info->bit_rate = es.bit_rate;
    if (ext != nullptr) {
      ext->audio[0].channels = info->audio_channels;
      ext->audio[0].bits_per_sample = info->bits_per_sample;
      ext->audio[0].sample_rate = es.sample_rate;
      ext->audio[0].bit_rate = es.bit_rate;
    }
  }
  if (ext != nullptr) ext->system_format = system_format;
  return stream->video_type == 0 && stream->audio_type == 0 ? kShort : 0;
}

int ProbeMpeg2Head(const uint8_t* head, uint32_t got, MULTIMEDIA_INFO* info,
                   MULTIMEDIA_INFO_V10* ext) {
  if (got < 1024) return kShort;
  // Trying both in turn works because neither parser writes to the records before it has found its
  // map or PMT.
  if (ParseProgramStream(head, got, info, ext) == 0) return 0;
  return ParseTransportStream(head, got, info, ext) == 0 ? 0 : 1;
}

}  // namespace qv::inspect

using namespace qv::inspect;

extern "C" {

int ParseTransportStream(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info,
                         MULTIMEDIA_INFO_V10* ext) {
  if (data == nullptr || info == nullptr) return -2;
  TS_DEMUX_INFO ts{};
  const uint8_t* p = data;
  uint32_t left = size;
  while (left >= kPacket) {
    // Until a program is known, each round jumps to the next PAT candidate. Afterwards the walk
    // goes packet by packet, looking for that program's PMT.
    if (ts.program_number == 0) {
      const int at = FastSearchPAT(p, left);
      if (at < 0) return 1;
      p += at;
      left -= static_cast<uint32_t>(at);
      if (left < kPacket) return 1;
    }
    if (ParseTransportPacket(p, &ts) == -2) {
      // The search starts one byte on, or it would find the rejected sync byte again.
      const int next = SearchValidTSStartCode(p + 1, left - 1);
      if (next >= 0) {
        p += 1 + next;
        left -= 1 + static_cast<uint32_t>(next);
        continue;
      }
      ++p;
      --left;
    }
    if (ts.pmt_found) {
      info->system_format = INSPECT_SYSTEM_TS;
      if (ext != nullptr) {
        ext->system_format = INSPECT_SYSTEM_TS;
        // Our company mark outranks the PMT PID, which is looked at only when the mark is absent.
        ext->origin_mark = ts.stream.es.maker_flag                    ? INSPECT_ORIGIN_OWN
                           : ts.pmt_pid == 0x62 || ts.pmt_pid == 0xFF ? INSPECT_ORIGIN_TS_PMT_62
                                                                      : INSPECT_ORIGIN_OTHER;
      }
      return TranslateMPEG2SystemInfoToVEKMediaInfo(&ts.stream, info, ext, INSPECT_SYSTEM_TS);
    }
    // The step above may have left 187 bytes, and subtracting a whole packet would wrap the
    // unsigned count.
    if (left < kPacket) break;
    p += kPacket;
    left -= kPacket;
  }
  return 1;
}

int ParseProgramStream(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info,
                       MULTIMEDIA_INFO_V10* ext) {
  if (data == nullptr || info == nullptr) return -2;
  PS_DEMUX_INFO ps{};
  uint32_t at = 0;
  while (at < size) {
    const int used = ParsePESPacket(data + at, size - at, &ps);
    if (used == -2) {
      // Moving on by one byte guarantees progress even when the rejected position itself holds a
      // listed start code.
      ++at;
      const int next = SearchValidPesStartCode(data + at, size - at);
      if (next < 0) return 1;
      at += static_cast<uint32_t>(next);
      continue;
    }
    if (used < 0) return 1;
    // The first map read after a pack header settles the result; later maps are not looked at.
    if (ps.map_found) {
      info->system_format = INSPECT_SYSTEM_PS;
      if (ext != nullptr) {
        ext->system_format = INSPECT_SYSTEM_PS;
        ext->origin_mark = ps.stream.es.maker_flag ? INSPECT_ORIGIN_OWN : INSPECT_ORIGIN_OTHER;
      }
      return TranslateMPEG2SystemInfoToVEKMediaInfo(&ps.stream, info, ext, INSPECT_SYSTEM_PS);
    }
    at += static_cast<uint32_t>(used);
  }
  return 1;
}

// Tries the transport stream first, the reverse of ProbeMpeg2Head, and reports any failure of both
// as 1.
int ParseStreamAsMPEG2System(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info,
                             MULTIMEDIA_INFO_V10* ext) {
  if (data == nullptr || info == nullptr) return -2;
  if (ParseTransportStream(data, size, info, ext) == 0) return 0;
  return ParseProgramStream(data, size, info, ext) == 0 ? 0 : 1;
}

int ParseFileAsMPEG2System(void* file, MULTIMEDIA_INFO* info, uint8_t* buffer, uint32_t size,
                           MULTIMEDIA_INFO_V10* ext) {
  if (file == nullptr || info == nullptr || buffer == nullptr || size < INSPECT_FILE_BUFFER_MIN) {
    return -2;
  }
  // One read from the current position is all that is probed. A short read is accepted here, and
  // ProbeMpeg2Head refuses fewer than 1024 bytes.
  const size_t got = ZQ_ReadFile(file, size, buffer);
  return ProbeMpeg2Head(buffer, static_cast<uint32_t>(got), info, ext);
}

}  // extern "C"
