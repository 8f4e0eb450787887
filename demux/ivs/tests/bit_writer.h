// Test-side bit writer: fixed-width fields most significant bit first,
// exp-Golomb codes and byte alignment, for building metadata blocks.
#ifndef QV_DEMUX_IVS_TESTS_BIT_WRITER_H_
#define QV_DEMUX_IVS_TESTS_BIT_WRITER_H_

#include <stdint.h>

#include <initializer_list>
#include <vector>

namespace qv::ivs::testing {

class BitWriter {
 public:
  BitWriter& Put(uint64_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) Bit((value >> i) & 1);
    return *this;
  }
  BitWriter& Bytes(std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) Put(b, 8);
    return *this;
  }
  // ue(v): zeros, a 1 and the info bits of v + 1.
  BitWriter& Ue(uint32_t v) {
    const uint64_t k = static_cast<uint64_t>(v) + 1;
    int length = 0;
    while ((k >> length) > 1) ++length;
    Put(0, length);
    return Put(k, length + 1);
  }
  BitWriter& Se(int32_t v) {
    return Ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * v));
  }
  BitWriter& Align() {
    while (bits_ % 8 != 0) Bit(0);
    return *this;
  }
  // The marker 0xFFFF and a version word.
  BitWriter& Marker(uint16_t version) { return Put(0xFFFF, 16).Put(version, 16); }
  std::vector<uint8_t> Take() {
    Align();
    return out_;
  }
  size_t bits() const { return bits_; }

 private:
  void Bit(int b) {
    if (bits_ % 8 == 0) out_.push_back(0);
    if (b) out_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
  }
  std::vector<uint8_t> out_;
  size_t bits_ = 0;
};

}  // namespace qv::ivs::testing

#endif  // QV_DEMUX_IVS_TESTS_BIT_WRITER_H_
