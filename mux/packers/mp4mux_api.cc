// The MP4 writer's entry points: creation of the context and its tracks in
// the caller's block, the per-frame call with its undo of a refused frame,
// the index block of each mode, and the fragment index on request.
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "mp4mux_context.h"
#include "mp4mux_log_hook.h"

namespace qv::mp4mux {

namespace {

// Runs one MP4 writer inside a block of the caller's memory, reached through an opaque handle.
// MP4MUX_GetMemSize gives the block's size, MP4MUX_Create fills it, MP4MUX_Process takes one frame
// per call, MP4MUX_BuildIndex writes the movie box and MP4MUX_Detroy releases the heap memory
// behind the context. A null pool_head marks a context that can no longer be used. In the
// fragmented modes, fragments are closed from MP4MUX_Process or on request by
// MP4MUX_BuildSegmentIndex. The log hook below is shared by all contexts.
MP4MUX_LOG_HOOK g_log_hook = nullptr;

Context* Ctx(void* handle) { return static_cast<Context*>(handle); }

bool Fragmented(const Context* c) { return c->mode >= MP4MUX_MODE_FRAGMENTED; }

// Nulling pool_head is what later calls test, so a context that failed to initialise or was
// destroyed is turned away, and the pool is not freed twice.
void de_initialize(Context* c) {
  for (uint32_t i = 0; i < c->track_count; ++i) destroy_track_tables(&c->tracks[i]);
  if (Fragmented(c)) destroy_dash(c);
  pool_free(c->pool_head);
  c->pool_head = nullptr;
  c->pool_current = nullptr;
}

// Fills the next free slot of c->tracks. Track ids are the slot number plus one, so they start at
// 1 and follow the order of creation. Audio counts time in samples, the other kinds in
// milliseconds.
uint32_t SetUpTrack(Context* c, uint32_t flag, uint32_t handler, uint32_t stream_type) {
  if (stream_type == 0) return MP4MUX_E_ARGUMENT;
  Track* t = &c->tracks[c->track_count];
  memset(t, 0, sizeof(*t));
  t->handler = handler;
  t->kind_flag = flag;
  t->track_id = c->track_count + 1;
  t->timescale = 1000;
  if (handler == kVide) {
    // Track header sizes are 16.16 fixed point: a width of 1920 is stored as 1920 * 65536.
    t->tkhd_width = c->media.width << 16;
    t->tkhd_height = c->media.height << 16;
  } else if (handler == kSoun) {
    if (c->media.audio_sample_rate == 0) return MP4MUX_E_ARGUMENT;
    t->timescale = c->media.audio_sample_rate;
    t->g711 = stream_type == 0x90 || stream_type == 0x91;
  }
  // Counted first so that a failure below releases what this track holds.
  ++c->track_count;
  if (const uint32_t r = init_stsd_box(c, t, stream_type); r != MP4MUX_OK) return r;
  return init_track_tables(c, t);
}

uint32_t Initialise(Context* c) {
  const uint32_t flags = c->media.track_flags;
  if ((flags & 0xF) == 0) return MP4MUX_E_ARGUMENT;
  // Private and subtitle tracks are refused here because the context has two fragment records,
  // enough for one video and one audio track.
  if (Fragmented(c) && (flags & (MP4MUX_TRACK_PRIVATE | MP4MUX_TRACK_SUBTITLE)) != 0) {
    return MP4MUX_E_UNSUPPORTED;
  }
  const struct {
    uint32_t flag, handler, stream_type;
  } kinds[4] = {{MP4MUX_TRACK_VIDEO, kVide, c->media.video_stream_type},
                {MP4MUX_TRACK_AUDIO, kSoun, c->media.audio_stream_type},
                {MP4MUX_TRACK_PRIVATE, kHint, c->media.private_stream_type},
                {MP4MUX_TRACK_SUBTITLE, kText, c->media.subtitle_stream_type}};
  // The order of this table fixes the track ids: with video and subtitles alone, video gets 1 and
  // subtitles 2.
  for (const auto& k : kinds) {
    if ((flags & k.flag) == 0) continue;
    if (const uint32_t r = SetUpTrack(c, k.flag, k.handler, k.stream_type); r != MP4MUX_OK) {
      return r;
    }
  }
  c->next_track_id = c->track_count + 1;
  if (Fragmented(c)) {
    const bool segmented = c->mode == MP4MUX_MODE_SEGMENTED;
    // These are defaults, set before init_dash runs; MP4MUX_SetFMP4Para can replace both later.
    c->segment_index_flag = segmented ? 1 : 0;
    c->fragment_rule = segmented ? 0 : 1;
    return init_dash(c);
  }
  return MP4MUX_OK;
}

// A type that is not audio, private or subtitle counts as video. Null means the context has no
// track of that kind, which MP4MUX_Process treats as a frame to skip rather than an error.
Track* TrackOfFrame(Context* c, uint32_t frame_type) {
  uint32_t handler = kVide;
  if (frame_type == MP4MUX_FRAME_AUDIO) handler = kSoun;
  if (frame_type == MP4MUX_FRAME_PRIVATE) handler = kHint;
  if (frame_type == MP4MUX_FRAME_SUBTITLE) handler = kText;
  for (uint32_t i = 0; i < c->track_count; ++i) {
    if (c->tracks[i].handler == handler) return &c->tracks[i];
  }
  return nullptr;
}

// What one frame may change, kept so that a refused frame leaves no trace
// (parameter sets it carried excepted).
struct Undo {
  uint64_t media_bytes;
  uint32_t first_media_known, first_media_position, ftyp_written, zero_block_written;
  uint32_t index_estimate, ctts_state, last_private_length, fragment_pending;
  Track* track;
  TrackTables tables;
  uint8_t* stts_last;
  uint8_t stts_last_bytes[8];
  uint8_t* ctts_last;
  uint8_t ctts_last_bytes[8];
  FragmentTrack* traf;
  FragmentTrack traf_state;
};

// Takes a shallow copy: the list headers in TrackTables are copied, but not the arrays or entries
// they point to. The last stts and ctts entries are copied by value as well, because a frame may
// extend their counts in place instead of appending.
void Save(Context* c, Track* t, Undo* u) {
  u->media_bytes = c->media_bytes;
  u->first_media_known = c->first_media_known;
  u->first_media_position = c->first_media_position;
  u->ftyp_written = c->ftyp_written;
  u->zero_block_written = c->zero_block_written;
  u->index_estimate = c->index_estimate;
  u->ctts_state = c->ctts_state;
  u->last_private_length = c->last_private_length;
  u->fragment_pending = c->fragment_pending;
  u->track = t;
  u->tables = t->t;
  u->stts_last = static_cast<uint8_t*>(al_get(&t->t.stts, -1));
  if (u->stts_last != nullptr) memcpy(u->stts_last_bytes, u->stts_last, 8);
  u->ctts_last = static_cast<uint8_t*>(al_get(&t->t.ctts, -1));
  if (u->ctts_last != nullptr) memcpy(u->ctts_last_bytes, u->ctts_last, 8);
  u->traf = nullptr;
  if (Fragmented(c)) {
    for (uint32_t i = 0; i < c->fragment_track_count; ++i) {
      if (c->fragments[i].handler == t->handler) u->traf = &c->fragments[i];
    }
    if (u->traf != nullptr) u->traf_state = *u->traf;
  }
}

// Puts back what Save recorded. Pool bytes taken by dropped entries are not returned; they stay in
// use until pool_free.
void Restore(Context* c, Undo* u, MP4MUX_PROCESS_PARAM* p) {
  c->media_bytes = u->media_bytes;
  c->first_media_known = u->first_media_known;
  c->first_media_position = u->first_media_position;
  c->ftyp_written = u->ftyp_written;
  c->zero_block_written = u->zero_block_written;
  c->index_estimate = u->index_estimate;
  c->ctts_state = u->ctts_state;
  c->last_private_length = u->last_private_length;
  c->fragment_pending = u->fragment_pending;
  TrackTables& t = u->track->t;
  ArrayList* lists[] = {&t.stts, &t.stsz, &t.co64, &t.stss, &t.ctts, &t.g711_runs};
  const ArrayList* saved[] = {&u->tables.stts, &u->tables.stsz, &u->tables.co64,
                              &u->tables.stss, &u->tables.ctts, &u->tables.g711_runs};
  // An append may have moved a list to a larger array and freed the old one, so the saved items
  // pointers can be stale. The current arrays are therefore kept, cut to the saved counts, and put
  // back after the saved tables overwrite everything else. With 40 sizes saved at capacity 40, a
  // 41st moves the list to capacity 61; the undo keeps that array with count 40.
  ArrayList kept[6];
  for (int i = 0; i < 6; ++i) {
    al_truncate(lists[i], saved[i]->count);
    kept[i] = *lists[i];
  }
  t = u->tables;
  for (int i = 0; i < 6; ++i) *lists[i] = kept[i];
  if (u->stts_last != nullptr) memcpy(u->stts_last, u->stts_last_bytes, 8);
  if (u->ctts_last != nullptr) memcpy(u->ctts_last, u->ctts_last_bytes, 8);
  if (u->traf != nullptr) {
    // Fragment entries are separate heap allocations, not pool memory, so the ones added since
    // Save must be freed before al_truncate clears their pointers.
    for (int32_t i = u->traf_state.entries.count; i < u->traf->entries.count; ++i) {
      free(u->traf->entries.items[i]);
    }
    al_truncate(&u->traf->entries, u->traf_state.entries.count);
    const ArrayList entries = u->traf->entries;
    *u->traf = u->traf_state;
    u->traf->entries = entries;
  }
  // Discards any file type box or zero block placed in the output by this call too; their flags
  // were restored, so the next call writes them again.
  p->output_length = 0;
}

// Raises the chunk offsets already written into the index buffer by the number of bytes that will
// precede the media. The tables in memory keep their old values, so a later build starts from
// unshifted offsets.
uint32_t PatchChunkOffsets(Context* c, BoxWriter* w, uint64_t add) {
  for (uint32_t i = 0; i < c->track_count; ++i) {
    const Track& t = c->tracks[i];
    const uint32_t at = t.t.co64_position;
    if (at == UINT32_MAX) continue;  // not in this moov
    if (at < 4 || at > w->length) return MP4MUX_E_INTERNAL;
    // The entry count sits in the four bytes just before the first offset. Dividing the remaining
    // length by 8 bounds it without a multiplication that could overflow.
    const uint32_t count = Be32(w->buffer + at - 4);
    if (count > (w->length - at) / 8) return MP4MUX_E_INTERNAL;
    uint8_t* e = w->buffer + at;
    for (uint32_t k = 0; k < count; ++k, e += 8) {
      const uint64_t v = static_cast<uint64_t>(Be32(e)) << 32 | Be32(e + 4);
      PutBe64(e, v + add);
    }
  }
  return MP4MUX_OK;
}

// Writes 8 bytes, or 16 when the box size no longer fits 32 bits: size 1 announces a 64-bit size
// after the type. MP4MUX_BuildIndex uses the same limit to reserve room, so the two tests must
// agree.
void MdatHeader(uint64_t media_bytes, BoxWriter* w) {
  if (media_bytes + 8 <= 0xFFFFFFFFu) {
    w->U32(static_cast<uint32_t>(media_bytes + 8));
    w->U32(FourCc("mdat"));
  } else {
    w->U32(1);
    w->U32(FourCc("mdat"));
    w->U64(media_bytes + 16);
  }
}

}  // namespace

Track* get_trak(Context* c, uint32_t handler) {
  for (uint32_t i = 0; i < c->track_count; ++i) {
    if (c->tracks[i].handler == handler) return &c->tracks[i];
  }
  mp4mux_log("get trak failed type[%x]", handler);
  return nullptr;
}

// Returns the context to the state before its first frame while keeping tracks, sample
// descriptions and pool, so another file can follow with the same handle.
void reset(Context* c) {
  c->media_bytes = 0;
  c->ftyp_written = 0;
  c->first_media_known = 0;
  c->first_media_position = 0;
  c->last_stts_added = 0;
  c->ctts_state = 0;
  for (uint32_t i = 0; i < c->track_count; ++i) {
    Track& t = c->tracks[i];
    reset_track_tables(&t);
    if (Fragmented(c)) t.t.stsc_count = 0;
    // A new file starts its durations afresh.
    t.t.tkhd_duration = t.t.mdhd_duration = 0;
  }
}

}  // namespace qv::mp4mux

using namespace qv::mp4mux;

extern "C" {

void mp4mux_log(const char* format, ...) {
  // The hook receives a va_list, so it must format with the v-variants of printf.
  MP4MUX_LOG_HOOK hook = g_log_hook;
  if (hook == nullptr) return;
  va_list args;
  va_start(args, format);
  hook(format, args);
  va_end(args);
}

void mp4mux_set_log_hook(MP4MUX_LOG_HOOK hook) { g_log_hook = hook; }

uint32_t MP4MUX_GetMemSize(MP4MUX_PARAM* param) {
  if (param == nullptr) {
    mp4mux_log("[%s][%d] arg err", __func__, __LINE__);
    return MP4MUX_E_ARGUMENT;
  }
  param->memory_size = sizeof(Context);
  return MP4MUX_OK;
}

uint32_t MP4MUX_Create(MP4MUX_PARAM* param, void** handle) {
  // The block must be aligned for Context as well as large enough, since the object is constructed
  // directly in it.
  if (param == nullptr || handle == nullptr || param->memory == nullptr ||
      param->memory_size < sizeof(Context) ||
      reinterpret_cast<uintptr_t>(param->memory) % alignof(Context) != 0) {
    mp4mux_log("[%s][%d] arg err", __func__, __LINE__);
    return MP4MUX_E_ARGUMENT;
  }
  if (param->mode > MP4MUX_MODE_SEGMENTED) return MP4MUX_E_UNSUPPORTED;
  memset(param->memory, 0, param->memory_size);
  Context* c = new (param->memory) Context();
  c->mode = param->mode;
  c->media = param->media;
  c->timescale = 1000;
  // Both failures in this block return before anything is allocated and before *handle is set, so
  // there is nothing to release.
  if (param->preindex_size != 0) {
    if (param->preindex_size < MP4MUX_PREINDEX_MIN || param->preindex_size > MP4MUX_PREINDEX_MAX) {
      return MP4MUX_E_PREINDEX;
    }
    c->preindex_size = param->preindex_size;
    c->index_estimate = 1800;
    memcpy(&c->user_word, param->user_word, 4);
  }
  if (!pool_create(&c->pool_head, &c->pool_current)) {
    mp4mux_log("[%s][%d] something failed", __func__, __LINE__);
    return MP4MUX_E_MEMORY;
  }
  *handle = c;
  // The handle is already set when this fails. It then refers to a context without a pool, which
  // the other entry points reject or, in MP4MUX_Detroy, accept without freeing anything again.
  if (const uint32_t r = Initialise(c); r != MP4MUX_OK) {
    mp4mux_log("[%s][%d] something failed", __func__, __LINE__);
    de_initialize(c);
    c->track_count = 0;
    return r;
  }
  return MP4MUX_OK;
}

// Reads two words from para. The second matters to MP4MUX_Process: with 0, a flush request closes
// the fragment.
uint32_t MP4MUX_SetFMP4Para(void* handle, const uint32_t* para) {
  if (handle == nullptr || para == nullptr) return MP4MUX_E_ARGUMENT;
  Context* c = Ctx(handle);
  c->segment_index_flag = para[0];
  c->fragment_rule = para[1];
  return MP4MUX_OK;
}

uint32_t MP4MUX_Process(void* handle, MP4MUX_PROCESS_PARAM* p) {
  if (handle == nullptr || p == nullptr) {
    mp4mux_log("[%s][%d] arg err", __func__, __LINE__);
    return MP4MUX_E_ARGUMENT;
  }
  Context* c = Ctx(handle);
  p->output_length = 0;
  if (c->pool_head == nullptr) return MP4MUX_E_ARGUMENT;  // a creation that failed
  if (p->frame_type > MP4MUX_FRAME_SUBTITLE) return MP4MUX_E_UNSUPPORTED;
  if (p->output == nullptr) return MP4MUX_E_ARGUMENT;
  if (Fragmented(c)) {
    if (p->segment == nullptr) return MP4MUX_E_ARGUMENT;
    if (p->segment->flush != 0 && c->fragment_rule == 0) {
      // The frame closes the fragment and is not written.
      return dash_close_fragment(c, p->segment, true, p->time_stamp);
    }
  }
  Track* t = TrackOfFrame(c, p->frame_type);
  if (t != nullptr && Fragmented(c) && t->handler == kVide) {
    // This runs before Save, so the undo starts from the state after the boundary and does not
    // reopen a fragment closed here.
    if (const uint32_t r = dash_video_boundary(c, p); r != MP4MUX_OK) return r;
  }
  Undo undo;
  if (t != nullptr) Save(c, t, &undo);
  if (c->mode == MP4MUX_MODE_PLAIN && c->ftyp_written == 0) {
    if (p->output_capacity < 28) return MP4MUX_E_MEMORY;
    BoxWriter w{p->output, p->output_capacity, 0, false};
    write_ftyp(&w);
    p->output_length = 28;
    // The 28 bytes count as media bytes because in this mode they precede the frames in the same
    // output.
    c->media_bytes += 28;
    c->ftyp_written = 1;
  }
  // The reserved block is not added to media_bytes; MP4MUX_BuildIndex adds its size to the chunk
  // offsets instead.
  if (HasPreindex(c) && c->zero_block_written == 0) {
    if (p->output_capacity < c->preindex_size) return MP4MUX_E_MEMORY;
    memset(p->output, 0, c->preindex_size);
    p->output_length = c->preindex_size;
    c->zero_block_written = 1;
  }
  // The frame itself is dropped, but a file type box or zero block written above stays in the
  // output.
  if (t == nullptr) return MP4MUX_OK;
  uint32_t r = process_frame(c, t, p);
  // Refuses the frame while the index should still fit. With 4096 bytes reserved, an estimate of
  // 4048 passes and 4049 is undone.
  if (r == MP4MUX_OK && HasPreindex(c) &&
      static_cast<uint64_t>(c->index_estimate) + 48 > c->preindex_size) {
    r = MP4MUX_E_PREINDEX_FULL;
  }
  if (r != MP4MUX_OK) Restore(c, &undo, p);
  return r;
}

uint32_t MP4MUX_BuildIndex(void* handle, MP4_INDEX_BUF* index) {
  if (handle == nullptr || index == nullptr) {
    mp4mux_log("[%s][%d] arg err", __func__, __LINE__);
    return MP4MUX_E_ARGUMENT;
  }
  Context* c = Ctx(handle);
  index->length = 0;
  if (c->pool_head == nullptr || (index->buffer == nullptr && index->capacity != 0)) {
    return MP4MUX_E_ARGUMENT;
  }
  // UINT32_MAX means no chunk table was written. Clearing all positions first keeps those of an
  // earlier build from being patched.
  for (uint32_t i = 0; i < c->track_count; ++i) c->tracks[i].t.co64_position = UINT32_MAX;
  BoxWriter w{index->buffer, index->buffer == nullptr ? 0 : index->capacity, 0, false};
  // Plain mode sent this box with its first frame, so the index there is the movie box alone.
  if (c->mode != MP4MUX_MODE_PLAIN) write_ftyp(&w);
  if (const uint32_t r = build_moov_box(c, &w, index); r != MP4MUX_OK) return r;
  const bool preindex = HasPreindex(c);
  if (preindex) {
    const uint32_t skip = w.Begin(FourCc("skip"));
    const uint32_t udta = w.Begin(FourCc("udta"));
    for (int i = 0; i < 3; ++i) w.U32(c->user_word);
    // Length stops advancing once a write fails, so it must not be used as the content size after
    // an overflow.
    if (w.overflow) return MP4MUX_E_MEMORY;
    const uint32_t content = w.length;
    const uint32_t header = c->media_bytes + 8 > 0xFFFFFFFFu ? 16 : 8;
    if (c->preindex_size < static_cast<uint64_t>(content) + header) {
      mp4mux_log("[%s][%d] something failed", __func__, __LINE__);
      return MP4MUX_E_PREINDEX;
    }
    // Content, padding and mdat header together fill the reserved area exactly: 4096 bytes with
    // 1000 of content and an 8-byte header leave 3088 of padding. The padding lies inside both
    // open boxes, so their sizes cover it.
    const uint32_t padding = c->preindex_size - content - header;
    w.Zeros(padding);
    w.End(udta);
    w.End(skip);
    c->preindex_content = content;
    c->preindex_padding = padding;
    c->preindex_mdat_header = header;
  }
  if (c->mode == MP4MUX_MODE_INDEX_FIRST) {
    MdatHeader(c->media_bytes, &w);
    if (w.overflow) return MP4MUX_E_MEMORY;
    // Without a reserved area, w.length already includes the mdat header just written, so offsets
    // land on the first media byte behind it.
    const uint64_t add = preindex ? c->preindex_size : w.length;
    if (const uint32_t r = PatchChunkOffsets(c, &w, add); r != MP4MUX_OK) return r;
  }
  if (w.overflow) return MP4MUX_E_MEMORY;
  // Returns before the reset below, so frames can go on and the index can be built again. The
  // reported length leaves out padding and mdat header, which have their own fields.
  if (preindex) {
    index->length = c->preindex_content;
    index->padding_length = static_cast<int32_t>(c->preindex_padding);
    index->mdat_header_length = static_cast<int32_t>(c->preindex_mdat_header);
    return MP4MUX_OK;
  }
  index->length = w.length;
  if (c->mode <= MP4MUX_MODE_INDEX_FIRST) reset(c);
  return MP4MUX_OK;
}

uint32_t MP4MUX_BuildSegmentIndex(void* handle, DASH_INDEX_BUF* segment) {
  if (handle == nullptr || segment == nullptr) {
    mp4mux_log("[%s][%d] arg err", __func__, __LINE__);
    return MP4MUX_E_ARGUMENT;
  }
  Context* c = Ctx(handle);
  segment->length = 0;
  if (!Fragmented(c)) return MP4MUX_OK;
  if (c->pool_head == nullptr) return MP4MUX_E_ARGUMENT;
  if (get_traf(c, kVide) == nullptr) return MP4MUX_E_INTERNAL;
  bool any = false;
  for (uint32_t i = 0; i < c->fragment_track_count; ++i) any |= c->fragments[i].sample_count != 0;
  if (!any) return MP4MUX_OK;  // nothing since the last fragment
  // The state below moves on after a successful close; on failure the sequence number and pending
  // flag are left as they were.
  if (const uint32_t r = dash_close_fragment(c, segment, false, 0); r != MP4MUX_OK) return r;
  c->segment_index_built = 1;
  c->fragment_pending = 0;
  ++c->sequence;
  return MP4MUX_OK;
}

// Frees the heap memory but not the block, which belongs to the caller. A second call finds no
// pool and just clears the track count.
uint32_t MP4MUX_Detroy(void* handle) {
  if (handle == nullptr) return MP4MUX_E_ARGUMENT;
  Context* c = Ctx(handle);
  if (c->pool_head != nullptr) {
    reset(c);
    de_initialize(c);
  }
  c->track_count = 0;
  return MP4MUX_OK;
}

}  // extern "C"
