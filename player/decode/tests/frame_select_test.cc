// The pure rules of frame selection: the decode flag word, NAL-unit
// dropping, the wall-clock advance and the crop copies.
#include "frame_select.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <vector>

using namespace qv_decode;

namespace {

// Each case starts from a full word, so bits the type must leave alone are checked too: type 7
// turns 0x33 into 0x2B, which clears 0x10 and sets 0x08 while 0x23 stays. Type 2 appears twice,
// once to undo 0x200 and once to undo 0x800.
TEST(DecodeFlags, TypesMoveTheWordAsTheTableSays) {
  struct Case {
    uint32_t before, type, after;
  } cases[] = {
      {0x23, 16, 0x223}, {0x223, 2, 0x23},  {0x23, 0, 0x23},   {0x23, 1, 0x20},   {0x23, 3, 0x22},
      {0x21, 4, 0x23},   {0x23, 5, 0x21},   {0x23, 6, 0x27},   {0x33, 7, 0x2B},   {0x23, 8, 0x3B},
      {0x03, 9, 0x23},   {0x23, 10, 0x03},  {0x23, 11, 0xA3},  {0xA3, 12, 0x23},  {0x23, 13, 0x63},
      {0x63, 14, 0x23},  {0x3F, 15, 0x123}, {0x23, 17, 0x423}, {0x23, 18, 0x823}, {0x823, 2, 0x23},
  };
  for (const Case& c : cases) {
    uint32_t w = c.before;
    EXPECT_TRUE(ApplyDecodeType(c.type, &w)) << c.type;
    EXPECT_EQ(w, c.after) << "type " << c.type << " on " << std::hex << c.before;
  }
  // A type past the table is refused, and the caller's word must come back exactly as it went in.
  uint32_t w = 0x23;
  EXPECT_FALSE(ApplyDecodeType(19, &w));
  EXPECT_EQ(w, 0x23u);
}

// Body bytes run from 0x80 to 0xBF, never 0 or 1, so a body cannot form a start code by chance.
// The unit is body + 6 bytes long, or body + 5 with the short start code.
std::vector<uint8_t> Nal(uint8_t h0, uint8_t h1, size_t body, bool four = true) {
  std::vector<uint8_t> v = four ? std::vector<uint8_t>{0, 0, 0, 1} : std::vector<uint8_t>{0, 0, 1};
  v.push_back(h0);
  v.push_back(h1);
  for (size_t i = 0; i < body; ++i) v.push_back(static_cast<uint8_t>(0x80 | (i & 0x3F)));
  return v;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// In H.264 the idc is bits 5 and 6 of the first header byte: 0x21 gives 1, 0x41 gives 2, 0x61
// gives 3. A slice goes when its idc is at or below the level, except that a layered stream keeps
// idc 2 at level 2. The SEI has idc 0 yet stays beside a kept slice. When no slice is left, the
// result is 0 even though parameter sets remain.
TEST(NalDropping, H264KeepsByRefIdcAndAlwaysParameterSets) {
  const auto sps = Nal(0x67, 0x42, 8), pps = Nal(0x68, 0xCE, 4), sei = Nal(0x06, 0x05, 6);
  const auto ref1 = Nal(0x21, 0x9A, 20), ref2 = Nal(0x41, 0x9A, 20), ref3 = Nal(0x61, 0x9A, 20);
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    int level;
    bool layered;
    std::vector<uint8_t> out;  // empty: not decoded
  } cases[] = {
      {"idc 1 dropped at 1", Join({sps, pps, sei, ref1}), 1, false, {}},
      {"idc 2 kept at 1", Join({sps, ref2}), 1, false, Join({sps, ref2})},
      {"idc 2 dropped at 2", Join({sps, pps, ref2}), 2, false, {}},
      {"idc 2 kept at 2 when layered", Join({ref2}), 2, true, Join({ref2})},
      {"idc 3 kept at 2", Join({sei, ref3}), 2, false, Join({sei, ref3})},
      {"dropped unit in the middle", Join({ref3, ref1, ref3}), 1, false, Join({ref3, ref3})},
      {"idc 0 dropped at 0", Join({Nal(0x01, 0x9A, 9), ref1}), 0, false, Join({ref1})},
  };
  for (const Case& c : cases) {
    // The units are dropped in place, so each case works on its own copy; only the first n bytes
    // mean anything afterwards.
    std::vector<uint8_t> buf = c.in;
    const uint32_t n =
        DropNalUnits(buf.data(), static_cast<uint32_t>(buf.size()), c.level, kCodecH264, c.layered);
    ASSERT_EQ(n, c.out.size()) << c.name;
    EXPECT_TRUE(std::equal(c.out.begin(), c.out.end(), buf.begin())) << c.name;
  }
}

// H.265 keeps the temporal id plus one in the low three bits of the second header byte, so 0x01,
// 0x03 and 0x05 stand for ids 0, 2 and 4. Unlike the H.264 cases, a parameter set left alone still
// counts: at level 2 the VPS stays and its 14 bytes are the result, while level 3 drops it as
// well.
TEST(NalDropping, H265JudgesTemporalId) {
  const auto vps = Nal(0x40, 0x01, 8);  // temporal id plus one 1: judged, priority 3
  const auto tid0 = Nal(0x02, 0x01, 20), tid2 = Nal(0x02, 0x03, 20), tid5 = Nal(0x02, 0x05, 20);
  struct Case {
    std::vector<uint8_t> in;
    int level;
    bool layered;
    size_t out;
  } cases[] = {
      {tid0, 1, false, tid0.size()},
      {tid0, 2, false, tid0.size()},
      {tid2, 1, false, 0},
      {tid2, 2, false, 0},
      {tid2, 2, true, tid2.size()},
      {Join({tid5, vps}), 3, false, 0},
      {Join({vps, tid2}), 2, false, vps.size()},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buf = c.in;
    EXPECT_EQ(
        DropNalUnits(buf.data(), static_cast<uint32_t>(buf.size()), c.level, kCodecH265, c.layered),
        c.out);
  }
}

TEST(NalDropping, FramesWithoutStartCodeOrAboveLevelThreeStayWhole) {
  std::vector<uint8_t> raw(100, 0x55);
  EXPECT_EQ(DropNalUnits(raw.data(), 100, 2, kCodecH264, false), 100u);
  // An idc 1 slice, which level 1 would drop, shows that level 4 turns the judging off.
  auto f = Nal(0x21, 0x9A, 20);
  EXPECT_EQ(DropNalUnits(f.data(), static_cast<uint32_t>(f.size()), 4, kCodecH264, false),
            f.size());
  std::vector<uint8_t> tiny{0, 0, 0, 1, 0x21};
  EXPECT_EQ(DropNalUnits(tiny.data(), 5, 1, kCodecH264, false), 0u) << "under 6 bytes";
  // 0x41 is idc 2 and is kept at level 1. Reading one byte too far would find 0x9A, whose idc bits
  // are 0, and the unit would be dropped.
  auto three = Nal(0x41, 0x9A, 20, false);
  EXPECT_EQ(DropNalUnits(three.data(), static_cast<uint32_t>(three.size()), 1, kCodecH264, false),
            three.size())
      << "a three-byte start code reads the header right behind it";
}

// Random frames at every level of both codecs: the walk never reads or
// writes outside the frame, and what it keeps is a sequence of units of the
// input in order (checked by length only: it never grows).
TEST(NalDropping, RandomWalkStaysInsideTheFrame) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(95);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> buf(rng() % 200);
    // About a quarter of the bytes are 0 and another quarter 1, so start codes turn up often, also
    // cut short at the end of a buffer. Sizes run from 0 to 199, which includes the empty frame.
    for (auto& b : buf) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng() % 3 == 0 ? 1 : rng());
    const uint32_t codec = round % 2 ? kCodecH264 : kCodecH265;
    const int level = static_cast<int>(rng() % 5);
    const bool layered = rng() % 2;
    std::vector<uint8_t> copy = buf;
    const uint32_t n =
        DropNalUnits(copy.data(), static_cast<uint32_t>(copy.size()), level, codec, layered);
    // This sees only the length; a stray read or write shows up when the test runs under
    // AddressSanitizer.
    EXPECT_LE(n, buf.size());
  }
}

_ZQ_SYSTEMTIME T(int y, int mo, int d, int h, int mi, int s, int ms) {
  // Zeroed first because the results are compared with memcmp over the whole struct, so a field
  // left unset would make equal times differ.
  _ZQ_SYSTEMTIME t = {};
  t.wYear = static_cast<uint16_t>(y), t.wMonth = static_cast<uint16_t>(mo);
  t.wDay = static_cast<uint16_t>(d), t.wHour = static_cast<uint16_t>(h);
  t.wMinute = static_cast<uint16_t>(mi), t.wSecond = static_cast<uint16_t>(s);
  t.wMilliseconds = static_cast<uint16_t>(ms);
  return t;
}

// The first case carries 960 + 40 ms through every field up to the year. 2100 is divisible by 100
// but not by 400, so February ends on the 28th; 2000 is a leap year and has a 29th. In the fourth,
// 990 + 33 leaves 23 ms.
TEST(GlobalTime, AdvancesByTheCalendar) {
  struct Case {
    _ZQ_SYSTEMTIME from;
    uint32_t ms;
    _ZQ_SYSTEMTIME to;
  } cases[] = {
      {T(2026, 12, 31, 23, 59, 59, 960), 40, T(2027, 1, 1, 0, 0, 0, 0)},
      {T(2100, 2, 28, 12, 0, 0, 0), 86400000, T(2100, 3, 1, 12, 0, 0, 0)},
      {T(2000, 2, 28, 23, 59, 59, 999), 1, T(2000, 2, 29, 0, 0, 0, 0)},
      {T(2024, 4, 30, 23, 59, 59, 990), 33, T(2024, 5, 1, 0, 0, 0, 23)},
      {T(2023, 6, 15, 10, 20, 30, 400), 40, T(2023, 6, 15, 10, 20, 30, 440)},
  };
  for (const Case& c : cases) {
    _ZQ_SYSTEMTIME t = c.from;
    AdvanceSystemTime(&t, c.ms);
    EXPECT_EQ(memcmp(&t, &c.to, sizeof t), 0)
        << t.wYear << "-" << t.wMonth << "-" << t.wDay << " " << t.wHour << ":" << t.wMinute << ":"
        << t.wSecond << "." << t.wMilliseconds;
  }
  EXPECT_TRUE(IsLastDayOfMonth(T(2100, 2, 28, 0, 0, 0, 0)));
  EXPECT_FALSE(IsLastDayOfMonth(T(2000, 2, 28, 0, 0, 0, 0)));
}

TEST(GlobalTime, AFrameRateOfZeroMovesOnByFortyMs) {
  // Zero would otherwise be a division by zero; it counts as 25 frames a second. The advance is in
  // whole milliseconds, so 30 frames a second gives 33.
  EXPECT_EQ(FrameAdvanceMs(0.0f), 40u);
  EXPECT_EQ(FrameAdvanceMs(25.0f), 40u);
  EXPECT_EQ(FrameAdvanceMs(30.0f), 33u);
  _ZQ_SYSTEMTIME t = T(2026, 1, 1, 0, 0, 0, 0);
  AdvanceSystemTime(&t, FrameAdvanceMs(0.0f));
  EXPECT_EQ(t.wMilliseconds, 40);
}

// A picture whose every byte tells its plane, row and column.
std::vector<uint8_t> Planar(uint32_t w, uint32_t h) {
  // For the 32x24 picture used below, luma peaks at 31 + 3 * 23 = 100 and chroma at 100 + 15 + 7 *
  // 11 = 192, so no value wraps in a byte.
  std::vector<uint8_t> v(w * h * 3 / 2);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) v[y * w + x] = static_cast<uint8_t>(x + 3 * y);
  for (int p = 0; p < 2; ++p)
    for (uint32_t y = 0; y < h / 2; ++y)
      for (uint32_t x = 0; x < w / 2; ++x)
        v[w * h + p * (w * h / 4) + y * (w / 2) + x] = static_cast<uint8_t>(100 * p + x + 7 * y);
  return v;
}

// The flag reports whether whole blocks were copied. That depends on the left and right crops
// being 0: the last case also cuts 2 rows from the top and still goes by block.
TEST(Crop, BottomOnlyGoesPlaneByPlaneSidesRowByRow) {
  struct Case {
    uint32_t l, r, t, b;
    bool block;
  } cases[] = {{0, 0, 0, 8, true}, {4, 0, 0, 0, false}, {2, 6, 4, 2, false}, {0, 0, 2, 8, true}};
  const uint32_t w = 32, h = 24;
  const auto src = Planar(w, h);
  for (const Case& c : cases) {
    const uint32_t cw = w - c.l - c.r, ch = h - c.t - c.b;
    std::vector<uint8_t> out(cw * ch * 3 / 2, 0xEE);
    // Starts as the opposite of the expected answer, so the check fails if CropPlanar never writes
    // it.
    bool block = !c.block;
    ASSERT_TRUE(CropPlanar(src.data(), w, h, c.l, c.r, c.t, c.b, out.data(), &block));
    EXPECT_EQ(block, c.block);
    for (uint32_t y = 0; y < ch; ++y)
      for (uint32_t x = 0; x < cw; ++x)
        ASSERT_EQ(out[y * cw + x], src[(y + c.t) * w + x + c.l]) << x << "," << y;
    for (int p = 0; p < 2; ++p)
      for (uint32_t y = 0; y < ch / 2; ++y)
        for (uint32_t x = 0; x < cw / 2; ++x)
          ASSERT_EQ(out[cw * ch + p * (cw / 2) * (ch / 2) + y * (cw / 2) + x],
                    src[w * h + p * (w * h / 4) + (y + c.t / 2) * (w / 2) + x + c.l / 2]);
  }
  std::vector<uint8_t> out(w * h * 2);
  // 16 + 16 takes the full width of 32 and leaves no picture. In the next call 30 + 0xFFFFFFF0
  // wraps to 14 in 32 bits, which is less than the height of 24, so a plain sum would let it
  // through.
  EXPECT_FALSE(CropPlanar(src.data(), w, h, 16, 16, 0, 0, out.data(), nullptr));
  EXPECT_FALSE(CropPlanar(src.data(), w, h, 0, 0, 30, 0xFFFFFFF0u, out.data(), nullptr));
}

// NV12 interleaves U and V (10, 20, 11, 21), while YV12 stores the whole V plane before U, hence
// 20, 21, 10, 11.
TEST(Nv12, SplitsChromaIntoYv12Order) {
  const int w = 4, h = 2;
  const uint8_t nv12[] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 20, 11, 21};
  uint8_t out[12] = {};
  vek_czqv_NV12ToYV12(nv12, out, w, h);
  const uint8_t want[] = {1, 2, 3, 4, 5, 6, 7, 8, 20, 21, 10, 11};
  EXPECT_EQ(memcmp(out, want, sizeof want), 0);
  // Wide enough for the many-pairs step and a tail.
  const int bw = 70, bh = 6;
  std::vector<uint8_t> big(bw * bh * 3 / 2), split(big.size());
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + 3);
  vek_czqv_NV12ToYV12(big.data(), split.data(), bw, bh);
  // 420 luma bytes make 105 chroma pairs, an odd number, so a step of 2, 8 or 16 pairs leaves a
  // remainder.
  const size_t luma = bw * bh, pairs = luma / 4;
  EXPECT_EQ(memcmp(split.data(), big.data(), luma), 0);
  for (size_t i = 0; i < pairs; ++i) {
    ASSERT_EQ(split[luma + pairs + i], big[luma + 2 * i]) << i;
    ASSERT_EQ(split[luma + i], big[luma + 2 * i + 1]) << i;
  }
  uint8_t untouched[12] = {};
  // A zero width or a null source must write nothing; the first luma byte of nv12 is 1, so a copy
  // would show in untouched[0].
  vek_czqv_NV12ToYV12(nv12, untouched, 0, 2);
  vek_czqv_NV12ToYV12(nullptr, untouched, w, h);
  EXPECT_EQ(untouched[0], 0);
}

}  // namespace
