// The MP4 writer's file type box and movie box: mvhd, one trak per track
// with its media, handler, data-reference and sample-table boxes, and in the
// fragmented modes the movie-extends box.
#include "mp4mux_context.h"

namespace qv::mp4mux {

namespace {

// Writes the file type box and the movie box as nested big-endian boxes. build_moov_box completes
// the time table when due, then writes the movie header, one trak per track worth listing and, in
// the fragmented modes, the movie-extends box. Begin leaves a size of zero that End fills in once
// the contents are known, so each pair must enclose its children. Overflow sticks in the writer,
// which lets a long run of fields be checked once at the end.
const uint32_t kMatrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};

void Matrix(BoxWriter* w) {
  for (uint32_t v : kMatrix) w->U32(v);
}

bool Fragmented(const Context* c) { return c->mode >= MP4MUX_MODE_FRAGMENTED; }

// Keeps private, subtitle and audio tracks that have no duration out of an unfragmented file.
// Fragmented files list all tracks, as their samples arrive later.
bool TrackWritten(const Context* c, const Track& t) {
  return t.handler == kVide || Fragmented(c) || t.t.tkhd_duration != 0;
}

// Takes the longest video or audio track in seconds, each by its own timescale, and stores it in
// milliseconds: 96000 units at 48000 give 2000.
void BuildMvhd(Context* c, BoxWriter* w) {
  float longest = 0;
  uint32_t highest_id = 0;
  for (uint32_t i = 0; i < c->track_count; ++i) {
    const Track& t = c->tracks[i];
    if (TrackWritten(c, t) && t.track_id > highest_id) highest_id = t.track_id;
    if (t.handler != kVide && t.handler != kSoun) continue;
    const float seconds = static_cast<float>(static_cast<double>(t.t.mdhd_duration) / t.timescale);
    if (seconds > longest) longest = seconds;
  }
  c->duration = static_cast<uint32_t>(longest * 1000.0f);
  // Skipped tracks leave gaps in the ids, so the next id follows the highest one written: with ids
  // 1 and 3 it is 4.
  c->next_track_id = Fragmented(c) ? c->track_count + 1 : highest_id + 1;
  const uint32_t at = w->Begin(FourCc("mvhd"));
  w->FullBox(0);
  w->U32(c->creation_time);
  w->U32(c->modification_time);
  w->U32(c->timescale);
  w->U32(c->duration);
  w->U32(0x10000);    // rate 1.0
  w->U32(0x1000000);  // volume 1.0, reserved
  w->Zeros(8);
  Matrix(w);
  w->Zeros(24);
  w->U32(c->next_track_id);
  w->End(at);
}

uint32_t BuildTrak(Context* c, Track* t, BoxWriter* w) {
  const uint32_t trak = w->Begin(FourCc("trak"));
  uint32_t at = w->Begin(FourCc("tkhd"));
  w->FullBox(7);  // enabled, in movie, in preview
  w->U32(0);
  w->U32(0);
  w->U32(t->track_id);
  w->Zeros(4);
  // Track header time uses the movie timescale of 1000, while mdhd below keeps media units. The
  // product needs 64 bits: 4800000 units at 48000 pass 32 bits before dividing to 100000 ms.
  w->U32(static_cast<uint32_t>(static_cast<uint64_t>(t->t.tkhd_duration) * 1000 / t->timescale));
  w->Zeros(12);
  w->U32(t->handler == kSoun ? 0x1000000 : 0);
  Matrix(w);
  w->U32(t->tkhd_width);
  w->U32(t->tkhd_height);
  w->End(at);

  const uint32_t mdia = w->Begin(FourCc("mdia"));
  at = w->Begin(FourCc("mdhd"));
  w->FullBox(0);
  w->U32(0);
  w->U32(0);
  w->U32(t->timescale);
  w->U32(t->t.mdhd_duration);
  w->U32(0);  // language 0, pre-defined 0
  w->End(at);
  at = w->Begin(FourCc("hdlr"));
  w->FullBox(0);
  w->U32(0);
  w->U32(t->handler);
  w->Zeros(24);
  w->End(at);

  const uint32_t minf = w->Begin(FourCc("minf"));
  if (t->handler == kVide) {
    at = w->Begin(FourCc("vmhd"));
    w->FullBox(1);
    w->Zeros(8);
    w->End(at);
  } else if (t->handler == kSoun) {
    at = w->Begin(FourCc("smhd"));
    w->FullBox(0);
    w->U32(0);
    w->End(at);
  }
  const uint32_t dinf = w->Begin(FourCc("dinf"));
  at = w->Begin(FourCc("dref"));
  w->FullBox(0);
  w->U32(1);
  // The single entry is written by hand: size, type and flags make 12 bytes.
  w->U32(12);
  w->U32(t->handler == kVide || t->handler == kSoun ? FourCc("url ") : FourCc("alis"));
  w->FullBox(1);  // the media is in this file
  w->End(at);
  w->End(dinf);
  const uint32_t stbl = w->Begin(FourCc("stbl"));
  // An early return leaves the enclosing boxes with size zero, so the buffer is unusable after an
  // error.
  if (const uint32_t r = build_stbl_tables(c, t, w); r != MP4MUX_OK) return r;
  w->End(stbl);
  w->End(minf);
  w->End(mdia);
  w->End(trak);
  return w->overflow ? MP4MUX_E_MEMORY : MP4MUX_OK;
}

}  // namespace

// Seven words make 28 bytes; MP4MUX_Process relies on that number for its room check and byte
// count.
void write_ftyp(BoxWriter* w) {
  w->U32(28);
  w->U32(FourCc("ftyp"));
  w->U32(FourCc("mp42"));
  w->U32(0);
  w->U32(FourCc("mp42"));
  w->U32(FourCc("isom"));
  w->U32(FourCc("ZQMI"));
}

uint32_t build_moov_box(Context* c, BoxWriter* w, const MP4_INDEX_BUF* index) {
  // The last sample has no successor to give its duration, so its entry is added once, before the
  // tables are written. With a reserved area this waits for end_of_stream, because earlier builds
  // may be followed by more frames.
  if (!Fragmented(c) && c->last_stts_added == 0 && (!HasPreindex(c) || index->end_of_stream != 0)) {
    if (const uint32_t r = add_last_stts_entry(c); r != MP4MUX_OK) return r;
  }
  const uint32_t moov = w->Begin(FourCc("moov"));
  BuildMvhd(c, w);
  for (uint32_t i = 0; i < c->track_count; ++i) {
    Track& t = c->tracks[i];
    if (!TrackWritten(c, t)) continue;
    if (const uint32_t r = BuildTrak(c, &t, w); r != MP4MUX_OK) return r;
  }
  if (Fragmented(c)) {
    if (const uint32_t r = build_dash_mvex_box(c, w); r != MP4MUX_OK) return r;
  }
  w->End(moov);
  return w->overflow ? MP4MUX_E_MEMORY : MP4MUX_OK;
}

}  // namespace qv::mp4mux
