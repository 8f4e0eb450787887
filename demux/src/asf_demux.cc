// ASF demux engine: the header, file and stream properties objects, data
// packets with their payload parsing information, the simple index object.
// All numbers in ASF are little-endian.
#include "asf_demux.h"

#include <stddef.h>
#include <string.h>

#include "asf_guids.h"
#include "byte_order.h"

namespace {

using qv::demux::kAudioMediaGuid;
using qv::demux::kFilePropertiesGuid;
using qv::demux::kHeaderGuid;
using qv::demux::kSimpleIndexGuid;
using qv::demux::kStreamPropertiesGuid;
using qv::demux::kVideoMediaGuid;
using qv::demux::Le16;
using qv::demux::Le32;
using qv::demux::Le64;

constexpr int32_t kOk = ASF_DEMUX_OK;
constexpr int32_t kNeed = ASF_DEMUX_NEED_DATA;
constexpr int32_t kParam = static_cast<int32_t>(ASF_DEMUX_E_PARAM);
constexpr int32_t kObject = static_cast<int32_t>(ASF_DEMUX_E_OBJECT);
constexpr int32_t kStructure = static_cast<int32_t>(ASF_DEMUX_E_STRUCTURE);
constexpr int32_t kEnd = static_cast<int32_t>(ASF_DEMUX_END);

// The fixed part of the data object, ahead of its first packet: 16 bytes of GUID, 8 of size, 16 of
// file id, 8 of packet count and 2 reserved. StreamParseASFHeader consumes it together with the
// header object.
constexpr uint32_t kDataObjectHeader = 50;

// State that outlives a call, kept in memory the caller supplies. ASFDemux_Create zeroes it, so
// zero has to mean no stream, no header and no open packet. PacketHeader writes the packet fields,
// which then hold for the payloads of that packet.
struct Instance {
  ASF_DEMUX_CALLBACK callback;
  void* user;
  uint32_t video_stream;
  uint32_t audio_stream;
  ASF_VIDEO_DESCRIPTION video;
  ASF_AUDIO_DESCRIPTION audio;
  // Handed out next to the presentation time, not subtracted from it.
  uint32_t preroll;
  uint32_t packet_size;
  uint32_t packet_position;  // bytes of the current packet behind us
  uint32_t header_done;
  uint32_t header_length;
  // The packet being walked.
  uint32_t in_packet;
  // Non-zero when the packet has a payload count and a length for each payload. Otherwise its one
  // payload takes what is left before the padding.
  uint32_t multiple;
  uint32_t replicated_type;
  uint32_t offset_type;
  uint32_t object_number_type;
  uint32_t packet_length;
  uint32_t padding;
  uint32_t payloads_left;
  uint32_t payload_length_type;
  // Size and time from the latest replicated data of each stream. A payload that comes without
  // replicated data is delivered with these values.
  uint32_t video_object_size;
  uint32_t audio_object_size;
  uint32_t video_time;
  uint32_t audio_time;
  // The storage behind proc->output. The next payload overwrites it, so a caller must use or copy
  // it before calling again.
  ASF_DEMUX_OUTPUT output;
};
static_assert(sizeof(Instance) <= ASF_DEMUX_INSTANCE_SIZE, "the instance fits 192 bytes");

bool DMX_CompareGUID(const uint8_t* a, const uint8_t* b) { return memcmp(a, b, 16) == 0; }

// Compares exact bytes, so a lower-case code gives 0, as an unlisted one does.
uint32_t CodecCompressionIDToType(const uint8_t* fourcc) {
  if (memcmp(fourcc, "H264", 4) == 0) return 0x100;
  if (memcmp(fourcc, "MJPG", 4) == 0) return 4;
  if (memcmp(fourcc, "MP4S", 4) == 0 || memcmp(fourcc, "MP4V", 4) == 0) return 3;
  return 0;
}

// First of two lookups: the format tag becomes a codec number, from which CodecFormat2StreamType
// derives the stream type. Tag 6 gives 0x7111 and then 0x90. An unlisted tag gives 0, which stays
// 0 in the second table.
uint32_t FormatTagToCodec(uint32_t tag) {
  switch (tag) {
    case 6:
      return 0x7111;
    case 7:
      return 0x7110;
    case 100:
      return 0x7262;
    case 101:
      return 0x7221;
    default:
      return 0;
  }
}

uint32_t CodecFormat2StreamType(uint32_t codec) {
  switch (codec) {
    case 0x2000:
      return 0x03;
    case 0x2001:
      return 0x0F;
    case 0x7001:
      return 0x9C;
    case 0x7110:
      return 0x91;
    case 0x7111:
      return 0x90;
    case 0x7221:
      return 0x92;
    case 0x7231:
      return 0x93;
    case 0x7260:
      return 0x96;
    case 0x7262:
      return 0x98;
    case 0x7290:
      return 0x99;
    default:
      return 0;
  }
}

// A field of 0, 1, 2 or 4 bytes by its 2-bit length type, inside [*at, end).
bool ReadFromMemByType(const uint8_t* p, uint32_t end, uint32_t type, uint32_t* at,
                       uint32_t* value) {
  static const uint32_t kSizes[4] = {0, 1, 2, 4};
  const uint32_t size = kSizes[type & 3];
  // If *at is already past end, the subtraction wraps to a large number and the first test can
  // pass; the second test catches that. On failure *at and *value keep their old contents.
  if (size > end - *at || *at > end) return false;
  const uint8_t* q = p + *at;
  *value = size == 0 ? 0 : size == 1 ? q[0] : size == 2 ? Le16(q) : Le32(q);
  *at += size;
  return true;
}

// A wrapper built anew for each ASFDemux_Process call, so state that must survive belongs in the
// Instance.
class Demux {
 public:
  explicit Demux(Instance* s) : s_(s) {}
  int32_t StreamParseASFHeader(const uint8_t* p, uint32_t n, uint32_t* used);
  int32_t ParseAsfIndex(const uint8_t* p, uint32_t n);
  int32_t StreamParseASFDataObjectHead(const uint8_t* p, uint32_t n, uint32_t* used,
                                       ASF_DEMUX_OUTPUT** out);

 private:
  int32_t StreamProperties(const uint8_t* o, uint64_t size);
  int32_t PacketHeader(const uint8_t* p, uint32_t* used);
  // Makes the next call expect a packet header again. Where *used is computed from
  // packet_position, that must happen before this call, which clears it.
  void EndPacket() {
    s_->in_packet = 0;
    s_->packet_position = 0;
  }

  Instance* s_;
};

// Offsets count from the object's GUID: stream type at 24, flags at 72, type-specific data at 78.
// A second stream of the same kind replaces the first. Another media type gives kStructure, which
// ends the header parse.
int32_t Demux::StreamProperties(const uint8_t* o, uint64_t size) {
  if (size < 78) return kStructure;
  const uint32_t number = Le16(o + 72) & 0x7F;
  if (DMX_CompareGUID(o + 24, kVideoMediaGuid)) {
    if (size < 109) return kStructure;
    s_->video_stream = number;
    s_->video.width = static_cast<uint16_t>(Le32(o + 78));
    s_->video.height = static_cast<uint16_t>(Le32(o + 82));
    // The bitmap header starts at 89 and its compression code 16 bytes later, hence 105 and the
    // minimum size of 109. With no format data the codec is 0.
    s_->video.codec = Le16(o + 87) != 0 ? CodecCompressionIDToType(o + 105) : 0;
    return kOk;
  }
  if (DMX_CompareGUID(o + 24, kAudioMediaGuid)) {
    if (size < 94) return kStructure;
    s_->audio_stream = number;
    s_->audio.codec = FormatTagToCodec(Le16(o + 78));
    s_->audio.channels = Le16(o + 80);
    s_->audio.sample_rate = Le32(o + 82);
    // The field holds bytes per second: 16000 becomes 128000 bits per second.
    s_->audio.bit_rate = Le32(o + 86) * 8;
    s_->audio.bits_per_sample = Le16(o + 92);
    s_->audio.stream_type = CodecFormat2StreamType(s_->audio.codec);
    return kOk;
  }
  return kStructure;
}

// Needs the header object and the 50 bytes behind it in one buffer, and returns kNeed before
// changing any state if they are incomplete. It then steps from object to object by their size
// fields. *used is set only when the result is kOk.
int32_t Demux::StreamParseASFHeader(const uint8_t* p, uint32_t n, uint32_t* used) {
  if (n < 24) return kNeed;
  if (!DMX_CompareGUID(p, kHeaderGuid)) return kStructure;
  const uint64_t header = Le64(p + 16);
  // With this bound header + 50 fits in 32 bits, so the casts of end below lose nothing.
  if (header == 0 || header >= (1ull << 32) - kDataObjectHeader) return kStructure;
  if (n < header + kDataObjectHeader) return kNeed;
  const uint64_t end = header + kDataObjectHeader;
  // Child objects start after 30 bytes: GUID, size, a 4-byte object count and 2 reserved bytes.
  // The count is not read; the sizes alone steer the walk.
  for (uint64_t pos = 30; pos < end;) {
    if (pos + 24 > n) return kStructure;
    const uint8_t* o = p + pos;
    const uint64_t size = Le64(o + 16);
    // A size of zero would leave pos in place and the loop would not end.
    if (size == 0) return kObject;
    if (size >= (1ull << 32)) return kStructure;
    // Objects of the header lie inside it; the data object starts at its end.
    const bool inside = pos < header;
    if (inside && pos + size > header) return kStructure;
    if (inside && DMX_CompareGUID(o, kFilePropertiesGuid)) {
      if (size < 104) return kStructure;
      s_->preroll = static_cast<uint32_t>(Le64(o + 80));
      s_->packet_size = Le32(o + 92);
    } else if (inside && DMX_CompareGUID(o, kStreamPropertiesGuid)) {
      const int32_t r = StreamProperties(o, size);
      if (r != kOk) return r;
    }
    pos += size;
  }
  if (s_->video.width == 0 || s_->video.height == 0 || s_->packet_size == 0) {
    // Without video and a packet size the header is never done.
    *used = 0;
    return kOk;
  }
  s_->header_length = static_cast<uint32_t>(end);
  s_->header_done = 1;
  *used = static_cast<uint32_t>(end);
  return kOk;
}

// Looks for an index where a packet could start. kOk means that the bytes are not an index and
// should be read as a packet; kEnd means that the whole index is in the buffer and the stream is
// over.
int32_t Demux::ParseAsfIndex(const uint8_t* p, uint32_t n) {
  if (n < 16) return kNeed;
  if (!DMX_CompareGUID(p, kSimpleIndexGuid)) return kOk;
  if (n < 24) return kNeed;
  const uint64_t size = Le64(p + 16);
  if (size == 0) return kStructure;
  if (n < size) return kNeed;
  return kEnd;
}

// Stores the packet's layout in the Instance and leaves *used at the first payload header. The
// caller has checked that packet_size bytes are readable. in_packet is set last, so a rejected
// header opens no packet.
int32_t Demux::PacketHeader(const uint8_t* p, uint32_t* used) {
  const uint32_t end = s_->packet_size;
  uint32_t i = 0;
  // The low four bits count the bytes that follow this one: 0x82 puts the flags at offset 3.
  if (p[0] & 0x80) i = (p[0] & 0x0F) + 1u;  // error correction data
  if (i + 2 > end) return kStructure;
  const uint32_t flags = p[i];
  const uint32_t properties = p[i + 1];
  i += 2;
  s_->multiple = flags & 1;
  s_->replicated_type = properties & 3;
  s_->offset_type = (properties >> 2) & 3;
  s_->object_number_type = (properties >> 4) & 3;
  uint32_t packet_length = 0;
  uint32_t sequence = 0;
  uint32_t padding = 0;
  // The three fields lie in this order and each read starts where the one before stopped, so the
  // sequence must be read although its value is dropped.
  if (!ReadFromMemByType(p, end, (flags >> 5) & 3, &i, &packet_length) ||
      !ReadFromMemByType(p, end, (flags >> 1) & 3, &i, &sequence) ||
      !ReadFromMemByType(p, end, (flags >> 3) & 3, &i, &padding)) {
    return kStructure;
  }
  // An absent length means that the packet fills packet_size. A larger one is cut to it, which
  // keeps reads inside the bytes the caller checked.
  if (packet_length == 0 || packet_length > end) packet_length = end;
  if (padding > packet_length) return kStructure;
  // Skipped without a test of its own; the comparisons with packet_length below reject a packet
  // too short for these bytes.
  i += 6;  // send time, duration
  uint32_t count = 1;
  if (s_->multiple) {
    if (i + 1 > packet_length) return kStructure;
    // A byte of 0x82 means two payloads with length code 2, so each payload length takes two
    // bytes.
    count = p[i] & 0x3F;
    s_->payload_length_type = p[i] >> 6;
    ++i;
  }
  if (i > packet_length - padding) return kStructure;
  s_->packet_length = packet_length;
  s_->padding = padding;
  s_->payloads_left = count;
  s_->in_packet = 1;
  *used = i;
  return kOk;
}

// Delivers at most one payload. With no packet open, p must hold a whole packet; otherwise it must
// start at the byte where the last call stopped. Except on kNeed, *used also covers what an error
// discards, so the caller can go on behind it.
int32_t Demux::StreamParseASFDataObjectHead(const uint8_t* p, uint32_t n, uint32_t* used,
                                            ASF_DEMUX_OUTPUT** out) {
  *used = 0;
  uint32_t at = 0;
  if (!s_->in_packet) {
    if (n < s_->packet_size) return kNeed;
    const int32_t r = PacketHeader(p, &at);
    if (r != kOk) {
      // A broken packet is dropped whole; the next one still parses.
      EndPacket();
      *used = s_->packet_size;
      return r;
    }
    s_->packet_position = at;
    if (s_->payloads_left == 0) {
      *used = s_->packet_length;
      EndPacket();
      return kOk;
    }
  } else if (n < s_->packet_length - s_->packet_position) {
    return kNeed;
  }
  // p + at is the packet's byte at packet_position; base + x is packet byte x.
  const uint8_t* base = p + at - s_->packet_position;
  // The padding is off limits to payloads: a packet of 100 bytes with 10 of padding has data_end
  // 90.
  const uint32_t data_end = s_->packet_length - s_->padding;
  uint32_t i = s_->packet_position;
  // Drops the rest of the packet. On the call that read the packet header, at equals
  // packet_position and *used becomes the full packet length. On a later call at is 0, so at
  // position 60 of 100 *used is 40.
  auto fail = [&]() {
    *used = at + (s_->packet_length - s_->packet_position);
    EndPacket();
    return kStructure;
  };
  if (i + 1 > data_end) return fail();
  const uint32_t stream = base[i] & 0x7F;
  const bool key = (base[i] & 0x80) != 0;
  ++i;
  uint32_t object_number = 0;
  uint32_t offset = 0;
  uint32_t replicated = 0;
  if (!ReadFromMemByType(base, data_end, s_->object_number_type, &i, &object_number) ||
      !ReadFromMemByType(base, data_end, s_->offset_type, &i, &offset) ||
      !ReadFromMemByType(base, data_end, s_->replicated_type, &i, &replicated)) {
    return fail();
  }
  if (replicated >= 1 && replicated < 8) return fail();  // compressed payloads and short data
  if (replicated > data_end - i) return fail();
  // The first eight bytes are the object size and the presentation time; further replicated data
  // is skipped. The values go to the Instance because later payloads of the object may lack them.
  if (replicated >= 8) {
    const uint32_t object_size = Le32(base + i);
    const uint32_t time = Le32(base + i + 4);
    if (object_size == 0) {
      *used = at + (s_->packet_length - s_->packet_position);
      EndPacket();
      return kParam;
    }
    if (stream == s_->video_stream) {
      s_->video_object_size = object_size;
      s_->video_time = time;
    } else if (stream == s_->audio_stream) {
      s_->audio_object_size = object_size;
      s_->audio_time = time;
    }
    i += replicated;
  }
  uint32_t length = 0;
  if (s_->multiple) {
    // The payload length is stored behind the replicated data, so i must have passed that first.
    if (!ReadFromMemByType(base, data_end, s_->payload_length_type, &i, &length)) return fail();
  } else {
    if (i > data_end) {
      *used = at + (s_->packet_length - s_->packet_position);
      EndPacket();
      return kParam;
    }
    length = data_end - i;
  }
  // The payload must end inside the packet's data.
  if (length > data_end - i) return fail();

  ASF_DEMUX_OUTPUT& o = s_->output;
  // Clearing keeps values of the previous payload out of the fields that the ASF_KIND_OTHER branch
  // leaves alone.
  o = ASF_DEMUX_OUTPUT{};
  o.presentation_time = 0;
  // Points into the caller's buffer; nothing is copied, so it is good only as long as that buffer.
  o.payload = base + i;
  o.payload_length = length;
  o.preroll = s_->preroll;
  o.object_offset = offset;
  if (stream == s_->video_stream) {
    o.kind = key ? ASF_KIND_VIDEO_KEY : ASF_KIND_VIDEO;
    o.presentation_time = s_->video_time;
    o.object_size = s_->video_object_size;
    o.audio = s_->audio;
    o.video = s_->video;
  } else if (stream == s_->audio_stream) {
    o.kind = ASF_KIND_AUDIO;
    o.presentation_time = s_->audio_time;
    o.object_size = s_->audio_object_size;
    o.audio = s_->audio;
    o.video = s_->video;
  } else {
    o.kind = ASF_KIND_OTHER;
  }
  i += length;
  if (--s_->payloads_left == 0) {
    i = s_->packet_length;  // and the padding behind the last payload
    *used = at + (i - s_->packet_position);
    EndPacket();
  } else {
    *used = at + (i - s_->packet_position);
    s_->packet_position = i;
  }
  // With a callback the payload is handed over during this call and *out keeps the null it got
  // from ASFDemux_Process.
  if (s_->callback != nullptr) {
    s_->callback(&o, s_->user);
  } else {
    *out = &o;
  }
  return kOk;
}

}  // namespace

extern "C" {

// Mode 0 reports a size of 0 and is refused by ASFDemux_Create, so a working instance needs mode
// 1.
int32_t ASFDemux_GetMemSize(ASF_DEMUX_PARAM* param) {
  if (param == nullptr) return kParam;
  if (param->mode > 1) return kStructure;
  param->memory_size = param->mode == 1 ? ASF_DEMUX_INSTANCE_SIZE : 0;
  return kOk;
}

int32_t ASFDemux_Create(ASF_DEMUX_PARAM* param, void** handle) {
  if (param == nullptr || handle == nullptr || param->memory == nullptr) return kParam;
  if (param->mode > 1) return kStructure;
  // Mode 0 has no memory to build in.
  if (param->mode == 0 || param->memory_size < ASF_DEMUX_INSTANCE_SIZE ||
      reinterpret_cast<uintptr_t>(param->memory) % alignof(Instance) != 0) {
    return kParam;
  }
  memset(param->memory, 0, ASF_DEMUX_INSTANCE_SIZE);
  Instance* s = static_cast<Instance*>(param->memory);
  s->callback = param->callback;
  s->user = param->user;
  *handle = s;
  return kOk;
}

// Parses the header until that succeeds, then handles one payload per call. remaining counts the
// unread bytes at the end of the input, which the caller must present again at the start of the
// next buffer.
int32_t ASFDemux_Process(ASF_DEMUX_PROCESS* proc, void* handle) {
  if (proc == nullptr || handle == nullptr || proc->data == nullptr) return kParam;
  Instance* s = static_cast<Instance*>(handle);
  Demux demux(s);
  proc->output = nullptr;
  const uint8_t* p = proc->data;
  const uint32_t n = proc->length;
  uint32_t consumed = 0;
  if (!s->header_done) {
    const int32_t r = demux.StreamParseASFHeader(p, n, &consumed);
    // kOk with header_done still 0 is the case of a missing picture size or packet size; the input
    // then counts as unread.
    if (r != kOk || !s->header_done) {
      proc->remaining = n;
      proc->header_done = 0;
      return r;
    }
  }
  proc->header_done = s->header_length;
  // Looked for between packets only, since inside a packet the same bytes could be payload.
  if (!s->in_packet) {
    const int32_t r = demux.ParseAsfIndex(p + consumed, n - consumed);
    if (r == kEnd) {
      proc->data = nullptr;
      proc->length = 0;
      proc->remaining = 0;
      return kEnd;
    }
    if (r != kOk) {
      // A header parsed in this same call stays consumed, as header_done is already set and it
      // will not be parsed again.
      proc->remaining = n - consumed;
      return r;
    }
  }
  uint32_t used = 0;
  ASF_DEMUX_OUTPUT* out = nullptr;
  const int32_t r = demux.StreamParseASFDataObjectHead(p + consumed, n - consumed, &used, &out);
  proc->remaining = n - consumed - used;
  proc->output = out;
  return r;
}

}  // extern "C"
