/*
 * Builds traffic metadata blocks bit by bit and checks what the ITS parsers make of them: target
 * lists, incidents, lane statistics and lane rules. The writer helpers derive field values from an
 * index, and the matching check helpers compute the same values again, so a misplaced field or a
 * wrongly skipped extension shows up as a mismatch. Each writer and its checker must therefore
 * change together. The tests also probe the limits, with counts just above the maximum and blocks
 * one byte too short, and compare plain layouts with those behind a 0xFFFF marker.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "its_sys_parse.h"
#include "ivs_test_util.h"

namespace qv::ivs::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Maps a 16-bit value to the range 0 to 1, with 65535 giving exactly 1.0f. The division is done in
// double and rounded once to float; the tests compare with EXPECT_EQ, so the parsers have to
// arrive at the same float.
float N16(uint32_t v) { return static_cast<float>(v / 65535.0); }

// One traffic target: flag, identifier (15 + 16 bits), byte field, box,
// optional six extension bytes, then 4 * E bits.
void WriteItsTarget(BitWriter& w, uint32_t i, uint32_t ext_nibbles, bool ext_bytes,
                    uint8_t first_ext = 0x10) {
  // These fields and the box make 104 bits, or 13 bytes. For i = 1 the flag is 1, the identifier
  // 0x1235ABCD and the byte field 0x41. The values still fit their widths at i = 159, the last
  // target of the longest list here.
  w.Put(i & 1, 1).Put(0x1234 + i, 15).Put(0xABCD, 16).Put(0x40 + i, 8);
  // The mask matters in long lists: target 66 would need 66000 and is written as 464. CheckTarget
  // applies the same mask.
  w.Put((1000 * i) & 0xFFFF, 16).Put(2000, 16).Put(3000, 16).Put(65535, 16);
  if (ext_bytes) w.Bytes({first_ext, 0x11, 0x22, 0x33, 0x44, 0x55});
  // The extension ends in set bits, so a parser that skips too little would read them into the
  // next target. With ext_nibbles at 0 nothing is written.
  w.Put(0xF, 4 * ext_nibbles);
}

// The height comes from the last box word, 65535, so an expected 1.0f also shows that the box was
// read from the right position.
void CheckTarget(const ZQI_ITS_TARGET& t, uint32_t i) {
  EXPECT_EQ(t.flag, i & 1);
  EXPECT_EQ(t.id, (0x1234u + i) << 16 | 0xABCD);
  EXPECT_EQ(t.kind, 0x40 + i);
  EXPECT_EQ(t.rect.x, N16((1000 * i) & 0xFFFF));
  EXPECT_EQ(t.rect.height, 1.0f);
}

TEST(ItsTargets, PlainList) {
  // Three nibbles add 12 bits to each target, so the second one starts in the middle of a byte, at
  // bit 16 + 116 = 132. The run with 0 keeps the targets on byte boundaries.
  for (uint32_t ext : {0u, 3u}) {
    BitWriter w;
    w.Put(ext << 4, 8).Put(3, 8);
    for (uint32_t i = 0; i < 3; ++i) WriteItsTarget(w, i, ext, false);
    Block block(w.Take());
    ZQI_ITS_TARGET_LIST list{};
    ASSERT_EQ(ITS_TARGET_LIST_sys_parse(&list, block.its()), ITS_OK);
    ASSERT_EQ(list.count, 3u);
    for (uint32_t i = 0; i < 3; ++i) CheckTarget(list.targets[i], i);
  }
}

TEST(ItsTargets, CountsAndShortBlocks) {
  ZQI_ITS_TARGET_LIST list{};
  Block too_many(Bytes{0, 31, 0, 0, 0, 0});
  EXPECT_EQ(ITS_TARGET_LIST_sys_parse(&list, too_many.its()), ITS_ERR_DATA);
  // Six bytes are the least this layout accepts, even for a list that claims no targets.
  Block five(Bytes{0, 0, 0, 0, 0});
  EXPECT_EQ(ITS_TARGET_LIST_sys_parse(&list, five.its()), ITS_ERR_DATA);
  Block six(Bytes{0, 0, 0, 0, 0, 0});
  EXPECT_EQ(ITS_TARGET_LIST_sys_parse(&list, six.its()), ITS_OK);
  EXPECT_EQ(list.count, 0u);
  // One target needs 13 bytes after the two-byte head.
  BitWriter w;
  w.Put(0, 8).Put(1, 8);
  WriteItsTarget(w, 1, 0, false);
  Bytes whole = w.Take();
  // The whole block is 2 + 13 = 15 bytes, so the cut one has 14. That is above the six-byte
  // minimum, and the refusal comes from the target that no longer fits.
  Block cut(Bytes(whole.begin(), whole.end() - 1));
  EXPECT_EQ(ITS_TARGET_LIST_sys_parse(&list, cut.its()), ITS_ERR_DATA);
  Block exact(whole);
  EXPECT_EQ(ITS_TARGET_LIST_sys_parse(&list, exact.its()), ITS_OK);
  // A zero check word or a null data pointer.
  exact.its()->check = 0;
  EXPECT_EQ(ITS_TARGET_LIST_sys_parse(&list, exact.its()), ITS_ERR_NULL);
  // The other two values are nonzero, so the null pointer alone has to cause the error.
  ZQI_ITS_SYS_PROC_PARAM null_data{nullptr, 10, 1};
  EXPECT_EQ(ITS_TARGET_LIST_sys_parse(&list, &null_data), ITS_ERR_NULL);
}

TEST(ItsTargets, CommonLayouts) {
  std::vector<ZQI_ITS_TARGET> targets(ITS_MAX_TARGETS_COM);
  struct Case {
    int version;  // -1: no marker
    uint32_t format;
    uint32_t count;
    int32_t result;
    uint32_t parsed;
  };
  // The 0x2425 case stands before the case of 160 targets on purpose of the shared vector: it
  // leaves extension bytes behind that the later 0x2424 parse must clear.
  const Case cases[] = {
      {-1, 0, 2, ITS_OK, 2},
      {0x2424, 1, 2, ITS_OK, 2},
      {0x2425, 1, 3, ITS_OK, 3},
      {0x2424, 1, 160, ITS_OK, 160},
      {0x2424, 1, 161, ITS_ERR_DATA, 0},
      {-1, 0, 31, ITS_ERR_DATA, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.version << " " << c.count);
    BitWriter w;
    if (c.version > 0) w.Marker(static_cast<uint16_t>(c.version));
    // The high nibble asks for one extension nibble per target and the low one names the format.
    // The count that follows takes 24 bits behind a marker and 8 bits without one.
    w.Put(1u << 4 | c.format, 8);
    w.Put(c.count, c.version > 0 ? 24 : 8);
    // Refused cases have parsed at 0, so their blocks hold the head and no targets. Version 0x2425
    // alone carries the six extension bytes.
    for (uint32_t i = 0; i < c.parsed; ++i) WriteItsTarget(w, i, 1, c.version == 0x2425);
    Block block(w.Take());
    ZQI_ITS_TARGET_LIST_COM list{0, targets.data()};
    ASSERT_EQ(ITS_TARGET_LIST_sys_parse_com(&list, block.its()), c.result);
    if (c.result != ITS_OK) continue;
    ASSERT_EQ(list.count, c.parsed);
    for (uint32_t i = 0; i < c.parsed; ++i) CheckTarget(targets[i], i);
    // The targets vector lives across the cases, so the 0 expected for 0x2424 also proves that
    // 0x55 from an earlier case is gone.
    EXPECT_EQ(targets[0].ext[5], c.version == 0x2425 ? 0x55 : 0);
  }
}

// Data of neither layout carry no count: with none in the output the call
// reads nothing; a count left there by the caller is refused, never used.
TEST(ItsTargets, CommonNeitherLayout) {
  std::vector<ZQI_ITS_TARGET> targets(ITS_MAX_TARGETS_COM);
  // Long enough to hold four targets of any layout.
  Bytes other_format(64, 0x5A);
  // There is no marker here, and the low nibble of 0x13 gives format 3, which the plain layout
  // does not use.
  other_format[0] = 0x13;
  Bytes other_version(64, 0x5A);
  const uint8_t marker[] = {0xFF, 0xFF, 0x23, 0x23, 0x01};
  memcpy(other_version.data(), marker, sizeof(marker));
  for (const Bytes& bytes : {other_format, other_version}) {
    Block block(bytes);
    ZQI_ITS_TARGET_LIST_COM list{0, targets.data()};
    EXPECT_EQ(ITS_TARGET_LIST_sys_parse_com(&list, block.its()), ITS_OK);
    EXPECT_EQ(list.count, 0u);
    // The bytes are the same as in the call before; the leftover count alone turns success into an
    // error, and it must come back unchanged.
    list.count = 4;
    EXPECT_EQ(ITS_TARGET_LIST_sys_parse_com(&list, block.its()), ITS_ERR_DATA);
    EXPECT_EQ(list.count, 4u);
  }
}

TEST(ItsTargets, MultiTargetsWithPrivateInformation) {
  BitWriter w;
  w.Marker(0x2425).Put(0x01, 8).Put(2, 24);
  // The two targets differ in the lowest bit of the first extension byte. 0xE0 has it clear and
  // yields private information whose type, 7, is the top three bits; 0xE1 has it set and yields
  // type 0 and length 0.
  WriteItsTarget(w, 0, 0, true, 0xE0);
  WriteItsTarget(w, 1, 0, true, 0xE1);
  Block block(w.Take());
  std::vector<ZQI_IVS_MULT_OBJECT> out(ITS_MAX_TARGETS_COM);
  // The 5 is planted so that the test can see the third word being reset to 0.
  ZQI_IVS_MULT_HEADER header{0, 0, 5, out.data()};
  ASSERT_EQ(ITS_MULT_TARGET_LIST_sys_parse_com(&header, block.its()), ITS_OK);
  EXPECT_EQ(header.version, 0x10000u);
  EXPECT_EQ(header.count, 2u);
  EXPECT_EQ(header.third_word, 0u);
  CheckTarget(out[1].target, 1);
  EXPECT_EQ(out[0].privt.type, 7);
  EXPECT_EQ(out[0].privt.length, 8);
  // The extension bytes 0x11 to 0x33 come first, then a zero, then 0x44. The last one, 0x55, does
  // not appear.
  const uint8_t info[8] = {0x11, 0x22, 0x33, 0, 0x44, 0, 0, 0};
  EXPECT_EQ(memcmp(out[0].privt.info, info, 8), 0);
  EXPECT_EQ(out[1].privt.type, 0);
  EXPECT_EQ(out[1].privt.length, 0);
}

TEST(ItsIncident, FieldsAndIgnoredBytes) {
  Bytes b(25);
  b[0] = 0xA7;  // 1, 01, (0), 011, 1
  b[1] = 0x9C;
  // This fills two groups of four 16-bit values, at bytes 2 to 9 and 13 to 20. The first group
  // varies in the high byte, so norm1[3] is 0x0400, and the second in the low byte, so norm2[2] is
  // 0x8002.
  for (int i = 0; i < 4; ++i) {
    b[2 + 2 * i] = static_cast<uint8_t>(i + 1);
    b[13 + 2 * i] = 0x80;
    b[14 + 2 * i] = static_cast<uint8_t>(i);
  }
  b[11] = 0x12;
  b[12] = 0x34;
  ZQI_ITS_AID_INFO a{};
  Block block(b);
  ASSERT_EQ(ITS_AID_INFO_sys_parse(&a, block.its()), ITS_OK);
  EXPECT_EQ(a.flag1, 1);
  EXPECT_EQ(a.field2, 1);
  EXPECT_EQ(a.field3, 3);
  EXPECT_EQ(a.flag4, 1);
  EXPECT_EQ(a.field5, 0x9Cu);
  EXPECT_EQ(a.norm1[3], N16(0x0400));
  EXPECT_EQ(a.value, 0x1234u);
  EXPECT_EQ(a.norm2[2], N16(0x8002));
  // Byte 10 and bytes 21 to 24 never change the result; 24 bytes are refused.
  Bytes other = b;
  other[10] = 0xFF;
  for (int i = 21; i < 25; ++i) other[i] = 0xEE;
  ZQI_ITS_AID_INFO a2{};
  Block changed(other);
  ASSERT_EQ(ITS_AID_INFO_sys_parse(&a2, changed.its()), ITS_OK);
  EXPECT_EQ(memcmp(&a, &a2, sizeof(a)), 0);
  Block short_block(Bytes(b.begin(), b.end() - 1));
  EXPECT_EQ(ITS_AID_INFO_sys_parse(&a, short_block.its()), ITS_ERR_DATA);
  short_block.its()->check = 0;  // no check word needed here
  Block zero_check(b);
  zero_check.its()->check = 0;
  EXPECT_EQ(ITS_AID_INFO_sys_parse(&a, zero_check.its()), ITS_OK);
}

// Lane statistics carry their 23 fields in a reading order of their own:
// value k (1-based) is written in the kth position read.
void WriteLane(BitWriter& w, uint32_t lane) {
  // The widths add up to 304 bits, so a lane takes 38 bytes.
  const int widths[23] = {4,  1,  3,  8,  16, 16, 16, 16, 16, 16, 16, 16,
                          16, 16, 16, 16, 8,  16, 16, 16, 16, 16, 8};
  for (int k = 0; k < 23; ++k) {
    // Narrow fields wrap at their width and wide ones are spread by 1000 per lane. In lane 3 the
    // fifth value read is 3005, while the second, one bit wide, is 5 & 1 = 1.
    const uint32_t v =
        widths[k] == 16 ? 1000 * lane + k + 1 : (k + 1 + lane) & ((1u << widths[k]) - 1);
    w.Put(v, widths[k]);
  }
}

// The argument k is the position in reading order, not the field number. Fields 4 and 5 are
// swapped, and fields 13 to 15 are read before fields 9 to 12. Neighbouring wide values differ by
// 1, so a swapped pair fails the comparison.
void CheckLane(const ZQI_ITS_TPS_LANE& l, uint32_t lane) {
  const auto small = [&](uint32_t k, int bits) { return (k + lane) & ((1u << bits) - 1); };
  const auto wide = [&](uint32_t k) { return 1000 * lane + k; };
  EXPECT_EQ(l.field1, small(1, 4));
  EXPECT_EQ(l.field2, small(2, 1));
  EXPECT_EQ(l.field3, small(3, 3));
  EXPECT_EQ(l.field5, small(4, 8));  // 4th read
  EXPECT_EQ(l.field4, wide(5));      // 5th read
  EXPECT_EQ(l.field6, wide(6));
  EXPECT_EQ(l.field7, wide(7));
  EXPECT_EQ(l.field8, N16(wide(8)));
  EXPECT_EQ(l.field13, wide(9));
  EXPECT_EQ(l.field14, N16(wide(10)));
  EXPECT_EQ(l.field15, N16(wide(11)));
  EXPECT_EQ(l.field9, N16(wide(12)));
  EXPECT_EQ(l.field10, N16(wide(13)));
  EXPECT_EQ(l.field11, N16(wide(14)));
  EXPECT_EQ(l.field12, N16(wide(15)));
  EXPECT_EQ(l.field16, N16(wide(16)));
  EXPECT_EQ(l.field17, small(17, 8));
  EXPECT_EQ(l.field18, wide(18));
  EXPECT_EQ(l.field22, wide(22));
  EXPECT_EQ(l.field23, small(23, 8));
}

TEST(ItsLaneStatistics, ReadingOrderAndCounts) {
  for (uint32_t ext : {0u, 5u}) {
    BitWriter w;
    // The lane count is in the high nibble and the extension nibbles in the low one. The three
    // 0xEE bytes are filler that must not reach the result. With ext at 5, the 20 extra bits make
    // the second lane start in mid-byte.
    w.Put(2u << 4 | ext, 8).Bytes({0xEE, 0xEE, 0xEE});
    for (uint32_t lane = 0; lane < 2; ++lane) {
      WriteLane(w, lane);
      w.Put(0, 4 * ext);
    }
    Block block(w.Take());
    ZQI_ITS_TPS_INFO info{};
    ASSERT_EQ(ITS_TPS_INFO_sys_parse(&info, block.its()), ITS_OK);
    ASSERT_EQ(info.count, 2u);
    CheckLane(info.lanes[0], 0);
    CheckLane(info.lanes[1], 1);
  }
  // 0x80: eight lanes (here without their bytes); 0x90 is refused.
  ZQI_ITS_TPS_INFO info{};
  BitWriter eight;
  eight.Put(0x80, 8).Put(0, 24);
  for (int lane = 0; lane < 8; ++lane) WriteLane(eight, lane);
  Block full(eight.Take());
  ASSERT_EQ(ITS_TPS_INFO_sys_parse(&info, full.its()), ITS_OK);
  EXPECT_EQ(info.count, 8u);
  CheckLane(info.lanes[7], 7);
  Block nine(Bytes{0x90, 0, 0, 0});
  EXPECT_EQ(ITS_TPS_INFO_sys_parse(&info, nine.its()), ITS_ERR_DATA);
  // One lane is announced, but 3 of its 38 bytes are there.
  Block cut(Bytes{0x10, 0, 0, 0, 1, 2, 3});
  EXPECT_EQ(ITS_TPS_INFO_sys_parse(&info, cut.its()), ITS_ERR_DATA);
}

TEST(ItsLaneStatistics, CommonWithAndWithoutMarker) {
  std::vector<ZQI_ITS_TPS_LANE> lanes(ITS_MAX_LANES_COM);
  BitWriter w;
  // Behind the marker the 24-bit count comes first and the extension byte after it, the reverse of
  // the marked target list. Of 0xF1 just the low nibble counts, giving the 4 bits written after
  // each lane; the set high nibble must be ignored.
  w.Bytes({0xFF, 0xFF, 0x24, 0x24}).Put(12, 24).Put(0xF1, 8);
  for (uint32_t lane = 0; lane < 12; ++lane) {
    WriteLane(w, lane);
    w.Put(0, 4);
  }
  Block block(w.Take());
  ZQI_ITS_TPS_INFO_COM list{0, lanes.data()};
  ASSERT_EQ(ITS_TPS_INFO_sys_parse_com(&list, block.its()), ITS_OK);
  ASSERT_EQ(list.count, 12u);
  CheckLane(lanes[11], 11);
  Block too_many(Bytes{0xFF, 0xFF, 0x24, 0x24, 0, 0, 65, 0});
  EXPECT_EQ(ITS_TPS_INFO_sys_parse_com(&list, too_many.its()), ITS_ERR_DATA);
  BitWriter plain;
  plain.Put(0x10, 8).Put(0, 24);
  // The pattern of lane 3 goes into slot 0, which still holds lane 0 from the first parse, so
  // leftover values would fail the check.
  WriteLane(plain, 3);
  Block one(plain.Take());
  ASSERT_EQ(ITS_TPS_INFO_sys_parse_com(&list, one.its()), ITS_OK);
  ASSERT_EQ(list.count, 1u);
  CheckLane(lanes[0], 3);
}

// The fields up to and including the 6-bit point count make 160 bits, so the points start on a
// byte boundary and take 4 bytes each.
void WriteLaneRule(BitWriter& w, uint32_t points, uint32_t ext) {
  w.Put(0xA, 4).Put(1, 1).Put(0, 1).Put(1, 1).Put(0xBEEF, 16).Put(1, 1).Put(2, 2);
  for (int i = 0; i < 8; ++i) w.Put(8000 * i, 16);
  w.Put(points, 6);
  // At most ten points are written, whatever count is announced.
  for (uint32_t i = 0; i < points && i < 10; ++i) w.Put(100 * i, 16).Put(65535, 16);
  w.Put(0, 4 * ext);
}

TEST(ItsLaneRules, PointCountsAndLayouts) {
  // The accepted range is 4 to 10, tried at both ends and one step outside. The block for 3 points
  // is complete, so its refusal comes from the count and not from missing bytes.
  for (uint32_t points : {4u, 10u, 3u, 11u}) {
    SCOPED_TRACE(points);
    BitWriter w;
    w.Put(1u << 4 | 2, 8);
    WriteLaneRule(w, points, 2);
    Block block(w.Take());
    ZQI_ITS_TPS_RULE_LIST list{};
    const bool valid = points >= 4 && points <= 10;
    ASSERT_EQ(ITS_TPS_RULE_LIST_sys_parse(&list, block.its()), valid ? ITS_OK : ITS_ERR_DATA);
    if (!valid) continue;
    const ZQI_ITS_TPS_RULE& r = list.rules[0];
    EXPECT_EQ(r.field1, 0xA);
    EXPECT_EQ(r.flag1, 1);
    EXPECT_EQ(r.flag2, 0);
    EXPECT_EQ(r.flag3, 1);
    EXPECT_EQ(r.value, 0xBEEFu);
    EXPECT_EQ(r.bit1, 1u);
    EXPECT_EQ(r.bits2, 2u);
    EXPECT_EQ(r.norm[7], N16(56000));
    EXPECT_EQ(r.point_count, points);
    EXPECT_EQ(r.points[points - 1].x, N16(100 * (points - 1)));
    EXPECT_EQ(r.points[points - 1].y, 1.0f);
  }
  std::vector<ZQI_ITS_TPS_RULE> rules(ITS_MAX_LANE_RULES_COM);
  BitWriter w;
  w.Bytes({0xFF, 0xFF, 0x24, 0x24}).Put(2, 24).Put(1, 8);
  // The rules have different point counts, so the second is found just when the length of the
  // first and its extension nibble are worked out correctly.
  WriteLaneRule(w, 5, 1);
  WriteLaneRule(w, 6, 1);
  Block marked(w.Take());
  ZQI_ITS_TPS_RULE_LIST_COM list{0, rules.data()};
  ASSERT_EQ(ITS_TPS_RULE_LIST_sys_parse_com(&list, marked.its()), ITS_OK);
  ASSERT_EQ(list.count, 2u);
  EXPECT_EQ(rules[1].point_count, 6u);
  Block none(Bytes{0xFF, 0xFF, 0x24, 0x24, 0, 0, 0, 0});
  EXPECT_EQ(ITS_TPS_RULE_LIST_sys_parse_com(&list, none.its()), ITS_OK);
  EXPECT_EQ(list.count, 0u);
  // The seventh byte ends the count and the extension byte is missing. It is required even for an
  // empty list.
  Block none_short(Bytes{0xFF, 0xFF, 0x24, 0x24, 0, 0, 0});
  EXPECT_EQ(ITS_TPS_RULE_LIST_sys_parse_com(&list, none_short.its()), ITS_ERR_DATA);
  Block nine(Bytes{0x90});
  EXPECT_EQ(ITS_TPS_RULE_LIST_sys_parse_com(&list, nine.its()), ITS_ERR_DATA);
}

}  // namespace
}  // namespace qv::ivs::testing
