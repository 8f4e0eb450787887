// MSB-first bit reader over a caller's byte range. Reading past the end
// yields zero bits and never touches memory beyond the range; Overrun()
// tells the caller afterwards, so parsers check once per syntax unit.
#ifndef QV_AUDIO_CODECS_AAC_BIT_READER_H_
#define QV_AUDIO_CODECS_AAC_BIT_READER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qv::aac {

class BitReader {
 public:
  BitReader() = default;
  BitReader(const uint8_t* data, size_t size) { Reset(data, size); }

  void Reset(const uint8_t* data, size_t size) {
    start_ = next_ = data;
    end_ = data + size;
    size_bits_ = static_cast<int64_t>(size) * 8;
    cache_ = 0;
    cache_bits_ = 0;
    padded_bits_ = 0;
  }

  // Next n bits (0..32) without consuming them.
  uint32_t Peek(int n) {
    if (n == 0) return 0;
    if (cache_bits_ < n) Refill();
    return static_cast<uint32_t>(cache_ >> (64 - n));
  }

  void Skip(int n) {
    while (n > 32) {
      Peek(32);
      Consume(32);
      n -= 32;
    }
    if (cache_bits_ < n) Refill();
    Consume(n);
  }

  uint32_t Get(int n) {
    const uint32_t v = Peek(n);
    Consume(n);
    return v;
  }

  bool GetBit() { return Get(1) != 0; }

  // Drops the bits already peeked; n must not exceed the bits peeked.
  void Consume(int n) {
    cache_ <<= n;
    cache_bits_ -= n;
  }

  void ByteAlign() { Skip(static_cast<int>((8 - (BitsUsed() & 7)) & 7)); }

  int64_t BitsUsed() const {
    return static_cast<int64_t>(next_ - start_) * 8 + padded_bits_ - cache_bits_;
  }
  int64_t BitsLeft() const { return size_bits_ - BitsUsed(); }
  // True once a read went past the end of the range.
  bool Overrun() const { return BitsUsed() > size_bits_; }
  const uint8_t* data() const { return start_; }

 private:
  void Refill() {
    if (end_ - next_ >= 8) {
      // Whole bytes that fit behind the valid bits; the bits of the next
      // byte that also land in the cache are the same bits the next refill
      // ORs in again.
      uint64_t v;
      std::memcpy(&v, next_, 8);
      v = __builtin_bswap64(v);
      cache_ |= v >> cache_bits_;
      const int bytes = (63 - cache_bits_) >> 3;
      next_ += bytes;
      cache_bits_ += 8 * bytes;
      return;
    }
    while (cache_bits_ <= 56) {
      uint64_t byte = 0;
      if (next_ < end_) {
        byte = *next_++;
      } else {
        padded_bits_ += 8;
      }
      cache_ |= byte << (56 - cache_bits_);
      cache_bits_ += 8;
    }
  }

  const uint8_t* start_ = nullptr;
  const uint8_t* next_ = nullptr;
  const uint8_t* end_ = nullptr;
  int64_t size_bits_ = 0;
  uint64_t cache_ = 0;
  int cache_bits_ = 0;
  int64_t padded_bits_ = 0;
};

}  // namespace qv::aac

#endif  // QV_AUDIO_CODECS_AAC_BIT_READER_H_
