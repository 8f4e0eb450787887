// NAL unit splitting, emulation-prevention removal and the two bit readers.
#include "bitstream.h"

#include <cstring>

// Finds the first NAL unit and returns it with its start code; bytes before the start code are
// skipped. On failure the outputs are not written. Five bytes are the least that hold a short
// start code and the two-byte header.
int32_t H265D_get_nalu(const uint8_t* buf, int32_t len, const uint8_t** nalu, int32_t* nalu_len) {
  if (buf == nullptr || len < 5) return H265D_ERR_STREAM;
  int32_t start = -1;
  for (int32_t i = 0; i + 5 <= len; ++i) {
    // A start code begins at a zero byte.
    while (i + 8 <= len && !H265D_WordHasZeroByte(buf + i)) i += 8;
    // The eight-byte steps can carry i too close to the end for the reads below, so the bound is
    // tested again.
    if (i + 5 > len) break;
    if (buf[i] == 0 && buf[i + 1] == 0) {
      if (buf[i + 2] == 0 && buf[i + 3] == 1) {
        start = i;
        break;
      }
      if (buf[i + 2] == 1) {
        start = i;
        break;
      }
    }
  }
  if (start < 0) return H265D_ERR_STREAM;
  // The next 00 00 01 at least two bytes on and followed by one more byte; a
  // zero just before it belongs to its four-byte form.
  int32_t end = len;
  // Starting two bytes on keeps the 00 00 01 inside the unit's own 00 00 00 01 from being taken
  // for the next one.
  for (int32_t i = start + 2; i + 3 < len; ++i) {
    // The library's zero-byte search is the fastest step over slice data.
    const void* z = std::memchr(buf + i, 0, static_cast<size_t>(len - 3 - i));
    if (z == nullptr) break;
    i = static_cast<int32_t>(static_cast<const uint8_t*>(z) - buf);
    if (buf[i + 1] == 0 && buf[i + 2] == 1) {
      // In 00 00 01 40 01 AA 00 00 00 01 with more data after it, the match is at 7 and byte 6 is
      // zero, so the unit ends at 6.
      end = buf[i - 1] == 0 ? i - 1 : i;
      break;
    }
  }
  *nalu = buf + start;
  *nalu_len = end - start;
  return H265D_OK;
}

int32_t H265D_process_nalu_header(const uint8_t** p, int32_t* len, H265D_NALU_HEADER* h) {
  if (h == nullptr) return H265D_ERR_NULL;
  const uint8_t* b = *p;
  // Whatever is not the four-byte form is taken as three bytes; the caller must pass data that
  // begins with a start code, as H265D_get_nalu returns it. The pointer and length move past the
  // header only on success.
  const int32_t sc = (*len >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1) ? 4 : 3;
  // A start code directly followed by another one has no header.
  if (*len < sc + 2) return H265D_ERR_STREAM;
  // Header bytes 42 01 give type 33, layer 0 and temporal id 0, the last being stored in the
  // stream plus one.
  h->nal_unit_type = (b[sc] >> 1) & 0x3F;
  h->nuh_layer_id = static_cast<uint8_t>(((b[sc] & 1) << 5) | (b[sc + 1] >> 3));
  h->temporal_id = static_cast<uint8_t>((b[sc + 1] & 7) - 1);
  *p = b + sc + 2;
  *len -= sc + 2;
  return H265D_OK;
}

// Counts the bits to cut off the end, the stop bit included, walking back from the last byte. For
// 50 00 that is 8 for the zero byte, then 4 zeros and the stop bit, 13 in all.
int32_t H265D_decode_rbsp_trailing(const uint8_t* last, int32_t len) {
  if (len <= 0) return 0;
  int32_t bits = 0;
  const uint8_t* p = last;
  for (int32_t i = 0; i < len; ++i, --p) {
    if (*p != 0) return bits + __builtin_ctz(*p) + 1;
    bits += 8;
  }
  return 0;  // zeros throughout: the whole payload counts
}

int32_t H265D_convert_ebsp_to_rbsp(uint8_t* p, int32_t len, int32_t* new_len, uint32_t* bits) {
  int32_t count = 0;
  // With a capacity of 0 the null position list is not written to.
  return H265D_convert_ebsp_to_rbsp_marked(p, len, new_len, bits, nullptr, 0, &count);
}

// Works in place: the write index cannot pass the read index. 12 00 00 03 00 00 03 01 becomes 12
// 00 00 00 00 01 with 3 and 6 as removed positions, a length of 6 and 48 - 1 = 47 payload bits.
int32_t H265D_convert_ebsp_to_rbsp_marked(uint8_t* p, int32_t len, int32_t* new_len, uint32_t* bits,
                                          uint32_t* removed, int32_t cap, int32_t* count) {
  int32_t out = 0, zeros = 0;
  *count = 0;
  for (int32_t i = 0; i < len; ++i) {
    // Bytes up to the next zero after a non-zero one are moved whole.
    if (zeros == 0) {
      const void* z = std::memchr(p + i, 0, static_cast<size_t>(len - i));
      const int32_t next =
          z == nullptr ? len : static_cast<int32_t>(static_cast<const uint8_t*>(z) - p);
      // Source and target may overlap once a byte has been removed, hence memmove.
      if (out != i) std::memmove(p + out, p + i, static_cast<size_t>(next - i));
      out += next - i;
      i = next;
    }
    if (i >= len) break;
    const uint8_t b = p[i];
    if (zeros == 2 && b == 3) {
      // Positions refer to the data before removal. The count goes on past cap, so a caller can
      // tell that its list was too short.
      if (*count < cap) removed[*count] = static_cast<uint32_t>(i);
      ++*count;
      zeros = 0;
      continue;  // the byte after it is ordinary data
    }
    zeros = b == 0 ? zeros + 1 : 0;
    p[out++] = b;
  }
  *new_len = out;
  *bits = static_cast<uint32_t>(8 * int64_t{out} - H265D_decode_rbsp_trailing(p + out - 1, out));
  return H265D_OK;
}

// --------------------------------------------------------------------------
// RBSP reader.
void H265D_UVLC_InitBitstream(const uint8_t* data, uint32_t byte_len, uint32_t bit_count,
                              H265D_RBSP_READER* r) {
  r->data = data;
  r->byte_len = byte_len;
  r->bit_count = bit_count;
  r->bit_pos = 0;
}

// Takes up to 32 bits. More than 25 are read as 16 high bits and the rest: 30 is 16 and then 14.
uint32_t H265D_UVLC_ReadBitsLong(H265D_RBSP_READER* r, uint32_t n) {
  if (n == 0) return 0;
  if (n <= 25) return H265D_UVLC_ReadBits(r, n);
  const uint32_t hi = H265D_UVLC_ReadBits(r, 16);
  return (hi << (n - 16)) | H265D_UVLC_ReadBits(r, n - 16);
}

uint32_t H265D_UVLC_ReadUeGolomb(H265D_RBSP_READER* r) {
  const uint32_t w = H265D_UVLC_Peek32(r);
  if (w >= (1u << 16)) {  // up to 15 leading zeros: one look
    // For 00101 z is 2; the top five bits are 5, and 5 - 1 = 4.
    const int z = __builtin_clz(w);
    H265D_UVLC_SkipBits(r, 2 * z + 1);
    return (w >> (31 - 2 * z)) - 1;
  }
  return H265D_UVLC_ReadUeGolombLong(r);
}

uint32_t H265D_UVLC_ReadUeGolombLong(H265D_RBSP_READER* r) {
  const uint32_t w = H265D_UVLC_Peek32(r);
  const int z = w == 0 ? 32 : __builtin_clz(w);
  // No code has 32 leading zeros: they are consumed and the largest value is returned. Up to 31
  // zeros need a read of 32 bits, hence the long form below.
  if (z >= 32) {
    H265D_UVLC_SkipBits(r, 32);
    return 0xFFFFFFFFu;
  }
  H265D_UVLC_SkipBits(r, z);
  return H265D_UVLC_ReadBitsLong(r, z + 1) - 1;
}

int32_t H265D_UVLC_ReadSeGolomb(H265D_RBSP_READER* r) {
  const uint32_t k = H265D_UVLC_ReadUeGolomb(r);
  // Odd codes are positive and even ones negative: 1, 2, 3, 4 give 1, -1, 2, -2.
  return (k & 1) ? static_cast<int32_t>((k >> 1) + 1) : -static_cast<int32_t>(k >> 1);
}

void H265D_UVLC_StreamByteAlign(H265D_RBSP_READER* r) {
  // The outer mask makes the skip 0 at an aligned position; at bit 13 it is 3.
  H265D_UVLC_SkipBits(r, (8 - (r->bit_pos & 7)) & 7);
}

// --------------------------------------------------------------------------
// EBSP reader.
namespace {

// Tops up the 64-bit cache, whose next bit is the highest one. The zero run is kept in the reader,
// so an emulation-prevention byte is recognised even when its zeros came in an earlier call.
void Fill(H265D_EBSP_READER* r) {
  while (r->cached_bits <= 56 && r->bytes_left > 0) {
    uint8_t b = *r->next++;
    r->bytes_left--;
    if (b == 3 && r->zero_run >= 2) {
      r->zero_run = 0;
      if (r->bytes_left <= 0) break;
      b = *r->next++;  // taken as data without the test
      r->bytes_left--;
      r->zero_run = b == 0 ? 1 : 0;
    } else {
      r->zero_run = b == 0 ? r->zero_run + 1 : 0;
    }
    // After a skip past the cached bits the count is negative; new bytes then start again at the
    // top of the cache.
    const int32_t at = r->cached_bits < 0 ? 0 : r->cached_bits;
    r->cache |= uint64_t{b} << (56 - at);
    r->cached_bits = at + 8;
  }
}

}  // namespace

void H265D_IP_BITSTREAM_Init(H265D_EBSP_READER* r, const uint8_t* p, int32_t len) {
  r->next = p;
  r->bytes_left = len > 0 ? len : 0;
  r->cache = 0;
  r->cached_bits = 0;
  r->zero_run = 0;
  Fill(r);
}

uint32_t H265D_IP_BITSTREAM_PeekBits(H265D_EBSP_READER* r, uint32_t n) {
  if (static_cast<int32_t>(n) > r->cached_bits) Fill(r);
  // n must be 1..32, as a shift by 64 is undefined. Bits past the end of the data read as zero.
  return static_cast<uint32_t>(r->cache >> (64 - n));
}

void H265D_IP_BITSTREAM_SkipBits(H265D_EBSP_READER* r, uint32_t n) {
  if (static_cast<int32_t>(n) > r->cached_bits) Fill(r);
  // A shift by 64 or more is undefined, so it is replaced by clearing the cache.
  r->cache = n >= 64 ? 0 : r->cache << n;
  r->cached_bits -= static_cast<int32_t>(n);
  // The floor keeps repeated skips past the end from running the count down without limit.
  if (r->cached_bits < -64) r->cached_bits = -64;
}

uint32_t H265D_IP_BITSTREAM_ReadBits(H265D_EBSP_READER* r, uint32_t n) {
  if (n == 0) return 0;
  const uint32_t v = H265D_IP_BITSTREAM_PeekBits(r, n);
  H265D_IP_BITSTREAM_SkipBits(r, n);
  return v;
}

uint32_t H265D_IP_BITSTREAM_ReadUeGolomb(H265D_EBSP_READER* r) {
  int z = 0;
  while (H265D_IP_BITSTREAM_ReadBits(r, 1) == 0) {
    // Data that has run out reads as zeros, so this limit also ends the loop there. The largest
    // valid result is 2^21 - 2, so the error code cannot be mistaken for a value.
    if (++z > 20) return static_cast<uint32_t>(H265D_ERR_STREAM);
  }
  if (z == 0) return 0;
  return (1u << z) - 1 + H265D_IP_BITSTREAM_ReadBits(r, z);
}

int32_t H265D_IP_BITSTREAM_ReadSeGolomb(H265D_EBSP_READER* r) {
  const uint32_t k = H265D_IP_BITSTREAM_ReadUeGolomb(r);
  // Must come before the sign mapping, which would turn the error code into an ordinary negative
  // number.
  if (k == static_cast<uint32_t>(H265D_ERR_STREAM)) return H265D_ERR_STREAM;
  return (k & 1) ? static_cast<int32_t>((k >> 1) + 1) : -static_cast<int32_t>(k >> 1);
}

int32_t H265D_IP_BITSTREAM_MoreRBSPData(H265D_EBSP_READER* r) {
  // Without the refill a nearly empty cache could look like the last byte while more bytes are
  // waiting. With three bits 100 left, the top byte is 0x80 and the answer is 0.
  if (r->cached_bits < 57) Fill(r);
  if (r->cached_bits <= 0) return 0;
  if (r->cached_bits > 8) return 1;
  // The last byte: data unless it is a stop bit followed by zeros.
  return static_cast<uint32_t>(r->cache >> 56) == 0x80 ? 0 : 1;
}

// --------------------------------------------------------------------------
// Operations tables.
namespace {

// These adapters let one parameter set parser run on either reader through a void pointer. The
// pointer must be of the type its table expects, as the casts are not checked.
uint32_t RbspBits(void* s, uint32_t n) {
  return H265D_UVLC_ReadBits(static_cast<H265D_RBSP_READER*>(s), n);
}
uint32_t RbspBitsLong(void* s, uint32_t n) {
  return H265D_UVLC_ReadBitsLong(static_cast<H265D_RBSP_READER*>(s), n);
}
uint32_t RbspUe(void* s) { return H265D_UVLC_ReadUeGolomb(static_cast<H265D_RBSP_READER*>(s)); }
uint32_t RbspUeLong(void* s) {
  return H265D_UVLC_ReadUeGolombLong(static_cast<H265D_RBSP_READER*>(s));
}
int32_t RbspSe(void* s) { return H265D_UVLC_ReadSeGolomb(static_cast<H265D_RBSP_READER*>(s)); }
void RbspSkip(void* s, uint32_t n) { H265D_UVLC_SkipBits(static_cast<H265D_RBSP_READER*>(s), n); }
// Comparing with the bit count is enough here, because the trailing bits were already taken off it
// when the payload was converted.
int32_t RbspMore(void* s) { return H265D_UVLC_BitsLeft(static_cast<H265D_RBSP_READER*>(s)) > 0; }

uint32_t EbspBits(void* s, uint32_t n) {
  return H265D_IP_BITSTREAM_ReadBits(static_cast<H265D_EBSP_READER*>(s), n);
}
uint32_t EbspUe(void* s) {
  return H265D_IP_BITSTREAM_ReadUeGolomb(static_cast<H265D_EBSP_READER*>(s));
}
int32_t EbspSe(void* s) {
  return H265D_IP_BITSTREAM_ReadSeGolomb(static_cast<H265D_EBSP_READER*>(s));
}
void EbspSkip(void* s, uint32_t n) {
  H265D_IP_BITSTREAM_SkipBits(static_cast<H265D_EBSP_READER*>(s), n);
}
int32_t EbspMore(void* s) {
  return H265D_IP_BITSTREAM_MoreRBSPData(static_cast<H265D_EBSP_READER*>(s));
}

const H265D_READER_OPS kRbspOps = {RbspBits, RbspBitsLong, RbspUe,  RbspUeLong,
                                   RbspSe,   RbspSkip,     RbspMore};
// The 64-bit cache serves reads of up to 32 bits, so the plain and the long entries share one
// function.
const H265D_READER_OPS kEbspOps = {EbspBits, EbspBits, EbspUe, EbspUe, EbspSe, EbspSkip, EbspMore};

}  // namespace

void H265D_PARAMSETS_InitRBSP(H265D_READER_OPS* ops, H265D_RBSP_READER* r, const uint8_t* data,
                              uint32_t byte_len, uint32_t bit_count) {
  *ops = kRbspOps;
  // The reader keeps the pointer, so the converted data must stay in place while it is being
  // parsed.
  H265D_UVLC_InitBitstream(data, byte_len, bit_count, r);
}

void H265D_PARAMSETS_InitEBSP(H265D_READER_OPS* ops, H265D_EBSP_READER* r, const uint8_t* data,
                              int32_t len) {
  *ops = kEbspOps;
  // Takes the payload with its emulation-prevention bytes, which are dropped while reading; the
  // data itself is not changed.
  H265D_IP_BITSTREAM_Init(r, data, len);
}
