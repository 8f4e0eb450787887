// RTMP demux engine: chunk headers, message assembly and the FLV-style
// audio, video, aggregate and private message bodies.
#include "rtmp_demux.h"

#include <stddef.h>
#include <string.h>

#include "byte_order.h"

namespace {

using qv::demux::Get16;
using qv::demux::Get24;
using qv::demux::Get32;

// Turns a caller-fed RTMP byte stream into H.264, H.265, AAC and private payloads.
// RTMPDemux_Create lays an instance and two buffers into caller memory, and RTMPDemux_Process
// loops over vek_rtmp_parse_packet, which reads a chunk header, joins the message's chunks in the
// first buffer and hands the body to the parser for its type. That parser rebuilds the payload in
// the second buffer, and vek_rtmp_output_payload passes it to the callback or keeps it for the
// caller. Partial input is not stored, so unconsumed bytes must be presented again, while stream
// state and codec settings carry over between calls.
constexpr int32_t kOk = RTMP_DEMUX_OK;
constexpr int32_t kArgument = static_cast<int32_t>(RTMP_DEMUX_E_ARGUMENT);
constexpr int32_t kBuffer = static_cast<int32_t>(RTMP_DEMUX_E_BUFFER);
constexpr int32_t kStructure = static_cast<int32_t>(RTMP_DEMUX_E_STRUCTURE);
constexpr int32_t kNeed = static_cast<int32_t>(RTMP_DEMUX_E_NEED_DATA);

constexpr uint32_t kTypeSetChunkSize = 1;
constexpr uint32_t kTypeAbort = 2;
constexpr uint32_t kTypeAudio = 8;
constexpr uint32_t kTypeVideo = 9;
constexpr uint32_t kTypeAggregate = 22;
constexpr uint32_t kTypePrivate = 0xBD;
constexpr uint32_t kSoundAac = 10;
constexpr uint32_t kFlvTagHeader = 11;

const uint8_t kStartCode[4] = {0, 0, 0, 1};

// Remembered per chunk stream id because the shorter header formats leave fields out and inherit
// them: format 2 keeps length and type, format 3 also keeps delta and the extended flag.
struct ChunkStream {
  uint32_t id;
  uint32_t timestamp;
  uint32_t length;
  uint32_t type;
  uint32_t extended;
  uint32_t delta;
};

// Holds what outlives a call, zeroed by RTMPDemux_Create; Demux is a wrapper made anew for each
// RTMPDemux_Process.
struct Instance {
  RTMP_DEMUX_CALLBACK callback;
  void* user;
  RTMPDEMUX_OUTPUT output;
  RTMPDEMUX_OUTPUT* last_output;
  uint8_t* message;
  // Size of the message now in the buffer, with pending as the part not yet parsed. Their
  // difference is the offset of the next aggregate tag.
  uint32_t assembled;
  uint32_t message_capacity;
  uint32_t pending;
  uint8_t* out;
  uint32_t out_capacity;
  uint32_t out_used;
  // Must stay above zero, or the loop in vek_rtmp_chunck_to_message that adds up the chunks would
  // not end. Create replaces 0 by 4096, and a chunk size message of 0 is ignored.
  uint32_t chunk_size;
  // Timestamp of the last payload delivered per kind. Header deltas for audio and video are added
  // to these, and time_delta is measured from them.
  uint32_t previous_video;
  uint32_t previous_audio;
  uint32_t previous_private;
  uint32_t video_frame_type;
  uint32_t video_codec;
  uint32_t sound_format;
  uint32_t sampling_index;
  uint32_t channel_config;
  uint16_t private_type;
  uint32_t private_length;
  uint32_t streams_seen;
  uint32_t current;
  ChunkStream streams[RTMP_DEMUX_MAX_CHUNK_STREAMS];
  // Payload bytes of an oversized message still to step over.
  uint32_t discard_left;
};
static_assert(sizeof(Instance) == RTMP_DEMUX_INSTANCE_SIZE, "the instance is 656 bytes");
static_assert(RTMP_DEMUX_INSTANCE_SIZE + 2u * RTMP_DEMUX_BUFFER_SIZE == RTMP_DEMUX_MEM_SIZE,
              "instance and two buffers");

uint32_t SampleRate(uint32_t index) {
  static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
  return index < 13 ? kRates[index] : 0;
}

uint32_t vek_rtmp_add_avc_start_code(uint8_t* out) {
  memcpy(out, kStartCode, 4);
  return 4;
}

// The frame length counts the 7 header bytes and is split over three bytes as 2, 8 and 3 bits. A
// payload of 200 gives 207, so out[3] gets 0 in its low bits, out[4] gets 25 and out[5] gets 7 in
// its top three bits.
uint32_t vek_rtmp_add_audio_adts_header(uint8_t* out, uint32_t payload_length,
                                        uint32_t sampling_index, uint32_t channels) {
  const uint32_t length = payload_length + 7;
  out[0] = 0xFF;
  out[1] = 0xF9;  // MPEG-2, layer 0, no CRC
  out[2] = static_cast<uint8_t>((1 << 6) | ((sampling_index & 0x0F) << 2) | ((channels >> 2) & 1));
  out[3] = static_cast<uint8_t>(((channels & 3) << 6) | ((length >> 11) & 3));
  out[4] = static_cast<uint8_t>(length >> 3);
  out[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1F);
  out[6] = 0xFC;
  return 7;
}

class Demux {
 public:
  explicit Demux(Instance* s) : s_(s) {}

  // One step; *used counts the input consumed (a message refused after it
  // was assembled whole counts as consumed).
  int32_t vek_rtmp_parse_packet(const uint8_t* in, uint32_t n, uint32_t* used);

 private:
  ChunkStream& entry() { return s_->streams[s_->current]; }
  int32_t vek_rtmp_get_tag_index(uint32_t id) const;
  int32_t vek_rtmp_read_tag_head(const uint8_t* in, uint32_t n, uint32_t* header);
  int32_t vek_rtmp_chunck_to_message(const uint8_t* in, uint32_t n, uint32_t header,
                                     uint32_t* used);
  int32_t vek_rtmp_process_payload();
  int32_t vek_rtmp_process_audio(const uint8_t* b, uint32_t n);
  int32_t vek_rtmp_process_video(const uint8_t* b, uint32_t n);
  int32_t vek_rtmp_process_h264(const uint8_t* b, uint32_t n);
  int32_t vek_rtmp_process_h265(const uint8_t* b, uint32_t n);
  // NAL units behind 4-byte lengths, each appended behind a start code.
  int32_t NalUnits(const uint8_t* b, uint32_t n, bool hevc);
  int32_t vek_rtmp_process_arragrate();
  int32_t vek_rtmp_process_private(const uint8_t* b, uint32_t n);
  void vek_rtmp_output_payload(uint32_t type);
  int32_t Discard(const uint8_t* in, uint32_t n, uint32_t* used);

  // Appends a NAL unit behind a start code; false when it does not fit.
  bool AppendUnit(const uint8_t* unit, uint32_t length) {
    if (length > s_->out_capacity - s_->out_used - 4) return false;
    s_->out_used += vek_rtmp_add_avc_start_code(s_->out + s_->out_used);
    memcpy(s_->out + s_->out_used, unit, length);
    s_->out_used += length;
    return true;
  }
  uint32_t PreviousOf(uint32_t type) const {
    return type == kTypeAudio ? s_->previous_audio : type == kTypeVideo ? s_->previous_video : 0;
  }

  Instance* s_;
  // Cleared before each aggregate tag, so the tag loop can tell a tag that delivered something
  // from one that only changed settings.
  bool output_sent_ = false;
};

int32_t Demux::vek_rtmp_get_tag_index(uint32_t id) const {
  for (uint32_t i = 0; i < s_->streams_seen; ++i) {
    if (s_->streams[i].id == id) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t Demux::vek_rtmp_read_tag_head(const uint8_t* in, uint32_t n, uint32_t* header) {
  static const uint32_t kHeader[4] = {12, 8, 4, 1};
  // Needs n >= 1, which vek_rtmp_parse_packet ensures. The top two bits choose the header size and
  // the rest is the stream id: 0x44 is format 1 on id 4, 8 bytes long.
  const uint32_t format = in[0] >> 6;
  const uint32_t id = in[0] & 0x3F;
  if (n < kHeader[format]) return kNeed;
  int32_t index = vek_rtmp_get_tag_index(id);
  if (index < 0) {
    if (s_->streams_seen >= RTMP_DEMUX_MAX_CHUNK_STREAMS) return kStructure;
    index = static_cast<int32_t>(s_->streams_seen++);
    s_->streams[index] = ChunkStream{};
    s_->streams[index].id = id;
  }
  ChunkStream& c = s_->streams[index];
  uint32_t size = kHeader[format];
  switch (format) {
    case 0: {
      uint32_t ts = Get24(in + 1);
      c.length = Get24(in + 4);
      c.type = in[7];
      c.delta = 0;
      // 0xFFFFFF says that the real 32-bit value follows the 12 header bytes. The flag stays in
      // the entry because continuation chunks are then counted with four more bytes too.
      c.extended = ts == 0xFFFFFF;
      if (c.extended) {
        if (n < 16) return kNeed;
        ts = Get32(in + 12);
        size = 16;
      }
      c.timestamp = ts;
      break;
    }
    case 1:
    case 2: {
      uint32_t delta = Get24(in + 1);
      if (format == 1) {
        c.length = Get24(in + 4);
        c.type = in[7];
      }
      c.extended = delta == 0xFFFFFF;
      if (c.extended) {
        size += 4;
        if (n < size) return kNeed;
        delta = 0;
      }
      c.delta = delta;
      // Added to the last delivered timestamp and not to c.timestamp, so parsing the same header
      // again after kNeed does not add the delta twice. With 1000 delivered and a delta of 40,
      // both passes give 1040.
      c.timestamp =
          (c.type == kTypeAudio || c.type == kTypeVideo) ? PreviousOf(c.type) + delta : delta;
      break;
    }
    default:
      if (c.extended) {
        size += 4;
        if (n < size) return kNeed;
      }
      if (c.type == kTypeAudio || c.type == kTypeVideo) {
        c.timestamp = PreviousOf(c.type) + c.delta;
      }
      break;
  }
  s_->current = static_cast<uint32_t>(index);
  *header = size;
  return kOk;
}

// Apart from oversized messages, nothing is consumed until all chunks of the message are in the
// input; kNeed means the call must be repeated from the same header with more bytes.
int32_t Demux::vek_rtmp_chunck_to_message(const uint8_t* in, uint32_t n, uint32_t header,
                                          uint32_t* used) {
  const ChunkStream& c = entry();
  const uint32_t chunk = s_->chunk_size;
  const uint32_t continuation = 1 + (c.extended ? 4 : 0);
  const uint32_t length = c.length;
  // Where the message ends in the input, continuation headers included.
  uint64_t total = header;
  uint64_t left = length;
  // A length of 300 with chunks of 128 and a 12-byte header ends at 12 + 128 + (1 + 128) + (1 +
  // 44) = 314.
  total += left < chunk ? left : chunk;
  left -= left < chunk ? left : chunk;
  while (left > 0) {
    const uint64_t piece = left < chunk ? left : chunk;
    total += continuation + piece;
    left -= piece;
  }
  if (length > s_->message_capacity) {
    // Too large to hold: stepped over chunk by chunk as it arrives.
    const uint32_t first = length < chunk ? length : chunk;
    if (n < header + first) return kNeed;
    *used = header + first;
    s_->discard_left = length - first;
    return kBuffer;
  }
  if (total > n) return kNeed;
  uint32_t at = header;
  uint32_t copied = 0;
  while (copied < length) {
    if (copied > 0) {
      // A continuation must be a format 3 header of the same id, 0xC4 for id 4. Anything else
      // refuses the message, and the whole extent computed above counts as consumed.
      if (in[at] != (0xC0 | c.id)) {
        *used = static_cast<uint32_t>(total);
        return kStructure;
      }
      at += continuation;
    }
    const uint32_t piece = length - copied < chunk ? length - copied : chunk;
    memcpy(s_->message + copied, in + at, piece);
    copied += piece;
    at += piece;
  }
  s_->assembled = length;
  s_->pending = length;
  *used = at;
  return kOk;
}

// Steps over one chunk of an oversized message per call. Returning kOk with nothing consumed tells
// vek_rtmp_parse_packet to read the same byte as a new header.
int32_t Demux::Discard(const uint8_t* in, uint32_t n, uint32_t* used) {
  const ChunkStream& c = entry();
  const uint32_t continuation = 1 + (c.extended ? 4 : 0);
  if (in[0] != (0xC0 | c.id)) {
    // Another chunk stream cut in: give the rest up.
    s_->discard_left = 0;
    *used = 0;
    return kOk;
  }
  const uint32_t piece = s_->discard_left < s_->chunk_size ? s_->discard_left : s_->chunk_size;
  if (n < continuation + piece) return kNeed;
  s_->discard_left -= piece;
  *used = continuation + piece;
  return kOk;
}

int32_t Demux::vek_rtmp_parse_packet(const uint8_t* in, uint32_t n, uint32_t* used) {
  *used = 0;
  // Tags left over from an aggregate go first and consume no input, since a new message would
  // overwrite the buffer they lie in.
  if (s_->pending > 0) return vek_rtmp_process_arragrate();
  if (n == 0) return kNeed;
  if (s_->discard_left > 0) {
    const int32_t r = Discard(in, n, used);
    if (r != kOk || *used > 0) return r;
  }
  uint32_t header = 0;
  int32_t r = vek_rtmp_read_tag_head(in, n, &header);
  if (r == kStructure) {
    *used = 1;  // a 21st chunk stream: its header byte is dropped
    return r;
  }
  if (r != kOk) return r;
  r = vek_rtmp_chunck_to_message(in, n, header, used);
  if (r != kOk) return r;
  return vek_rtmp_process_payload();
}

// Outside the aggregate branch pending ends at 0, on errors too, so a bad message is not parsed
// again. A kNeed from here means a body shorter than its own fields; its bytes are already counted
// in *used.
int32_t Demux::vek_rtmp_process_payload() {
  const ChunkStream& c = entry();
  const uint8_t* b = s_->message;
  const uint32_t n = s_->pending;
  int32_t r = kOk;
  switch (c.type) {
    case kTypeSetChunkSize:
      if (n >= 4) {
        const uint32_t size = Get32(b) & 0x7FFFFFFF;
        if (size > 0) s_->chunk_size = size;
      }
      break;
    case kTypeAbort:
      break;
    case kTypeAudio:
      r = vek_rtmp_process_audio(b, n);
      break;
    case kTypeVideo:
      r = vek_rtmp_process_video(b, n);
      break;
    case kTypeAggregate:
      return vek_rtmp_process_arragrate();
    case kTypePrivate:
      r = vek_rtmp_process_private(b, n);
      break;
    default:
      r = kStructure;
      break;
  }
  s_->pending = 0;
  return r;
}

// An AAC sequence header (b[1] == 0) stores rate and channels and delivers nothing; a raw frame
// (b[1] == 1) goes out behind an ADTS header built from the stored values. Other sound formats
// return kOk without output.
int32_t Demux::vek_rtmp_process_audio(const uint8_t* b, uint32_t n) {
  s_->out_used = 0;
  if (n < 1) return kNeed;
  s_->sound_format = b[0] >> 4;
  if (s_->channel_config == 0) s_->channel_config = (b[0] & 1) + 1;
  if (n < 3) return kNeed;
  if (s_->sound_format != kSoundAac) return kOk;
  if (b[1] == 0) {
    if (n < 4) return kNeed;
    // The rate index spans two bytes: 0x12 0x10 gives (2 << 1) | 0 = 4, which is 44100 Hz, and
    // channel configuration 2.
    s_->sampling_index = ((b[2] & 0x07) << 1) | (b[3] >> 7);
    s_->channel_config = (b[3] >> 3) & 0x0F;
    return kOk;
  }
  if (b[1] != 1) return kOk;
  const uint32_t raw = n - 2;
  if (raw > s_->out_capacity - 7) return kBuffer;
  s_->out_used =
      vek_rtmp_add_audio_adts_header(s_->out, raw, s_->sampling_index, s_->channel_config);
  memcpy(s_->out + s_->out_used, b + 2, raw);
  s_->out_used += raw;
  vek_rtmp_output_payload(kTypeAudio);
  return kOk;
}

// The first five bytes hold the codec, the packet type and the composition time. The composition
// time is not read, so the output carries the message timestamp alone.
int32_t Demux::vek_rtmp_process_video(const uint8_t* b, uint32_t n) {
  s_->out_used = 0;
  if (n <= 5) return kNeed;
  const uint32_t codec = b[0] & 0x0F;
  int32_t r = kStructure;
  if (codec == 7) r = vek_rtmp_process_h264(b, n);
  if (codec == 8) r = vek_rtmp_process_h265(b, n);
  if (r != kOk) {
    s_->out_used = 0;  // never half delivered
    return r;
  }
  s_->video_codec = codec;
  vek_rtmp_output_payload(kTypeVideo);
  return kOk;
}

// The frame type follows the last non-empty unit, so an SEI before an IDR slice still yields
// RTMP_FRAME_KEY. It is stored only once all units have parsed.
int32_t Demux::NalUnits(const uint8_t* b, uint32_t n, bool hevc) {
  uint32_t frame_type = RTMP_FRAME_OTHER;
  for (uint32_t i = 5; i < n;) {
    if (n - i < 4) return kNeed;
    const uint32_t length = Get32(b + i);
    // Compared by subtraction so that a huge length cannot wrap around. An empty H.264 unit is
    // accepted and yields a bare start code; an empty H.265 unit ends the message.
    if (length > n - i - 4 || (hevc && length == 0)) return kNeed;
    if (length > 0) {
      const uint8_t header = b[i + 4];
      if (hevc) {
        const uint32_t type = (header >> 1) & 0x3F;
        if (type <= 9) {
          frame_type = RTMP_FRAME_OTHER;
        } else if (type >= 16 && type <= 21) {
          frame_type = RTMP_FRAME_KEY;
        } else {
          return kStructure;
        }
      } else {
        frame_type = (header & 0x1F) == 5 ? RTMP_FRAME_KEY
                     : header == 0x01     ? RTMP_FRAME_NAL_01
                                          : RTMP_FRAME_OTHER;
      }
    }
    if (!AppendUnit(b + i + 4, length)) return kBuffer;
    i += 4 + length;
  }
  s_->video_frame_type = frame_type;
  return kOk;
}

int32_t Demux::vek_rtmp_process_h264(const uint8_t* b, uint32_t n) {
  if (b[1] == 1) return NalUnits(b, n, false);
  if (b[1] == 0) {
    // The AVC configuration record: one SPS and one PPS at most.
    if (n < 13) return kNeed;
    const uint32_t sps_count = b[10] & 0x1F;
    if (sps_count > 1) return kStructure;
    const uint32_t sps = Get16(b + 11);
    // One byte more than the SPS is required, because the PPS count is read right behind it. An
    // SPS of 25 bytes puts that count at b[38].
    if (sps > n - 13 || n - 13 - sps < 1) return kNeed;
    uint32_t i = 13 + sps;
    const uint32_t pps_count = b[i];
    if (pps_count > 1) return kStructure;
    ++i;
    uint32_t pps = 0;
    if (pps_count == 1) {
      if (n - i < 2) return kNeed;
      pps = Get16(b + i);
      i += 2;
      if (pps > n - i) return kNeed;
    }
    if ((sps_count == 1 && !AppendUnit(b + 13, sps)) ||
        (pps_count == 1 && !AppendUnit(b + i, pps))) {
      return kBuffer;
    }
    s_->video_frame_type = RTMP_FRAME_PARAMETER_SETS;
  }
  return kOk;
}

int32_t Demux::vek_rtmp_process_h265(const uint8_t* b, uint32_t n) {
  if (b[1] == 1) return NalUnits(b, n, true);
  if (b[1] == 0) {
    // Our senders' layout: VPS, SPS and PPS behind counts, as in the AVC record.
    if (n < 13) return kNeed;
    if (b[10] & 0x1E) return kStructure;
    uint32_t i = 11;
    uint32_t at[3] = {};
    uint32_t len[3] = {};
    // The first count was tested in b[10], so only the second and third sets read theirs here. A
    // VPS of 24 bytes lies at 13 to 36, the SPS count is b[37] and the SPS length starts at b[38].
    for (int k = 0; k < 3; ++k) {
      if (k > 0) {
        if (n - i < 1) return kNeed;
        if (b[i] > 1) return kStructure;
        ++i;
      }
      if (n - i < 2) return kNeed;
      len[k] = Get16(b + i);
      i += 2;
      if (len[k] > n - i) return kNeed;
      at[k] = i;
      i += len[k];
    }
    for (int k = 0; k < 3; ++k) {
      if (!AppendUnit(b + at[k], len[k])) return kBuffer;
    }
    s_->video_frame_type = RTMP_FRAME_PARAMETER_SETS;
  }
  return kOk;
}

// Walks the FLV tags of the assembled message. With a callback the tags are delivered in one go;
// without one the walk stops after the first output, and a later call resumes from pending.
int32_t Demux::vek_rtmp_process_arragrate() {
  ChunkStream& c = entry();
  const uint32_t aggregate_length = c.length;
  while (s_->pending > 0) {
    const uint8_t* t = s_->message + (s_->assembled - s_->pending);
    // Each tag, its body and back pointer must lie inside the message.
    if (s_->pending < kFlvTagHeader) {
      s_->pending = 0;
      return kNeed;
    }
    const uint32_t type = t[0];
    const uint32_t size = Get24(t + 1);
    const uint32_t ts = Get24(t + 4) | (static_cast<uint32_t>(t[7]) << 24);
    if (size > s_->pending - kFlvTagHeader || s_->pending - kFlvTagHeader - size < 4) {
      s_->pending = 0;
      return kNeed;
    }
    // 11 header bytes and the 4-byte back pointer make 15. They are taken off before the body is
    // parsed, so after a tag that fails the next call resumes at the following one.
    s_->pending -= size + 15;
    c.type = type;
    // vek_rtmp_output_payload takes its timestamp from the chunk stream entry, so the tag's own
    // has to be there first.
    c.timestamp = ts;
    c.length = size;
    output_sent_ = false;
    int32_t r = kOk;
    if (type == kTypeAudio) r = vek_rtmp_process_audio(t + kFlvTagHeader, size);
    if (type == kTypeVideo) r = vek_rtmp_process_video(t + kFlvTagHeader, size);
    // Format 2 and 3 headers inherit type and length, so the aggregate's values must be back
    // before returning, on errors too.
    c.type = kTypeAggregate;
    c.length = aggregate_length;
    if (r != kOk) return r;
    // Without a callback one tag per call: the rest stays pending.
    if (output_sent_ && s_->callback == nullptr) break;
  }
  return kOk;
}

// Two bytes of type, two of length in 32-bit words, then data: a count of 3 requires n == 16. The
// output includes these four bytes, private_length does not.
int32_t Demux::vek_rtmp_process_private(const uint8_t* b, uint32_t n) {
  s_->out_used = 0;
  if (n < 4) return kNeed;
  if (4u * Get16(b + 2) != n - 4) return kStructure;
  if (n > s_->out_capacity) return kBuffer;
  memcpy(s_->out, b, n);
  s_->out_used = n;
  s_->private_type = Get16(b);
  s_->private_length = n - 4;
  vek_rtmp_output_payload(kTypePrivate);
  return kOk;
}

// The data pointer leads into the shared output buffer, so a payload holds only until the next
// message is parsed.
void Demux::vek_rtmp_output_payload(uint32_t type) {
  RTMPDEMUX_OUTPUT& o = s_->output;
  o = RTMPDEMUX_OUTPUT{};
  o.length = s_->out_used;
  o.data = s_->out;
  const uint32_t ts = entry().timestamp;
  o.timestamp = ts;
  uint32_t* previous = &s_->previous_private;
  if (type == kTypePrivate) {
    o.data_type = RTMP_DATA_PRIVATE;
    o.private_type = s_->private_type;
    o.private_length = s_->private_length;
  } else if (type == kTypeVideo) {
    o.data_type = RTMP_DATA_VIDEO;
    o.video_frame_type = s_->video_frame_type;
    o.video_codec_id = s_->video_codec;
    previous = &s_->previous_video;
  } else {
    o.data_type = RTMP_DATA_AUDIO;
    o.audio_sample_rate = SampleRate(s_->sampling_index);
    o.audio_channels = s_->channel_config;
    o.audio_sound_format = kSoundAac;
    previous = &s_->previous_audio;
  }
  // Unsigned, so it wraps when a timestamp goes backwards; the first payload of a kind is measured
  // from 0.
  o.time_delta = ts - *previous;
  *previous = ts;
  output_sent_ = true;
  if (s_->callback != nullptr) {
    s_->callback(&o, s_->user);
  } else {
    s_->last_output = &o;
  }
}

}  // namespace

extern "C" {

int32_t RTMPDemux_GetMemSize(RTMP_DEMUX_PARAM* param) {
  if (param == nullptr) return kArgument;
  param->memory_size = RTMP_DEMUX_MEM_SIZE;
  return kOk;
}

// The handle is the address of the caller's block, so the block must stay in place for as long as
// the handle is used.
int32_t RTMPDemux_Create(RTMP_DEMUX_PARAM* param, void** handle) {
  if (param == nullptr || handle == nullptr || param->memory == nullptr) return kArgument;
  // The two buffers live behind the instance, so the block must hold them.
  if (param->memory_size < RTMP_DEMUX_MEM_SIZE ||
      reinterpret_cast<uintptr_t>(param->memory) % alignof(Instance) != 0) {
    return kBuffer;
  }
  memset(param->memory, 0, RTMP_DEMUX_INSTANCE_SIZE);
  Instance* s = static_cast<Instance*>(param->memory);
  uint8_t* base = static_cast<uint8_t*>(param->memory);
  s->callback = param->callback;
  s->user = param->user;
  s->message = base + RTMP_DEMUX_INSTANCE_SIZE;
  s->message_capacity = RTMP_DEMUX_BUFFER_SIZE;
  s->out = base + RTMP_DEMUX_INSTANCE_SIZE + RTMP_DEMUX_BUFFER_SIZE;
  s->out_capacity = RTMP_DEMUX_BUFFER_SIZE;
  s->chunk_size = param->chunk_size == 0 ? 4096 : param->chunk_size;
  *handle = s;
  return kOk;
}

// Without a callback one step is done per call. remaining can be 0 while aggregate tags are still
// pending, so the caller collects them by calling again with length 0 and a non-null data until
// output is null.
int32_t RTMPDemux_Process(RTMP_DEMUX_PROCESS* proc, void* handle) {
  if (proc == nullptr || handle == nullptr || proc->data == nullptr) return kArgument;
  Instance* s = static_cast<Instance*>(handle);
  proc->remaining = 0;
  proc->output = nullptr;
  s->last_output = nullptr;
  Demux demux(s);
  uint32_t pos = 0;
  int32_t result = kOk;
  while (pos < proc->length || s->pending > 0) {
    uint32_t used = 0;
    const int32_t r = demux.vek_rtmp_parse_packet(proc->data + pos, proc->length - pos, &used);
    pos += used;
    if (r < 0) {
      result = r;
      break;
    }
    if (s->callback == nullptr) break;
  }
  proc->remaining = proc->length - pos;
  proc->output = s->last_output;
  return result;
}

}  // extern "C"
