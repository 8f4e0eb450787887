/*
 * Turns H.264 or H.265 pictures, AAC frames and private data into FLV tags, appended to an output
 * buffer the caller supplies with each call. FLVMUX_Create clears the caller's memory and sets up
 * the stream state there; FLVMUX_Process then either writes the file head with its metadata or
 * sends one frame to the video, audio or private path. Parameter sets are taken out of the video
 * units and kept in the context, and no picture is written before an SPS and a PPS have arrived.
 * The tags are chained through previous_tag_size: each tag is preceded by the size of the one
 * before it, so tags must reach the file in the order they were packed.
 */
#include "flvmux.h"

#include <string.h>

#include <cstddef>

#include "start_codes.h"

namespace {

// The H.264 sets are stored behind a 4-byte start code, the H.265 sets without one; the stored
// lengths follow suit. Each sequence header builder relies on its own form.
struct FlvContext {
  FLVMUX_STREAM_INFO info;
  uint32_t previous_tag_size;
  uint32_t last_video_time;
  uint32_t sps_seen, pps_seen, vps_seen;
  uint8_t sps[1024];
  uint32_t sps_length;
  uint8_t pps[100];
  uint32_t pps_length;
  uint8_t vps[100];
  uint32_t vps_length;
  uint32_t first_video, first_audio;
  uint32_t audio_reference, video_reference;
  uint32_t video_stream_type, audio_stream_type;
  uint32_t reserved[6];
};
static_assert(sizeof(FlvContext) == FLVMUX_MEM_SIZE, "the context is 1508 bytes");

constexpr uint32_t kTagHead = 11;
constexpr uint32_t kScriptBody = FLVMUX_SCRIPT_TAG_SIZE - kTagHead;

// The handle is the caller's raw pointer, and each entry point rounds it up to a multiple of 8
// here: an address ending in 4 moves on by 4 bytes. FLVMUX_Create has checked that the context
// still fits after the shift.
FlvContext* Context(void* handle) {
  auto at = reinterpret_cast<uintptr_t>(handle);
  return reinterpret_cast<FlvContext*>((at + 7) & ~uintptr_t{7});
}

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
// FLV numbers are big-endian. Put16 keeps only the low 16 bits, so the second call needs no mask.
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v);
}

// Appends to the caller's output, never past its space.
class Out {
 public:
  // Holds only a pointer to the parameters; written is the one write position, so changing it
  // moves the writer as well.
  explicit Out(FLVMUX_PROCESS_PARAM* p) : p_(p) {}
  // The append methods below do not check for space themselves. Whoever writes a tag must ask for
  // its full size here first. written never exceeds space, so the subtraction does not wrap.
  bool Room(uint32_t n) const { return n <= p_->space - p_->written; }
  uint8_t* At() { return p_->output + p_->written; }
  void Bytes(const uint8_t* d, uint32_t n) {
    memcpy(At(), d, n);
    p_->written += n;
  }
  void U8(uint32_t v) {
    *At() = static_cast<uint8_t>(v);
    p_->written += 1;
  }
  void U16(uint32_t v) {
    Put16(At(), v);
    p_->written += 2;
  }
  void U24(uint32_t v) {
    Put24(At(), v);
    p_->written += 3;
  }
  void U32(uint32_t v) {
    Put32(At(), v);
    p_->written += 4;
  }
  // An AMF number: the marker 0, then the 8 bytes of the double, highest first. 1.0 becomes 00 3F
  // F0 and six zero bytes.
  void Double(double v) {
    U8(0x00);
    uint64_t bits;
    memcpy(&bits, &v, 8);
    U32(static_cast<uint32_t>(bits >> 32));
    U32(static_cast<uint32_t>(bits));
  }
  // A property name has a 16-bit length and no type marker; the value that follows brings its own.
  void Key(const char* name) {
    const uint32_t n = static_cast<uint32_t>(strlen(name));
    U16(n);
    Bytes(reinterpret_cast<const uint8_t*>(name), n);
  }

 private:
  FLVMUX_PROCESS_PARAM* p_;
};

// The previous tag's size and an 11-byte tag header whose body is `body`
// bytes; the context's previous tag size becomes this tag's.
uint32_t TagHead(FlvContext* c, Out* o, uint32_t type, uint32_t body, uint32_t time) {
  // Asks for the body's space too, so the caller can append it without further checks. On failure
  // neither the output nor previous_tag_size has changed.
  if (!o->Room(4 + kTagHead + body)) return FLVMUX_E_SPACE;
  o->U32(c->previous_tag_size);
  o->U8(type);
  o->U24(body);
  // The low 24 bits of the time come first and the top 8 bits after them: 0x01020304 is written as
  // 02 03 04 01.
  o->U24(time & 0xFFFFFF);
  o->U8(time >> 24);
  o->U24(0);
  c->previous_tag_size = kTagHead + body;
  return FLVMUX_OK;
}

// Leaves previous_tag_size alone, so the head can be written again after packing without breaking
// the chain of tags. The duration then shows the time of the last picture.
uint32_t ScriptTag(FlvContext* c, Out* o) {
  const FLVMUX_STREAM_INFO& s = c->info;
  if (!o->Room(kTagHead + kScriptBody)) return FLVMUX_E_SPACE;
  o->U8(18);
  o->U24(kScriptBody);
  o->U24(0);
  o->U8(0);
  o->U24(0);
  o->U8(0x02);
  o->Key("onMetaData");
  o->U8(0x08);
  // The number of properties that follow. Another key has to change this count and also
  // FLVMUX_SCRIPT_TAG_SIZE, since the body size is written before the fields.
  o->U32(12);
  o->Key("duration");
  o->Double(c->last_video_time / 1000.0);
  o->Key("width");
  o->Double(s.width);
  o->Key("height");
  o->Double(s.height);
  o->Key("videodatarate");
  o->Double(2048);
  o->Key("framerate");
  o->Double(s.frame_duration != 0 ? 90000 / s.frame_duration : 0);
  o->Key("videocodecid");
  o->Double(7);
  o->Key("audiodatarate");
  o->Double(s.bit_rate);
  o->Key("audiosamplerate");
  o->Double(s.sample_rate);
  o->Key("audiosamplesize");
  o->Double(16);
  o->Key("stereo");
  o->U8(0x01);
  o->U8(s.channels == 2 ? 1 : 0);
  o->Key("audiocodecid");
  o->Double(10);
  o->Key("filesize");
  o->Double(0);
  o->U24(9);  // object end
  return FLVMUX_OK;
}

// The first 4 bytes written close the file, while the file's start begins behind them; the caller
// has to place the two parts separately.
uint32_t Head(FlvContext* c, Out* o) {
  if (!o->Room(FLVMUX_HEAD_SIZE)) return FLVMUX_E_SPACE;
  o->U32(c->previous_tag_size);  // the file's last field
  static const uint8_t kFlv[3] = {'F', 'L', 'V'};
  o->Bytes(kFlv, 3);
  o->U8(1);
  o->U8((c->info.stream_flags & FLVMUX_STREAM_AUDIO) != 0 ? 0x05 : 0x01);
  o->U32(9);
  o->U32(0);  // no tag before the first one
  return ScriptTag(c, o);
}

// One NAL unit and where its start code ends.
struct Nal {
  const uint8_t* data;  // after the start code
  uint32_t length;
};

// The NAL units of a unit, split at 3- and 4-byte start codes.
template <typename F>
uint32_t ForEachNal(const uint8_t* d, uint32_t n, F&& f) {
  int32_t at = search_avc_start_code(d, n);
  if (at < 0) return FLVMUX_E_ARGUMENT;
  uint32_t begin = static_cast<uint32_t>(at) + (d[at + 2] == 1 ? 3 : 4);
  for (;;) {
    uint32_t end = n, next = n, code = 0;
    if (qv::mux::FindStartCode(d, n, begin, &end, &code)) next = end + code;
    // Two start codes in a row leave an empty unit. Skipping it lets the callbacks read data[0]
    // without a length check.
    if (end > begin) {
      const uint32_t r = f(Nal{d + begin, end - begin});
      if (r != FLVMUX_OK) return r;
    }
    if (next >= n) return FLVMUX_OK;
    begin = next;
  }
}

// The first byte joins the frame type and the codec: 0x17 for an H.264 key frame, 0x27 for other
// H.264 pictures. The composition offset may be negative and is cut to 24 bits: -40 becomes
// FFFFD8.
void VideoTagBodyHead(Out* o, uint32_t codec, bool key, uint32_t packet_type, int32_t cts) {
  o->U8((key ? 0x10 : 0x20) | codec);
  o->U8(packet_type);
  o->U24(static_cast<uint32_t>(cts) & 0xFFFFFF);
}

uint32_t AvcSequenceHeader(FlvContext* c, Out* o, bool key) {
  // The stores keep a 4-byte start code in front.
  if (c->sps_length <= 3 || c->pps_length <= 3 || c->sps_length < 8) return FLVMUX_E_SPACE;
  // The lengths without the start code. With an SPS of 20 bytes and a PPS of 4 the body is 5 + 6 +
  // 2 + 20 + 1 + 2 + 4 = 40; the check above also ensures that the three profile bytes exist.
  const uint32_t sps = c->sps_length - 4, pps = c->pps_length - 4;
  const uint32_t body = 5 + 6 + 2 + sps + 1 + 2 + pps;
  if (const uint32_t r = TagHead(c, o, 9, body, c->last_video_time); r != FLVMUX_OK) return r;
  VideoTagBodyHead(o, 7, key, 0, 0);
  o->U8(1);
  o->Bytes(c->sps + 5, 3);  // profile, compatibility, level
  // Announces 4-byte unit lengths, which is how the picture tags write them; the next byte says
  // that one SPS follows.
  o->U8(0xFF);
  o->U8(0xE1);
  o->U16(sps);
  o->Bytes(c->sps + 4, sps);
  o->U8(1);
  o->U16(pps);
  o->Bytes(c->pps + 4, pps);
  return FLVMUX_OK;
}

uint32_t HevcSequenceHeader(FlvContext* c, Out* o, bool key) {
  // The 23 bytes are the fixed block plus the array count. Each of the three arrays then adds 5
  // bytes in front of its set: type, unit count and length.
  const uint32_t body = 5 + 23 + 3 * 5 + c->vps_length + c->sps_length + c->pps_length;
  if (const uint32_t r = TagHead(c, o, 9, body, 0); r != FLVMUX_OK) return r;
  VideoTagBodyHead(o, 12, key, 0, 0);
  static const uint8_t kFixed[22] = {1, 1,  0x60, 0,    0,    0,    0,    0,    0, 0, 0,
                                     0, 93, 0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0, 0, 0x1B};
  o->Bytes(kFixed, sizeof(kFixed));
  o->U8(3);
  const struct {
    uint32_t type;
    const uint8_t* data;
    uint32_t length;
  } arrays[3] = {
      {0x20, c->vps, c->vps_length}, {0x21, c->sps, c->sps_length}, {0x22, c->pps, c->pps_length}};
  for (const auto& a : arrays) {
    o->U8(a.type);
    o->U16(1);
    o->U16(a.length);
    o->Bytes(a.data, a.length);
  }
  return FLVMUX_OK;
}

// The picture's NAL units (all but the parameter sets, which the context
// keeps) as one video tag, behind the sequence header for a key frame: the
// slices of one picture are one FLV packet.
uint32_t VideoTag(FlvContext* c, Out* o, const FLVMUX_PROCESS_PARAM* p, bool hevc) {
  const auto is_set = [hevc](const Nal& nal) {
    const uint32_t type = hevc ? (nal.data[0] >> 1) & 0x3F : nal.data[0] & 0x1F;
    return hevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
  };
  // The tag head needs the body size in advance, so the units are walked twice. Both walks must
  // leave out the same units, hence the shared is_set.
  uint32_t body = 0;
  ForEachNal(p->data, p->length, [&](const Nal& nal) -> uint32_t {
    if (!is_set(nal)) body += 4 + nal.length;
    return FLVMUX_OK;
  });
  if (body == 0 || c->sps_seen == 0 || c->pps_seen == 0)
    return FLVMUX_OK;  // no tag before the sets
  // The first picture written sets the zero point of the video times. Audio keeps a zero point of
  // its own.
  if (c->first_video != 0) {
    c->first_video = 0;
    c->video_reference = p->time_stamp;
  }
  const bool key = p->key_frame != 0;
  if (key) {
    const uint32_t r = hevc ? HevcSequenceHeader(c, o, key) : AvcSequenceHeader(c, o, key);
    if (r != FLVMUX_OK) return r;
  }
  const uint32_t time = p->time_stamp - c->video_reference;
  if (const uint32_t r = TagHead(c, o, 9, 5 + body, time); r != FLVMUX_OK) return r;
  VideoTagBodyHead(o, hevc ? 12 : 7, key, 1, p->composition_time);
  ForEachNal(p->data, p->length, [&](const Nal& nal) -> uint32_t {
    if (is_set(nal)) return FLVMUX_OK;
    o->U32(nal.length);
    o->Bytes(nal.data, nal.length);
    return FLVMUX_OK;
  });
  c->last_video_time = time;
  return FLVMUX_OK;
}

// Parameter sets go to their stores (too long: FLVMUX_E_SPACE); a delimiter
// (H.264) or an SEI (H.265) ends what is packed of the unit.
uint32_t StoreSets(FlvContext* c, FLVMUX_PROCESS_PARAM* p, bool hevc) {
  // Doubles as a flag: once it differs from p->length the end has been found, and the remaining
  // units are passed over, parameter sets included.
  uint32_t packed = p->length;
  const uint32_t r = ForEachNal(p->data, p->length, [&](const Nal& nal) -> uint32_t {
    if (packed != p->length) return FLVMUX_OK;
    if (!hevc) {
      const uint32_t type = nal.data[0] & 0x1F;
      if (type == 9) {
        // Steps back over the 01 of the start code, then over the zeros before it. For a start
        // code 00 00 00 01 at offset 100, nal.data is at 104, so packed goes from 103 to 100.
        packed = static_cast<uint32_t>(nal.data - p->data) - 1;
        while (packed > 0 && p->data[packed - 1] == 0) --packed;
        return FLVMUX_OK;
      }
      if (type != 7 && type != 8) return FLVMUX_OK;
      uint8_t* store = type == 7 ? c->sps : c->pps;
      const uint32_t cap = type == 7 ? sizeof(c->sps) : sizeof(c->pps);
      // Counts the 4 start code bytes, so an SPS may have up to 1019 bytes and a PPS up to 95. The
      // error ends the walk, and the set stored earlier stays in place.
      if (nal.length + 4 >= cap) return FLVMUX_E_SPACE;
      Put32(store, 1);
      memcpy(store + 4, nal.data, nal.length);
      (type == 7 ? c->sps_length : c->pps_length) = nal.length + 4;
      (type == 7 ? c->sps_seen : c->pps_seen) = 1;
      return FLVMUX_OK;
    }
    const uint32_t type = (nal.data[0] >> 1) & 0x3F;
    if (type == 39) {
      packed = static_cast<uint32_t>(nal.data - p->data) - 1;
      while (packed > 0 && p->data[packed - 1] == 0) --packed;
      return FLVMUX_OK;
    }
    if (type < 32 || type > 34) return FLVMUX_OK;
    uint8_t* store = type == 32 ? c->vps : type == 33 ? c->sps : c->pps;
    uint32_t* length = type == 32 ? &c->vps_length : type == 33 ? &c->sps_length : &c->pps_length;
    const uint32_t cap = type == 33 ? sizeof(c->sps) : sizeof(c->pps);
    if (nal.length >= cap) return FLVMUX_E_SPACE;
    memcpy(store, nal.data, nal.length);
    *length = nal.length;
    (type == 32 ? c->vps_seen : type == 33 ? c->sps_seen : c->pps_seen) = 1;
    return FLVMUX_OK;
  });
  p->length = packed;
  return r;
}

// A non-key H.264 picture once the sets are known, in one pass: the tag
// head's place is kept, the units written behind it, the head filled in.
// Parameter sets go to their stores; a delimiter ends what is packed.
// Returns false, with nothing written, where the general path must decide.
bool PackPictureInOnePass(FlvContext* c, Out* o, FLVMUX_PROCESS_PARAM* p, uint32_t* result) {
  const uint32_t start = p->written;
  const uint32_t head = 4 + kTagHead + 5;
  if (!o->Room(head)) return false;
  // Leaves 20 bytes free for the previous size, the tag head and the 5 video bytes, because the
  // body size is known only after the walk.
  p->written += head;
  uint32_t body = 0;
  const uint32_t r = ForEachNal(p->data, p->length, [&](const Nal& nal) -> uint32_t {
    const uint32_t type = nal.data[0] & 0x1F;
    // Not reported as an error: the code only stops the walk, and the units written so far still
    // become the tag. A parameter set stops it too, but then everything is undone and PackVideo
    // takes the general path, which stores the set.
    if (type == 9) return FLVMUX_E_KIND;  // the end of what is packed
    if (type == 7 || type == 8) return FLVMUX_E_ARGUMENT;
    if (!o->Room(4 + nal.length)) return FLVMUX_E_SPACE;
    o->U32(nal.length);
    o->Bytes(nal.data, nal.length);
    body += 4 + nal.length;
    return FLVMUX_OK;
  });
  if ((r != FLVMUX_OK && r != FLVMUX_E_KIND) || body == 0) {
    p->written = start;
    if (r != FLVMUX_E_SPACE) return false;
    *result = r;
    return true;
  }
  const uint32_t end = p->written;
  // Moves back to fill in the head, then returns to the end of the units. TagHead cannot run out
  // of space here, as the whole tag already lies inside it.
  p->written = start;
  const uint32_t time = p->time_stamp - c->video_reference;
  TagHead(c, o, 9, 5 + body, time);
  VideoTagBodyHead(o, 7, false, 1, p->composition_time);
  p->written = end;
  c->last_video_time = time;
  *result = FLVMUX_OK;
  return true;
}

uint32_t PackVideo(FlvContext* c, Out* o, FLVMUX_PROCESS_PARAM* p, bool hevc) {
  uint32_t result = FLVMUX_OK;
  // The short path writes no sequence header and uses the existing time reference, so key frames
  // and the first picture have to go the long way.
  if (!hevc && p->key_frame == 0 && c->sps_seen != 0 && c->pps_seen != 0 && c->first_video == 0 &&
      PackPictureInOnePass(c, o, p, &result)) {
    return result;
  }
  // StoreSets shortens p->length to the part to be packed; the caller's value is put back
  // afterwards, on errors too.
  const uint32_t length = p->length;
  uint32_t r = StoreSets(c, p, hevc);
  if (r == FLVMUX_OK && p->length > 0) r = VideoTag(c, o, p, hevc);
  p->length = length;
  return r;
}

uint32_t PackAac(FlvContext* c, Out* o, const FLVMUX_PROCESS_PARAM* p) {
  // The decoder configuration goes out once, ahead of the first frame, as a tag of its own at time
  // 0. For 44100 Hz and stereo its two configuration bytes are 0x12 0x10.
  if (c->first_audio != 0) {
    const uint32_t index = get_sample_index(c->info.sample_rate);
    if (const uint32_t r = TagHead(c, o, 8, 4, 0); r != FLVMUX_OK) return r;
    o->U8(0xAF);
    o->U8(0);
    o->U8(0x10 | (index >> 1));
    o->U8(((index & 1) << 7) | ((c->info.channels & 0x0F) << 3));
    c->first_audio = 0;
    c->audio_reference = p->time_stamp;
  }
  if (const uint32_t r = TagHead(c, o, 8, 2 + p->length, p->time_stamp - c->audio_reference);
      r != FLVMUX_OK) {
    return r;
  }
  o->U8(0xAF);
  o->U8(1);
  o->Bytes(p->data, p->length);
  return FLVMUX_OK;
}

}  // namespace

extern "C" {

// Returns the offset of the first start code, or -1. A 4-byte code is reported at its first zero:
// 00 00 00 01 65 gives 0, and ForEachNal then works out whether to skip 3 or 4 bytes. Fewer than 5
// bytes are not searched.
int32_t search_avc_start_code(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length < 5) return -1;
  for (uint32_t i = 0; i + 4 < length; ++i) {
    if (data[i] != 0 || data[i + 1] != 0) continue;
    if (data[i + 2] == 1) return static_cast<int32_t>(i);
    if (data[i + 2] == 0 && data[i + 3] == 1) return static_cast<int32_t>(i);
  }
  return -1;
}

// Takes exact matches only; a rate outside the table gets 8, the index of 16000.
uint32_t get_sample_index(uint32_t sample_rate) {
  static const uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
  for (uint32_t i = 0; i < sizeof(kRates) / sizeof(kRates[0]); ++i) {
    if (kRates[i] == sample_rate) return i;
  }
  return 8;
}

uint32_t FLVMUX_GetMemSize(uint32_t* size, const FLVMUX_STREAM_INFO*) {
  if (size == nullptr) return FLVMUX_E_ARGUMENT;
  *size = FLVMUX_MEM_SIZE;
  return FLVMUX_OK;
}

// Starts a stream afresh: stored sets are dropped and both time references are taken again from
// the next frames. previous_tag_size starts at the script tag's size because that tag comes before
// the first one packed.
uint32_t FLVMUX_SetStreamInfo(void* handle, const FLVMUX_STREAM_INFO* info) {
  if (handle == nullptr || info == nullptr) return FLVMUX_E_ARGUMENT;
  FlvContext* c = Context(handle);
  c->info = *info;
  c->info.stream_flags |= FLVMUX_STREAM_VIDEO;
  c->video_stream_type = info->video_stream_type;
  c->audio_stream_type = info->audio_stream_type;
  c->sps_seen = c->pps_seen = c->vps_seen = 0;
  c->sps_length = c->pps_length = c->vps_length = 0;
  memset(c->sps, 0, sizeof(c->sps));
  memset(c->pps, 0, sizeof(c->pps));
  memset(c->vps, 0, sizeof(c->vps));
  c->last_video_time = 0;
  c->first_video = c->first_audio = 1;
  c->previous_tag_size = FLVMUX_SCRIPT_TAG_SIZE;
  return FLVMUX_OK;
}

uint32_t FLVMUX_Create(FLVMUX_PARAM* param, void** handle) {
  if (param == nullptr || handle == nullptr || param->memory == nullptr ||
      param->memory_size < FLVMUX_MEM_SIZE) {
    return FLVMUX_E_ARGUMENT;
  }
  // The context sits 8-byte aligned inside the memory: it must fit there.
  const uintptr_t at = reinterpret_cast<uintptr_t>(param->memory);
  // Memory that is off by 4 needs 4 bytes more than FLVMUX_MEM_SIZE, as the context begins at the
  // next multiple of 8.
  if (((at + 7) & ~uintptr_t{7}) - at + FLVMUX_MEM_SIZE > param->memory_size) {
    return FLVMUX_E_ARGUMENT;
  }
  memset(param->memory, 0, param->memory_size);
  *handle = param->memory;
  return FLVMUX_SetStreamInfo(*handle, &param->stream_info);
}

uint32_t FLVMUX_Process(void* handle, FLVMUX_PROCESS_PARAM* p) {
  if (handle == nullptr || p == nullptr || p->output == nullptr) return FLVMUX_E_ARGUMENT;
  FlvContext* c = Context(handle);
  p->written = 0;
  Out o(p);
  // Comes before the data checks, so a head can be requested without a frame.
  if (p->header_mode != 0) return Head(c, &o);
  if (p->data == nullptr || p->length == 0 || p->length >= p->space) return FLVMUX_E_ARGUMENT;
  switch (p->frame_kind) {
    case FLVMUX_FRAME_B:
    case FLVMUX_FRAME_P:
    case FLVMUX_FRAME_I:
      if (c->video_stream_type == 0x1B) return PackVideo(c, &o, p, false);
      if (c->video_stream_type == 0x24) return PackVideo(c, &o, p, true);
      // Other video types are skipped without an error. FLVMUX_OK with written at 0 therefore
      // means there is nothing to store, as it does for pictures that arrive before their
      // parameter sets.
      return FLVMUX_OK;
    case FLVMUX_FRAME_AUDIO:
      return PackAac(c, &o, p);
    case FLVMUX_FRAME_PRIVATE: {
      if (const uint32_t r = TagHead(c, &o, 0xBF, p->length, c->last_video_time); r != FLVMUX_OK) {
        return r;
      }
      o.Bytes(p->data, p->length);
      return FLVMUX_OK;
    }
    default:
      return FLVMUX_E_KIND;
  }
}

}  // extern "C"
