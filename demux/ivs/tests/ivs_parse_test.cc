/*
 * Writes bit-exact blocks with BitWriter and checks what the bit reader and the parsers for meta
 * data, rules, events, event lists and face data make of them. The reader comes first, since the
 * other parsers build on its rules for cut-off fields and padding. Helpers such as MetaBlock,
 * ColourRules, WriteEntry and FaceBlock each write one layout and must follow the parsers field by
 * field. Many tests fill a record with a leftover value before the parse, to tell a written zero
 * from an untouched field. The last test runs the parsers over every prefix of several blocks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "ivs_sys_parse.h"
#include "ivs_test_util.h"

namespace qv::ivs::testing {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(IvsBitReader, FixedWidthAndExpGolombFields) {
  BitWriter w;
  w.Put(5, 3).Put(0x1234, 16).Put(1, 1).Put(0xABCDE, 20);
  // The values lie around the points where a code grows: 254 takes 15 bits and 255 takes 17. The
  // largest, 131070, takes 16 zeros and 17 further bits, 33 in all, more than one 32-bit read can
  // return.
  const std::vector<uint32_t> ue = {0, 1, 2, 3, 7, 8, 254, 255, 1000, 65534, 131070};
  for (uint32_t v : ue) w.Ue(v);
  const std::vector<int32_t> se = {0, 1, -1, 2, -2, 100, -100, 32767, -32767};
  for (int32_t v : se) w.Se(v);
  // Six set bits at the end: they read back as 0x3F only if no code before them took a bit too
  // many or too few.
  w.Put(0x3F, 6);
  Block block(w.Take());
  ZQI_IVS_BITSTREAM r;
  IVS_SYS_InitBitstream(&r, block.in()->data, block.in()->length, block.in()->buffer_size);
  EXPECT_EQ(IVS_SYS_GetVLCN(&r, 3), 5u);
  EXPECT_EQ(IVS_SYS_GetVLCN(&r, 16), 0x1234u);
  EXPECT_EQ(IVS_SYS_GetVLCN(&r, 1), 1u);
  EXPECT_EQ(IVS_SYS_GetVLCN(&r, 20), 0xABCDEu);
  for (uint32_t v : ue) EXPECT_EQ(IVS_SYS_read_linfo(&r), v);
  for (int32_t v : se) EXPECT_EQ(IVS_SYS_read_linfo_signed(&r), v);
  EXPECT_EQ(IVS_SYS_GetVLCN(&r, 6), 0x3Fu);
  EXPECT_EQ(r.error, 0u);
}

// A 32-bit field off a byte boundary does not fit the cache in one piece;
// the reader still returns it whole when the data hold it.
TEST(IvsBitReader, WideFieldsOffAByteBoundary) {
  BitWriter w;
  // The fields add up to 3 + 32 + 25 + 4 = 64 bits, so the block ends exactly with the last one
  // and there is nothing spare behind it.
  w.Put(5, 3).Put(0xDEADBEEF, 32).Put(0x1ABCDEF, 25).Put(0x7, 4);
  Block block(w.Take());
  ZQI_IVS_BITSTREAM r;
  IVS_SYS_InitBitstream(&r, block.in()->data, block.in()->length, block.in()->length);
  EXPECT_EQ(IVS_SYS_GetVLCN(&r, 3), 5u);
  EXPECT_EQ(IVS_SYS_GetVLCN(&r, 32), 0xDEADBEEFu);
  EXPECT_EQ(IVS_SYS_GetVLCN(&r, 25), 0x1ABCDEFu);
  EXPECT_EQ(IVS_SYS_GetVLCN(&r, 32), 0u);  // only 4 bits are left
  EXPECT_EQ(r.error, 1u);
  // The failed 32-bit read took nothing: the last four bits are still there for a request that
  // fits.
  EXPECT_EQ(IVS_SYS_GetVLCN(&r, 4), 7u);
}

TEST(IvsBitReader, SymbolLengthAndInfo) {
  BitWriter w;
  w.Ue(9);  // 0001010: three zeros, info 010
  Block block(w.Take());
  ZQI_IVS_BITSTREAM r;
  IVS_SYS_InitBitstream(&r, block.in()->data, block.in()->length, block.in()->length);
  uint32_t info = 99;
  // The length counts the whole code, 3 + 1 + 3 bits. The value follows from the zeros and the
  // info: 2^3 - 1 + 2 = 9.
  EXPECT_EQ(IVS_SYS_GetVLCSymbol(&r, &info), 7);
  EXPECT_EQ(info, 2u);
}

TEST(IvsBitReader, CutOffFieldsReadZeroAndSetTheFlag) {
  const Bytes bytes = {0x00, 0x00};  // a code whose end is missing
  Block block(bytes);
  ZQI_IVS_BITSTREAM r;
  IVS_SYS_InitBitstream(&r, block.in()->data, 2, 2);
  EXPECT_EQ(IVS_SYS_read_linfo(&r), 0u);
  EXPECT_EQ(r.error, 1u);
  // Setting the reader up again starts from the first bit, so the 12 bits below leave exactly 4 of
  // the 16.
  IVS_SYS_InitBitstream(&r, block.in()->data, 2, 2);
  EXPECT_EQ(IVS_SYS_GetVLCN(&r, 12), 0u);
  EXPECT_EQ(IVS_SYS_GetVLCN(&r, 5), 0u);
  EXPECT_EQ(r.error, 1u);
  EXPECT_EQ(IVS_SYS_GetVLCN(&r, 4), 0u);  // the 4 bits that are left
  // The data are all zero, so a failed read and a good one return the same value. Only the error
  // flag and this count of bytes taken tell them apart.
  EXPECT_EQ(r.taken, 2u);
}

TEST(IvsBitReader, TakesTheFourPaddingBytesOnlyWhenTheBufferHoldsThem) {
  const Bytes bytes = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  Block block(bytes);
  ZQI_IVS_BITSTREAM r;
  IVS_SYS_InitBitstream(&r, block.in()->data, 4, 8);
  // The limit is the length plus 4 when the buffer holds that many bytes. It is all or nothing:
  // with a buffer of 7 below, the limit stays at 4 and does not become 7.
  EXPECT_EQ(r.limit, 8u);
  EXPECT_EQ(IVS_SYS_GetVLCN(&r, 32), 0x12345678u);
  // Padding bytes are returned like data and set no error; only going past the limit does.
  EXPECT_EQ(IVS_SYS_GetVLCN(&r, 32), 0x9ABCDEF0u);
  IVS_SYS_InitBitstream(&r, block.in()->data, 4, 7);
  EXPECT_EQ(r.limit, 4u);
  EXPECT_EQ(IVS_SYS_GetVLCN(&r, 32), 0x12345678u);
  EXPECT_EQ(IVS_SYS_GetVLCN(&r, 8), 0u);
  EXPECT_EQ(r.error, 1u);
}

// A meta block: count, F (skip and extension count), W, H, targets.
// The common variant's colour versions carry a version word and a 24-bit
// count (`colour_head`); the old parser reads an 8-bit count for any version.
Bytes MetaBlock(int version, uint32_t count, uint32_t ext_count, uint32_t w_div, uint32_t h_div,
                const std::vector<TargetSpec>& targets, bool colour_head = true) {
  BitWriter w;
  // A negative version writes no marker at all; the rest of the block is then laid out as for
  // version 0.
  if (version >= 0) w.Marker(static_cast<uint16_t>(version));
  const uint32_t v = version < 0 ? 0 : static_cast<uint32_t>(version);
  if (colour_head && v >= 0x2323 && v <= 0x2325) {
    w.Put(0x00010203, 32).Put(count, 24);
  } else {
    w.Put(count, 8);
  }
  // The high nibble of F, 2, announces the two 0xEE bytes, and the low nibble the extension bytes
  // of each target.
  w.Put(2u << 4 | ext_count, 8).Put(0xEEEE, 16);  // two bytes skipped
  w.Put(w_div, 16).Put(h_div, 16);
  // The parser reads all four rectangle codes only when both divisors are non-zero, and just the
  // first one otherwise. The writer is told which case applies so that the next target starts
  // where the parser expects it.
  for (const TargetSpec& t : targets) WriteTarget(w, t, ext_count, v, w_div && h_div);
  return w.Take();
}

// The values go into e in the order x, y, width, height. There must not be more of them than e has
// room for, as nothing is checked here.
TargetSpec Target(uint32_t id, uint32_t kind, std::initializer_list<uint32_t> e) {
  TargetSpec t;
  t.id = id;
  t.kind = kind;
  int i = 0;
  for (uint32_t v : e) t.e[i++] = v;
  return t;
}

TEST(IvsMeta, ReadsTargetsOfEveryVersionWord) {
  struct Case {
    int version;
    uint32_t ext_count;
  };
  for (const Case c : {Case{-1, 0}, Case{-1, 3}, Case{0x0202, 1}, Case{0x0500, 0}, Case{0x2424, 2},
                       Case{0x2325, 0}, Case{0x2324, 0}}) {
    SCOPED_TRACE(c.version);
    TargetSpec a = Target(0x1234, 5, {100, 200, 300, 400});
    a.flag_byte = 0x80;
    a.top = 0x7E;
    // The extension has six bytes for 0x2325 and four for 0x2324. The line below empties it for
    // every other version.
    a.ext = c.version == 0x2325 ? Bytes{1, 2, 3, 4, 5, 6} : Bytes{9, 8, 7, 6};
    if (c.version != 0x2325 && c.version != 0x2324) a.ext.clear();
    // The second target uses the largest 15-bit identifier and kind 15. It also shows that the
    // first target was read to its exact end.
    TargetSpec b = Target(0x7FFF, 15, {1, 2, 3, 4});
    b.top = 1;
    b.ext = a.ext;
    // The last argument asks for the 8-bit count, which the old parser reads even behind a colour
    // marker.
    Block block(MetaBlock(c.version, 2, c.ext_count, 1000, 500, {a, b}, false));
    ZQI_IVS_META_DATA meta{};
    ASSERT_EQ(IVS_META_DATA_sys_parse(&meta, block.in()), IVS_OK);
    ASSERT_EQ(meta.count, 2);
    // From version 0x400 on, a target has a top byte for its identifier: 0x7E and 0x1234 give
    // 0x7E001234.
    const bool top = c.version >= 0x400;
    EXPECT_EQ(meta.targets[0].id, top ? 0x7E001234u : 0x1234u);
    EXPECT_EQ(meta.targets[1].id, top ? 0x01007FFFu : 0x7FFFu);
    EXPECT_EQ(meta.targets[0].kind, 5);
    EXPECT_EQ(meta.targets[1].kind, 15);
    // The flag is taken from the extension bytes, so without any it stays 0 even though the target
    // asks for 0x80.
    EXPECT_EQ(meta.targets[0].flag, c.ext_count > 0 ? 1 : 0);
    EXPECT_FLOAT_EQ(meta.targets[0].rect.x, 0.1f);
    EXPECT_FLOAT_EQ(meta.targets[0].rect.y, 0.4f);
    EXPECT_FLOAT_EQ(meta.targets[0].rect.width, 0.3f);
    // The divisors differ so that a mixed-up pair shows: 400 / 500 = 0.8 for the height, but 300 /
    // 1000 = 0.3 for the width.
    EXPECT_FLOAT_EQ(meta.targets[0].rect.height, 0.8f);
    EXPECT_FLOAT_EQ(meta.targets[1].rect.height, 4.0f / 500);
    for (size_t i = 0; i < a.ext.size(); ++i) EXPECT_EQ(meta.targets[0].ext[i], a.ext[i]);
  }
}

TEST(IvsMeta, ZeroDivisorReadsOnlyTheFirstCode) {
  TargetSpec a = Target(7, 1, {55});
  TargetSpec b = Target(8, 2, {66});
  // One zero divisor is enough. Each target then has a single code, and the second target's
  // identifier is right only if the first one stopped after it.
  Block block(MetaBlock(-1, 2, 0, 0, 480, {a, b}));
  ZQI_IVS_META_DATA meta{};
  ASSERT_EQ(IVS_META_DATA_sys_parse(&meta, block.in()), IVS_OK);
  EXPECT_EQ(meta.targets[1].id, 8u);
  EXPECT_EQ(meta.targets[1].kind, 2);
  EXPECT_EQ(meta.targets[0].rect.x, 0.0f);
  EXPECT_EQ(meta.targets[0].rect.width, 0.0f);
}

TEST(IvsMeta, CountsPastTheLimits) {
  ZQI_IVS_META_DATA meta{};
  // With the 0x2424 marker 31 targets are refused, without it they become 0.
  Block marked(MetaBlock(0x2424, 31, 0, 100, 100, {}));
  // This marker turns a count that is too large into an error, while the unmarked block below
  // gives an empty list and IVS_OK.
  EXPECT_EQ(IVS_META_DATA_sys_parse(&meta, marked.in()), IVS_ERR_COUNT);
  meta.count = 9;
  Block plain(MetaBlock(-1, 31, 0, 100, 100, {}));
  EXPECT_EQ(IVS_META_DATA_sys_parse(&meta, plain.in()), IVS_OK);
  EXPECT_EQ(meta.count, 0);
  ZQI_IVS_META_DATA_V2 v2{};
  Block many(MetaBlock(0x2424, 161, 0, 100, 100, {}));
  // The second version has room for 160 targets and treats 161 as an empty list, even with the
  // marker for which the first parser reports an error.
  EXPECT_EQ(IVS_META_DATA_sys_parse_v2(&v2, many.in()), IVS_OK);
  EXPECT_EQ(v2.count, 0);
  Block other(MetaBlock(0x2325, 1, 0, 100, 100, {Target(1, 1, {1, 1, 1, 1})}));
  // The second version does not take the colour layout and answers 0.
  EXPECT_EQ(IVS_META_DATA_sys_parse_v2(&v2, other.in()), 0);
}

TEST(IvsMeta, CommonVariantTakesEachLayout) {
  struct Case {
    int version;
    int32_t result;
    uint32_t version_word;
    uint32_t count;
  };
  // The version starts at 77, which shows who writes it: an unmarked block leaves it alone, 0x0401
  // and 0x2424 set the fixed 0x10000, and the colour versions copy the word from the block. A
  // refused version changes neither field.
  const Case cases[] = {
      {-1, IVS_OK, 77, 1},          {0x0401, IVS_OK, 0x10000, 1}, {0x2424, IVS_OK, 0x10000, 1},
      {0x2323, IVS_OK, 0x10203, 1}, {0x2325, IVS_OK, 0x10203, 1}, {0x0402, 0, 77, 0},
      {0x2426, 0, 77, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    TargetSpec t = Target(3, 4, {10, 20, 30, 40});
    t.ext = Bytes(c.version == 0x2325 ? 6 : c.version == 0x2324 ? 4 : 0, 0x11);
    Block block(MetaBlock(c.version, 1, 0, 100, 100, {t}));
    std::vector<ZQI_IVS_OBJECT> targets(IVS_MAX_META_TARGETS_V2);
    ZQI_IVS_COM_META_DATA meta{77, 0, targets.data()};
    EXPECT_EQ(IVS_META_DATA_sys_parse_com(&meta, block.in()), c.result);
    EXPECT_EQ(meta.version, c.version_word);
    EXPECT_EQ(meta.count, c.count);
  }
  // A 24-bit count of 160 fits the common variant's room; 161 does not.
  std::vector<TargetSpec> many(160, Target(1, 1, {1, 2, 3, 4}));
  for (auto& t : many) t.ext = Bytes(6, 0);
  Block full(MetaBlock(0x2325, 160, 0, 10, 10, many));
  std::vector<ZQI_IVS_OBJECT> targets(IVS_MAX_META_TARGETS_V2);
  ZQI_IVS_COM_META_DATA meta{0, 0, targets.data()};
  EXPECT_EQ(IVS_META_DATA_sys_parse_com(&meta, full.in()), IVS_OK);
  EXPECT_EQ(meta.count, 160u);
  // The block still holds only 160 targets. The count is turned down before any of them is read,
  // so the result is IVS_OK and not an overrun.
  Block over(MetaBlock(0x2325, 161, 0, 10, 10, many));
  EXPECT_EQ(IVS_META_DATA_sys_parse_com(&meta, over.in()), IVS_OK);
  EXPECT_EQ(meta.count, 0u);
}

TEST(IvsMeta, CommonVariantRefusesCutOffFieldsTheOldOneReadsAsZero) {
  // The count says two targets but only one is written, so the second runs into the end of the
  // data.
  Bytes bytes = MetaBlock(-1, 2, 0, 100, 100, {Target(1, 1, {900, 900, 900, 900})});
  Block block(bytes);
  ZQI_IVS_META_DATA meta{};
  EXPECT_EQ(IVS_META_DATA_sys_parse(&meta, block.in()), IVS_OK);
  std::vector<ZQI_IVS_OBJECT> targets(IVS_MAX_META_TARGETS_V2);
  ZQI_IVS_COM_META_DATA com{0, 0, targets.data()};
  // The old parser above fills the missing fields with zeros and reports success; this one passes
  // the reader's error on.
  EXPECT_EQ(IVS_META_DATA_sys_parse_com(&com, block.in()), IVS_ERR_OVERRUN);
}

TEST(IvsMeta, ShortDataAndSkipsPastTheEnd) {
  ZQI_IVS_META_DATA meta{};
  Block three(Bytes{1, 0, 0});
  EXPECT_EQ(IVS_META_DATA_sys_parse(&meta, three.in()), 0);
  Block marker_only(Bytes{0xFF, 0xFF, 0x24, 0x24, 1, 2, 3});
  // The marker uses up 4 of the 7 bytes, and the 3 that are left are too few, just like the block
  // of 3 bytes above.
  EXPECT_EQ(IVS_META_DATA_sys_parse(&meta, marker_only.in()), 0);
  // F asks to skip 7 bytes of a 5-byte block.
  Block skip(Bytes{0, 0x70, 0, 0, 0});
  // The count and F take 2 bytes, which leaves 3 for a skip of 7. This is an error, unlike data
  // too short to start on, which give 0.
  EXPECT_EQ(IVS_META_DATA_sys_parse(&meta, skip.in()), IVS_ERR_OVERRUN);
  EXPECT_EQ(IVS_META_DATA_sys_parse(nullptr, skip.in()), IVS_ERR_NULL);
}

TEST(IvsRules, TypeBitsFromTheFirstByte) {
  struct Case {
    uint32_t b;
    uint32_t type_bit;
    uint32_t top;
  };
  // The low six bits n select bit n - 1, for n from 1 to 32; 0 and 33 select none. The two bits
  // above them are kept apart: 0xDF has n = 31, hence 0x40000000, and top bits 3.
  for (const Case c : {Case{1, 1, 0}, Case{0x20, 0x80000000u, 0}, Case{0x21, 0, 0}, Case{0, 0, 0},
                       Case{8, 0x80, 0}, Case{0x41, 1, 1}, Case{0xDF, 0x40000000, 3}}) {
    SCOPED_TRACE(c.b);
    BitWriter w;
    w.Put(1, 8).Put(0, 8);
    WriteRule(w, RuleSpec{c.b, {}, 0, {}}, 0);
    Block block(w.Take());
    ZQI_IVS_RULE_LIST list{};
    ASSERT_EQ(IVS_RULE_DATA_sys_parse(&list, block.in()), IVS_OK);
    EXPECT_EQ(list.rules[0].type_bit, c.type_bit);
    EXPECT_EQ(list.rules[0].top_bits, c.top);
  }
}

TEST(IvsRules, ParametersByTypeBit) {
  // The first value has its top bit set, which integer parameters must drop: 0x8100 is expected as
  // 0x0100.
  const std::vector<uint32_t> p = {0x8100, 0x0200, 0x7FFF, 0x4000};
  struct Case {
    uint32_t b;  // type bit 1 << (b - 1)
    uint32_t version;
    const char* words;  // per word: i integer (p index), f float (p index), - zero
  };
  // Each string gives the four result words from left to right. For type 8 the second value lands
  // in word 2 without a marker but in word 1 with version 0x0202, and type 18 leaves word 0 empty.
  const Case cases[] = {
      {1, 0, "i0 - - -"},   {4, 0, "i0 - - -"},     {8, 0, "f0 - i1 -"}, {8, 0x0202, "f0 i1 i2 -"},
      {9, 0, "f0 i1 - -"},  {10, 0, "f0 f1 f2 f3"}, {15, 0, "i0 - - -"}, {15, 0x0202, "i0 i1 - -"},
      {18, 0, "- i0 i1 -"}, {30, 0, "i0 - - -"},    {2, 0, "- - - -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.b << " " << c.version);
    BitWriter w;
    if (c.version != 0) w.Marker(static_cast<uint16_t>(c.version));
    w.Put(1, 8).Put(0, 8);
    // All four parameters are written whatever the type uses. The parser must step over the unused
    // ones, or the point and the rule byte checked below would come from the wrong place.
    WriteRule(w, RuleSpec{c.b, p, 0x33, {{100, 200}}}, 0);
    Block block(w.Take());
    ZQI_IVS_RULE_LIST list{};
    ASSERT_EQ(IVS_RULE_DATA_sys_parse(&list, block.in()), IVS_OK);
    const ZQI_IVS_RULE& rule = list.rules[0];
    EXPECT_EQ(rule.rule_byte, 0x33);
    ASSERT_EQ(rule.polygon.point_count, 1u);
    EXPECT_FLOAT_EQ(rule.polygon.points[0].y, N15(200));
    std::istringstream words(c.words);
    std::string word;
    for (int i = 0; i < 4 && words >> word; ++i) {
      if (word[0] == 'i') {
        // An index into p follows the letter, and integers are compared without their top bit.
        EXPECT_EQ(rule.param.word[i].u, p[word[1] - '0'] & 0x7FFF) << i;
      } else if (word[0] == 'f') {
        EXPECT_EQ(rule.param.word[i].f, N15(p[word[1] - '0'])) << i;
      } else {
        EXPECT_EQ(rule.param.word[i].u, 0u) << i;
      }
    }
  }
}

TEST(IvsRules, CountsAndPolygonLimits) {
  BitWriter w;
  w.Put(9, 8).Put(0, 8).Put(0, 16);
  Block nine(w.Take());
  ZQI_IVS_RULE_LIST list{};
  // A leftover count, which the refused list of nine has to clear.
  list.count = 5;
  EXPECT_EQ(IVS_RULE_DATA_sys_parse(&list, nine.in()), IVS_OK);
  EXPECT_EQ(list.count, 0u);
  // Eleven points (c >> 3 = 11) and c above 87 both read no point.
  for (uint32_t c : {11u << 3, 88u}) {
    BitWriter r;
    // The byte c holds the number of points above its low three bits, which give the number of
    // parameters. The zero bytes behind it leave data to read, so a missing point is not just a
    // sign of a short block.
    r.Put(1, 8).Put(0, 8).Put(1, 8).Put(c, 8).Put(0, 8).Put(0, 32);
    Block block(r.Take());
    ASSERT_EQ(IVS_RULE_DATA_sys_parse(&list, block.in()), IVS_OK);
    EXPECT_EQ(list.rules[0].polygon.point_count, 0u);
  }
}

// The old layouts hold at most 8 rules, the colour layouts 64: a longer list
// reads as empty, whatever rules follow, in a caller's room of 64 (ASan
// watches its end).
TEST(IvsRules, CommonVariantCountsPastTheirLayoutsLimit) {
  struct Case {
    int marker;  // -1: unmarked
    uint32_t count;
  };
  // Counts such as 9 and 64 would fit the caller's room and are still too many for the old
  // layouts, so the limit must come from the layout and not from the room.
  const Case cases[] = {{-1, 9},      {-1, 64},     {-1, 65},         {-1, 255},    {0x0202, 9},
                        {0x0202, 65}, {0x2323, 65}, {0x2325, 0xFFFF}, {0x0401, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.marker << std::dec << " " << c.count);
    BitWriter w;
    // The colour layouts have a version word and a 24-bit count, the others a single count byte.
    const bool colour = c.marker >= 0x2323;
    if (c.marker >= 0) w.Marker(static_cast<uint16_t>(c.marker));
    if (colour)
      w.Put(0x01020304, 32).Put(c.count, 24);
    else
      w.Put(c.count, 8);
    w.Put(0, 8);
    // Rules are really written, up to 300 of them, so that a parser that missed the limit would
    // run off the end of the array. The cap keeps the block for 0xFFFF small.
    for (uint32_t i = 0; i < std::min(c.count, 300u); ++i) {
      WriteRule(w, RuleSpec{1, {}, i & 0xFF, {}}, 0);
      // The five colour bytes that each 0x2325 rule has at its end.
      if (c.marker == 0x2325) w.Put(0, 40);
    }
    w.Put(0, 32);
    Block block(w.Take());
    std::vector<ZQI_IVS_RULE> rules(IVS_MAX_RULES_COM);
    // The count starts at 7, so the expected 0 has to be written by the parser.
    ZQI_IVS_COM_RULE_LIST list{0, 7, rules.data()};
    EXPECT_EQ(IVS_RULE_DATA_sys_parse_com(&list, block.in()), IVS_OK);
    EXPECT_EQ(list.count, 0u);
  }
}

// A colour rule list: marker, version word, 24-bit count, E, rules with
// their colour bytes.
Bytes ColourRules(uint16_t version, uint32_t count, const std::vector<RuleSpec>& rules,
                  uint32_t colours) {
  BitWriter w;
  // The last byte is E and announces one extension byte per rule; WriteRule below gets the same 1,
  // and the two have to agree.
  w.Marker(version).Put(0x01020304, 32).Put(count, 24).Put(1, 8);
  // The colour bytes count on from rule to rule, so each value shows which rule and which position
  // it came from.
  uint8_t c = 0x10;
  for (const RuleSpec& r : rules) {
    WriteRule(w, r, 1);
    for (uint32_t i = 0; i < colours; ++i) w.Put(c++, 8);
  }
  return w.Take();
}

TEST(IvsRules, CommonVariantLayouts) {
  std::vector<ZQI_IVS_RULE> rules(IVS_MAX_RULES_COM);
  const RuleSpec rule{3, {5}, 9, {{1, 2}, {3, 4}}};
  for (uint16_t version : {0x2323, 0x2324, 0x2325}) {
    SCOPED_TRACE(version);
    // The version decides how many colour bytes a rule has: five, four or none.
    const uint32_t colours = version == 0x2325 ? 5 : version == 0x2324 ? 4 : 0;
    Block block(ColourRules(version, 2, {rule, rule}, colours));
    ZQI_IVS_COM_RULE_LIST list{0, 0, rules.data()};
    ASSERT_EQ(IVS_RULE_DATA_sys_parse_com(&list, block.in()), IVS_OK);
    EXPECT_EQ(list.version, 0x01020304u);
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(rules[1].rule_byte, 9);
    EXPECT_EQ(rules[1].polygon.point_count, 2u);
    for (uint32_t i = 0; i < 5; ++i) {
      // The second rule starts after the colours of the first: 0x15 to 0x19 for 0x2325, and 0x14
      // to 0x17 for 0x2324, where the fifth byte stays 0.
      EXPECT_EQ(rules[1].color[i], i < colours ? 0x10 + colours + i : 0) << i;
    }
  }
  // The new 8-byte header: version 0x0101, capacity 16.
  BitWriter w;
  // The header words are version, capacity, type and a zero; the 3 is the rule list type. The
  // count and E follow as in an old block.
  w.Put(0x0101, 16).Put(16, 16).Put(3, 16).Put(0, 16).Put(1, 8).Put(0, 8);
  WriteRule(w, rule, 0);
  Block header(w.Take());
  ZQI_IVS_COM_RULE_LIST list{0, 0, rules.data()};
  ASSERT_EQ(IVS_RULE_DATA_sys_parse_com(&list, header.in()), IVS_OK);
  // Blocks without a version word of their own report this fixed one, whether they start with the
  // new header or with an old marker.
  EXPECT_EQ(list.version, 0x10000u);
  EXPECT_EQ(list.count, 1u);
  EXPECT_EQ(rules[0].rule_byte, 9);
  // Old marker versions up to 0x401; above, outside the colour range: 0.
  BitWriter old;
  old.Marker(0x0202).Put(1, 8).Put(0, 8);
  WriteRule(old, rule, 0);
  Block marked(old.Take());
  ASSERT_EQ(IVS_RULE_DATA_sys_parse_com(&list, marked.in()), IVS_OK);
  EXPECT_EQ(list.version, 0x10000u);
  Block refused(Bytes{0xFF, 0xFF, 0x04, 0x02, 1, 0, 0, 0});
  EXPECT_EQ(IVS_RULE_DATA_sys_parse_com(&list, refused.in()), 0);
}

// The reader's error flag set before a rule drops the rule that was cut off;
// before the first rule the count is 0, never "minus one".
TEST(IvsRules, CommonVariantCountAfterACutOff) {
  std::vector<ZQI_IVS_RULE> rules(IVS_MAX_RULES_COM);
  const RuleSpec rule{1, {1, 2}, 7, {{1, 2}}};
  // The head takes 12 bytes: 4 for the marker, 4 for the version word, 3 for the count and 1 for
  // E. The cuts below are measured from there.
  Bytes whole = ColourRules(0x2323, 3, {rule, rule, rule}, 0);
  // Cut after the count, before E: the flag is set before the first rule.
  Block head(Bytes(whole.begin(), whole.begin() + 11));
  ZQI_IVS_COM_RULE_LIST list{0, 0, rules.data()};
  EXPECT_EQ(IVS_RULE_DATA_sys_parse_com(&list, head.in()), IVS_ERR_OVERRUN);
  EXPECT_EQ(list.count, 0u);
  // Cut inside the second rule: the first rule is kept... minus the cut one.
  const size_t rule_bytes = 1 + 1 + 4 + 1 + 4 + 1;
  // The cut falls at 12 + 12 + 3 = 27 bytes, three bytes into the second rule, so only the first
  // one counts.
  Block second(Bytes(whole.begin(), whole.begin() + 12 + rule_bytes + 3));
  EXPECT_EQ(IVS_RULE_DATA_sys_parse_com(&list, second.in()), IVS_ERR_OVERRUN);
  EXPECT_EQ(list.count, 1u);
}

TEST(IvsRules, NewLayoutCapacityAndTopByte) {
  // The list is laid over plain bytes of its full size, and each case reuses the same memory.
  std::vector<uint8_t> body_memory(sizeof(ZQI_IVS_RULE_LIST_EX));
  auto* body = reinterpret_cast<ZQI_IVS_RULE_LIST_EX*>(body_memory.data());
  struct Case {
    uint16_t capacity;
    uint16_t version;
    uint32_t count;
    int32_t result;
    uint32_t count_word;
  };
  // The limit is the capacity in the header: 9 rules are too many for 8. From version 0x400 on,
  // the top byte goes into the count word, so 0x7F and 2 give 0x7F000002. A capacity of 32 is not
  // one the parser fills: it returns IVS_OK and leaves the body alone.
  const Case cases[] = {{8, 0x0101, 8, IVS_OK, 8},           {8, 0x0101, 9, IVS_OK, 0},
                        {16, 0x0102, 16, IVS_OK, 16},        {64, 0x0101, 65, IVS_OK, 0},
                        {64, 0x0500, 2, IVS_OK, 0x7F000002}, {32, 0x0101, 1, IVS_OK, 0xDEAD}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.capacity << " " << c.count);
    BitWriter w;
    // The version comes from the header and not from the block, so this extra first byte is there
    // only when the header says so.
    if (c.version >= 0x400) w.Put(0x7F, 8);
    w.Put(c.count, 8).Put(0, 8);
    for (uint32_t i = 0; i < c.count; ++i) WriteRule(w, RuleSpec{1, {}, i, {}}, 0);
    Block block(w.Take());
    // A value no count can have here; finding it again shows that the body was not touched.
    body->count_word = 0xDEAD;
    ZQI_IVS_DATA_HEADER header{c.version, 3, c.capacity, 0, body, 0};
    EXPECT_EQ(IVS_RULE_DATA_sys_parseEx(&header, block.in()), c.result);
    EXPECT_EQ(body->count_word, c.count_word);
    if (c.version >= 0x400) {
      EXPECT_EQ(header.id_top_byte, 0x7F);
    }
  }
  ZQI_IVS_DATA_HEADER null_body{0x0101, 3, 8, 0, nullptr, 0};
  Block any(Bytes{0, 0, 0, 0});
  EXPECT_EQ(IVS_RULE_DATA_sys_parseEx(&null_body, any.in()), IVS_ERR_NULL);
}

TEST(IvsEvent, RuleInformationAndTargetByVersion) {
  for (int version : {-1, 0x0300, 0x0401}) {
    SCOPED_TRACE(version);
    BitWriter w;
    if (version >= 0) w.Marker(static_cast<uint16_t>(version));
    // The byte 0xA2 is 101 00010 in bits: 5 in the top three and a skip of 2 in the low five.
    w.Put(0xA2, 8).Put(0xBBBB, 16);                     // top bits 5, skip 2 bytes
    // The byte c is 2 << 3 | 1 = 17: two points and one parameter. In b, 0x81 gives the top bits 2
    // and the type bit 1.
    w.Put(0x81, 8).Put(2 << 3 | 1, 8).Put(0x1234, 16);  // rule info: b, c, p0
    w.Put(10, 16).Put(20, 16).Put(30, 16).Put(40, 16);  // two points
    w.Put(0x42, 8);
    // Above 0x400 six extension bytes follow the rule byte. An unmarked block has eight other
    // bytes in that place, and version 0x0300 has nothing.
    if (version > 0x400) w.Bytes({1, 2, 3, 4, 5, 6});
    if (version < 0) w.Put(0, 64);
    if (version >= 0x400) w.Put(0x3C, 8);
    w.Put(0x8765, 16).Put(0x99, 8).Put(1, 16).Put(2, 16).Put(3, 16).Put(4, 16);
    Block block(w.Take());
    ZQI_IVS_EVENT event{};
    ASSERT_EQ(IVS_EVENT_DATA_sys_parse(&event, block.in()), IVS_OK);
    EXPECT_EQ(event.top_bits, 5);
    EXPECT_EQ(event.rule.top_bits, 2);
    EXPECT_EQ(event.rule.type_bit, 1u);
    EXPECT_EQ(event.rule.param.word[0].u, 0x1234u);
    EXPECT_EQ(event.rule.polygon.point_count, 2u);
    EXPECT_FLOAT_EQ(event.rule.polygon.points[1].x, N15(30));
    EXPECT_EQ(event.rule.rule_byte, 0x42);
    EXPECT_EQ(event.rule.ext[5], version > 0x400 ? 6 : 0);
    // The top bit of the 16-bit word is dropped, 0x8765 to 0x0765, and the top byte 0x3C is added
    // from version 0x400 on.
    EXPECT_EQ(event.object.id, version >= 0x400 ? 0x3C000765u : 0x0765u);
    EXPECT_EQ(event.object.value, 0x99);
    EXPECT_FLOAT_EQ(event.object.rect.height, N15(4));
  }
}

// One event-list entry of the given type with its values.
void WriteEntry(BitWriter& w, uint32_t type, bool marked, uint32_t ext_count) {
  // The type is a 32-bit number sent as two halves, the upper one first. It decides which values
  // follow, so a wrong type would shift every later entry.
  w.Put(0x77, 8).Put(type >> 16, 16).Put(type & 0xFFFF, 16);
  for (uint32_t i = 0; i < ext_count; ++i) w.Put(0xCC, 8);
  switch (type) {
    case 0x80:
      // Without a marker this type has no values at all, and type 0x400 below has only its first;
      // the marker adds the rest.
      if (marked) w.Put(1000, 16).Put(2000, 16).Put(3000, 16).Put(0xFFFF, 16);
      break;
    case 0x100:
      w.Put(1000, 16);
      break;
    case 0x200:
      w.Put(0x0001, 16).Put(0x0002, 16).Put(0x0003, 16).Put(0x0004, 16);
      break;
    case 0x400:
      w.Put(1000, 16);
      if (marked) w.Put(2000, 16).Put(3000, 16).Put(0xFFFF, 16);
      break;
    case 0x100000:
      w.Put(0x8123, 16);
      break;
    case 0x10000000:
      w.Put(0xAB, 8);
      break;
    default:
      break;
  }
}

TEST(IvsEventList, OldLayoutEntriesByTypeAndMarker) {
  const uint32_t types[] = {0x80, 0x100, 0x200, 0x400, 0x100000, 0x10000000, 0x8};
  for (bool marked : {false, true}) {
    SCOPED_TRACE(marked);
    BitWriter w;
    // The version behind the marker is as low as 1: it is the marker itself that brings the longer
    // entries.
    if (marked) w.Marker(0x0001);
    // The second byte holds a skip of 1 above its low three bits and 2 extension bytes per entry
    // in them. The mask comes next and the skipped byte, 0xEE, after it.
    w.Put(7, 8).Put(1u << 3 | 2, 8).Put(0x7F, 8).Put(0xEE, 8);  // mask: entries 0 to 6
    for (uint32_t t : types) WriteEntry(w, t, marked, 2);
    Block block(w.Take());
    ZQI_IVS_EVENT_LIST list{};
    ASSERT_EQ(IVS_EVENT_LIST_sys_parse(&list, block.in()), IVS_OK);
    EXPECT_EQ(list.count, 7);
    const ZQI_IVS_EVENT_ENTRY* e = list.entries;
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(e[i].present, 1);
      EXPECT_EQ(e[i].first_byte, 0x77);
      EXPECT_EQ(e[i].event_type, types[i]);
    }
    // Bit 7 of the mask is clear, so the eighth entry must stay empty.
    EXPECT_EQ(e[7].present, 0);
    EXPECT_EQ(e[0].value.f, marked ? N15(1000) : 0.0f);
    EXPECT_EQ(e[0].further[2].f, marked ? 1.0f : 0.0f);
    EXPECT_EQ(e[1].value.f, N15(1000));
    // This type fills its words in the other order: the first pair of 16-bit numbers goes to
    // further[0] and the second pair to value.
    EXPECT_EQ(e[2].further[0].u, 0x00010002u);
    EXPECT_EQ(e[2].value.u, 0x00030004u);
    EXPECT_EQ(e[3].further[1].f, marked ? N15(3000) : 0.0f);
    // The number loses its top bit and is stored as a float without scaling: 0x8123 becomes 291.
    EXPECT_EQ(e[4].value.f, 0x0123);
    EXPECT_EQ(e[5].value.u, 0xABu);
  }
}

TEST(IvsEventList, NewLayoutMasksOf8_16And64Entries) {
  for (uint16_t capacity : {8, 16, 64}) {
    SCOPED_TRACE(capacity);
    // Entries 0, 9 and 63 flagged: bit 0 of mask byte 0, bit 1 of byte 1,
    // bit 7 of byte 7.
    BitWriter w;
    // Entry n is bit n % 8 of mask byte n / 8. All eight mask bytes are in the block for every
    // capacity, but only entries below the capacity have data behind them.
    w.Put(3, 8).Put(0, 8).Bytes({0x01, 0x02, 0, 0, 0, 0, 0, 0x80});
    WriteEntry(w, 0x100, true, 0);
    if (capacity >= 16) WriteEntry(w, 0x100, true, 0);
    if (capacity == 64) WriteEntry(w, 0x100, true, 0);
    Block block(w.Take());
    // Exactly 8 bytes of head and the entries of this capacity, so a write past the last entry
    // leaves the allocation.
    std::vector<uint8_t> memory(8 + capacity * sizeof(ZQI_IVS_EVENT_ENTRY));
    auto* list = reinterpret_cast<ZQI_IVS_EVENT_LIST*>(memory.data());
    ZQI_IVS_DATA_HEADER header{0x0101, 4, capacity, 0, list, 0};
    ASSERT_EQ(IVS_EVENT_LIST_sys_parseEx(&header, block.in()), IVS_OK);
    // The count is taken from the block as it is: it is 3 even for capacity 8, where a single
    // entry is present.
    EXPECT_EQ(list->count, 3);
    EXPECT_EQ(list->entries[0].present, 1);
    EXPECT_EQ(list->entries[1].present, 0);
    if (capacity >= 16) {
      EXPECT_EQ(list->entries[9].present, 1);
    }
    if (capacity == 64) {
      EXPECT_EQ(list->entries[63].present, 1);
    }
  }
  ZQI_IVS_EVENT_LIST list{};
  Block one(Bytes{9, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ZQI_IVS_DATA_HEADER eight{0x0101, 4, 8, 0, &list, 0};
  ASSERT_EQ(IVS_EVENT_LIST_sys_parseEx(&eight, one.in()), IVS_OK);
  EXPECT_EQ(list.count, 0);  // 9 does not fit 8 entries
  ZQI_IVS_DATA_HEADER other{0x0101, 4, 32, 0, &list, 0};
  // A capacity of 32 gives 0 here, whereas the rule list parser answers the same capacity with
  // IVS_OK.
  EXPECT_EQ(IVS_EVENT_LIST_sys_parseEx(&other, one.in()), 0);
}

// A null body is refused for every capacity, 64 included.
TEST(IvsEventList, NullBodyIsRefusedForEveryCapacity) {
  // The block announces one entry and sets its mask bit, so there is something to store and the
  // refusal must come before that.
  Block block(Bytes{1, 0, 1, 0, 0, 0, 0, 0, 0, 0});
  for (uint16_t capacity : {8, 16, 64}) {
    ZQI_IVS_DATA_HEADER header{0x0101, 4, capacity, 0, nullptr, 0};
    EXPECT_EQ(IVS_EVENT_LIST_sys_parseEx(&header, block.in()), IVS_ERR_NULL) << capacity;
  }
}

TEST(IvsFaceDetect, ShortDataAndFullRule) {
  ZQI_IVS_FACE_DETECT_RULE rule{};
  rule.present = 7;
  Block three(Bytes{1, 2, 3});
  // A block too short to hold a rule is no error here: the parse succeeds and clears present.
  EXPECT_EQ(IVS_FACE_DETECT_RULE_sys_parse(&rule, three.in()), IVS_OK);
  EXPECT_EQ(rule.present, 0u);
  for (uint32_t third : {0u, 5u}) {
    BitWriter w;
    // The skips are split between the low and the high part of the first byte, 2 and 1, which
    // makes the 3 zero bytes behind it.
    w.Put(1u << 3 | 2, 8).Put(0, 24);  // skip 1 then 2 bytes
    w.Put(0x11, 8).Put(0x1234, 16).Put(0x5678, 16).Put(third, 8);
    // Only a non-zero third value is followed by the fourth value and two rectangles of four
    // numbers. With a zero the polygon comes at once.
    if (third) {
      w.Put(0x22, 8);
      for (int i = 1; i <= 8; ++i) w.Put(i * 1000, 16);
    }
    w.Put(2, 8).Put(1, 16).Put(2, 16).Put(3, 16).Put(4, 16);
    Block block(w.Take());
    ZQI_IVS_FACE_DETECT_RULE r{};
    ASSERT_EQ(IVS_FACE_DETECT_RULE_sys_parse(&r, block.in()), IVS_OK);
    EXPECT_EQ(r.present, 1u);
    EXPECT_EQ(r.value1, 0x11u);
    EXPECT_EQ(r.value2, 0x12345678u);
    EXPECT_EQ(r.value3, third);
    EXPECT_EQ(r.value4, third ? 0x22u : 0u);
    // The last of the eight numbers, 8 * 1000, is the height of the second rectangle.
    EXPECT_EQ(r.rect[1].height, third ? N15(8000) : 0.0f);
    ASSERT_EQ(r.polygon.point_count, 2u);
    EXPECT_EQ(r.polygon.points[1].y, N15(4));
  }
}

Bytes FaceBlock(uint32_t length_field, uint8_t e, size_t total) {
  Bytes b(total);
  // Each byte holds 0x40 plus its own offset, so a copied byte shows where in the block it came
  // from.
  for (size_t i = 0; i < total; ++i) b[i] = static_cast<uint8_t>(0x40 + i);
  b[0] = static_cast<uint8_t>(length_field >> 24);
  b[1] = static_cast<uint8_t>(length_field >> 16);
  b[2] = static_cast<uint8_t>(length_field >> 8);
  b[3] = static_cast<uint8_t>(length_field);
  b[4] = e;
  return b;
}

TEST(IvsFaceIdentification, FixedAndVariableBytes) {
  // L = 20, two bytes skipped: 12 fixed bytes from offset 7, then 13 bytes.
  Block block(FaceBlock(20, 2, 32));
  uint8_t data[40] = {};
  ZQI_IVS_FACE_IDENTIFICATION face{data, {}};
  ASSERT_EQ(IVS_FACE_IDENTIFICATION_sys_parse(&face, block.in()), IVS_OK);
  EXPECT_EQ(face.fixed[0], 0x40 + 7);
  // The fixed bytes start after the 5 head bytes and the 2 skipped ones and end at offset 18. L
  // leaves them out of its count: 20 - 5 - 2 = 13 variable bytes follow, up to offset 31.
  EXPECT_EQ(face.fixed[11], 0x40 + 18);
  EXPECT_EQ(data[0], 0x40 + 19);
  EXPECT_EQ(data[12], 0x40 + 31);
  EXPECT_EQ(data[13], 0);
  // With bit 7 of e the byte at L - 1 is a padding count.
  Bytes padded = FaceBlock(24, 0x80, 36);
  // With L = 24, the byte at offset 23 says that 4 bytes are padding, which leaves 24 - 4 - 5 = 15
  // bytes to copy.
  padded[23] = 4;
  Block pad(padded);
  memset(data, 0, sizeof(data));
  ASSERT_EQ(IVS_FACE_IDENTIFICATION_sys_parse(&face, pad.in()), IVS_OK);
  // The last of the 15 bytes lies behind the head and the fixed bytes, at offset 5 + 12 + 14 = 31.
  EXPECT_EQ(data[14], 0x40 + 5 + 12 + 14);
  EXPECT_EQ(data[15], 0);
}

// Hostile lengths are refused before a byte of the output is written.
TEST(IvsFaceIdentification, HostileLengthsAreRefusedUntouched) {
  struct Case {
    const char* what;
    uint32_t length_field;
    uint8_t e;
    size_t total;
    size_t pad_at;
    uint8_t pad;
  };
  // The sums behind the rows: 6 is less than 5 + 2; offset 99 is outside 40 bytes; 20 - 18 leaves
  // 2; 30 and the 12 fixed bytes make 42, more than 40; and for a length of 0 there is no byte at
  // L - 1.
  const Case cases[] = {
      {"L below 5 + skip", 6, 2, 40, 0, 0},
      {"padding byte outside the data", 100, 0x80, 40, 0, 0},
      {"padding leaves less than 5", 20, 0x80, 40, 19, 18},
      {"block longer than the data", 30, 0, 40, 0, 0},
      {"zero length with padding", 0, 0x80, 40, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = FaceBlock(c.length_field, c.e, c.total);
    // A position of 0 means that the row sets no padding byte.
    if (c.pad_at) b[c.pad_at] = c.pad;
    Block block(b);
    uint8_t data[64];
    // Both outputs are filled beforehand, so an early copy of even one byte would show.
    memset(data, 0xEE, sizeof(data));
    ZQI_IVS_FACE_IDENTIFICATION face{data, {}};
    memset(face.fixed, 0xEE, sizeof(face.fixed));
    EXPECT_EQ(IVS_FACE_IDENTIFICATION_sys_parse(&face, block.in()), IVS_ERR_OVERRUN);
    EXPECT_EQ(data[0], 0xEE);
    EXPECT_EQ(face.fixed[0], 0xEE);
  }
}

TEST(IvsDataHeader, OldDataAndNewLayoutDispatch) {
  // Version 0x0100 is not a new header: the data are old meta data of the
  // caller's type, read from their first byte.
  // Count 1 and F 0 read as the version word 0x0100.
  Bytes block_bytes = MetaBlock(-1, 1, 0, 0x0100, 100, {Target(5, 1, {1})});
  Block block(block_bytes);
  ZQI_IVS_META_DATA body{};
  ZQI_IVS_DATA_HEADER header{};
  header.body = &body;
  ASSERT_EQ(IVS_DATA_sys_parse(&header, block.in(), IVS_TYPE_META), IVS_OK);
  // Old data have no header to copy from, so the parser fills one in: this version, 8 as the
  // second word and the type the caller passed.
  EXPECT_EQ(header.version, 0x0102);
  EXPECT_EQ(header.second_word, 8);
  EXPECT_EQ(header.type, IVS_TYPE_META);
  EXPECT_EQ(body.count, 1);
  // Nothing was taken off the front, so the length is unchanged.
  EXPECT_EQ(block.in()->length, block_bytes.size());

  // New layout, type 1: meta data after the header; the identifier top byte
  // of the first target.
  BitWriter w;
  w.Put(0x0101, 16).Put(8, 16).Put(1, 16).Put(0, 16);
  TargetSpec t = Target(9, 1, {1, 2, 3, 4});
  t.top = 0x42;
  BitWriter m;
  m.Marker(0x0500).Put(1, 8).Put(0, 8).Put(100, 16).Put(100, 16);
  WriteTarget(m, t, 0, 0x0500, true);
  // A complete old block with its own marker goes behind the new header. It can be added byte by
  // byte because the header ends on a byte boundary.
  for (uint8_t b : m.Take()) w.Put(b, 8);
  Block with_header(w.Take());
  ZQI_IVS_DATA_HEADER h{};
  h.body = &body;
  // The caller asks for an event, but the type in a new header takes precedence and selects meta
  // data.
  ASSERT_EQ(IVS_DATA_sys_parse(&h, with_header.in(), IVS_TYPE_EVENT), IVS_OK);
  EXPECT_EQ(h.type, IVS_TYPE_META);
  EXPECT_EQ(h.id_top_byte, 0x42);
  EXPECT_EQ(body.targets[0].id, 0x42000009u);

  // New layout, type 3: the rule list of the header's capacity.
  BitWriter r;
  r.Put(0x0102, 16).Put(8, 16).Put(3, 16).Put(0, 16).Put(1, 8).Put(0, 8);
  WriteRule(r, RuleSpec{1, {}, 0x66, {}}, 0);
  Block rules(r.Take());
  ZQI_IVS_RULE_LIST_EX rule_body{};
  ZQI_IVS_DATA_HEADER rh{};
  rh.body = &rule_body;
  ASSERT_EQ(IVS_DATA_sys_parse(&rh, rules.in(), 0), IVS_OK);
  EXPECT_EQ(rule_body.count_word, 1u);
  EXPECT_EQ(rule_body.rules[0].rule_byte, 0x66);

  Block seven(Bytes{1, 1, 0, 8, 0, 1, 0});
  // Seven bytes cannot hold the 8-byte header, so the result is 0; a type the parser does not
  // know, 9 below, gives the same.
  EXPECT_EQ(IVS_DATA_sys_parse(&rh, seven.in(), 1), 0);
  Block unknown(Bytes{1, 1, 0, 8, 0, 9, 0, 0, 0, 0});
  EXPECT_EQ(IVS_DATA_sys_parse(&rh, unknown.in(), 1), 0);
}

// A consumed header takes its 8 bytes out of the buffer too, so that the
// reader's 4 bytes of padding never reach past the buffer.
TEST(IvsDataHeader, ConsumedHeaderShrinksTheBuffer) {
  BitWriter w;
  // The header is followed by a count of 2, but only one rule is written, so even the uncut block
  // runs out of data.
  w.Put(0x0101, 16).Put(8, 16).Put(3, 16).Put(0, 16).Put(2, 8).Put(0, 8);
  WriteRule(w, RuleSpec{1, {1, 2, 3}, 0x66, {{1, 2}, {3, 4}}}, 0);
  Bytes whole = w.Take();
  // The cuts start at 8 so that the header is complete each time and is always taken off.
  for (size_t cut = 8; cut <= whole.size(); ++cut) {
    Block block(Bytes(whole.begin(), whole.begin() + cut));
    ZQI_IVS_RULE_LIST_EX body{};
    ZQI_IVS_DATA_HEADER header{};
    header.body = &body;
    const int32_t result = IVS_DATA_sys_parse(&header, block.in(), 0);
    EXPECT_TRUE(result == IVS_OK || result == IVS_ERR_OVERRUN) << result;
    EXPECT_EQ(block.in()->buffer_size, cut - 8);
    EXPECT_EQ(block.in()->length, cut - 8);
  }
}

// Every entry point over every prefix of valid blocks: nothing is read past
// the block (AddressSanitizer watches) and the results are the documented
// codes.
TEST(IvsBounds, EveryPrefixOfEveryLayout) {
  // One block each with and without a marker, one with colours and one with face data. The face
  // block sets both the padding bit and a skip of 2.
  std::vector<Bytes> blocks = {
      MetaBlock(-1, 2, 3, 100, 100, {Target(1, 1, {1, 2, 3, 4}), Target(2, 2, {5, 6, 7, 8})}),
      MetaBlock(0x2424, 1, 0, 100, 100, {Target(1, 1, {1, 2, 3, 4})}),
      ColourRules(0x2325, 2, {RuleSpec{1, {1}, 2, {{1, 1}}}, RuleSpec{}}, 5),
      FaceBlock(20, 0x82, 32),
  };
  std::vector<ZQI_IVS_OBJECT> targets(IVS_MAX_META_TARGETS_V2);
  std::vector<ZQI_IVS_RULE> rules(IVS_MAX_RULES_COM);
  for (const Bytes& whole : blocks) {
    for (size_t n = 0; n <= whole.size(); ++n) {
      // The reader takes padding bytes only if the buffer has 4 more than the length, so 0 and 4
      // cover both of its limits.
      for (uint32_t spare : {0u, 4u}) {
        Block block(Bytes(whole.begin(), whole.begin() + n), spare);
        ZQI_IVS_META_DATA meta{};
        ZQI_IVS_META_DATA_V2 v2{};
        ZQI_IVS_COM_META_DATA com{0, 0, targets.data()};
        ZQI_IVS_RULE_LIST list{};
        ZQI_IVS_COM_RULE_LIST com_rules{0, 0, rules.data()};
        ZQI_IVS_EVENT event{};
        ZQI_IVS_EVENT_LIST events{};
        ZQI_IVS_FACE_DETECT_RULE face_rule{};
        uint8_t face_data[64];
        ZQI_IVS_FACE_IDENTIFICATION face{face_data, {}};
        // Each parser gets each block, also those written for another layout. They share one
        // block, which works because the parser that takes a header off the block is not among
        // them.
        const int32_t results[] = {
            IVS_META_DATA_sys_parse(&meta, block.in()),
            IVS_META_DATA_sys_parse_v2(&v2, block.in()),
            IVS_META_DATA_sys_parse_com(&com, block.in()),
            IVS_RULE_DATA_sys_parse(&list, block.in()),
            IVS_RULE_DATA_sys_parse_com(&com_rules, block.in()),
            IVS_EVENT_DATA_sys_parse(&event, block.in()),
            IVS_EVENT_LIST_sys_parse(&events, block.in()),
            IVS_FACE_DETECT_RULE_sys_parse(&face_rule, block.in()),
            IVS_FACE_IDENTIFICATION_sys_parse(&face, block.in()),
        };
        for (int32_t r : results) {
          // No argument is null here, so the null error would be wrong as well.
          EXPECT_TRUE(r == 0 || r == IVS_OK || r == IVS_ERR_OVERRUN || r == IVS_ERR_COUNT) << r;
        }
        // The counts must stay within the arrays after a failed parse too, since a caller may loop
        // over whatever count it finds.
        EXPECT_LE(meta.count, IVS_MAX_META_TARGETS);
        EXPECT_LE(com.count, IVS_MAX_META_TARGETS_V2);
        EXPECT_LE(list.count, static_cast<uint32_t>(IVS_MAX_RULES));
        EXPECT_LE(com_rules.count, static_cast<uint32_t>(IVS_MAX_RULES_COM));
      }
    }
  }
}

}  // namespace
}  // namespace qv::ivs::testing
