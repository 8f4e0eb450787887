// Watermark extraction: one byte from the 4x4 prediction modes of every
// I_NxN macroblock of an I slice outside the first row and column, collected
// until a block ("ZWMI" or "VUZA", 16-bit little-endian length, payload) is
// complete or recognised as absent.
#include "watermark.h"

#include <cstring>

#include "intra.h"

namespace {

// Two code bits per 4x4 block: vertical 00, horizontal 01, diagonal
// down-left 10, diagonal down-right 11; every other mode (DC in all its edge
// forms, the other directions) 00.
constexpr uint8_t kModeBits[12] = {0, 1, 0, 2, 3, 0, 0, 0, 0, 0, 0, 0};

// Output bit k is the parity of the code bits in kBitSets[k] (block b holds
// code bits 2b and 2b + 1). Each set has its own bit among 0-7 (the pairs
// of blocks 0-3, which an embedder sets last) and seven of bits 8-31:
// 8 + ((3k + j) mod 24) for j = 0..6.
constexpr uint32_t kBitSets[8] = {0x00007F01, 0x0003F802, 0x001FC004, 0x00FE0008,
                                  0x07F00010, 0x3F800020, 0xFC000140, 0xE0000F80};

uint32_t Word(const uint8_t* b) {
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

}  // namespace

uint32_t H264D_WM_Code(const int8_t* modes) {
  uint32_t code = 0;
  for (int b = 0; b < 16; ++b) {
    const int m = modes[H264D_INTER_CONVERT_TABLE[b]];
    code |= static_cast<uint32_t>(m >= 0 && m < 12 ? kModeBits[m] : 0) << (2 * b);
  }
  return code;
}

uint8_t H264D_WM_Byte(uint32_t code) {
  uint8_t byte = 0;
  for (int k = 0; k < 8; ++k) {
    byte |= static_cast<uint8_t>(__builtin_parity(code & kBitSets[k]) << k);
  }
  return byte;
}

bool H264D_WM_IsMagic(const uint8_t* b) {
  const uint32_t w = Word(b);
  return w == Word(reinterpret_cast<const uint8_t*>("ZWMI")) ||
         w == Word(reinterpret_cast<const uint8_t*>("VUZA"));
}

void H264D_WM_GetIntraPred(const int8_t* modes, int32_t mb_x, int32_t mb_y, H264D_SLICE_CTX* s) {
  if (mb_x <= 0 || mb_y <= 0 || !(s->wm_flags & 1) || s->wm_buffer == nullptr ||
      s->wm_capacity < 0) {
    return;
  }
  const int32_t at = s->wm_pos < s->wm_capacity ? s->wm_pos : s->wm_capacity;
  s->wm_buffer[at] = H264D_WM_Byte(H264D_WM_Code(modes));
  s->wm_pos = at + 1;
  if (s->wm_pos < 6) return;
  const uint8_t* b = s->wm_buffer;
  const int32_t length = b[4] | (b[5] << 8);
  // A block that cannot fit is finished too, so that it is reported (with
  // result 0) instead of leaving the picture collecting.
  if (!H264D_WM_IsMagic(b) || s->wm_pos >= length + 6 || length + 6 > s->wm_capacity + 1) {
    s->wm_flags ^= 3;
  }
}
