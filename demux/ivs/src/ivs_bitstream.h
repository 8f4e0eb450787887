// Inline core of the intelligent-video and traffic bit readers, shared by
// the exported reader functions and the parsers.
#ifndef QV_DEMUX_IVS_SRC_IVS_BITSTREAM_H_
#define QV_DEMUX_IVS_SRC_IVS_BITSTREAM_H_

#include <stdint.h>

#include "its_sys_parse.h"
#include "ivs_sys_parse.h"

namespace qv::ivs {

// Appends bytes below the cached bits while 24 or fewer are cached.
inline void Refill(ZQI_IVS_BITSTREAM* r) {
  while (r->bits_cached <= 24 && r->taken < r->limit) {
    r->cache |= static_cast<uint32_t>(*r->next++) << (24 - r->bits_cached);
    r->bits_cached += 8;
    ++r->taken;
  }
}

inline void Refill(ZQI_ITS_BITSTREAM* r) {
  while (r->bits_cached <= 24 && r->next < r->end) {
    r->cache |= static_cast<uint32_t>(*r->next++) << (24 - r->bits_cached);
    r->bits_cached += 8;
  }
}

// Removes n (at most the cached count) bits from the cache.
template <typename Reader>
inline uint32_t Take(Reader* r, uint32_t n) {
  const uint32_t value = n == 32 ? r->cache : r->cache >> (32 - n);
  r->cache = n == 32 ? 0 : r->cache << n;
  r->bits_cached -= n;
  Refill(r);
  return value;
}

template <typename Reader>
inline uint32_t LeadingZeros16(const Reader* r) {
  if (r->cache == 0) return 16;
  const uint32_t z = static_cast<uint32_t>(__builtin_clz(r->cache));
  return z > 16 ? 16 : z;
}

// One exp-Golomb code: at most 16 leading zeros, their terminating bit and
// as many info bits. A code cut off by the end of the data reads as 0.
inline void MarkCutOff(ZQI_IVS_BITSTREAM* r) { r->error = 1; }
inline void MarkCutOff(ZQI_ITS_BITSTREAM*) {}

template <typename Reader>
inline int32_t Symbol(Reader* r, uint32_t* info) {
  const uint32_t zeros = LeadingZeros16(r);
  uint32_t bits = 0;
  int32_t length = 1;
  if (r->bits_cached >= zeros + 1) {
    Take(r, zeros + 1);
    if (r->bits_cached >= zeros) {
      if (zeros > 0) bits = Take(r, zeros);
      length = static_cast<int32_t>(2 * zeros + 1);
    } else {
      MarkCutOff(r);
    }
  } else {
    MarkCutOff(r);
  }
  if (info != nullptr) *info = bits;
  return length;
}

inline uint64_t BitsLeft(const ZQI_IVS_BITSTREAM* r) {
  return r->bits_cached + (r->taken < r->limit ? 8ull * (r->limit - r->taken) : 0);
}
inline uint64_t BitsLeft(const ZQI_ITS_BITSTREAM* r) {
  return r->bits_cached + 8ull * static_cast<uint64_t>(r->end - r->next);
}

// Fields of 25 to 32 bits that do not start on a byte do not fit the cache
// at once: they are taken in two parts when the data hold them.
template <typename Reader>
inline bool Fits(const Reader* r, uint32_t n) {
  return n <= r->bits_cached || (n > 24 && BitsLeft(r) >= n);
}

template <typename Reader>
inline uint32_t TakeAny(Reader* r, uint32_t n) {
  if (n <= r->bits_cached) return Take(r, n);
  const uint32_t high = Take(r, n - 16);
  return high << 16 | Take(r, 16);
}

// The next n bits (1 to 32); 0 and the error flag when the data end first.
inline uint32_t GetBits(ZQI_IVS_BITSTREAM* r, uint32_t n) {
  if (n == 0 || n > 32) return 0;
  if (!Fits(r, n)) {
    r->error = 1;
    return 0;
  }
  return TakeAny(r, n);
}

inline uint32_t GetBits(ZQI_ITS_BITSTREAM* r, uint32_t n) {
  if (n == 0 || n > 32 || !Fits(r, n)) return 0;
  return TakeAny(r, n);
}

// ue(v) as 2^(length >> 1) + info - 1.
template <typename Reader>
inline uint32_t UnsignedGolomb(Reader* r) {
  uint32_t info = 0;
  const int32_t length = Symbol(r, &info);
  return (1u << (length >> 1)) + info - 1;
}

template <typename Reader>
inline int32_t SignedGolomb(Reader* r) {
  uint32_t info = 0;
  const int32_t length = Symbol(r, &info);
  const uint32_t k = (1u << (length >> 1)) + info;
  return (k & 1) ? -static_cast<int32_t>(k >> 1) : static_cast<int32_t>(k >> 1);
}

inline void SkipBits(ZQI_IVS_BITSTREAM* r, uint32_t n) {
  while (n > 0 && r->bits_cached > 0) {
    const uint32_t k = n < r->bits_cached ? n : r->bits_cached;
    Take(r, k);
    n -= k;
  }
  // Past the last byte that may be loaded: count the bytes without reading
  // them, so that the parser sees it ran past its limit.
  if (n > 0) {
    const uint64_t taken = static_cast<uint64_t>(r->taken) + (n + 7) / 8;
    r->taken = taken > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(taken);
  }
}

inline void AlignToByte(ZQI_IVS_BITSTREAM* r) {
  const uint32_t extra = r->bits_cached % 8;
  if (extra != 0) Take(r, extra);
}

}  // namespace qv::ivs

#endif  // QV_DEMUX_IVS_SRC_IVS_BITSTREAM_H_
