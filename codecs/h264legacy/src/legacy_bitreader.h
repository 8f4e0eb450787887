// Bit reader over one coded field or frame: most significant bit first, no
// start codes or emulation prevention. Reads past the end of the data see
// zero bits, and an Exp-Golomb word longer than 25 bits marks the reader
// damaged, so a forged payload can neither run past the caller's block nor
// decode an unbounded value.
#ifndef QV_CODECS_H264LEGACY_LEGACY_BITREADER_H_
#define QV_CODECS_H264LEGACY_LEGACY_BITREADER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace h264legacy {

struct BitReader {
  const uint8_t* start;
  uint32_t length;  // bytes
  uint64_t pos;     // bits from start
  int32_t damaged;  // an overlong code word was met

  void Init(const uint8_t* data, uint32_t bytes) {
    start = data;
    length = bytes;
    pos = 0;
    damaged = 0;
  }

  bool PastEnd() const { return pos > static_cast<uint64_t>(length) * 8; }

  // The next 32 bits, zeros past the end.
  uint32_t Show32() const {
    const uint64_t byte = pos >> 3;
    const unsigned shift = static_cast<unsigned>(pos & 7);
    uint64_t w;
    if (byte + 8 <= length) {
      std::memcpy(&w, start + byte, 8);
      w = __builtin_bswap64(w);
    } else {
      w = 0;
      for (unsigned i = 0; i < 8; ++i) {
        w <<= 8;
        if (byte + i < length) w |= start[byte + i];
      }
    }
    return static_cast<uint32_t>((w << shift) >> 32);
  }

  void Skip(uint32_t n) { pos += n; }

  // n bits, n at most 25.
  uint32_t Read(uint32_t n) {
    if (n == 0) return 0;
    const uint32_t v = Show32() >> (32 - n);
    pos += n;
    return v;
  }
};

constexpr int kMaxGolombZeros = 12;  // code words of at most 25 bits

// One Exp-Golomb code word: k leading zeros, *info the k bits after the
// marker. An overlong word marks the reader damaged and reads as k = 0.
inline int H264_GetVLCSymbol(BitReader* br, uint32_t* info) {
  const uint32_t w = br->Show32();
  const int k = w == 0 ? 32 : __builtin_clz(w);
  if (k > kMaxGolombZeros) {
    br->damaged = 1;
    br->pos += 32;
    *info = 0;
    return 0;
  }
  *info = (w >> (31 - 2 * k)) & ((1u << k) - 1);
  br->pos += 2 * k + 1;
  return k;
}

// ue(v)
inline uint32_t H264_read_linfo(BitReader* br) {
  uint32_t info;
  const int k = H264_GetVLCSymbol(br, &info);
  return (1u << k) - 1 + info;
}

// se(v)
inline int32_t H264_read_linfo_signed(BitReader* br) {
  const uint32_t code = H264_read_linfo(br);
  const int32_t magnitude = static_cast<int32_t>((code + 1) >> 1);
  return (code & 1) ? magnitude : -magnitude;
}

inline uint32_t read_n_bits(BitReader* br, uint32_t n) { return br->Read(n); }
inline uint32_t H264_GetVLCN(BitReader* br, uint32_t n) { return br->Read(n); }
inline void skip_n_bits(BitReader* br, uint32_t n) { br->Skip(n); }

// me(v) of coded_block_pattern (4:2:0), -1 for a code above 47.
int32_t H264_read_linfo_cbp(BitReader* br, int32_t inter);

}  // namespace h264legacy

#endif  // QV_CODECS_H264LEGACY_LEGACY_BITREADER_H_
