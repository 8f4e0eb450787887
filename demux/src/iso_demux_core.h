// Internal state of the MP4 parser core, shared by the box readers and file
// mode (iso_demux.cc) and stream input (iso_stream.cc). The whole instance
// lives in the caller's block; sample tables are used in place inside the
// box buffer behind it.
#ifndef QV_DEMUX_SRC_ISO_DEMUX_CORE_H_
#define QV_DEMUX_SRC_ISO_DEMUX_CORE_H_

#include <stdint.h>
#include <stdio.h>

#include "file_window.h"
#include "iso_demux.h"

namespace qv::demux::iso {

using qv::demux::FileWindow;
constexpr uint32_t kReadWindow = qv::demux::kFileWindowSize;

constexpr uint32_t kMaxTracks = 4;
constexpr uint32_t kParamCapacity = 1024;
constexpr uint32_t kEntryCapacity = 4096;
constexpr uint32_t kStreamBoxBuffer = 4u << 20;
constexpr uint32_t kStreamFrameBuffer = 2u << 20;
constexpr uint32_t kFragmentBuffer = 8u << 20;
constexpr uint32_t kMaxTruns = 256;
constexpr uint32_t kNoSample = 1;  // internal: the track has no further sample
// Internal: the samples from here on are listed in some tables but not in
// all (a table that ends early or cannot be walked).
constexpr uint32_t kTablesEnd = 2;

enum Kind : int { kVideo = 0, kAudio = 1, kText = 2, kHint = 3 };

constexpr uint32_t Fourcc(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
}

struct Table {
  const uint8_t* p;  // first entry, inside the box buffer
  uint32_t count;
  uint32_t present;
};

// Where the last walk of a run table stopped, so that reading the next
// sample does not walk the table from its start again.
struct RunCursor {
  uint32_t run;
  uint64_t samples_before;
  uint64_t ticks_before;
};

struct ChunkCursor {
  uint32_t run;
  uint64_t samples_before;
};

struct SizeCursor {
  uint32_t valid;
  uint32_t sample;  // the sample whose offset is known
  uint64_t offset;  // its file offset
  uint64_t chunk;   // its chunk
};

struct Located {
  uint64_t offset;
  uint32_t size;
  uint32_t description_index;
};

// One `trun` of the fragment being handed out.
struct TrunRecord {
  uint32_t track;
  uint32_t count;
  uint32_t entry_size;
  uint32_t flags;
  const uint8_t* entries;
  uint64_t data_start;  // absolute stream offset of its first sample
  uint32_t default_duration;
  uint32_t default_size;
  uint32_t default_flags;
  uint32_t first_flags;
};

struct Track {
  uint32_t handler;
  uint32_t timescale;
  uint64_t duration;
  uint32_t constant_size;
  uint32_t sample_count;
  // The samples every table covers; the rest of sample_count is refused.
  uint32_t usable;
  // Tables that list more samples than `stsz` has: reported when the track
  // ends. A track dropped for listing no chunks while it has samples.
  uint32_t samples_missing;
  uint32_t no_chunks;
  // File mode: the handler of a track whose samples ran out, given back by
  // a seek.
  uint32_t ended_handler;
  uint32_t stsd_count;
  uint32_t codec;
  uint32_t mp4a_kind;  // 0 undecided, 1 AAC, 2 MPEG audio
  Table stts, ctts, stss, stsc, stco, stsz;
  uint32_t co64;
  // Raw G.711 (a chunk is a sample): the `stsc` runs that place chunks in
  // order from chunk 1; chunks past them have no known size.
  uint32_t raw_runs;
  uint8_t params[kParamCapacity];
  uint32_t params_length;
  uint8_t entry[kEntryCapacity];
  uint32_t entry_length;
  uint32_t width, height, channels, sample_rate, stereoscopic;
  uint32_t aac_index;  // sampling frequency index of the ADTS header
  RunCursor stts_cursor, ctts_cursor;
  ChunkCursor chunk_cursor;
  SizeCursor size_cursor;
  uint32_t stss_cursor;
  // mvex/trex and fragment state
  uint32_t track_id;
  uint32_t trex_duration, trex_size, trex_flags;
  uint32_t frag_trun;         // index into the trun records of the next one to use
  uint32_t frag_in_trun;      // samples of it already handed out
  uint64_t frag_next_offset;  // absolute offset of the next sample
  uint64_t frag_ticks;        // accumulated decode ticks
  uint32_t frag_left;         // samples left in this fragment
  // File mode: samples of the fragments were left out (damage, or more
  // than the tables may take); reported when the track ends.
  uint32_t fragments_lost;
  // Stream mode: the samples the `moov` lists are all handed out; those of
  // the fragments behind them follow.
  uint32_t listed_done;
};

struct Instance {
  void* reserved_pointer;
  uint64_t reserved_value;
  uint32_t track_count;
  int32_t index[4];  // video, audio, text, hint
  uint32_t composition;
  uint32_t stream_type;
  uint64_t moov_position;
  uint8_t* box;
  uint64_t box_capacity;
  FILE* file;
  uint64_t file_size;  // file mode: no sample reaches past it
  // Tracks refused while `moov` was read, each reported once.
  uint32_t refused_tracks;
  // `moov` holds `mvex`: the samples may lie in `moof` boxes.
  uint32_t fragmented;
  // File mode: the file holds top-level `moof` boxes.
  uint32_t file_fragments;
  // File mode: a window of the file in front of the box buffer.
  FileWindow window;
  char path[4096];
  _ISO_DEMUX_OUTPUT_ output;
  uint32_t hint_codec, private_type, hint_duration, text_codec, text_duration;
  uint32_t next[4];
  uint32_t next_time[4];
  uint32_t zero_duration;
  Track tracks[kMaxTracks];
  uint32_t first_frame;
  uint8_t* frame;     // stream mode: 2 MiB frame buffer
  uint8_t* fragment;  // stream mode: fragment data buffer
  // Stream input.
  const uint8_t* in;
  uint32_t in_length;
  uint32_t in_pos;
  uint64_t stream_offset;  // stream offset of in[0]
  uint64_t box_size;
  uint64_t collected;
  uint32_t moov_found, moov_collected, started, mdat_passed;
  // Stream mode: the media data came before the index; nothing can be
  // placed, the rest of the stream is passed over.
  uint32_t index_last;
  uint64_t top_next;  // stream offset of the next top-level box looked at before `moov`
  uint32_t samples_listed;
  // Stream mode, a `moov` that lists samples and announces fragments: its
  // samples are handed out, then the fragments' (`in_fragments`).
  uint32_t in_fragments;
  uint64_t mdat_end;  // stream offset of the end of the listed samples' `mdat`
  uint32_t located, frame_kind;
  Located current;
  uint32_t current_track;
  uint32_t current_time;
  uint32_t current_key;
  uint32_t frame_fill;  // bytes of the located sample copied so far
  uint64_t skip;        // input bytes to pass over (a refused box or fragment)
  uint32_t description_index[4];
  // Fragments.
  uint32_t moof_found, moof_collected, moof_read, mdat_found, frag_data_ready;
  uint32_t moof_refused;  // the `moof` refused a run: its damage is reported
  uint64_t moof_offset;
  uint64_t frag_data_start;  // stream offset of the mdat payload
  uint64_t frag_data_size;
  uint64_t frag_collected;
  uint32_t fragment_count;
  uint32_t trun_count;
  TrunRecord truns[kMaxTruns];
};

uint32_t ReadMoov(Instance* s, const uint8_t* payload, uint64_t length);
uint32_t ComputeDurations(Instance* s);
// How many samples of each track all its tables cover (after the walk).
void BoundSamples(Instance* s);
uint32_t ExamineEntry(Instance* s, uint32_t t, uint32_t description_index, uint32_t sample_size);
uint32_t LocateSample(Instance* s, uint32_t t, uint32_t n, Located* where);
uint32_t SampleTime(Instance* s, uint32_t t, uint32_t n, uint32_t* ms);
bool IsKeySample(Instance* s, uint32_t t, uint32_t n);
uint32_t SeekVideo(Instance* s, uint32_t mode, uint32_t frame, uint32_t time_ms);
void FillOutput(Instance* s);
void BuildAdts(uint8_t* out, uint32_t index, uint32_t channels, uint32_t frame_length);
uint32_t ChunkFirstSample(Instance* s, uint32_t t, uint64_t chunk, uint64_t* first);
bool IsRawG711(const Track& k);
int KindOf(uint32_t handler);

// NAL unit rewriting: length-prefixed units to start-code units, with the
// parameter sets inserted or in-band ones dropped by the rules of a mode.
enum class NalMode { kFile, kStream, kFragment };
struct NalPlan {
  uint64_t output;  // bytes written
  uint64_t peak;    // the furthest the writer runs ahead of the reader
};
uint32_t PlanNals(const uint8_t* src, uint32_t size, uint32_t codec, NalMode mode, bool key,
                  uint32_t params_length, NalPlan* plan);
// src must lie at least plan.peak bytes behind dst (or elsewhere).
uint32_t WriteNals(uint8_t* dst, const uint8_t* src, uint32_t size, uint32_t codec, NalMode mode,
                   bool key, const uint8_t* params, uint32_t params_length);

uint32_t StreamProcess(Instance* s, _ISO_DEMUX_PROCESS_* io);

// Fragments (iso_fragments.cc).
int TrackOfId(Instance* s, uint32_t id);
uint32_t EntryWord(const TrunRecord& tr, uint32_t i, uint32_t flag);
uint32_t SampleSizeOf(const TrunRecord& tr, uint32_t i);
uint64_t TrunDataSize(const TrunRecord& tr);
// Reads the `traf` boxes of a `moof` payload into s->truns (s->moof_offset
// is the `moof`'s own offset); what it refuses is left out and reported.
uint32_t ReadMoof(Instance* s, const uint8_t* p, uint64_t n);

// File mode (iso_file_fragments.cc): the most the tables of a fragmented
// file's samples may take in the caller's block.
constexpr uint64_t kFileFragmentTables = 32u << 20;
// Writes the samples of the `moov` and of every top-level `moof` into
// tables of our own in `area` and makes them the tracks' tables (tracks
// without fragment samples keep theirs). `needed`: the bytes the tables
// take; with `area` null they are only counted.
uint32_t AddFileFragments(Instance* s, uint8_t* area, uint64_t area_size, uint64_t* needed);

}  // namespace qv::demux::iso

#endif  // QV_DEMUX_SRC_ISO_DEMUX_CORE_H_
