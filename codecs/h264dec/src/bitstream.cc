/*
 * Finds NAL units in a byte stream and reads their payload bits in two ways. One removes the
 * emulation-prevention bytes in place for an H264D_BITSTREAM reader, and can put them back from a
 * list of positions. The other leaves the data alone and drops those bytes while filling a 64-bit
 * cache. Two operation tables put both readers behind the same void-pointer calls, so a parser can
 * work with either as long as table and reader match.
 */
#include "bitstream.h"

#include <cstring>

namespace {

// First i >= from with p[i] == p[i + 1] == 0 and i + 1 < limit, or -1.
// memchr jumps over the (rare) stretches without a zero byte.
int32_t NextZeroPair(const uint8_t* p, int32_t from, int32_t limit) {
  while (from + 1 < limit) {
    const auto* z = static_cast<const uint8_t*>(std::memchr(p + from, 0, limit - 1 - from));
    if (z == nullptr) return -1;
    const int32_t i = static_cast<int32_t>(z - p);
    if (p[i + 1] == 0) return i;
    // p[i + 1] is not zero, so neither i nor i + 1 can begin a pair.
    from = i + 2;
  }
  return -1;
}

// Start of a 00 00 01 start code at or after `from`, scanning while at least
// 4 bytes remain as the unit rules say, or -1.
int32_t FindStartCode(const uint8_t* p, int32_t length, int32_t from) {
  for (;;) {
    // i is at most length - 4, so a start code with no byte behind it is not reported.
    const int32_t i = NextZeroPair(p, from, length - 2);
    if (i < 0 || p[i + 2] == 1) return i;
    from = i + 1;
  }
}

// End of the unit starting at `from`: the next 00 00 00 or 00 00 01.
int32_t FindUnitEnd(const uint8_t* p, int32_t length, int32_t from) {
  for (;;) {
    const int32_t i = NextZeroPair(p, from, length - 2);
    if (i < 0) return length;
    // Stopping at 00 00 00 too leaves the zeros before a start code out of the unit.
    if (p[i + 2] <= 1) return i;
    from = i + 1;
  }
}

// Position of the next emulation-prevention byte (00 00 03) at or after
// `from` + 2, or -1.
int32_t NextEscape(const uint8_t* p, int32_t length, int32_t from) {
  for (;;) {
    const int32_t i = NextZeroPair(p, from, length - 1);
    if (i < 0) return -1;
    if (p[i + 2] == 3) return i + 2;
    from = i + 1;
  }
}

// Counts payload bits without the stop bit and the zeros after it. A last nonzero byte of A8
// (10101000) has three trailing zeros, so 8 - (3 + 1) = 4 of its bits count.
int32_t RbspBits(const uint8_t* p, int32_t kept) {
  int32_t last = kept - 1;
  while (last >= 0 && p[last] == 0) --last;
  if (last < 0) return kept * 8;  // all zero: every bit counts
  return last * 8 + 8 - (__builtin_ctz(p[last]) + 1);
}

}  // namespace

int32_t H264D_get_nalu(const uint8_t* buffer, int32_t length, int32_t* start, int32_t* size,
                       int32_t* start_code_length) {
  if (buffer == nullptr || length < 3) return H264D_ERR_STREAM;
  const int32_t sc = FindStartCode(buffer, length, 0);
  if (sc < 0) return H264D_ERR_STREAM;
  const int32_t begin = sc + 3;
  const int32_t end = FindUnitEnd(buffer, length, begin);
  *start = begin;
  *size = end - begin;
  *start_code_length = (sc > 0 && buffer[sc - 1] == 0) ? 4 : 3;
  return H264D_OK;
}

int32_t H264D_process_nalu_header(const uint8_t* nal, int32_t length, H264D_NAL_HEADER* header) {
  const uint8_t b = length > 0 ? nal[0] : 0;
  header->forbidden_zero_bit = b >> 7;
  header->nal_ref_idc = (b >> 5) & 3;
  header->nal_unit_type = b & 31;
  return H264D_OK;
}

// 00 00 03 01 becomes 00 00 01: the escape is at 2, one byte moves down, kept is 3 and bits is 23.
// The freed tail is cleared.
int32_t H264D_convert_ebsp_to_rbsp(uint8_t* payload, int32_t length, int32_t* kept,
                                   int32_t* bits) {
  if (length < 0) length = 0;
  int32_t q = NextEscape(payload, length, 0);
  int32_t w = q < 0 ? length : q;
  // Move each stretch between removed bytes down once; a removal resets the
  // zero count, so the next escape is searched from the byte after it.
  while (q >= 0) {
    const int32_t r = q + 1;
    q = NextEscape(payload, length, r);
    const int32_t stop = q < 0 ? length : q;
    std::memmove(payload + w, payload + r, stop - r);
    w += stop - r;
  }
  std::memset(payload + w, 0, length - w);
  *kept = w;
  *bits = RbspBits(payload, w);
  return H264D_OK;
}

// Same removal, but it notes where each byte was, as an index into the escaped payload, for
// H264D_convert_rbsp_to_ebsp_pos. `positions` needs 128 entries: up to 127 indexes and the closing
// -1.
int32_t H264D_convert_ebsp_to_rbsp_pos(uint8_t* payload, int32_t length, H264D_BITSTREAM* reader,
                                       int32_t* positions) {
  if (length < 0) length = 0;
  int32_t w = 0, zeros = 0, count = 0;
  for (int32_t r = 0; r < length; ++r) {
    const uint8_t b = payload[r];
    if (zeros >= 2 && b == 3) {
      if (count >= 127) return H264D_ERR_STREAM;
      positions[count++] = r;
      zeros = 0;
      continue;
    }
    payload[w++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  std::memset(payload + w, 0, length - w);
  positions[count] = -1;
  if (reader != nullptr) H264D_UVLC_InitBitstream(reader, payload, w, RbspBits(payload, w));
  return H264D_OK;
}

// Undoes the removal; `length` is the escaped length, not the kept one. With 00 00 01, length 4
// and positions {2, -1}, 01 moves to index 3 and 03 goes to index 2, while the bytes below are
// already in place.
int32_t H264D_convert_rbsp_to_ebsp_pos(uint8_t* payload, int32_t length, const int32_t* positions) {
  int32_t n = 0;
  while (positions[n] >= 0) ++n;
  // Walk backwards so every byte moves once; the buffer holds length bytes.
  int32_t kept = length - n;
  int32_t w = length - 1;
  int32_t r = kept - 1;
  for (int32_t k = n - 1; k >= 0; --k) {
    const int32_t pos = positions[k];
    while (w > pos) payload[w--] = payload[r--];
    payload[w--] = 3;
  }
  return H264D_OK;
}

void H264D_UVLC_InitBitstream(H264D_BITSTREAM* bs, const uint8_t* data, int32_t size_bytes,
                              int32_t size_bits) {
  bs->data = data;
  bs->size_bytes = size_bytes;
  bs->size_bits = size_bits;
  bs->pos = 0;
}

// --------------------------------------------------------------------------
// Escaped-payload reader.

namespace {

// The cache is left-aligned, with the next bit at bit 63. A whole byte fits while cache_bits is at
// most 56; with 8 bits cached, the next byte is shifted by 48. zero_count lives in the reader, so
// an escape is recognised even when its zeros came with an earlier refill.
void EbspRefill(H264D_EBSP_BITSTREAM* bs) {
  // Bits past the cached ones are always zero, so reads past the end give 0.
  while (bs->cache_bits <= 56 && bs->bytes_left > 0) {
    const uint8_t b = *bs->data++;
    bs->bytes_left--;
    if (bs->zero_count >= 2 && b == 3) {
      bs->zero_count = 0;
      continue;
    }
    bs->zero_count = b == 0 ? bs->zero_count + 1 : 0;
    bs->cache |= static_cast<uint64_t>(b) << (56 - bs->cache_bits);
    bs->cache_bits += 8;
  }
}

}  // namespace

// The reader keeps the pointer and loads bytes as needed, so the data must stay valid and
// unchanged while it is in use.
void H264D_IP_BITSTREAM_Init(H264D_EBSP_BITSTREAM* bs, const uint8_t* data, int32_t length) {
  bs->data = data;
  bs->bytes_left = length > 0 ? length : 0;
  bs->cache = 0;
  bs->cache_bits = 0;
  bs->zero_count = 0;
  EbspRefill(bs);
}

uint32_t H264D_IP_BITSTREAM_PeekBits(H264D_EBSP_BITSTREAM* bs, int n) {
  // Shifting a 64-bit value by 64 is undefined, so n = 0 is answered here. n may be at most 32,
  // the width of the result.
  if (n == 0) return 0;
  if (bs->cache_bits < n) EbspRefill(bs);
  return static_cast<uint32_t>(bs->cache >> (64 - n));
}

void H264D_IP_BITSTREAM_SkipBits(H264D_EBSP_BITSTREAM* bs, int n) {
  while (n > 0) {
    if (bs->cache_bits < 32) EbspRefill(bs);
    const int step = n > 32 ? 32 : n;
    bs->cache <<= step;
    bs->cache_bits -= step;
    // Past the end the count would go negative and upset the shift in EbspRefill.
    if (bs->cache_bits < 0) bs->cache_bits = 0;
    n -= step;
  }
}

uint32_t H264D_IP_BITSTREAM_ReadBits(H264D_EBSP_BITSTREAM* bs, int n) {
  const uint32_t v = H264D_IP_BITSTREAM_PeekBits(bs, n);
  H264D_IP_BITSTREAM_SkipBits(bs, n);
  return v;
}

uint32_t H264D_IP_BITSTREAM_ReadUeGolomb(H264D_EBSP_BITSTREAM* bs) {
  int zeros = 0;
  while (H264D_IP_BITSTREAM_ReadBits(bs, 1) == 0) {
    // Reads past the end keep giving zeros, so this cap also ends the loop. It limits results to
    // 2^21 - 2, well below the error code's unsigned value.
    if (++zeros > 20) return static_cast<uint32_t>(H264D_ERR_STREAM);
  }
  if (zeros == 0) return 0;
  // For 00101 there are two zeros and the suffix 01, so the result is (4 | 1) - 1 = 4.
  return ((1u << zeros) | H264D_IP_BITSTREAM_ReadBits(bs, zeros)) - 1;
}

int32_t H264D_IP_BITSTREAM_ReadSeGolomb(H264D_EBSP_BITSTREAM* bs) {
  const uint32_t k = H264D_IP_BITSTREAM_ReadUeGolomb(bs);
  if (k == static_cast<uint32_t>(H264D_ERR_STREAM)) return H264D_ERR_STREAM;
  // Codes 1, 2, 3, 4 map to 1, -1, 2, -2.
  return (k & 1) ? static_cast<int32_t>((k + 1) >> 1) : -static_cast<int32_t>(k >> 1);
}

int32_t H264D_IP_BITSTREAM_MoreRBSPData(H264D_EBSP_BITSTREAM* bs) {
  EbspRefill(bs);
  // A one bit beyond the cache means the current position is before the stop bit.
  int zeros = bs->zero_count;
  // Looks for a one bit in the bytes not yet cached, skipping escapes, so trailing 00 00 03
  // padding does not count as data.
  for (int32_t i = 0; i < bs->bytes_left; ++i) {
    const uint8_t b = bs->data[i];
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    if (b != 0) return bs->cache_bits > 0 ? 1 : 0;
    zeros++;
  }
  if (bs->cache == 0) return 0;
  return (bs->cache << 1) == 0 ? 0 : 1;  // only the stop bit left: no more data
}

// --------------------------------------------------------------------------
// Operation tables.

namespace {

// The cast fixes the reader type: these entries need an H264D_BITSTREAM, the Ebsp ones below an
// H264D_EBSP_BITSTREAM.
uint32_t RbspReadBits(void* r, int n) {
  return H264D_UVLC_ReadBits(static_cast<H264D_BITSTREAM*>(r), n);
}
uint32_t RbspReadUe(void* r) { return H264D_UVLC_ReadUeGolombLong(static_cast<H264D_BITSTREAM*>(r)); }
int32_t RbspReadSe(void* r) { return H264D_UVLC_ReadSeGolomb(static_cast<H264D_BITSTREAM*>(r)); }
uint32_t RbspShowBits(void* r, int n) {
  return H264D_UVLC_ShowBits(static_cast<H264D_BITSTREAM*>(r), n);
}
void RbspSkipBits(void* r, int n) { H264D_UVLC_SkipBits(static_cast<H264D_BITSTREAM*>(r), n); }
int32_t RbspMore(void* r) { return H264D_UVLC_MoreRBSPData(static_cast<H264D_BITSTREAM*>(r)); }

uint32_t EbspReadBits(void* r, int n) {
  return H264D_IP_BITSTREAM_ReadBits(static_cast<H264D_EBSP_BITSTREAM*>(r), n);
}
uint32_t EbspReadUe(void* r) {
  return H264D_IP_BITSTREAM_ReadUeGolomb(static_cast<H264D_EBSP_BITSTREAM*>(r));
}
int32_t EbspReadSe(void* r) {
  return H264D_IP_BITSTREAM_ReadSeGolomb(static_cast<H264D_EBSP_BITSTREAM*>(r));
}
uint32_t EbspShowBits(void* r, int n) {
  return H264D_IP_BITSTREAM_PeekBits(static_cast<H264D_EBSP_BITSTREAM*>(r), n);
}
void EbspSkipBits(void* r, int n) {
  H264D_IP_BITSTREAM_SkipBits(static_cast<H264D_EBSP_BITSTREAM*>(r), n);
}
int32_t EbspMore(void* r) {
  return H264D_IP_BITSTREAM_MoreRBSPData(static_cast<H264D_EBSP_BITSTREAM*>(r));
}

}  // namespace

// The table is filled by position, so the order must follow the members of H264D_BS_OPS.
void H264D_PARAMSETS_InitRBSP(H264D_BS_OPS* ops) {
  *ops = {RbspReadBits, RbspReadUe, RbspReadSe, RbspShowBits, RbspSkipBits, RbspMore};
}

void H264D_PARAMSETS_InitEBSP(H264D_BS_OPS* ops) {
  *ops = {EbspReadBits, EbspReadUe, EbspReadSe, EbspShowBits, EbspSkipBits, EbspMore};
}
