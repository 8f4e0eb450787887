// The decoder instance (inside the caller's block), its bit reader and the
// parts of decoding that the API and the slice decoder share.
#ifndef QV_CODECS_MPEG2DEC_MP2DEC_INTERNAL_H_
#define QV_CODECS_MPEG2DEC_MP2DEC_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>

#include "mp2dec_kernels.h"

namespace mp2dec {

// Reads MSB first from [start, end); bytes past the end read as zeros and are
// counted, so a slice that runs off its data ends instead of reading on.
struct BitReader {
  const uint8_t* start;
  const uint8_t* p;
  const uint8_t* end;
  uint64_t cache;  // valid bits left-aligned
  int32_t bits;    // valid bits in cache
  int32_t over;    // zero bytes supplied past the end

  void Init(const uint8_t* s, const uint8_t* e) {
    start = p = s;
    end = e;
    cache = 0;
    bits = 0;
    over = 0;
    Refill();
  }
  // At least 33 valid bits afterwards.
  inline void Refill() {
    if (bits > 32) return;
    if (end - p >= 8) {
      uint64_t v;
      __builtin_memcpy(&v, p, 8);
      v = __builtin_bswap64(v);
      const int take = (63 - bits) >> 3;
      cache |= (v >> (64 - take * 8)) << (64 - bits - take * 8);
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
  // 1 <= n <= 32, with n valid bits (after Refill).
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
  // Bits consumed beyond the end of the data.
  bool Overrun() const {
    const int64_t consumed = (p - start + over) * 8 - bits;
    return consumed > (end - start) * 8;
  }
};

// A picture buffer's planes (stride: the aligned width; chroma half).
struct Picture {
  uint8_t* y;
  uint8_t* cb;
  uint8_t* cr;
};

// What the test hook learns of each macroblock.
struct MacroblockInfo {
  int32_t mb_x, mb_y;         // in the picture being decoded (field rows in field pictures)
  int32_t picture_structure;  // 1 top field, 2 bottom field, 3 frame
  int32_t picture_type;       // 1 I, 2 P, 3 B
  uint8_t flags;              // MbFlags
  uint8_t skipped;
  uint8_t motion_type;  // frame pictures: 1 field, 2 frame, 3 dual prime; field pictures: 1 field,
                        // 2 16x8, 3 dual prime
  uint8_t dct_type;
  int16_t mv[2][2][2];         // [r][s][t]: vectors as decoded (field vectors in field units)
  uint8_t field_select[2][2];  // [r][s]
  int16_t dmv_derived[2][2];   // dual prime: derived vectors [field or 0][t]
};
using MacroblockHook = void (*)(void* user, const MacroblockInfo& mb);
// Each coded block's dequantised coefficients (natural order, mismatch
// control applied) before its IDCT; block 0..5 within the macroblock.
using BlockHook = void (*)(void* user, int block, bool intra, const int16_t* coefficients);

struct Decoder {
  // Picture coding extension.
  int32_t f_code[2][2];
  int32_t intra_dc_precision;
  int32_t q_scale_type;
  int32_t quantiser_scale;
  int32_t picture_structure;
  int32_t top_field_first;
  int32_t frame_pred_frame_dct;
  int32_t concealment_motion_vectors;
  int32_t intra_vlc_format;
  int32_t alternate_scan;
  int32_t progressive_sequence;
  BitReader br;
  // Arena: the rest of the block after the instance.
  uint8_t* arena;
  size_t arena_size;
  size_t arena_used;
  int16_t* coef;     // 6 x 64
  uint8_t* scratch;  // 128 bytes
  Picture older, newer, bpic;
  Picture target;  // the picture being written
  Picture fwd, bwd;
  uint32_t aligned_width, aligned_height;  // multiples of 16
  uint32_t alloc_height;                   // rows of each buffer (a multiple of 32)
  uint32_t width, height;
  uint32_t mb_width, mb_height;  // of the frame
  int32_t picture_type;
  int32_t second_field;
  int32_t first_field_damaged;
  // Current picture.
  int32_t picture_open;     // a picture header was read in this call
  int32_t picture_started;  // its first slice set the buffers up
  int32_t picture_damaged;
  int32_t sequence_refused;  // a sequence we cannot decode (size, format, MPEG-1)
  int32_t last_copied;       // the last picture of this call was copied out
  int32_t last_first_field;  // ... or was a first field
  uint8_t intra_matrix[64];  // natural order
  uint8_t non_intra_matrix[64];
  const uint8_t* scan;
  int32_t b_decode_mask;
  int32_t b_decode_num;
  int32_t detect_watermark;
  MacroblockHook hook;
  void* hook_user;
  BlockHook block_hook;
  void* block_hook_user;
};

// Decodes one slice (start code value `code`, data after the start code).
void DecodeSlice(Decoder* d, int code, const uint8_t* data, const uint8_t* end);

extern const uint8_t kZigZagScan[64];
extern const uint8_t kAlternateScan[64];

// Test hooks.
void SetMacroblockHook(void* handle, MacroblockHook hook, void* user);
void SetBlockHook(void* handle, BlockHook hook, void* user);

}  // namespace mp2dec

#endif  // QV_CODECS_MPEG2DEC_MP2DEC_INTERNAL_H_
