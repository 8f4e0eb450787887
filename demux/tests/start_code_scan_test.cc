// The start-code search and the unit walk over it, judged against a plain
// byte-by-byte search written here.
#include <gtest/gtest.h>
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "avc_header_reader.h"
#include "es_header_readers.h"
#include "probe_common.h"

namespace {

namespace avc = _RAW_DATA_AVC_PARSE_DEMUX_NAMESPACE_;
namespace raw = _RAW_DATA_DEMUX_NAMESPACE_;

// The first i at or after `from` that opens 00 00 01 or 00 00 00 01, with
// the length of that code; false when none lies inside the buffer.
bool Reference(const std::vector<uint8_t>& d, uint32_t from, uint32_t* at, uint32_t* sc) {
  // Adding to i rather than subtracting from the size keeps the unsigned arithmetic from wrapping
  // when the buffer holds fewer than three bytes.
  for (size_t i = from; i + 3 <= d.size(); ++i) {
    if (d[i] != 0 || d[i + 1] != 0) continue;
    if (d[i + 2] == 1) {
      *at = static_cast<uint32_t>(i);
      *sc = 3;
      return true;
    }
    // The fourth byte needs its own bounds check, as the loop only vouches for three. Because i
    // rises from the left, 00 00 00 01 is reported at its first zero with length 4, and not one
    // byte later as a 3-byte code. In a longer run of zeros, just the last three belong to the
    // code.
    if (d[i + 2] == 0 && i + 4 <= d.size() && d[i + 3] == 1) {
      *at = static_cast<uint32_t>(i);
      *sc = 4;
      return true;
    }
  }
  return false;
}

// Gives the answer in the form H264_SearchStartCode uses: the offset of the first code, or -1 when
// there is none.
int32_t ReferenceOffset(const std::vector<uint8_t>& d) {
  uint32_t at = 0;
  uint32_t sc = 0;
  return Reference(d, 0, &at, &sc) ? static_cast<int32_t>(at) : -1;
}

// The search at every alignment of the buffer in memory.
void ExpectSearch(const std::vector<uint8_t>& d, int32_t expected, const std::string& what) {
  // Sixteen shifts cover each offset modulo 16. The 0xEE bytes in front can't be part of a code,
  // and the vector ends with the data, so nothing valid lies behind it.
  for (size_t shift = 0; shift < 16; ++shift) {
    std::vector<uint8_t> room(shift + d.size(), 0xEE);
    std::copy(d.begin(), d.end(), room.begin() + static_cast<long>(shift));
    EXPECT_EQ(avc::H264_SearchStartCode(room.data() + shift, static_cast<int32_t>(d.size())),
              expected)
        << what << ", shifted " << shift;
  }
}

// One row of the edge-case table. The filler is neither 0 nor 1, so a code can only come from the
// bytes laid over it.
struct Case {
  const char* what;
  uint32_t length;  // bytes of 0xA5 filler
  uint32_t at;      // where `code` is written
  std::vector<uint8_t> code;
  int32_t expected;
};

TEST(StartCodeSearch, EdgeCasesMatchTheByteByByteSearch) {
  // Many rows put a code across or next to offsets 16 and 32, or at the very end of the buffer.
  // The expected offset is that of the code, not of the first zero: in "zeros, 03, then a code"
  // the 01 is at 8, so the 4-byte code opens at 5.
  const std::vector<Case> cases = {
      {"3-byte code at the start", 40, 0, {0, 0, 1}, 0},
      {"4-byte code at the start", 40, 0, {0, 0, 0, 1}, 0},
      {"3-byte code ending the buffer", 35, 32, {0, 0, 1}, 32},
      {"4-byte code ending the buffer", 36, 32, {0, 0, 0, 1}, 32},
      {"4-byte code ending an 18-byte buffer", 18, 14, {0, 0, 0, 1}, 14},
      {"three zeros ending an 18-byte buffer", 18, 15, {0, 0, 0}, -1},
      {"three zeros ending the buffer", 40, 37, {0, 0, 0}, -1},
      {"two zeros ending the buffer", 40, 38, {0, 0}, -1},
      {"emulation-prevention byte", 40, 10, {0, 0, 3, 0, 0, 3, 0, 0, 2}, -1},
      {"lone zeros", 64, 0, {0, 7, 0, 1, 0, 0xFF, 0, 2, 0, 1, 0, 0x80, 0, 3}, -1},
      {"run of zeros without 01", 80, 5, std::vector<uint8_t>(40, 0), -1},
      {"run of zeros ended by 01", 80, 5,
       [] {
         // The zeros fill offsets 5 to 44 and the 01 lands at 45, so the code is made of the last
         // three zeros and starts at 42.
         std::vector<uint8_t> v(40, 0);
         v.push_back(1);
         return v;
       }(),
       42},
      {"zeros, 03, then a code", 80, 0, {0, 0, 0, 3, 0, 0, 0, 0, 1}, 5},
      {"3-byte code over 16 at 14", 48, 14, {0, 0, 1}, 14},
      {"3-byte code over 16 at 15", 48, 15, {0, 0, 1}, 15},
      {"3-byte code after 16", 48, 16, {0, 0, 1}, 16},
      {"4-byte code over 16 at 13", 48, 13, {0, 0, 0, 1}, 13},
      {"4-byte code over 16 at 15", 48, 15, {0, 0, 0, 1}, 15},
      {"3-byte code over 32 at 30", 64, 30, {0, 0, 1}, 30},
      {"3-byte code over 32 at 31", 64, 31, {0, 0, 1}, 31},
      {"4-byte code over 32 at 29", 64, 29, {0, 0, 0, 1}, 29},
      {"4-byte code over 32 at 31", 64, 31, {0, 0, 0, 1}, 31},
      {"00 00 00 00 01 over 32", 64, 30, {0, 0, 0, 0, 1}, 31},
      {"00 00 02 over 16 then a code", 64, 14, {0, 0, 2, 0xA5, 0, 0, 1}, 18},
      {"too short for a code", 2, 0, {0, 0}, -1},
      {"exactly a code", 3, 0, {0, 0, 1}, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> d(c.length, 0xA5);
    ASSERT_LE(c.at + c.code.size(), d.size()) << c.what;
    std::copy(c.code.begin(), c.code.end(), d.begin() + c.at);
    ASSERT_EQ(ReferenceOffset(d), c.expected) << c.what;  // the table itself is right
    ExpectSearch(d, c.expected, c.what);
  }
}

// Random buffers rich in 00, 01 and 03, every length up to 100, against the
// plain search; NextStartCode also reports the code's length.
TEST(StartCodeSearch, RandomBuffersMatchTheByteByByteSearch) {
  // A fixed seed makes the sequence repeat on each run, so the round named in a failure can be
  // reached again.
  std::mt19937 rng(93);
  // Repeated values act as weights: four draws in ten give 0 and two give 1, which makes whole
  // codes and near misses frequent.
  const uint8_t alphabet[] = {0, 0, 0, 0, 1, 1, 3, 2, 0x80, 0xFF};
  for (int round = 0; round < 4000; ++round) {
    std::vector<uint8_t> d(rng() % 101);
    for (uint8_t& b : d) b = alphabet[rng() % sizeof alphabet];
    const std::string what = "round " + std::to_string(round);
    ExpectSearch(d, ReferenceOffset(d), what);
    // The empty buffer is handled apart because a modulo by zero is undefined. The start may fall
    // inside a code: from the second zero of 00 00 00 01 the search should find a 3-byte code.
    const uint32_t from = d.empty() ? 0 : static_cast<uint32_t>(rng() % d.size());
    uint32_t want_at = 0, want_sc = 0, at = 0, sc = 0;
    const bool want = Reference(d, from, &want_at, &want_sc);
    ASSERT_EQ(raw::NextStartCode(d.data(), static_cast<uint32_t>(d.size()), from, &at, &sc), want)
        << what;
    // Position and length are compared only after a hit, since Reference leaves its outputs
    // untouched on a miss.
    if (want) {
      EXPECT_EQ(at, want_at) << what;
      EXPECT_EQ(sc, want_sc) << what;
    }
  }
}

// The walk's units: each starts at the first code behind the last header and
// ends at the next code behind its own header (or the end of the data).
TEST(StartCodeSearch, UnitWalkMatchesThePlainWalk) {
  std::mt19937 rng(193);
  const uint8_t alphabet[] = {0, 0, 0, 1, 3, 0x41, 0x65, 0xFF};
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> d;
    const int units = static_cast<int>(rng() % 6);
    for (int k = 0; k < units; ++k) {
      // About half of the codes get a leading zero and so become 4-byte ones. The random bodies
      // can hold further codes, so the number of units walked may exceed the number built here.
      if (rng() % 2) d.push_back(0);
      d.insert(d.end(), {0, 0, 1});
      for (uint32_t n = rng() % 60; n > 0; --n) d.push_back(alphabet[rng() % sizeof alphabet]);
    }
    // Starting in the first half usually leaves units to walk, and may skip some or begin in the
    // middle of one.
    const uint32_t from = d.empty() ? 0 : static_cast<uint32_t>(rng() % (d.size() / 2 + 1));
    const std::string what = "round " + std::to_string(round);

    std::vector<raw::Unit> want;
    raw::Unit u{};
    // The next search starts at this unit's header, not behind it, so codes that touch give an
    // empty unit: in 00 00 01 00 00 01 the first has header and end both at 3, and the second
    // starts at 3.
    for (uint32_t next = from; Reference(d, next, &u.at, &u.sc);) {
      u.header = u.at + u.sc;
      uint32_t sc = 0;
      if (!Reference(d, u.header, &u.end, &sc)) u.end = static_cast<uint32_t>(d.size());
      want.push_back(u);
      next = u.header;
    }

    raw::UnitWalker walk(d.data(), static_cast<uint32_t>(d.size()), from);
    size_t i = 0;
    while (walk.Next(&u)) {
      // Stops the test before want is read past its end if the walker yields too many units; the
      // count after the loop catches too few.
      ASSERT_LT(i, want.size()) << what;
      EXPECT_EQ(u.at, want[i].at) << what << " unit " << i;
      EXPECT_EQ(u.sc, want[i].sc) << what << " unit " << i;
      EXPECT_EQ(u.header, want[i].header) << what << " unit " << i;
      EXPECT_EQ(u.end, want[i].end) << what << " unit " << i;
      ++i;
    }
    EXPECT_EQ(i, want.size()) << what;
    EXPECT_FALSE(walk.Next(&u)) << what;  // stays finished
  }
}

}  // namespace
