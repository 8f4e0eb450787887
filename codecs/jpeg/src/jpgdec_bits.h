// Bit reader over compacted entropy-coded bytes and Huffman decoding. Bits
// are taken from a 64-bit window refilled from the byte position; bytes
// beyond the end read as zero, so a damaged scan runs into the position
// check instead of past the stream.
#ifndef QV_CODECS_JPEG_JPGDEC_BITS_H_
#define QV_CODECS_JPEG_JPGDEC_BITS_H_

#include <cstdint>
#include <cstring>

#include "jpgdec_internal.h"

namespace jpgdec {

struct BitReader {
  const uint8_t* data;
  size_t length;
  size_t pos;    // next byte to load (may pass length: zeros)
  uint64_t buf;  // unread bits, left-aligned
  int bits;      // unread bits held in buf

  void Init(const uint8_t* d, size_t n) {
    data = d;
    length = n;
    pos = 0;
    buf = 0;
    bits = 0;
  }

  // Bits consumed so far.
  uint64_t Position() const { return uint64_t{pos} * 8 - static_cast<uint64_t>(bits); }
  bool Overrun() const { return Position() > uint64_t{length} * 8; }

  // At least 57 bits held afterwards.
  inline void Refill() {
    if (bits > 56) return;
    if (pos + 8 <= length) {
      uint64_t w;
      std::memcpy(&w, data + pos, 8);
      w = __builtin_bswap64(w);
      buf |= w >> bits;
      const int take = (63 - bits) >> 3;
      pos += static_cast<size_t>(take);
      bits += take * 8;
      return;
    }
    while (bits <= 56) {
      const uint64_t b = pos < length ? data[pos] : 0;
      ++pos;
      buf |= b << (56 - bits);
      bits += 8;
    }
  }

  uint32_t Peek(int n) const { return static_cast<uint32_t>(buf >> (64 - n)); }
  void Skip(int n) {
    buf <<= n;
    bits -= n;
  }
  // n in 1..16; Refill first.
  uint32_t Get(int n) {
    const uint32_t v = Peek(n);
    Skip(n);
    return v;
  }
  // n in 0..16: the magnitude bits of size n, extended to a signed value.
  int32_t GetExtended(int n) {
    if (n == 0) return 0;
    const int32_t v = static_cast<int32_t>(Get(n));
    return v < (1 << (n - 1)) ? v - (1 << n) + 1 : v;
  }
  void AlignToByte() { Skip(bits & 7); }
};

// One Huffman symbol, or -1 for a code longer than 16 bits. Refill first.
inline int32_t DecodeSymbol(BitReader& br, const HuffTable& t) {
  const uint32_t look = t.look[br.buf >> 56];
  if (look != 0) {
    br.Skip(static_cast<int>(look >> 8));
    return static_cast<int32_t>(look & 0xFF);
  }
  const uint32_t code16 = static_cast<uint32_t>(br.buf >> 48);
  for (int l = 9; l <= 16; ++l) {
    const int32_t code = static_cast<int32_t>(code16 >> (16 - l));
    if (code <= t.maxcode[l]) {
      const int32_t index = code + t.valoffset[l];
      if (index < 0 || index >= t.count_total) return -1;
      br.Skip(l);
      return t.symbols[index];
    }
  }
  return -1;
}

}  // namespace jpgdec

#endif  // QV_CODECS_JPEG_JPGDEC_BITS_H_
