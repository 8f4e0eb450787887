// The code words of Annex B, transcribed as strings of bits, turned into
// lookup tables by the compiler. A code word that overlaps another stops the
// build.
#include "mp2dec_vlc.h"

#include <array>
#include <cstddef>

namespace mp2dec {
namespace {

// Expands short lists of prefix codes into arrays that a bit reader can index directly with its
// next bits. Each list pairs a code word with one or two numbers, and a builder copies the
// resulting entry to each index that begins with that code word, so one lookup gives both the
// value and the length to consume. BuildVlc makes one-level tables; BuildDct splits codes longer
// than ten bits over two levels to keep the coefficient tables small. The builders run during
// constant evaluation and share no state, and the constants at the end are their results.
struct Code {
  const char* bits;  // '0' and '1'; spaces are ignored
  // The decoded value in one-level tables. BuildVlc narrows it to int8_t, so it must lie in
  // -128..127.
  int a;
  // Used by BuildDct only; BuildVlc ignores it.
  int b = 0;
};

// Counts only the digits, so the grouping spaces do not lengthen a code: "0000 01" gives 6.
constexpr int CodeLength(const char* s) {
  int n = 0;
  for (; *s; ++s) n += *s == '0' || *s == '1';
  return n;
}

// Reads the first digit as the most significant bit: "0000 110" gives 6. Leading zeros vanish in
// the result, so it identifies a code only together with CodeLength.
constexpr unsigned CodeBits(const char* s) {
  unsigned v = 0;
  for (; *s; ++s)
    if (*s == '0' || *s == '1') v = v << 1 | unsigned(*s - '0');
  return v;
}

// Not a constant expression: reached only when two code words overlap.
inline void OverlappingCodes() {}

// Gives a code of len bits all 2^(kBits - len) indices that start with it. With kBits 11, "011"
// has first = 3 << 8 = 768 and fills 768..1023. No code may be longer than kBits: the shift count
// would turn negative, which constant evaluation rejects.
template <int kBits, size_t N>
constexpr std::array<Vlc, 1 << kBits> BuildVlc(const Code (&codes)[N]) {
  // Zeroed entries have length 0, which marks them as unused both for the overlap check below and
  // for readers of the finished table.
  std::array<Vlc, 1 << kBits> t{};
  for (const Code& c : codes) {
    const int len = CodeLength(c.bits);
    const unsigned first = CodeBits(c.bits) << (kBits - len);
    for (unsigned i = 0; i < (1u << (kBits - len)); ++i) {
      // Must come before the write, or the later code would silently replace the earlier one. It
      // finds overlaps in either list order, whether the shorter or the longer code comes first.
      if (t[first + i].length != 0) OverlappingCodes();
      // The length is that of the code word, not kBits, since the remaining index bits belong to
      // whatever follows in the stream.
      t[first + i] = Vlc{static_cast<int8_t>(c.a), static_cast<uint8_t>(len)};
    }
  }
  return t;
}

// a: run, or -1 for end of block, -2 for escape; b: level.
template <size_t N>
constexpr DctTable BuildDct(const Code (&codes)[N]) {
  // Zeroing alone is not enough here: kind 0 is kDctCoef, so a gap would pass for a coefficient.
  // The first level is therefore marked invalid at once, and a second-level table when it is taken
  // into use. Second-level tables never taken keep their zeros, but no first-level entry points to
  // them.
  DctTable t{};
  for (auto& e : t.first) e.kind = kDctInvalid;
  // The next free second-level table. Both lists take eight of the sixteen, one for each ten-bit
  // prefix from 0 to 7. A seventeenth prefix would index past t.sub and fail the constant
  // evaluation.
  int subs = 0;
  for (const Code& c : codes) {
    const int len = CodeLength(c.bits);
    const unsigned bits = CodeBits(c.bits);
    // The negative markers in a become kinds here, so readers test kind and never see -1 or -2.
    const uint8_t kind = c.a == -1 ? kDctEob : (c.a == -2 ? kDctEscape : kDctCoef);
    // Markers store run 0, as a cast of -1 to uint8_t would leave 255. The level is a magnitude;
    // its sign is not part of the code word.
    const DctVlc v{static_cast<uint8_t>(c.a < 0 ? 0 : c.a), static_cast<uint8_t>(c.b),
                   static_cast<uint8_t>(len), kind};
    // Short codes are replicated as in BuildVlc. The escape "0000 01" has len 6 and bits 1, so it
    // fills first-level indices 16..31.
    if (len <= kDctFirstBits) {
      const unsigned first = bits << (kDctFirstBits - len);
      for (unsigned i = 0; i < (1u << (kDctFirstBits - len)); ++i) {
        // Also catches a short code listed after a longer one that starts with it, because that
        // slot then holds kDctSub.
        if (t.first[first + i].kind != kDctInvalid) OverlappingCodes();
        t.first[first + i] = v;
      }
    } else {
      // The top ten bits choose the first-level slot. For "0000 0001 1101", bits is 29 and len is
      // 12, so the prefix is 29 >> 2 = 7.
      const unsigned prefix = bits >> (len - kDctFirstBits);
      DctVlc& p = t.first[prefix];
      // The first long code with a given prefix opens a second-level table; later ones with the
      // same prefix find kDctSub and share it.
      if (p.kind == kDctInvalid) {
        // In a link entry, run is the index into t.sub and length covers just the ten bits already
        // looked up. This has to be written before the next line, which uses p.run.
        p = DctVlc{static_cast<uint8_t>(subs++), 0, kDctFirstBits, kDctSub};
        for (auto& e : t.sub[p.run]) e.kind = kDctInvalid;
      } else if (p.kind != kDctSub) {
        // A coefficient, end-of-block or escape entry in this slot means a shorter code is a
        // prefix of the current one.
        OverlappingCodes();
      }
      auto& sub = t.sub[p.run];
      const int rest = len - kDctFirstBits;
      // Drops the ten prefix bits and left-aligns the rest in six. For "0000 0001 1101", rest is 2
      // and the low bits are 01, so first is 1 << 4 = 16 and indices 16..31 are filled. Codes may
      // have at most 16 bits, or this shift count would be negative.
      const unsigned first = (bits & ((1u << rest) - 1)) << (kDctSubBits - rest);
      for (unsigned i = 0; i < (1u << (kDctSubBits - rest)); ++i) {
        if (sub[first + i].kind != kDctInvalid) OverlappingCodes();
        // The stored length counts from the start of the code word, 12 in the example above, so it
        // already includes the first-level bits and must not be added to the link entry's 10.
        sub[first + i] = v;
      }
    }
  }
  return t;
}

// Escape and stuffing have 11 bits, as long as the longest increments, so they need no separate
// lookup. Of the indices below 24 only 8 (escape) and 15 (stuffing) are filled; the others keep
// length 0.
constexpr Code kMbaCodes[] = {{"1", 1},
                              {"011", 2},
                              {"010", 3},
                              {"0011", 4},
                              {"0010", 5},
                              {"00011", 6},
                              {"00010", 7},
                              {"0000111", 8},
                              {"0000110", 9},
                              {"00001011", 10},
                              {"00001010", 11},
                              {"00001001", 12},
                              {"00001000", 13},
                              {"00000111", 14},
                              {"00000110", 15},
                              {"0000010111", 16},
                              {"0000010110", 17},
                              {"0000010101", 18},
                              {"0000010100", 19},
                              {"0000010011", 20},
                              {"0000010010", 21},
                              {"00000100011", 22},
                              {"00000100010", 23},
                              {"00000100001", 24},
                              {"00000100000", 25},
                              {"00000011111", 26},
                              {"00000011110", 27},
                              {"00000011101", 28},
                              {"00000011100", 29},
                              {"00000011011", 30},
                              {"00000011010", 31},
                              {"00000011001", 32},
                              {"00000011000", 33},
                              {"00000001000", kMbaEscape},
                              {"00000001111", kMbaStuffing}};

// Values are OR-ed MbFlags, so "01" yields 16 | 1 = 17. Indices 0..15, which start with "00", stay
// invalid.
constexpr Code kMbTypeICodes[] = {{"1", kMbIntra}, {"01", kMbIntra | kMbQuant}};
// "01" has a pattern but no forward flag: coefficients are coded without motion compensation.
// Index 0 is the only invalid one.
constexpr Code kMbTypePCodes[] = {{"1", kMbForward | kMbPattern},
                                  {"01", kMbPattern},
                                  {"001", kMbForward},
                                  {"00011", kMbIntra},
                                  {"00010", kMbForward | kMbPattern | kMbQuant},
                                  {"00001", kMbPattern | kMbQuant},
                                  {"000001", kMbIntra | kMbQuant}};
// The same bits can mean something else than in P pictures: "00010" adds kMbBackward here. The
// table must therefore match the picture type.
constexpr Code kMbTypeBCodes[] = {{"10", kMbForward | kMbBackward},
                                  {"11", kMbForward | kMbBackward | kMbPattern},
                                  {"010", kMbBackward},
                                  {"011", kMbBackward | kMbPattern},
                                  {"0010", kMbForward},
                                  {"0011", kMbForward | kMbPattern},
                                  {"00011", kMbIntra},
                                  {"00010", kMbForward | kMbBackward | kMbPattern | kMbQuant},
                                  {"000011", kMbForward | kMbPattern | kMbQuant},
                                  {"000010", kMbBackward | kMbPattern | kMbQuant},
                                  {"000001", kMbIntra | kMbQuant}};

// The value is a six-bit mask with the first block in bit 32, so 60 means the four luma blocks and
// no chroma. Pattern 0 is a real code, "000000001", so an invalid entry can be told only by its
// length of 0, not by its value.
constexpr Code kCbpCodes[] = {
    {"111", 60},       {"1101", 4},       {"1100", 8},       {"1011", 16},      {"1010", 32},
    {"10011", 12},     {"10010", 48},     {"10001", 20},     {"10000", 40},     {"01111", 28},
    {"01110", 44},     {"01101", 52},     {"01100", 56},     {"01011", 1},      {"01010", 61},
    {"01001", 2},      {"01000", 62},     {"001111", 24},    {"001110", 36},    {"001101", 3},
    {"001100", 63},    {"0010111", 5},    {"0010110", 9},    {"0010101", 17},   {"0010100", 33},
    {"0010011", 6},    {"0010010", 10},   {"0010001", 18},   {"0010000", 34},   {"00011111", 7},
    {"00011110", 11},  {"00011101", 19},  {"00011100", 35},  {"00011011", 13},  {"00011010", 49},
    {"00011001", 21},  {"00011000", 41},  {"00010111", 14},  {"00010110", 50},  {"00010101", 22},
    {"00010100", 42},  {"00010011", 15},  {"00010010", 51},  {"00010001", 23},  {"00010000", 43},
    {"00001111", 25},  {"00001110", 37},  {"00001101", 26},  {"00001100", 38},  {"00001011", 29},
    {"00001010", 45},  {"00001001", 53},  {"00001000", 57},  {"00000111", 30},  {"00000110", 46},
    {"00000101", 54},  {"00000100", 58},  {"000000111", 31}, {"000000110", 47}, {"000000101", 55},
    {"000000100", 59}, {"000000011", 27}, {"000000010", 39}, {"000000001", 0}};

// Only the coarse part of a vector difference is coded here; sign and residual bits follow. With a
// scale of 2, a difference of -5 has magnitude (5 - 1) / 2 + 1 = 3, then sign 1 and residual 0.
// Indices 0..11 match no code.
constexpr Code kMotionCodes[] = {{"1", 0},           {"01", 1},          {"001", 2},
                                 {"0001", 3},        {"000011", 4},      {"0000101", 5},
                                 {"0000100", 6},     {"0000011", 7},     {"000001011", 8},
                                 {"000001010", 9},   {"000001001", 10},  {"0000010001", 11},
                                 {"0000010000", 12}, {"0000001111", 13}, {"0000001110", 14},
                                 {"0000001101", 15}, {"0000001100", 16}};

// The sign is part of the code word here, unlike in the motion codes, which is why Vlc::value has
// to be signed. The three codes fill all four indices.
constexpr Code kDmvCodes[] = {{"0", 0}, {"10", 1}, {"11", -1}};

// The value is the number of difference bits that follow, none for size 0. A difference of -5 has
// size 3, so "101" is followed by -5 + 8 - 1 = 2 in three bits, 010. The codes fill all 512
// indices, so this lookup cannot hit an invalid entry.
constexpr Code kDcLumaCodes[] = {{"100", 0},      {"00", 1},         {"01", 2},
                                 {"101", 3},      {"110", 4},        {"1110", 5},
                                 {"11110", 6},    {"111110", 7},     {"1111110", 8},
                                 {"11111110", 9}, {"111111110", 10}, {"111111111", 11}};
// Also a complete code, with all 1024 indices filled. Its longest words have ten bits, one more
// than for luma.
constexpr Code kDcChromaCodes[] = {{"00", 0},        {"01", 1},          {"10", 2},
                                   {"110", 3},       {"1110", 4},        {"11110", 5},
                                   {"111110", 6},    {"1111110", 7},     {"11111110", 8},
                                   {"111111110", 9}, {"1111111110", 10}, {"1111111111", 11}};

// The codes of B-14 and B-15 that are the same in both.
#define MP2DEC_DCT_LONG_CODES                                                                      \
  {"0000 0001 1111", 17, 1}, {"0000 0001 1010", 18, 1}, {"0000 0001 1001", 19, 1},                 \
      {"0000 0001 0111", 20, 1}, {"0000 0001 0110", 21, 1}, {"0000 0001 1100", 3, 3},              \
      {"0000 0001 0010", 4, 3}, {"0000 0001 1110", 6, 2}, {"0000 0001 0101", 7, 2},                \
      {"0000 0001 0001", 8, 2}, {"0000 0000 1011 0", 1, 6}, {"0000 0000 1010 1", 1, 7},            \
      {"0000 0000 1010 0", 2, 5}, {"0000 0000 1001 1", 3, 4}, {"0000 0000 1001 0", 5, 3},          \
      {"0000 0000 1000 1", 9, 2}, {"0000 0000 1000 0", 10, 2}, {"0000 0000 1111 1", 22, 1},        \
      {"0000 0000 1111 0", 23, 1}, {"0000 0000 1110 1", 24, 1}, {"0000 0000 1110 0", 25, 1},       \
      {"0000 0000 1101 1", 26, 1}, {"0000 0000 0111 11", 0, 16}, {"0000 0000 0111 10", 0, 17},     \
      {"0000 0000 0111 01", 0, 18}, {"0000 0000 0111 00", 0, 19}, {"0000 0000 0110 11", 0, 20},    \
      {"0000 0000 0110 10", 0, 21}, {"0000 0000 0110 01", 0, 22}, {"0000 0000 0110 00", 0, 23},    \
      {"0000 0000 0101 11", 0, 24}, {"0000 0000 0101 10", 0, 25}, {"0000 0000 0101 01", 0, 26},    \
      {"0000 0000 0101 00", 0, 27}, {"0000 0000 0100 11", 0, 28}, {"0000 0000 0100 10", 0, 29},    \
      {"0000 0000 0100 01", 0, 30}, {"0000 0000 0100 00", 0, 31}, {"0000 0000 0011 000", 0, 32},   \
      {"0000 0000 0010 111", 0, 33}, {"0000 0000 0010 110", 0, 34}, {"0000 0000 0010 101", 0, 35}, \
      {"0000 0000 0010 100", 0, 36}, {"0000 0000 0010 011", 0, 37}, {"0000 0000 0010 010", 0, 38}, \
      {"0000 0000 0010 001", 0, 39}, {"0000 0000 0010 000", 0, 40}, {"0000 0000 0011 111", 1, 8},  \
      {"0000 0000 0011 110", 1, 9}, {"0000 0000 0011 101", 1, 10}, {"0000 0000 0011 100", 1, 11},  \
      {"0000 0000 0011 011", 1, 12}, {"0000 0000 0011 010", 1, 13}, {"0000 0000 0011 001", 1, 14}, \
      {"0000 0000 0001 0011", 1, 15}, {"0000 0000 0001 0010", 1, 16},                              \
      {"0000 0000 0001 0001", 1, 17}, {"0000 0000 0001 0000", 1, 18},                              \
      {"0000 0000 0001 0100", 6, 3}, {"0000 0000 0001 1010", 11, 2},                               \
      {"0000 0000 0001 1001", 12, 2}, {"0000 0000 0001 1000", 13, 2},                              \
      {"0000 0000 0001 0111", 14, 2}, {"0000 0000 0001 0110", 15, 2},                              \
      {"0000 0000 0001 0101", 16, 2}, {"0000 0000 0001 1111", 27, 1},                              \
      {"0000 0000 0001 1110", 28, 1}, {"0000 0000 0001 1101", 29, 1},                              \
      {"0000 0000 0001 1100", 30, 1}, {                                                            \
    "0000 0000 0001 1011", 31, 1                                                                   \
  }

// B-14 without the first-coefficient code "1s" (the caller reads that one).
constexpr Code kDctZeroCodes[] = {{"10", -1},
                                  {"11", 0, 1},
                                  {"011", 1, 1},
                                  {"0100", 0, 2},
                                  {"0101", 2, 1},
                                  {"0010 1", 0, 3},
                                  {"0011 1", 3, 1},
                                  {"0011 0", 4, 1},
                                  {"0001 10", 1, 2},
                                  {"0001 11", 5, 1},
                                  {"0001 01", 6, 1},
                                  {"0001 00", 7, 1},
                                  {"0000 110", 0, 4},
                                  {"0000 100", 2, 2},
                                  {"0000 111", 8, 1},
                                  {"0000 101", 9, 1},
                                  {"0000 01", -2},
                                  {"0010 0110", 0, 5},
                                  {"0010 0001", 0, 6},
                                  {"0010 0101", 1, 3},
                                  {"0010 0100", 3, 2},
                                  {"0010 0111", 10, 1},
                                  {"0010 0011", 11, 1},
                                  {"0010 0010", 12, 1},
                                  {"0010 0000", 13, 1},
                                  {"0000 0010 10", 0, 7},
                                  {"0000 0011 00", 1, 4},
                                  {"0000 0010 11", 2, 3},
                                  {"0000 0011 11", 4, 2},
                                  {"0000 0010 01", 5, 2},
                                  {"0000 0011 10", 14, 1},
                                  {"0000 0011 01", 15, 1},
                                  {"0000 0010 00", 16, 1},
                                  {"0000 0001 1101", 0, 8},
                                  {"0000 0001 1000", 0, 9},
                                  {"0000 0001 0011", 0, 10},
                                  {"0000 0001 0000", 0, 11},
                                  {"0000 0001 1011", 1, 5},
                                  {"0000 0001 0100", 2, 4},
                                  {"0000 0000 1101 0", 0, 12},
                                  {"0000 0000 1100 1", 0, 13},
                                  {"0000 0000 1100 0", 0, 14},
                                  {"0000 0000 1011 1", 0, 15},
                                  MP2DEC_DCT_LONG_CODES};

// End of block is "0110" here, while "10", the end of block in the other list, means run 0, level
// 1. Decoding with the wrong table thus loses the block boundaries. The escape "0000 01" is the
// same in both.
constexpr Code kDctOneCodes[] = {
    {"0110", -1},           {"10", 0, 1},           {"010", 1, 1},
    {"110", 0, 2},          {"0010 1", 2, 1},       {"0111", 0, 3},
    {"0011 1", 3, 1},       {"0001 10", 4, 1},      {"0011 0", 1, 2},
    {"0001 11", 5, 1},      {"0000 110", 6, 1},     {"0000 100", 7, 1},
    {"1110 0", 0, 4},       {"0000 111", 2, 2},     {"0000 101", 8, 1},
    {"1111 000", 9, 1},     {"0000 01", -2},        {"1110 1", 0, 5},
    {"0001 01", 0, 6},      {"1111 001", 1, 3},     {"0010 0110", 3, 2},
    {"1111 010", 10, 1},    {"0010 0001", 11, 1},   {"0010 0101", 12, 1},
    {"0010 0100", 13, 1},   {"0001 00", 0, 7},      {"0010 0111", 1, 4},
    {"1111 1100", 2, 3},    {"1111 1101", 4, 2},    {"0000 0010 0", 5, 2},
    {"0000 0010 1", 14, 1}, {"0000 0011 1", 15, 1}, {"0000 0011 01", 16, 1},
    {"1111 011", 0, 8},     {"1111 100", 0, 9},     {"0010 0011", 0, 10},
    {"0010 0010", 0, 11},   {"0010 0000", 1, 5},    {"0000 0011 00", 2, 4},
    {"1111 1010", 0, 12},   {"1111 1011", 0, 13},   {"1111 1110", 0, 14},
    {"1111 1111", 0, 15},   MP2DEC_DCT_LONG_CODES};

#undef MP2DEC_DCT_LONG_CODES

}  // namespace

// The extern declarations in the header give these constants external linkage; without them,
// constexpr would keep each one local to this translation unit. The template argument must match
// the exponent in the array type, or the initialisation does not compile.
constexpr std::array<Vlc, 1 << 11> kMbAddressIncrement = BuildVlc<11>(kMbaCodes);
constexpr std::array<Vlc, 1 << 6> kMbTypeI = BuildVlc<6>(kMbTypeICodes);
constexpr std::array<Vlc, 1 << 6> kMbTypeP = BuildVlc<6>(kMbTypePCodes);
constexpr std::array<Vlc, 1 << 6> kMbTypeB = BuildVlc<6>(kMbTypeBCodes);
constexpr std::array<Vlc, 1 << 9> kCodedBlockPattern = BuildVlc<9>(kCbpCodes);
constexpr std::array<Vlc, 1 << 10> kMotionCode = BuildVlc<10>(kMotionCodes);
constexpr std::array<Vlc, 1 << 2> kDmVector = BuildVlc<2>(kDmvCodes);
constexpr std::array<Vlc, 1 << 9> kDcSizeLuma = BuildVlc<9>(kDcLumaCodes);
constexpr std::array<Vlc, 1 << 10> kDcSizeChroma = BuildVlc<10>(kDcChromaCodes);
// Two levels take 1024 + 16 * 64 = 2048 entries of four bytes, where a single level on 16 bits
// would need 65536.
constexpr DctTable kDctZero = BuildDct(kDctZeroCodes);
constexpr DctTable kDctOne = BuildDct(kDctOneCodes);

}  // namespace mp2dec
