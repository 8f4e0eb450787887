// AVI parser core: header list, `movi` and `idx1`, one chunk per call.
#include "avi_demux.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <type_traits>

#include "byte_order.h"
#include "diza_codes.h"
#include "file_window.h"

namespace {

using qv::demux::Le16;
using qv::demux::Le32;

// Walks an AVI file by its `idx1` index and hands out one chunk per call. The header is parsed
// twice in a scratch block: AVIDEMUX_GetMemSize needs it to work out the buffer sizes, and
// AVIDEMUX_Create copies the parsed State into the caller's instance memory and loads the bytes
// behind `movi` after it. ReadIndex then moves the index entries to the start of that buffer,
// where SeekTo and ReadFrame step through them. AVIDEMUX_Process shares the entry position and the
// per-kind counters between calls, since time stamps are computed from the counters.
// AVIDEMUX_Detroy closes the file.
constexpr uint32_t kScratchSize = 512 * 1024;
// Internal: an empty chunk (writers put some in front of audio); it counts
// for the time stamps but gives no frame.
constexpr uint32_t kEmptyChunk = 1;
// Size of State::stream; ReadHeaderList refuses a header that announces more streams before it
// would write past the array.
constexpr uint32_t kMaxStreams = 6;
// Larger files are refused in ParseHeader. The bound lies below 2^32, so an accepted file size
// fits a 32-bit field.
constexpr uint32_t kLargestFile = 0xFF5C28F5u;

// Gives the value that Le32 reads from the same four bytes, so "LIST" becomes 0x5453494C. The
// array length of 5 includes the terminator, so a string of another length does not compile, and
// constexpr lets the result serve as a case label.
constexpr uint32_t Tag(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

enum ChunkKind : uint32_t { kNone = 0, kVideoChunk = 1, kAudioChunk = 2, kPrivateChunk = 3 };

// Raw copies of a stream's two header chunks; their little-endian fields are decoded later by
// VideoInfo and AudioInfo.
struct Stream {
  uint8_t strh[56];
  // A video format fills at most 40 of these bytes, an audio format at most 44; what a shorter
  // chunk leaves out stays zero.
  uint8_t strf[44];
  uint32_t type;
};

// Lives first in the scratch block and is then copied to the start of the instance memory, so
// `buffer` has to be pointed at the new block after the copy.
struct State {
  FILE* file;
  uint32_t riff_found, header_read, movi_found, index_read;
  // Index entry the next read takes. Process moves it on even when the read fails, and SeekTo sets
  // it.
  uint32_t entry;
  uint64_t file_size;
  // Position in `buffer`, not in the file. The two agree only while the buffer holds the file's
  // first bytes.
  uint64_t scan;
  uint64_t movi_offset;  // file offset of the `movi` fourcc
  // First file offset behind the list. The list size counts the `movi` fourcc: a LIST at 100 with
  // size 1000 gives movi_offset 108 and movi_end 1108.
  uint64_t movi_end;
  uint32_t streams;
  // The counter is the number of the next video frame, and the duration is in milliseconds per
  // frame.
  uint32_t video_rate, video_counter, video_codec, video_duration;
  uint32_t audio_duration, audio_rate, audio_channels, audio_counter, audio_bit_rate, audio_codec,
      audio_bits;
  uint32_t private_codec, private_counter;
  uint32_t kind;
  uint32_t width, height;
  uint32_t total_frames;  // bound of the index entries read
  // Whole 16-byte entries at the start of `buffer`.
  uint32_t entries;
  // The index ran past the file: its whole entries are read and the rest is
  // refused once.
  uint32_t index_cut;
  uint32_t frame_capacity;
  uint64_t held;    // bytes in the buffer
  uint8_t* buffer;  // header bytes (scratch) or the bytes behind `movi`
  // Chunks lie close together: read ahead through a window of the file
  // behind the index in the instance memory.
  qv::demux::FileWindow window;
  uint8_t avih[56];
  Stream stream[kMaxStreams];
};

// State is copied between memory blocks and its destructor is not run, which is fine only while it
// holds plain data.
static_assert(std::is_trivially_copyable_v<State>);

// Rounded up to a multiple of 16, so the buffer behind the State keeps the block's alignment to
// 16. GetMemSize and Create must both use it, or the sizes they compute would differ.
constexpr size_t StateSize() { return (sizeof(State) + 15) & ~size_t{15}; }

// Tests that n bytes at `at` are held without forming at + n, which could wrap. With 100 bytes
// held, at 96 and n 8 fail because only 4 remain.
bool Has(const State& s, uint64_t at, uint64_t n) { return at <= s.held && n <= s.held - at; }

// The next `fourcc` from one past the scan position.
uint32_t Sync(State* s, uint32_t fourcc) {
  // Starting one past the scan position keeps a candidate that was just rejected from being found
  // again. A match needs 13 bytes from its start, and without one the scan position stays where it
  // was.
  for (uint64_t i = s->scan + 1; Has(*s, i, 13); ++i) {
    if (Le32(s->buffer + i) == fourcc) {
      s->scan = i;
      return AVIDEMUX_OK;
    }
  }
  return AVIDEMUX_E_FILE;
}

// A list header at the scan position: `LIST`, size, type.
bool ListAt(const State& s, uint64_t at, uint32_t type, uint32_t* size) {
  if (!Has(s, at, 12) || Le32(s.buffer + at) != Tag("LIST")) return false;
  *size = Le32(s.buffer + at + 4);
  // The size counts the type fourcc, so less than 4 cannot be a list. `*size` is already written
  // when this test fails, so callers use it only on true.
  return *size <= s.file_size && *size >= 4 && Le32(s.buffer + at + 8) == type;
}

// Maps the handler fourcc of the stream header to a codec. Only the listed spellings match, and 0
// stands for an unsupported one.
uint32_t VideoCodec(uint32_t handler) {
  switch (handler) {
    case Tag("H264"):
    case Tag("h264"):
    case Tag("X264"):
    case Tag("x264"):
    case Tag("AVC1"):
    case Tag("avc1"):
      return DIZA_CODEC_H264;
    case Tag("H265"):
    case Tag("h265"):
    case Tag("HEVC"):
    case Tag("hevc"):
      return DIZA_CODEC_H265;
    case Tag("XVID"):
    case Tag("xvid"):
    case Tag("DIVX"):
    case Tag("DX50"):
    case Tag("FMP4"):
    case Tag("MP4V"):
      return DIZA_CODEC_MPEG4;
    case Tag("MJPG"):
      return DIZA_CODEC_MJPEG;
    case Tag("IYUV"):
      return DIZA_CODEC_RAW_PICTURE;
    default:
      return 0;
  }
}

uint32_t VideoInfo(State* s, const Stream& st) {
  const uint32_t codec = VideoCodec(Le32(st.strh + 4));
  if (codec == 0) return AVIDEMUX_E_UNSUPPORTED;
  s->video_codec = codec;
  const uint32_t scale = Le32(st.strh + 20);
  const uint32_t rate = Le32(st.strh + 24);
  // Either zero would leave no usable rate, and a zero would also be a divisor below, so 25 frames
  // per second and 40 ms are assumed.
  if (scale == 0 || rate == 0) {
    s->video_rate = 25;
    s->video_duration = 40;
  } else {
    // Both results are cut to whole numbers: rate 30000 with scale 1001 gives 29 frames per second
    // and 33 ms per frame.
    s->video_rate = rate / scale;
    s->video_duration = static_cast<uint32_t>(static_cast<uint64_t>(scale) * 1000 / rate);
  }
  s->width = Le32(st.strf + 4);
  const int32_t height = static_cast<int32_t>(Le32(st.strf + 8));
  // A negative height marks a bitmap stored top row first, and only its size is kept: -1080
  // becomes 1080. Widening to 64 bits before the negation keeps the smallest int32_t from
  // overflowing.
  s->height = height < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(height)) : height;
  return AVIDEMUX_OK;
}

uint32_t AudioInfo(State* s, const Stream& st) {
  const uint32_t scale = Le32(st.strh + 20);
  const uint32_t rate = Le32(st.strh + 24);
  // The stream is accepted with 40 per chunk, but the codec, channels and rate are left as they
  // were.
  if (scale == 0 || rate == 0) {
    s->audio_duration = 40;
    return AVIDEMUX_OK;
  }
  const uint64_t per_rate = static_cast<uint64_t>(scale);
  switch (Le16(st.strf)) {
    // No duration is set for PCM here; ReadFrame derives it from the size of each chunk.
    case 1:
      s->audio_codec = DIZA_CODEC_PCM_RTP;
      break;
    case 6:
      s->audio_codec = DIZA_CODEC_G711A;
      // Scale 1 and rate 8000 give 40 per chunk.
      s->audio_duration = static_cast<uint32_t>(per_rate * 320000 / rate);
      break;
    case 7:
      s->audio_codec = DIZA_CODEC_G711U;
      s->audio_duration = static_cast<uint32_t>(per_rate * 320000 / rate);
      break;
    case 0x55:
      s->audio_codec = AVIDEMUX_CODEC_MP3;
      // Scale 1152 and rate 48000 give 24 ms per chunk.
      s->audio_duration = static_cast<uint32_t>(per_rate * 1000 / rate);
      break;
    case 0xFF:
      s->audio_codec = DIZA_CODEC_AAC;
      s->audio_duration = static_cast<uint32_t>(per_rate * 1000 / rate);
      break;
    default:
      return AVIDEMUX_E_UNSUPPORTED;
  }
  s->audio_channels = Le16(st.strf + 2);
  s->audio_bits = Le16(st.strf + 14);
  // The format stores bytes per second: 32000 becomes 256000 bits per second.
  s->audio_bit_rate = static_cast<uint32_t>(static_cast<uint64_t>(Le32(st.strf + 8)) * 8);
  s->audio_rate = rate;
  return AVIDEMUX_OK;
}

// One attempt at the header list at the scan position.
uint32_t ReadHeaderList(State* s, uint64_t* list_end) {
  uint32_t size;
  // AVIDEMUX_E_NO_INDEX and AVIDEMUX_E_RANGE make ParseHeader try the next `LIST`, while
  // AVIDEMUX_E_UNSUPPORTED ends the parse.
  if (!ListAt(*s, s->scan, Tag("hdrl"), &size)) return AVIDEMUX_E_NO_INDEX;
  uint64_t at = s->scan + 12;
  if (!Has(*s, at, 8 + 56)) return AVIDEMUX_E_RANGE;
  if (Le32(s->buffer + at) != Tag("avih") || Le32(s->buffer + at + 4) != 56) {
    return AVIDEMUX_E_NO_INDEX;
  }
  memcpy(s->avih, s->buffer + at + 8, 56);
  at += 8 + 56;
  const uint32_t streams = Le32(s->avih + 24);
  uint64_t frames = 0;
  State saved = *s;
  // An earlier attempt may have counted some streams before it failed, so the count starts over.
  s->streams = 0;
  for (uint32_t i = 0; i < streams; ++i) {
    if (i >= kMaxStreams) {
      *s = saved;
      return AVIDEMUX_E_UNSUPPORTED;
    }
    uint32_t list;
    if (!ListAt(*s, at, Tag("strl"), &list)) return AVIDEMUX_E_NO_INDEX;
    const uint64_t strh = at + 12;
    if (!Has(*s, strh, 8 + 56)) return AVIDEMUX_E_RANGE;
    if (Le32(s->buffer + strh) != Tag("strh") || Le32(s->buffer + strh + 4) != 56) {
      return AVIDEMUX_E_NO_INDEX;
    }
    Stream& st = s->stream[i];
    // Clears what an earlier attempt left, so a short format chunk reads as zeros behind its end.
    memset(&st, 0, sizeof(st));
    memcpy(st.strh, s->buffer + strh + 8, 56);
    const uint64_t strf = strh + 8 + 56;
    if (!Has(*s, strf, 8)) return AVIDEMUX_E_RANGE;
    if (Le32(s->buffer + strf) != Tag("strf")) return AVIDEMUX_E_NO_INDEX;
    const uint32_t strf_size = Le32(s->buffer + strf + 4);
    st.type = Le32(st.strh);
    const uint32_t length = Le32(st.strh + 32);
    uint32_t r = AVIDEMUX_OK;
    switch (st.type) {
      case Tag("vids"): {
        // The chunk's own size is cut to what the decoder needs, which also keeps the copy inside
        // `strf`.
        const uint32_t n = strf_size < 40 ? strf_size : 40;
        if (!Has(*s, strf + 8, n)) return AVIDEMUX_E_RANGE;
        memcpy(st.strf, s->buffer + strf + 8, n);
        r = VideoInfo(s, st);
        // The lengths of the video, audio and private streams are added up, because the index
        // holds entries for all of them.
        frames += length;
        break;
      }
      case Tag("auds"): {
        const uint32_t n = strf_size < 44 ? strf_size : 44;
        if (!Has(*s, strf + 8, n)) return AVIDEMUX_E_RANGE;
        memcpy(st.strf, s->buffer + strf + 8, n);
        r = AudioInfo(s, st);
        frames += length;
        break;
      }
      case Tag("pris"):
        if (Le32(st.strh + 4) != Tag("PRIV")) r = AVIDEMUX_E_UNSUPPORTED;
        s->private_codec = AVIDEMUX_CODEC_PRIVATE;
        frames += length;
        break;
      // Text streams are accepted but add nothing to the frame bound.
      case Tag("txts"):
        break;
      default:
        r = AVIDEMUX_E_UNSUPPORTED;
    }
    if (r != AVIDEMUX_OK) return r;
    ++s->streams;
    // Steps by the size of the stream list, so further chunks behind `strf` are passed over. A
    // position past the held bytes makes the next ListAt fail.
    at += static_cast<uint64_t>(list) + 8;
  }
  s->total_frames = Le32(s->avih + 16);
  // The larger count wins: 250 frames in `avih` with 250 video and 400 audio chunks give a bound
  // of 650. Otherwise Bound would end the reading before the last entries.
  if (frames > s->total_frames) {
    s->total_frames = frames > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(frames);
  }
  *list_end = s->scan + static_cast<uint64_t>(size) + 8;
  return AVIDEMUX_OK;
}

// Reads the header from the first bytes of the file into `s->buffer`
// (`room` bytes). Leaves the file open on success.
uint32_t ParseHeader(State* s, const char* path, uint32_t room) {
  s->file = fopen(path, "rb");
  if (s->file == nullptr) return AVIDEMUX_E_FILE;
  // Result of the early breaks below; each of them leads to the one place that closes the file.
  uint32_t r = AVIDEMUX_E_FILE;
  do {
    if (fseeko(s->file, 0, SEEK_END) != 0) break;
    const off_t size = ftello(s->file);
    if (size < 0 || static_cast<uint64_t>(size) > kLargestFile) break;
    s->file_size = static_cast<uint64_t>(size);
    if (fseeko(s->file, 0, SEEK_SET) != 0) break;
    // Only the first `room` bytes are looked at, so the header list and the start of `movi` must
    // lie within them.
    const uint64_t want = s->file_size < room ? s->file_size : room;
    if (fread(s->buffer, 1, want, s->file) != want) break;
    s->held = want;
    if (!Has(*s, 0, 12) || Le32(s->buffer) != Tag("RIFF") || Le32(s->buffer + 8) != Tag("AVI ")) {
      break;
    }
    s->riff_found = 1;
    // The first list follows the 12 bytes of `RIFF`, size and `AVI `.
    s->scan = 12;
    uint64_t list_end = 0;
    // Tries each `LIST` in turn until one parses as the header list. Sync's error ends the loop
    // when no candidate is left.
    for (;;) {
      r = ReadHeaderList(s, &list_end);
      if (r == AVIDEMUX_OK) break;
      if (r == AVIDEMUX_E_UNSUPPORTED) break;
      r = Sync(s, Tag("LIST"));
      if (r != AVIDEMUX_OK) break;
    }
    if (r != AVIDEMUX_OK) break;
    s->header_read = 1;
    // Skips the whole header list, so the search for `movi` does not look at the stream lists
    // inside it.
    s->scan = list_end;
    for (;;) {
      uint32_t size;
      if (ListAt(*s, s->scan, Tag("movi"), &size)) {
        s->movi_offset = s->scan + 8;
        s->movi_end = s->movi_offset + size;
        break;
      }
      r = Sync(s, Tag("LIST"));
      if (r != AVIDEMUX_OK) break;
    }
    if (r != AVIDEMUX_OK) break;
    s->movi_found = 1;
    s->scan = 0;
    // Nothing follows the list, so there can be no index.
    if (s->movi_end >= s->file_size) {
      r = AVIDEMUX_E_NO_INDEX;
      break;
    }
    // From here `held` is the number of bytes behind `movi`, although the buffer still contains
    // the header. Both callers size the instance memory by it, and Create reads those bytes.
    s->held = s->file_size - s->movi_end;
    return AVIDEMUX_OK;
  } while (false);
  fclose(s->file);
  s->file = nullptr;
  return r;
}

uint32_t ReadIndex(State* s) {
  uint64_t at = 0;
  // Position 0 is tested here because Sync begins one past the scan position.
  while (!(Has(*s, at, 8) && Le32(s->buffer + at) == Tag("idx1"))) {
    s->scan = at;
    if (Sync(s, Tag("idx1")) != AVIDEMUX_OK) return AVIDEMUX_E_FILE;
    at = s->scan;
  }
  s->scan = at;
  uint32_t size = Le32(s->buffer + s->scan + 4);
  if (!Has(*s, s->scan + 8, size)) {
    // An index cut short (or with a size past the file) still places the
    // chunks of its whole entries.
    size = static_cast<uint32_t>((s->held - s->scan - 8) & ~uint64_t{15});
    s->index_cut = 1;
  }
  // Puts entry i at 16 * i from the start of the buffer. Source and target may overlap, hence
  // memmove.
  memmove(s->buffer, s->buffer + s->scan + 8, size);
  // Trailing bytes that do not make a whole entry are ignored: 100 bytes hold 6 entries.
  s->entries = size / 16;
  s->held = size;
  s->index_read = 1;
  return AVIDEMUX_OK;
}

// Looks only at the last two characters of the chunk id, which Le32 puts in the upper half. The
// stream number in front is ignored, so `00dc` and `01dc` are both video.
uint32_t KindOfId(uint32_t id) {
  switch (id >> 16) {
    case 'd' | 'c' << 8:
    case 'd' | 'b' << 8:
      return kVideoChunk;
    case 'w' | 'b' << 8:
      return kAudioChunk;
    case 'z' | 'q' << 8:
      return kPrivateChunk;
    default:
      return kNone;
  }
}

// Neither count may be exceeded: the header bounds what is played, and `entries` bounds what is in
// the buffer.
uint32_t Bound(const State& s) { return s.total_frames < s.entries ? s.total_frames : s.entries; }

// Walks the index from its start, because the audio and private counters must equal the number of
// such entries before the target. On failure the position and the counters stay unchanged.
uint32_t SeekTo(State* s, _AVIDEMUX_PARAM_* p) {
  uint32_t target;
  if (p->seek_mode == 2) {
    // Time to zero-based frame number: 1000 ms at 40 ms per frame is frame 25. A zero duration
    // selects frame 0 instead of dividing by it.
    target = s->video_duration == 0 ? 0 : p->seek_time / s->video_duration;
  } else if (p->seek_mode == 1) {
    target = p->seek_frame;
  } else {
    return AVIDEMUX_E_ARGUMENT;
  }
  const uint32_t bound = Bound(*s);
  uint32_t audio = 0, priv = 0, video = 0;
  for (uint32_t i = 0; i < bound; ++i) {
    const uint32_t kind = KindOfId(Le32(s->buffer + 16ull * i));
    if (kind == kAudioChunk) ++audio;
    if (kind == kPrivateChunk) ++priv;
    if (kind != kVideoChunk) continue;
    // Compares before counting, so target 2 stops at the third video entry.
    if (video++ == target) {
      s->entry = i;
      s->video_counter = target;
      s->audio_counter = audio;
      s->private_counter = priv;
      return AVIDEMUX_OK;
    }
  }
  return AVIDEMUX_E_SEEK;
}

// The position of a rate is its ADTS frequency index, so the order must not change: 44100 is index
// 4.
constexpr uint32_t kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};

// Writes the 7-byte ADTS header that lets a raw AAC chunk stand alone in a stream. `frame_length`
// has to include these 7 bytes.
void Adts(uint8_t* o, uint32_t rate, uint32_t channels, uint32_t frame_length) {
  // A rate that is not in the table is written as index 8, which is 16000.
  uint32_t index = 8;
  for (uint32_t i = 0; i < 13; ++i) {
    if (kAacRates[i] == rate) index = i;
  }
  o[0] = 0xFF;
  o[1] = 0xF1;
  o[2] = static_cast<uint8_t>(1 << 6 | index << 2);
  // The 13-bit length is spread over three bytes: 2 bits here, 8 in the next and 3 in the one
  // after. A length of 519 gives 0, 0x40 and 0xE0, the last joined with 0x1F.
  o[3] = static_cast<uint8_t>((channels & 3) << 6 | ((frame_length >> 11) & 3));
  o[4] = static_cast<uint8_t>(frame_length >> 3);
  o[5] = static_cast<uint8_t>((frame_length & 7) << 5 | 0x1F);
  o[6] = 0xFC;
}

// Reads the chunk of the current entry into the frame buffer. The counters advance before the
// chunk is checked, so a damaged or empty chunk still takes up its time slot and later stamps do
// not shift.
uint32_t ReadFrame(State* s, _AVIDEMUX_PARAM_* p) {
  if (s->entry >= s->entries) return AVIDEMUX_E_RANGE;
  // An entry holds the chunk id at 0, the offset at 8 and the size at 12.
  const uint8_t* e = s->buffer + 16ull * s->entry;
  const uint32_t kind = KindOfId(Le32(e));
  const uint32_t size = Le32(e + 12);
  const uint64_t entry_offset = Le32(e + 8);
  // Offsets count from `movi` when the first entry's is 4, else from the
  // file's start.
  const bool relative = Le32(s->buffer + 8) == 4;
  // With `movi` at 2000, a relative offset of 4 points to the chunk header at 2004.
  uint64_t offset = entry_offset + (relative ? s->movi_offset : 0);
  uint32_t codec = 0;
  switch (kind) {
    case kVideoChunk:
      codec = s->video_codec;
      p->time_stamp = s->video_counter * s->video_duration;
      p->video_frame_number = s->video_counter++;
      break;
    case kAudioChunk:
      codec = s->audio_codec;
      p->time_stamp = s->audio_counter * s->audio_duration;
      p->audio_frame_number = s->audio_counter++;
      break;
    case kPrivateChunk:
      codec = s->private_codec;
      p->private_frame_number = s->private_counter++;
      // Private data takes the stamp of the last video frame before it, or 0 when there has been
      // none.
      p->time_stamp = s->video_counter == 0 ? 0 : (s->video_counter - 1) * s->video_duration;
      break;
    default:
      return AVIDEMUX_E_FILE;
  }
  s->kind = kind;
  // AAC chunks need room in front for the ADTS header, so the payload is read 7 bytes into the
  // frame buffer.
  const uint32_t header = codec == DIZA_CODEC_AAC ? 7 : 0;
  // A chunk larger than the frame buffer is refused, not read past it.
  if (size > s->frame_capacity - header) return AVIDEMUX_E_RANGE;
  // The chunk's own header must be the one the entry names: an entry whose
  // offset or size was damaged would otherwise hand out other bytes as this
  // frame, or pass a frame over as dropped.
  uint8_t chunk[8];
  auto names_this_chunk = [&](uint64_t at) {
    return qv::demux::WindowRead(s->file, &s->window, at, chunk, 8) && Le32(chunk) == Le32(e) &&
           Le32(chunk + 4) == size;
  };
  if (!names_this_chunk(offset)) {
    // A damaged first entry must not take every other one with it: the
    // other base is tried before the entry counts as damaged.
    offset = entry_offset + (relative ? 0 : s->movi_offset);
    if (!names_this_chunk(offset)) return AVIDEMUX_E_FILE;
  }
  // Tested only after the chunk header matched, so a damaged entry is not taken for an empty
  // chunk.
  if (size == 0) return kEmptyChunk;
  if (!qv::demux::WindowRead(s->file, &s->window, offset + 8, p->frame_buffer + header, size)) {
    return AVIDEMUX_E_FILE;
  }
  if (header != 0) Adts(p->frame_buffer, s->audio_rate, s->audio_channels, size + 7);
  if (kind == kAudioChunk && codec == DIZA_CODEC_PCM_RTP && s->audio_bit_rate != 0) {
    // 640 bytes at 128000 bits per second last 40 ms. The stamp of this chunk is already set, so
    // the value counts from the next audio chunk on.
    s->audio_duration =
        static_cast<uint32_t>(static_cast<uint64_t>(size) * 8000 / s->audio_bit_rate);
  }
  if (kind == kPrivateChunk) {
    p->private_type = size >= 2 ? qv::demux::Get16(p->frame_buffer) : 0;
  }
  p->media_type = codec;
  p->frame_length = size + header;
  if (p->data_hook != nullptr) p->data_hook(p->frame_buffer, p->frame_length, codec);
  return AVIDEMUX_OK;
}

void CopyInfo(const State& s, _AVIDEMUX_PARAM_* p) {
  p->frame_rate = s.video_rate;
  p->width = s.width;
  p->height = s.height;
  p->sample_rate = s.audio_rate;
  p->channels = s.audio_channels;
  p->bits_per_sample = s.audio_bits;
  p->audio_bit_rate = s.audio_bit_rate;
}

}  // namespace

// Parses the header only to learn the sizes. The caller then provides the instance memory and the
// frame buffer, and Create opens and parses the file again.
extern "C" uint32_t AVIDEMUX_GetMemSize(_AVIDEMUX_PARAM_* p) {
  if (p == nullptr) return AVIDEMUX_E_ARGUMENT;
  p->scratch = malloc(kScratchSize);
  if (p->scratch == nullptr) return AVIDEMUX_E_SCRATCH;
  State* s = new (p->scratch) State{};
  s->buffer = static_cast<uint8_t*>(p->scratch) + StateSize();
  // The path comes from the caller, so its last byte is forced to zero to end the string inside
  // the array.
  p->file_path[sizeof(p->file_path) - 1] = '\0';
  const uint32_t r = ParseHeader(s, p->file_path, kScratchSize - StateSize());
  if (r == AVIDEMUX_OK) {
    fclose(s->file);
    // The read window behind the index bytes.
    const uint64_t size = StateSize() + s->held + qv::demux::kFileWindowSize;
    // If the read window would push the size past 32 bits it is left out, and Create then works
    // without it.
    p->instance_size = size <= UINT32_MAX ? static_cast<uint32_t>(size)
                                          : static_cast<uint32_t>(StateSize() + s->held);
    p->frame_buffer_size = s->video_codec == DIZA_CODEC_RAW_PICTURE ? 4u << 20 : 2u << 20;
  }
  free(p->scratch);
  p->scratch = nullptr;
  return r;
}

extern "C" uint32_t AVIDEMUX_Create(_AVIDEMUX_PARAM_* p, void** handle) {
  if (p == nullptr || handle == nullptr || p->instance_memory == nullptr ||
      p->frame_buffer == nullptr) {
    return AVIDEMUX_E_ARGUMENT;
  }
  if (reinterpret_cast<uintptr_t>(p->instance_memory) % alignof(State) != 0) {
    return AVIDEMUX_E_ARGUMENT;
  }
  p->scratch = malloc(kScratchSize);
  if (p->scratch == nullptr) return AVIDEMUX_E_SCRATCH;
  State* scratch = new (p->scratch) State{};
  scratch->buffer = static_cast<uint8_t*>(p->scratch) + StateSize();
  p->file_path[sizeof(p->file_path) - 1] = '\0';
  uint32_t r = ParseHeader(scratch, p->file_path, kScratchSize - StateSize());
  // Saved before the scratch block is freed. Its `buffer` still points into that block and must
  // not be used until it is set again below.
  State state = *scratch;
  free(p->scratch);
  p->scratch = nullptr;
  if (r != AVIDEMUX_OK) return r;
  // The first comparison keeps the subtraction in the second from wrapping.
  if (p->instance_size < StateSize() || p->instance_size - StateSize() < state.held ||
      p->frame_buffer_size == 0) {
    fclose(state.file);
    return AVIDEMUX_E_ARGUMENT;
  }
  memset(p->instance_memory, 0, p->instance_size);
  memset(p->frame_buffer, 0, p->frame_buffer_size);
  State* s = new (p->instance_memory) State(state);
  s->buffer = static_cast<uint8_t*>(p->instance_memory) + StateSize();
  s->frame_capacity = p->frame_buffer_size;
  // Without room for the window every chunk is read from the file.
  s->window = {};
  // The window goes behind the bytes read from the file, so ReadIndex can move the entries without
  // touching it.
  if (p->instance_size - StateSize() - s->held >= qv::demux::kFileWindowSize) {
    s->window.data = s->buffer + s->held;
  }
  if (fseeko(s->file, static_cast<off_t>(s->movi_end), SEEK_SET) != 0 ||
      fread(s->buffer, 1, s->held, s->file) != s->held) {
    fclose(s->file);
    s->file = nullptr;
    return AVIDEMUX_E_ARGUMENT;
  }
  r = ReadIndex(s);
  if (r != AVIDEMUX_OK) {
    fclose(s->file);
    s->file = nullptr;
    return r;
  }
  CopyInfo(*s, p);
  *handle = s;
  return AVIDEMUX_OK;
}

extern "C" uint32_t AVIDEMUX_Process(_AVIDEMUX_PARAM_* p, void* handle) {
  if (p == nullptr || handle == nullptr) return AVIDEMUX_E_ARGUMENT;
  State* s = static_cast<State*>(handle);
  if (s->buffer == nullptr || s->file == nullptr || p->frame_buffer == nullptr) {
    return AVIDEMUX_E_ARGUMENT;
  }
  // The mode is not cleared here, so a caller that leaves it set seeks again on each call.
  if (p->seek_mode != 0) {
    const uint32_t r = SeekTo(s, p);
    if (r != AVIDEMUX_OK) return r;
  }
  p->end_flag = 0;
  if (s->index_cut) {
    s->index_cut = 0;
    return AVIDEMUX_E_RANGE;  // the entries the file lost, said once
  }
  if (s->entry >= Bound(*s)) {
    p->end_flag = 1;
    return AVIDEMUX_E_RANGE;
  }
  uint32_t r;
  do {
    r = ReadFrame(s, p);
    // A chunk that cannot be read is passed over: the next call reads the
    // next one.
    ++s->entry;
  } while (r == kEmptyChunk && s->entry < Bound(*s));
  // Only empty chunks were left before the bound, so there is no frame to give.
  if (r == kEmptyChunk) r = AVIDEMUX_E_RANGE;
  // Set along with the last frame, so the caller need not make another call to learn of the end.
  if (s->entry >= Bound(*s)) p->end_flag = 1;
  if (r != AVIDEMUX_OK) return r;
  CopyInfo(*s, p);
  return AVIDEMUX_OK;
}

// The instance memory and the frame buffer stay with the caller. Clearing `file` makes a later
// Process call on the handle return AVIDEMUX_E_ARGUMENT.
extern "C" uint32_t AVIDEMUX_Detroy(void* handle) {
  if (handle == nullptr) return AVIDEMUX_E_ARGUMENT;
  State* s = static_cast<State*>(handle);
  if (s->file != nullptr) fclose(s->file);
  s->file = nullptr;
  return AVIDEMUX_OK;
}
