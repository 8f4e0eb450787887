// Sample tables of the MP4 writer's plain and index-first modes: per frame a
// few pre-encoded big-endian entries from the pool; at index time the boxes
// are runs of copies.
#include <string.h>

#include "mp4mux_context.h"

namespace qv::mp4mux {

namespace {

// Builds the sample tables of a track while frames arrive and later writes them out as the stbl
// boxes. For a frame, fill_iso_base_mp4_index runs the fill methods in turn; they share the
// track's TrackTables, where lists hold pointers to big-endian entries and counters hold what the
// box headers need. Timing lags one sample, because a delta is known only when the next frame
// comes, so add_last_stts_entry has to run before build_stbl_tables. G.711 tracks take their own
// path, with totals and runs of equal frame sizes instead of entries per frame.
constexpr int32_t kSttsCapacity = 100;
constexpr int32_t kStszCapacity = 1000;
constexpr int32_t kCo64Capacity = 10;
constexpr int32_t kStssCapacity = 50;
constexpr int32_t kCttsCapacity = 10;

bool EstimateOn(const Context* c) { return HasPreindex(c); }

// Encodes the value at once, so that writing the box later is a plain copy. The size estimate
// grows only here and in Append64: a run that is lengthened in place adds no bytes to the index.
uint32_t Append32(Context* c, ArrayList* list, uint32_t v) {
  uint8_t* e = static_cast<uint8_t*>(pool_malloc(&c->pool_current, 4));
  if (e == nullptr) return MP4MUX_E_MEMORY;
  PutBe32(e, v);
  if (al_append(list, e) != MP4MUX_OK) return MP4MUX_E_MEMORY;
  if (EstimateOn(c)) c->index_estimate += 4;
  return MP4MUX_OK;
}

uint32_t Append64(Context* c, ArrayList* list, uint32_t high, uint32_t low) {
  uint8_t* e = static_cast<uint8_t*>(pool_malloc(&c->pool_current, 8));
  if (e == nullptr) return MP4MUX_E_MEMORY;
  PutBe32(e, high);
  PutBe32(e + 4, low);
  if (al_append(list, e) != MP4MUX_OK) return MP4MUX_E_MEMORY;
  if (EstimateOn(c)) c->index_estimate += 8;
  return MP4MUX_OK;
}

// Takes the size gathered in current_size and clears it for the next frame. While the sizes are
// equal, stsz_constant alone stands for them and the list stays empty.
uint32_t fill_stsz_box(Context* c, Track* t) {
  TrackTables& s = t->t;
  if (s.stsz_count == 0) s.stsz_constant = s.current_size;
  ++s.stsz_count;
  // G.711 is written as one sample per byte: its sizes need no entries.
  if (!t->g711) {
    // The first differing size ends the constant form, so the earlier samples get their entries
    // now. Sizes 100, 100, 120: at the third frame two entries of 100 are added, the constant
    // becomes 0 and 120 follows as the third entry.
    if (s.stsz_constant != 0 && s.stsz_constant != s.current_size) {
      for (uint32_t i = 0; i + 1 < s.stsz_count; ++i) {
        if (const uint32_t r = Append32(c, &s.stsz, s.stsz_constant); r != MP4MUX_OK) return r;
      }
      s.stsz_constant = 0;
    }
    if (s.stsz_constant == 0) {
      if (const uint32_t r = Append32(c, &s.stsz, s.current_size); r != MP4MUX_OK) return r;
    }
  } else {
    if (s.stsz_constant != s.current_size) s.stsz_constant = 0;
    s.g711_bytes += s.current_size;
    // A G.711 chunk holds one frame, so the frame count is also the 1-based chunk number. Frames
    // of 160, 160 and 80 bytes give the runs (1, 160) and (3, 80), the first two fields of an stsc
    // entry.
    if (s.g711_run_count == 0 || s.g711_run_size != s.current_size) {
      // A run of equal frame sizes starts at this frame's chunk.
      if (const uint32_t r = Append64(c, &s.g711_runs, s.stsz_count, s.current_size);
          r != MP4MUX_OK) {
        return r;
      }
      ++s.g711_run_count;
      s.g711_run_size = s.current_size;
    }
  }
  s.current_size = 0;
  return MP4MUX_OK;
}

// Gives the previous sample its duration, now that the next time is known. Entries are pairs of
// run length and delta: deltas 3600, 3600, 3000 become (2, 3600) and (1, 3000).
uint32_t fill_stts_box(Context* c, Track* t, const MP4MUX_PROCESS_PARAM* p) {
  TrackTables& s = t->t;
  const uint32_t time = p->time_stamp;
  const uint32_t scale = t->timescale;
  if (s.stsz_count == 1) {
    s.stts_last_time = time;
    s.stts_last_delta = MediaUnits(40, scale);
    return MP4MUX_OK;
  }
  if (t->g711) {
    // For G.711 the delta only feeds the durations; its stts box is made from the byte total.
    const uint32_t d =
        time > s.stts_last_time ? MediaUnits(time - s.stts_last_time, scale) : s.stts_last_delta;
    s.stts_last_delta = d;
    s.stts_last_time = time;
    s.tkhd_duration += d;
    s.mdhd_duration += d;
    return MP4MUX_OK;
  }
  uint8_t* last = static_cast<uint8_t*>(al_get(&s.stts, -1));
  if (s.stts_count != 0 && last == nullptr) return MP4MUX_E_INTERNAL;
  // The fallback for a time that does not advance: the delta of the last run, or the caller's
  // frame duration while there is no run yet.
  const uint32_t reference =
      s.stts_count != 0 ? Be32(last + 4) : MediaUnits(p->frame_duration, scale);
  uint32_t d;
  if (time <= s.stts_last_time) {
    d = t->handler == kHint ? 0 : reference;
  } else if (t->handler == kSoun && scale == 44100) {
    // An AAC frame of 1024 samples lasts about 23.2 ms at 44100 Hz, which whole milliseconds
    // cannot express; the fixed delta keeps rounding errors out of the table.
    d = 1024;
  } else {
    d = MediaUnits(time - s.stts_last_time, scale);
  }
  if (s.stts_count != 0 && Be32(last + 4) == d) {
    PutBe32(last, Be32(last) + 1);
  } else {
    if (const uint32_t r = Append64(c, &s.stts, 1, d); r != MP4MUX_OK) return r;
    ++s.stts_count;
  }
  // A time that steps back leaves the reference alone, so the next delta is measured from the
  // latest time reached.
  if (time > s.stts_last_time) s.stts_last_time = time;
  s.tkhd_duration += d;
  s.mdhd_duration += d;
  return MP4MUX_OK;
}

// Counts frames into the open chunk and stores the chunk's offset once it is full. A chunk still
// open at index time is added by build_stbl_tables.
uint32_t fill_stco_box(Context* c, Track* t) {
  TrackTables& s = t->t;
  ++s.open_chunk_frames;
  const uint32_t chunk = t->g711 ? 1 : s.samples_per_chunk[0];
  if (s.open_chunk_frames >= chunk) {
    if (const uint32_t r = Append64(c, &s.co64, static_cast<uint32_t>(s.pending_offset >> 32),
                                    static_cast<uint32_t>(s.pending_offset));
        r != MP4MUX_OK) {
      return r;
    }
    s.pending_offset = 0;
    s.open_chunk_frames = 0;
    ++s.co64_count;
  }
  return MP4MUX_OK;
}

uint32_t fill_stss_box(Context* c, Track* t, const MP4MUX_PROCESS_PARAM* p) {
  if (p->key_frame == 0) return MP4MUX_OK;
  // Sync samples are numbered from 1, and stsz_count already includes this frame.
  if (const uint32_t r = Append32(c, &t->t.stss, t->t.stsz_count); r != MP4MUX_OK) return r;
  ++t->t.stss_count;
  return MP4MUX_OK;
}

uint32_t fill_ctts_box(Context* c, Track* t, const MP4MUX_PROCESS_PARAM* p) {
  TrackTables& s = t->t;
  if (p->composition_offset == 0 && s.ctts_count == 0) return MP4MUX_OK;
  const uint32_t offset = p->composition_flag != 0
                              ? static_cast<uint32_t>(p->composition_offset) * (t->timescale / 1000)
                              : 0;
  // The table starts only at the first non-zero offset, and one run of zeros then covers the
  // samples before it. If that is sample 4, the run is (3, 0). It must be added before the last
  // entry is fetched below, so that this sample is compared with it.
  if (s.ctts_count == 0 && s.stsz_count > 1) {
    if (const uint32_t r = Append64(c, &s.ctts, s.stsz_count - 1, 0); r != MP4MUX_OK) return r;
    ++s.ctts_count;
  }
  uint8_t* last = static_cast<uint8_t*>(al_get(&s.ctts, -1));
  if (s.ctts_count != 0 && last == nullptr) return MP4MUX_E_INTERNAL;
  if (s.ctts_count != 0 && Be32(last + 4) == offset) {
    PutBe32(last, Be32(last) + 1);
  } else {
    if (const uint32_t r = Append64(c, &s.ctts, 1, offset); r != MP4MUX_OK) return r;
    ++s.ctts_count;
  }
  if (p->composition_offset != 0) c->ctts_state = p->composition_flag != 0 ? 2 : 1;
  return MP4MUX_OK;
}

// Asks for room for the whole run first, so a run is copied completely or not at all.
void CopyEntries(const ArrayList& list, uint32_t size, BoxWriter* w) {
  if (!w->Room(static_cast<uint32_t>(list.count) * size)) return;
  uint8_t* out = w->buffer + w->length;
  for (int32_t i = 0; i < list.count; ++i, out += size) memcpy(out, list.items[i], size);
  w->length += static_cast<uint32_t>(list.count) * size;
}

}  // namespace

uint32_t init_track_tables(Context* c, Track* t) {
  (void)c;
  TrackTables& s = t->t;
  if (al_create(&s.stts, kSttsCapacity) != MP4MUX_OK ||
      al_create(&s.stsz, kStszCapacity) != MP4MUX_OK ||
      al_create(&s.co64, kCo64Capacity) != MP4MUX_OK ||
      (t->handler == kVide && (al_create(&s.stss, kStssCapacity) != MP4MUX_OK ||
                               al_create(&s.ctts, kCttsCapacity) != MP4MUX_OK)) ||
      (t->g711 && al_create(&s.g711_runs, kCttsCapacity) != MP4MUX_OK)) {
    return MP4MUX_E_MEMORY;
  }
  const bool fragmented = c->mode >= MP4MUX_MODE_FRAGMENTED;
  // The one entry set up below says that from chunk 1 on a chunk holds one sample with description
  // 1. Fragmented modes start with an empty table.
  s.stsc_count = fragmented ? 0 : 1;
  s.first_chunk[0] = 1;
  s.samples_per_chunk[0] = 1;
  s.description_index[0] = 1;
  return MP4MUX_OK;
}

// Lists and counters have to be cleared together: the fill methods take a non-zero count as a
// promise that a last entry exists and return MP4MUX_E_INTERNAL if it does not. A zero stsz_count
// also makes the next frame count as the first again.
void reset_track_tables(Track* t) {
  TrackTables& s = t->t;
  al_clean(&s.stts);
  al_clean(&s.stsz);
  al_clean(&s.co64);
  al_clean(&s.stss);
  al_clean(&s.ctts);
  al_clean(&s.g711_runs);
  s.stts_count = s.stsz_count = s.co64_count = s.stss_count = s.ctts_count = 0;
  s.stts_last_time = s.stts_last_delta = 0;
  s.stsz_constant = s.current_size = 0;
  s.open_chunk_frames = 0;
  s.pending_offset = 0;
  s.g711_bytes = 0;
  s.g711_run_count = s.g711_run_size = 0;
  s.stsc_count = 1;
}

void destroy_track_tables(Track* t) {
  TrackTables& s = t->t;
  al_destroy(&s.stts);
  al_destroy(&s.stsz);
  al_destroy(&s.co64);
  al_destroy(&s.stss);
  al_destroy(&s.ctts);
  al_destroy(&s.g711_runs);
}

// The size step has to come first, because it raises stsz_count, which the other steps read as the
// current sample's number.
uint32_t fill_iso_base_mp4_index(Context* c, Track* t, const MP4MUX_PROCESS_PARAM* p) {
  if (const uint32_t r = fill_stsz_box(c, t); r != MP4MUX_OK) return r;
  if (const uint32_t r = fill_stts_box(c, t, p); r != MP4MUX_OK) return r;
  if (const uint32_t r = fill_stco_box(c, t); r != MP4MUX_OK) return r;
  if (t->handler == kVide) {
    if (const uint32_t r = fill_stss_box(c, t, p); r != MP4MUX_OK) return r;
    if (const uint32_t r = fill_ctts_box(c, t, p); r != MP4MUX_OK) return r;
  }
  return MP4MUX_OK;
}

// Closes the timing that lags one sample behind. It does not test last_stts_added itself, so a
// second call would lengthen the tracks again.
uint32_t add_last_stts_entry(Context* c) {
  for (uint32_t i = 0; i < c->track_count; ++i) {
    const Track& t = c->tracks[i];
    TrackTables& s = c->tracks[i].t;
    if (t.g711) {
      // Each frame after the first added the time since the one before: the
      // last frame still lasts its own bytes (one sample each), as its table
      // counts them. Without it the track ends a frame early, and a track of
      // one frame would have no duration and be left out of the index.
      if (s.stsz_count != 0) {
        s.tkhd_duration += s.g711_run_size;
        s.mdhd_duration += s.g711_run_size;
      }
      continue;
    }
    if (s.stts_count == 0 && s.stsz_count == 1 && (t.handler == kVide || t.handler == kSoun)) {
      // A track of one sample has no time to the next. Without a duration a
      // sound track would be left out of the index and its frame lost, and a
      // picture track would be written without a time: each lasts its own
      // frame (an AAC frame is 1024 samples) or else the delta its first
      // sample was given.
      const uint32_t d =
          t.handler == kSoun && c->media.audio_stream_type == 0x0F ? 1024 : s.stts_last_delta;
      if (const uint32_t r = Append64(c, &s.stts, 1, d); r != MP4MUX_OK) return r;
      ++s.stts_count;
      s.tkhd_duration += d;
      s.mdhd_duration += d;
      continue;
    }
    // Reached without a run by a track that has no frames, or by a single-sample track that is
    // neither picture nor sound.
    if (s.stts_count == 0) continue;
    uint8_t* last = static_cast<uint8_t*>(al_get(&s.stts, -1));
    if (last == nullptr) return MP4MUX_E_INTERNAL;
    // The last sample repeats the delta before it. Three samples 3600 apart have the run (2,
    // 3600), which becomes (3, 3600), and the run lengths now add up to the sample count.
    PutBe32(last, Be32(last) + 1);
    s.tkhd_duration += Be32(last + 4);
    s.mdhd_duration += Be32(last + 4);
  }
  c->last_stts_added = 1;
  return MP4MUX_OK;
}

uint32_t build_stbl_tables(Context* c, Track* t, BoxWriter* w) {
  (void)c;
  const TrackTables& s = t->t;
  uint32_t at = w->Begin(FourCc("stts"));
  w->FullBox(0);
  if (t->g711) {
    w->U32(s.g711_bytes != 0 ? 1 : 0);
    if (s.g711_bytes != 0) {
      // One run covers the track: as many samples as bytes, each lasting one unit.
      w->U32(static_cast<uint32_t>(s.g711_bytes));
      w->U32(1);
    }
  } else {
    w->U32(s.stts_count);
    CopyEntries(s.stts, 8, w);
  }
  w->End(at);

  at = w->Begin(FourCc("stsc"));
  w->FullBox(0);
  if (t->g711 && s.g711_run_count != 0) {
    w->U32(s.g711_run_count);
    for (int32_t i = 0; i < s.g711_runs.count; ++i) {
      // The stored run supplies the first chunk and the samples per chunk; the description index 1
      // completes the 12-byte entry.
      w->Bytes(s.g711_runs.items[i], 8);
      w->U32(1);
    }
  } else {
    w->U32(s.stsc_count);
    for (uint32_t i = 0; i < s.stsc_count && i < 2; ++i) {
      w->U32(s.first_chunk[i]);
      w->U32(s.samples_per_chunk[i]);
      w->U32(s.description_index[i]);
    }
  }
  w->End(at);

  if (const uint32_t r = build_stsd_box(t, w); r != MP4MUX_OK) return r;

  at = w->Begin(FourCc("stsz"));
  w->FullBox(0);
  if (t->g711) {
    // A fixed sample size of 1 with the byte total as the count, so no size entries follow.
    w->U32(1);
    w->U32(static_cast<uint32_t>(s.g711_bytes));
  } else {
    w->U32(s.stsz_constant);
    w->U32(s.stsz_count);
    // A non-zero constant in the header means that no entries follow, and the list is empty in
    // that case.
    if (s.stsz_constant == 0) CopyEntries(s.stsz, 4, w);
  }
  w->End(at);

  at = w->Begin(FourCc("co64"));
  w->FullBox(0);
  const bool open = s.open_chunk_frames != 0;
  // An unfilled chunk is counted and its offset written after the stored ones, without closing it
  // in the tables.
  w->U32(s.co64_count + (open ? 1 : 0));
  // Marks where the first chunk offset lies in the writer's buffer, so it has to be taken after
  // the count and before the entries.
  t->t.co64_position = w->length;
  CopyEntries(s.co64, 8, w);
  if (open) w->U64(s.pending_offset);
  w->End(at);

  if (t->handler == kVide) {
    at = w->Begin(FourCc("stss"));
    w->FullBox(0);
    w->U32(s.stss_count);
    CopyEntries(s.stss, 4, w);
    w->End(at);
    if (c->ctts_state != 0) {
      at = w->Begin(FourCc("ctts"));
      // The top byte is the box version: version 1 declares the offsets as signed. The state
      // belongs to the context, not to the track.
      w->FullBox(c->ctts_state == 2 ? 0x1000000 : 0);
      w->U32(s.ctts_count);
      CopyEntries(s.ctts, 8, w);
      w->End(at);
    }
  }
  // Overflow is checked once for all boxes, so after an error the buffer may hold incomplete
  // tables.
  return w->overflow ? MP4MUX_E_MEMORY : MP4MUX_OK;
}

}  // namespace qv::mp4mux
