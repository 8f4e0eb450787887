/*
 * Converts bytes to and from Base64 text with one alphabet string and a 256-entry lookup table
 * built from it at compile time. Decoding is a single pass that passes over characters marked as
 * skipped, gathers values in groups of four and writes up to three bytes per group. The decoding
 * loop checks no capacity, so the output has to be sized with Base64DecodedBound beforehand. The
 * two C functions at the end run the same code on raw buffers.
 */
#include "libmox/src/mox_base64.h"

#include <string.h>

#include <array>

namespace mox {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kPad = 64;
constexpr int8_t kSkip = -1;

constexpr std::array<int8_t, 256> MakeValues() {
  std::array<int8_t, 256> v{};
  for (auto& x : v) x = kSkip;
  // The value is the character's index: 'A' gives 0, 'a' 26, '0' 52 and '/' 63, which leaves 64
  // and -1 free as markers.
  for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  v['='] = kPad;
  return v;
}

constexpr auto kValues = MakeValues();

size_t KeptCharacters(std::string_view text) {
  size_t kept = 0;
  for (char c : text) kept += kValues[static_cast<uint8_t>(c)] != kSkip;
  return kept;
}

// Decodes into `out` (room for Base64DecodedBound bytes); returns the count.
size_t DecodeInto(std::string_view text, uint8_t* out) {
  size_t written = 0;
  int8_t group[4];
  int filled = 0;
  auto flush = [&] {
    while (filled < 4) group[filled++] = 0;  // a short final group reads as "A"
    // "=" in the third or fourth place ends the group's output.
    const int bytes = group[2] == kPad ? 1 : group[3] == kPad ? 2 : 3;
    uint32_t bits = 0;
    // The mask turns the pad value 64 into 0: "TQ==" gives 19, 16, 0, 0, and its single output
    // byte is 0x4D.
    for (int i = 0; i < 4; ++i) bits = bits << 6 | static_cast<uint32_t>(group[i] & 63);
    for (int i = 0; i < bytes; ++i) out[written++] = static_cast<uint8_t>(bits >> (16 - 8 * i));
    filled = 0;
  };
  for (char c : text) {
    const int8_t v = kValues[static_cast<uint8_t>(c)];
    if (v == kSkip) continue;
    group[filled++] = v;
    if (filled == 4) flush();
  }
  if (filled > 0) flush();
  return written;
}

}  // namespace

std::string Base64Encode(const void* data, size_t length) {
  const auto* in = static_cast<const uint8_t*>(data);
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  for (size_t i = 0; i < length; i += 3) {
    const size_t n = length - i < 3 ? length - i : 3;
    uint32_t bits = uint32_t{in[i]} << 16;
    if (n > 1) bits |= uint32_t{in[i + 1]} << 8;
    if (n > 2) bits |= in[i + 2];
    out += kAlphabet[bits >> 18];
    out += kAlphabet[(bits >> 12) & 63];
    out += n > 1 ? kAlphabet[(bits >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[bits & 63] : '=';
  }
  return out;
}

bool IsBase64Digit(char c) {
  const int8_t v = kValues[static_cast<uint8_t>(c)];
  return v != kSkip && v != kPad;
}

// Rounds up because a short final group is decoded too: 5 kept characters give a bound of 6.
size_t Base64DecodedBound(std::string_view text) { return (KeptCharacters(text) + 3) / 4 * 3; }

std::string Base64Decode(std::string_view text) {
  std::string out(Base64DecodedBound(text), '\0');
  out.resize(DecodeInto(text, reinterpret_cast<uint8_t*>(out.data())));
  return out;
}

}  // namespace mox

int encode_base64(int length, unsigned char* in, unsigned char* out) {
  if (in == nullptr || out == nullptr || length < 0) return -1;
  const size_t n = length == 0 ? strlen(reinterpret_cast<const char*>(in)) : size_t(length);
  const std::string text = mox::Base64Encode(in, n);
  // The extra byte is the NUL, so 3 input bytes need 5 bytes of room in `out`.
  memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

int decode_base64(unsigned char* out, const char* text) {
  if (out == nullptr || text == nullptr || *text == '\0') return 0;
  return static_cast<int>(mox::DecodeInto(text, out));
}
