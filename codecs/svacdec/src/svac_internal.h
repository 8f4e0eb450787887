// The SVAC decoder instance: one context at the 64-byte-aligned start of
// the caller's block, then the buffers carved from the block behind it.
#ifndef QV_CODECS_SVACDEC_SRC_SVAC_INTERNAL_H_
#define QV_CODECS_SVACDEC_SRC_SVAC_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>

#include "svac_bitstream.h"
#include "svacdec.h"

namespace svac {

struct Work;

inline constexpr int kMaxSets = 16;
inline constexpr int kMaxRegions = 16;
inline constexpr size_t kContextBytes = 6656;

struct SequenceHeader {
  int32_t profile, level, id, chroma_format;
  int32_t luma_depth8, chroma_depth8;  // bit depth minus 8
  int32_t width_mbs, height_mbs;       // in macroblocks (map units)
  int32_t frame_mbs_only, roi, two_layer, vui;
};
static_assert(sizeof(SequenceHeader) == 48);

struct PictureParameterSet {
  int32_t id, sequence_id, arithmetic, initial_qp;
  int32_t region_count, region_flag, region_flag2, region_qp;
  int32_t first_mb[kMaxRegions], last_mb[kMaxRegions];
  int32_t fixed_qp, weighted, loop_filter_disabled;
};
static_assert(sizeof(PictureParameterSet) == 172);

// Three reconstruction slots: 0 the picture being decoded, 1 the newest
// reference, 2 the older one.
struct Slot {
  uint8_t* luma;
  uint8_t* chroma;  // interleaved Cb/Cr
  uint8_t* enh_luma;
  uint8_t* enh_chroma;
  int32_t distance;  // twice the coded picture distance
  int32_t field;     // coded as two fields
  int32_t padded;
  int32_t words[1];
};
static_assert(sizeof(Slot) == 48);

struct Context {
  // Sizes: exact, rounded to 16, base layer (half the rounded size with
  // two layers), in macroblocks.
  int32_t width, height, aligned_width, aligned_height;
  int32_t base_width, base_height;
  int32_t mb_width, mb_height, mb_count;
  int32_t two_layer;
  int32_t reference_count;
  int32_t no_previous_qp[2];
  int32_t deblock_b;
  int32_t idr_seen;
  int32_t first_width, first_height;  // the first sequence header's size, 0 before it
  uint8_t stream_byte;                // per stream, kept across saves

  SequenceHeader sequences[kMaxSets];
  int32_t sequence_count, sequence_next;
  PictureParameterSet pps[kMaxSets];
  int32_t pps_count, pps_next;
  const SequenceHeader* active_sequence;
  const PictureParameterSet* active_pps;

  // Per call.
  int32_t decoded_mbs;
  int32_t roi_counters[2];
  int32_t enhancement;  // the last slice decoded was an enhancement slice
  int32_t picture_bad;
  int32_t last_slice;
  int32_t field_picture;
  int32_t picture_mbs;  // macroblocks of the last decoded layer's picture

  // Region maps (32-bit region number per macroblock, 0 background) of
  // the base and enhancement layers, frame and field; the cumulative
  // macroblock count of each region, the picture's count after the last.
  int32_t* base_map;
  int32_t* enh_map;
  int32_t* base_field_map;
  int32_t* enh_field_map;
  int32_t region_mbs[kMaxRegions + 1];
  int32_t region_qp, background_flag, background_flag2;

  Slot slots[3];
  int32_t reference_distance[8];

  BitReader reader;

  // Buffers in the block.
  uint8_t* buffers_begin;
  size_t buffers_size;
  uint8_t* region_map;
  uint8_t* plane_memory;
  size_t luma_plane, enh_luma_plane;  // bytes of one luma plane per slot
  size_t limit;                       // bytes the layout may use
  Work* work;                         // macroblock-layer state
  int32_t slice_count;                // slices started since creation
};
static_assert(sizeof(Context) <= kContextBytes);

inline Context* FromHandle(void* handle) { return static_cast<Context*>(handle); }

// Luma stride of a layer whose rounded width is w.
inline int32_t Stride(int32_t w) { return w + 64; }

}  // namespace svac

#endif  // QV_CODECS_SVACDEC_SRC_SVAC_INTERNAL_H_
