#include "mp4_fragment_scan.h"

#include "byte_order.h"

namespace qv::demux {
namespace {

constexpr uint32_t Tag(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
}

// Walks the children of a container, which must fill it exactly; `f` gets
// each child's type, payload and size, and false from it ends the walk.
template <class F>
bool Children(const uint8_t* p, uint64_t n, F&& f) {
  uint64_t at = 0;
  while (at < n) {
    if (n - at < 8) return false;
    const uint32_t size = Get32(p + at);
    if (size < 8 || size > n - at) return false;
    if (!f(Get32(p + at + 4), p + at + 8, size - 8, size)) return false;
    at += size;
  }
  return true;
}

// A movie fragment holds its own small tables; a larger one is taken as
// damage rather than read into memory.
constexpr uint64_t kMaxMoofBytes = 16u << 20;

bool SyncSample(uint32_t flags) { return (flags & 0x10000u) == 0; }  // not "non-sync"

// One `traf` of the track: its runs' durations and sync samples.
// False when a run claims more entries than it holds or samples whose bytes
// the file (`limit` bytes) could not hold: the fragments behind it are not
// read. A run without sizes of its own takes the default size, so its count
// is bounded by the file too, not just by the run's few bytes.
bool ReadTraf(const uint8_t* p, uint32_t n, uint32_t track_id, Mp4SampleDefaults defaults,
              uint64_t limit, Mp4FragmentTotals* totals) {
  bool ours = false, sound = true;
  Children(p, n, [&](uint32_t type, const uint8_t* q, uint32_t m, uint32_t) {
    if (type == Tag("tfhd")) {
      if (m < 8) return sound = false;
      const uint32_t flags = Get32(q) & 0xFFFFFFu;
      ours = Get32(q + 4) == track_id;
      uint32_t at = 8;
      if (flags & 0x01) at += 8;  // base data offset
      if (flags & 0x02) at += 4;  // sample description index
      if (flags & 0x08) {
        if (m < at + 4) return sound = false;
        defaults.duration = Get32(q + at);
        at += 4;
      }
      if (flags & 0x10) {
        if (m < at + 4) return sound = false;
        defaults.size = Get32(q + at);
        at += 4;
      }
      if (flags & 0x20) {
        if (m < at + 4) return sound = false;
        defaults.flags = Get32(q + at);
      }
      return true;
    }
    if (type != Tag("trun") || !ours) return true;
    if (m < 8) return sound = false;
    const uint32_t flags = Get32(q) & 0xFFFFFFu;
    const uint32_t count = Get32(q + 4);
    if (count == 0) totals->damaged = true;
    uint32_t at = 8;
    if (flags & 0x01) at += 4;  // data offset
    uint32_t first_flags = defaults.flags;
    const bool has_first = flags & 0x04;
    if (has_first) {
      if (m < at + 4) return sound = false;
      first_flags = Get32(q + at);
      at += 4;
    }
    if (m < at) return sound = false;
    const uint32_t entry = 4 * static_cast<uint32_t>(__builtin_popcount(flags & 0xF00u));
    if (static_cast<uint64_t>(count) * entry > m - at) return sound = false;
    if (!(flags & 0x200)) {
      // Samples of no size cannot be counted against the file.
      if (count != 0 && defaults.size == 0) return sound = false;
      totals->bytes += static_cast<uint64_t>(count) * defaults.size;
      if (totals->bytes > limit) return sound = false;
    }
    for (uint32_t i = 0; i < count; ++i, at += entry) {
      const uint8_t* e = q + at;
      if (flags & 0x200) {
        totals->bytes += Get32(e + 4 * __builtin_popcount(flags & 0x100u));
        if (totals->bytes > limit) return sound = false;
      }
      const uint32_t duration = (flags & 0x100) ? Get32(e) : defaults.duration;
      uint32_t sample_flags = i == 0 && has_first ? first_flags : defaults.flags;
      if (flags & 0x400) {
        sample_flags = Get32(e + 4 * __builtin_popcount(flags & 0x300u));
        if (i == 0 && has_first) sample_flags = first_flags;
      }
      totals->ticks += duration;
      ++totals->samples;
      if (SyncSample(sample_flags)) totals->keys.push_back(static_cast<uint32_t>(totals->samples));
    }
    return true;
  });
  return sound;
}

// The `trex` defaults of `track_id` in the moov's `mvex`; false without an
// `mvex` (the file is not fragmented).
bool FindTrexOf(const uint8_t* moov, uint64_t n, uint32_t track_id, Mp4SampleDefaults* defaults) {
  bool fragmented = false;
  Children(moov, n, [&](uint32_t type, const uint8_t* p, uint32_t m, uint32_t) {
    if (type != Tag("mvex")) return true;
    fragmented = true;
    Children(p, m, [&](uint32_t t, const uint8_t* q, uint32_t l, uint32_t) {
      if (t == Tag("trex") && l >= 24 && Get32(q + 4) == track_id) {
        defaults->duration = Get32(q + 12);
        defaults->size = Get32(q + 16);
        defaults->flags = Get32(q + 20);
      }
      return true;
    });
    return true;
  });
  return fragmented;
}

}  // namespace

bool FindMp4TrackDefaults(const uint8_t* moov, uint64_t n, uint32_t track_id,
                          Mp4SampleDefaults* defaults) {
  return FindTrexOf(moov, n, track_id, defaults);
}

void ScanMp4Fragments(const Mp4FileRead& read, uint64_t size, uint32_t track_id,
                      Mp4SampleDefaults defaults, Mp4FragmentTotals* totals) {
  std::vector<uint8_t> moof;
  auto damage = [totals] { totals->damaged = true; };
  for (uint64_t at = 0; size - at >= 8;) {
    uint8_t h[16];
    if (!read(at, 8, h)) return damage();
    uint64_t box = Get32(h);
    uint32_t header = 8;
    if (box == 0) return;  // the last box, "to the end"
    if (box == 1) {
      if (size - at < 16 || !read(at + 8, 8, h + 8)) return damage();
      box = static_cast<uint64_t>(Get32(h + 8)) << 32 | Get32(h + 12);
      header = 16;
    }
    if (box < header || box > size - at) return damage();
    if (Get32(h + 4) == Tag("moof")) {
      if (box > kMaxMoofBytes) return damage();
      moof.resize(box - header);
      if (!read(at + header, static_cast<uint32_t>(moof.size()), moof.data())) return damage();
      bool sound = true;
      Children(moof.data(), moof.size(),
               [&](uint32_t type, const uint8_t* p, uint32_t m, uint32_t) {
                 if (type == Tag("traf") && !ReadTraf(p, m, track_id, defaults, size, totals))
                   sound = false;
                 return sound;
               });
      if (!sound) return damage();
    }
    at += box;
  }
}

}  // namespace qv::demux
