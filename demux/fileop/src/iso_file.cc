/*
 * Reads the moov box of an MP4 file and turns its tables into the stream record and key frame list
 * of the file analysis. GetFileInfo first asks ISOINN_GetMoovBoxSize for the size alone, then lets
 * ISOINN_DemuxFile load and parse the payload into a buffer of that size plus room. The parsed
 * tables stay pointers into this buffer and live until FreeMoov. ReadFragments adds the samples of
 * movie fragments to the moov's own. IndexPass and GetFileIndex later work from these results in
 * memory and do not read the file again.
 */
#include "iso_file.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "mp4_fragment_scan.h"
#include "zq_osal.h"

namespace {

// Each byte is widened before its shift: as an int, a first byte of 0x80 or more would be shifted
// into the sign bit.
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The parameter type admits only four characters plus the terminator. Going through uint8_t keeps
// a negative char from spreading sign bits over the other bytes. Tag("moov") is 0x6D6F6F76, which
// is what Be32 reads from those four bytes in a file.
constexpr uint32_t Tag(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
}

// The sampling frequencies of the AAC audio specific configuration.
constexpr uint32_t kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};

// Walks the children of a container, which must fill it exactly; `f` gets
// each child's type, payload and size, and false from it ends the walk.
template <class F>
bool Children(const uint8_t* p, uint64_t n, F&& f) {
  uint64_t at = 0;
  while (at < n) {
    if (n - at < 8) return false;
    const uint32_t size = Be32(p + at);
    // The sizes 0 and 1, which have special meanings in the format, fail here too. The lower bound
    // also keeps the walk moving forward and size - 8 from wrapping.
    if (size < 8 || size > n - at) return false;
    if (!f(Be32(p + at + 4), p + at + 8, size - 8, size)) return false;
    at += size;
  }
  return true;
}

// Presentation times of a track's samples, asked for in increasing sample number (from 1):
// decoding times summed from `stts` plus the `ctts` offset of the sample. Each table is read only
// as far as its box holds entries; sums saturate rather than wrap.
class SampleClock {
 public:
  // Keeps pointers into the moov buffer, not copies, so the clock must not outlive the track's
  // tables.
  explicit SampleClock(const ISO_INN_TRACK& k)
      : stts_(k.stts.entries),
        ctts_(k.ctts.entries),
        stts_count_(Usable(k.stts)),
        ctts_count_(Usable(k.ctts)) {}

  // A sample before the last one asked for is answered with that one's time.
  int64_t At(uint32_t sample) {
    // asked_ lets a first question for sample 1 through, where sample_ already stands; otherwise
    // the initial last_ would be returned and that sample's ctts offset lost.
    if (sample <= sample_ && asked_) return last_;
    asked_ = true;
    // Passes whole runs at once. With the entries (10 samples, delta 512) and (5, 1024), sample 13
    // takes a step of 10 for 5120 ticks and a step of 2 for 2048, so dts_ becomes 7168. An entry
    // with count 0 gives a step of 0 and is left behind.
    while (sample_ < sample && stts_at_ < stts_count_) {
      const uint32_t count = Be32(stts_ + 8ull * stts_at_);
      const uint64_t delta = Be32(stts_ + 8ull * stts_at_ + 4);
      const uint64_t step = std::min<uint64_t>(count - used_, sample - sample_);
      // Both factors fit 32 bits, so the product cannot wrap; comparing it with the room left
      // below kCap keeps the sum from wrapping as well.
      dts_ = step * delta > kCap - dts_ ? kCap : dts_ + step * delta;
      sample_ += static_cast<uint32_t>(step);
      used_ += static_cast<uint32_t>(step);
      if (used_ >= count) ++stts_at_, used_ = 0;
    }
    sample_ = std::max(sample_, sample);  // past the table the last time stays
    // The runs of ctts need not line up with those of stts, so they are followed separately. The
    // current entry covers the samples from ctts_first_ on; behind the last entry the offset is 0.
    while (ctts_at_ < ctts_count_ && ctts_first_ + Be32(ctts_ + 8ull * ctts_at_) <= sample) {
      ctts_first_ += Be32(ctts_ + 8ull * ctts_at_);
      ++ctts_at_;
    }
    int64_t offset = 0;
    if (ctts_at_ < ctts_count_) {
      // Read as signed, so a sample may be presented before its decoding time.
      offset = static_cast<int32_t>(Be32(ctts_ + 8ull * ctts_at_ + 4));
    }
    last_ = static_cast<int64_t>(dts_) + offset;
    return last_;
  }

 private:
  // Low enough that adding a 32-bit offset, or taking the difference of two such times, stays
  // within int64_t.
  static constexpr uint64_t kCap = uint64_t{1} << 62;
  static uint32_t Usable(const ISO_INN_TABLE& t) {
    // An absent table has null entries and counts as empty; otherwise the stated count is cut to
    // the whole 8-byte entries present.
    return t.entries == nullptr ? 0 : std::min(t.entryCount, t.entryBytes / 8);
  }
  const uint8_t* stts_;
  const uint8_t* ctts_;
  uint32_t stts_count_, ctts_count_;
  uint32_t stts_at_ = 0, used_ = 0;  // the stts entry, and its samples passed
  uint32_t sample_ = 1;              // the sample whose decoding time is dts_
  uint64_t dts_ = 0;
  uint32_t ctts_at_ = 0;
  uint64_t ctts_first_ = 1;  // the first sample of the ctts entry
  bool asked_ = false;
  int64_t last_ = 0;
};

// Milliseconds of `ticks` of a time scale, 0 without one, held to 32 bits.
uint32_t Milliseconds(int64_t ticks, uint32_t timescale) {
  // Negative ticks occur when a key frame is presented before the first one; they become 0.
  if (ticks <= 0 || timescale == 0) return 0;
  const uint64_t t = static_cast<uint64_t>(ticks);
  if (t / timescale > 0xFFFFFFFFu / 1000) return 0xFFFFFFFFu;  // a crafted table: no wrap
  // Whole seconds and the rest are converted apart so that no product overflows: 135000 ticks at
  // 90000 give 1 * 1000 + 45000 * 1000 / 90000 = 1500.
  const uint64_t ms = t / timescale * 1000 + t % timescale * 1000 / timescale;
  return static_cast<uint32_t>(std::min<uint64_t>(ms, 0xFFFFFFFFu));
}

void ReadAudioConfig(_ISO_DEMUX_SOURCE_* s, const uint8_t* p, uint64_t n) {
  if (n < 2) return;
  s->audioCodec = 0x2001;
  // The rate index is the four bits after the 5-bit object type and spans both bytes; the channel
  // field is the next four. The bytes 12 10 (hex) give index 4, so 44100 Hz, and 2 channels.
  const uint32_t index = (p[0] & 7u) << 1 | p[1] >> 7;
  // An index of 13 to 15 names no rate: the rate stays unknown (0).
  s->sampleRate = index < 13 ? kAacRates[index] : 0;
  s->channels = (p[1] >> 3) & 15u;
}

// The descriptors of an `esds` (elementary stream, decoder configuration,
// decoder-specific information); true once MPEG audio ended the search.
bool ReadDescriptors(_ISO_DEMUX_SOURCE_* s, const uint8_t* p, uint64_t n, int depth) {
  uint64_t at = 0;
  // The depth limit bounds the recursion on nested descriptors, and two bytes are the least a tag
  // and its length take.
  while (depth < 4 && n - at >= 2) {
    const uint8_t tag = p[at++];
    uint64_t length = 0;
    // The length comes in groups of 7 bits, at most four, with the top bit set while more follow:
    // 81 05 (hex) is 1 << 7 | 5 = 133.
    for (int i = 0; i < 4 && at < n; ++i) {
      const uint8_t b = p[at++];
      length = length << 7 | (b & 0x7Fu);
      if (!(b & 0x80)) break;
    }
    if (length > n - at) length = n - at;
    const uint8_t* body = p + at;
    at += length;
    if (tag == 3 && length >= 3) {
      // Steps over the fixed three bytes and the optional fields announced by the flags in the
      // third: two bytes, a string with its length byte in front, and two bytes. The nested
      // descriptors start behind them.
      uint64_t skip = 3;
      if (body[2] & 0x80) skip += 2;
      if ((body[2] & 0x40) && length > skip) skip += 1 + body[skip];
      if (body[2] & 0x20) skip += 2;
      if (skip < length && ReadDescriptors(s, body + skip, length - skip, depth + 1)) return true;
    } else if (tag == 4 && length >= 1) {
      const uint8_t object = body[0];
      if (object == 0x69 || object == 0x6B) {
        s->audioCodec = 0x2000;
        // True travels up through all levels, so that no later descriptor with tag 5 replaces this
        // codec with the AAC one.
        return true;
      }
      if (object == 0x40 || object == 0x66 || object == 0x67 || object == 0x68) {
        s->audioCodec = 0x2001;
      }
      // 13 bytes of fixed fields come before the nested descriptors.
      if (length > 13 && ReadDescriptors(s, body + 13, length - 13, depth + 1)) return true;
    } else if (tag == 5) {
      ReadAudioConfig(s, body, length);
    }
  }
  return false;
}

void ReadMp4a(_ISO_DEMUX_SOURCE_* s, const uint8_t* e, uint64_t n) {
  // ffmpeg and most writers give the decoder-specific information an
  // extended size: 05 80 80 [80] length.
  for (uint64_t i = 0; i + 3 < n; ++i) {
    if (e[i] != 5 || e[i + 1] != 0x80 || e[i + 2] != 0x80) continue;
    // For 05 80 80 80 02 12 10 (hex), j moves past the third 80 to the length 2, and the
    // configuration is 12 10. The length is cut to what the entry still holds.
    uint64_t j = i + 3;
    if (e[j] == 0x80) ++j;
    if (j >= n) return;
    const uint64_t length = e[j];
    ReadAudioConfig(s, e + j + 1, length < n - j - 1 ? length : n - j - 1);
    return;
  }
  // Reached when no extended size was found. The search starts at 4 because the size of the box
  // lies in the four bytes before its type.
  for (uint64_t i = 4; i + 4 <= n; ++i) {
    if (Be32(e + i) != Tag("esds")) continue;
    uint64_t size = Be32(e + i - 4);
    // Clamped to the entry before the check: an `esds` in the entry's last
    // bytes must not leave a descriptor length that wraps.
    if (size - 4 > n - i) size = n - i + 4;
    if (size < 12) return;
    // The 12 bytes taken off are the size, the type and the version with flags; the descriptors
    // fill the rest.
    ReadDescriptors(s, e + i + 8, size - 12, 0);
    return;
  }
  if (n >= 10) ReadAudioConfig(s, e + 8, 2);
}

void ReadStsd(_ISO_DEMUX_SOURCE_* s, ISO_INN_TRACK* k, const uint8_t* p, uint64_t n) {
  if (n < 16) return;
  // Only the first sample entry is read; it follows the version with flags and the entry count.
  // The 16 bytes required above reach to the end of its type.
  const uint8_t* e = p + 8;
  uint64_t length = Be32(e);
  if (length > n - 8) length = n - 8;
  const uint32_t type = Be32(p + 12);
  k->sampleEntryType = type;
  bool video = false;
  if (type == Tag("avc1")) {
    s->videoCodec = 0x100, video = true;
  } else if (type == Tag("hvc1") || type == Tag("hev1") || type == Tag("hvcC")) {
    s->videoCodec = 5, video = true;
  } else if (type == Tag("mp4v")) {
    s->videoCodec = 3, video = true;
  } else if (type == Tag("alaw") || type == Tag("ulaw")) {
    s->audioCodec = type == Tag("alaw") ? 0x7111 : 0x7110;
    s->channels = 1;
    s->sampleRate = 8000;
  } else if (type == Tag("mp4a")) {
    ReadMp4a(s, e, length);
  }
  // Width and height are the last of the 36 bytes needed here, counted from the start of the
  // entry.
  if (video && length >= 36) {
    s->width = Be16(e + 32);
    s->height = Be16(e + 34);
  }
}

bool ReadTable(ISO_INN_TABLE* t, uint32_t type, const uint8_t* p, uint32_t n, uint32_t size,
               uint32_t header) {
  // The entries stay in the moov buffer. entryCount is taken as stated, so a reader of the table
  // has to hold it against entryBytes first.
  if (n < header) return false;
  t->boxSize = size;
  t->type = type;
  t->versionFlags = Be32(p);
  t->entryCount = Be32(p + header - 4);
  t->entries = p + header;
  t->entryBytes = n - header;
  return true;
}

bool ReadStbl(_ISO_DEMUX_SOURCE_* s, ISO_INN_TRACK* k, const uint8_t* p, uint64_t n) {
  bool table_seen = false;
  return Children(p, n, [&](uint32_t type, const uint8_t* q, uint32_t m, uint32_t size) {
    ISO_INN_TABLE* t = nullptr;
    if (type == Tag("stts")) t = &k->stts;
    if (type == Tag("ctts")) t = &k->ctts;
    if (type == Tag("stss")) t = &k->stss;
    if (type == Tag("stsc")) t = &k->stsc;
    if (type == Tag("stco")) t = &k->stco;
    if (type == Tag("stsz")) {
      // stsz has one more field than the other tables, the constant sample size, in front of its
      // count. A constant size of 0 means that the sizes are listed one by one.
      if (!ReadTable(&k->stsz, type, q, m, size, 12)) return false;
      k->stszConstantSize = Be32(q + 4);
      k->stszSampleCount = k->stsz.entryCount;
      table_seen = true;
      return true;
    }
    if (t != nullptr) {
      table_seen = true;
      return ReadTable(t, type, q, m, size, 8);
    }
    if (type == Tag("stsd")) {
      ReadStsd(s, k, q, m);
      table_seen = true;
      return true;
    }
    // Other boxes are passed over only behind the tables.
    return table_seen;
  });
}

bool ReadTrak(_ISO_DEMUX_SOURCE_* s, ISO_INN_TRACK* k, const uint8_t* p, uint64_t n) {
  bool first = true;
  const bool read = Children(p, n, [&](uint32_t type, const uint8_t* q, uint32_t m, uint32_t) {
    // A track has to open with one of these two boxes; after the first, unknown children are
    // passed over. A false from any level ends the whole walk, and the file is refused.
    if (first && type != Tag("tkhd") && type != Tag("mdia")) return false;
    first = false;
    if (type == Tag("tkhd")) {
      if (m < 24) return false;
      k->tkhdVersionFlags = Be32(q);
      k->trackId = Be32(q + 12);
      k->trackDuration = Be32(q + 20);
      return true;
    }
    if (type != Tag("mdia")) return true;
    bool first_in_mdia = true;
    return Children(q, m, [&](uint32_t t2, const uint8_t* r, uint32_t l, uint32_t) {
      if (first_in_mdia && t2 != Tag("hdlr") && t2 != Tag("minf") && t2 != Tag("mdhd")) {
        return false;
      }
      first_in_mdia = false;
      if (t2 == Tag("hdlr")) {
        if (l < 12) return false;
        k->handler = Be32(r + 8);
      } else if (t2 == Tag("mdhd")) {
        // Version 1 stores two 64-bit times before the time scale and version 0 two 32-bit ones: 4
        // + 16 = 20 against 4 + 8 = 12.
        const uint32_t at = r[0] == 1 ? 20 : 12;
        if (l < at + 4) return false;
        k->timescale = Be32(r + at);
      } else if (t2 == Tag("minf")) {
        return Children(r, l, [&](uint32_t t3, const uint8_t* u, uint32_t v, uint32_t) {
          return t3 != Tag("stbl") || ReadStbl(s, k, u, v);
        });
      }
      return true;
    });
  });
  // Done after the walk because hdlr and stsz may come in either order.
  if (read && k->handler == Tag("vide")) s->videoSampleCount = k->stszSampleCount;
  return read;
}

bool ReadMoov(_ISO_DEMUX_SOURCE_* s, uint32_t* next_track_id) {
  return Children(s->moov, s->moovSize, [&](uint32_t type, const uint8_t* p, uint32_t n, uint32_t) {
    if (type == Tag("mvhd")) {
      if (n < 100 || p[0] != 0) return false;  // version 0 only
      const uint32_t timescale = Be32(p + 12);
      const uint32_t duration = Be32(p + 16);
      const uint32_t next = Be32(p + 96);
      if (next < 1 || next > 13) return false;
      *next_track_id = next;
      // The movie's values are kept in the first track slot. ReadTrak sets its fields one by one
      // and does not clear the slot, so they survive the reading of that track.
      s->tracks[0].movieTimescale = timescale;
      s->tracks[0].movieDuration = duration;
      s->tracks[0].nextTrackId = next;
      s->durationMs = timescale != 0 ? duration / timescale * 1000 : 0;
      return true;
    }
    if (type == Tag("trak")) {
      // next_track_id starts at 0, so a trak in front of mvhd is refused. The second bound keeps
      // the track table from overflowing.
      if (s->trackCount >= *next_track_id || s->trackCount >= kIsoInnMaxTracks) return false;
      return ReadTrak(s, &s->tracks[s->trackCount++], p, n);
    }
    return true;
  });
}

}  // namespace

// With a null source it only reports the size of the moov box, header included; with a source it
// also loads and parses the box. Returns 1 on success and 0 otherwise.
extern "C" int ISOINN_GetMoovBoxSize(void* file, uint64_t* moov_size, _ISO_DEMUX_SOURCE_* source,
                                     int64_t file_size) {
  if (file == nullptr || moov_size == nullptr) return 0;
  ZQ_Seek(file, 0, ZQ_SEEK_END);
  int64_t size = ZQ_GetFileSize(file);
  // The caller's size stands in when the platform cannot tell one.
  if (size == -1) size = file_size;
  if (size < 8) return 0;
  const uint64_t limit = static_cast<uint64_t>(size) + 1;
  uint64_t at = 0;
  uint64_t box = 0;
  uint32_t header = 8;
  for (;;) {
    // limit is one more than the size, so this ends the search once a full 8-byte header no longer
    // fits.
    if (at + 8 >= limit) return 0;
    uint8_t h[16];
    if (ZQ_Seek(file, static_cast<int64_t>(at), ZQ_SEEK_BEGIN) != static_cast<int64_t>(at) ||
        ZQ_ReadFile(file, 8, h) != 8) {
      return 0;
    }
    box = Be32(h);
    const uint32_t type = Be32(h + 4);
    if (box == 0 || type == 0) return 0;
    header = 8;
    // The value 1 announces a 64-bit size behind the type, which makes the header 16 bytes long.
    if (box == 1) {
      if (ZQ_ReadFile(file, 8, h + 8) != 8) return 0;
      box = static_cast<uint64_t>(Be32(h + 8)) << 32 | Be32(h + 12);
      header = 16;
    }
    if (type == Tag("moov")) break;
    if (box < header || box > limit - at) return 0;
    at += box;
  }
  *moov_size = box;
  if (source == nullptr) return 1;
  // A source is filled once: it needs its buffer, and moov and tracks must still be null.
  if (source->buffer == nullptr || source->moov != nullptr || source->tracks != nullptr) return 0;
  // The record's moov size is the room its buffer was made for.
  if (box < header || box > source->moovSize || box > static_cast<uint64_t>(size) - at) return 0;
  const uint32_t payload = static_cast<uint32_t>(box - header);
  uint8_t* moov = source->buffer + kIsoInnRoom;
  if (ZQ_Seek(file, static_cast<int64_t>(at + header), ZQ_SEEK_BEGIN) !=
          static_cast<int64_t>(at + header) ||
      ZQ_ReadFile(file, payload, moov) != payload) {
    return 0;
  }
  source->moov = moov;
  source->moovSize = payload;
  // The track table follows the payload in the same buffer, rounded up to a multiple of 8 for
  // alignment: an end address of 1001 becomes 1008. It is cleared because absent boxes must read
  // as empty tables.
  const uintptr_t table = (reinterpret_cast<uintptr_t>(moov) + payload + 7) & ~uintptr_t{7};
  source->tracks = reinterpret_cast<ISO_INN_TRACK*>(table);
  memset(source->tracks, 0, kIsoInnMaxTracks * sizeof(ISO_INN_TRACK));
  source->trackCount = 0;
  uint32_t next_track_id = 0;
  return ReadMoov(source, &next_track_id) ? 1 : 0;
}

extern "C" int ISOINN_DemuxFile(_ISO_DEMUX_SOURCE_* source, int64_t file_size) {
  if (source == nullptr || source->file == nullptr) return 0;
  uint64_t size = 0;
  return ISOINN_GetMoovBoxSize(source->file, &size, source, file_size);
}

namespace qv::fileop {

CISOSource::~CISOSource() {
  // The index pass reads the tables on a thread of its own, so the file is closed before they are
  // freed.
  Close();
  FreeMoov();
}

void CISOSource::FreeMoov() {
  delete[] source_.buffer;
  // moov, tracks and the table entries point into the buffer just deleted; resetting the record
  // drops them with it.
  source_ = {};
  fragmented_ = false;
  fragments_damaged_ = false;
  fragment_keys_.clear();
}

bool CISOSource::ReadFragments() {
  // nextTrackId is one above the highest track number expected, so one less bounds the search;
  // trackCount bounds it to the tracks read.
  const uint32_t tracks = source_.tracks[0].nextTrackId - 1;
  const ISO_INN_TRACK* video = nullptr;
  for (uint32_t t = 0; t < tracks && t < source_.trackCount; ++t) {
    if (source_.tracks[t].handler == Tag("vide")) {
      video = &source_.tracks[t];
      break;
    }
  }
  qv::demux::Mp4SampleDefaults defaults;
  if (video == nullptr ||
      !qv::demux::FindMp4TrackDefaults(source_.moov, source_.moovSize, video->trackId, &defaults)) {
    return false;
  }
  // The moov may hold the first samples itself: the fragments follow them,
  // in number, key frames and time.
  qv::demux::Mp4FragmentTotals totals;
  totals.samples = source_.videoSampleCount;
  if (const ISO_INN_TABLE* stss = KeyFrameTable()) {
    for (uint32_t i = 0; i < stss->entryCount; ++i) {
      const uint32_t key = Be32(stss->entries + 4ull * i);
      // Entries that name no sample of the moov are dropped; sample numbers start at 1.
      if (key >= 1 && key <= totals.samples) totals.keys.push_back(key);
    }
  }
  void* const f = file();
  qv::demux::ScanMp4Fragments(
      [f](uint64_t at, uint32_t n, uint8_t* out) {
        // A failed seek or a short read is reported to the scan as false.
        return ZQ_Seek(f, static_cast<int64_t>(at), ZQ_SEEK_BEGIN) == static_cast<int64_t>(at) &&
               ZQ_ReadFile(f, n, out) == n;
      },
      file_size(), video->trackId, defaults, &totals);
  fragmented_ = true;
  fragments_damaged_ = totals.damaged;
  fragment_keys_ = std::move(totals.keys);
  // From here on the count covers the moov and the fragments together.
  source_.videoSampleCount = static_cast<uint32_t>(std::min<uint64_t>(totals.samples, 0xFFFFFFFFu));
  // The movie header's duration covers only the moov's samples.
  if (video->timescale != 0) {
    const uint64_t ms = totals.ticks / video->timescale * 1000 +
                        totals.ticks % video->timescale * 1000 / video->timescale;
    // Added up in 64 bits and then held to the 32-bit field.
    source_.durationMs =
        static_cast<uint32_t>(std::min<uint64_t>(source_.durationMs + ms, 0xFFFFFFFFu));
  }
  return true;
}

int CISOSource::ReleaseSource() {
  Close();
  FreeMoov();
  return CIndexOnlySource::ReleaseSource();
}

int CISOSource::GetFileInfo() {
  FreeMoov();
  source_.marker = kIsoInnMarker;
  source_.file = file();
  const int64_t size = static_cast<int64_t>(file_size());
  uint64_t moov = 0;
  if (ISOINN_GetMoovBoxSize(file(), &moov, nullptr, size) != 1) return kSupport;
  // The second bound keeps the buffer size, moov plus extra, within 32 bits.
  if (moov > file_size() || moov > 0xFFFFFFFFull - kIsoInnExtra) return kSupport;
  source_.buffer = new (std::nothrow) uint8_t[moov + kIsoInnExtra];
  if (source_.buffer == nullptr) return kMemory;
  // Until the parse this is the room available for the box; ISOINN_GetMoovBoxSize checks against
  // it and then stores the payload size here.
  source_.moovSize = static_cast<uint32_t>(moov);
  if (ISOINN_DemuxFile(&source_, size) != 1) return kSupport;
  if (!VideoSampleCountHolds()) return kSupport;
  // Comes before the record is filled, because it changes the sample count and the duration copied
  // below. Its result is not needed: without fragments the values of the moov stand.
  ReadFragments();
  FILEANA_INFO& info = record();
  info.analysed = 1;
  info.systemFormat = 5;
  info.videoCount = 1;
  info.audioCount = 1;
  info.privateCount = 0;
  info.width = source_.width;
  info.height = source_.height;
  info.firstKeyFrameOffset = 0;
  FILEANA_VIDEO_INFO& v = *info.video[0];
  v.codec = source_.videoCodec;
  v.firstFrame = 0;
  // Frames count from 0 here: 300 samples give 299. The test keeps an empty track from wrapping.
  v.lastFrame = source_.videoSampleCount != 0 ? source_.videoSampleCount - 1 : 0;
  v.startTime = 0;
  v.endTime = source_.durationMs;
  FILEANA_AUDIO_INFO& a = *info.audio[0];
  a.codec = source_.audioCodec;
  a.channels = source_.channels;
  a.bitsPerSample = 0;
  a.sampleRate = source_.sampleRate;
  a.bitRate = 0;
  return kOk;
}

// A sample count its sizes cannot back is damage: tabled sizes need four
// bytes each in the box, and a constant size needs the bytes in the file.
bool CISOSource::VideoSampleCountHolds() const {
  const uint32_t tracks = source_.tracks[0].nextTrackId - 1;
  for (uint32_t t = 0; t < tracks && t < source_.trackCount; ++t) {
    const ISO_INN_TRACK& k = source_.tracks[t];
    if (k.handler != Tag("vide")) continue;
    const uint64_t count = k.stszSampleCount;
    // 3000 listed sizes need 12000 bytes of entries. The 64-bit count keeps either product from
    // wrapping. The first video track decides, and a file without one passes.
    return k.stszConstantSize == 0 ? count * 4 <= k.stsz.entryBytes
                                   : count * k.stszConstantSize <= file_size();
  }
  return true;
}

const ISO_INN_TRACK* CISOSource::VideoTrack() const {
  if (source_.tracks == nullptr) return nullptr;
  // A nextTrackId of 0 wraps to a huge value and is caught by the upper bound.
  const uint32_t tracks = source_.tracks[0].nextTrackId - 1;
  if (tracks < 1 || tracks > kIsoInnMaxTracks) return nullptr;
  for (uint32_t t = 0; t < tracks && t < source_.trackCount; ++t) {
    if (source_.tracks[t].handler == Tag("vide")) return &source_.tracks[t];
  }
  return nullptr;
}

// A track without stss has a cleared table, which passes the check: the result is then a table
// with no entries, not null.
const ISO_INN_TABLE* CISOSource::KeyFrameTable() const {
  const ISO_INN_TRACK* k = VideoTrack();
  // A count the box cannot hold gives no index.
  if (k == nullptr || static_cast<uint64_t>(k->stss.entryCount) * 4 > k->stss.entryBytes) {
    return nullptr;
  }
  return &k->stss;
}

// The handle passed in is not needed, since the tables are already in memory.
void CISOSource::IndexPass(void*) {
  const MEDIA_SYSTEM_TIME none{};
  if (fragmented_) {
    if (fragments_damaged_) MarkDamaged();
    // fragment_keys_ already begins with the moov's own key frames, so stss is not walked again on
    // this path.
    for (size_t i = 0; i < fragment_keys_.size() && !StopRequested(); ++i) {
      FILEANA_KEYFRAME_NODE node{};
      node.frameNumber = fragment_keys_[i];
      AddEntry(node, none);
    }
    return;
  }
  const ISO_INN_TABLE* stss = KeyFrameTable();
  if (stss == nullptr) {
    MarkDamaged();
    return;
  }
  const MEDIA_SYSTEM_TIME no_time{};
  // Each key frame's time is its sample's presentation time, counted from the first key frame's.
  const ISO_INN_TRACK& video = *VideoTrack();
  // One clock serves the whole loop, so the stts and ctts runs are walked once and not again for
  // each key frame.
  SampleClock clock(video);
  int64_t first = 0;
  for (uint32_t i = 0; i < stss->entryCount && !StopRequested(); ++i) {
    FILEANA_KEYFRAME_NODE node{};
    node.frameNumber = Be32(stss->entries + 4ull * i);  // the 1-based sample number
    const int64_t pts = clock.At(node.frameNumber);
    if (i == 0) first = pts;
    // The first key frame gets 0. With a first time of 1024 ticks and a scale of 12800, a key
    // frame at 26624 gets 25600 / 12800 = 2 s, so 2000.
    node.timeStamp = Milliseconds(pts - first, video.timescale);
    AddEntry(node, no_time);
  }
}

int CISOSource::GetFileIndex(FILEANA_KEYFRAME_NODE* node, uint32_t* count) {
  // Once the pass is done, the list it built answers.
  if (IndexDone()) return CIndexOnlySource::GetFileIndex(node, count);
  // Without an index pass the answer comes from the tables themselves: the
  // same count and first entry the pass gives.
  if (fragmented_) {
    if (node != nullptr && !fragment_keys_.empty()) {
      *node = FILEANA_KEYFRAME_NODE{};
      node->frameNumber = fragment_keys_[0];
      node->systemTime = &no_time_;
    }
    if (count != nullptr) *count = static_cast<uint32_t>(fragment_keys_.size());
    return kOk;
  }
  const ISO_INN_TABLE* stss = KeyFrameTable();
  if (stss == nullptr) return kFail;
  // timeStamp stays 0, as the pass gives it for the first key frame. With an empty table the node
  // is left untouched and the count is 0.
  if (node != nullptr && stss->entryCount != 0) {
    *node = FILEANA_KEYFRAME_NODE{};
    node->frameNumber = Be32(stss->entries);
    // Points to a member, so the address stays valid as long as this source exists.
    node->systemTime = &no_time_;
  }
  if (count != nullptr) *count = stss->entryCount;
  return kOk;
}

}  // namespace qv::fileop
