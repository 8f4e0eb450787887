// The AVI packer: chunks, the idx1 index and the fixed-size header.
#include "avimux.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <new>

#include "mx_bytes.h"

namespace {

using qv::mux::PutLe16;
using qv::mux::PutLe32;

// Each listed stream gets a strl list of exactly this size, padded with JUNK. Three of them plus
// the 88 bytes in front come to 6232, which still fits below kHeaderListEnd.
constexpr uint32_t kStrlSize = 2048;
constexpr uint32_t kHeaderListEnd = 8192;  // RIFF and hdrl up to the movi list head

// The values index chunks[] and the flag table in Listed, so the order must agree in all three
// places.
enum Kind { kVideo = 0, kAudio = 1, kPrivate = 2 };

// Lives in the caller's memory with both buffers inside it, so the packer allocates nothing. The
// index grows by one entry per chunk; the header is built empty in front of the first chunk and
// again from the counts when AVIMUX_UpdateHeader asks for it.
struct Context {
  AVIMUX_STREAM_INFO info;
  uint32_t started;
  uint32_t header_written;
  uint32_t first_chunk;
  uint32_t header_size;
  uint32_t stream_count;
  uint32_t movi_size;  // its 12 head bytes included
  uint32_t prev_pad;
  uint32_t cur_pad;
  uint32_t entry[4];  // chunk id, flags, offset, size
  int32_t next_offset;
  uint32_t prev_size;
  uint32_t index_length;
  uint32_t header_length;
  float fps;
  uint32_t chunks[3];
  uint8_t header[AVIMUX_HEADER_SIZE];
  uint8_t index[AVIMUX_INDEX_SIZE];
};
static_assert(sizeof(AVIMUX_STREAM_INFO) == 140, "the stream description is 140 bytes");
static_assert(sizeof(Context) <= AVIMUX_MEM_SIZE, "the packer fits its memory");

// Puts the first letter in the lowest byte, so that PutLe32 writes the letters in reading order:
// "RIFF" is 0x46464952. The array type admits only four-character literals.
constexpr uint32_t Tag(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

// Appends to the header buffer; a part that does not fit fails the build.
class HeaderWriter {
 public:
  explicit HeaderWriter(Context* c) : c_(c) {}
  bool ok() const { return ok_; }
  uint32_t pos() const { return c_->header_length; }
  void U8(uint32_t v) {
    if (Room(1)) c_->header[c_->header_length++] = static_cast<uint8_t>(v);
  }
  void U16(uint32_t v) {
    if (Room(2)) PutLe16(c_->header + c_->header_length, v), c_->header_length += 2;
  }
  void U32(uint32_t v) {
    if (Room(4)) PutLe32(c_->header + c_->header_length, v), c_->header_length += 4;
  }
  void Zeros(uint32_t n) {
    if (Room(n)) memset(c_->header + c_->header_length, 0, n), c_->header_length += n;
  }
  void Fail() { ok_ = false; }

 private:
  // A failure sticks: after one part that does not fit, later and smaller parts are dropped too,
  // so the header cannot end up with a hole. header_length stays within the buffer size, so the
  // subtraction cannot wrap.
  bool Room(uint32_t n) {
    if (!ok_ || n > AVIMUX_HEADER_SIZE - c_->header_length) ok_ = false;
    return ok_;
  }
  Context* c_;
  bool ok_ = true;
};

// Maps a stream type to the four-letter code used as handler and compression. 0 means unknown and
// makes BuildHeader return AVIMUX_E_STREAM.
uint32_t VideoTag(uint32_t stream_type) {
  switch (stream_type) {
    case 0x1B:
      return Tag("H264");
    case 0x24:
      return Tag("HEVC");
    case 0x10:
      return Tag("MP4V");
    case 0xB1:
      return Tag("MJPG");
    default:
      return 0;
  }
}

// Gives the wave format tag: 0xFF for AAC, 6 and 7 for A-law and mu-law, 0x50 for MPEG audio.
// AudioStrl picks its layout by this value, and 0 is reported like an unknown video codec.
uint32_t AudioTag(uint32_t stream_type) {
  switch (stream_type) {
    case 0x0F:
      return 0x00FF;
    case 0x90:
      return 6;
    case 0x91:
      return 7;
    case 0x03:
      return 0x0050;
    default:
      return 0;
  }
}

// Picks the nearest listed rate, so an odd rate still gets an index: 46000 is 2000 away from 48000
// and 1900 from 44100, giving 4. On a tie the higher rate stays, because only a smaller distance
// replaces it. The larger value is the minuend each time, as the unsigned difference would wrap
// otherwise.
uint32_t SamplingIndex(uint32_t rate) {
  static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
  uint32_t best = 0;
  for (uint32_t i = 1; i < 13; ++i) {
    const uint32_t d = rate > kRates[i] ? rate - kRates[i] : kRates[i] - rate;
    const uint32_t b = rate > kRates[best] ? rate - kRates[best] : kRates[best] - rate;
    if (d < b) best = i;
  }
  return best;
}

void BitmapInfo(HeaderWriter* w, const AVIMUX_STREAM_INFO& s, uint32_t compression) {
  w->U32(Tag("strf"));
  // The first 40 is the chunk size, the second the structure's own size field; the fields from
  // that one to the zeros must add up to 40.
  w->U32(40);
  w->U32(40);
  w->U32(s.width);
  w->U32(s.height);
  w->U16(1);
  w->U16(24);
  w->U32(compression);
  w->U32(s.width * s.height * 3);
  w->Zeros(16);
}

// Writes the first 20 of the 56 body bytes announced here. The caller must follow with exactly 36
// more, from the scale to the frame rectangle, or the strf chunk is not found where the size says.
void StreamHeaderHead(HeaderWriter* w, uint32_t type, uint32_t handler, uint32_t flags) {
  w->U32(Tag("strh"));
  w->U32(56);
  w->U32(type);
  w->U32(handler);
  w->U32(flags);
  w->U16(0);  // priority
  w->U16(0);  // language
  w->U32(0);  // initial frames
}

void VideoStrl(HeaderWriter* w, const Context& c, uint32_t tag) {
  StreamHeaderHead(w, Tag("vids"), tag, 0);
  const double fps = c.fps;
  const double whole = static_cast<double>(static_cast<uint32_t>(fps));
  // The rate is stored as a fraction, rate over scale. A whole number such as 25 becomes 25/1;
  // 90000/3003 is not whole and becomes roughly 29970030/1000000, which keeps the decimals.
  if (fps - whole < 0.0001) {
    w->U32(1);
    w->U32(static_cast<uint32_t>(fps));
  } else {
    w->U32(1000000);
    w->U32(static_cast<uint32_t>(fps * 1000000.0));
  }
  w->U32(0);  // start
  w->U32(c.chunks[kVideo]);
  w->U32(0x100000);
  w->U32(0);  // quality
  w->U32(0);  // sample size
  w->U16(0);
  w->U16(0);
  w->U16(c.info.width);
  w->U16(c.info.height);
  BitmapInfo(w, c.info, tag);
}

void AudioStrl(HeaderWriter* w, const Context& c, uint32_t tag) {
  const AVIMUX_STREAM_INFO& s = c.info;
  const bool aac = tag == 0xFF;
  const bool g711 = tag == 6 || tag == 7;
  StreamHeaderHead(w, Tag("auds"), tag, aac ? 1 : 0);
  // Rate over scale is the number of chunks per second when a chunk holds one coded frame: AAC at
  // 48000 gives 48000/1024 = 46.875. G.711 has no frames, so its unit is a single sample.
  w->U32(aac ? 1024 : g711 ? 1 : 1152);  // scale
  w->U32(g711 ? 8000 : s.sample_rate);   // rate
  w->U32(0);
  w->U32(c.chunks[kAudio]);
  w->U32(0x3000);
  w->U32(0xFFFFFFFF);
  w->U32(g711 ? 1 : 0);
  w->Zeros(8);
  w->U32(Tag("strf"));
  // These sizes must match the branches below. 16 bytes of common fields are followed by 9 for AAC
  // (its pad byte is not counted), 4 for G.711 and 28 for MPEG audio.
  w->U32(aac ? 25 : g711 ? 20 : 44);
  w->U16(tag);
  w->U16(s.channels);
  w->U32(s.sample_rate);
  w->U32(s.bit_rate / 8);
  w->U16(aac ? 4096 : g711 ? 1 : 1152);
  w->U16(s.bits_per_sample);
  if (aac) {
    // AudioSpecificConfig: AAC LC, the sampling index, the channels.
    const uint32_t index = SamplingIndex(s.sample_rate);
    w->U16(2);
    // The 5 bits of the object type, 4 of the index and 4 of the channels run across both bytes.
    // For 44100 Hz (index 4) and stereo they are 0x12 0x10.
    w->U8(2 << 3 | index >> 1);
    w->U8((index & 1) << 7 | (s.channels & 0x0F) << 3);
    w->Zeros(5);
    w->U8(0);  // RIFF pad: the next chunk starts on an even offset
  } else if (g711) {
    w->U16(0);
    w->Zeros(2);
  } else {
    // MPEG-1 wave format, layer 2.
    w->U16(22);
    w->U16(2);
    w->U32(s.bit_rate);
    w->U16(s.channels == 1 ? 8 : 1);
    w->U16(0);
    w->U16(1);
    w->U16(0x10);
    w->U32(0);
    w->U32(0);
    w->Zeros(4);
  }
}

void PrivateStrl(HeaderWriter* w, const Context& c) {
  StreamHeaderHead(w, Tag("pris"), Tag("PRIV"), 0);
  w->U32(0);
  w->U32(0);
  w->U32(0);
  w->U32(c.chunks[kPrivate]);
  w->U32(0x100000);
  w->U32(0);
  w->U32(0);
  w->U16(0);
  w->U16(0);
  w->U16(c.info.width);
  w->U16(c.info.height);
  BitmapInfo(w, c.info, Tag("PRIV"));
}

// A stream is listed only if it is flagged, has a type and has delivered at least one chunk. The
// chunk count is what keeps an announced but silent stream out of the header.
bool Listed(const Context& c, Kind k) {
  const AVIMUX_STREAM_INFO& s = c.info;
  static const uint32_t kFlags[3] = {AVIMUX_STREAM_VIDEO, AVIMUX_STREAM_AUDIO,
                                     AVIMUX_STREAM_PRIVATE};
  const uint32_t type = k == kVideo   ? s.video_stream_type
                        : k == kAudio ? s.audio_stream_type
                                      : s.private_stream_type;
  return (s.stream_flags & kFlags[k]) != 0 && type != 0 && c.chunks[k] != 0;
}

// The header into the (empty) header buffer.
uint32_t BuildHeader(Context* c) {
  HeaderWriter w(c);
  uint32_t streams = 0;
  for (Kind k : {kVideo, kAudio, kPrivate}) streams += Listed(*c, k) ? 1 : 0;
  c->stream_count = streams;
  w.U32(Tag("RIFF"));
  // The size leaves out the 8 bytes of the RIFF head itself. With one chunk of 1000 data bytes,
  // movi_size is 12 + 1008 = 1020 and the index 24, so the field is 1020 + 24 + 8184 = 9228 and
  // the file 9236 bytes.
  w.U32(c->movi_size + c->index_length + (kHeaderListEnd - 8));
  w.U32(Tag("AVI "));
  w.U32(Tag("LIST"));
  w.U32(kHeaderListEnd - 20);
  w.U32(Tag("hdrl"));
  w.U32(Tag("avih"));
  w.U32(56);
  // Microseconds per frame: 40000 at 25 frames per second.
  w.U32(static_cast<uint32_t>(1000000.0 / (c->fps > 0 ? c->fps : 25.0f)));
  w.U32(0);
  w.U32(0);
  w.U32(0x910);
  w.U32(c->chunks[kVideo]);
  w.U32(0);
  w.U32(streams);
  w.U32(0x100000);
  w.U32(c->info.width);
  w.U32(c->info.height);
  w.Zeros(16);
  uint32_t result = AVIMUX_OK;
  for (Kind k : {kVideo, kAudio, kPrivate}) {
    if (!Listed(*c, k)) continue;
    const uint32_t start = w.pos();
    w.U32(Tag("LIST"));
    w.U32(kStrlSize - 8);
    w.U32(Tag("strl"));
    if (k == kVideo) {
      const uint32_t tag = VideoTag(c->info.video_codec_type);
      if (tag == 0) result = AVIMUX_E_STREAM;
      VideoStrl(&w, *c, tag);
    } else if (k == kAudio) {
      const uint32_t tag = AudioTag(c->info.audio_codec_type);
      if (tag == 0) result = AVIMUX_E_STREAM;
      AudioStrl(&w, *c, tag);
    } else {
      PrivateStrl(&w, *c);
    }
    const uint32_t used = w.pos() - start;
    // The JUNK head takes 8 bytes itself. A video section uses 124 bytes, so its filler is 2048 -
    // 124 - 8 = 1916 and the next list starts on the 2048 grid, whatever the codec.
    if (w.ok() && used + 8 <= kStrlSize) {
      w.U32(Tag("JUNK"));
      w.U32(kStrlSize - used - 8);
      w.Zeros(kStrlSize - used - 8);
    }
  }
  // Fills up to kHeaderListEnd, so the movi list starts at the same offset however many streams
  // are listed. That is what lets a rebuilt header replace the first one without moving the
  // chunks.
  if (w.ok() && w.pos() < kHeaderListEnd - 8) {
    const uint32_t fill = kHeaderListEnd - w.pos() - 8;
    w.U32(Tag("JUNK"));
    w.U32(fill);
    w.Zeros(fill);
  }
  w.U32(Tag("LIST"));
  w.U32(c->movi_size - 8);
  w.U32(Tag("movi"));
  // Lack of space takes precedence over an unknown codec, since the buffer is then incomplete.
  if (!w.ok()) return AVIMUX_E_SPACE;
  return result;
}

// Writes the idx1 head once; a nonzero length marks it as present. The size stays 0 until
// AVIMUX_BuildIndex fills it in.
void InitIndex(Context* c) {
  if (c->index_length != 0) return;
  PutLe32(c->index, Tag("idx1"));
  PutLe32(c->index + 4, 0);
  c->index_length = 8;
}

}  // namespace

extern "C" {

void avimux_log(const char*, ...) {}

uint32_t AVIMUX_GetMemSize(AVIMUX_PARAM* param, const AVIMUX_STREAM_INFO* info) {
  if (param == nullptr || info == nullptr) return AVIMUX_E_ARGUMENT;
  param->memory_size = AVIMUX_MEM_SIZE;
  return AVIMUX_OK;
}

uint32_t AVIMUX_Create(AVIMUX_PARAM* param, void** handle) {
  if (param == nullptr || handle == nullptr || param->memory == nullptr ||
      param->memory_size < AVIMUX_MEM_SIZE ||
      reinterpret_cast<uintptr_t>(param->memory) % alignof(Context) != 0) {
    return AVIMUX_E_ARGUMENT;
  }
  memset(param->memory, 0, sizeof(Context));
  Context* c = new (param->memory) Context;
  c->info = param->stream_info;
  c->first_chunk = 1;
  // Index offsets count from the "movi" letters, so the first chunk must come out at 4. Process
  // adds 8 before storing, hence the start at -4.
  c->next_offset = -4;
  c->movi_size = 12;
  const uint32_t duration = c->info.frame_duration;
  // The frame duration is in 1/90000 s: 3600 gives 25 frames per second. Zero also falls back to
  // 25.
  c->fps = duration != 0 ? 90000.0f / static_cast<float>(duration) : 25.0f;
  *handle = c;
  return AVIMUX_OK;
}

uint32_t AVIMUX_Process(void* handle, AVIMUX_PROCESS_PARAM* p) {
  if (handle == nullptr || p == nullptr) return AVIMUX_E_ARGUMENT;
  Context* c = static_cast<Context*>(handle);
  p->written = 0;
  Kind kind;
  uint32_t id;
  uint32_t flags = 0;
  switch (p->frame_kind) {
    case AVIMUX_FRAME_I:
      flags = 0x10;
      [[fallthrough]];
    case AVIMUX_FRAME_P:
    case AVIMUX_FRAME_B:
      kind = kVideo;
      id = Tag("00dc");
      break;
    case AVIMUX_FRAME_AUDIO:
      kind = kAudio;
      id = Tag("01wb");
      flags = 0x10;
      break;
    case AVIMUX_FRAME_PRIVATE:
      kind = kPrivate;
      id = Tag("02zq");
      break;
    default:
      return AVIMUX_E_STREAM;
  }
  if (p->data == nullptr || p->length == 0 || p->output == nullptr) return AVIMUX_E_ARGUMENT;
  if (c->started == 0 && p->frame_kind != AVIMUX_FRAME_I) return AVIMUX_E_NOT_STARTED;
  // Everything is checked before anything is written or counted: a chunk
  // that the index, the output or the RIFF sizes cannot take is refused
  // whole, so header and index never describe a chunk the file lacks.
  const uint32_t pad = p->length & 1;
  const uint64_t chunk = uint64_t{8} + p->length + pad;
  const uint64_t header = c->header_written ? 0 : AVIMUX_HEADER_SIZE;
  const uint32_t index_after = (c->index_length == 0 ? 8 : c->index_length) + 16;
  if (index_after > AVIMUX_INDEX_SIZE) return AVIMUX_E_SPACE;
  if (header + chunk > p->output_size) return AVIMUX_E_SPACE;
  const uint64_t movi_after = (c->header_written ? c->movi_size : 12) + chunk;
  // Reserves the full index capacity instead of its present length, so the RIFF size still fits 32
  // bits when the index grows later.
  if (movi_after + AVIMUX_INDEX_SIZE + kHeaderListEnd > 0xFFFFFFFFull) return AVIMUX_E_SPACE;

  c->started = 1;
  uint8_t* out = p->output;
  if (c->header_written == 0) {
    c->movi_size = 12;
    c->header_length = 0;
    BuildHeader(c);  // the first header lists no stream yet
    memcpy(out, c->header, AVIMUX_HEADER_SIZE);
    out += AVIMUX_HEADER_SIZE;
    c->header_size = AVIMUX_HEADER_SIZE;
    // BuildHeader appends at header_length, so it goes back to 0 for the header to be rebuilt from
    // the front.
    c->header_length = 0;
    c->header_written = 1;
  }
  PutLe32(out, id);
  PutLe32(out + 4, p->length);
  memcpy(out + 8, p->data, p->length);
  if (pad != 0) out[8 + p->length] = 0;
  c->cur_pad = pad;
  c->movi_size += static_cast<uint32_t>(chunk);
  c->first_chunk = 0;

  InitIndex(c);
  ++c->chunks[kind];
  // Steps over the previous chunk: its head, data and pad byte. After a first chunk of 5 bytes at
  // offset 4, the next one is at 4 + 5 + 1 + 8 = 18.
  c->next_offset += static_cast<int32_t>(c->prev_size + c->prev_pad + 8);
  c->prev_size = p->length;
  c->prev_pad = pad;
  c->entry[0] = id;
  c->entry[1] = flags;
  c->entry[2] = static_cast<uint32_t>(c->next_offset);
  c->entry[3] = p->length;
  for (int i = 0; i < 4; ++i) PutLe32(c->index + c->index_length + 4 * i, c->entry[i]);
  c->index_length += 16;
  p->written = static_cast<uint32_t>(header + chunk);
  return AVIMUX_OK;
}

// Hands out the context's own buffer, not a copy. The size field leaves out the 8 head bytes:
// three chunks give a length of 56 and a size of 48.
uint32_t AVIMUX_BuildIndex(void* handle, AVIMUX_OUTPUT* out) {
  if (handle == nullptr || out == nullptr) return AVIMUX_E_ARGUMENT;
  Context* c = static_cast<Context*>(handle);
  InitIndex(c);
  PutLe32(c->index + 4, c->index_length - 8);
  out->data = c->index;
  out->length = c->index_length;
  out->size = AVIMUX_INDEX_SIZE;
  return AVIMUX_OK;
}

// Rebuilds the header from the counts reached so far, at the size of the first one, to be written
// over it. The RIFF size includes index_length, so if no chunk was packed, AVIMUX_BuildIndex has
// to run first for its 8 bytes to count.
uint32_t AVIMUX_UpdateHeader(void* handle, AVIMUX_OUTPUT* out) {
  if (handle == nullptr || out == nullptr) return AVIMUX_E_ARGUMENT;
  Context* c = static_cast<Context*>(handle);
  const uint32_t r = BuildHeader(c);
  if (r != AVIMUX_OK) {
    printf("avimux--something failed at line [%d]\n", __LINE__);
    return r;
  }
  out->data = c->header;
  out->length = AVIMUX_HEADER_SIZE;
  out->size = AVIMUX_HEADER_SIZE;
  return AVIMUX_OK;
}

// Nothing to release: the context lies in memory the caller owns.
uint32_t AVIMUX_Detroy(void*) { return AVIMUX_OK; }

}  // extern "C"
