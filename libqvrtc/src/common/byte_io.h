// Big-endian integers of 1 to 8 bytes at a byte pointer: every multi-byte field
// of RTP, RTCP, transport-wide feedback and FlexFEC is written with these.
//
//   uint16_t seq = ByteReader<uint16_t>::ReadBigEndian(p + 2);
//   ByteWriter<int32_t, 3>::WriteBigEndian(p, -5);  // 24-bit two's complement
#ifndef LIBQVRTC_SRC_COMMON_BYTE_IO_H_
#define LIBQVRTC_SRC_COMMON_BYTE_IO_H_

#include <stdint.h>

#include <type_traits>

namespace qvrtc {

// T is the integer type handed out, B the width on the wire (B <= sizeof(T)).
// Signed readers extend the top bit of the B bytes.
template <typename T, unsigned B = sizeof(T), bool is_signed = std::is_signed_v<T>>
class ByteReader {
  static_assert(std::is_integral_v<T> && B >= 1 && B <= sizeof(T), "unsupported width");
  using U = std::make_unsigned_t<T>;

 public:
  static T ReadBigEndian(const uint8_t* data) {
    U value = 0;
    // Unrolled, the loop becomes one load and a byte swap; GCC leaves it a
    // loop of byte loads otherwise.
#pragma GCC unroll 8
    for (unsigned i = 0; i < B; ++i) value = static_cast<U>((value << 8) | data[i]);
    if constexpr (is_signed && B < sizeof(T)) {
      const U sign = static_cast<U>(U{1} << (B * 8 - 1));
      // Two's complement of the B-byte value, spread over the whole of T.
      if (value & sign) value = static_cast<U>(value | ~static_cast<U>((sign << 1) - 1));
    }
    return static_cast<T>(value);
  }
};

// Writes the low B bytes of the value's two's-complement bits.
template <typename T, unsigned B = sizeof(T), bool is_signed = std::is_signed_v<T>>
class ByteWriter {
  static_assert(std::is_integral_v<T> && B >= 1 && B <= sizeof(T), "unsupported width");
  using U = std::make_unsigned_t<T>;

 public:
  static void WriteBigEndian(uint8_t* data, T value) {
    U bits = static_cast<U>(value);
    // Counted upward so that the unrolling (and the single store) applies.
#pragma GCC unroll 8
    for (unsigned i = 0; i < B; ++i) {
      data[B - 1 - i] = static_cast<uint8_t>(bits & 0xFF);
      if constexpr (sizeof(U) > 1) bits = static_cast<U>(bits >> 8);
    }
  }
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_COMMON_BYTE_IO_H_
