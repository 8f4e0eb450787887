// Fragmented MP4 and DASH segments: the movie-extends box of the
// initialisation segment, the fragment boundaries of video frames, the
// per-fragment sample runs, and the fragment index ("styp", "sidx", "moof",
// "mdat" header) handed to the caller's callback.
#include <stdlib.h>
#include <string.h>

#include "mp4mux_context.h"

namespace qv::mp4mux {

namespace {

// Collects the samples of the open fragment for the video and audio tracks and writes them out as
// one index block when the fragment ends. init_dash sets up the tracks, fill_dash_trun_box records
// each frame, and dash_video_boundary decides whether dash_close_fragment has to run before a new
// video frame is recorded. A sample's duration is known only once its successor arrives, so each
// track holds back its newest sample until then or until the close. A failed close puts the tracks
// back as they were; a successful one resets them for the next fragment.
constexpr uint32_t kVideoDefaultDuration = 40;
constexpr uint32_t kAudioDefaultDuration = 1024;
constexpr uint32_t kNonSync = 0x10000;  // sample_is_non_sync_sample

// Milliseconds to media units in double precision: 44.1 kHz audio would
// drift by 0.2% with whole units per millisecond.
uint32_t Units(const FragmentTrack& f, uint32_t ms) { return MediaUnits(ms, f.timescale); }

// With count 0 this empties the list; with a saved count it drops just the entries appended since.
void FreeEntriesFrom(FragmentTrack* f, int32_t count) {
  for (int32_t i = count; i < f->entries.count; ++i) free(f->entries.items[i]);
  al_truncate(&f->entries, count);
}

// An entry is one "trun" record, duration then size, already big-endian so that WriteTraf can copy
// it unchanged. The list owns the entry once it is appended, and FreeEntriesFrom releases it.
uint32_t AppendSample(FragmentTrack* f, uint32_t duration, uint32_t size) {
  uint8_t* e = static_cast<uint8_t*>(malloc(8));
  if (e == nullptr) return MP4MUX_E_MEMORY;
  PutBe32(e, duration);
  PutBe32(e + 4, size);
  if (al_append(&f->entries, e) != MP4MUX_OK) {
    free(e);
    return MP4MUX_E_MEMORY;
  }
  return MP4MUX_OK;
}

// Has to match what WriteTraf and the "mfhd" code write, byte for byte, because the buffer is
// checked against it. The fixed part is 24 bytes and each track adds 64 plus 8 per entry: two
// tracks with 2 and 3 entries give 24 + 80 + 88 = 192.
uint32_t MoofSize(const Context* c) {
  uint32_t size = 8 + 16;
  for (uint32_t i = 0; i < c->fragment_track_count; ++i) {
    size += 8 + 16 + 16 + 24 + 8 * static_cast<uint32_t>(c->fragments[i].entries.count);
  }
  return size;
}

void WriteTraf(Context* c, FragmentTrack* f, BoxWriter* w) {
  const uint32_t traf = w->Begin(FourCc("traf"));
  uint32_t at = w->Begin(FourCc("tfhd"));
  w->FullBox(f->tfhd_flags);
  w->U32(f->track_id);
  w->End(at);
  at = w->Begin(FourCc("tfdt"));
  w->FullBox(0);
  w->U32(f->base_decode_time);
  w->End(at);
  at = w->Begin(FourCc("trun"));
  w->FullBox(f->trun_flags);
  w->U32(f->sample_count);
  // The distance to the media data depends on the tracks and the "mdat" header still to be
  // written, so a zero goes in here and dash_close_fragment patches it at this position.
  f->data_offset_position = w->length;
  w->U32(0);
  // Video samples other than the first are non-sync by the track's
  // defaults; the first is sync when it is a key frame.
  f->first_sample_flags = f->handler == kVide && !f->first_is_key ? kNonSync : 0;
  w->U32(f->first_sample_flags);
  if (w->Room(8 * static_cast<uint32_t>(f->entries.count))) {
    for (int32_t i = 0; i < f->entries.count; ++i) {
      memcpy(w->buffer + w->length, f->entries.items[i], 8);
      w->length += 8;
    }
  }
  w->End(at);
  w->End(traf);
  (void)c;
}

// Must not run before the callback has accepted the fragment, since it frees the entries and
// clears the counters that undo relies on. Track ids, flags and timescales stay.
void ResetDashIndex(Context* c, DASH_INDEX_BUF* segment) {
  c->media_bytes = 0;
  c->sidx.subsegment_duration = 0;
  c->moof_start = 0;
  for (uint32_t i = 0; i < c->fragment_track_count; ++i) {
    FragmentTrack& f = c->fragments[i];
    f.base_decode_time = f.end_time;
    f.bytes = f.duration_sum = f.sample_count = f.data_offset_position = 0;
    FreeEntriesFrom(&f, 0);
  }
  segment->length = 0;
}

}  // namespace

// Null means that the handler has no fragment track, as with the tracks init_dash skips;
// fill_dash_trun_box turns that into an internal error.
FragmentTrack* get_traf(Context* c, uint32_t handler) {
  for (uint32_t i = 0; i < c->fragment_track_count; ++i) {
    if (c->fragments[i].handler == handler) return &c->fragments[i];
  }
  mp4mux_log("get traf failed type[%x]", handler);
  return nullptr;
}

// Every track gets its "trex" and "trep" values, but only video and audio get a FragmentTrack. The
// lists are created without freeing earlier ones, so destroy_dash has to come before a second
// call.
uint32_t init_dash(Context* c) {
  c->sidx = SegmentIndexValues{1, 1000, 0, 0, 1, 0, 0x80000000u};
  c->fragment_track_count = 0;
  for (uint32_t i = 0; i < c->track_count; ++i) {
    const Track& t = c->tracks[i];
    const bool video = t.handler == kVide;
    c->trex[i] = TrackExtends{t.track_id, 1, video ? kVideoDefaultDuration : kAudioDefaultDuration,
                              0, video ? kNonSync : 0};
    c->trep[i] = t.track_id;
    if (t.handler != kVide && t.handler != kSoun) continue;
    FragmentTrack& f = c->fragments[c->fragment_track_count];
    memset(&f, 0, sizeof(f));
    f.tfhd_flags = 0x20000;  // default base is the moof
    f.track_id = c->fragment_track_count + 1;
    f.trun_flags = 0x305;
    f.handler = t.handler;
    f.timescale = t.timescale;
    f.default_duration = video ? kVideoDefaultDuration : kAudioDefaultDuration;
    if (al_create(&f.entries, 100) != MP4MUX_OK) return MP4MUX_E_MEMORY;
    // Counted only once its list exists, so that after a failure destroy_dash touches just the
    // tracks that were completed.
    ++c->fragment_track_count;
  }
  return MP4MUX_OK;
}

// The entries go before the list that holds their pointers. The zero count turns a repeated call
// into a no-op.
void destroy_dash(Context* c) {
  for (uint32_t i = 0; i < c->fragment_track_count; ++i) {
    FreeEntriesFrom(&c->fragments[i], 0);
    al_destroy(&c->fragments[i].entries);
  }
  c->fragment_track_count = 0;
}

// Overflow is looked at once, at the end, so on an error the buffer may hold part of the box.
uint32_t build_dash_mvex_box(const Context* c, BoxWriter* w) {
  const uint32_t mvex = w->Begin(FourCc("mvex"));
  uint32_t at = w->Begin(FourCc("mehd"));
  w->FullBox(0);
  w->U32(0);
  w->End(at);
  for (uint32_t i = 0; i < c->track_count; ++i) {
    const TrackExtends& x = c->trex[i];
    at = w->Begin(FourCc("trex"));
    w->FullBox(0);
    w->U32(x.track_id);
    w->U32(x.description_index);
    w->U32(x.duration);
    w->U32(x.size);
    w->U32(x.flags);
    w->End(at);
  }
  for (uint32_t i = 0; i < c->track_count; ++i) {
    at = w->Begin(FourCc("trep"));
    w->FullBox(0);
    w->U32(c->trep[i]);
    w->End(at);
  }
  w->End(mvex);
  return w->overflow ? MP4MUX_E_MEMORY : MP4MUX_OK;
}

// The first sample of a fragment only fills the first and last fields. Each later call appends the
// entry of the sample before it: with frames at 100 and 140 ms of 900 and 300 bytes, the second
// call stores 40 ms in media units with size 900 and keeps 300 for later. Until the close,
// sample_count is therefore one ahead of the entries.
uint32_t fill_dash_trun_box(Context* c, uint32_t handler, uint32_t time_stamp, uint32_t size,
                            bool key) {
  FragmentTrack* f = get_traf(c, handler);
  if (f == nullptr) return MP4MUX_E_INTERNAL;
  if (++f->sample_count == 1) {
    f->first_time = time_stamp;
    f->last_time = time_stamp;
    f->last_size = size;
    f->first_is_key = key;
    return MP4MUX_OK;
  }
  // The time stamps are unsigned, so an equal or earlier one gives 0 rather than a huge wrapped
  // difference.
  uint32_t d = time_stamp > f->last_time ? Units(*f, time_stamp - f->last_time) : 0;
  // Whole milliseconds cannot express this frame length: 1024 units last 23.2 ms, and a step of 23
  // ms would give only about 1014.
  if (handler == kSoun && f->timescale == 44100) d = kAudioDefaultDuration;
  if (const uint32_t r = AppendSample(f, d, f->last_size); r != MP4MUX_OK) return r;
  f->duration_sum += d;
  f->last_time = time_stamp;
  f->last_size = size;
  return MP4MUX_OK;
}

// Adds the held-back samples, checks the space, writes the boxes and hands them to the callback.
// When the buffer is missing or too small, segment->length returns the bytes needed, and the call
// can be repeated with a larger buffer because the added samples were taken out again.
uint32_t dash_close_fragment(Context* c, DASH_INDEX_BUF* segment, bool has_next,
                             uint32_t next_time) {
  FragmentTrack saved[2];
  memcpy(saved, c->fragments, sizeof(saved));
  const SegmentIndexValues saved_sidx = c->sidx;
  auto undo = [&]() {
    for (uint32_t i = 0; i < c->fragment_track_count; ++i) {
      FreeEntriesFrom(&c->fragments[i], saved[i].entries.count);
      // The current list is kept instead of the saved copy, because appending may have moved its
      // storage and left the saved pointer stale.
      const ArrayList entries = c->fragments[i].entries;
      c->fragments[i] = saved[i];
      c->fragments[i].entries = entries;
    }
    c->sidx = saved_sidx;
  };
  for (uint32_t i = 0; i < c->fragment_track_count; ++i) {
    FragmentTrack& f = c->fragments[i];
    if (f.sample_count == 0) continue;
    // No later sample exists to measure the last one against, so the default stands in, except for
    // video when the next frame's time is known.
    uint32_t d = f.default_duration;
    if (f.handler == kVide && has_next) {
      d = next_time > f.last_time ? Units(f, next_time - f.last_time) : 0;
    }
    if (const uint32_t r = AppendSample(&f, d, f.last_size); r != MP4MUX_OK) {
      undo();
      return r;
    }
    f.duration_sum += d;
    // The fragment starts at its first sample's time: durations that differ
    // from the time stamps' steps (1024 at 44.1 kHz, the defaults of last
    // samples) would otherwise move it, below zero at the start.
    f.base_decode_time = Units(f, f.first_time);
    f.end_time = f.base_decode_time + f.duration_sum;
    if (f.handler == kVide) c->sidx.subsegment_duration = f.duration_sum;
  }
  const uint32_t mdat_header = c->media_bytes + 8 > 0xFFFFFFFFu ? 16 : 8;
  // Computed after the last samples were appended, as they count towards the "moof". With the
  // index boxes, the 192-byte "moof" of the example at MoofSize and a short "mdat" header, this is
  // 72 + 192 + 8 = 272.
  const uint32_t need = (c->segment_index_flag != 0 ? 28 + 44 : 0) + MoofSize(c) + mdat_header;
  if (segment->buffer == nullptr || segment->capacity < need) {
    undo();
    segment->length = need;
    return MP4MUX_E_MEMORY;
  }
  BoxWriter w{segment->buffer, segment->capacity, 0, false};
  if (c->segment_index_flag != 0) {
    w.U32(28);
    w.U32(FourCc("styp"));
    w.U32(FourCc("msdh"));
    w.U32(0);
    w.U32(FourCc("msdh"));
    w.U32(FourCc("msix"));
    w.U32(FourCc("ZQMI"));
    const uint32_t at = w.Begin(FourCc("sidx"));
    w.FullBox(0);
    w.U32(c->sidx.reference_id);
    w.U32(c->sidx.timescale);
    w.U32(c->sidx.earliest_presentation_time);
    w.U32(c->sidx.first_offset);
    w.U32(c->sidx.reference_count);
    c->referenced_size_position = w.length;
    w.U32(0);
    w.U32(c->sidx.subsegment_duration);
    w.U32(c->sidx.sap);
    w.End(at);
  }
  c->moof_start = w.length;
  const uint32_t moof = w.Begin(FourCc("moof"));
  uint32_t at = w.Begin(FourCc("mfhd"));
  w.FullBox(0);
  w.U32(c->sequence - 1);
  w.End(at);
  for (uint32_t i = 0; i < c->fragment_track_count; ++i) WriteTraf(c, &c->fragments[i], &w);
  w.End(moof);
  if (mdat_header == 8) {
    w.U32(static_cast<uint32_t>(c->media_bytes + 8));
    w.U32(FourCc("mdat"));
  } else {
    // A size of 1 announces that the real size follows the type as 64 bits.
    w.U32(1);
    w.U32(FourCc("mdat"));
    w.U64(c->media_bytes + 16);
  }
  // The fragment's media data follows as all video bytes, then all audio.
  uint32_t before = 0;
  for (uint32_t i = 0; i < c->fragment_track_count; ++i) {
    FragmentTrack& f = c->fragments[i];
    // Offsets count from the start of the "moof", so "styp" and "sidx" do not enter. A 192-byte
    // "moof", an 8-byte header and 5000 bytes in the first track give 200 for the first track and
    // 5200 for the second.
    PutBe32(segment->buffer + f.data_offset_position, w.length - c->moof_start + before);
    before += f.bytes;
  }
  if (c->segment_index_flag != 0) {
    // Covers the "moof", the "mdat" header and the media, but not the boxes in front. The mask
    // keeps the top bit clear, which marks a reference to media rather than to another index.
    const uint64_t referenced = c->media_bytes + w.length - c->moof_start;
    PutBe32(segment->buffer + c->referenced_size_position,
            static_cast<uint32_t>(referenced) & 0x7FFFFFFF);
  }
  segment->length = w.length;
  if (segment->callback != nullptr) {
    // The length is valid during this call only: it is zeroed afterwards, whether the callback
    // accepts or refuses. A refusal also restores the samples, so the fragment stays open.
    if (const uint32_t r = segment->callback(segment, segment->user); r != MP4MUX_OK) {
      undo();
      segment->length = 0;
      return r;
    }
  }
  ResetDashIndex(c, segment);
  return MP4MUX_OK;
}

// Has to run before the frame is recorded, as the frame's time stamp ends the last sample of the
// old fragment. Rule 0 cuts at key frames and rule 1 at each video frame; rule 2 closes nothing
// here and only updates the earliest presentation time.
uint32_t dash_video_boundary(Context* c, const MP4MUX_PROCESS_PARAM* p) {
  const uint32_t r = p->composition_flag != 0
                         ? p->time_stamp - static_cast<uint32_t>(p->composition_offset)
                         : p->time_stamp + static_cast<uint32_t>(p->composition_offset);
  const uint32_t rule = c->fragment_rule;
  if (rule == 1 || (rule == 0 && p->key_frame != 0)) {
    if (c->sequence == 0) {
      c->sidx.earliest_presentation_time = r;
      c->sequence = 1;
    } else if (c->fragment_pending != 0) {
      if (const uint32_t s = dash_close_fragment(c, p->segment, true, p->time_stamp);
          s != MP4MUX_OK) {
        return s;
      }
      // Changed only after the close, because the "sidx" just written had to carry the start of
      // the old fragment.
      c->sidx.earliest_presentation_time = r;
      c->fragment_pending = 0;
      ++c->sequence;
    } else {
      ++c->sequence;
    }
  } else if (rule == 2) {
    if (c->sequence == 0) {
      c->sequence = 1;
      c->sidx.earliest_presentation_time = r;
    } else if (c->segment_index_built != 0) {
      c->sidx.earliest_presentation_time = r;
      // Cleared so that the following frames leave the time alone until the flag is set again.
      c->segment_index_built = 0;
    }
  }
  return MP4MUX_OK;
}

}  // namespace qv::mp4mux
