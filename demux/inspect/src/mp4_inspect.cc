// MP4 inspection: a memory probe that looks for box type codes, and a file
// probe that walks moov -> trak -> mdia -> mdhd, minf -> stbl -> stsd, stsz.
#include "mp4_inspect.h"

#include <string.h>

#include <vector>

#include "inspect_util.h"
#include "mp4_esds.h"
#include "mp4_fragment_scan.h"

namespace qv::inspect {
namespace {

constexpr uint32_t kBoxHeader = 8;
// Bytes from an stsd type code to the end of the fields the memory probe
// reads (the first sample entry's picture size or sample rate), and from an
// mdhd type code to the end of its duration.
constexpr uint32_t kStsdSpan = 48;
constexpr uint32_t kMdhdSpan = 24;

struct SampleEntry {
  bool video;
  bool audio;
  uint16_t codec;
};

SampleEntry MapSampleEntry(const uint8_t* type) {
  static const struct {
    char code[5];
    SampleEntry entry;
  } kEntries[] = {
      {"avc1", {true, false, 0x100}},  {"hvc1", {true, false, 5}},
      {"jpeg", {true, false, 4}},      {"mp4v", {true, false, 3}},
      {"mp4a", {false, true, 0x2001}}, {"alaw", {false, true, 0x7111}},
      {"ulaw", {false, true, 0x7110}}, {"samr", {false, true, 0x3000}},
  };
  for (const auto& e : kEntries) {
    if (memcmp(type, e.code, 4) == 0) return e.entry;
  }
  return {};
}

bool IsSamr(const uint8_t* type) { return memcmp(type, "samr", 4) == 0; }

// Clears what a sample description resets in the extended record.
void MarkExtended(MULTIMEDIA_INFO_V10* ext) {
  ext->system_format = INSPECT_SYSTEM_MP4;
  ext->origin_mark = 0;
  ext->private_stream_count = 0;
  ext->reserved0 = 0;
  ext->reserved2 = 0;
  ext->reserved3 = 0;
}

uint32_t Clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// Reads one child header: its size and type.
bool ReadBoxHeader(void* file, uint32_t* size, uint8_t type[4]) {
  uint8_t h[kBoxHeader];
  if (!ReadExact(file, kBoxHeader, h)) return false;
  *size = Get32(h);
  memcpy(type, h + 4, 4);
  return true;
}

using ChildReader = int (*)(void*, uint32_t, MULTIMEDIA_INFO*, MULTIMEDIA_INFO_V10*);

struct Child {
  char type[5];
  ChildReader read;
  uint32_t min_body;  // bytes the reader reads unchecked; a shorter box is skipped
};

// Walks the children of a box of `size` bytes (header included) whose header
// was just read, handing the known ones to their readers. Every child ends
// where its size says, whatever its reader consumed; one too short for its
// reader's fields is skipped rather than read into what follows it.
int WalkChildren(void* file, uint32_t size, MULTIMEDIA_INFO* info, MULTIMEDIA_INFO_V10* ext,
                 const Child* children, size_t count) {
  uint64_t sum = 0;
  while (sum + kBoxHeader < size) {
    const int64_t start = Tell(file);
    uint32_t child_size;
    uint8_t type[4];
    if (start < 0 || !ReadBoxHeader(file, &child_size, type)) return kShort;
    if (child_size < kBoxHeader) return kShort;
    for (size_t i = 0; i < count; ++i) {
      if (memcmp(type, children[i].type, 4) != 0) continue;
      if (child_size - kBoxHeader < children[i].min_body) break;
      const int result = children[i].read(file, child_size, info, ext);
      if (result != 0) return result;
      break;
    }
    if (ZQ_Seek(file, start + child_size, ZQ_SEEK_BEGIN) < 0) return kShort;
    sum += child_size;
  }
  return 0;
}

// The sample entry's channel count is a template field (ISO files write 2 whatever the
// stream); for AAC the AudioSpecificConfig in `esds` holds the real one. Configuration 0
// (channels given elsewhere) keeps the entry's value.
uint8_t AacChannels(const uint8_t* entry, uint32_t length, uint8_t entry_channels) {
  qv::demux::Mp4Esds esds;
  if (!qv::demux::ReadSampleEntryEsds(entry, length, &esds)) return entry_channels;
  if (!qv::demux::IsAacObjectType(esds.object_type)) return entry_channels;
  if (esds.config == nullptr || esds.config_length < 2) return entry_channels;
  const uint8_t configured = (esds.config[1] >> 3) & 15;
  return configured != 0 ? configured : entry_channels;
}

bool IsMp4a(const uint8_t* type) { return memcmp(type, "mp4a", 4) == 0; }

// What a moov's walk learns of its tracks for their movie fragments: set
// while a moov that holds an mvex is walked, its samples lie in fragments.
struct MoovWalk {
  bool fragmented = false;
  uint32_t track_id = 0;   // of the trak being walked
  uint32_t timescale = 0;  // of the trak being walked
  uint32_t video_track_id = 0;
  uint32_t video_timescale = 0;
  uint32_t audio_track_id = 0;
  uint32_t audio_timescale = 0;
  struct Trex {
    uint32_t track_id;
    qv::demux::Mp4SampleDefaults defaults;
  };
  std::vector<Trex> trex;
};
thread_local MoovWalk g_moov;

constexpr uint32_t kTrexBody = 24;  // version and flags, track, description, duration, size, flags
int ParseTREXBox(void* file, uint32_t, MULTIMEDIA_INFO*, MULTIMEDIA_INFO_V10*) {
  uint8_t body[kTrexBody];
  if (!ReadExact(file, sizeof(body), body)) return kShort;
  if (g_moov.trex.size() < 16) {
    g_moov.trex.push_back(
        {Get32(body + 4), {Get32(body + 12), Get32(body + 16), Get32(body + 20)}});
  }
  return 0;
}

int ParseMVEXBox(void* file, uint32_t size, MULTIMEDIA_INFO* info, MULTIMEDIA_INFO_V10* ext) {
  g_moov.fragmented = true;
  static const Child kChildren[] = {{"trex", ParseTREXBox, kTrexBody}};
  return WalkChildren(file, size, info, ext, kChildren, 1);
}

constexpr uint32_t kTkhdBody = 24;
int ParseTKHDBox(void* file, uint32_t, MULTIMEDIA_INFO*, MULTIMEDIA_INFO_V10*) {
  uint8_t body[kTkhdBody];
  if (!ReadExact(file, sizeof(body), body)) return kShort;
  g_moov.track_id = Get32(body + (body[0] == 1 ? 20 : 12));
  return 0;
}

}  // namespace

int64_t SearchFtypBox(const uint8_t* data, uint32_t size) { return FindCode(data, size, "ftyp"); }
int64_t SearchMoovBox(const uint8_t* data, uint32_t size) { return FindCode(data, size, "moov"); }
int64_t SearchMdatBox(const uint8_t* data, uint32_t size) { return FindCode(data, size, "mdat"); }
int64_t SearchMDHDBox(const uint8_t* data, uint32_t size) { return FindCode(data, size, "mdhd"); }
int64_t SearchSTSDBox(const uint8_t* data, uint32_t size) {
  return FindCode(data, size, "stsd", 20);
}

constexpr uint32_t kMdhdBody = 20;
int ParseMDHDBox(void* file, uint32_t, MULTIMEDIA_INFO*, MULTIMEDIA_INFO_V10* ext) {
  uint8_t body[kMdhdBody];
  if (!ReadExact(file, sizeof(body), body)) return kShort;
  const uint32_t timescale = Get32(body + 12);
  const uint32_t duration = Get32(body + 16);
  g_moov.timescale = timescale;
  // In 64 bits: read left to right in integers the formula drops the
  // fraction of a second.
  const uint32_t ms =
      timescale != 0 ? Clamp32(static_cast<uint64_t>(duration) * 1000 / timescale) : 0;
  if (ext->video_stream_count == 0) ext->video[0].duration = ms;
  if (ext->audio_stream_count == 0) ext->audio[0].duration = ms;
  return Skip(file, -static_cast<int64_t>(sizeof(body))) ? 0 : kShort;
}

constexpr uint32_t kStszBody = 12;
int ParseSTSZBox(void* file, uint32_t, MULTIMEDIA_INFO*, MULTIMEDIA_INFO_V10* ext) {
  uint8_t body[kStszBody];
  if (!ReadExact(file, sizeof(body), body)) return kShort;
  if (ext->video_stream_count != 0 && ext->video[0].frame_count == 0) {
    ext->video[0].frame_count = Get32(body + 8);
  }
  return Skip(file, -static_cast<int64_t>(sizeof(body))) ? 0 : kShort;
}

int ParseSTSDBox(void* file, uint32_t size, MULTIMEDIA_INFO* info, MULTIMEDIA_INFO_V10* ext) {
  if (size < 24) return kShort;
  uint8_t head[16];  // version and flags, entry count, entry size, entry type
  if (!ReadExact(file, sizeof(head), head)) return kShort;
  if (Get32(head + 4) != 1) return kUnsupported;
  const uint8_t* type = head + 12;
  const SampleEntry entry = MapSampleEntry(type);
  MarkExtended(ext);
  if (entry.audio) {
    uint8_t a[26];
    if (!ReadExact(file, sizeof(a), a)) return kShort;
    uint8_t channels = static_cast<uint8_t>(Get16(a + 16));
    uint8_t bits = static_cast<uint8_t>(Get16(a + 18));
    uint32_t rate = Get16(a + 24);
    if (IsSamr(type)) {
      channels = 1;
      bits = 16;
      rate = 8000;
    }
    const uint32_t entry_size = Get32(head + 8);
    constexpr uint32_t kRead = 8 + sizeof(a);  // entry size and type, then `a`
    constexpr uint32_t kMaxEntry = 64 * 1024;
    if (IsMp4a(type) && entry_size > kRead && entry_size <= size - 16 && entry_size <= kMaxEntry) {
      std::vector<uint8_t> e(entry_size);
      memcpy(e.data(), head + 8, 8);
      memcpy(e.data() + 8, a, sizeof(a));
      // A short read leaves the entry's own count; the caller seeks past the box either way.
      if (ReadExact(file, entry_size - kRead, e.data() + kRead)) {
        channels = AacChannels(e.data(), entry_size, channels);
      }
    }
    info->audio_codec = entry.codec;
    info->audio_channels = channels;
    info->bits_per_sample = bits;
    info->sample_rate = rate;
    if (ext->audio_stream_count == 0) {
      g_moov.audio_track_id = g_moov.track_id;
      g_moov.audio_timescale = g_moov.timescale;
    }
    ext->audio_stream_count = 1;
    ext->audio[0].codec = entry.codec;
    ext->audio[0].channels = channels;
    ext->audio[0].bits_per_sample = bits;
    ext->audio[0].sample_rate = rate;
    ext->audio[0].bit_rate = 0;
  } else if (entry.video) {
    uint8_t v[28];
    if (!ReadExact(file, sizeof(v), v)) return kShort;
    info->video_codec = entry.codec;
    if (ext->video_stream_count == 0) {
      g_moov.video_track_id = g_moov.track_id;
      g_moov.video_timescale = g_moov.timescale;
    }
    ext->video_stream_count = 1;
    ext->video[0].codec = entry.codec;
    ext->video[0].frame_count = 0;
    ext->video[0].width = Get16(v + 24);
    ext->video[0].height = Get16(v + 26);
    ext->video[0].reserved = 0;
  }
  return 0;
}

int ParseSTBLBox(void* file, uint32_t size, MULTIMEDIA_INFO* info, MULTIMEDIA_INFO_V10* ext) {
  static const Child kChildren[] = {{"stsz", ParseSTSZBox, kStszBody}, {"stsd", ParseSTSDBox, 0}};
  return WalkChildren(file, size, info, ext, kChildren, 2);
}

int ParseMINFBox(void* file, uint32_t size, MULTIMEDIA_INFO* info, MULTIMEDIA_INFO_V10* ext) {
  static const Child kChildren[] = {{"stbl", ParseSTBLBox, 0}};
  return WalkChildren(file, size, info, ext, kChildren, 1);
}

int ParseMDIABox(void* file, uint32_t size, MULTIMEDIA_INFO* info, MULTIMEDIA_INFO_V10* ext) {
  static const Child kChildren[] = {{"mdhd", ParseMDHDBox, kMdhdBody}, {"minf", ParseMINFBox, 0}};
  return WalkChildren(file, size, info, ext, kChildren, 2);
}

int ParseTRAKBox(void* file, uint32_t size, MULTIMEDIA_INFO* info, MULTIMEDIA_INFO_V10* ext) {
  static const Child kChildren[] = {{"tkhd", ParseTKHDBox, kTkhdBody}, {"mdia", ParseMDIABox, 0}};
  g_moov.track_id = 0;
  g_moov.timescale = 0;
  return WalkChildren(file, size, info, ext, kChildren, 2);
}

int ParseMOOVBox(void* file, uint32_t size, MULTIMEDIA_INFO* info, MULTIMEDIA_INFO_V10* ext) {
  static const Child kChildren[] = {{"trak", ParseTRAKBox, 0}, {"mvex", ParseMVEXBox, 0}};
  g_moov = MoovWalk{};
  const int result = WalkChildren(file, size, info, ext, kChildren, 2);
  if (result != 0) return result;
  VIDEO_INFO_V10& video = ext->video[0];
  if (ext->video_stream_count != 0) {
    if (video.frame_count != 0 && video.duration != 0 && video.frame_count <= video.duration) {
      video.frame_rate =
          static_cast<uint32_t>(static_cast<uint64_t>(video.frame_count) * 1000 / video.duration);
    } else if (g_moov.fragmented && video.frame_count == 0) {
      // A fragmented file's index may count no samples (they lie in its fragments): what its
      // sample description says stays; the frame count and rate come from the fragments.
      video.frame_rate = 0;
    } else {
      memset(ext->video, 0, sizeof(ext->video));
    }
  } else {
    video.duration = 0;
    video.frame_count = 0;
  }
  if (ext->audio_stream_count == 0) memset(ext->audio, 0, sizeof(ext->audio));
  return 0;
}

// The samples of one track in a fragmented file's movie fragments (after
// `samples` of the moov's own): their count and their duration in ms.
static bool ScanTrack(void* file, int64_t base, uint64_t file_size, uint32_t track_id,
                      uint32_t timescale, uint64_t samples, uint64_t* count, uint32_t* ms) {
  qv::demux::Mp4SampleDefaults defaults;
  bool found = false;
  for (const MoovWalk::Trex& t : g_moov.trex) {
    if (t.track_id == track_id) {
      defaults = t.defaults;
      found = true;
    }
  }
  if (!found || timescale == 0) return false;
  qv::demux::Mp4FragmentTotals totals;
  totals.samples = samples;
  qv::demux::ScanMp4Fragments(
      [file, base](uint64_t at, uint32_t n, uint8_t* out) {
        const int64_t to = base + static_cast<int64_t>(at);
        return ZQ_Seek(file, to, ZQ_SEEK_BEGIN) == to && ReadExact(file, n, out);
      },
      file_size, track_id, defaults, &totals);
  *count = totals.samples;
  *ms = Clamp32(totals.ticks / timescale * 1000 + totals.ticks % timescale * 1000 / timescale);
  return true;
}

// A fragmented file's video and audio: the samples of its movie fragments
// follow those its moov holds, in number and time (the moov's duration
// covers only its own).
static void AddFragments(void* file, int64_t base, uint64_t file_size, MULTIMEDIA_INFO_V10* ext) {
  if (!g_moov.fragmented) return;
  uint64_t count = 0;
  uint32_t ms = 0;
  if (ext->video_stream_count != 0 &&
      ScanTrack(file, base, file_size, g_moov.video_track_id, g_moov.video_timescale,
                ext->video[0].frame_count, &count, &ms)) {
    VIDEO_INFO_V10& video = ext->video[0];
    video.frame_count = Clamp32(count);
    video.duration = Clamp32(uint64_t{video.duration} + ms);
    video.frame_rate =
        video.duration != 0 && video.frame_count <= video.duration
            ? static_cast<uint32_t>(uint64_t{video.frame_count} * 1000 / video.duration)
            : 0;
  }
  if (ext->audio_stream_count != 0 && ScanTrack(file, base, file_size, g_moov.audio_track_id,
                                                g_moov.audio_timescale, 0, &count, &ms)) {
    ext->audio[0].duration = Clamp32(uint64_t{ext->audio[0].duration} + ms);
  }
}

}  // namespace qv::inspect

using namespace qv::inspect;

extern "C" {

int ParseStreamAsMP4System(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info,
                           MULTIMEDIA_INFO_V10* ext) {
  if (data == nullptr || info == nullptr || size < 8) return 1;
  if (SearchFtypBox(data, size) < 0 || SearchMoovBox(data, size) < 0) return 1;
  for (uint32_t q = 0; q <= size;) {
    const int64_t found = SearchSTSDBox(data + q, size - q);
    // An stsd too close to the end to hold its first sample entry is taken
    // as absent.
    if (found < 0 || size - (q + found) < kStsdSpan) break;
    const uint32_t s = q + static_cast<uint32_t>(found);
    const uint8_t* stsd = data + s;
    const SampleEntry entry = MapSampleEntry(stsd + 16);
    if (ext != nullptr) MarkExtended(ext);
    if (entry.video) {
      info->video_codec = entry.codec;
      const int64_t m = SearchMDHDBox(data + q, size - q);
      uint32_t seconds = 0;
      bool have_duration = false;
      if (m >= 0 && size - (q + m) >= kMdhdSpan) {
        const uint8_t* mdhd = data + q + m;
        const uint32_t timescale = Get32(mdhd + 16);
        seconds = timescale != 0 ? Get32(mdhd + 20) / timescale : 0;
        info->video_extra = static_cast<uint16_t>(seconds);
        have_duration = true;
      }
      if (ext != nullptr) {
        ext->video_stream_count = 1;
        ext->video[0].codec = entry.codec;
        ext->video[0].width = Get16(stsd + 44);
        ext->video[0].height = Get16(stsd + 46);
        if (have_duration) ext->video[0].duration = seconds;
        ext->video[0].frame_count = 0;
        ext->video[0].reserved = 0;
      }
    } else if (entry.audio) {
      uint8_t channels = stsd[37];
      uint8_t bits = stsd[39];
      uint32_t rate = Get16(stsd + 44);
      if (IsSamr(stsd + 16)) {
        channels = 1;
        bits = 16;
        rate = 8000;
      } else if (IsMp4a(stsd + 16)) {
        const uint32_t room = size - (s + 12);
        const uint32_t entry_size = Get32(stsd + 12);
        channels = AacChannels(stsd + 12, entry_size < room ? entry_size : room, channels);
      }
      info->audio_codec = entry.codec;
      info->audio_channels = channels;
      info->bits_per_sample = bits;
      info->sample_rate = rate;
      if (ext != nullptr) {
        ext->audio_stream_count = 1;
        ext->audio[0].codec = entry.codec;
        ext->audio[0].channels = channels;
        ext->audio[0].bits_per_sample = bits;
        ext->audio[0].sample_rate = rate;
        ext->audio[0].bit_rate = 0;
      }
    }
    q = s + 4;
  }
  info->system_format = INSPECT_SYSTEM_MP4;
  return 0;
}

int ParseFileAsMPEG4(void* file, MULTIMEDIA_INFO* info, uint8_t* buffer, uint32_t size,
                     MULTIMEDIA_INFO_V10* ext) {
  if (file == nullptr || info == nullptr) return kShort;
  uint64_t file_size = FileSize(file);
  if (file_size == 0) {
    if (buffer == nullptr || size < 12 || memcmp(buffer, "IIII", 4) != 0) return kShort;
    file_size = Le64(buffer + 4);
  }
  if (file_size < 8) return kShort;
  uint8_t head[40];
  if (ZQ_ReadFile(file, sizeof(head), head) == sizeof(head) && memcmp(head, "IMQZ", 4) == 0) {
    file_size -= sizeof(head);
  } else if (ZQ_Seek(file, 0, ZQ_SEEK_BEGIN) < 0) {
    return kShort;
  }
  if (file_size < 9) return kShort;
  const int64_t base = Tell(file);
  if (base < 0) return kShort;

  MULTIMEDIA_INFO_V10 local;
  MULTIMEDIA_INFO_V10* record = ext != nullptr ? ext : &local;
  bool mdat_first = false;
  uint64_t sum = 0;
  while (sum + kBoxHeader < file_size) {
    memset(record, 0, sizeof(*record));
    uint8_t h[kBoxHeader];
    if (!ReadExact(file, kBoxHeader, h)) return kShort;
    uint64_t box_size = Get32(h);
    uint32_t header = kBoxHeader;
    if (box_size == 0) return kShort;
    if (box_size == 1) {
      uint8_t large[8];
      if (!ReadExact(file, sizeof(large), large)) return kShort;
      box_size = (static_cast<uint64_t>(Get32(large)) << 32) | Get32(large + 4);
      header = 16;
      if (box_size < 16) return kShort;
    }
    if (box_size < kBoxHeader) return kShort;
    if (memcmp(h + 4, "moov", 4) == 0) {
      // The children's walk counts an 8-byte header.
      const uint64_t moov_size = box_size - (header - kBoxHeader);
      if (moov_size > UINT32_MAX ||
          ParseMOOVBox(file, static_cast<uint32_t>(moov_size), info, record) != 0) {
        return kShort;
      }
      AddFragments(file, base, file_size, record);
      const uint16_t format = mdat_first ? INSPECT_SYSTEM_MP4 : INSPECT_SYSTEM_MP4_MOOV_FIRST;
      info->system_format = format;
      record->system_format = format;
      info->video_codec = static_cast<uint16_t>(record->video[0].codec);
      info->audio_codec = record->audio[0].codec;
      info->audio_channels = record->audio[0].channels;
      info->bits_per_sample = record->audio[0].bits_per_sample;
      info->sample_rate = record->audio[0].sample_rate;
      info->bit_rate = record->audio[0].bit_rate;
      return 0;
    }
    if (memcmp(h + 4, "mdat", 4) == 0) mdat_first = true;
    // A 64-bit size past the file's end would seek back and wrap the sum.
    if (box_size > file_size - sum) return kShort;
    if (!Skip(file, static_cast<int64_t>(box_size - header))) return kShort;
    sum += box_size;
  }
  return kShort;
}

}  // extern "C"
