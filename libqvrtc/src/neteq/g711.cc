/*
 * Turns 8-bit G.711 codes into 16-bit samples through two 256-entry tables built at compile time.
 * Both C entry points hand their table to one shared loop, and no state is kept between calls.
 */
#include "libqvrtc/src/neteq/g711.h"

#include <array>

namespace {

constexpr int16_t UlawToLinear(uint8_t byte) {
  const int u = static_cast<uint8_t>(~byte);
  // The bias 0x84 goes in before the segment shift and comes off after it: code 0x80 inverts to
  // 0x7F, giving 252 << 7 = 32256, and 32256 - 132 = 32124.
  const int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
  return static_cast<int16_t>((u & 0x80) ? 0x84 - t : t - 0x84);
}

constexpr int16_t AlawToLinear(uint8_t byte) {
  const int a = byte ^ 0x55;
  int i = (a & 0x0F) << 4;
  const int seg = (a & 0x70) >> 4;
  // Segments above 0 carry an implied leading bit (0x100) plus half a step (8); segment 0 has only
  // the half step, so no code expands to 0.
  i = seg != 0 ? (i + 0x108) << (seg - 1) : i + 8;
  return static_cast<int16_t>((a & 0x80) ? i : -i);
}

// Expansion is a lookup: the formulas above, evaluated for every code at
// compile time.
template <int16_t (*Expand)(uint8_t)>
constexpr std::array<int16_t, 256> MakeTable() {
  std::array<int16_t, 256> table{};
  for (int code = 0; code < 256; ++code) table[code] = Expand(static_cast<uint8_t>(code));
  return table;
}

constexpr std::array<int16_t, 256> kUlaw = MakeTable<UlawToLinear>();
constexpr std::array<int16_t, 256> kAlaw = MakeTable<AlawToLinear>();

static_assert(kUlaw[0xFF] == 0 && kUlaw[0x00] == -32124 && kUlaw[0x80] == 32124);
static_assert(kAlaw[0xD5] == 8 && kAlaw[0x55] == -8 && kAlaw[0xAA] == 32256);

size_t Expand(const std::array<int16_t, 256>& table, const uint8_t* data, size_t length,
              int16_t* out, int16_t* speech_type) {
  for (size_t n = 0; n < length; ++n) out[n] = table[data[n]];
  *speech_type = 1;
  return length;
}

}  // namespace

extern "C" {

size_t g711_decodeU(const uint8_t* data, size_t length, int16_t* out, int16_t* speech_type) {
  return Expand(kUlaw, data, length, out, speech_type);
}

size_t g711_decodeA(const uint8_t* data, size_t length, int16_t* out, int16_t* speech_type) {
  return Expand(kAlaw, data, length, out, speech_type);
}

}  // extern "C"
