// Inside the MP4 writer: the entry pool and pointer lists its tables grow
// in, the track, sample-description and fragment records, the context that
// lives in the caller's block, and the big-endian box writer.
#ifndef QV_MUX_PACKERS_MP4MUX_CONTEXT_H_
#define QV_MUX_PACKERS_MP4MUX_CONTEXT_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "mp4mux.h"

namespace qv::mp4mux {

// ---- entry pool: 4- and 8-byte table entries carved from doubling blocks.
struct PoolNode {
  uint32_t size;
  uint32_t used;
  PoolNode* prev;
  PoolNode* next;
  uint8_t* data;
};

inline constexpr uint32_t kPoolFirstBlock = 32;
inline constexpr uint32_t kPoolMaxBlock = 0x2000000;

// A head node without data and a first node of 32 bytes; *current is the
// first. False when memory runs out (nothing is left allocated).
bool pool_create(PoolNode** head, PoolNode** current);
// The next `size` bytes (at most 32) of the current block, chaining a block
// twice as large when it is full; null for larger requests or no memory.
void* pool_malloc(PoolNode** current, uint32_t size);
void pool_free(PoolNode* head);

// ---- growable array of pointers; never frees what it points to.
struct ArrayList {
  int32_t capacity;
  int32_t count;
  void** items;
};

uint32_t al_create(ArrayList* list, int32_t capacity);
uint32_t al_append(ArrayList* list, void* item);
// -1 is the last item; null out of range.
void* al_get(const ArrayList* list, int32_t index);
int32_t al_get_count(const ArrayList* list);
void al_clean(ArrayList* list);
void al_destroy(ArrayList* list);
// Drops the items past `count` (the undo of appends).
void al_truncate(ArrayList* list, int32_t count);

// ---- records.
inline constexpr uint32_t FourCc(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
}

inline constexpr uint32_t kVide = FourCc("vide");
inline constexpr uint32_t kSoun = FourCc("soun");
inline constexpr uint32_t kHint = FourCc("hint");
inline constexpr uint32_t kText = FourCc("text");

inline constexpr uint32_t kMaxSps = 254;
inline constexpr uint32_t kMaxPps = 127;
inline constexpr uint32_t kMaxVps = 510;
inline constexpr uint32_t kMaxMpeg4Config = 255;

struct ParamSet {
  uint8_t count;
  uint16_t length;
};

struct SampleDescription {
  uint32_t entry_count;
  uint32_t entry_type;  // "avc1", "hvc1", "mp4v", "mp4a", "alaw", "ulaw", "text", "rtp "
  uint32_t stream_type;
  uint16_t width;
  uint16_t height;
  uint8_t compressor[32];
  ParamSet sps, pps, vps;
  uint8_t sps_bytes[kMaxSps];
  uint8_t pps_bytes[kMaxPps];
  uint8_t vps_bytes[kMaxVps];
  uint8_t config_length;  // MPEG-4 part 2 configuration headers
  uint8_t config[kMaxMpeg4Config];
  uint16_t channels;
  uint16_t sample_size;
  uint32_t sample_rate_16;  // rate << 16
  uint8_t asc_length;       // AudioSpecificConfig, 2 or 3
  uint8_t asc[3];
};

// What one frame changes in a track's tables (kept apart from the sample
// description so that a refused frame can be undone without losing the
// parameter sets it carried).
struct TrackTables {
  // stts
  uint32_t stts_count;
  ArrayList stts;  // 8-byte {count, delta}
  uint32_t stts_last_time;
  uint32_t stts_last_delta;  // G.711
  // stsz
  uint32_t stsz_constant;
  uint32_t stsz_count;
  ArrayList stsz;  // 4-byte sizes
  uint32_t current_size;
  // stsc
  uint32_t stsc_count;
  uint32_t first_chunk[2];
  uint32_t samples_per_chunk[2];
  uint32_t description_index[2];
  // co64
  uint32_t co64_count;
  ArrayList co64;  // 8-byte offsets
  uint32_t open_chunk_frames;
  uint64_t pending_offset;
  uint32_t co64_position;  // of the first entry in the index buffer
  // stss, ctts (video)
  uint32_t stss_count;
  ArrayList stss;  // 4-byte sample numbers
  uint32_t ctts_count;
  ArrayList ctts;  // 8-byte {count, offset}
  // G.711: the bytes of all samples and the runs of equal frame sizes, one
  // stsc entry each (frames of differing sizes keep exact tables).
  uint64_t g711_bytes;
  uint32_t g711_run_count;
  ArrayList g711_runs;  // 8-byte {first chunk, samples per chunk}
  uint32_t g711_run_size;
  // durations, media units
  uint32_t tkhd_duration;
  uint32_t mdhd_duration;
};

struct Track {
  uint32_t handler;
  uint32_t track_id;
  uint32_t kind_flag;    // MP4MUX_TRACK_*
  uint32_t tkhd_width;   // 16.16
  uint32_t tkhd_height;  // 16.16
  uint32_t timescale;
  bool g711;
  SampleDescription stsd;
  TrackTables t;
};

struct TrackExtends {
  uint32_t track_id;
  uint32_t description_index;
  uint32_t duration;
  uint32_t size;
  uint32_t flags;
};

struct SegmentIndexValues {
  uint32_t reference_id;
  uint32_t timescale;
  uint32_t earliest_presentation_time;
  uint32_t first_offset;
  uint32_t reference_count;
  uint32_t subsegment_duration;
  uint32_t sap;
};

// One track's samples in the open fragment.
struct FragmentTrack {
  uint32_t tfhd_flags;
  uint32_t track_id;
  uint32_t sample_count;
  uint32_t data_offset_position;
  uint32_t first_sample_flags;
  uint32_t trun_flags;
  uint32_t first_time;  // ms, of the fragment's first sample
  uint32_t last_time;
  uint32_t last_size;
  ArrayList entries;  // 8-byte {duration, size}, each allocated on its own
  uint32_t base_decode_time;
  uint32_t handler;
  uint32_t end_time;  // decode time behind the last closed fragment
  uint32_t bytes;
  uint32_t duration_sum;
  uint32_t timescale;
  uint32_t default_duration;
  bool first_is_key;  // the fragment's first sample is a sync sample
};

struct Context {
  MP4MUX_MEDIA_INFO media;
  // movie header
  uint32_t creation_time;
  uint32_t modification_time;
  uint32_t timescale;
  uint32_t duration;
  uint32_t next_track_id;
  TrackExtends trex[4];
  uint32_t trep[4];
  uint32_t track_count;
  Track tracks[4];
  SegmentIndexValues sidx;
  uint32_t fragment_track_count;
  FragmentTrack fragments[2];
  // state
  uint32_t user_word;
  uint32_t referenced_size_position;
  uint32_t moof_start;
  uint32_t index_estimate;
  uint32_t preindex_content;
  uint32_t preindex_padding;
  uint32_t preindex_mdat_header;
  uint32_t mode;
  uint32_t first_media_position;
  uint32_t preindex_size;
  uint32_t ctts_state;  // 0 none, 1 version 0, 2 version 1
  uint32_t first_media_known;
  uint32_t ftyp_written;
  uint32_t zero_block_written;
  uint64_t media_bytes;
  uint32_t sequence;
  uint32_t last_private_length;
  uint32_t last_stts_added;
  uint32_t segment_index_flag;
  uint32_t fragment_rule;
  uint32_t fragment_pending;
  uint32_t segment_index_built;
  PoolNode* pool_head;
  PoolNode* pool_current;
};

inline uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void PutBe64(uint8_t* p, uint64_t v) {
  PutBe32(p, static_cast<uint32_t>(v >> 32));
  PutBe32(p + 4, static_cast<uint32_t>(v));
}

// Big-endian fields into a bounded buffer: a write that does not fit sets
// `overflow` and writes nothing, so a box is written whole or the call fails.
struct BoxWriter {
  uint8_t* buffer;
  uint32_t capacity;
  uint32_t length;
  bool overflow;

  bool Room(uint32_t n) {
    if (overflow || n > capacity - length) {
      overflow = true;
      return false;
    }
    return true;
  }
  void U8(uint32_t v) {
    if (Room(1)) buffer[length++] = static_cast<uint8_t>(v);
  }
  void U16(uint32_t v) {
    if (!Room(2)) return;
    buffer[length] = static_cast<uint8_t>(v >> 8);
    buffer[length + 1] = static_cast<uint8_t>(v);
    length += 2;
  }
  void U32(uint32_t v) {
    if (!Room(4)) return;
    PutBe32(buffer + length, v);
    length += 4;
  }
  void U64(uint64_t v) {
    if (!Room(8)) return;
    PutBe64(buffer + length, v);
    length += 8;
  }
  void Bytes(const void* p, uint32_t n) {
    if (n == 0 || !Room(n)) return;
    memcpy(buffer + length, p, n);
    length += n;
  }
  void Zeros(uint32_t n) {
    if (n == 0 || !Room(n)) return;
    memset(buffer + length, 0, n);
    length += n;
  }
  // A box header with its size to be filled by End().
  uint32_t Begin(uint32_t type) {
    const uint32_t at = length;
    U32(0);
    U32(type);
    return at;
  }
  void End(uint32_t at) {
    if (!overflow) PutBe32(buffer + at, length - at);
  }
  void FullBox(uint32_t version_flags) { U32(version_flags); }
};

// ---- the Parts of the writer, one file each.
// Sample descriptions (mp4mux_stsd.cc).
uint32_t init_stsd_box(Context* c, Track* t, uint32_t stream_type);
uint32_t fill_sps(Track* t, const uint8_t* nal, uint32_t length);
uint32_t fill_pps(Track* t, const uint8_t* nal, uint32_t length);
uint32_t fill_hevc_vps(Track* t, const uint8_t* nal, uint32_t length);
uint32_t fill_hevc_sps(Track* t, const uint8_t* nal, uint32_t length);
uint32_t fill_hevc_pps(Track* t, const uint8_t* nal, uint32_t length);
uint32_t fill_mpeg4_param(Track* t, const uint8_t* config, uint32_t length);
uint32_t build_stsd_box(const Track* t, BoxWriter* w);
uint32_t get_samplerate_index(uint32_t rate);

// Sample tables (mp4mux_tables.cc).
uint32_t init_track_tables(Context* c, Track* t);
void reset_track_tables(Track* t);
void destroy_track_tables(Track* t);
uint32_t fill_iso_base_mp4_index(Context* c, Track* t, const MP4MUX_PROCESS_PARAM* p);
uint32_t add_last_stts_entry(Context* c);
uint32_t build_stbl_tables(Context* c, Track* t, BoxWriter* w);

// Fragments (mp4mux_fragment.cc).
uint32_t init_dash(Context* c);
void destroy_dash(Context* c);
uint32_t build_dash_mvex_box(const Context* c, BoxWriter* w);
// Boundary rules of a video frame, before its bytes are written.
uint32_t dash_video_boundary(Context* c, const MP4MUX_PROCESS_PARAM* p);
uint32_t fill_dash_trun_box(Context* c, uint32_t handler, uint32_t time_stamp, uint32_t size,
                            bool key);
uint32_t dash_close_fragment(Context* c, DASH_INDEX_BUF* segment, bool has_next,
                             uint32_t next_time);
FragmentTrack* get_traf(Context* c, uint32_t handler);

// Frame intake (mp4mux_intake.cc).
// The first 00 00 01 in [p, end), or end.
const uint8_t* next_start_code(const uint8_t* p, const uint8_t* end);
uint32_t process_frame(Context* c, Track* t, MP4MUX_PROCESS_PARAM* p);

// File layout (mp4mux_boxes.cc).
void write_ftyp(BoxWriter* w);
uint32_t build_moov_box(Context* c, BoxWriter* w, const MP4_INDEX_BUF* index);

Track* get_trak(Context* c, uint32_t handler);
void reset(Context* c);

// Mode 1 with a reserved area at the start of the file.
inline bool HasPreindex(const Context* c) {
  return c->mode == MP4MUX_MODE_INDEX_FIRST && c->preindex_size != 0;
}

inline uint32_t MediaUnits(uint32_t ms, uint32_t timescale) {
  return static_cast<uint32_t>(static_cast<uint64_t>(ms * (timescale / 1000.0)));
}

}  // namespace qv::mp4mux

#endif  // QV_MUX_PACKERS_MP4MUX_CONTEXT_H_
