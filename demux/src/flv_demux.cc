// FLV parser core. A tag is taken only when all of it (15 + data size
// bytes) is present; what the core refuses inside a whole tag is consumed
// with the tag and reported once, so the same bytes are never fed again.
#include "flv_demux.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <new>

#include "byte_order.h"

namespace {

using qv::demux::Get16;
using qv::demux::Get24;
using qv::demux::Get32;

constexpr int32_t kOk = FLV_DEMUX_OK;
constexpr int32_t kNeed = FLV_DEMUX_E_NEED_DATA;
constexpr int32_t kRefused = FLV_DEMUX_E_UNSUPPORTED;
constexpr int32_t kNotFlv = FLV_DEMUX_E_NOT_FLV;
constexpr int32_t kArgument = FLV_DEMUX_E_ARGUMENT;

constexpr uint32_t kHeaderSize = 13;  // header and the first previous-tag size
constexpr uint32_t kTagHead = 11;
constexpr uint32_t kKeyBuffer = 32;
constexpr int kAmfDepth = 16;

struct State {
  uint32_t header_read;
  uint32_t has_video;
  uint32_t has_audio;
  uint32_t reserved;
  uint64_t duration;  // the number's 64-bit pattern
  uint8_t* params;
  uint32_t param_length;
  FLV_STREAM_INFO info;
  uint32_t frame_type;
  uint32_t codec;
  FLV_DEMUX_OUTPUT output;
  uint8_t param_buffer[FLV_DEMUX_PARAM_BUFFER];
};
static_assert(sizeof(State) <= FLV_DEMUX_MEM_SIZE, "the core fits its 1144 bytes");

// What one tag reported.
struct TagResult {
  const uint8_t* payload = nullptr;
  uint32_t length = 0;
};

uint32_t SampleRate(uint32_t index) {
  static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
  return kRates[index];
}

double vek_flv_read_double(const uint8_t* p) {
  const uint64_t bits = static_cast<uint64_t>(Get32(p)) << 32 | Get32(p + 4);
  double v;
  memcpy(&v, &bits, sizeof(v));
  return v;
}

// A metadata number as an unsigned integer; out-of-range values (NaN,
// negative, huge) give 0.
uint32_t ToUnsigned(double v) { return v >= 0 && v < 4294967296.0 ? static_cast<uint32_t>(v) : 0; }

int vek_flv_string_compare(const uint8_t* a, const char* b, uint32_t n) {
  return memcmp(a, b, n) == 0 ? 1 : 0;
}

enum Key {
  kDuration,
  kWidth,
  kHeight,
  kFrameRate,
  kAudioSampleRate,
  kAudioSampleSize,
  kSkipped,
  kUnknown,
};

// Keys are compared in a 32-byte buffer: longer keys match none.
Key vek_flv_check_string(const uint8_t* key, uint32_t length) {
  static const struct {
    const char* name;
    Key key;
  } kKeys[] = {{"duration", kDuration},
               {"width", kWidth},
               {"height", kHeight},
               {"framerate", kFrameRate},
               {"audiosamplerate", kAudioSampleRate},
               {"audiosamplesize", kAudioSampleSize},
               {"videodatarate", kSkipped},
               {"videocodecid", kSkipped},
               {"audiodatarate", kSkipped},
               {"stereo", kSkipped},
               {"audiocodecid", kSkipped},
               {"filesize", kSkipped}};
  if (length >= kKeyBuffer) return kUnknown;
  for (const auto& k : kKeys) {
    if (strlen(k.name) == length && vek_flv_string_compare(key, k.name, length)) return k.key;
  }
  return kUnknown;
}

void vek_flv_read_metadata(State* s, Key key, double v) {
  switch (key) {
    case kDuration:
      memcpy(&s->duration, &v, sizeof(v));
      break;
    case kWidth:
      s->info.width = ToUnsigned(v);
      break;
    case kHeight:
      s->info.height = ToUnsigned(v);
      break;
    case kFrameRate:
      s->info.frame_rate = isfinite(v) && v > 0 && v < 1e6 ? static_cast<float>(v) : 0.0f;
      break;
    case kAudioSampleRate:
      s->info.sample_rate = ToUnsigned(v);
      break;
    case kAudioSampleSize:
      s->info.bits_per_sample = ToUnsigned(v);
      break;
    default:
      break;
  }
}

const uint8_t* SkipAmfValue(const uint8_t* p, const uint8_t* end, uint8_t type, int depth);

// Properties up to the end marker 00 00 09; null when they run past `end`.
const uint8_t* SkipAmfProperties(const uint8_t* p, const uint8_t* end, int depth) {
  while (end - p >= 2) {
    const uint32_t key_length = Get16(p);
    if (key_length == 0) {
      if (end - p < 3) return nullptr;
      return p + 3;
    }
    if (static_cast<uint64_t>(end - p) < 2u + key_length + 1u) return nullptr;
    p += 2 + key_length;
    const uint8_t type = *p++;
    p = SkipAmfValue(p, end, type, depth + 1);
    if (p == nullptr) return nullptr;
  }
  return nullptr;
}

// Steps over one AMF0 value of `type` (its type byte already read).
const uint8_t* SkipAmfValue(const uint8_t* p, const uint8_t* end, uint8_t type, int depth) {
  if (depth > kAmfDepth) return nullptr;
  const uint64_t left = static_cast<uint64_t>(end - p);
  auto fixed = [&](uint64_t n) { return left < n ? nullptr : p + n; };
  switch (type) {
    case 0:  // number
      return fixed(8);
    case 1:  // boolean
      return fixed(1);
    case 2:  // string
      return left < 2 ? nullptr : fixed(2u + Get16(p));
    case 3:  // object
      return SkipAmfProperties(p, end, depth);
    case 5:  // null
    case 6:  // undefined
      return p;
    case 7:  // reference
      return fixed(2);
    case 8:  // ECMA array: a count, then properties
      return left < 4 ? nullptr : SkipAmfProperties(p + 4, end, depth);
    case 10: {  // strict array
      if (left < 4) return nullptr;
      const uint32_t count = Get32(p);
      p += 4;
      for (uint32_t i = 0; i < count; ++i) {
        if (p >= end) return nullptr;
        const uint8_t t = *p++;
        p = SkipAmfValue(p, end, t, depth + 1);
        if (p == nullptr) return nullptr;
      }
      return p;
    }
    case 11:  // date
      return fixed(10);
    case 12:  // long string
      return left < 4 ? nullptr : fixed(4u + static_cast<uint64_t>(Get32(p)));
    default:
      return nullptr;
  }
}

// The properties of onMetaData's ECMA array: known keys with a number are
// read; every other property is stepped over by its AMF type.
int32_t vek_flv_parse_metadata(State* s, const uint8_t* p, const uint8_t* end) {
  while (end - p >= 2) {
    const uint32_t key_length = Get16(p);
    if (key_length == 0) return kOk;  // the end marker
    if (static_cast<uint64_t>(end - p) < 2u + key_length + 1u) return kRefused;
    const Key key = vek_flv_check_string(p + 2, key_length);
    p += 2 + key_length;
    const uint8_t type = *p++;
    if (key != kUnknown && key != kSkipped && type == 0 && end - p >= 8) {
      vek_flv_read_metadata(s, key, vek_flv_read_double(p));
    }
    p = SkipAmfValue(p, end, type, 1);
    if (p == nullptr) return kRefused;
  }
  return kOk;
}

int32_t vek_flv_parse_script(State* s, const uint8_t* p, uint32_t n) {
  const uint8_t* const end = p + n;
  while (end - p > 3) {
    const uint8_t type = *p++;
    if (type == 2) {
      p = SkipAmfValue(p, end, 2, 0);
      if (p == nullptr) return kRefused;
    } else if (type == 8) {
      if (end - p < 4) return kRefused;
      const int32_t r = vek_flv_parse_metadata(s, p + 4, end);
      if (r != kOk) return r;
      return kOk;
    } else {
      return kRefused;
    }
  }
  return kOk;
}

void vek_flv_output_data(State* s, uint32_t codec, uint32_t frame_type, uint32_t timestamp,
                         const uint8_t* payload, uint32_t length, TagResult* out) {
  s->codec = codec;
  s->frame_type = frame_type;
  s->output.codec = codec;
  s->output.frame_type = frame_type;
  s->output.timestamp = timestamp;
  s->output.info = &s->info;
  s->output.payload = payload;
  s->output.payload_length = length;
  out->payload = payload;
  out->length = length;
}

// The sequence header: avcC-like, with a third parameter set for H.265.
int32_t ParseSequenceHeader(State* s, const uint8_t* p, uint32_t n, bool hevc) {
  const uint32_t sets = hevc ? 3 : 2;
  uint32_t at = 5;
  uint32_t written = 0;
  for (uint32_t i = 0; i < sets; ++i) {
    if (at + 3 > n) return kRefused;
    const uint8_t count = p[at];
    if ((i == 0 ? (count & 0x1F) : count) != 1) return kRefused;
    const uint32_t length = Get16(p + at + 1);
    at += 3;
    if (i == 0 && length > 1022) return kRefused;
    if (static_cast<uint64_t>(at) + length > n) return kRefused;
    if (static_cast<uint64_t>(written) + 2 + length > FLV_DEMUX_PARAM_BUFFER) return kRefused;
    s->params[written] = static_cast<uint8_t>(length >> 8);
    s->params[written + 1] = static_cast<uint8_t>(length);
    memcpy(s->params + written + 2, p + at, length);
    written += 2 + length;
    at += length;
  }
  s->param_length = written;
  return kOk;
}

int32_t vek_flv_parse_video(State* s, const uint8_t* p, uint32_t n, uint32_t timestamp,
                            TagResult* out) {
  if (n < 5) return kRefused;
  const uint32_t frame_type = p[0] >> 4;
  const uint32_t codec_id = p[0] & 0x0F;
  if ((frame_type != 1 && frame_type != 2) || (codec_id != 7 && codec_id != 12)) return kRefused;
  const bool hevc = codec_id == 12;
  const uint32_t codec = hevc ? 5 : 0x100;
  switch (p[1]) {
    case 1: {
      // More than 3 bytes behind the composition time, and the first unit.
      if (n - 5 <= 3) return kRefused;
      const uint64_t first = Get32(p + 5);
      if (n < first + 9) return kRefused;
      vek_flv_output_data(s, codec, frame_type, timestamp, p + 9, n - 9, out);
      return kOk;
    }
    case 0: {
      const int32_t r = ParseSequenceHeader(s, p + 5, n - 5, hevc);
      if (r != kOk) return r;
      vek_flv_output_data(s, codec, FLV_FRAME_PARAM_SETS, timestamp, s->params, s->param_length,
                          out);
      return kOk;
    }
    default:
      return kOk;
  }
}

int32_t vek_flv_parse_audio(State* s, const uint8_t* p, uint32_t n, uint32_t timestamp,
                            TagResult* out) {
  if (n < 1 || (p[0] >> 4) != 10) return kOk;  // only AAC is read
  if (n < 2) return kRefused;
  if (p[1] == 1) {
    vek_flv_output_data(s, 0x2001, FLV_FRAME_AAC, timestamp, p + 2, n - 2, out);
    return kOk;
  }
  if (p[1] == 0) {
    if (n < 4) return kRefused;
    const uint32_t index = ((p[2] & 7u) << 1) | (p[3] >> 7);
    if (index > 12) return kRefused;
    s->info.channels = (p[3] >> 3) & 0x0F;
    s->info.sample_rate = SampleRate(index);
  }
  return kOk;
}

// The end of a tag whose size disagrees with the previous-tag size behind
// it: the first place in the bytes held where a previous-tag size names the
// distance back to this tag's start and a tag header follows. 0 when there
// is none (a writer that puts other values there: the size is trusted).
uint32_t TrueTagEnd(const uint8_t* p, uint32_t n) {
  for (uint32_t j = kTagHead; j + 4 + kTagHead <= n; ++j) {
    const uint8_t* next = p + j + 4;
    if (Get32(p + j) == j && (next[0] == 8 || next[0] == 9 || next[0] == 18) &&
        Get24(next + 8) == 0) {
      return j;
    }
  }
  return 0;
}

int32_t vek_flv_parse_tag(State* s, const uint8_t* p, uint32_t n, uint32_t* used, TagResult* out) {
  if (n < kTagHead) return kNeed;
  const uint32_t size = Get24(p + 1);
  if (n < 15u + size) return kNeed;
  const uint32_t timestamp = Get24(p + 4) | static_cast<uint32_t>(p[7]) << 24;
  *used = 15 + size;
  if (Get32(p + kTagHead + size) != kTagHead + size) {
    // A damaged size: the tag is refused and the next one taken where the
    // previous-tag sizes say it begins (with the next tag header held).
    if (n < 15u + size + 4 + kTagHead) return kNeed;
    const uint32_t end = TrueTagEnd(p, n);
    if (end != 0 && end != kTagHead + size) {
      *used = end + 4;
      return kRefused;
    }
  }
  const uint8_t* body = p + kTagHead;
  switch (p[0]) {
    case 8:
      return vek_flv_parse_audio(s, body, size, timestamp, out);
    case 9:
      return vek_flv_parse_video(s, body, size, timestamp, out);
    case 18:
      return vek_flv_parse_script(s, body, size);
    default:
      return kOk;
  }
}

int32_t vek_flv_parse_head(State* s, const uint8_t* p, uint32_t n) {
  if (n < kHeaderSize) return kNeed;
  if (p[0] != 'F' || p[1] != 'L' || p[2] != 'V' || p[3] != 1) return kNotFlv;
  s->has_video = p[4] & 1;
  s->has_audio = (p[4] >> 2) & 1;
  return kOk;
}

int32_t vek_flv_parse_data(State* s, FLV_DEMUX_PROCESS* io) {
  const uint8_t* p = io->data;
  const uint32_t n = io->length;
  uint32_t at = 0;
  if (!s->header_read) {
    const int32_t r = vek_flv_parse_head(s, p, n);
    if (r != kOk) return r;
    at = kHeaderSize;
  }
  uint32_t used = 0;
  TagResult out;
  const int32_t r = vek_flv_parse_tag(s, p + at, n - at, &used, &out);
  if (r == kNeed) return kNeed;  // the header counts only with its first tag
  s->header_read = 1;
  if (static_cast<uint64_t>(at) + used > n) return FLV_DEMUX_E_OVERRUN;
  io->remaining = n - at - used;
  if (r == kOk && out.payload != nullptr) io->output = &s->output;
  return r;
}

}  // namespace

extern "C" {

int32_t FLVDemux_GetMemSize(FLV_DEMUX_PARAM* param) {
  if (param == nullptr) return kArgument;
  param->memory_size = FLV_DEMUX_MEM_SIZE;
  return kOk;
}

int32_t FLVDemux_Create(FLV_DEMUX_PARAM* param, void** handle) {
  if (param == nullptr || handle == nullptr || param->memory == nullptr) return kArgument;
  if (param->memory_size < FLV_DEMUX_MEM_SIZE ||
      reinterpret_cast<uintptr_t>(param->memory) % alignof(State) != 0) {
    return kArgument;
  }
  memset(param->memory, 0, FLV_DEMUX_MEM_SIZE);
  State* s = new (param->memory) State{};
  s->params = s->param_buffer;
  *handle = s;
  return kOk;
}

int32_t FLVDemux_Process(FLV_DEMUX_PROCESS* io, void* handle) {
  if (io == nullptr || handle == nullptr || (io->data == nullptr && io->length != 0)) {
    return kArgument;
  }
  State* s = static_cast<State*>(handle);
  io->output = nullptr;
  io->remaining = io->length;
  const int32_t r = vek_flv_parse_data(s, io);
  if (r == kNeed || r == kNotFlv || r == FLV_DEMUX_E_OVERRUN) io->remaining = io->length;
  return r;
}

}  // extern "C"
