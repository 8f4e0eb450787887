#include "spectral_decoder.h"

#include <cstring>
#include <vector>

#include "aac_tables.h"
#include "huffman_decoder.h"

namespace qv::aac {
namespace {

// Values of each codeword index, per codebook shape: quads of -1..1 (books
// 1, 2) or 0..2 (3, 4), pairs of -4..4 (5, 6) or 0..m-1 (7 to 11).
template <int N, int Count>
struct Unpacked {
  int8_t v[Count][N];
};

template <int Count>
constexpr Unpacked<4, Count> MakeQuads(int offset) {
  Unpacked<4, Count> t{};
  for (int s = 0; s < Count; ++s) {
    t.v[s][0] = static_cast<int8_t>(s / 27 - offset);
    t.v[s][1] = static_cast<int8_t>((s / 9) % 3 - offset);
    t.v[s][2] = static_cast<int8_t>((s / 3) % 3 - offset);
    t.v[s][3] = static_cast<int8_t>(s % 3 - offset);
  }
  return t;
}

template <int Count>
constexpr Unpacked<2, Count> MakePairs(int mod, int offset) {
  Unpacked<2, Count> t{};
  for (int s = 0; s < Count; ++s) {
    t.v[s][0] = static_cast<int8_t>(s / mod - offset);
    t.v[s][1] = static_cast<int8_t>(s % mod - offset);
  }
  return t;
}

constexpr auto kSignedQuads = MakeQuads<81>(1);
constexpr auto kUnsignedQuads = MakeQuads<81>(0);
constexpr auto kSignedPairs = MakePairs<81>(9, 4);
constexpr auto kPairs8 = MakePairs<64>(8, 0);
constexpr auto kPairs13 = MakePairs<169>(13, 0);
constexpr auto kPairs17 = MakePairs<289>(17, 0);

bool IsQuadBook(int cb) { return cb <= 4; }
bool HasSignBits(int cb) { return cb != 1 && cb != 2 && cb != 5 && cb != 6; }

const int8_t* ValuesOf(int cb, int s) {
  switch (cb) {
    case 1:
    case 2:
      return kSignedQuads.v[s];
    case 3:
    case 4:
      return kUnsignedQuads.v[s];
    case 5:
    case 6:
      return kSignedPairs.v[s];
    case 7:
    case 8:
      return kPairs8.v[s];
    case 9:
    case 10:
      return kPairs13.v[s];
    default:
      return kPairs17.v[s];
  }
}

// Escape of book 11: an escape marker (16) is followed by a prefix of ones
// and n + 1 more bits.
[[gnu::always_inline]] inline bool ReadEscape(BitReader& br, int32_t* v) {
  if (*v != 16 && *v != -16) return true;
  int n = 4;
  while (br.GetBit()) {
    // Magnitudes above 8191 do not exist in a valid stream.
    if (++n > 12) return false;
  }
  const int mag = (1 << n) + static_cast<int>(br.Get(n));
  *v = *v < 0 ? -mag : mag;
  return true;
}

// One codeword with its sign bits and escapes into out[0, 4) or out[0, 2).
[[gnu::always_inline]] inline bool DecodeOneCodeword(BitReader& br, const HuffmanDecoder& book,
                                                     int cb, int32_t* out) {
  const int s = book.Decode(br);
  if (s < 0) return false;
  const int8_t* v = ValuesOf(cb, s);
  const int lines = IsQuadBook(cb) ? 4 : 2;
  const bool signs = HasSignBits(cb);
  for (int k = 0; k < lines; ++k) out[k] = (signs && v[k] && br.GetBit()) ? -v[k] : v[k];
  if (cb == 11) {
    for (int k = 0; k < 2; ++k) {
      if (!ReadEscape(br, &out[k])) return false;
    }
  }
  return true;
}

// A lookup on the next kDirectBits bits. Entry layout: bits 0-3 the length
// of all it resolves (0: the window holds no whole codeword with its signs),
// bits 4-7 the length of the first codeword with its signs (equal to the
// former when it resolves one), bits 8-31 the signed values of up to two
// codewords, 3 bits each for quads and 6 bits each for pairs. A codeword of
// book 11 that carries an escape is alone in its entry, since its escape
// bits follow it.
constexpr int kDirectBits = 11;
constexpr int kQuadWidth = 3;
constexpr int kPairWidth = 6;

struct DirectTables {
  uint32_t t[11][1 << kDirectBits] = {};

  DirectTables() {
    for (int cb = 1; cb <= 11; ++cb) Build(cb, t[cb - 1]);
  }

  struct Resolved {
    uint32_t prefix;
    int len;
    uint32_t packed;
    bool escape;
  };

  static void Build(int cb, uint32_t* table) {
    const SpectralBook& book = kSpectralBooks[cb - 1];
    const int lines = IsQuadBook(cb) ? 4 : 2;
    const int width = IsQuadBook(cb) ? kQuadWidth : kPairWidth;
    const uint32_t mask = (1u << width) - 1;
    std::vector<Resolved> all;
    for (int s = 0; s < book.size; ++s) {
      const int8_t* v = ValuesOf(cb, s);
      int nonzero = 0;
      for (int k = 0; k < lines; ++k) nonzero += v[k] != 0;
      const int sign_bits = HasSignBits(cb) ? nonzero : 0;
      const int len = book.bits[s] + sign_bits;
      if (len > kDirectBits) continue;
      for (uint32_t m = 0; m < (1u << sign_bits); ++m) {
        // Sign bits follow the codeword, the first nonzero value's first.
        int next_sign = sign_bits;
        uint32_t packed = 0;
        bool escape = false;
        for (int k = 0; k < lines; ++k) {
          int value = v[k];
          if (sign_bits && value && ((m >> --next_sign) & 1)) value = -value;
          escape |= cb == 11 && (value == 16 || value == -16);
          packed |= (static_cast<uint32_t>(value) & mask) << (k * width);
        }
        all.push_back({book.codes[s] << sign_bits | m, len, packed, escape});
      }
    }
    for (const Resolved& a : all) {
      const int rest = kDirectBits - a.len;
      const uint32_t base = a.prefix << rest;
      for (uint32_t j = 0; j < (1u << rest); ++j) {
        table[base + j] = a.packed << 8 | a.len << 4 | a.len;
      }
      if (a.escape) continue;
      for (const Resolved& b : all) {
        if (a.len + b.len > kDirectBits || b.escape) continue;
        const int rest2 = rest - b.len;
        const uint32_t base2 = base + (b.prefix << rest2);
        const uint32_t packed = a.packed | b.packed << (lines * width);
        for (uint32_t j = 0; j < (1u << rest2); ++j) {
          table[base2 + j] = packed << 8 | a.len << 4 | (a.len + b.len);
        }
      }
    }
  }
};

const DirectTables& Direct() {
  static const DirectTables tables;
  return tables;
}

// The kCount signed values packed kWidth bits each above bit 8 of a table
// entry, side by side in vector lanes.
template <int kCount>
struct Lanes;
template <>
struct Lanes<8> {
  typedef uint32_t Unsigned __attribute__((vector_size(32)));
  typedef int32_t Signed __attribute__((vector_size(32)));
};
template <>
struct Lanes<4> {
  typedef uint32_t Unsigned __attribute__((vector_size(16)));
  typedef int32_t Signed __attribute__((vector_size(16)));
};
template <>
struct Lanes<2> {
  typedef uint32_t Unsigned __attribute__((vector_size(8)));
  typedef int32_t Signed __attribute__((vector_size(8)));
};

template <int kCount, int kWidth>
[[gnu::always_inline]] inline void UnpackValues(uint32_t e, int32_t* out) {
  using Unsigned = typename Lanes<kCount>::Unsigned;
  using Signed = typename Lanes<kCount>::Signed;
  Unsigned shifts;
  for (int k = 0; k < kCount; ++k) shifts[k] = static_cast<uint32_t>(24 - kWidth * (k + 1));
  const Unsigned lanes = (Unsigned{} + e) << shifts;
  const Signed values = reinterpret_cast<const Signed&>(lanes) >> (32 - kWidth);
  std::memcpy(out, &values, sizeof values);
}

template <int kLines, int kWidth, bool kEscape>
bool DecodeLines(BitReader& reader, int cb, int32_t* out, int count) {
  const uint32_t* table = Direct().t[cb - 1];
  const HuffmanDecoder& book = HuffmanDecoder::Book(cb);
  // A local reader stays in registers: the stores to out could otherwise
  // alias its bit count.
  BitReader br = reader;
  struct WriteBack {
    BitReader& to;
    const BitReader& from;
    ~WriteBack() { to = from; }
  } write_back{reader, br};
  int i = 0;
  while (i < count) {
    const uint32_t e = table[br.Peek(kDirectBits)];
    const int total = e & 15;
    const int first = (e >> 4) & 15;
    if (total == 0) {
      if (!DecodeOneCodeword(br, book, cb, out + i)) return false;
      i += kLines;
      continue;
    }
    if (count - i >= 2 * kLines) {
      // The second codeword's values are zero when the entry holds one.
      UnpackValues<2 * kLines, kWidth>(e, out + i);
      if (total != first) {
        br.Consume(total);
        i += 2 * kLines;
        continue;
      }
    } else {
      UnpackValues<kLines, kWidth>(e, out + i);
    }
    br.Consume(first);
    if constexpr (kEscape) {
      for (int k = 0; k < kLines; ++k) {
        if (!ReadEscape(br, &out[i + k])) return false;
      }
    }
    i += kLines;
  }
  return true;
}

}  // namespace

bool DecodeSpectralLines(BitReader& br, int cb, int32_t* out, int count) {
  if (IsQuadBook(cb)) return DecodeLines<4, kQuadWidth, false>(br, cb, out, count);
  if (cb == 11) return DecodeLines<2, kPairWidth, true>(br, cb, out, count);
  return DecodeLines<2, kPairWidth, false>(br, cb, out, count);
}

bool DecodeSpectralLinesOneByOne(BitReader& br, int cb, int32_t* out, int count) {
  const HuffmanDecoder& book = HuffmanDecoder::Book(cb);
  const int lines = IsQuadBook(cb) ? 4 : 2;
  for (int i = 0; i < count; i += lines) {
    if (!DecodeOneCodeword(br, book, cb, out + i)) return false;
  }
  return true;
}

}  // namespace qv::aac
