// MP4 parser core, fragments: the reading of a `moof` into sample runs.
#include <string.h>

#include "byte_order.h"
#include "iso_demux_core.h"

namespace qv::demux::iso {

int TrackOfId(Instance* s, uint32_t id) {
  bool ids = false;
  for (uint32_t t = 0; t < s->track_count; ++t) {
    if (s->tracks[t].track_id != 0) ids = true;
    if (s->tracks[t].track_id == id && id != 0) return static_cast<int>(t);
  }
  if (!ids && id >= 1 && id <= s->track_count) return static_cast<int>(id - 1);
  return -1;
}

uint32_t EntryWord(const TrunRecord& tr, uint32_t i, uint32_t flag) {
  const uint8_t* e = tr.entries + static_cast<uint64_t>(tr.entry_size) * i;
  for (uint32_t f = 0x100; f <= 0x800; f <<= 1) {
    if (!(tr.flags & f)) continue;
    if (f == flag) return Get32(e);
    e += 4;
  }
  return 0;
}

uint32_t SampleSizeOf(const TrunRecord& tr, uint32_t i) {
  return (tr.flags & 0x200) ? EntryWord(tr, i, 0x200) : tr.default_size;
}

// The bytes of all samples of a `trun`. Without sizes in the entries it is
// count x default size: the count is then bounded by nothing in the box.
uint64_t TrunDataSize(const TrunRecord& tr) {
  if (!(tr.flags & 0x200)) return static_cast<uint64_t>(tr.count) * tr.default_size;
  uint64_t total = 0;
  for (uint32_t i = 0; i < tr.count; ++i) total += EntryWord(tr, i, 0x200);
  return total;
}

namespace {

struct TrafState {
  int track = -1;
  uint64_t base = 0;
  uint64_t next_data = 0;
  uint32_t duration = 0, size = 0, flags = 0;
};

uint32_t ReadTfhd(Instance* s, const uint8_t* p, uint64_t n, bool first_traf, uint64_t previous_end,
                  TrafState* traf) {
  // Flags and track ID alone make a whole `tfhd`.
  if (n < 8) return ISO_DEMUX_E_ARGUMENT;
  const uint32_t flags = Get24(p + 1);
  const int t = TrackOfId(s, Get32(p + 4));
  if (t < 0) return ISO_DEMUX_E_MALFORMED;
  const Track& k = s->tracks[t];
  traf->track = t;
  traf->duration = k.trex_duration;
  traf->size = k.trex_size;
  traf->flags = k.trex_flags;
  uint64_t at = 8;
  auto word = [&](uint32_t* v) {
    if (n - at < 4) return false;
    *v = Get32(p + at);
    at += 4;
    return true;
  };
  uint32_t hi = 0, lo = 0, ignored = 0;
  if (flags & 0x1) {
    if (!word(&hi) || !word(&lo)) return ISO_DEMUX_E_MALFORMED;
    traf->base = static_cast<uint64_t>(hi) << 32 | lo;
  } else {
    traf->base = (flags & 0x20000) || first_traf ? s->moof_offset : previous_end;
  }
  if ((flags & 0x2) && !word(&ignored)) return ISO_DEMUX_E_MALFORMED;
  if ((flags & 0x8) && !word(&traf->duration)) return ISO_DEMUX_E_MALFORMED;
  if ((flags & 0x10) && !word(&traf->size)) return ISO_DEMUX_E_MALFORMED;
  if ((flags & 0x20) && !word(&traf->flags)) return ISO_DEMUX_E_MALFORMED;
  traf->next_data = traf->base;
  return ISO_DEMUX_OK;
}

uint32_t ReadTrun(Instance* s, const uint8_t* p, uint64_t n, TrafState* traf) {
  if (n < 8) return ISO_DEMUX_E_ARGUMENT;
  if (traf->track < 0) return ISO_DEMUX_E_MALFORMED;
  if (s->trun_count >= kMaxTruns) return ISO_DEMUX_E_MALFORMED;
  TrunRecord tr{};
  tr.flags = Get24(p + 1);
  tr.count = Get32(p + 4);
  uint64_t at = 8;
  int64_t data_offset = 0;
  if (tr.flags & 0x1) {
    if (n - at < 4) return ISO_DEMUX_E_MALFORMED;
    data_offset = static_cast<int32_t>(Get32(p + at));
    at += 4;
  }
  tr.first_flags = traf->flags;
  if (tr.flags & 0x4) {
    if (n - at < 4) return ISO_DEMUX_E_MALFORMED;
    tr.first_flags = Get32(p + at);
    at += 4;
  }
  tr.entry_size = 4 * static_cast<uint32_t>(__builtin_popcount(tr.flags & 0xF00));
  if (static_cast<uint64_t>(tr.count) * tr.entry_size > n - at) return ISO_DEMUX_E_MALFORMED;
  // Entries of no bytes do not bound the count: a claimed four billion
  // samples must not cost four billion steps. Each sample holds a byte of
  // the fragment buffer at least.
  if (tr.entry_size == 0 && (tr.count > kFragmentBuffer ||
                             static_cast<uint64_t>(tr.count) * traf->size > kFragmentBuffer ||
                             (tr.count != 0 && traf->size == 0))) {
    return ISO_DEMUX_E_MALFORMED;
  }
  tr.entries = p + at;
  tr.track = static_cast<uint32_t>(traf->track);
  tr.default_duration = traf->duration;
  tr.default_size = traf->size;
  tr.default_flags = traf->flags;
  // Offsets in the runs: the samples' times are composition times.
  if (tr.flags & 0x800) s->composition = 1;
  if (tr.flags & 0x1) {
    const int64_t start = static_cast<int64_t>(traf->base) + data_offset;
    if (start < 0) return ISO_DEMUX_E_MALFORMED;
    tr.data_start = static_cast<uint64_t>(start);
  } else {
    tr.data_start = traf->next_data;
  }
  traf->next_data = tr.data_start + TrunDataSize(tr);
  s->truns[s->trun_count++] = tr;
  return ISO_DEMUX_OK;
}

}  // namespace

uint32_t ReadMoof(Instance* s, const uint8_t* p, uint64_t n) {
  s->trun_count = 0;
  uint64_t at = 0;
  bool first_traf = true;
  uint64_t previous_end = s->moof_offset;
  uint32_t result = ISO_DEMUX_OK;
  while (n - at >= 8) {
    const uint64_t size = Get32(p + at);
    if (size < 8 || size > n - at) return ISO_DEMUX_E_MALFORMED;
    if (Get32(p + at + 4) == Fourcc("traf")) {
      TrafState traf;
      const uint8_t* q = p + at + 8;
      const uint64_t m = size - 8;
      uint64_t in = 0;
      while (m - in >= 8) {
        const uint64_t child = Get32(q + in);
        if (child < 8 || child > m - in) {
          result = ISO_DEMUX_E_MALFORMED;
          break;
        }
        const uint32_t type = Get32(q + in + 4);
        uint32_t r = ISO_DEMUX_OK;
        if (type == Fourcc("tfhd")) {
          r = ReadTfhd(s, q + in + 8, child - 8, first_traf, previous_end, &traf);
        } else if (type == Fourcc("trun")) {
          r = ReadTrun(s, q + in + 8, child - 8, &traf);
        }
        // A refused `tfhd` or `trun` is passed over with what it describes.
        if (r != ISO_DEMUX_OK) result = r;
        in += child;
      }
      previous_end = traf.next_data;
      first_traf = false;
    }
    at += size;
  }
  return result;
}

}  // namespace qv::demux::iso
