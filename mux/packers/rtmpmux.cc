// The RTMP packer. Audio and video share one chunk stream, so every header
// after a fmt-0 one carries its delta to the last message on that chunk
// stream, which is what a receiver adds it to. A message whose opening
// header carried an extended time stamp repeats it in its fmt-3 chunks.
// Aggregates are built in the caller's output buffer and stay behind the
// ready mark until they close.
#include "rtmpmux.h"

#include <stddef.h>
#include <string.h>

#include "start_codes.h"

namespace {

constexpr uint32_t kSetLimit = 256;  // bytes of an SPS or a PPS
constexpr uint8_t kTypeAudio = 8;
constexpr uint8_t kTypeVideo = 9;
constexpr uint8_t kTypeAggregate = 22;
constexpr uint32_t kExtended = 0xFFFFFF;
constexpr uint32_t kMessageLimit = 0xFFFFFF;  // a message length has 24 bits

struct Adts {
  uint32_t sample_rate, samples, bit_rate, protection_absent, object_type, frequency_index,
      channel_config, blocks;
};

struct Context {
  uint32_t message_stream_id, chunk_stream_id, chunk_size, aggregate, video_codec, audio_codec,
      sample_rate, bits_per_sample, channels;
  uint32_t first_video, last_video_time;
  uint32_t header_pending;  // 1 until the first AVC sequence header went out with fmt 0
  uint32_t avc_sent;
  uint32_t first_audio, last_audio_time;
  uint32_t audio_fmt0;
  uint32_t stream_time;  // the time of the last message header on the chunk stream
  Adts adts;
  uint32_t aac_config_sent;  // the AudioSpecificConfig last sent + 0x10000; 0: none
  uint32_t audio_tag;        // the FLV audio tag byte
  // The open aggregate.
  uint32_t aggregate_open, aggregate_total, aggregate_offset, aggregate_frames;
  uint32_t aggregate_extended;  // its header carried an extended time stamp
  uint32_t aggregate_time;      // the value of that extended field
  uint32_t room;                // bytes left in its current chunk
  uint32_t ready, length;       // complete bytes and all bytes in the output
  // After a rebase the receiver still adds deltas to the old times: the next
  // message header on the chunk stream is a fmt-0 one with the time itself.
  uint32_t rebase;
  // The aggregate open at a rebase holds times of the old base: the next
  // message closes it rather than joining it.
  uint32_t cut;
  uint32_t carried_only;  // only the unit types RTMP carries go into tags
};
static_assert(sizeof(Context) + 7 <= RTMPMUX_MEM_SIZE, "the context fits the caller's memory");

constexpr uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};

uint32_t FrequencyIndex(uint32_t rate) {
  for (uint32_t i = 0; i < 13; ++i) {
    if (kRates[i] == rate) return i;
  }
  return 4;  // 44100 for a rate the table lacks
}

Context* Ctx(void* handle) { return static_cast<Context*>(handle); }

inline void Be24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
inline void Be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  Be24(p + 1, v);
}

// One NAL unit of an Annex B access unit.
struct Unit {
  const uint8_t* data;
  uint32_t length;
  uint32_t type;
};

// The unit after `*at` (which points behind a start code); false at the
// end. Both 3- and 4-byte start codes end a unit; zero bytes in front of
// the next start code are not part of it.
bool NextUnit(const uint8_t* data, uint32_t length, uint32_t* at, Unit* unit) {
  if (*at >= length) return false;
  const uint32_t start = *at;
  uint32_t end = length, next = length, code = 0;
  if (qv::mux::FindStartCode(data, length, start, &end, &code)) next = end + code;
  while (end > start && data[end - 1] == 0) --end;
  unit->data = data + start;
  unit->length = end - start;
  unit->type = end > start ? data[start] & 0x1F : 0;
  *at = next;
  return true;
}

// What a video frame holds.
struct Picture {
  bool key = false;
  const uint8_t* sps = nullptr;
  const uint8_t* pps = nullptr;
  uint32_t sps_length = 0, pps_length = 0;
  uint32_t payload = 0;  // length-prefixed units that go into the tag
};

// The one filter of the units that go into a tag: a key frame's parameter
// sets go into the sequence header and its delimiters nowhere; with
// `carried_only` (the RTMP muxer) only slices, SEI and parameter sets, and
// the frame's last unit whatever it is.
bool Kept(const Picture& p, const Unit& u, bool last, bool carried_only) {
  if (u.length == 0) return false;
  if (p.key && (u.type == 7 || u.type == 8 || u.type == 9)) return false;
  if (!carried_only || last) return true;
  return u.type == 1 || u.type == 5 || u.type == 6 || u.type == 7 || u.type == 8;
}

uint32_t ReadPicture(const uint8_t* data, uint32_t length, bool carried_only, Picture* p) {
  if (length < 4 || data[0] != 0 || data[1] != 0 || data[2] != 0 || data[3] != 1) {
    return RTMPMUX_E_DATA;
  }
  bool slice = false;
  Unit u;
  for (uint32_t at = 4; NextUnit(data, length, &at, &u);) {
    if (u.type == 5) p->key = true;
    if (u.type == 1 || u.type == 5) slice = true;
  }
  if (!slice) return RTMPMUX_E_DATA;
  uint64_t payload = 0;
  for (uint32_t at = 4; NextUnit(data, length, &at, &u);) {
    if (p->key && (u.type == 7 || u.type == 8) && u.length > kSetLimit) return RTMPMUX_E_HEADER;
    if (p->key && u.type == 7 && p->sps == nullptr) {
      p->sps = u.data;
      p->sps_length = u.length;
    } else if (p->key && u.type == 8 && p->pps == nullptr) {
      p->pps = u.data;
      p->pps_length = u.length;
    }
    if (Kept(*p, u, at >= length, carried_only)) payload += 4 + u.length;
  }
  // The configuration record reads three bytes behind the SPS's type.
  if (p->key && (p->sps == nullptr || p->pps == nullptr || p->sps_length < 4)) {
    return RTMPMUX_E_DATA;
  }
  // The tag with its trailer fits one aggregate (and the message a length).
  if (payload > kMessageLimit - 20) return RTMPMUX_E_DATA;
  p->payload = static_cast<uint32_t>(payload);
  return RTMPMUX_OK;
}

// Bytes of a message's headers and body: the opening header of `fmt` with
// time field `time`, then a fmt-3 header per further chunk.
uint64_t MessageBytes(const Context* c, uint32_t fmt, uint32_t time, uint32_t body) {
  static const uint32_t kHeader[4] = {12, 8, 4, 1};
  const uint32_t extended = time >= kExtended ? 4 : 0;
  const uint64_t chunks =
      body == 0 ? 1 : (static_cast<uint64_t>(body) + c->chunk_size - 1) / c->chunk_size;
  return kHeader[fmt] + extended + body + (chunks - 1) * (1 + extended);
}

// Writes chunk by chunk: a fmt-3 header goes in front of the bytes that
// start a new chunk, never ahead of them, so a message that ends on a chunk
// boundary leaves nothing dangling.
struct ChunkWriter {
  uint8_t* out;
  uint32_t* length;
  uint32_t* room;
  uint32_t chunk_size, chunk_stream_id;
  bool extended;
  uint32_t extended_time;

  void Put(const uint8_t* p, uint32_t n) {
    while (n > 0) {
      if (*room == 0) {
        out[(*length)++] = static_cast<uint8_t>(0xC0 | chunk_stream_id);
        if (extended) {
          Be32(out + *length, extended_time);
          *length += 4;
        }
        *room = chunk_size;
      }
      const uint32_t k = n < *room ? n : *room;
      memcpy(out + *length, p, k);
      *length += k;
      *room -= k;
      p += k;
      n -= k;
    }
  }
  void Byte(uint8_t b) { Put(&b, 1); }
};

// The opening header of a message; `time` is the time stamp for fmt 0 and
// the delta otherwise. Returns the extended field's presence.
bool WriteHeader(Context* c, uint8_t* out, uint32_t fmt, uint32_t time, uint32_t body,
                 uint8_t type) {
  uint8_t* p = out + c->length;
  *p++ = static_cast<uint8_t>(fmt << 6 | c->chunk_stream_id);
  const bool extended = time >= kExtended;
  Be24(p, extended ? kExtended : time);
  p += 3;
  if (fmt <= 1) {
    Be24(p, body);
    p[3] = type;
    p += 4;
  }
  if (fmt == 0) {
    for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(c->message_stream_id >> (8 * i));
    c->rebase = 0;
  }
  if (extended) {
    Be32(p, time);
    p += 4;
  }
  c->length = static_cast<uint32_t>(p - out);
  return extended;
}

// A whole message from pieces, chunked. fmt 0 takes `time` as the time
// stamp, fmt 1 the delta from the chunk stream's time to `time`.
struct Piece {
  const uint8_t* data;
  uint32_t length;
};

uint32_t Field(const Context* c, uint32_t fmt, uint32_t time) {
  return fmt == 0 ? time : time - c->stream_time;
}

// The format of a message's opening header: `fmt`, or 0 after a rebase.
uint32_t Opening(const Context* c, uint32_t fmt) { return c->rebase ? 0 : fmt; }

void WriteMessage(Context* c, uint8_t* out, uint32_t fmt, uint32_t time, uint8_t type,
                  const Piece* pieces, int count) {
  uint32_t body = 0;
  for (int i = 0; i < count; ++i) body += pieces[i].length;
  const uint32_t field = Field(c, fmt, time);
  const bool extended = WriteHeader(c, out, fmt, field, body, type);
  uint32_t room = c->chunk_size;
  ChunkWriter w{out, &c->length, &room, c->chunk_size, c->chunk_stream_id, extended, field};
  for (int i = 0; i < count; ++i) w.Put(pieces[i].data, pieces[i].length);
  c->stream_time = time;
}

uint32_t SequenceHeaderLength(const Picture& p) { return 16 + p.sps_length + p.pps_length; }

void WriteAvcHeader(Context* c, uint8_t* out, const Picture& p, uint32_t time) {
  uint8_t head[11] = {0x17, 0x00, 0, 0, 0, 0x01, p.sps[1], p.sps[2], p.sps[3], 0xFF, 0xE1};
  const uint8_t sps_length[2] = {static_cast<uint8_t>(p.sps_length >> 8),
                                 static_cast<uint8_t>(p.sps_length)};
  const uint8_t pps_head[3] = {0x01, static_cast<uint8_t>(p.pps_length >> 8),
                               static_cast<uint8_t>(p.pps_length)};
  const Piece pieces[5] = {
      {head, 11}, {sps_length, 2}, {p.sps, p.sps_length}, {pps_head, 3}, {p.pps, p.pps_length}};
  const uint32_t fmt = c->header_pending ? 0 : Opening(c, 1);
  WriteMessage(c, out, fmt, time, kTypeVideo, pieces, 5);
  c->header_pending = 0;
  c->avc_sent = 1;
}

uint32_t AudioConfig(const Adts& a) {
  return (a.object_type & 0x1F) << 11 | (a.frequency_index & 0xF) << 7 |
         (a.channel_config & 0xF) << 3;
}

void WriteAacHeader(Context* c, uint8_t* out, uint32_t time) {
  const uint32_t config = AudioConfig(c->adts);
  const uint8_t body[4] = {static_cast<uint8_t>(c->audio_tag), 0x00,
                           static_cast<uint8_t>(config >> 8), static_cast<uint8_t>(config)};
  const Piece piece{body, 4};
  WriteMessage(c, out, 0, time, kTypeAudio, &piece, 1);
  c->aac_config_sent = 0x10000 | config;
}

// Calls on the units of a picture that go into its tag, each behind its
// 4-byte length.
template <typename Sink>
void ForEachKept(const Context* c, const uint8_t* data, uint32_t length, const Picture& p,
                 Sink sink) {
  Unit u;
  for (uint32_t at = 4; NextUnit(data, length, &at, &u);) {
    if (!Kept(p, u, at >= length, c->carried_only != 0)) continue;
    uint8_t size[4];
    Be32(size, u.length);
    sink(size, 4);
    sink(u.data, u.length);
  }
}

uint32_t ParseAdts(const uint8_t* data, uint32_t length, Adts* a, uint32_t* header) {
  if (length < 7) return RTMPMUX_E_DATA;
  Adts r{};
  r.protection_absent = data[1] & 1;
  r.object_type = (data[2] >> 6) + 1;
  r.frequency_index = (data[2] >> 2) & 0xF;
  if (r.frequency_index >= 13) return RTMPMUX_E_CODEC;
  r.channel_config = (data[2] & 1) << 2 | data[3] >> 6;
  if (r.channel_config == 0) return RTMPMUX_E_CODEC;
  const uint32_t frame_length = (data[3] & 3) << 11 | data[4] << 3 | data[5] >> 5;
  r.blocks = (data[6] & 3) + 1;
  r.sample_rate = kRates[r.frequency_index];
  r.samples = r.blocks * 1024;
  r.bit_rate =
      static_cast<uint32_t>(static_cast<uint64_t>(frame_length) * 8 * r.sample_rate / r.samples);
  *header = r.protection_absent ? 7 : 9;
  if (!r.protection_absent && length <= 9) return RTMPMUX_E_ADTS;
  *a = r;
  return RTMPMUX_OK;
}

// Patches the open aggregate's length and hands its bytes out.
void CloseAggregate(Context* c, uint8_t* out, uint32_t* flags) {
  if (!c->aggregate_open) return;
  Be24(out + c->aggregate_offset + 4, c->aggregate_total);
  c->aggregate_open = 0;
  c->cut = 0;
  c->ready = c->length;
  *flags |= RTMPMUX_FLAG_AGGREGATE;
}

// Bytes that `body` more bytes of the open aggregate take, with the fmt-3
// headers in front of each chunk they start.
uint64_t AggregateBytes(const Context* c, uint32_t room, uint64_t body) {
  const uint32_t header = c->aggregate_extended ? 5 : 1;
  if (body <= room) return body;
  return body + (body - room + c->chunk_size - 1) / c->chunk_size * header;
}

ChunkWriter AggregateWriter(Context* c, uint8_t* out) {
  return ChunkWriter{out,
                     &c->length,
                     &c->room,
                     c->chunk_size,
                     c->chunk_stream_id,
                     c->aggregate_extended != 0,
                     c->aggregate_time};
}

void TagHead(Context* c, uint8_t type, uint32_t time, uint32_t data_size, uint8_t* head) {
  head[0] = type;
  Be24(head + 1, data_size);
  Be24(head + 4, time);
  head[7] = static_cast<uint8_t>(time >> 24);
  Be24(head + 8, c->message_stream_id);
}

uint32_t Room(const RTMPMUX_PROCESS_PARAM* r, const Context* c) {
  return r->output_size > c->length ? r->output_size - c->length : 0;
}

uint32_t ProcessVideo(Context* c, RTMPMUX_PROCESS_PARAM* r) {
  if (c->video_codec != 0x100) return RTMPMUX_E_CODEC;
  Picture p;
  if (const uint32_t e = ReadPicture(r->data, r->length, c->carried_only != 0, &p);
      e != RTMPMUX_OK) {
    return e;
  }
  if (p.key && SequenceHeaderLength(p) > c->chunk_size) return RTMPMUX_E_HEADER;
  const uint32_t time = r->time_stamp;
  const uint32_t body = 5 + p.payload;
  const uint8_t video_head[5] = {static_cast<uint8_t>(p.key ? 0x17 : 0x27), 0x01,
                                 static_cast<uint8_t>(r->composition_time >> 16),
                                 static_cast<uint8_t>(r->composition_time >> 8),
                                 static_cast<uint8_t>(r->composition_time)};
  const bool aac = c->audio_codec == 0x2001;
  if (c->aggregate == 0) {
    uint64_t need = 0;
    uint32_t stream_time = c->stream_time;
    // The first header of this call opens with fmt 0 after a rebase.
    uint32_t frame_fmt = Opening(c, 1);
    if (p.key) {
      const uint32_t fmt = c->header_pending ? 0 : frame_fmt;
      need += MessageBytes(c, fmt, fmt == 0 ? time : time - stream_time, SequenceHeaderLength(p));
      stream_time = time;
      frame_fmt = 1;
    }
    need += MessageBytes(c, frame_fmt, frame_fmt == 0 ? time : time - stream_time, body);
    if (r->end_of_sequence) need += MessageBytes(c, 1, 0, 5);
    if (need > Room(r, c)) return RTMPMUX_E_SPACE;
    uint8_t* out = r->output;
    if (p.key) {
      WriteAvcHeader(c, out, p, time);
      r->flags |= RTMPMUX_FLAG_AVC_HEADER;
    }
    const uint32_t field = Field(c, frame_fmt, time);
    const bool extended = WriteHeader(c, out, frame_fmt, field, body, kTypeVideo);
    uint32_t room = c->chunk_size;
    ChunkWriter w{out, &c->length, &room, c->chunk_size, c->chunk_stream_id, extended, field};
    w.Put(video_head, 5);
    ForEachKept(c, r->data, r->length, p, [&](const uint8_t* d, uint32_t n) { w.Put(d, n); });
    c->stream_time = time;
  } else {
    const uint32_t tag = 11 + body;
    // An aggregate closes before its 24-bit length would overflow.
    const bool fresh = p.key || !c->aggregate_open || c->cut ||
                       c->aggregate_frames >= c->aggregate ||
                       static_cast<uint64_t>(c->aggregate_total) + tag + 4 > kMessageLimit;
    uint64_t need = 0;
    uint32_t room = c->room;
    uint32_t stream_time = c->stream_time;
    bool extended = c->aggregate_extended != 0;
    if (fresh) {
      if (p.key) {
        const uint32_t fmt = c->header_pending ? 0 : Opening(c, 1);
        need += MessageBytes(c, fmt, fmt == 0 ? time : time - stream_time, SequenceHeaderLength(p));
        if (aac) need += MessageBytes(c, 0, time, 4);
        stream_time = time;
      }
      const uint32_t field = p.key || c->rebase ? time : time - stream_time;
      extended = field >= kExtended;
      need += (p.key || c->rebase ? 12 : 8) + (extended ? 4 : 0);
      room = c->chunk_size;
    }
    const uint32_t header = extended ? 5 : 1;
    need += tag + 4 <= room ? tag + 4
                            : tag + 4 +
                                  (tag + 4 - room + c->chunk_size - 1) / c->chunk_size *
                                      static_cast<uint64_t>(header);
    if (r->end_of_sequence) {
      const bool rebase = !fresh && c->rebase;  // still to come after this call's tag
      need += MessageBytes(c, rebase ? 0 : 1, rebase ? time : 0, 5);
    }
    if (need > Room(r, c)) return RTMPMUX_E_SPACE;
    uint8_t* out = r->output;
    if (fresh) {
      CloseAggregate(c, out, &r->flags);
      if (p.key) {
        WriteAvcHeader(c, out, p, time);
        r->flags |= RTMPMUX_FLAG_AVC_HEADER;
        if (aac) {
          WriteAacHeader(c, out, time);
          r->flags |= RTMPMUX_FLAG_AAC_HEADER;
        }
        c->ready = c->length;
      }
      const uint32_t fmt = p.key ? 0 : Opening(c, 1);
      const uint32_t field = Field(c, fmt, time);
      c->aggregate_offset = c->length;
      c->aggregate_extended = WriteHeader(c, out, fmt, field, 0, kTypeAggregate) ? 1 : 0;
      c->aggregate_time = field;
      c->aggregate_open = 1;
      c->aggregate_total = 0;
      c->aggregate_frames = 0;
      c->room = c->chunk_size;
      c->stream_time = time;
    }
    ChunkWriter w = AggregateWriter(c, out);
    uint8_t head[11];
    TagHead(c, kTypeVideo, time, body, head);
    w.Put(head, 11);
    w.Put(video_head, 5);
    ForEachKept(c, r->data, r->length, p, [&](const uint8_t* d, uint32_t n) { w.Put(d, n); });
    uint8_t trailer[4];
    Be32(trailer, tag);
    w.Put(trailer, 4);
    c->aggregate_total += tag + 4;
    ++c->aggregate_frames;
  }
  if (r->end_of_sequence) {
    // A standalone message: an open aggregate closes in front of it.
    CloseAggregate(c, r->output, &r->flags);
    static const uint8_t kEnd[5] = {0x17, 0x02, 0, 0, 0};
    const Piece piece{kEnd, 5};
    WriteMessage(c, r->output, Opening(c, 1), time, kTypeVideo, &piece, 1);
    c->ready = c->length;
  }
  c->first_video = 0;
  c->last_video_time = time;
  r->flags |= RTMPMUX_FLAG_VIDEO;
  return RTMPMUX_OK;
}

uint32_t ProcessAudio(Context* c, RTMPMUX_PROCESS_PARAM* r) {
  const uint32_t codec = c->audio_codec;
  if (codec != 0x2000 && codec != 0x2001 && codec != 0x7110 && codec != 0x7111) {
    return RTMPMUX_E_CODEC;
  }
  // A stream with video starts at its first sequence header.
  if (c->video_codec != 0 && !c->avc_sent) return RTMPMUX_OK;
  const uint32_t time = r->time_stamp;
  uint8_t* out = r->output;
  if (codec != 0x2001) {
    if (static_cast<uint64_t>(r->length) + 1 > 0xFFFFFF) return RTMPMUX_E_DATA;
    const uint32_t fmt = c->audio_fmt0 ? 0 : Opening(c, 1);
    const uint64_t need = MessageBytes(c, fmt, Field(c, fmt, time), r->length + 1);
    if (need > Room(r, c)) return RTMPMUX_E_SPACE;
    // Standalone messages: an open aggregate closes in front of them.
    CloseAggregate(c, out, &r->flags);
    const uint8_t tag = static_cast<uint8_t>(c->audio_tag);
    const Piece pieces[2] = {{&tag, 1}, {r->data, r->length}};
    WriteMessage(c, out, fmt, time, kTypeAudio, pieces, 2);
    c->ready = c->length;
    c->audio_fmt0 = 0;
  } else {
    Adts adts;
    uint32_t header = 0;
    if (const uint32_t e = ParseAdts(r->data, r->length, &adts, &header); e != RTMPMUX_OK) {
      return e;
    }
    const uint32_t payload = r->length - header;
    if (payload > 0xFFFFFF - 32) return RTMPMUX_E_DATA;
    const uint32_t config = 0x10000 | AudioConfig(adts);
    const uint8_t tag_byte = static_cast<uint8_t>(c->audio_tag);
    const uint8_t audio_head[2] = {tag_byte, 0x01};
    // A new configuration goes out before the frame, outside any aggregate.
    const bool announce = config != c->aac_config_sent;
    const uint32_t data_size = 2 + payload;
    // A tag that would take the open aggregate past a 24-bit length goes
    // out on its own, behind it.
    const bool standalone =
        announce || !c->aggregate_open || c->cut ||
        static_cast<uint64_t>(c->aggregate_total) + 11 + data_size + 4 > kMessageLimit;
    uint64_t need = 0;
    uint32_t stream_time = c->stream_time;
    uint32_t frame_fmt = Opening(c, 1);
    if (announce) {
      need += MessageBytes(c, 0, time, 4);
      stream_time = time;
      frame_fmt = 1;
    }
    if (standalone) {
      need += MessageBytes(c, frame_fmt, frame_fmt == 0 ? time : time - stream_time, data_size);
    } else {
      need += AggregateBytes(c, c->room, 11 + data_size + 4);
    }
    if (need > Room(r, c)) return RTMPMUX_E_SPACE;
    c->adts = adts;
    if (standalone) {
      CloseAggregate(c, out, &r->flags);
      if (announce) {
        WriteAacHeader(c, out, time);
        r->flags |= RTMPMUX_FLAG_AAC_HEADER;
      }
      const Piece pieces[2] = {{audio_head, 2}, {r->data + header, payload}};
      WriteMessage(c, out, Opening(c, 1), time, kTypeAudio, pieces, 2);
      c->ready = c->length;
    } else {
      ChunkWriter w = AggregateWriter(c, out);
      uint8_t head[11];
      TagHead(c, kTypeAudio, time, data_size, head);
      w.Put(head, 11);
      w.Put(audio_head, 2);
      w.Put(r->data + header, payload);
      uint8_t trailer[4];
      Be32(trailer, 11 + data_size);
      w.Put(trailer, 4);
      c->aggregate_total += 11 + data_size + 4;
    }
    c->audio_fmt0 = 0;
    r->flags |= RTMPMUX_FLAG_AAC;
  }
  c->first_audio = 0;
  c->last_audio_time = time;
  return RTMPMUX_OK;
}

// Moves the open aggregate to the start of the output; false when the
// output cannot hold it.
bool Rewind(Context* c, RTMPMUX_PROCESS_PARAM* r) {
  const uint32_t pending = c->length - c->ready;
  if (pending > r->output_size) return false;
  if (pending > 0 && c->ready > 0) memmove(r->output, r->output + c->ready, pending);
  if (c->aggregate_open) c->aggregate_offset -= c->ready;
  c->length = pending;
  c->ready = 0;
  return true;
}

}  // namespace

extern "C" {

uint32_t rtmpmux_get_memsize(RTMPMUX_PARAM* param, void* input) {
  (void)input;
  if (param == nullptr) return RTMPMUX_E_ARGUMENT;
  param->memory_size = RTMPMUX_MEM_SIZE;
  return RTMPMUX_OK;
}

uint32_t rtmpmux_create(void** handle, RTMPMUX_PARAM* param) {
  if (handle == nullptr || param == nullptr || param->memory == nullptr) {
    return RTMPMUX_E_ARGUMENT;
  }
  if (param->pack_size < 128 || param->pack_size > 65536) return RTMPMUX_E_ARGUMENT;
  if (param->rtmp_chunk_stream_id < 2 || param->rtmp_chunk_stream_id > 63) {
    return RTMPMUX_E_ARGUMENT;
  }
  if (param->memory_size < RTMPMUX_MEM_SIZE) return RTMPMUX_E_MEMORY;
  const uint32_t a = param->audio_codec;
  if ((param->video_codec != 0 && param->video_codec != 0x100) ||
      (a != 0 && a != 0x2000 && a != 0x2001 && a != 0x7110 && a != 0x7111)) {
    return RTMPMUX_E_CODEC;
  }
  memset(param->memory, 0, param->memory_size);
  const uintptr_t at = (reinterpret_cast<uintptr_t>(param->memory) + 7) & ~uintptr_t{7};
  Context* c = reinterpret_cast<Context*>(at);
  c->message_stream_id = param->rtmp_message_stream_id;
  c->chunk_stream_id = param->rtmp_chunk_stream_id;
  c->chunk_size = param->pack_size;
  c->aggregate = param->rtmp_aggregate;
  c->video_codec = param->video_codec;
  c->audio_codec = a;
  c->sample_rate = param->sample_rate;
  c->bits_per_sample = param->bits_per_sample;
  c->channels = param->channels;
  c->first_video = c->first_audio = c->header_pending = c->audio_fmt0 = 1;
  const uint32_t format = a == 0x2000 ? 2 : a == 0x7111 ? 7 : a == 0x7110 ? 8 : 10;
  const uint32_t rate = param->sample_rate <= 5500    ? 0
                        : param->sample_rate <= 11000 ? 1
                        : param->sample_rate <= 22000 ? 2
                                                      : 3;
  c->audio_tag = format << 4 | rate << 2 | (param->bits_per_sample == 8 ? 0 : 2) |
                 (param->channels == 1 ? 0 : 1);
  if (a == 0x2001) {
    c->adts.object_type = 2;
    c->adts.frequency_index = FrequencyIndex(param->sample_rate);
    c->adts.channel_config = param->channels & 0xF;
  }
  *handle = c;
  return RTMPMUX_OK;
}

uint32_t rtmpmux_process(void* handle, RTMPMUX_PROCESS_PARAM* param) {
  if (handle == nullptr || param == nullptr || param->data == nullptr || param->output == nullptr) {
    return RTMPMUX_E_ARGUMENT;
  }
  Context* c = Ctx(handle);
  param->written = 0;
  param->flags = 0;
  if (c->aggregate != 0) {
    if (!Rewind(c, param)) return RTMPMUX_E_SPACE;
  } else {
    c->length = c->ready = 0;
  }
  uint32_t r;
  switch (param->frame_type) {
    case RTMPMUX_FRAME_KEY:
    case RTMPMUX_FRAME_VIDEO:
      r = ProcessVideo(c, param);
      break;
    case RTMPMUX_FRAME_AUDIO:
      r = ProcessAudio(c, param);
      break;
    default:
      r = RTMPMUX_E_CODEC;
  }
  if (r != RTMPMUX_OK) {
    param->flags = 0;
    return r;
  }
  if (c->aggregate == 0) c->ready = c->length;
  param->written = c->ready;
  return RTMPMUX_OK;
}

uint32_t rtmpmux_Reset(void* handle, RTMPMUX_PROCESS_PARAM* param) {
  if (handle == nullptr || param == nullptr) return RTMPMUX_E_ARGUMENT;
  Context* c = Ctx(handle);
  c->aggregate_frames = 0;
  c->cut = c->aggregate_open;
  c->last_video_time = c->last_audio_time = c->stream_time = param->time_stamp;
  c->rebase = 1;
  return RTMPMUX_OK;
}

uint32_t rtmpmux_keep_carried_units(void* handle) {
  if (handle == nullptr) return RTMPMUX_E_ARGUMENT;
  Ctx(handle)->carried_only = 1;
  return RTMPMUX_OK;
}

uint32_t rtmpmux_flush(void* handle, RTMPMUX_PROCESS_PARAM* param) {
  if (handle == nullptr || param == nullptr || param->output == nullptr) {
    return RTMPMUX_E_ARGUMENT;
  }
  Context* c = Ctx(handle);
  param->written = 0;
  param->flags = 0;
  if (!Rewind(c, param)) return RTMPMUX_E_SPACE;
  CloseAggregate(c, param->output, &param->flags);
  param->written = c->ready;
  return RTMPMUX_OK;
}

}  // extern "C"
