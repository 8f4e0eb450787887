// NAL units of a byte stream, emulation-prevention removal, and the two bit
// readers: the RBSP reader of slices and in-stream parameter sets, and the
// escaped-payload reader of the decoder-less probes. No reader touches a byte
// beyond the data it was given; bits beyond it read as zero.
#ifndef QV_CODECS_H264DEC_BITSTREAM_H_
#define QV_CODECS_H264DEC_BITSTREAM_H_

#include <cstdint>
#include <cstring>

#include "h264d_types.h"

struct H264D_NAL_HEADER {
  int32_t forbidden_zero_bit;
  int32_t nal_ref_idc;
  int32_t nal_unit_type;
};

// Finds the next NAL unit: 1, or 0x80000004 when no start code is found.
int32_t H264D_get_nalu(const uint8_t* buffer, int32_t length, int32_t* start, int32_t* size,
                       int32_t* start_code_length);
int32_t H264D_process_nalu_header(const uint8_t* nal, int32_t length, H264D_NAL_HEADER* header);
// Removes emulation-prevention bytes in place; *kept = bytes kept, *bits = RBSP
// size without the stop bit and trailing zeros.
int32_t H264D_convert_ebsp_to_rbsp(uint8_t* payload, int32_t length, int32_t* kept,
                                   int32_t* bits);
// The same recording up to 127 removal positions (ended by -1), and the reverse.
int32_t H264D_convert_ebsp_to_rbsp_pos(uint8_t* payload, int32_t length, H264D_BITSTREAM* reader,
                                       int32_t* positions);
int32_t H264D_convert_rbsp_to_ebsp_pos(uint8_t* payload, int32_t length, const int32_t* positions);

// --------------------------------------------------------------------------
// RBSP reader.
inline uint64_t H264D_LoadBE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

inline uint32_t H264D_LoadBE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

// Eight bytes from `p`, zeros for any at or past `end`.
inline uint64_t H264D_LoadBE64Bounded(const uint8_t* p, const uint8_t* end) {
  if (p + 8 <= end) return H264D_LoadBE64(p);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    v <<= 8;
    if (p + i < end) v |= p[i];
  }
  return v;
}

void H264D_UVLC_InitBitstream(H264D_BITSTREAM* bs, const uint8_t* data, int32_t size_bytes,
                              int32_t size_bits);

inline uint32_t H264D_UVLC_ShowBits32(const H264D_BITSTREAM* bs) {
  const uint32_t byte = bs->pos >> 3;
  if (byte >= static_cast<uint32_t>(bs->size_bytes)) return 0;
  const uint64_t w =
      H264D_LoadBE64Bounded(bs->data + byte, bs->data + bs->size_bytes) << (bs->pos & 7);
  return static_cast<uint32_t>(w >> 32);
}

inline uint32_t H264D_UVLC_ShowBits(const H264D_BITSTREAM* bs, int n) {
  return n == 0 ? 0 : H264D_UVLC_ShowBits32(bs) >> (32 - n);
}

inline void H264D_UVLC_SkipBits(H264D_BITSTREAM* bs, int n) { bs->pos += n; }

// Up to 25 bits in one step (any n up to 32 works here).
inline uint32_t H264D_UVLC_ReadBits(H264D_BITSTREAM* bs, int n) {
  const uint32_t v = H264D_UVLC_ShowBits(bs, n);
  bs->pos += n;
  return v;
}

inline uint32_t H264D_UVLC_ReadBitsLong(H264D_BITSTREAM* bs, int n) {
  return H264D_UVLC_ReadBits(bs, n);
}

inline uint32_t H264D_UVLC_ReadBit(H264D_BITSTREAM* bs) {
  const uint32_t byte = bs->pos >> 3;
  uint32_t v = 0;
  if (byte < static_cast<uint32_t>(bs->size_bytes)) v = (bs->data[byte] >> (7 - (bs->pos & 7))) & 1;
  bs->pos++;
  return v;
}

// ue(v) with codes of up to 32 bits; an impossible code (32 or more leading
// zeros) gives 0xFFFFFFFF, which every caller's range check refuses.
inline uint32_t H264D_UVLC_ReadUeGolombLong(H264D_BITSTREAM* bs) {
  uint32_t w = H264D_UVLC_ShowBits32(bs);
  if (w >= 0x00010000u) {  // at most 15 leading zeros: the code fits the window
    const int lz = __builtin_clz(w);
    const int len = 2 * lz + 1;
    bs->pos += len;
    return (w >> (32 - len)) - 1;
  }
  if (w == 0) {
    bs->pos += 32;
    return 0xFFFFFFFFu;
  }
  const int lz = __builtin_clz(w);
  bs->pos += lz;
  const uint32_t suffix = H264D_UVLC_ReadBits(bs, lz + 1);  // includes the leading 1
  return suffix - 1;
}

inline uint32_t H264D_UVLC_ReadUeGolomb(H264D_BITSTREAM* bs) {
  return H264D_UVLC_ReadUeGolombLong(bs);
}

inline int32_t H264D_UVLC_ReadSeGolomb(H264D_BITSTREAM* bs) {
  const uint32_t k = H264D_UVLC_ReadUeGolombLong(bs);
  const int64_t v = (k & 1) ? static_cast<int64_t>((static_cast<uint64_t>(k) + 1) >> 1)
                            : -static_cast<int64_t>(k >> 1);
  if (v > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(v);
}

inline void H264D_UVLC_StreamByteAlign(H264D_BITSTREAM* bs) { bs->pos = (bs->pos + 7) & ~7u; }

// 1 more data, 0 the stop bit is next, 0x80000004 the position has passed it.
inline int32_t H264D_UVLC_MoreRBSPData(const H264D_BITSTREAM* bs) {
  if (bs->pos > static_cast<uint32_t>(bs->size_bits)) return H264D_ERR_STREAM;
  return bs->pos < static_cast<uint32_t>(bs->size_bits) ? 1 : 0;
}

// --------------------------------------------------------------------------
// Escaped-payload reader (removes emulation prevention while reading).
struct H264D_EBSP_BITSTREAM {
  const uint8_t* data;
  int32_t bytes_left;
  uint64_t cache;
  int32_t cache_bits;
  int32_t zero_count;
};

void H264D_IP_BITSTREAM_Init(H264D_EBSP_BITSTREAM* bs, const uint8_t* data, int32_t length);
uint32_t H264D_IP_BITSTREAM_ReadBits(H264D_EBSP_BITSTREAM* bs, int n);
uint32_t H264D_IP_BITSTREAM_PeekBits(H264D_EBSP_BITSTREAM* bs, int n);
void H264D_IP_BITSTREAM_SkipBits(H264D_EBSP_BITSTREAM* bs, int n);
uint32_t H264D_IP_BITSTREAM_ReadUeGolomb(H264D_EBSP_BITSTREAM* bs);
int32_t H264D_IP_BITSTREAM_ReadSeGolomb(H264D_EBSP_BITSTREAM* bs);
int32_t H264D_IP_BITSTREAM_MoreRBSPData(H264D_EBSP_BITSTREAM* bs);

// The six operations of one reader, so parameter-set parsing serves both.
struct H264D_BS_OPS {
  uint32_t (*read_bits)(void* reader, int n);
  uint32_t (*read_ue)(void* reader);
  int32_t (*read_se)(void* reader);
  uint32_t (*show_bits)(void* reader, int n);
  void (*skip_bits)(void* reader, int n);
  int32_t (*more_rbsp_data)(void* reader);
};

void H264D_PARAMSETS_InitRBSP(H264D_BS_OPS* ops);
void H264D_PARAMSETS_InitEBSP(H264D_BS_OPS* ops);

#endif  // QV_CODECS_H264DEC_BITSTREAM_H_
