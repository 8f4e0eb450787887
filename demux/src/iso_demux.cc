// MP4 parser core: the box readers, the sample tables and file mode.
#include <math.h>
#include <string.h>

#include <new>
#include <type_traits>

#include "byte_order.h"
#include "iso_demux_core.h"
#include "mp4_esds.h"

namespace qv::demux::iso {
namespace {

// Parses the `moov` box of an MP4 in place and hands out its samples one call at a time, rewritten
// into a form a decoder can take. Create reads the box, and Walk and ReadChild descend through it
// and leave Track tables that point into that buffer. BoundSamples then works out how many samples
// the tables can really serve. Each FileProcess call picks a track, locates and times its next
// sample, examines the sample entry and only then reads the data. The position in each track is
// kept by kind in the instance, and cursors in the tracks make sequential lookups cheap.
constexpr uint32_t kMoov = Fourcc("moov");
constexpr uint32_t kMoovSwapped = Fourcc("voom");
constexpr uint32_t kMdat = Fourcc("mdat");
constexpr uint32_t kTrak = Fourcc("trak");
constexpr uint32_t kMdia = Fourcc("mdia");
constexpr uint32_t kMinf = Fourcc("minf");
constexpr uint32_t kStbl = Fourcc("stbl");
constexpr uint32_t kMvex = Fourcc("mvex");
constexpr uint32_t kTrex = Fourcc("trex");
constexpr uint32_t kTkhd = Fourcc("tkhd");

// Indexed by the 4-bit rate index of an AAC configuration, so index 4 is 44100 Hz. There are only
// 13 entries; ExamineMp4a must refuse larger indexes before it looks here.
constexpr uint32_t kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};

// Create and PrepareFile clear the memory and then place an Instance in it with a plain `new`,
// relying on zero as the starting state. A member initializer or constructor in Instance would put
// work into that `new`, and this assertion stops the build if one is added.
static_assert(std::is_trivially_default_constructible_v<Instance>);

bool IsMoovType(uint32_t type) { return type == kMoov || type == kMoovSwapped; }

// The file through its read window.
const uint8_t* View(Instance* s, uint64_t offset, uint64_t n) {
  return qv::demux::WindowView(s->file, &s->window, offset, n);
}

uint32_t ReadAt(Instance* s, uint64_t offset, void* to, uint64_t n) {
  return qv::demux::WindowRead(s->file, &s->window, offset, to, n) ? ISO_DEMUX_OK
                                                                   : ISO_DEMUX_E_FILE;
}

// Top-level scan for `moov`: its offset and size (64-bit sizes reported as
// they are; the reading at creation refuses them).
uint32_t FindMoov(FILE* f, uint64_t* position, uint64_t* size, uint64_t* file_size_out = nullptr) {
  // The scan only hops from header to header, so a large `mdat` in front of the `moov` costs one
  // seek. The end of the file is measured first because each size is checked against it.
  if (fseeko(f, 0, SEEK_END) != 0) return ISO_DEMUX_E_FILE;
  const off_t end = ftello(f);
  if (end < 0) return ISO_DEMUX_E_FILE;
  const uint64_t file_size = static_cast<uint64_t>(end);
  if (file_size_out != nullptr) *file_size_out = file_size;
  uint64_t at = 0;
  while (file_size - at >= 8) {
    uint8_t h[16];
    if (fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0 || fread(h, 1, 8, f) != 8) {
      return ISO_DEMUX_E_FILE;
    }
    uint64_t box = Get32(h);
    uint32_t header = 8;
    // A 32-bit size of 1 means that the real size follows the type as a 64-bit number, which makes
    // the header 16 bytes long. That second read goes on where the first stopped, so it needs no
    // seek.
    if (box == 1) {
      if (file_size - at < 16 || fread(h + 8, 1, 8, f) != 8) return ISO_DEMUX_E_MALFORMED;
      box = static_cast<uint64_t>(Get32(h + 8)) << 32 | Get32(h + 12);
      header = 16;
    }
    // A size of 0, which the format uses for a box that runs to the end of the file, is refused
    // here, as is a size smaller than the header just read.
    if (box == 0 || box > file_size || box < header) return ISO_DEMUX_E_MALFORMED;
    if (IsMoovType(Get32(h + 4))) {
      if (box < 8 || box > file_size) return ISO_DEMUX_E_MALFORMED;
      *position = at;
      *size = box;
      return ISO_DEMUX_OK;
    }
    // Keeps `at` at or below `file_size`. The loop condition subtracts the two as unsigned numbers
    // and would wrap if a box could step past the end.
    if (box > file_size - at) return ISO_DEMUX_E_MALFORMED;
    at += box;
  }
  return ISO_DEMUX_E_MALFORMED;
}

// Both checks are needed. `index` is -1 for a kind without a track, but a video track that was
// dropped or has ended keeps its index and is marked only by a handler of 0.
int SlotOfKind(Instance* s, int kind) {
  const int t = s->index[kind];
  return t >= 0 && s->tracks[t].handler != 0 ? t : -1;
}

// --- box readers -----------------------------------------------------------

enum Container { kInMoov, kInTrak, kInMdia, kInMinf, kInStbl, kInMvex };

// Declared ahead because Walk and ReadChild call each other, one level of boxes at a time.
uint32_t Walk(Instance* s, Container c, const uint8_t* p, uint64_t length, uint32_t track);

// Boxes not named for their container are stepped over by size and never reach ReadChild. A new
// box type therefore has to be added here as well as in the reader.
bool Knows(Container c, uint32_t type) {
  switch (c) {
    case kInMoov:
      return type == kTrak || type == kMvex;
    case kInTrak:
      return type == kMdia || type == kTkhd;
    case kInMdia:
      return type == Fourcc("mdhd") || type == Fourcc("hdlr") || type == kMinf;
    case kInMinf:
      return type == kStbl;
    case kInStbl:
      return type == Fourcc("stsd") || type == Fourcc("stts") || type == Fourcc("ctts") ||
             type == Fourcc("stsc") || type == Fourcc("stsz") || type == Fourcc("stco") ||
             type == Fourcc("co64") || type == Fourcc("stss");
    case kInMvex:
      return type == kTrex;
  }
  return false;
}

// A sample table: entries of `entry` bytes from payload offset `first`.
uint32_t ReadTable(Instance* s, Table* t, const uint8_t* p, uint64_t length, uint32_t entry,
                   uint32_t first, uint32_t minimum) {
  // The minimum must be no less than `first`: it vouches for the count in the four bytes before
  // `first` and keeps `length - first` from wrapping.
  if (length < minimum) return ISO_DEMUX_E_ARGUMENT;
  const uint32_t count = Get32(p + first - 4);
  // The product is taken in 64 bits. A count of 0x20000000 with 8-byte entries makes exactly 2^32,
  // which would be 0 in 32 bits and pass the test.
  if (static_cast<uint64_t>(count) * entry > length - first) return ISO_DEMUX_E_MALFORMED;
  (void)s;
  // The entries are not copied. The table points into the buffer the `moov` was read into, so that
  // buffer has to stay in place and unchanged for as long as samples are looked up.
  t->p = p + first;
  t->count = count;
  t->present = 1;
  return ISO_DEMUX_OK;
}

uint32_t ReadStbl(Instance* s, uint32_t type, const uint8_t* p, uint64_t length, Track& k,
                  uint32_t track) {
  const bool stream = s->stream_type == ISO_STREAM_PUSH;
  // The length reaches to the end of the `moov`, not of the table's box. In file mode 12 thus asks
  // for four more bytes behind the count even when the table is empty, while a stream's `moov` may
  // end right after the count.
  const uint32_t table_min = stream ? 8 : 12;
  switch (type) {
    case Fourcc("stsd"): {
      if (length < 12) return ISO_DEMUX_E_ARGUMENT;
      const uint32_t count = Get32(p + 4);
      if (count > 1) return ISO_DEMUX_E_UNSUPPORTED;
      k.stsd_count = count;
      if (count == 0) return ISO_DEMUX_OK;
      const uint32_t size = Get32(p + 8);
      // With `size` at least 8 and at most `length - 8`, the payload holds at least 16 bytes,
      // which covers the type read at offset 12 below. The capacity test comes before the copy
      // into the fixed entry buffer.
      if (size > kEntryCapacity || size > length - 8 || size < 8) return ISO_DEMUX_E_ARGUMENT;
      // The entry is copied with its 8-byte box header, so later offsets into `k.entry` count from
      // the size field: 24 for the channels, 32 for the width or the audio sample rate.
      memcpy(k.entry, p + 8, size);
      k.entry_length = size;
      switch (Get32(p + 12)) {
        case Fourcc("avc1"):
          k.codec = ISO_CODEC_H264;
          break;
        case Fourcc("hev1"):
        case Fourcc("hvc1"):
          k.codec = ISO_CODEC_H265;
          break;
        case Fourcc("mp4v"):
          k.codec = ISO_CODEC_MP4V;
          break;
        case Fourcc("mp4a"):
          k.codec = ISO_CODEC_AAC;
          break;
        case Fourcc("alaw"):
          k.codec = ISO_CODEC_G711A;
          break;
        case Fourcc("ulaw"):
          k.codec = ISO_CODEC_G711U;
          break;
        case Fourcc("rtp "):
          k.codec = ISO_CODEC_PRIVATE;
          break;
        case Fourcc("text"):
          k.codec = ISO_CODEC_TEXT;
          break;
        default:
          k.codec = ISO_CODEC_UNKNOWN;
          return ISO_DEMUX_E_UNSUPPORTED;
      }
      return ISO_DEMUX_OK;
    }
    case Fourcc("stts"):
      return ReadTable(s, &k.stts, p, length, 8, 8, table_min);
    case Fourcc("ctts"): {
      const uint32_t r = ReadTable(s, &k.ctts, p, length, 8, 8, table_min);
      // One flag for the whole instance, though any track's `ctts` sets it. SampleTimeDelta
      // therefore also checks that the track is video and has a table of its own.
      if (r == ISO_DEMUX_OK) s->composition = 1;
      return r;
    }
    case Fourcc("stsc"):
      return ReadTable(s, &k.stsc, p, length, 12, 8, table_min);
    case Fourcc("stss"):
      return ReadTable(s, &k.stss, p, length, 4, 8, table_min);
    case Fourcc("stsz"): {
      if (length < (stream ? 8u : 16u)) return ISO_DEMUX_E_ARGUMENT;
      k.constant_size = Get32(p + 4);
      k.sample_count = Get32(p + 8);
      if (stream && k.sample_count != 0) s->samples_listed = 1;
      // A common size for all samples means that no per-sample list follows, so the table stays
      // absent and SampleSize answers from `constant_size`.
      if (k.constant_size != 0) return ISO_DEMUX_OK;
      if (length < 12) return ISO_DEMUX_E_ARGUMENT;
      if (static_cast<uint64_t>(k.sample_count) * 4 > length - 12) return ISO_DEMUX_E_MALFORMED;
      k.stsz.p = p + 12;
      k.stsz.count = k.sample_count;
      k.stsz.present = 1;
      return ISO_DEMUX_OK;
    }
    case Fourcc("stco"):
    case Fourcc("co64"): {
      const bool wide = type == Fourcc("co64");
      const uint32_t r = ReadTable(s, &k.stco, p, length, wide ? 8 : 4, 8, table_min);
      if (r != ISO_DEMUX_OK) return r;
      k.co64 = wide;
      // A fragmented file lists no chunks in its `moov`; in stream mode, or
      // a file that holds movie fragments, its tracks stay for them.
      if (k.stco.count == 0 && !stream && !s->file_fragments) {
        // The kind has to be worked out before the handler is cleared, since a handler of 0 has no
        // kind. `no_chunks` remembers that a real track was dropped, so that BoundSamples can
        // report it if it did list samples.
        const int kind = KindOf(k.handler);
        k.no_chunks = k.handler != 0;
        k.handler = 0;
        if (kind > kVideo && s->index[kind] == static_cast<int32_t>(track)) s->index[kind] = -1;
      }
      return ISO_DEMUX_OK;
    }
  }
  return ISO_DEMUX_OK;
}

uint32_t ReadChild(Instance* s, Container c, uint32_t type, const uint8_t* p, uint64_t length,
                   uint32_t track) {
  // ReadMoov starts at track 0 and the `trak` branch refuses before it would pass on a number past
  // the array, so the fallback to slot 0 only keeps the reference within bounds.
  Track& k = s->tracks[track < kMaxTracks ? track : 0];
  switch (c) {
    case kInMoov:
      if (type == kMvex) {
        s->fragmented = 1;
        return Walk(s, kInMvex, p, length, track);
      }
      // Once the array is full, the next `trak` gets this refusal, and Walk turns it into a normal
      // end because tracks are already there. The `moov` is then used with the tracks read so far.
      if (s->track_count >= kMaxTracks) return ISO_DEMUX_E_UNSUPPORTED;
      {
        const uint32_t t = s->track_count;
        // The track is read into the slot behind the counted ones and `track_count` grows only on
        // success. After a failure the same slot, cleared again, serves the next `trak`.
        const uint32_t r = Walk(s, kInTrak, p, length, t);
        if (r != ISO_DEMUX_OK) {
          // The failed track is forgotten; the ones before it stay.
          for (int kind = 0; kind < 4; ++kind) {
            if (s->index[kind] == static_cast<int32_t>(t)) s->index[kind] = -1;
          }
          memset(&s->tracks[t], 0, sizeof(Track));
          // A damaged track costs itself alone: the walk goes on to the
          // tracks behind it, and the refusal is reported once.
          if (r == ISO_DEMUX_E_MALFORMED || r == ISO_DEMUX_E_ARGUMENT) {
            ++s->refused_tracks;
            return ISO_DEMUX_OK;
          }
          // Other results, such as an unsupported handler or codec, go back to Walk. It ends the
          // `moov` there, successfully if an earlier track was read and with this result if none
          // was.
          return r;
        }
        ++s->track_count;
      }
      return ISO_DEMUX_OK;
    case kInTrak:
      if (type == kTkhd) {
        // Only the track ID, which fragments refer to.
        if (length >= 16) k.track_id = Get32(p + (p[0] == 1 ? 20 : 12));
        return ISO_DEMUX_OK;
      }
      return Walk(s, kInMdia, p, length, track);
    case kInMdia:
      if (type == Fourcc("mdhd")) {
        if (p[0] == 1) {
          // In version 1 the version word is followed by two 8-byte times, which puts the
          // timescale at 4 + 8 + 8 = 20 and a 64-bit duration at 24, ending at 32. Version 0 has
          // 4-byte times, hence 12, 16 and 20 below.
          if (length < 32) return ISO_DEMUX_E_ARGUMENT;
          k.timescale = Get32(p + 20);
          k.duration = static_cast<uint64_t>(Get32(p + 24)) << 32 | Get32(p + 28);
        } else {
          if (length < 20) return ISO_DEMUX_E_ARGUMENT;
          k.timescale = Get32(p + 12);
          k.duration = Get32(p + 16);
        }
        return ISO_DEMUX_OK;
      }
      if (type == Fourcc("hdlr")) {
        if (length < 12) return ISO_DEMUX_E_ARGUMENT;
        const uint32_t handler = Get32(p + 8);
        const int kind = KindOf(handler);
        // A second `hdlr` in the same track is refused like an unknown handler, so a track's kind
        // cannot change once its slot in `index` is set.
        if (kind < 0 || k.handler != 0) return ISO_DEMUX_E_UNSUPPORTED;
        k.handler = handler;
        // A later track of the same kind takes the slot over. SlotOfKind then finds only that one,
        // although the earlier track keeps its handler and its tables.
        s->index[kind] = static_cast<int32_t>(track);
        return ISO_DEMUX_OK;
      }
      return Walk(s, kInMinf, p, length, track);
    case kInMinf:
      return Walk(s, kInStbl, p, length, track);
    case kInStbl:
      return ReadStbl(s, type, p, length, k, track);
    case kInMvex:
      if (length >= 24) {
        const uint32_t id = Get32(p + 4);
        // Only the tracks already counted are searched, so the defaults reach a track only when
        // its `trak` comes before the `mvex`. An ID that matches none is ignored.
        for (uint32_t t = 0; t < s->track_count; ++t) {
          if (s->tracks[t].track_id == id) {
            s->tracks[t].trex_duration = Get32(p + 12);
            s->tracks[t].trex_size = Get32(p + 16);
            s->tracks[t].trex_flags = Get32(p + 20);
          }
        }
      }
      return ISO_DEMUX_OK;
  }
  return ISO_DEMUX_OK;
}

// The ranges run to the end of the enclosing `moov`: a walk goes on past
// its own box, skipping what it does not know.
uint32_t Walk(Instance* s, Container c, const uint8_t* p, uint64_t length, uint32_t track) {
  uint64_t at = 0;
  bool first = true;
  while (length - at >= 8) {
    const uint64_t size = Get32(p + at);
    const uint32_t type = Get32(p + at + 4);
    if (type == kMdat) return ISO_DEMUX_OK;
    // Sizes 0 and 1, for an open-ended and a 64-bit box, fall under 8 and are not followed inside
    // a `moov`. At the top level, damage behind at least one good track just ends the walk.
    if (size < 8 || size > length - at) {
      if (c == kInMoov && s->track_count > 0) return ISO_DEMUX_OK;
      return ISO_DEMUX_E_MALFORMED;
    }
    const bool known = Knows(c, type);
    // An `mdia` or `stbl` has to open with a box this parser knows, otherwise the track is
    // refused. Unknown boxes further on are merely stepped over.
    if (first && (c == kInMdia || c == kInStbl) && !known) return ISO_DEMUX_E_MALFORMED;
    first = false;
    if (known) {
      // The child gets everything up to the end of the enclosing range rather than `size - 8`, so
      // the length checks in the readers are made against the end of the `moov`. The walk itself
      // still advances by `size`.
      const uint32_t r = ReadChild(s, c, type, p + at + 8, length - at - 8, track);
      if (r != ISO_DEMUX_OK) {
        if (c == kInMoov && type == kTrak) return s->track_count > 0 ? ISO_DEMUX_OK : r;
        if (c == kInMoov) return r;
        return r;
      }
    }
    if (size == length - at) return ISO_DEMUX_OK;
    at += size;
  }
  return ISO_DEMUX_OK;
}

// --- codec configuration ---------------------------------------------------

uint32_t ReadAvcC(Track& k, const uint8_t* b, uint32_t size) {
  if (size <= 12 + 1) return ISO_DEMUX_E_MALFORMED;
  // `b` points at the size field of the `avcC` box, so the offsets include its 8-byte header: the
  // SPS count is the sixth payload byte, 8 + 5 = 13, its length follows at 14 and its bytes at 16.
  const uint32_t sps_count = b[13] & 0x1F;
  if (sps_count > 1) return ISO_DEMUX_E_UNSUPPORTED;
  if (sps_count == 0) return ISO_DEMUX_OK;
  if (size < 16) return ISO_DEMUX_E_MALFORMED;
  const uint64_t sps = Get16(b + 14);
  // The 3 stands for the PPS count byte and the two length bytes behind the SPS. They have to lie
  // inside the box before the PPS length is read.
  if (sps > 1020 || 16 + sps + 3 > size) return ISO_DEMUX_E_MALFORMED;
  const uint64_t pps = Get16(b + 16 + sps + 1);
  if (16 + sps + 3 + pps > size || 8 + sps + pps > kParamCapacity) return ISO_DEMUX_E_MALFORMED;
  // The sets are stored in start-code form, ready to be copied in front of a slice. An SPS of 20
  // bytes and a PPS of 4 make 8 + 20 + 4 = 32 bytes, the 8 being the two start codes.
  uint8_t* o = k.params;
  const uint8_t start[4] = {0, 0, 0, 1};
  memcpy(o, start, 4);
  memcpy(o + 4, b + 16, sps);
  memcpy(o + 4 + sps, start, 4);
  memcpy(o + 8 + sps, b + 16 + sps + 3, pps);
  k.params_length = static_cast<uint32_t>(8 + sps + pps);
  return ISO_DEMUX_OK;
}

uint32_t ReadHvcC(Track& k, const uint8_t* b, uint32_t size) {
  // Offset 31 is the 8-byte box header plus the 23 fixed bytes of the configuration, where the
  // list of parameter set arrays begins.
  uint64_t at = 31;
  uint8_t out[kParamCapacity];
  uint64_t n = 0;
  // The arrays must come in the order VPS (32), SPS (33), PPS (34) with at most one unit each. An
  // array may be empty, but it may not be left out or swapped with another.
  for (uint32_t want = 32; want <= 34; ++want) {
    if (at + 3 > size) return ISO_DEMUX_E_MALFORMED;
    const uint32_t count = Get16(b + at + 1);
    if ((b[at] & 0x3F) != want || count > 1) return ISO_DEMUX_E_UNSUPPORTED;
    at += 3;
    if (count == 0) continue;
    if (at + 2 > size) return ISO_DEMUX_E_MALFORMED;
    const uint64_t unit = Get16(b + at);
    if (at + 2 + unit > size) return ISO_DEMUX_E_MALFORMED;
    // Sets that do not fit the parameter buffer are refused like avcC's.
    if (n + 4 + unit > kParamCapacity) return ISO_DEMUX_E_MALFORMED;
    out[n] = 0, out[n + 1] = 0, out[n + 2] = 0, out[n + 3] = 1;
    memcpy(out + n + 4, b + at + 2, unit);
    n += 4 + unit;
    at += 2 + unit;
  }
  // The sets are gathered in a local buffer and copied only when all three arrays were read. A
  // failure on the way leaves the track without parameters, not with half of them.
  memcpy(k.params, out, n);
  k.params_length = static_cast<uint32_t>(n);
  return ISO_DEMUX_OK;
}

bool ReadEsds(const Track& k, Mp4Esds* esds) {
  return ReadSampleEntryEsds(k.entry, k.entry_length, esds);
}

uint32_t ExamineMp4a(Track& k) {
  Mp4Esds esds;
  if (!ReadEsds(k, &esds)) return ISO_DEMUX_E_MALFORMED;
  // Object types 0x69 and 0x6B are MPEG audio, so the codec is changed from AAC to MP3 here. That
  // is why the codec is only settled once ExamineEntry has run for the track.
  switch (esds.object_type) {
    case 0x69:
    case 0x6B:
      k.mp4a_kind = 2;
      k.codec = ISO_CODEC_MP3;
      if (k.entry_length >= 36) {
        k.channels = Get16(k.entry + 24);
        k.sample_rate = Get16(k.entry + 32);
      }
      k.params_length = 0;
      return ISO_DEMUX_OK;
    default:
      if (!IsAacObjectType(esds.object_type)) return ISO_DEMUX_E_MALFORMED;
  }
  if (esds.config == nullptr || esds.config_length < 2) return ISO_DEMUX_E_MALFORMED;
  // The rate index is split over two bytes, behind five bits of object type. For the bytes 0x12
  // 0x10 it is (2 << 1) | 0 = 4, which is 44100 Hz, and the channels are (0x10 >> 3) & 15 = 2.
  const uint32_t index = (esds.config[0] & 7) << 1 | esds.config[1] >> 7;
  // Indexes 13 to 15 have no rate in the table: the sample is refused.
  if (index >= 13) return ISO_DEMUX_E_MALFORMED;
  k.mp4a_kind = 1;
  k.codec = ISO_CODEC_AAC;
  k.aac_index = index;
  k.channels = (esds.config[1] >> 3) & 15;
  k.sample_rate = kAacRates[index];
  return ISO_DEMUX_OK;
}

}  // namespace

// A handler of 0, which marks a dropped or finished track, gives -1 like an unknown one. Code that
// indexes by the result has to rule that out first.
int KindOf(uint32_t handler) {
  switch (handler) {
    case Fourcc("vide"):
      return kVideo;
    case Fourcc("soun"):
      return kAudio;
    case Fourcc("text"):
      return kText;
    case Fourcc("hint"):
      return kHint;
    default:
      return -1;
  }
}

// Decided by the one-byte constant size, not by the codec. For such a track a sample number counts
// whole chunks everywhere in this parser, in lookup, timing and seeking alike.
bool IsRawG711(const Track& k) { return KindOf(k.handler) == kAudio && k.constant_size == 1; }

// `frame_length` includes these 7 bytes and is spread over three of them as 13 bits. For a
// 200-byte sample it is 207: byte 3 gets 0, byte 4 gets 207 >> 3 = 25, and the low 7 goes to the
// top of byte 5, making 0xFF. With rate index 4 and two channels, byte 2 is 0x50 and byte 3 is
// 0x80.
void BuildAdts(uint8_t* o, uint32_t index, uint32_t channels, uint32_t frame_length) {
  o[0] = 0xFF;
  o[1] = 0xF9;
  o[2] = static_cast<uint8_t>(1 << 6 | (index & 15) << 2 | ((channels >> 2) & 1));
  o[3] = static_cast<uint8_t>((channels & 3) << 6 | ((frame_length >> 11) & 3));
  o[4] = static_cast<uint8_t>(frame_length >> 3);
  o[5] = static_cast<uint8_t>((frame_length & 7) << 5 | 0x1F);
  o[6] = 0xFC;
}

uint32_t ReadMoov(Instance* s, const uint8_t* payload, uint64_t length) {
  const uint32_t r = Walk(s, kInMoov, payload, length, 0);
  if (r != ISO_DEMUX_OK) return r;
  // Walk also succeeds when every track was damaged and refused on its own, so an empty result has
  // to be caught here.
  return s->track_count == 0 ? ISO_DEMUX_E_MALFORMED : ISO_DEMUX_OK;
}

uint32_t ComputeDurations(Instance* s) {
  for (uint32_t t = 0; t < kMaxTracks; ++t) {
    Track& k = s->tracks[t];
    if (k.handler == 0) continue;
    const int kind = KindOf(k.handler);
    if (kind < 0) return ISO_DEMUX_E_UNSUPPORTED;
    const bool known = k.timescale != 0 && k.duration != 0;
    if (kind == kVideo && !known) {
      // A fragmented stream's `moov` carries no durations; a fragmented
      // file's come from its fragments.
      if (s->stream_type == ISO_STREAM_PUSH || s->fragmented) continue;
      return ISO_DEMUX_E_ARGUMENT;
    }
    if (!known) continue;
    const float seconds = static_cast<float>(k.duration) / static_cast<float>(k.timescale);
    // Converting a float that is too large for the integer type is undefined. The cap is 2^32 -
    // 256, the largest float below 2^32, so very long durations saturate.
    const uint32_t ms = static_cast<uint32_t>(fminf(seconds * 1000.0f, 4294967040.0f));
    switch (kind) {
      case kVideo:
        s->output.video_duration = ms;
        // An average over the whole track: 90 samples in a duration of 90000 at timescale 30000
        // are 3 seconds, so 3000 ms and 30 frames per second. `seconds` cannot be 0 here, as both
        // of its terms were checked.
        s->output.frame_rate = static_cast<float>(k.sample_count) / seconds;
        break;
      case kAudio:
        s->output.audio_duration = ms;
        break;
      case kText:
        s->text_duration = ms;
        break;
      case kHint:
        s->hint_duration = ms;
        break;
    }
  }
  return ISO_DEMUX_OK;
}

namespace {

// Samples the runs of a count-and-value table (stts, ctts) cover, up to `n`.
uint64_t RunsCover(const Table& t, uint64_t n) {
  // With runs of 3 and 5 samples and `n` 6 the sum goes 3, 8 and is cut back to 6. An absent table
  // has a count of 0 and covers nothing, so a call with `n` 1 asks whether the table lists any
  // sample.
  uint64_t covered = 0;
  for (uint32_t r = 0; r < t.count && covered < n; ++r) covered += Get32(t.p + 8ull * r);
  return covered < n ? covered : n;
}

// Samples the chunks cover, up to `n`: the `stsc` runs over the chunks
// `stco` lists, as far as the runs can be walked.
uint64_t ChunksCover(const Track& k, uint64_t n) {
  const Table& c = k.stsc;
  if (!c.present || !k.stco.present) return 0;
  const uint64_t chunks = k.stco.count;
  uint64_t covered = 0;
  for (uint32_t r = 0; r < c.count && covered < n; ++r) {
    const uint8_t* e = c.p + 12ull * r;
    const uint64_t first = Get32(e);
    const uint64_t per_chunk = Get32(e + 4);
    if (first == 0 || per_chunk == 0 || first > chunks) break;
    uint64_t end = chunks + 1;  // one past the run's last chunk
    // A run lasts until the first chunk of the next one, and the last run until the end of `stco`.
    // With 10 chunks and runs (1, 5 samples) and (4, 2 samples), chunks 1 to 3 hold 15 samples and
    // 4 to 10 hold 14, together 29.
    if (r + 1 < c.count) {
      const uint64_t next_first = Get32(e + 12);
      if (next_first < first) break;
      if (next_first < end) end = next_first;
    }
    covered += (end - first) * per_chunk;
  }
  return covered < n ? covered : n;
}

// Raw G.711: chunks the `stsc` runs size, walked in order from chunk 1 and
// stopping at the first run that is out of order or empty; notes how many
// runs that walk accepted, so a lookup never lands on a later one.
uint64_t RawChunksCover(Track* k) {
  k->raw_runs = 0;
  const Table& c = k->stsc;
  if (!c.present || !k->stco.present) return 0;
  const uint64_t chunks = k->stco.count;
  uint64_t covered = 0;
  for (uint32_t r = 0; r < c.count && covered < chunks; ++r) {
    const uint8_t* e = c.p + 12ull * r;
    const uint64_t first = Get32(e);
    // Each run has to start right behind the chunks already covered, the first one at chunk 1.
    // Whenever this function returns more than 0, `raw_runs` is therefore at least 1, which the
    // search in LocateSample depends on.
    if (first != covered + 1 || Get32(e + 4) == 0) break;
    uint64_t end = chunks + 1;
    if (r + 1 < c.count) {
      const uint64_t next_first = Get32(e + 12);
      if (next_first <= first) break;
      if (next_first < end) end = next_first;
    }
    covered = end - 1;
    k->raw_runs = r + 1;
  }
  return covered;
}

}  // namespace

// Sets `usable`, the number of samples from the start that every needed table can serve.
// LocateSample answers kTablesEnd from there on, so the table reads behind it stay in range. It
// has to run after the tables are read and again whenever they change.
void BoundSamples(Instance* s) {
  for (Track& k : s->tracks) {
    // A track of samples without chunks is damaged; one without either is
    // the empty `moov` track of a fragmented file.
    const bool listed = k.sample_count != 0 || RunsCover(k.stts, 1) != 0;
    // This comes before the handler test because a track dropped for lack of chunks has a handler
    // of 0 already. Clearing the flag afterwards keeps a second run from counting the same track
    // again.
    if (k.no_chunks && listed) ++s->refused_tracks;
    k.no_chunks = 0;
    if (k.handler == 0) continue;
    // True when `stts` times more samples than `stsz` lists. With 100 listed and 120 timed, the
    // cover is cut at 101, which is more than 100. FileProcess uses it to report an error at the
    // end of the track rather than a clean finish.
    k.samples_missing = RunsCover(k.stts, uint64_t{k.sample_count} + 1) > k.sample_count;
    if (IsRawG711(k)) {
      // A chunk is a sample: the chunk table and the runs that size its chunks bound it.
      k.usable = static_cast<uint32_t>(RawChunksCover(&k));
      continue;
    }
    // Each table can only lower the count: sizes first, then times, composition offsets for video,
    // and chunks last. A missing `stsz` without a constant size, or a missing `stts`, brings it to
    // 0.
    uint64_t n = k.sample_count;
    if (k.constant_size == 0 && !k.stsz.present) n = 0;
    n = RunsCover(k.stts, k.stts.present ? n : 0);
    if (KindOf(k.handler) == kVideo && k.ctts.present) n = RunsCover(k.ctts, n);
    k.usable = static_cast<uint32_t>(ChunksCover(k, n));
  }
}

uint32_t ExamineEntry(Instance* s, uint32_t t, uint32_t description_index, uint32_t sample_size) {
  (void)sample_size;
  Track& k = s->tracks[t];
  if (description_index != 0 && k.stsc.present && description_index > k.stsc.count &&
      !s->moof_found) {
    return ISO_DEMUX_E_ARGUMENT;
  }
  const uint8_t* e = k.entry;
  const uint32_t n = k.entry_length;
  switch (k.codec) {
    case ISO_CODEC_H264:
    case ISO_CODEC_H265: {
      if (n >= 36) {
        k.width = Get16(e + 32);
        k.height = Get16(e + 34);
      }
      // The configuration is parsed once. While no parameters are stored, this runs again for each
      // sample of the track.
      if (k.params_length != 0 || n < 9) return ISO_DEMUX_OK;
      uint32_t size = 0;
      if (k.codec == ISO_CODEC_H264) {
        uint32_t st3d = 0;
        if (FindSampleEntryChild(e, n, Fourcc("st3d"), &st3d) >= 0) k.stereoscopic = 1;
        const int64_t at = FindSampleEntryChild(e, n, Fourcc("avcC"), &size);
        // The result is dropped on purpose of the flow: a refused configuration leaves
        // `params_length` at 0, and the samples go out without parameter sets in front instead of
        // failing.
        if (at >= 0) ReadAvcC(k, e + at, size);
      } else {
        int64_t at = FindSampleEntryChild(e, n, Fourcc("hvcC"), &size);
        if (at >= 0) ReadHvcC(k, e + at, size);
      }
      return ISO_DEMUX_OK;
    }
    case ISO_CODEC_MP4V: {
      if (n >= 36) {
        k.width = Get16(e + 32);
        k.height = Get16(e + 34);
      }
      if (k.params_length != 0) return ISO_DEMUX_OK;
      Mp4Esds esds;
      if (ReadEsds(k, &esds) && esds.config != nullptr && esds.config_length <= 255) {
        memcpy(k.params, esds.config, esds.config_length);
        k.params_length = esds.config_length;
      }
      return ISO_DEMUX_OK;
    }
    case ISO_CODEC_AAC:
    case ISO_CODEC_MP3:
      // Once the kind and rate are known, later samples skip the descriptor. MP3 is listed too
      // because ExamineMp4a changes the codec of the track to it.
      if (k.mp4a_kind != 0 && k.sample_rate != 0) return ISO_DEMUX_OK;
      return ExamineMp4a(k);
    case ISO_CODEC_G711A:
    case ISO_CODEC_G711U:
      if (n >= 34) {
        k.channels = Get16(e + 24);
        k.sample_rate = Get16(e + 32);
      }
      return ISO_DEMUX_OK;
    case ISO_CODEC_PRIVATE:
    case ISO_CODEC_TEXT:
      return ISO_DEMUX_OK;
    default:
      return ISO_DEMUX_E_UNSUPPORTED;
  }
}

// --- sample tables ---------------------------------------------------------

namespace {

// The `stsc` run that holds sample n: chunk number (1-based) and the
// chunk's first sample.
uint32_t FindChunk(Track& k, uint64_t n, uint64_t* chunk, uint64_t* first_sample,
                   uint32_t* description_index) {
  const Table& c = k.stsc;
  if (!c.present || c.count == 0) return ISO_DEMUX_E_MALFORMED;
  ChunkCursor& cur = k.chunk_cursor;
  // The cursor remembers the run reached and the samples before it, so reading in order does not
  // walk the table again from the start. It only moves forward; an earlier sample number sends it
  // back to the first run.
  if (cur.run >= c.count || n < cur.samples_before) cur = ChunkCursor{};
  for (;;) {
    const uint8_t* e = c.p + 12ull * cur.run;
    const uint64_t first = Get32(e);
    const uint64_t per_chunk = Get32(e + 4);
    if (first == 0 || per_chunk == 0) return ISO_DEMUX_E_MALFORMED;
    const bool last = cur.run + 1 >= c.count;
    if (!last) {
      const uint64_t next_first = Get32(e + 12);
      if (next_first < first) return ISO_DEMUX_E_MALFORMED;
      const uint64_t run_samples = (next_first - first) * per_chunk;
      // With runs (1, 5 samples) and (4, 2 samples), sample 17 lies past the 3 * 5 = 15 samples of
      // the first run. In the second it falls into chunk 4 + (17 - 15) / 2 = 5, whose first sample
      // is 15 + (5 - 4) * 2 = 17.
      if (n >= cur.samples_before + run_samples) {
        cur.samples_before += run_samples;
        ++cur.run;
        continue;
      }
    }
    *chunk = first + (n - cur.samples_before) / per_chunk;
    *first_sample = cur.samples_before + (*chunk - first) * per_chunk;
    *description_index = Get32(e + 8);
    return ISO_DEMUX_OK;
  }
}

// The index counts from 0, while chunk numbers from `stsc` count from 1, so callers holding such a
// number subtract 1 first.
uint64_t ChunkOffset(const Track& k, uint64_t index) {
  return k.co64 ? static_cast<uint64_t>(Get32(k.stco.p + 8 * index)) << 32 |
                      Get32(k.stco.p + 8 * index + 4)
                : Get32(k.stco.p + 4 * index);
}

uint32_t SampleSize(const Track& k, uint64_t n) {
  return k.constant_size != 0 ? k.constant_size : Get32(k.stsz.p + 4 * n);
}

}  // namespace

uint32_t ChunkFirstSample(Instance* s, uint32_t t, uint64_t chunk, uint64_t* first) {
  Track& k = s->tracks[t];
  const Table& c = k.stsc;
  if (!c.present || c.count == 0) return 0x80000005u;  // no `stsc`
  uint64_t before = 0;
  for (uint32_t r = 0; r < c.count; ++r) {
    const uint8_t* e = c.p + 12ull * r;
    const uint64_t f = Get32(e);
    const uint64_t per = Get32(e + 4);
    const bool last = r + 1 >= c.count;
    // The last run has no end of its own, so a later chunk number always falls into it and is not
    // checked against `stco`. Nothing is cached here, unlike in FindChunk.
    const uint64_t next_first = last ? UINT64_MAX : Get32(e + 12);
    if (f == 0 || next_first < f) return ISO_DEMUX_E_MALFORMED;
    if (chunk < next_first) {
      if (chunk < f) return ISO_DEMUX_E_MALFORMED;
      *first = before + (chunk - f) * per;
      return ISO_DEMUX_OK;
    }
    before += (next_first - f) * per;
  }
  return ISO_DEMUX_E_MALFORMED;
}

uint32_t LocateSample(Instance* s, uint32_t t, uint32_t n, Located* where) {
  if (t >= kMaxTracks || KindOf(s->tracks[t].handler) < 0) return ISO_DEMUX_E_UNSUPPORTED;
  Track& k = s->tracks[t];
  // Nothing is read or sized from a sample that lies outside the file.
  auto inside = [s](const Located& at) {
    // The size is compared with what is left behind the offset, since adding the two could wrap
    // for a 64-bit `co64` offset. A file size of 0 turns the check off.
    return s->file_size == 0 || (at.offset <= s->file_size && at.size <= s->file_size - at.offset);
  };
  if (IsRawG711(k)) {
    // The two results mean different things to FileProcess: kNoSample is the regular end of the
    // track, kTablesEnd means samples are listed that the tables cannot place.
    if (!k.stco.present || n >= k.stco.count) return kNoSample;
    if (n >= k.usable) return kTablesEnd;
    // The chunk's own run: the last whose first chunk (1-based) is at most n + 1. A file's
    // last chunk is often shorter than the others, and sized by the first run it took the
    // bytes after it as sound.
    uint32_t lo = 0, hi = k.raw_runs;
    // With runs that start at chunks 1, 4 and 10, index 5 is chunk 6: the search settles on the
    // run at 4. `hi` starts at least at 1, because `usable` above 0 implies an accepted run.
    while (hi - lo > 1) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (Get32(k.stsc.p + 12ull * mid) <= uint64_t{n} + 1) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    const uint8_t* run = k.stsc.p + 12ull * lo;
    where->offset = ChunkOffset(k, n);
    where->size = Get32(run + 4);
    where->description_index = Get32(run + 8);
    return inside(*where) ? ISO_DEMUX_OK : ISO_DEMUX_E_MALFORMED;
  }
  if (n >= k.sample_count) return kNoSample;
  if (n >= k.usable) return kTablesEnd;
  uint64_t chunk, first;
  uint32_t description;
  uint32_t r = FindChunk(k, n, &chunk, &first, &description);
  if (r != ISO_DEMUX_OK) return r;
  if (k.constant_size == 0 && k.sample_count == 0) return ISO_DEMUX_E_MALFORMED;
  // FindChunk lets its last run go on without end, so the chunk number has to be checked against
  // the offsets that exist.
  if (!k.stco.present || chunk - 1 >= k.stco.count) return ISO_DEMUX_E_END;
  SizeCursor& cur = k.size_cursor;
  uint64_t offset;
  uint64_t from;
  // The remembered offset only helps inside the same chunk and at or before the wanted sample.
  // Otherwise the sum starts again at the chunk's first sample.
  if (cur.valid && cur.chunk == chunk && cur.sample <= n && cur.sample >= first) {
    offset = cur.offset;
    from = cur.sample;
  } else {
    offset = ChunkOffset(k, chunk - 1);
    from = first;
  }
  if (k.constant_size != 0) {
    offset += (n - from) * k.constant_size;
  } else {
    // Samples lie back to back in a chunk. With the chunk at 1000 and sizes 100, 200 and 300, its
    // third sample starts at 1000 + 100 + 200 = 1300. Reading in order adds just one size per call
    // thanks to the cursor.
    for (uint64_t i = from; i < n; ++i) offset += Get32(k.stsz.p + 4 * i);
  }
  cur.valid = 1;
  cur.chunk = chunk;
  cur.sample = n;
  cur.offset = offset;
  where->offset = offset;
  where->size = SampleSize(k, n);
  where->description_index = description;
  return inside(*where) ? ISO_DEMUX_OK : ISO_DEMUX_E_MALFORMED;
}

namespace {

// Ticks at the end of sample n's `stts` span; the span's delta.
uint32_t EndTicks(Track& k, uint64_t n, uint64_t* ticks, uint32_t* delta) {
  const Table& st = k.stts;
  if (!st.present || st.count == 0) return ISO_DEMUX_E_MALFORMED;
  RunCursor& cur = k.stts_cursor;
  // Works like the cursor in FindChunk but also carries the ticks of the runs left behind. After a
  // failed lookup the run equals the count, and this test resets it for the next call.
  if (cur.run >= st.count || n < cur.samples_before) cur = RunCursor{};
  for (;;) {
    if (cur.run >= st.count) return ISO_DEMUX_E_MALFORMED;
    const uint8_t* e = st.p + 8ull * cur.run;
    const uint64_t count = Get32(e);
    const uint64_t d = Get32(e + 4);
    // The result is the end of the sample, not its start, hence the + 1 in the formula. With one
    // run of 100 samples of 512 ticks, sample 0 gives 512 and sample 9 gives 5120.
    if (n < cur.samples_before + count) {
      *ticks = cur.ticks_before + d * (n - cur.samples_before + 1);
      *delta = static_cast<uint32_t>(d);
      return ISO_DEMUX_OK;
    }
    cur.samples_before += count;
    cur.ticks_before += count * d;
    ++cur.run;
  }
}

uint32_t CompositionOffset(Track& k, uint64_t n, int64_t* offset) {
  const Table& ct = k.ctts;
  RunCursor& cur = k.ctts_cursor;
  // Kept apart from the `stts` cursor because the runs of the two tables do not line up. The
  // offset read below is taken as signed, so a frame can be shown before its decoding time.
  if (cur.run >= ct.count || n < cur.samples_before) cur = RunCursor{};
  for (;;) {
    if (cur.run >= ct.count) return ISO_DEMUX_E_MALFORMED;
    const uint8_t* e = ct.p + 8ull * cur.run;
    const uint64_t count = Get32(e);
    if (n < cur.samples_before + count) {
      *offset = static_cast<int32_t>(Get32(e + 4));
      return ISO_DEMUX_OK;
    }
    cur.samples_before += count;
    ++cur.run;
  }
}

uint32_t SampleTimeDelta(Instance* s, uint32_t t, uint32_t n, uint32_t* ms, uint32_t* delta) {
  Track& k = s->tracks[t];
  *delta = 1;
  if (IsRawG711(k)) {
    const uint32_t chunks = k.stco.present ? k.stco.count : 0;
    if (n >= chunks) return ISO_DEMUX_E_ARGUMENT;
    uint64_t d64;
    uint32_t dl;
    // Called for its side effect: it moves `stts_cursor` to the run that holds n, and that run is
    // read below. The ticks it returns are not used.
    const uint32_t r = EndTicks(k, n, &d64, &dl);
    if (r != ISO_DEMUX_OK) return r;
    // The end of the run holding chunk n, spread evenly over the chunks.
    (void)d64;
    (void)dl;
    const uint8_t* run = k.stts.p + 8ull * k.stts_cursor.run;
    const uint32_t d = static_cast<uint32_t>(k.stts_cursor.ticks_before +
                                             static_cast<uint64_t>(Get32(run)) * Get32(run + 4));
    // `n + 1 - chunks` is zero or wraps below it, and the 32-bit arithmetic turns that into a
    // subtraction. With 10 chunks and 80000 ticks, chunk 9 ends at 80000 and chunk 0 at 80000 - 9
    // * 8000 = 8000, which is 1000 ms.
    const uint32_t ticks = d + (n + 1 - chunks) * (d / chunks);
    *ms = static_cast<uint32_t>(static_cast<uint64_t>(ticks) * 1000 / 8000);
    return ISO_DEMUX_OK;
  }
  if (n >= k.sample_count) return ISO_DEMUX_E_ARGUMENT;
  if (k.timescale == 0) return ISO_DEMUX_E_ARGUMENT;
  uint64_t ticks;
  uint32_t r = EndTicks(k, n, &ticks, delta);
  if (r != ISO_DEMUX_OK) return r;
  int64_t total = static_cast<int64_t>(ticks);
  if (s->composition && KindOf(k.handler) == kVideo && k.ctts.present) {
    int64_t offset = 0;
    r = CompositionOffset(k, n, &offset);
    if (r != ISO_DEMUX_OK) return r;
    total += offset;
    // A negative offset can pull the first frames below zero, and the time stamp is unsigned, so
    // they are held at 0.
    if (total < 0) total = 0;
  }
  // Computed as a double so that long tracks do not overflow, then cut at 0xFFFFFFFF. 1024 ticks
  // at timescale 12800 give 80 ms. ChooseTrack takes the cut value on a video track as a sample
  // without a time.
  const double v = static_cast<double>(total) * 1000.0 / k.timescale;
  *ms = v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
  return ISO_DEMUX_OK;
}

}  // namespace

uint32_t SampleTime(Instance* s, uint32_t t, uint32_t n, uint32_t* ms) {
  uint32_t delta;
  return SampleTimeDelta(s, t, n, ms, &delta);
}

bool IsKeySample(Instance* s, uint32_t t, uint32_t n) {
  const Table& ss = s->tracks[t].stss;
  // Without a table no sample counts as a key sample, and ReadSample then puts no parameter sets
  // in front.
  if (!ss.present || ss.count == 0) return false;
  // The table is sorted: a binary search finds what a walk from the start
  // would.
  uint32_t lo = 0, hi = ss.count;
  // The table numbers samples from 1, and the sum is made in 64 bits so that the largest sample
  // number does not wrap to 0.
  const uint64_t want = static_cast<uint64_t>(n) + 1;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const uint32_t v = Get32(ss.p + 4ull * mid);
    if (v == want) return true;
    if (v < want) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

namespace {

void RereadAudioEntry(Instance* s) {
  const int a = SlotOfKind(s, kAudio);
  if (a < 0) return;
  Track& k = s->tracks[a];
  // The entry's fields would overwrite the channels and rate that ExamineMp4a took from the AAC
  // configuration.
  if (k.codec == ISO_CODEC_AAC) return;  // from the configuration
  if (k.entry_length >= 36) {
    k.channels = Get16(k.entry + 24);
    k.sample_rate = Get16(k.entry + 32);
  }
}

// The sample after the one whose `stts` span holds `ms`.
uint32_t SampleAfterTime(Instance* s, uint32_t t, uint32_t ms) {
  Track& k = s->tracks[t];
  const Table& st = k.stts;
  if (!st.present || st.count == 0 || k.timescale == 0) return k.sample_count;
  const uint64_t ticks = static_cast<uint64_t>(ms) * k.timescale / 1000;
  if (IsRawG711(k)) {
    // Mirrors the timing in SampleTimeDelta, with the ticks of the first run spread evenly over
    // the chunks. With 10 chunks, 80000 ticks and a timescale of 8000, 2500 ms is tick 20000 in
    // chunk 2, and the answer is 3.
    const uint64_t run = static_cast<uint64_t>(Get32(st.p)) * Get32(st.p + 4);
    const uint32_t chunks = k.stco.present ? k.stco.count : 0;
    if (run == 0) return chunks;
    const uint64_t chunk = ticks * chunks / run;
    return chunk + 1 >= chunks ? chunks : static_cast<uint32_t>(chunk + 1);
  }
  uint64_t samples = 0, at = 0;
  for (uint32_t r = 0; r < st.count; ++r) {
    const uint64_t count = Get32(st.p + 8ull * r);
    const uint64_t d = Get32(st.p + 8ull * r + 4);
    // Runs with a delta of 0 take no time and would divide by zero, so they are only counted. With
    // 512 ticks per sample at timescale 12800, 80 ms is tick 1024, inside sample 2, and the answer
    // is 3.
    if (d != 0 && ticks < at + count * d) {
      const uint64_t n = samples + (ticks - at) / d + 1;
      return n >= k.sample_count ? k.sample_count : static_cast<uint32_t>(n);
    }
    samples += count;
    at += count * d;
  }
  // A time past the last run gives the sample count, a position where the track reads as finished.
  return k.sample_count;
}

}  // namespace

namespace {

// A seek in a file takes the tracks that ran out back: played to its end,
// the file is still positioned.
void ReviveEndedTracks(Instance* s) {
  if (s->stream_type != ISO_STREAM_FILE) return;
  for (uint32_t t = 0; t < kMaxTracks; ++t) {
    Track& k = s->tracks[t];
    // FileProcess fills `ended_handler` only when a track ended cleanly. One whose tables broke
    // off is not brought back.
    if (k.ended_handler == 0 || k.handler != 0) continue;
    k.handler = k.ended_handler;
    k.ended_handler = 0;
    const int kind = KindOf(k.handler);
    // The slot is taken only if no other track holds it. Video needs no entry, since its index is
    // never cleared at its end.
    if (kind > kVideo && s->index[kind] < 0) s->index[kind] = static_cast<int32_t>(t);
  }
}

}  // namespace

// Mode 1 goes to the exact frame, mode 2 to the key frame nearest to the time. The new positions
// are written at the end, so a failed search leaves them as they were, though finished tracks have
// been revived by then.
uint32_t SeekVideo(Instance* s, uint32_t mode, uint32_t frame, uint32_t time_ms) {
  ReviveEndedTracks(s);
  const int v = SlotOfKind(s, kVideo);
  if (v < 0) return ISO_DEMUX_E_MALFORMED;
  Track& k = s->tracks[v];
  uint32_t chosen = 0, chosen_time = 0;
  if (mode == 1) {
    const uint32_t r = SampleTime(s, v, frame, &chosen_time);
    if (r != ISO_DEMUX_OK) return r;
    chosen = frame;
    if (frame == 0) RereadAudioEntry(s);
  } else if (mode == 2) {
    const Table& ss = k.stss;
    if (!ss.present || ss.count == 0) return ISO_DEMUX_E_MALFORMED;
    uint32_t previous = 0, previous_time = 0;
    bool found = false, any = false;
    for (uint32_t i = 0; i < ss.count; ++i) {
      const uint32_t entry = Get32(ss.p + 4ull * i);
      // Entries count from 1, so 0 and numbers past the last sample point at nothing. They are
      // passed over without failing the seek.
      if (entry == 0 || entry > k.sample_count) continue;
      uint32_t key_time;
      if (SampleTime(s, v, entry - 1, &key_time) != ISO_DEMUX_OK) continue;
      if (key_time >= time_ms) {
        const uint32_t before = any ? previous : 0;
        const uint32_t before_time = any ? previous_time : 0;
        // The later key frame only when strictly nearer.
        if (key_time - time_ms < time_ms - before_time) {
          chosen = entry - 1, chosen_time = key_time;
        } else {
          chosen = before, chosen_time = before_time;
          if (!any) SampleTime(s, v, 0, &chosen_time);
        }
        found = true;
        break;
      }
      previous = entry - 1, previous_time = key_time, any = true;
    }
    // Every usable key frame lies before the target, so the last one is taken. Without a usable
    // entry the seek fails.
    if (!found) {
      if (!any) return ISO_DEMUX_E_MALFORMED;
      chosen = previous, chosen_time = previous_time;
    }
  } else {
    return ISO_DEMUX_E_ARGUMENT;
  }
  s->next[kVideo] = chosen;
  s->next_time[kVideo] = chosen_time;
  if (s->stream_type == ISO_STREAM_FILE) {
    // The other tracks follow the time of the chosen frame, not the requested time, so that they
    // stay in step with the picture after a jump back to a key frame.
    for (int kind = kAudio; kind <= kHint; ++kind) {
      const int t = SlotOfKind(s, kind);
      if (t >= 0) s->next[kind] = SampleAfterTime(s, t, chosen_time);
    }
  }
  return ISO_DEMUX_OK;
}

// The output lives in the instance and is filled in place. Values for a kind without a live track
// are left as the calls before set them.
void FillOutput(Instance* s) {
  _ISO_DEMUX_OUTPUT_& o = s->output;
  o.reserved0 = 0xFFFFFFFFu;
  o.reserved1 = 0xFFFFFFFFu;
  o.ones[0] = o.ones[1] = o.ones[2] = 1;
  o.zero = 0;
  o.composition = s->composition;
  const int v = SlotOfKind(s, kVideo);
  if (v >= 0) {
    const Track& k = s->tracks[v];
    o.video_codec = k.codec;
    o.width = static_cast<uint16_t>(k.width);
    o.height = static_cast<uint16_t>(k.height);
    o.stereoscopic = k.stereoscopic;
  }
  const int a = SlotOfKind(s, kAudio);
  if (a >= 0) {
    const Track& k = s->tracks[a];
    o.audio_codec = k.codec;
    o.channels = k.channels;
    o.sample_rate = k.sample_rate;
    // AAC is reported as 16 bits, as is a sample entry too short to hold the field. The other
    // codecs report the number at offset 26 of the entry.
    o.bits_per_sample =
        k.codec == ISO_CODEC_AAC ? 16 : (k.entry_length >= 28 ? Get16(k.entry + 26) : 16);
  }
  const int h = SlotOfKind(s, kHint);
  if (h >= 0) s->hint_codec = s->tracks[h].codec;
  const int x = SlotOfKind(s, kText);
  if (x >= 0) s->text_codec = s->tracks[x].codec;
}

// --- NAL unit rewriting ----------------------------------------------------

namespace {

// What to do with one unit: copy it, copy it with the stored parameter sets in front, or leave it
// out.
enum Decision { kKeep, kKeepWithParams, kDrop };

// Decides unit by unit and remembers what came before in the same sample. Rewrite makes a fresh
// one for each pass, so measuring and writing come to the same decisions.
struct NalRules {
  uint32_t codec;
  NalMode mode;
  bool key;
  uint32_t params_length;
  bool seen = false, aud = false, inserted = false, kept = false;

  Decision Decide(uint8_t header) {
    const bool hevc = codec == ISO_CODEC_H265;
    // The type sits in different bits: an H.264 header of 0x67 gives 7, the SPS, and an H.265
    // first byte of 0x40 gives 0x40 >> 1 = 32, the VPS.
    const uint32_t type = hevc ? (header >> 1) & 0x3F : header & 0x1F;
    const bool with_params = key && params_length != 0;
    if (mode == NalMode::kFile) {
      if (!hevc) {
        // Parameter sets in the sample itself, or a type 1 slice, switch off the insertion for the
        // units behind them, so a sample with its own sets does not get the stored ones too.
        if (type == 1 || type == 7 || type == 8) {
          seen = true;
          return kKeep;
        }
        if (type == 9) {
          // Only the first access unit delimiter of a sample is kept.
          if (aud) return kDrop;
          aud = true;
          return kKeep;
        }
        if (type == 6) return kKeep;
        return with_params && !seen ? kKeepWithParams : kKeep;
      }
      if (type >= 32 && type <= 34) {
        seen = true;
        return kKeep;
      }
      if (type == 35) return kKeep;
      // `inserted` is set by the first unit that is neither a parameter set nor a delimiter,
      // whether or not sets go in front of it. Later units can then no longer get them.
      const bool first = !inserted;
      inserted = true;
      return with_params && !seen && first ? kKeepWithParams : kKeep;
    }
    // Parameter sets inside the sample are dropped only when stored ones exist. With none stored,
    // those in the data are the only ones a decoder would see.
    if (mode == NalMode::kStream && params_length != 0) {
      const bool param_set = hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
      if (param_set) return kDrop;
    }
    const bool first = !kept;
    kept = true;
    return with_params && first ? kKeepWithParams : kKeep;
  }
};

// One pass over the units; with dst null it only measures.
uint32_t Rewrite(uint8_t* dst, const uint8_t* src, uint32_t size, uint32_t codec, NalMode mode,
                 bool key, const uint8_t* params, uint32_t params_length, NalPlan* plan) {
  NalRules rules{codec, mode, key, params_length};
  // In file mode a unit needs its 4-byte length and at least one byte, and a shorter rest is
  // ignored. In the other modes a bare length is still read, so that a zero one is passed over and
  // another one is refused.
  const uint32_t minimum = mode == NalMode::kFile ? 5 : 4;
  const bool zero_is_error = mode == NalMode::kFile && codec == ISO_CODEC_H264;
  uint64_t at = 0, w = 0;
  int64_t peak = 0;
  while (size - at >= minimum) {
    const uint64_t length = Get32(src + at);
    if (length == 0) {
      if (zero_is_error) return ISO_DEMUX_E_MALFORMED;
      at += 4;
      continue;
    }
    // The loop condition leaves at least 4 bytes, so the subtraction cannot wrap. A length above 0
    // that passes also guarantees the header byte read next.
    if (length > size - at - 4) return ISO_DEMUX_E_MALFORMED;
    const Decision d = rules.Decide(src[at + 4]);
    if (d != kDrop) {
      const uint64_t insert = d == kKeepWithParams ? params_length : 0;
      // Measures how far writing runs ahead of reading. Lengths and start codes are both 4 bytes,
      // so only inserted sets push it up. A single 100-byte unit behind 30 bytes of sets gives a
      // peak of 30 and an output of 30 + 4 + 100 = 134.
      const int64_t ahead = static_cast<int64_t>(w + insert) - static_cast<int64_t>(at);
      if (ahead > peak) peak = ahead;
      // When source and destination share a buffer, the order matters: the length and header byte
      // have been read before the sets and the start code may cover them, and memmove allows the
      // unit to overlap its new place.
      if (dst != nullptr) {
        if (insert != 0) memcpy(dst + w, params, insert);
        static const uint8_t kStart[4] = {0, 0, 0, 1};
        memcpy(dst + w + insert, kStart, 4);
        memmove(dst + w + insert + 4, src + at + 4, length);
      }
      w += insert + 4 + length;
    }
    at += 4 + length;
  }
  if (plan != nullptr) {
    plan->output = w;
    plan->peak = static_cast<uint64_t>(peak);
  }
  return ISO_DEMUX_OK;
}

}  // namespace

// Runs the same pass as WriteNals without writing. The plan fits the later write only if source,
// codec, mode, key flag and parameter length are the same in both calls.
uint32_t PlanNals(const uint8_t* src, uint32_t size, uint32_t codec, NalMode mode, bool key,
                  uint32_t params_length, NalPlan* plan) {
  return Rewrite(nullptr, src, size, codec, mode, key, nullptr, params_length, plan);
}

// Checks no capacity, so PlanNals has to come first. To rewrite within one buffer, the source must
// start at least `peak` bytes behind `dst`.
uint32_t WriteNals(uint8_t* dst, const uint8_t* src, uint32_t size, uint32_t codec, NalMode mode,
                   bool key, const uint8_t* params, uint32_t params_length) {
  return Rewrite(dst, src, size, codec, mode, key, params, params_length, nullptr);
}

// --- file mode -------------------------------------------------------------

namespace {

// The track whose next sample ends first (ties: video, audio, text, hint).
// A track whose next sample has no time (a table that cannot give it, a
// video time past 32 bits) is chosen at once with `untimed` set, so that
// the sample is refused rather than the track left behind unread.
int ChooseTrack(Instance* s, bool* untimed) {
  int best = -1;
  uint32_t best_time = 0;
  *untimed = false;
  for (int kind = kVideo; kind <= kHint; ++kind) {
    const int t = SlotOfKind(s, kind);
    if (t < 0) continue;
    uint32_t ms;
    const uint32_t n = s->next[kind];
    // SampleTimeDelta cuts times at this largest value, so on a video track it means that the true
    // time did not fit.
    if (SampleTime(s, t, n, &ms) != ISO_DEMUX_OK || (kind == kVideo && ms == 0xFFFFFFFFu)) {
      // (A finished track is taken too: locating its sample ends it.)
      *untimed = true;
      return t;
    }
    // The very first sample handed out is a video one if there is a video track, even when audio
    // would end earlier. FileProcess clears the flag after the first sample it reads.
    if (kind == kVideo && s->first_frame) return t;
    // The strict comparison lets the kind visited first win a tie, which gives the order video,
    // audio, text, hint.
    if (best < 0 || ms < best_time) best = t, best_time = ms;
  }
  return best;
}

// Writes sample n of track t behind `*length` bytes of `buf`. Every byte
// written counts against the capacity, the ADTS header and the parameter
// sets in front of slices included.
uint32_t ReadSample(Instance* s, uint32_t t, uint32_t n, const Located& at, uint8_t* buf,
                    uint32_t capacity, uint32_t* length) {
  // ExamineEntry has to have run for this track, since the codec, the parameter sets and the ADTS
  // fields used here come from it. `*length` grows only on success, but the buffer behind it may
  // have been used as work space by then.
  Track& k = s->tracks[t];
  const uint64_t room = capacity - *length;
  uint8_t* out = buf + *length;
  if (at.size > room) return ISO_DEMUX_E_BUFFER;
  if (at.size == 0) return ISO_DEMUX_E_MALFORMED;  // a sample without a byte is no frame
  switch (k.codec) {
    case ISO_CODEC_H264:
    case ISO_CODEC_H265: {
      const bool key = IsKeySample(s, t, n);
      NalPlan plan;
      // Rewritten from the read window when the sample lies in it.
      if (at.size <= kReadWindow / 4) {
        // The sample is rewritten straight from the window into the caller's buffer. The two are
        // separate memory, so `peak` plays no part; a null result falls through to the way below.
        if (const uint8_t* src = View(s, at.offset, at.size)) {
          const uint32_t r =
              PlanNals(src, at.size, k.codec, NalMode::kFile, key, k.params_length, &plan);
          if (r != ISO_DEMUX_OK) return r;
          if (plan.output > room) return ISO_DEMUX_E_BUFFER;
          WriteNals(out, src, at.size, k.codec, NalMode::kFile, key, k.params, k.params_length);
          *length += static_cast<uint32_t>(plan.output);
          return ISO_DEMUX_OK;
        }
      }
      // The sample is read to the far end of the caller's buffer, so no extra memory is needed.
      // With 1000 bytes of room, a 600-byte sample of one unit and 30 bytes of sets, it lands at
      // 400, moves to 30 and is rewritten from 0 into 630 bytes.
      uint8_t* tail = buf + capacity - at.size;
      uint32_t r = ReadAt(s, at.offset, tail, at.size);
      if (r != ISO_DEMUX_OK) return r;
      r = PlanNals(tail, at.size, k.codec, NalMode::kFile, key, k.params_length, &plan);
      if (r != ISO_DEMUX_OK) return r;
      // Both must fit: the finished output, and the source at its place `peak` bytes behind the
      // start. Dropped units can make the output smaller than the space needed on the way.
      if (plan.output > room || plan.peak + at.size > room) return ISO_DEMUX_E_BUFFER;
      uint8_t* src = out + plan.peak;
      memmove(src, tail, at.size);
      WriteNals(out, src, at.size, k.codec, NalMode::kFile, key, k.params, k.params_length);
      *length += static_cast<uint32_t>(plan.output);
      return ISO_DEMUX_OK;
    }
    case ISO_CODEC_MP4V: {
      // The stored decoder configuration goes in front of key samples only, so that decoding can
      // start at any of them.
      const uint32_t extra = IsKeySample(s, t, n) ? k.params_length : 0;
      if (static_cast<uint64_t>(at.size) + extra > room) return ISO_DEMUX_E_BUFFER;
      memcpy(out, k.params, extra);
      const uint32_t r = ReadAt(s, at.offset, out + extra, at.size);
      if (r != ISO_DEMUX_OK) return r;
      *length += extra + at.size;
      return ISO_DEMUX_OK;
    }
    case ISO_CODEC_AAC: {
      if (static_cast<uint64_t>(at.size) + 7 > room) return ISO_DEMUX_E_BUFFER;
      // The ADTS frame length has 13 bits, so header and data together may take at most 8191
      // bytes; a larger sample cannot be described.
      if (static_cast<uint64_t>(at.size) + 7 > 0x1FFF) return ISO_DEMUX_E_MALFORMED;
      BuildAdts(out, k.aac_index, k.channels, at.size + 7);
      const uint32_t r = ReadAt(s, at.offset, out + 7, at.size);
      if (r != ISO_DEMUX_OK) return r;
      *length += at.size + 7;
      return ISO_DEMUX_OK;
    }
    case ISO_CODEC_TEXT: {
      if (at.size < 2) return ISO_DEMUX_E_MALFORMED;
      // The first two bytes of a text sample are left out of the output, so a sample of exactly
      // two bytes adds nothing to the length.
      const uint32_t r = ReadAt(s, at.offset + 2, out, at.size - 2);
      if (r != ISO_DEMUX_OK) return r;
      *length += at.size - 2;
      return ISO_DEMUX_OK;
    }
    case ISO_CODEC_PRIVATE: {
      const uint32_t r = ReadAt(s, at.offset, out, at.size);
      if (r != ISO_DEMUX_OK) return r;
      s->private_type = at.size >= 2 ? Get16(out) : 0;
      *length += at.size;
      return ISO_DEMUX_OK;
    }
    case ISO_CODEC_MP3:
    case ISO_CODEC_G711A:
    case ISO_CODEC_G711U: {
      if (k.sample_rate == 0 && k.entry_length >= 36) {
        k.channels = Get16(k.entry + 24);
        k.sample_rate = Get16(k.entry + 32);
      }
      const uint32_t r = ReadAt(s, at.offset, out, at.size);
      if (r != ISO_DEMUX_OK) return r;
      *length += at.size;
      return ISO_DEMUX_OK;
    }
    default:
      return ISO_DEMUX_E_UNSUPPORTED;
  }
}

// Hands out one sample, or several video samples together when the first ones have no duration.
// Except when the buffer is too small, a refused sample is stepped over, so the next call goes on
// behind it.
uint32_t FileProcess(Instance* s, _ISO_DEMUX_PROCESS_* io) {
  if (io->buffer == nullptr) return ISO_DEMUX_E_ARGUMENT;
  s->zero_duration = 0;
  // Saved before a seek or a first sample can move them. When the buffer turns out too small they
  // are put back, and a call with a larger buffer yields the same samples.
  uint32_t saved_next[4], saved_time[4];
  memcpy(saved_next, s->next, sizeof(saved_next));
  memcpy(saved_time, s->next_time, sizeof(saved_time));
  const bool seek = io->seek_mode != 0;
  if (seek && io->seek_mode != 1 && io->seek_mode != 2) return ISO_DEMUX_E_ARGUMENT;
  bool seek_done = false;
  uint32_t length = 0;
  uint32_t time_stamp = 0;
  uint32_t codec = 0;
  // Each track refused while reading the `moov` is reported by one call, before any sample is read
  // or seek carried out.
  if (s->refused_tracks > 0) {
    --s->refused_tracks;
    return ISO_DEMUX_E_MALFORMED;
  }
  for (;;) {
    int t;
    bool untimed = false;
    if (seek && !seek_done) {
      const uint32_t r = SeekVideo(s, io->seek_mode, io->seek_frame, io->seek_time);
      if (r != ISO_DEMUX_OK) return r;
      seek_done = true;
      t = SlotOfKind(s, kVideo);
    } else if (length > 0) {
      t = SlotOfKind(s, kVideo);
    } else {
      t = ChooseTrack(s, &untimed);
    }
    if (t < 0) {
      if (length > 0) break;
      return ISO_DEMUX_E_END;
    }
    const int kind = KindOf(s->tracks[t].handler);
    const uint32_t n = s->next[kind];
    Located at;
    uint32_t r = LocateSample(s, t, n, &at);
    if (r == kNoSample || r == kTablesEnd) {
      // Samples gathered so far are delivered first. The track is left untouched, so the next call
      // meets the same end and reports it.
      if (r == kTablesEnd && length > 0) break;  // refused by the next call
      Track& k = s->tracks[t];
      // The samples the tables cannot place are refused together.
      const bool missing = r == kTablesEnd || k.samples_missing;
      // A clean end remembers the handler for ReviveEndedTracks; a damaged one does not. Clearing
      // the handler takes the track out of ChooseTrack, and the loop goes on with the others.
      if (!missing) k.ended_handler = k.handler;
      k.handler = 0;
      if (kind != kVideo) s->index[kind] = -1;
      k.samples_missing = 0;
      if (missing && length == 0) return ISO_DEMUX_E_MALFORMED;
      if (length > 0) break;
      continue;
    }
    if (r == ISO_DEMUX_OK && untimed) r = ISO_DEMUX_E_MALFORMED;
    if (r != ISO_DEMUX_OK) {
      // The position moves on past the bad sample; otherwise each following call would fail on it
      // again.
      ++s->next[kind];
      return r;
    }
    uint32_t ms = 0, delta = 1;
    r = SampleTimeDelta(s, t, n, &ms, &delta);
    if (r == ISO_DEMUX_OK && kind == kVideo && delta == 0 && length == 0 &&
        n + 1 < s->tracks[t].usable) {
      // A sample of no duration goes out with the one behind it; a run of
      // them is no picture pair but damaged timing, refused sample by
      // sample up to the run's last.
      uint32_t next_ms, next_delta = 1;
      if (SampleTimeDelta(s, t, n + 1, &next_ms, &next_delta) == ISO_DEMUX_OK && next_delta == 0) {
        r = ISO_DEMUX_E_MALFORMED;
      }
    }
    if (r != ISO_DEMUX_OK) {
      ++s->next[kind];
      return r;
    }
    // Comes before the read because ReadSample needs the codec settled and the parameter sets in
    // place.
    r = ExamineEntry(s, t, at.description_index, at.size);
    if (r == ISO_DEMUX_OK) r = ReadSample(s, t, n, at, io->buffer, io->size, &length);
    if (r == ISO_DEMUX_E_BUFFER) {
      memcpy(s->next, saved_next, sizeof(saved_next));
      memcpy(s->next_time, saved_time, sizeof(saved_time));
      return r;
    }
    if (r != ISO_DEMUX_OK) {
      ++s->next[kind];
      return r;
    }
    // Codec and time stamp come from the first sample of the call, so a pair carries the time of
    // the sample without duration.
    if (codec == 0) {
      codec = s->tracks[t].codec;
      time_stamp = ms;
    }
    ++s->next[kind];
    s->next_time[kind] = ms;
    s->first_frame = 0;
    // A video sample of no duration goes out with the one that follows.
    s->zero_duration = kind == kVideo && delta == 0;
    if (!s->zero_duration) break;
  }
  FillOutput(s);
  s->output.codec = codec;
  s->output.time_stamp = time_stamp;
  // The output points at the caller's buffer, and the structure itself lives in the instance. Both
  // hold only until the next call writes to them.
  s->output.data = io->buffer;
  s->output.length = length;
  if (seek_done) s->output.file_offset = 0;
  io->output = &s->output;
  return ISO_DEMUX_OK;
}

// Rounded up to a multiple of 64, for instance from 1000 to 1024, so that what lies behind the
// instance keeps the alignment of a 64-byte aligned block.
size_t InstanceSize() { return (sizeof(Instance) + 63) & ~size_t{63}; }

// Whether the file holds a top-level `moof` (a fragmented file).
bool HasMoof(FILE* f, uint64_t file_size) {
  uint64_t at = 0;
  while (file_size - at >= 8) {
    uint8_t h[16];
    // A read error or broken box counts as no fragments and not as a failure. The file is then
    // read by its `moov` alone.
    if (fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0 || fread(h, 1, 8, f) != 8) return false;
    if (Get32(h + 4) == Fourcc("moof")) return true;
    uint64_t box = Get32(h);
    if (box == 1) {
      if (file_size - at < 16 || fread(h + 8, 1, 8, f) != 8) return false;
      box = static_cast<uint64_t>(Get32(h + 8)) << 32 | Get32(h + 12);
    }
    if (box < 8 || box > file_size - at) return false;
    at += box;
  }
  return false;
}

// File mode: opens the file behind the instance's path, reads its `moov`
// into the box buffer and, for a fragmented file, the samples of its
// fragments into tables behind it. `fragment_bytes`: what those tables
// take; with `write` false they are only counted.
uint32_t OpenFile(Instance* s, bool write, uint64_t* fragment_bytes) {
  *fragment_bytes = 0;
  // The file stays open on every way out, failures included, as samples are read from it later.
  // The caller closes it through CloseFile.
  s->file = fopen(s->path, "rb");
  if (s->file == nullptr) return ISO_DEMUX_E_FILE;
  uint64_t position = 0, size = 0;
  uint32_t r = FindMoov(s->file, &position, &size, &s->file_size);
  uint8_t h[8];
  if (r == ISO_DEMUX_OK) r = ReadAt(s, position, h, 8);
  if (r != ISO_DEMUX_OK) return r;
  const uint32_t box = Get32(h);
  // A 64-bit `moov` size is not read.
  if (box < 8 || !IsMoovType(Get32(h + 4)) || box - 8 > s->box_capacity) {
    return ISO_DEMUX_E_MALFORMED;
  }
  s->moov_position = position;
  // Has to be known before the `moov` is read, because ReadStbl drops tracks without chunks unless
  // the file holds fragments.
  s->file_fragments = HasMoof(s->file, s->file_size);
  r = ReadAt(s, position + 8, s->box, box - 8);
  if (r == ISO_DEMUX_OK) r = ReadMoov(s, s->box, box - 8);
  if (r != ISO_DEMUX_OK) return r;
  if (s->fragmented && s->file_fragments) {
    BoundSamples(s);
    // The fragments' tables go right behind the `moov` payload in the same buffer, which the
    // tracks' tables point into. The counting run passes no buffer and a fixed budget in its
    // place.
    r = AddFileFragments(s, write ? s->box + (box - 8) : nullptr,
                         write ? s->box_capacity - (box - 8) : kFileFragmentTables, fragment_bytes);
    if (r != ISO_DEMUX_OK) return r;
  }
  r = ComputeDurations(s);
  if (r != ISO_DEMUX_OK) return r;
  // Repeated because the tables may have changed since the first bound. A track that lost
  // fragments is then marked, so that it ends with an error and not as if complete.
  BoundSamples(s);
  for (Track& k : s->tracks) {
    if (k.fragments_lost) k.samples_missing = 1;
  }
  // A fragmented file without a sample of video or audio is refused as
  // such, not read as an empty one.
  if (s->fragmented && SlotOfKind(s, kVideo) < 0 && s->index[kAudio] < 0) {
    return ISO_DEMUX_E_UNSUPPORTED;
  }
  return ISO_DEMUX_OK;
}

// Sets up a file-mode instance in `memory` (the read window, the box
// buffer behind it, the path).
uint32_t PrepareFile(void* memory, uint64_t memory_size, const char* path, Instance** out) {
  if (memory_size < InstanceSize() + kReadWindow) return ISO_DEMUX_E_ARGUMENT;
  memset(memory, 0, InstanceSize());
  Instance* s = new (memory) Instance;
  // 0 is a valid track number, so an empty slot has to be -1, which the cleared memory does not
  // give.
  for (int32_t& i : s->index) i = -1;
  s->stream_type = ISO_STREAM_FILE;
  s->window.data = static_cast<uint8_t*>(memory) + InstanceSize();
  s->box = s->window.data + kReadWindow;
  s->box_capacity = memory_size - InstanceSize() - kReadWindow;
  // The path has to leave room for its terminator. Only the characters are copied; the closing
  // zero is already there from the clearing above.
  const size_t path_length = strnlen(path, sizeof(s->path));
  if (path_length >= sizeof(s->path)) return ISO_DEMUX_E_ARGUMENT;
  memcpy(s->path, path, path_length);
  *out = s;
  return ISO_DEMUX_OK;
}

void CloseFile(Instance* s) {
  if (s->file != nullptr) fclose(s->file);
  s->file = nullptr;
}

}  // namespace
}  // namespace qv::demux::iso

using namespace qv::demux::iso;
using qv::demux::Get32;

extern "C" uint32_t ISODemux_GetMemSize(_ISO_DEMUX_PARAM_* param) {
  if (param == nullptr) return ISO_DEMUX_E_ARGUMENT;
  // A stream's `moov` is not known yet, so fixed buffer sizes are reported. Create asks for the
  // same sum.
  if (param->stream_type == ISO_STREAM_PUSH) {
    param->memory_size = static_cast<uint32_t>(InstanceSize() + kStreamBoxBuffer +
                                               kStreamFrameBuffer + kFragmentBuffer);
    return ISO_DEMUX_OK;
  }
  if (param->stream_type != ISO_STREAM_FILE) return ISO_DEMUX_E_UNSUPPORTED;
  if (param->file_path == nullptr) return ISO_DEMUX_E_ARGUMENT;
  FILE* f = fopen(param->file_path, "rb");
  if (f == nullptr) return ISO_DEMUX_E_FILE;
  uint64_t position = 0, size = 0, file_size = 0;
  uint32_t r = FindMoov(f, &position, &size, &file_size);
  const bool fragments = r == ISO_DEMUX_OK && HasMoof(f, file_size);
  fclose(f);
  if (r != ISO_DEMUX_OK) return r;
  // `memory_size` has 32 bits. Testing by subtraction avoids a sum that could wrap, and the test
  // is repeated below once the tables are counted.
  if (size > 0xFFFFFFFFull - InstanceSize() - kReadWindow) return ISO_DEMUX_E_MALFORMED;
  uint64_t tables = 0;
  if (fragments) {
    // The fragments' tables are counted by reading the file as Create
    // will, in a block of our own that is given back at once.
    const uint64_t block = InstanceSize() + kReadWindow + size;
    void* memory = ::operator new (block, std::align_val_t{64}, std::nothrow);
    if (memory == nullptr) return ISO_DEMUX_E_MALFORMED;
    Instance* s = nullptr;
    r = PrepareFile(memory, block, param->file_path, &s);
    if (r == ISO_DEMUX_OK) r = OpenFile(s, false, &tables);
    // OpenFile may have opened the file whether or not it succeeded, and `s` is null only if
    // PrepareFile refused before giving out an instance.
    if (s != nullptr) CloseFile(s);
    ::operator delete (memory, std::align_val_t{64});
    if (r != ISO_DEMUX_OK) return r;
    // Room for the last sample's entries, which the count leaves out of
    // its bound (see the tables' budget).
    if (tables != 0) tables += 64;
  }
  if (size + tables > 0xFFFFFFFFull - InstanceSize() - kReadWindow) return ISO_DEMUX_E_MALFORMED;
  param->moov_size = size;
  param->memory_size = static_cast<uint32_t>(InstanceSize() + kReadWindow + size + tables);
  return ISO_DEMUX_OK;
}

extern "C" uint32_t ISODemux_Create(_ISO_DEMUX_PARAM_* param, void** handle) {
  if (param == nullptr || handle == nullptr || param->memory == nullptr) {
    return ISO_DEMUX_E_ARGUMENT;
  }
  // The instance is placed directly at the start of the caller's block, so the block has to be
  // aligned for it.
  if (reinterpret_cast<uintptr_t>(param->memory) % alignof(Instance) != 0) {
    return ISO_DEMUX_E_ARGUMENT;
  }
  if (param->stream_type > ISO_STREAM_PUSH) return ISO_DEMUX_E_UNSUPPORTED;
  const bool stream = param->stream_type == ISO_STREAM_PUSH;
  if (param->memory_size < InstanceSize()) return ISO_DEMUX_E_ARGUMENT;
  if (stream && param->memory_size <
                    InstanceSize() + kStreamBoxBuffer + kStreamFrameBuffer + kFragmentBuffer) {
    return ISO_DEMUX_E_ARGUMENT;
  }
  memset(param->memory, 0, param->memory_size);
  Instance* s = nullptr;
  if (stream) {
    s = new (param->memory) Instance;
    for (int32_t& i : s->index) i = -1;
    s->stream_type = param->stream_type;
    s->box = static_cast<uint8_t*>(param->memory) + InstanceSize();
    s->box_capacity = kStreamBoxBuffer;
    // The three stream buffers lie one behind the other after the instance, in the order and sizes
    // that the check above added up.
    s->frame = s->box + kStreamBoxBuffer;
    s->fragment = s->frame + kStreamFrameBuffer;
  } else {
    if (param->file_path == nullptr) return ISO_DEMUX_E_ARGUMENT;
    uint32_t r = PrepareFile(param->memory, param->memory_size, param->file_path, &s);
    uint64_t tables = 0;
    if (r == ISO_DEMUX_OK) r = OpenFile(s, true, &tables);
    if (r != ISO_DEMUX_OK) {
      // On failure the caller gets no handle and could not call Destroy, so the file has to be
      // closed here.
      if (s != nullptr) CloseFile(s);
      return r;
    }
  }
  s->reserved_pointer = param->reserved_pointer;
  s->reserved_value = param->reserved_value;
  s->first_frame = 1;
  *handle = s;
  return ISO_DEMUX_OK;
}

extern "C" uint32_t ISODemux_Process(_ISO_DEMUX_PROCESS_* process, void* handle) {
  if (process == nullptr || handle == nullptr) return ISO_DEMUX_E_ARGUMENT;
  Instance* s = static_cast<Instance*>(handle);
  // Cleared first so that a failed call does not leave the caller with the output of an earlier
  // one.
  process->output = nullptr;
  const uint32_t r =
      s->stream_type == ISO_STREAM_PUSH ? StreamProcess(s, process) : FileProcess(s, process);
  s->output.composition = s->composition;
  return r;
}

// Only the file is released. The memory belongs to the caller, who may free or reuse it
// afterwards.
extern "C" uint32_t ISODemux_Destroy(void* handle) {
  if (handle == nullptr) return ISO_DEMUX_E_ARGUMENT;
  Instance* s = static_cast<Instance*>(handle);
  if (s->file != nullptr) {
    fclose(s->file);
    s->file = nullptr;
  }
  return ISO_DEMUX_OK;
}
