// NAL units of an Annex B byte stream and the two bit readers every parser of
// the decoder reads through: the RBSP reader over a payload whose
// emulation-prevention bytes were removed in place, and the EBSP reader that
// drops them on the fly and never writes to the buffer. Neither reads a byte
// past its payload: bits beyond the end read as zero.
#ifndef QV_CODECS_H265DEC_BITSTREAM_H_
#define QV_CODECS_H265DEC_BITSTREAM_H_

#include <cstdint>
#include <cstring>

#include "h265d_types.h"

// Whether any of the 8 bytes at p is zero: the byte scans below step over
// whole words that cannot hold a start code or an emulation-prevention byte.
inline bool H265D_WordHasZeroByte(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof(w));
  return ((w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull) != 0;
}

// Finds the next NAL unit (start code included) in [buf, buf + len); 1 or
// 0x80000004 (fewer than 5 bytes, or no start code in them).
int32_t H265D_get_nalu(const uint8_t* buf, int32_t len, const uint8_t** nalu, int32_t* nalu_len);
// Reads the start code and the two header bytes; moves *p and *len to the
// payload. 0x80000004 when the unit is shorter than its header.
int32_t H265D_process_nalu_header(const uint8_t** p, int32_t* len, H265D_NALU_HEADER* h);
// Trailing bits (stop bit and zeros) of a payload, from its last byte back.
int32_t H265D_decode_rbsp_trailing(const uint8_t* last, int32_t len);
// Removes emulation-prevention bytes in place; returns the new length and the
// RBSP bit count (without trailing bits).
int32_t H265D_convert_ebsp_to_rbsp(uint8_t* p, int32_t len, int32_t* new_len, uint32_t* bits);
// The same, keeping the positions (in the input) of the first `cap` bytes
// it removed in `removed`; *count is how many it removed, which may exceed
// cap.
int32_t H265D_convert_ebsp_to_rbsp_marked(uint8_t* p, int32_t len, int32_t* new_len, uint32_t* bits,
                                          uint32_t* removed, int32_t cap, int32_t* count);

struct H265D_RBSP_READER {
  uint32_t bit_count;  // payload bits before the rbsp_stop_one_bit
  const uint8_t* data;
  uint32_t bit_pos;
  uint32_t byte_len;  // the payload's bytes: nothing at or past them is read
};

void H265D_UVLC_InitBitstream(const uint8_t* data, uint32_t byte_len, uint32_t bit_count,
                              H265D_RBSP_READER* r);

// The next 32 bits at the bit position, big-endian, zeros past the payload.
inline uint32_t H265D_UVLC_Peek32(const H265D_RBSP_READER* r) {
  const uint32_t byte = r->bit_pos >> 3;
  uint64_t w;
  if (byte + 8 <= r->byte_len) {
    std::memcpy(&w, r->data + byte, 8);
    w = __builtin_bswap64(w);
  } else {
    w = 0;
    for (uint32_t i = 0; i < 8; ++i)
      w = (w << 8) | (byte + i < r->byte_len ? r->data[byte + i] : 0);
  }
  return static_cast<uint32_t>((w << (r->bit_pos & 7)) >> 32);
}

inline void H265D_UVLC_SkipBits(H265D_RBSP_READER* r, uint32_t n) {
  // Past the end the position stops 32 bits beyond it.
  const uint64_t np = uint64_t{r->bit_pos} + n;
  const uint64_t limit = uint64_t{r->byte_len} * 8 + 32;
  r->bit_pos = static_cast<uint32_t>(np < limit ? np : limit);
}

// 1 to 25 bits.
inline uint32_t H265D_UVLC_ReadBits(H265D_RBSP_READER* r, uint32_t n) {
  const uint32_t v = H265D_UVLC_Peek32(r) >> (32 - n);
  H265D_UVLC_SkipBits(r, n);
  return v;
}
// 0 to 32 bits.
uint32_t H265D_UVLC_ReadBitsLong(H265D_RBSP_READER* r, uint32_t n);
uint32_t H265D_UVLC_ReadUeGolomb(H265D_RBSP_READER* r);
uint32_t H265D_UVLC_ReadUeGolombLong(H265D_RBSP_READER* r);
int32_t H265D_UVLC_ReadSeGolomb(H265D_RBSP_READER* r);
void H265D_UVLC_StreamByteAlign(H265D_RBSP_READER* r);
// Payload bits left before the trailing bits.
inline int64_t H265D_UVLC_BitsLeft(const H265D_RBSP_READER* r) {
  return int64_t{r->bit_count} - r->bit_pos;
}

struct H265D_EBSP_READER {
  const uint8_t* next;
  int32_t bytes_left;
  uint64_t cache;
  int32_t cached_bits;  // negative once reads ran past the end
  int32_t zero_run;
};

void H265D_IP_BITSTREAM_Init(H265D_EBSP_READER* r, const uint8_t* p, int32_t len);
uint32_t H265D_IP_BITSTREAM_ReadBits(H265D_EBSP_READER* r, uint32_t n);
uint32_t H265D_IP_BITSTREAM_PeekBits(H265D_EBSP_READER* r, uint32_t n);
void H265D_IP_BITSTREAM_SkipBits(H265D_EBSP_READER* r, uint32_t n);
uint32_t H265D_IP_BITSTREAM_ReadUeGolomb(H265D_EBSP_READER* r);
int32_t H265D_IP_BITSTREAM_ReadSeGolomb(H265D_EBSP_READER* r);
int32_t H265D_IP_BITSTREAM_MoreRBSPData(H265D_EBSP_READER* r);

// The six reader operations the parameter-set parsers run over.
struct H265D_READER_OPS {
  uint32_t (*read_bits)(void* st, uint32_t n);
  uint32_t (*read_bits_long)(void* st, uint32_t n);
  uint32_t (*read_ue)(void* st);
  uint32_t (*read_ue_long)(void* st);
  int32_t (*read_se)(void* st);
  void (*skip_bits)(void* st, uint32_t n);
  // Whether payload bits other than the trailing bits remain.
  int32_t (*more_data)(void* st);
};

void H265D_PARAMSETS_InitRBSP(H265D_READER_OPS* ops, H265D_RBSP_READER* r, const uint8_t* data,
                              uint32_t byte_len, uint32_t bit_count);
void H265D_PARAMSETS_InitEBSP(H265D_READER_OPS* ops, H265D_EBSP_READER* r, const uint8_t* data,
                              int32_t len);

// The reader the parsers use: an operations table and its state.
struct H265D_Reader {
  const H265D_READER_OPS* ops;
  void* st;
  uint32_t u(uint32_t n) {
    return n == 0 ? 0 : n <= 25 ? ops->read_bits(st, n) : ops->read_bits_long(st, n);
  }
  uint32_t ue() { return ops->read_ue(st); }
  uint32_t ue_long() { return ops->read_ue_long(st); }
  int32_t se() { return ops->read_se(st); }
  void skip(uint32_t n) {
    while (n > 24) {
      ops->skip_bits(st, 24);
      n -= 24;
    }
    if (n) ops->skip_bits(st, n);
  }
  bool more_data() { return ops->more_data(st) != 0; }
};

#endif  // QV_CODECS_H265DEC_BITSTREAM_H_
