// The tables are generated at compile time from the ITU-T G.191 conversions,
// so a lookup gives exactly the reference's code or sample.
#include "g711_law.h"

#include <array>
#include <cstddef>

namespace qv::acodec::g711 {
namespace {

// mu-law of a left-justified 14-bit magnitude class: the 16-bit sample is
// (index - 8192) << 2, and only those bits take part.
constexpr uint8_t UlawCompress(int sample) {
  // The complement, not the negation, gives a negative sample's magnitude, so -1 lands on 0 and
  // differs from sample 0 only in the sign bit. For 1000: 250 + 33 = 283, segment 4, high 4, low
  // 15 - 1 = 14, code 0xCE.
  int magnitude = (sample < 0 ? (~sample >> 2) : (sample >> 2)) + 33;
  // Full scale gives 8191 + 33 = 8224, which would count as segment 9 and make high -1; the limit
  // keeps segment at 8 or below.
  if (magnitude > 0x1FFF) magnitude = 0x1FFF;
  int segment = 1;
  for (int i = magnitude >> 6; i != 0; i >>= 1) ++segment;
  const int high = 8 - segment;
  const int low = 0xF - ((magnitude >> segment) & 0xF);
  int code = (high << 4) | low;
  if (sample >= 0) code |= 0x80;
  return static_cast<uint8_t>(code);
}

constexpr uint8_t AlawCompress(int sample) {
  int ix = sample < 0 ? (~sample >> 4) : (sample >> 4);
  if (ix > 15) {
    int exponent = 1;
    // Halves until the value lies in 16 to 31, so the leading one is bit 4. For 1000: 62 becomes
    // 31 with exponent 2, then 15 + 32 = 47, and sign and mask give 0xFA.
    while (ix > 16 + 15) {
      ix >>= 1;
      ++exponent;
    }
    ix -= 16;  // drop the leading one
    ix += exponent << 4;
  }
  if (sample >= 0) ix |= 0x80;
  return static_cast<uint8_t>(ix ^ 0x55);
}

constexpr int16_t UlawExpand(int code) {
  const int inverted = ~code;
  const int exponent = (inverted >> 4) & 7;
  const int mantissa = inverted & 0xF;
  const int step = 4 << (exponent + 1);
  // Half a step puts the result mid-interval, and 4 * 33 takes the bias back out at 16-bit scale.
  // Code 0x80: 16384 + 15360 + 512 - 132 = 32124.
  const int magnitude = (0x80 << exponent) + step * mantissa + step / 2 - 4 * 33;
  return static_cast<int16_t>(code < 0x80 ? -magnitude : magnitude);
}

constexpr int16_t AlawExpand(int code) {
  const int ix = (code ^ 0x55) & 0x7F;
  const int exponent = ix >> 4;
  int mantissa = ix & 0xF;
  if (exponent > 0) mantissa += 16;
  mantissa = (mantissa << 4) + 8;
  if (exponent > 1) mantissa <<= exponent - 1;
  return static_cast<int16_t>(code > 127 ? mantissa : -mantissa);
}

template <size_t N, class F>
constexpr std::array<uint8_t, N> CompressTable(int shift, F compress) {
  std::array<uint8_t, N> table{};
  for (size_t i = 0; i < N; ++i) {
    // Entry N / 2 belongs to sample 0. The shift loses only bits that the compressor drops itself,
    // so one entry serves 4 mu-law or 16 A-law samples exactly.
    table[i] = compress((static_cast<int>(i) - static_cast<int>(N / 2)) << shift);
  }
  return table;
}

template <class F>
constexpr std::array<int16_t, 256> ExpandTable(F expand) {
  std::array<int16_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = expand(i);
  return table;
}

static_assert(UlawCompress(0) == 0xFF && UlawCompress(-1) == 0x7F);
static_assert(AlawCompress(0) == 0xD5 && AlawCompress(-1) == 0x55);
static_assert(AlawExpand(0x55) == -8 && AlawExpand(0xD5) == 8);
static_assert(UlawExpand(0xFF) == 0 && UlawExpand(0x7F) == 0);
static_assert(UlawExpand(0x80) == 32124 && AlawExpand(0xAA) == 32256);

}  // namespace

constexpr std::array<uint8_t, 1 << 14> kUlawFromLinear14 = CompressTable<1 << 14>(2, UlawCompress);
constexpr std::array<uint8_t, 1 << 12> kAlawFromLinear12 = CompressTable<1 << 12>(4, AlawCompress);
constexpr std::array<int16_t, 256> kLinearFromUlaw = ExpandTable(UlawExpand);
constexpr std::array<int16_t, 256> kLinearFromAlaw = ExpandTable(AlawExpand);

}  // namespace qv::acodec::g711
