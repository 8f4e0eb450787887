// MP4 parser core, file mode of a fragmented file: the samples of the
// top-level `moof` boxes are written as sample tables of our own behind the
// `moov` in the caller's block, after the samples the `moov` lists itself,
// so that reading, timing, key frames and seeking go through the same
// tables as in a file without fragments.
#include <string.h>

#include "byte_order.h"
#include "iso_demux_core.h"

namespace qv::demux::iso {
namespace {

// The most any one sample adds to the tables: a size, a duration run, a
// composition run, a key frame, a chunk and its `stsc` run.
constexpr uint64_t kSampleMost = 4 + 8 + 8 + 4 + 8 + 12;

// A table of (count, value) runs: one more sample of `value`.
struct Runs {
  uint32_t count;  // runs
  uint32_t last_count, last_value;

  void Add(uint8_t* table, uint32_t value) {
    if (count != 0 && last_value == value) {
      ++last_count;
    } else {
      ++count;
      last_count = 1;
      last_value = value;
    }
    if (table != nullptr) {
      Put32(table + 8ull * (count - 1), last_count);
      Put32(table + 8ull * (count - 1) + 4, last_value);
    }
  }
};

// The tables of one track as they are written (or, without memory, only
// counted).
struct Builder {
  uint8_t *stsz, *stts, *ctts, *stss, *stsc, *co64;
  uint32_t samples, keys, stsc_runs, chunks;
  Runs stts_runs, ctts_runs;
  uint32_t stsc_last_per, stsc_last_description;
  uint32_t chunk_open, chunk_samples, chunk_description;
  uint64_t chunk_end;
  uint64_t ticks;
  uint64_t skipped_ticks;  // durations of samples left out, carried onto the next
  uint32_t fragment_samples;
  uint32_t composition;  // a sample has a composition offset
  uint32_t cut;          // no further sample of the track is taken
  uint32_t lost;         // samples were left out: reported at the track's end
};

uint64_t Bytes(const Builder& b) {
  return 4ull * b.samples + 8ull * b.stts_runs.count + 8ull * b.ctts_runs.count + 4ull * b.keys +
         12ull * b.stsc_runs + 8ull * b.chunks;
}

void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v >> 32));
  Put32(p + 4, static_cast<uint32_t>(v));
}

void CloseChunk(Builder& b) {
  if (!b.chunk_open) return;
  b.chunk_open = 0;
  if (b.stsc_runs != 0 && b.stsc_last_per == b.chunk_samples &&
      b.stsc_last_description == b.chunk_description) {
    return;
  }
  if (b.stsc != nullptr) {
    uint8_t* e = b.stsc + 12ull * b.stsc_runs;
    Put32(e, b.chunks);  // 1-based: the chunk just closed
    Put32(e + 4, b.chunk_samples);
    Put32(e + 8, b.chunk_description);
  }
  ++b.stsc_runs;
  b.stsc_last_per = b.chunk_samples;
  b.stsc_last_description = b.chunk_description;
}

struct Sample {
  uint64_t offset;
  uint32_t size;
  uint32_t duration;
  uint32_t composition;  // signed offset as stored
  uint32_t description;
  bool key;
};

struct Budget {
  uint64_t used;
  uint64_t limit;
};

// A sample left out: its duration is carried onto the next one taken.
void Skip(Builder& b, uint32_t duration) { b.skipped_ticks += duration; }

// Appends one sample; false (and the track cut) when the tables' budget or
// a 32-bit count would be passed.
bool Emit(Builder& b, Budget* budget, Sample m) {
  if (b.cut) return false;
  if (budget->used + kSampleMost > budget->limit || b.samples >= 0xFFFFFFF0u) {
    b.cut = 1;
    b.lost = 1;
    return false;
  }
  const uint64_t before = Bytes(b);
  if (b.skipped_ticks != 0) {
    // The end of this sample's span stays where the file puts it.
    const uint64_t d = b.skipped_ticks + m.duration;
    m.duration = d > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(d);
    b.skipped_ticks = 0;
  }
  if (b.stsz != nullptr) Put32(b.stsz + 4ull * b.samples, m.size);
  ++b.samples;
  b.ticks += m.duration;
  b.stts_runs.Add(b.stts, m.duration);
  if (m.composition != 0) b.composition = 1;
  b.ctts_runs.Add(b.ctts, m.composition);
  if (m.key) {
    if (b.stss != nullptr) Put32(b.stss + 4ull * b.keys, b.samples);
    ++b.keys;
  }
  if (!b.chunk_open || m.offset != b.chunk_end || m.description != b.chunk_description) {
    CloseChunk(b);
    if (b.co64 != nullptr) Put64(b.co64 + 8ull * b.chunks, m.offset);
    ++b.chunks;
    b.chunk_open = 1;
    b.chunk_samples = 0;
    b.chunk_description = m.description;
  }
  ++b.chunk_samples;
  b.chunk_end = m.offset + m.size;
  budget->used += Bytes(b) - before;
  return true;
}

// The samples the `moov` lists itself, in the builder of their track.
void EmitMoovSamples(Instance* s, uint32_t t, Builder& b, Budget* budget) {
  Track& k = s->tracks[t];
  uint32_t stts_run = 0, ctts_run = 0;
  uint64_t stts_left = 0, ctts_left = 0;
  uint32_t delta = 0, offset = 0;
  const bool all_keys = KindOf(k.handler) == kVideo && !k.stss.present;
  for (uint32_t n = 0; n < k.usable; ++n) {
    while (stts_left == 0 && stts_run < k.stts.count) {
      stts_left = Get32(k.stts.p + 8ull * stts_run);
      delta = Get32(k.stts.p + 8ull * stts_run + 4);
      ++stts_run;
    }
    if (stts_left == 0) break;
    --stts_left;
    offset = 0;
    if (k.ctts.present) {
      while (ctts_left == 0 && ctts_run < k.ctts.count) {
        ctts_left = Get32(k.ctts.p + 8ull * ctts_run);
        offset = Get32(k.ctts.p + 8ull * ctts_run + 4);
        ++ctts_run;
      }
      if (ctts_left != 0) {
        --ctts_left;
        offset = Get32(k.ctts.p + 8ull * (ctts_run - 1) + 4);
      } else {
        offset = 0;
      }
    }
    Located at;
    if (LocateSample(s, t, n, &at) != ISO_DEMUX_OK) {
      // A sample the tables place outside the file: it and the rest of
      // the `moov`'s samples are left out and reported.
      Skip(b, delta);
      b.lost = 1;
      break;
    }
    const bool key = all_keys || IsKeySample(s, t, n);
    if (!Emit(b, budget, {at.offset, at.size, delta, offset, at.description_index, key})) return;
  }
  if (k.usable < k.sample_count || k.samples_missing) b.lost = 1;
}

// A top-level box: its offset, header and whole size.
struct Box {
  uint64_t at = 0, size = 0;
  uint32_t type = 0, header = 0;
};

// The box at `at`; false when it cannot be read or runs past the end.
bool BoxAt(Instance* s, uint64_t at, Box* box) {
  const uint64_t size = s->file_size;
  if (at > size || size - at < 8) return false;
  const uint8_t* h = WindowView(s->file, &s->window, at, 8);
  if (h == nullptr) return false;
  box->at = at;
  box->size = Get32(h);
  box->type = Get32(h + 4);
  box->header = 8;
  if (box->size == 1) {
    const uint8_t* l = size - at >= 16 ? WindowView(s->file, &s->window, at + 8, 8) : nullptr;
    if (l == nullptr) return false;
    box->size = static_cast<uint64_t>(Get32(l)) << 32 | Get32(l + 4);
    box->header = 16;
  }
  return box->size >= box->header && box->size <= size - at;
}

// Walks the top-level boxes; `moof` gets each movie fragment's offset,
// payload and size, and the payload of the `mdat` behind it ([0, file
// size) when none follows). False when the walk cannot reach the end of the
// file or a `moof` is larger than the read window (taken as damage).
template <class F>
bool ForEachMoof(Instance* s, F&& moof) {
  Box box;
  uint64_t at = 0;
  for (; BoxAt(s, at, &box); at += box.size) {
    if (box.type != Fourcc("moof")) continue;
    if (box.size - box.header > kReadWindow) return false;
    Box next;
    uint64_t data_begin = 0, data_end = s->file_size;
    if (BoxAt(s, at + box.size, &next) && next.type == Fourcc("mdat")) {
      data_begin = next.at + next.header;
      data_end = next.at + next.size;
    }
    const uint8_t* p = WindowView(s->file, &s->window, at + box.header, box.size - box.header);
    if (p == nullptr) return false;
    moof(at, p, box.size - box.header, data_begin, data_end);
  }
  // The walk ends at the end of the file or at a last box that runs "to the
  // end" (size 0) of another kind; any other box it cannot pass (its size
  // too small or past the end) hides what lies behind it: damage.
  if (s->file_size - at < 8) return true;
  const uint8_t* h = WindowView(s->file, &s->window, at, 8);
  return h != nullptr && Get32(h) == 0 && Get32(h + 4) != Fourcc("moof");
}

// The base decode times (`tfdt`) of a `moof`'s track fragments, by track.
void DecodeTimes(Instance* s, const uint8_t* p, uint64_t n, uint64_t* base, bool* known) {
  for (uint64_t at = 0; n - at >= 8;) {
    const uint64_t size = Get32(p + at);
    if (size < 8 || size > n - at) return;
    if (Get32(p + at + 4) == Fourcc("traf")) {
      const uint8_t* q = p + at + 8;
      const uint64_t m = size - 8;
      int track = -1;
      uint64_t time = 0;
      bool has_time = false;
      for (uint64_t in = 0; m - in >= 8;) {
        const uint64_t child = Get32(q + in);
        if (child < 8 || child > m - in) break;
        const uint32_t type = Get32(q + in + 4);
        if (type == Fourcc("tfhd") && child >= 16) track = TrackOfId(s, Get32(q + in + 12));
        if (type == Fourcc("tfdt") && child >= 16) {
          const bool wide = q[in + 8] == 1;
          if (!wide) time = Get32(q + in + 12), has_time = true;
          if (wide && child >= 20) {
            time = static_cast<uint64_t>(Get32(q + in + 12)) << 32 | Get32(q + in + 16);
            has_time = true;
          }
        }
        in += child;
      }
      if (track >= 0 && track < static_cast<int>(kMaxTracks) && has_time) {
        base[track] = time;
        known[track] = true;
      }
    }
    at += size;
  }
}

// Every sample of the tracks in order: the `moov`'s own first, then each
// fragment's runs. Returns the number of damaged `moof` boxes: one that
// cannot be read whole, or whose runs place samples outside the `mdat`
// behind it or leave some of its payload undescribed.
uint32_t Collect(Instance* s, Builder* builders, Budget* budget) {
  for (uint32_t t = 0; t < kMaxTracks; ++t) {
    const Track& k = s->tracks[t];
    if (k.handler == 0 || IsRawG711(k) || KindOf(k.handler) < 0) {
      builders[t].cut = 1;
      continue;
    }
    if (k.usable != 0 || k.sample_count != 0) EmitMoovSamples(s, t, builders[t], budget);
  }
  uint32_t damaged = 0;
  const bool whole = ForEachMoof(
      s, [&](uint64_t at, const uint8_t* p, uint64_t n, uint64_t data_begin, uint64_t data_end) {
        s->moof_offset = at;
        uint64_t base[kMaxTracks] = {};
        bool known[kMaxTracks] = {};
        DecodeTimes(s, p, n, base, known);
        for (uint32_t t = 0; t < kMaxTracks; ++t) {
          Builder& b = builders[t];
          // A fragment that starts later than the samples before it end (a
          // gap, or samples left out): its first sample's span takes the rest.
          const uint64_t reached = b.ticks + b.skipped_ticks;
          if (known[t] && base[t] > reached) b.skipped_ticks += base[t] - reached;
        }
        bool bad = ReadMoof(s, p, n) != ISO_DEMUX_OK;
        uint64_t described = 0;
        for (uint32_t r = 0; r < s->trun_count; ++r) {
          const TrunRecord& tr = s->truns[r];
          if (tr.track >= kMaxTracks) continue;
          Builder& b = builders[tr.track];
          uint64_t offset = tr.data_start;
          for (uint32_t i = 0; i < tr.count; ++i) {
            const uint32_t size = SampleSizeOf(tr, i);
            const uint32_t duration =
                (tr.flags & 0x100) ? EntryWord(tr, i, 0x100) : tr.default_duration;
            if (offset < data_begin || offset > data_end || size > data_end - offset) {
              // The run's samples from here on lie outside the media data:
              // left out, their time kept.
              bad = true;
              for (uint32_t j = i; j < tr.count && !b.cut; ++j) {
                Skip(b, (tr.flags & 0x100) ? EntryWord(tr, j, 0x100) : tr.default_duration);
              }
              break;
            }
            described += size;
            offset += size;
            if (b.cut) continue;
            uint32_t flags = (tr.flags & 0x400) ? EntryWord(tr, i, 0x400) : tr.default_flags;
            if (i == 0 && (tr.flags & 0x4)) flags = tr.first_flags;
            const uint32_t composition = (tr.flags & 0x800) ? EntryWord(tr, i, 0x800) : 0;
            // Not a non-sync sample.
            const bool key = (flags & 0x10000u) == 0;
            if (Emit(b, budget, {offset - size, size, duration, composition, 1, key})) {
              ++b.fragment_samples;
            }
          }
        }
        if (data_begin != 0 && described < data_end - data_begin) bad = true;
        if (bad) ++damaged;
      });
  if (!whole) ++damaged;
  for (uint32_t t = 0; t < kMaxTracks; ++t) CloseChunk(builders[t]);
  return damaged;
}

}  // namespace

uint32_t AddFileFragments(Instance* s, uint8_t* area, uint64_t area_size, uint64_t* needed) {
  *needed = 0;
  if (!s->fragmented) return ISO_DEMUX_OK;
  Budget budget{0, area_size < kFileFragmentTables ? area_size : kFileFragmentTables};
  Builder counted[kMaxTracks] = {};
  Collect(s, counted, &budget);
  uint64_t total = 0;
  for (const Builder& b : counted) {
    if (b.fragment_samples != 0) total += Bytes(b);
  }
  *needed = total;
  if (area == nullptr || total == 0) return ISO_DEMUX_OK;
  // The same walk again, writing this time.
  Builder built[kMaxTracks] = {};
  uint8_t* w = area;
  for (uint32_t t = 0; t < kMaxTracks; ++t) {
    const Builder& c = counted[t];
    if (c.fragment_samples == 0) continue;
    Builder& b = built[t];
    b.stsz = w, w += 4ull * c.samples;
    b.stts = w, w += 8ull * c.stts_runs.count;
    b.ctts = w, w += 8ull * c.ctts_runs.count;
    b.stss = w, w += 4ull * c.keys;
    b.stsc = w, w += 12ull * c.stsc_runs;
    b.co64 = w, w += 8ull * c.chunks;
  }
  budget.used = 0;
  const uint32_t damaged = Collect(s, built, &budget);
  s->refused_tracks += damaged;
  for (uint32_t t = 0; t < kMaxTracks; ++t) {
    const Builder& b = built[t];
    if (b.fragment_samples == 0 || b.stsz == nullptr) continue;
    Track& k = s->tracks[t];
    k.constant_size = 0;
    k.sample_count = b.samples;
    k.stsz = Table{b.stsz, b.samples, 1};
    k.stts = Table{b.stts, b.stts_runs.count, 1};
    k.ctts = Table{b.ctts, b.ctts_runs.count, b.composition};
    k.stss = Table{b.stss, b.keys, 1};
    k.stsc = Table{b.stsc, b.stsc_runs, 1};
    k.stco = Table{b.co64, b.chunks, 1};
    k.co64 = 1;
    k.duration = b.ticks;
    k.samples_missing = 0;
    k.usable = b.samples;
    k.stts_cursor = k.ctts_cursor = RunCursor{};
    k.chunk_cursor = ChunkCursor{};
    k.size_cursor = SizeCursor{};
    k.stss_cursor = 0;
    k.fragments_lost = b.lost;
  }
  return ISO_DEMUX_OK;
}

}  // namespace qv::demux::iso
