// The decoder instance (inside the caller's block), its bit reader and what
// the header parsers, the macroblock decoders and motion compensation share.
#ifndef QV_CODECS_MPEG4DEC_MP4DEC_INTERNAL_H_
#define QV_CODECS_MPEG4DEC_MP4DEC_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>

#include "mp4dec.h"
#include "mp4dec_kernels.h"

namespace mp4dec {

// Reads MSB first from [start, end). Past the end it yields zeros and counts
// them, so a macroblock that runs off its unit ends instead of reading on;
// the macroblock loops test Overrun().
struct BitReader {
  const uint8_t* start;
  const uint8_t* p;  // next byte to load
  const uint8_t* end;
  uint64_t cache;  // valid bits left-aligned
  int32_t bits;    // valid bits in cache
  int32_t over;    // zero bytes loaded past the end

  void Init(const uint8_t* s, const uint8_t* e) {
    start = p = s;
    end = e;
    cache = 0;
    bits = 0;
    over = 0;
    Refill();
  }
  // At least 57 valid bits afterwards.
  inline void Refill() {
    if (bits > 56) return;
    if (end - p >= 8) {
      uint64_t v;
      __builtin_memcpy(&v, p, 8);
      v = __builtin_bswap64(v);
      const int take = (64 - bits) >> 3;
      cache |= (v >> (64 - take * 8)) << (64 - take * 8 - bits);
      p += take;
      bits += take * 8;
      return;
    }
    while (bits <= 56) {
      uint64_t b = 0;
      if (p < end) {
        b = *p++;
      } else {
        ++over;
      }
      cache |= b << (56 - bits);
      bits += 8;
    }
  }
  // 1 <= n <= 32, with n valid bits.
  inline uint32_t Peek(int n) const { return uint32_t(cache >> (64 - n)); }
  inline void Skip(int n) {
    cache <<= n;
    bits -= n;
  }
  inline uint32_t Get(int n) {
    Refill();
    const uint32_t v = Peek(n);
    Skip(n);
    return v;
  }
  inline uint32_t Bit() { return Get(1); }
  // Bits consumed from the start.
  int64_t Position() const { return (int64_t(p - start) + over) * 8 - bits; }
  int64_t Length() const { return int64_t(end - start) * 8; }
  bool Overrun() const { return Position() > Length(); }
  // Bits to the next byte boundary (0..7).
  int ToByteBoundary() const { return int((8 - (Position() & 7)) & 7); }
};

// A picture: plane pointers at the first visible sample.
using Image = MP4DEC_IMAGE;

// Macroblock modes of I- and P-VOPs.
enum MbMode : int32_t {
  kInter = 0,
  kInterQ = 1,
  kInter4V = 2,
  kIntra = 3,
  kIntraQ = 4,
  kNotCoded = 16,
};
// B-VOP macroblock modes.
enum BMode : int32_t {
  kDirect = 0,
  kInterpolate = 1,
  kBackward = 2,
  kForward = 3,
  kDirectNoneMv = 4,
};

struct MbRecord {
  int32_t mode;
  int32_t quant;
  int32_t cbp;  // bit 5 block 0 ... bit 0 block 5
  int32_t field_dct;
};

struct Mv {
  int16_t x, y;
};
struct MbVectors {
  Mv v[4];  // one per luma block
};

// AC/DC predictor of one block: [0] DC (level x dc_scaler), [1..7] first
// row levels, [8..14] first column levels, [15] direction (0, 1 above, 2 left).
struct AcdcEntry {
  int16_t v[16];
};

// What a test learns of each macroblock.
struct MacroblockInfo {
  int32_t mb_x, mb_y;
  int32_t vop_type;  // 0 I, 1 P, 2 B
  int32_t mode;      // MbMode in I/P-VOPs, BMode in B-VOPs; B skips: -1
  int32_t cbp;
  int32_t quant;
  int32_t ac_pred;
  int32_t field_dct;
  int32_t field_pred;       // P: field-predicted; B: field_prediction read
  Mv mv[4];                 // P: as stored; B: forward vectors (direct: per block)
  Mv bmv[4];                // B: backward vectors
  int32_t colocated;        // B: the newest reference's mode there
  int32_t colocated_field;  // B: ... and whether it was field-predicted
};
using MacroblockHook = void (*)(void* user, const MacroblockInfo& mb);

struct Decoder {
  // Time state (saved with the reference).
  int64_t time;
  int64_t time_base;
  int64_t prev_time_base;
  int64_t last_ref_time;
  int32_t time_pp;
  int32_t time_bp;
  int32_t time_resolution;
  int32_t time_bits;

  // Per-macroblock arrays.
  MbVectors* mv_cur;
  MbVectors* mv_ref;
  MbRecord* mode_cur;
  MbRecord* mode_ref;
  uint8_t* field_pred;
  AcdcEntry* acdc_cur;    // mb_width x 6
  AcdcEntry* acdc_above;  // mb_width x 6
  int16_t* blocks;        // 6 x 64, all zero between macroblocks

  BitReader br;

  // VOL state.
  int32_t vol_seen;
  int32_t quant_precision;
  int32_t interlaced;
  int32_t quarter_sample;
  int32_t mpeg_quant;     // the MPEG kind of dequantisation for intra and inter
  int16_t* intra_matrix;  // raster order
  int16_t* inter_matrix;

  // VOP state.
  int32_t coding_type;  // 0 I, 1 P, 2 B
  int32_t quant;
  int32_t rounding;
  int32_t fcode_forward;
  int32_t fcode_backward;
  int32_t intra_dc_threshold;
  int32_t alternate_scan;
  int32_t top_field_ref;  // forward field references of the last field P macroblock
  int32_t bottom_field_ref;

  Image cur;   // being decoded
  Image ref0;  // newest reference
  Image ref1;  // older reference
  Image post;  // post-processing copy; its luma is the quarter-sample scratch

  // Geometry.
  int32_t w16, h16, ew, eh;
  int32_t width, height;
  int32_t mb_width, mb_height, mb_count;
  int32_t mb_number_bits;

  // Options.
  int32_t flags;  // bit 2 luma deblocking, bit 3 chroma deblocking, bit 4 deringing
  int32_t b_mask;
  int32_t b_run;
  int32_t detect_watermark;

  // Watermark collection.
  uint8_t* wm_buffer;  // mb_count / 4 bytes
  int32_t wm_capacity;
  int32_t wm_limit;  // collection limit, then the block length
  int32_t wm_count;  // complete bytes
  int32_t wm_bit;    // 0, 2, 4, 6
  int32_t wm_byte;

  // Arena: the rest of the block after the instance.
  uint8_t* arena;
  size_t arena_size;
  size_t arena_used;

  MacroblockHook hook;
  void* hook_user;
};

constexpr int32_t kDecodeFlagsLumaDeblock = 4;
constexpr int32_t kDecodeFlagsChromaDeblock = 8;
constexpr int32_t kDecodeFlagsDering = 16;

// Scans: 0 zigzag, 1 alternate horizontal, 2 alternate vertical.
extern const uint8_t MP4DEC_SCAN[3][64];
extern const int16_t MP4DEC_DEFAULT_INTRA_MATRIX[64];
extern const int16_t MP4DEC_DEFAULT_INTER_MATRIX[64];

// Headers (mp4dec_headers.cc). Each parses the unit body after its start
// code in d->br and returns 1 or an error; ParseVopHeader returns
// kVopNotCoded for a VOP with vop_coded 0.
constexpr int32_t kVopNotCoded = 2;
int32_t ParseVisualObject(Decoder* d);
int32_t ParseVol(Decoder* d);
int32_t ParseVopHeader(Decoder* d);
// Before every macroblock: the macroblock number a video packet header
// moves to (with its quantiser taken), or 0 without one; -1 for a corrupt
// header.
int32_t MP4DEC_get_video_packet_header(Decoder* d);
// The first start-code prefix with 4 bytes from it, and its unit's length.
bool MP42DEC_get_next_unit(const uint8_t* data, int64_t length, int64_t* offset,
                           int64_t* unit_length);

// Macroblock decoding (mp4dec_mb.cc): 1 or MP4DEC_E_DATA.
int32_t MP4DEC_iframe(Decoder* d);
int32_t MP4DEC_pframe(Decoder* d);
int32_t MP4DEC_bframe(Decoder* d);

// Motion compensation (mp4dec_mc.cc).
void MP4DEC_validate_vector(Mv* mv, int32_t x, int32_t y, int32_t four, const Decoder* d);
void MP4DEC_inter_mc(Decoder* d, const MbRecord& mb, const Mv* mv, int32_t x, int32_t y,
                     int32_t reference);
// B-VOP bidirectional predictions (forward from ref1, backward from ref0).
void InterpolateMc(Decoder* d, Mv fwd, Mv bwd, int32_t x, int32_t y);
void DirectMc(Decoder* d, const Mv* fwd, const Mv* bwd, int32_t x, int32_t y);
// Field-predicted B macroblocks: per direction (null when unused) the top-
// and bottom-field vectors (vertical in field half samples) and the
// reference fields they select.
void FieldMc(Decoder* d, int32_t x, int32_t y, const Mv* fwd, const int32_t* fsel, const Mv* bwd,
             const int32_t* bsel);
void MP4DEC_image_setedges(Decoder* d);

// Post-processing of a picture (mp4dec_postproc.cc).
void MP4DEC_image_postproc(Image* image, int32_t stride, int32_t mb_width, int32_t mb_height,
                           int32_t flags, int32_t qp);

// Test hooks.
void SetMacroblockHook(void* handle, MacroblockHook hook, void* user);

}  // namespace mp4dec

#endif  // QV_CODECS_MPEG4DEC_MP4DEC_INTERNAL_H_
