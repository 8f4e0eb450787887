// SVAC units and the bit reader: unit splitting at start codes, in-place
// removal of emulation-prevention bytes, the stop bit, and MSB-first reads
// with Exp-Golomb codes. Past the stop bit the reader yields zeros, so that
// a hostile unit never makes it read outside its bytes; callers compare the
// position with the bit count where the syntax says so.
#ifndef QV_CODECS_SVACDEC_SRC_SVAC_BITSTREAM_H_
#define QV_CODECS_SVACDEC_SRC_SVAC_BITSTREAM_H_

#include <stddef.h>
#include <stdint.h>

namespace svac {

// Unit types of the header byte (bits 5 to 2).
enum UnitType : int {
  kUnitSlice = 1,
  kUnitIdrSlice = 2,
  kUnitEnhSlice = 3,
  kUnitEnhIdrSlice = 4,
  kUnitExtension = 5,
  kUnitSequence = 7,
  kUnitPps = 8,
  kUnitSecurity = 9,
};

inline int UnitTypeOf(uint8_t header) { return (header >> 2) & 15; }
inline bool Encrypted(uint8_t header) { return (header & 2) != 0; }
inline bool Authenticated(uint8_t header) { return (header & 1) != 0; }

// The next unit at or after `data`: *start is the offset of its start code
// (00 00 01), the result its length from there up to the next start code or
// the end; 0 when there is none.
size_t NextUnit(const uint8_t* data, size_t length, size_t* start);

// Removes every 03 that follows two zero bytes, in place; the zero run
// starts over after a removed byte. Returns how many bytes were removed.
size_t RemoveEmulation(uint8_t* data, size_t length);

// Bits from the end of the payload up to and including the stop bit (the
// last set bit, after trailing zero bytes); with no set bit, only the bits
// of an incomplete last byte (none: 0).
size_t TrailingBits(const uint8_t* data, size_t length);

class BitReader {
 public:
  void Init(const uint8_t* data, size_t bytes, size_t bits) {
    data_ = data;
    bytes_ = bytes;
    bits_ = bits;
    pos_ = 0;
  }
  uint32_t Show(int n) const;  // n <= 32
  uint32_t Get(int n) {
    const uint32_t v = Show(n);
    pos_ += static_cast<size_t>(n);
    return v;
  }
  void Skip(size_t n) { pos_ += n; }
  uint32_t Ue();  // values above 2^31 - 2 read as 0xFFFFFFFF
  int32_t Se();
  uint32_t UeK(int k);  // k-th order Exp-Golomb
  void Align() { pos_ = (pos_ + 7) & ~size_t{7}; }
  size_t position() const { return pos_; }
  size_t bits() const { return bits_; }
  size_t left() const { return pos_ < bits_ ? bits_ - pos_ : 0; }
  bool Overrun() const { return pos_ > bits_; }
  void SeekBit(size_t pos) { pos_ = pos; }
  const uint8_t* data() const { return data_; }
  size_t bytes() const { return bytes_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t bytes_ = 0;
  size_t bits_ = 0;  // up to the stop bit
  size_t pos_ = 0;
};

}  // namespace svac

#endif  // QV_CODECS_SVACDEC_SRC_SVAC_BITSTREAM_H_
