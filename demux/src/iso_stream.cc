// MP4 parser core, stream mode: the bytes of an MP4 file or a fragmented MP4
// stream arrive in blocks; `moov` is collected and walked, then samples are
// handed out as their bytes come, from the listed tables of a plain file or
// from each `moof` and its `mdat`.
//
// Every input byte's stream offset is known (the caller feeds the stream
// from offset 0, or from the offset a seek returned), so gaps between
// samples are passed over and `trun`/`tfhd` data offsets are honoured.
#include <string.h>

#include "byte_order.h"
#include "iso_demux_core.h"

namespace qv::demux::iso {
namespace {

constexpr uint32_t kMoovType = Fourcc("moov");
constexpr uint32_t kMdatType = Fourcc("mdat");
constexpr uint32_t kMoofType = Fourcc("moof");

uint32_t Available(const Instance* s) { return s->in_length - s->in_pos; }
uint64_t Here(const Instance* s) { return s->stream_offset + s->in_pos; }

// Moves to the next 8-byte window whose last four bytes are `type`; what
// lies in front is passed over unread.
uint32_t FindBox(Instance* s, uint32_t type) {
  const uint8_t* in = s->in;
  for (uint32_t i = s->in_pos; s->in_length - i >= 8; ++i) {
    if (Get32(in + i + 4) == type) {
      s->in_pos = i;
      return ISO_DEMUX_OK;
    }
  }
  if (Available(s) >= 8) s->in_pos = s->in_length - 7;
  return ISO_DEMUX_NEED_DATA;
}

// Copies the rest of the box being collected into the box buffer.
bool Collect(Instance* s) {
  const uint64_t missing = s->box_size - s->collected;
  const uint32_t n = missing < Available(s) ? static_cast<uint32_t>(missing) : Available(s);
  memcpy(s->box + s->collected, s->in + s->in_pos, n);
  s->collected += n;
  s->in_pos += n;
  return s->collected == s->box_size;
}

// A box that cannot be held is passed over whole.
uint32_t RefuseBox(Instance* s) {
  s->skip = s->box_size;
  return ISO_DEMUX_E_MALFORMED;
}

// Finds the next box of `type` and starts collecting it; one too large for
// the box buffer (or shorter than its own header) is refused.
uint32_t OpenBox(Instance* s, uint32_t type) {
  const uint32_t r = FindBox(s, type);
  if (r != ISO_DEMUX_OK) return r;
  s->box_size = Get32(s->in + s->in_pos);
  s->collected = 0;
  if (s->box_size < 8 || s->box_size > kStreamBoxBuffer) {
    if (s->box_size < 8) s->box_size = 8;
    return RefuseBox(s);
  }
  return ISO_DEMUX_OK;
}

// Whether the top-level boxes seen so far put an `mdat` before the `moov`
// (the file layout without faststart): a stream cannot go back to its
// samples. The walk goes on across calls from where the headers ran out.
bool MediaBeforeIndex(Instance* s) {
  while (s->top_next != UINT64_MAX && s->top_next >= s->stream_offset) {
    const uint64_t at = s->top_next - s->stream_offset;
    if (at > s->in_length || s->in_length - at < 8) return false;
    const uint8_t* h = s->in + at;
    uint64_t size = Get32(h);
    const uint32_t type = Get32(h + 4);
    if (type == kMdatType) return true;
    if (size == 1) {
      if (s->in_length - at < 16) return false;
      size = uint64_t{Get32(h + 8)} << 32 | Get32(h + 12);
    }
    if (type == kMoovType || size < 8) {
      s->top_next = UINT64_MAX;  // the index leads, or the walk is lost: no verdict
      return false;
    }
    s->top_next += size;
  }
  return false;
}

uint32_t Start(Instance* s) {
  if (s->index_last) {
    s->in_pos = s->in_length;
    return ISO_DEMUX_NEED_DATA;
  }
  for (;;) {
    if (!s->moov_found && MediaBeforeIndex(s)) {
      // Refused once, by name; what follows is passed over.
      s->index_last = 1;
      s->in_pos = s->in_length;
      return ISO_DEMUX_E_UNSUPPORTED;
    }
    if (!s->moov_found) {
      const uint32_t r = OpenBox(s, kMoovType);
      if (r != ISO_DEMUX_OK) return r;
      s->moov_found = 1;
    }
    if (!Collect(s)) return ISO_DEMUX_NEED_DATA;
    s->moov_collected = 1;
    s->collected = 0;
    uint32_t r = ReadMoov(s, s->box + 8, s->box_size - 8);
    if (r == ISO_DEMUX_OK) r = ComputeDurations(s);
    if (r == ISO_DEMUX_OK) BoundSamples(s);
    if (r != ISO_DEMUX_OK) {
      s->moov_found = s->moov_collected = 0;
      return r;
    }
    s->started = 1;
    if (!s->samples_listed) {
      // The box buffer is taken by each `moof` from now on.
      for (Track& k : s->tracks) k.stts = k.ctts = k.stss = k.stsc = k.stco = k.stsz = Table{};
    }
    return ISO_DEMUX_OK;
  }
}

// Moves the sample to the front of the frame buffer in decodable form.
uint32_t Restore(Instance* s, uint32_t t, const uint8_t* sample, uint32_t size, bool key,
                 NalMode mode, uint8_t** data, uint32_t* length) {
  Track& k = s->tracks[t];
  switch (k.codec) {
    case ISO_CODEC_G711A:
    case ISO_CODEC_G711U:
    case ISO_CODEC_MP3:
      *data = const_cast<uint8_t*>(sample);
      *length = size;
      return ISO_DEMUX_OK;
    case ISO_CODEC_AAC: {
      if (k.mp4a_kind != 1) return ISO_DEMUX_E_ARGUMENT;
      if (static_cast<uint64_t>(size) + 7 > kStreamFrameBuffer || size + 7 > 0x1FFF) {
        return ISO_DEMUX_E_MALFORMED;
      }
      uint8_t* out = s->frame + (sample - s->frame) - 7;
      if (sample < s->frame + 7 || sample >= s->frame + kStreamFrameBuffer) {
        out = s->frame;
        memmove(out + 7, sample, size);
      }
      BuildAdts(out, k.aac_index, k.channels, size + 7);
      *data = out;
      *length = size + 7;
      return ISO_DEMUX_OK;
    }
    case ISO_CODEC_H264:
    case ISO_CODEC_H265: {
      NalPlan plan;
      uint32_t r = PlanNals(sample, size, k.codec, mode, key, k.params_length, &plan);
      if (r != ISO_DEMUX_OK) return r;
      const uint64_t src_at = static_cast<uint64_t>(sample - s->frame);
      if (plan.output > kStreamFrameBuffer || plan.peak > src_at) return ISO_DEMUX_E_ARGUMENT;
      WriteNals(s->frame, sample, size, k.codec, mode, key, k.params, k.params_length);
      *data = s->frame;
      *length = static_cast<uint32_t>(plan.output);
      return ISO_DEMUX_OK;
    }
    case ISO_CODEC_MP4V:
      return ISO_DEMUX_E_UNSUPPORTED;
    case ISO_CODEC_PRIVATE:
      s->private_type = size >= 2 ? Get16(sample) : 0;
      *data = const_cast<uint8_t*>(sample);
      *length = size;
      return ISO_DEMUX_OK;
    case ISO_CODEC_TEXT:
      if (size < 2) return ISO_DEMUX_E_MALFORMED;
      *data = const_cast<uint8_t*>(sample) + 2;
      *length = size - 2;
      return ISO_DEMUX_OK;
    default:
      return ISO_DEMUX_E_UNSUPPORTED;
  }
}

void Deliver(Instance* s, _ISO_DEMUX_PROCESS_* io, uint32_t t, uint8_t* data, uint32_t length,
             uint32_t time_stamp, uint64_t offset) {
  FillOutput(s);
  s->output.codec = s->tracks[t].codec;
  s->output.time_stamp = time_stamp;
  s->output.data = data;
  s->output.length = length;
  s->output.file_offset = offset;
  io->output = &s->output;
}

// --- plain files -----------------------------------------------------------

uint32_t Fragmented(Instance* s, _ISO_DEMUX_PROCESS_* io);
void EnterFragments(Instance* s);

// The listed sample that comes first in the file.
uint32_t LocateNext(Instance* s) {
  for (;;) {
    int best = -1;
    Located best_at{};
    for (int kind = kVideo; kind <= kHint; ++kind) {
      const int t = s->index[kind];
      if (t < 0 || s->tracks[t].handler == 0 || s->tracks[t].listed_done) continue;
      Located at;
      const uint32_t r = LocateSample(s, t, s->next[kind], &at);
      if (r == kNoSample || r == kTablesEnd) {
        Track& k = s->tracks[t];
        if (s->fragmented) {
          k.listed_done = 1;  // the track goes on in the fragments
        } else {
          k.handler = 0;
          if (kind != kVideo) s->index[kind] = -1;
        }
        // The samples the tables cannot place are refused together.
        const bool missing = r == kTablesEnd || k.samples_missing;
        k.samples_missing = 0;
        if (missing) return ISO_DEMUX_E_MALFORMED;
        continue;
      }
      if (r != ISO_DEMUX_OK) {
        ++s->next[kind];
        return r;
      }
      if (best < 0 || at.offset < best_at.offset) best = kind, best_at = at;
    }
    if (best < 0) return ISO_DEMUX_E_END;
    const uint32_t t = static_cast<uint32_t>(s->index[best]);
    const uint32_t n = s->next[best]++;
    uint32_t ms = 0;
    uint32_t r = SampleTime(s, t, n, &ms);
    if (r == ISO_DEMUX_OK) {
      s->description_index[best] = best_at.description_index;
      r = ExamineEntry(s, t, best_at.description_index, best_at.size);
    }
    if (r != ISO_DEMUX_OK) return r;
    if (best_at.size > kStreamFrameBuffer) return ISO_DEMUX_E_MALFORMED;  // passed over by offset
    s->current = best_at;
    s->current_track = t;
    s->current_time = ms;
    s->current_key = best == kVideo && IsKeySample(s, t, n);
    s->frame_fill = 0;
    s->located = 1;
    return ISO_DEMUX_OK;
  }
}

uint32_t Listed(Instance* s, _ISO_DEMUX_PROCESS_* io) {
  if (!s->mdat_passed) {
    const uint32_t r = FindBox(s, kMdatType);
    if (r != ISO_DEMUX_OK) return r;
    const uint8_t* h = s->in + s->in_pos;
    const uint32_t header = Get32(h) == 1 ? 16 : 8;
    if (Available(s) < header) return ISO_DEMUX_NEED_DATA;
    const uint64_t size = header == 16 ? uint64_t{Get32(h + 8)} << 32 | Get32(h + 12) : Get32(h);
    // Size 0 (or one that cannot be) runs to the end of the stream.
    s->mdat_end = size >= header && size <= UINT64_MAX - Here(s) ? Here(s) + size : UINT64_MAX;
    s->in_pos += header;
    s->mdat_passed = 1;
  }
  for (;;) {
    if (!s->located) {
      const uint32_t r = LocateNext(s);
      // A `moov` that announces fragments: theirs follow its own samples.
      if (r == ISO_DEMUX_E_END && s->fragmented && s->mdat_end != UINT64_MAX) {
        EnterFragments(s);
        return Fragmented(s, io);
      }
      // Behind the last sample nothing is read again: the bytes are taken,
      // not handed back, so a caller that keeps feeding holds no more than
      // one block.
      if (r == ISO_DEMUX_E_END) s->in_pos = s->in_length;
      if (r != ISO_DEMUX_OK) return r;
    }
    const uint64_t want = s->current.offset + s->frame_fill;
    if (Here(s) > want) {
      // The sample's bytes went by before it could be taken.
      s->located = 0;
      return ISO_DEMUX_E_MALFORMED;
    }
    const uint64_t gap = want - Here(s);
    if (gap > 0) {
      const uint32_t n = gap < Available(s) ? static_cast<uint32_t>(gap) : Available(s);
      s->in_pos += n;
      if (n < gap) return ISO_DEMUX_NEED_DATA;
    }
    const uint32_t size = s->current.size;
    uint8_t* tail = s->frame + kStreamFrameBuffer - size;
    const uint32_t missing = size - s->frame_fill;
    const uint32_t n = missing < Available(s) ? missing : Available(s);
    memcpy(tail + s->frame_fill, s->in + s->in_pos, n);
    s->frame_fill += n;
    s->in_pos += n;
    if (s->frame_fill < size) return ISO_DEMUX_NEED_DATA;
    // A sample that cannot be restored is passed over, not tried again.
    s->located = 0;
    uint8_t* data;
    uint32_t length;
    const uint32_t r = Restore(s, s->current_track, tail, size, s->current_key != 0,
                               NalMode::kStream, &data, &length);
    if (r != ISO_DEMUX_OK) return r;
    Deliver(s, io, s->current_track, data, length, s->current_time, s->current.offset);
    return ISO_DEMUX_OK;
  }
}

// --- fragments -------------------------------------------------------------

void ResetFragment(Instance* s) {
  s->moof_found = s->moof_collected = s->moof_read = s->mdat_found = s->frag_data_ready = 0;
  s->moof_refused = 0;
  s->frag_data_size = s->frag_collected = 0;
  s->trun_count = 0;
  s->collected = 0;
  for (Track& k : s->tracks) k.frag_trun = k.frag_in_trun = k.frag_left = 0;
  ++s->fragment_count;
}

// The decode ticks of the samples a track's `moov` tables list: where its
// first fragment starts.
uint64_t ListedTicks(const Track& k) {
  uint64_t ticks = 0, samples = 0;
  const Table& st = k.stts;
  if (!st.present) return 0;
  for (uint32_t r = 0; r < st.count && samples < k.sample_count; ++r) {
    uint64_t count = Get32(st.p + 8ull * r);
    if (count > k.sample_count - samples) count = k.sample_count - samples;
    ticks += count * Get32(st.p + 8ull * r + 4);
    samples += count;
  }
  return ticks;
}

// The samples the `moov` lists are handed out: the rest of their `mdat` is
// passed over and the fragments behind it are read, each track's times
// running on from its listed samples. Each `moof` takes the `moov`'s place
// in the box buffer from now on.
void EnterFragments(Instance* s) {
  for (Track& k : s->tracks) k.frag_ticks = k.handler != 0 ? ListedTicks(k) : 0;
  for (Track& k : s->tracks) k.stts = k.ctts = k.stss = k.stsc = k.stco = k.stsz = Table{};
  s->in_fragments = 1;
  ResetFragment(s);
  s->skip = s->mdat_end > Here(s) ? s->mdat_end - Here(s) : 0;
}

// Sets each track's cursor on its first `trun` and bounds the data by the
// `mdat` payload (`payload` bytes; the fragment buffer where the box runs to
// the end). Samples that lie outside it (a damaged count, offset or size)
// are refused; so is payload no run describes (a count cut short): either
// is reported, and the samples that fit are handed out.
uint32_t PlanFragment(Instance* s, uint64_t payload) {
  const uint64_t limit = payload < kFragmentBuffer ? payload : kFragmentBuffer;
  uint64_t end = 0, described = 0;
  bool refused = false;
  for (Track& k : s->tracks) k.frag_trun = kMaxTruns, k.frag_left = 0;
  for (uint32_t i = 0; i < s->trun_count; ++i) {
    TrunRecord& tr = s->truns[i];
    if (tr.data_start < s->frag_data_start || tr.data_start - s->frag_data_start > limit) {
      refused = refused || tr.count != 0;
      tr.count = 0;
      continue;
    }
    // The samples that fit, in order: past the first that does not, the
    // offsets of the rest are unknown.
    const uint64_t at = tr.data_start - s->frag_data_start;
    uint64_t fill = 0;
    uint32_t fit = 0;
    if (!(tr.flags & 0x200)) {
      const uint64_t room = tr.default_size != 0 ? (limit - at) / tr.default_size : tr.count;
      fit = room < tr.count ? static_cast<uint32_t>(room) : tr.count;
      fill = static_cast<uint64_t>(fit) * tr.default_size;
    } else {
      for (; fit < tr.count; ++fit) {
        const uint32_t size = EntryWord(tr, fit, 0x200);
        if (size > limit - at - fill) break;
        fill += size;
      }
    }
    if (fit < tr.count) refused = true;
    tr.count = fit;
    described += fill;
    if (at + fill > end) end = at + fill;
    Track& k = s->tracks[tr.track];
    if (k.frag_trun == kMaxTruns) {
      k.frag_trun = i;
      k.frag_in_trun = 0;
      k.frag_next_offset = tr.data_start;
    }
    k.frag_left += tr.count;
  }
  s->frag_data_size = end;
  // Payload a refused run described is already reported.
  if (payload != UINT64_MAX && described < payload && !s->moof_refused) refused = true;
  return refused ? ISO_DEMUX_E_MALFORMED : ISO_DEMUX_OK;
}

// The next sample of the fragment: the track whose time is lowest (video
// first on ties).
int NextFragmentTrack(Instance* s) {
  int best = -1;
  uint64_t best_ms = 0;
  for (int kind = kVideo; kind <= kHint; ++kind) {
    const int t = s->index[kind];
    if (t < 0) continue;
    const Track& k = s->tracks[t];
    if (k.frag_left == 0 || k.handler == 0) continue;
    const uint64_t ms = k.timescale != 0 ? k.frag_ticks * 1000 / k.timescale : 0;
    if (best < 0 || ms < best_ms) best = t, best_ms = ms;
  }
  return best;
}

uint32_t NextFragmentSample(Instance* s, _ISO_DEMUX_PROCESS_* io, bool* delivered) {
  *delivered = false;
  const int t = NextFragmentTrack(s);
  if (t < 0) return ISO_DEMUX_NEED_DATA;
  Track& k = s->tracks[t];
  // On to the next `trun` of this track that has samples left.
  while (k.frag_trun < s->trun_count) {
    const TrunRecord& tr = s->truns[k.frag_trun];
    if (tr.track == static_cast<uint32_t>(t) && k.frag_in_trun < tr.count) break;
    ++k.frag_trun;
    k.frag_in_trun = 0;
    if (k.frag_trun < s->trun_count) k.frag_next_offset = s->truns[k.frag_trun].data_start;
  }
  if (k.frag_trun >= s->trun_count) {
    k.frag_left = 0;
    return ISO_DEMUX_OK;
  }
  const TrunRecord& tr = s->truns[k.frag_trun];
  const uint32_t i = k.frag_in_trun++;
  --k.frag_left;
  const uint32_t size = SampleSizeOf(tr, i);
  const uint32_t duration = (tr.flags & 0x100) ? EntryWord(tr, i, 0x100) : tr.default_duration;
  const uint32_t flags =
      (tr.flags & 0x400) ? EntryWord(tr, i, 0x400) : (i == 0 ? tr.first_flags : tr.default_flags);
  const int64_t composition =
      (tr.flags & 0x800) ? static_cast<int32_t>(EntryWord(tr, i, 0x800)) : 0;
  const uint64_t offset = k.frag_next_offset;
  k.frag_next_offset += size;
  const uint64_t start = k.frag_ticks;
  k.frag_ticks += duration;
  // Composition times are the samples' own (start) times; without them the
  // handle takes each time as the end of its sample. Behind the samples a
  // `moov` lists, the fragments' run on as those do: end plus offset.
  const bool start_times = s->composition && !s->samples_listed;
  int64_t time = static_cast<int64_t>(start_times ? start : k.frag_ticks) + composition;
  if (time < 0) time = 0;
  const uint32_t ms = k.timescale != 0
                          ? static_cast<uint32_t>(static_cast<uint64_t>(time) * 1000 / k.timescale)
                          : 0;
  const uint64_t at = offset - s->frag_data_start;
  // Offsets come from the file's 64-bit bases: compared without sums that wrap.
  if (size > kStreamFrameBuffer || offset < s->frag_data_start || at > s->frag_data_size ||
      size > s->frag_data_size - at) {
    return ISO_DEMUX_E_MALFORMED;
  }
  uint32_t r = ExamineEntry(s, static_cast<uint32_t>(t), 0, size);
  if (r != ISO_DEMUX_OK) return r;
  uint8_t* tail = s->frame + kStreamFrameBuffer - size;
  memcpy(tail, s->fragment + at, size);
  const bool key = KindOf(k.handler) == kVideo && (flags & 0x10000) == 0;
  uint8_t* data;
  uint32_t length;
  r = Restore(s, static_cast<uint32_t>(t), tail, size, key, NalMode::kFragment, &data, &length);
  if (r != ISO_DEMUX_OK) return r;
  Deliver(s, io, static_cast<uint32_t>(t), data, length, ms, offset);
  *delivered = true;
  return ISO_DEMUX_OK;
}

uint32_t Fragmented(Instance* s, _ISO_DEMUX_PROCESS_* io) {
  for (;;) {
    if (s->skip != 0) {
      const uint32_t n = s->skip < Available(s) ? static_cast<uint32_t>(s->skip) : Available(s);
      s->in_pos += n;
      s->skip -= n;
      if (s->skip != 0) return ISO_DEMUX_NEED_DATA;
    }
    if (!s->moof_read) {
      if (!s->moof_found) {
        const uint32_t r = OpenBox(s, kMoofType);
        if (r != ISO_DEMUX_OK) return r;
        s->moof_offset = Here(s);
        s->moof_found = 1;
      }
      if (!Collect(s)) return ISO_DEMUX_NEED_DATA;
      s->moof_collected = 1;
      s->moof_read = 1;
      // Whatever was refused inside is left out (and reported once); the
      // rest is handed out.
      const uint32_t refused = ReadMoof(s, s->box + 8, s->box_size - 8);
      if (refused != ISO_DEMUX_OK) {
        s->moof_refused = 1;
        return refused;
      }
    }
    if (!s->mdat_found) {
      const uint32_t r = FindBox(s, kMdatType);
      if (r != ISO_DEMUX_OK) return r;
      const uint32_t header = Get32(s->in + s->in_pos) == 1 ? 16 : 8;
      if (Available(s) < header) return ISO_DEMUX_NEED_DATA;
      const uint8_t* h = s->in + s->in_pos;
      const uint64_t box = header == 16 ? uint64_t{Get32(h + 8)} << 32 | Get32(h + 12) : Get32(h);
      s->in_pos += header;
      s->frag_data_start = Here(s);
      s->mdat_found = 1;
      // Size 0 runs to the end of the file; one shorter than its header is
      // taken as such too.
      const uint64_t payload = box >= header ? box - header : UINT64_MAX;
      // What the runs cannot place is reported once; the rest follows.
      if (PlanFragment(s, payload) != ISO_DEMUX_OK) return ISO_DEMUX_E_MALFORMED;
    }
    if (!s->frag_data_ready) {
      const uint64_t missing = s->frag_data_size - s->frag_collected;
      const uint32_t n = missing < Available(s) ? static_cast<uint32_t>(missing) : Available(s);
      memcpy(s->fragment + s->frag_collected, s->in + s->in_pos, n);
      s->frag_collected += n;
      s->in_pos += n;
      if (s->frag_collected < s->frag_data_size) return ISO_DEMUX_NEED_DATA;
      s->frag_data_ready = 1;
    }
    for (;;) {
      bool delivered = false;
      const uint32_t r = NextFragmentSample(s, io, &delivered);
      if (delivered) return ISO_DEMUX_OK;
      if (r == ISO_DEMUX_NEED_DATA) break;  // the fragment is done
      // A sample that fails is passed over and reported.
      if (r != ISO_DEMUX_OK) return r;
    }
    ResetFragment(s);
  }
}

// The first sample of track t whose data end beyond `offset`.
uint32_t SampleAtPosition(Instance* s, uint32_t t, uint64_t offset, uint32_t* sample) {
  Track& k = s->tracks[t];
  if (!k.stco.present || k.stco.count == 0) return ISO_DEMUX_E_NO_CHUNK;
  auto chunk_offset = [&](uint32_t i) -> uint64_t {
    return k.co64 ? static_cast<uint64_t>(Get32(k.stco.p + 8ull * i)) << 32 |
                        Get32(k.stco.p + 8ull * i + 4)
                  : Get32(k.stco.p + 4ull * i);
  };
  uint32_t c = 0;
  while (c < k.stco.count && chunk_offset(c) <= offset) ++c;
  if (IsRawG711(k)) {
    *sample =
        c > 0 && chunk_offset(c - 1) + (k.stsc.present && k.stsc.count ? Get32(k.stsc.p + 4) : 0) >
                     offset
            ? c - 1
            : c;
    return ISO_DEMUX_OK;
  }
  if (c == 0) {
    *sample = 0;
    return ISO_DEMUX_OK;
  }
  uint64_t first = 0;
  uint32_t r = ChunkFirstSample(s, t, c, &first);  // chunk c (1-based) is the one before index c
  if (r != ISO_DEMUX_OK) return r;
  uint64_t end = chunk_offset(c - 1);
  uint64_t limit = k.sample_count;
  if (c < k.stco.count) {
    uint64_t next_first = 0;
    if (ChunkFirstSample(s, t, static_cast<uint64_t>(c) + 1, &next_first) == ISO_DEMUX_OK) {
      limit = next_first < limit ? next_first : limit;
    }
  }
  uint64_t n = first;
  for (; n < limit; ++n) {
    end += k.constant_size != 0
               ? k.constant_size
               : (k.stsz.present && n < k.stsz.count ? Get32(k.stsz.p + 4 * n) : 0);
    if (end > offset) break;
  }
  *sample = n >= k.sample_count ? k.sample_count : static_cast<uint32_t>(n);
  return ISO_DEMUX_OK;
}

uint32_t StreamSeek(Instance* s, _ISO_DEMUX_PROCESS_* io) {
  if (io->seek_mode > 2) return ISO_DEMUX_E_ARGUMENT;
  // Past the samples the `moov` lists, its tables are gone.
  if (!s->mdat_passed || !s->samples_listed || s->in_fragments) return ISO_DEMUX_E_ARGUMENT;
  for (Track& k : s->tracks) k.listed_done = 0;
  uint32_t r = SeekVideo(s, io->seek_mode, io->seek_frame, io->seek_time);
  if (r != ISO_DEMUX_OK) return r;
  const int v = s->index[kVideo];
  Located at;
  r = LocateSample(s, static_cast<uint32_t>(v), s->next[kVideo], &at);
  if (r == kNoSample) return ISO_DEMUX_E_END;
  if (r == kTablesEnd) return ISO_DEMUX_E_MALFORMED;
  if (r != ISO_DEMUX_OK) return r;
  for (int kind = kAudio; kind <= kHint; ++kind) {
    const int t = s->index[kind];
    if (t < 0 || s->tracks[t].handler == 0) continue;
    uint32_t n = 0;
    r = SampleAtPosition(s, static_cast<uint32_t>(t), at.offset, &n);
    if (r != ISO_DEMUX_OK) return r;
    s->next[kind] = n;
  }
  const uint32_t n = s->next[kVideo];
  uint32_t ms = 0;
  r = SampleTime(s, static_cast<uint32_t>(v), n, &ms);
  if (r == ISO_DEMUX_OK)
    r = ExamineEntry(s, static_cast<uint32_t>(v), at.description_index, at.size);
  if (r != ISO_DEMUX_OK) return r;
  if (at.size > kStreamFrameBuffer) return ISO_DEMUX_E_MALFORMED;
  s->current = at;
  s->current_track = static_cast<uint32_t>(v);
  s->current_time = ms;
  s->current_key = IsKeySample(s, static_cast<uint32_t>(v), n);
  s->frame_fill = 0;
  s->located = 1;
  ++s->next[kVideo];
  // Feeding resumes at the sample's offset.
  s->stream_offset = at.offset;
  FillOutput(s);
  s->output.data = nullptr;
  s->output.length = 0;
  s->output.file_offset = at.offset;
  io->output = &s->output;
  return ISO_DEMUX_OK;
}

// Seeks go by the `moov`'s tables, once its media data came and while no
// fragment has taken their place.
bool RandomAccess(const Instance* s) {
  return s->mdat_passed && s->samples_listed && !s->in_fragments;
}

}  // namespace

uint32_t StreamProcess(Instance* s, _ISO_DEMUX_PROCESS_* io) {
  io->remaining = 0;
  if (io->seek_mode != 0) {
    const uint32_t r = StreamSeek(s, io);
    io->random_access = RandomAccess(s);
    return r;
  }
  if (io->buffer == nullptr) return ISO_DEMUX_E_ARGUMENT;
  s->in = io->buffer;
  s->in_length = io->size;
  s->in_pos = 0;
  uint32_t r = ISO_DEMUX_OK;
  if (s->skip != 0 && (!s->started || (s->samples_listed && !s->in_fragments))) {
    const uint32_t n = s->skip < Available(s) ? static_cast<uint32_t>(s->skip) : Available(s);
    s->in_pos += n;
    s->skip -= n;
    if (s->skip != 0) r = ISO_DEMUX_NEED_DATA;
  }
  if (r == ISO_DEMUX_OK && !s->started) r = Start(s);
  if (r == ISO_DEMUX_OK && s->refused_tracks > 0) {
    --s->refused_tracks;  // a track `moov` could not give, reported once
    r = ISO_DEMUX_E_MALFORMED;
  }
  if (r == ISO_DEMUX_OK) {
    r = s->samples_listed && !s->in_fragments ? Listed(s, io) : Fragmented(s, io);
  }
  io->remaining = s->in_length - s->in_pos;
  s->stream_offset += s->in_pos;
  s->in = nullptr;
  io->random_access = RandomAccess(s);
  return r;
}

}  // namespace qv::demux::iso
