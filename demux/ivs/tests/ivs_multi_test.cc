/*
 * Builds blocks bit by bit with BitWriter, runs them through the multi-list parsers for targets,
 * rules, events and blobs, and compares the records that come back. The private information that
 * closes each list entry is first tested alone, on its own reader, and then again inside whole
 * lists. MultiHead and WritePrivate write the parts the newer layouts share, so their field order
 * has to match the parsers exactly. A parse fills an array the caller owns: every
 * ZQI_IVS_MULT_HEADER must point at its array beforehand. A result of 0 stands for a layout the
 * parser does not take, apart from IVS_OK and the error codes.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "ivs_sys_parse.h"
#include "ivs_test_util.h"

namespace qv::ivs::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// The information bytes carry no alignment or type of their own, so the value is copied out; a
// pointer cast would break the alignment and aliasing rules. The bytes are taken in the host's
// order.
float FloatAt(const uint8_t* at) {
  float v;
  memcpy(&v, at, sizeof(v));
  return v;
}
// Such a field is big-endian in the block but host-ordered in the record: the block bytes 0x12
// 0x34 read back here as 0x1234.
uint16_t U16At(const uint8_t* at) {
  uint16_t v;
  memcpy(&v, at, sizeof(v));
  return v;
}
uint32_t U32At(const uint8_t* at) {
  uint32_t v;
  memcpy(&v, at, sizeof(v));
  return v;
}

// Private information through get_multi_privt_bits on its own reader.
int32_t ReadPrivate(const Bytes& bytes, ZQI_IVS_PRIVATE_INFO* out, uint32_t* next_byte) {
  // The block has to outlive the reads below, because the reader is set up on a pointer into its
  // data. Giving the length as the buffer size as well leaves the reader no padding bytes to take.
  Block block(bytes);
  ZQI_IVS_BITSTREAM r;
  IVS_SYS_InitBitstream(&r, block.in()->data, block.in()->length, block.in()->length);
  // The byte read right after this call shows where the parser left the reader. It is fetched
  // after a refusal too, where its value means nothing to the tests.
  const int32_t result = get_multi_privt_bits(&r, out);
  *next_byte = IVS_SYS_GetVLCN(&r, 8);
  return result;
}

TEST(IvsPrivateInfo, EveryType) {
  // The length here is the one the record must report, which need not be the size of the body:
  // type 3 reports 8 for a body of 5 bytes.
  struct Case {
    uint32_t type;
    uint32_t length;
    Bytes body;  // after type and length, aligned
    Bytes info;  // expected information bytes
  };
  const Bytes four = {1, 2, 3, 4};
  // Bodies that do not end on a byte boundary check the alignment. In type 12 the bytes 9A BC D1
  // split into the nibble 9, the byte AB and then CD, and the last low nibble is dropped. In type
  // 13 the leading bit shifts everything by one: 0x80 0x81 gives the bit 1 and the byte 1, and the
  // next bits give 2 and 3 in turn.
  const Case cases[] = {
      {1, 4, four, {1, 2, 3, 4}},
      {6, 4, four, {1, 2, 3, 4}},
      {2, 6, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
      {3, 8, {1, 2, 3, 4, 0xA0}, {1, 2, 3, 4, 0xA, 0, 0, 0}},
      {5, 0, {}, {}},
      {8, 8, {1, 2, 3, 4, 0xEE}, {1, 2, 3, 4, 0xEE, 0, 0, 0}},
      {11, 8, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      // 4 bytes, a nibble, a byte, 6 bytes.
      {12,
       12,
       {1, 2, 3, 4, 0x9A, 0xBC, 0xD1, 0x22, 0x33, 0x44, 0x55, 0x66},
       {1, 2, 3, 4, 9, 0xAB, 0xCD, 0x12, 0x23, 0x34, 0x45, 0x56}},
      // A bit, then 15 bytes.
      {13,
       16,
       {0x80, 0x81, 0x01, 0x81, 0x01, 0x81, 0x01, 0x81, 0x01, 0x81, 0x01, 0x81, 0x01, 0x81, 0x01,
        0x81},
       {1, 1, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3}},
      // Unknown types keep their type and length and read nothing.
      {14, 9, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Bytes bytes = {static_cast<uint8_t>(c.type), static_cast<uint8_t>(c.length)};
    bytes.insert(bytes.end(), c.body.begin(), c.body.end());
    // A marker byte behind the body. It is read back whole only if the parser took exactly the
    // body and moved on to the next byte boundary, also for types that read nothing.
    bytes.push_back(0x5C);
    ZQI_IVS_PRIVATE_INFO p{};
    uint32_t next = 0;
    ASSERT_EQ(ReadPrivate(bytes, &p, &next), IVS_OK);
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.length, c.length);
    // Only the listed bytes are compared, so for types 5 and 14 the check rests on the type, the
    // length and the position of the reader.
    for (size_t i = 0; i < c.info.size(); ++i) EXPECT_EQ(p.info[i], c.info[i]) << i;
    EXPECT_EQ(next, 0x5Cu);
  }
  // Type 4: two 16-bit fields.
  ZQI_IVS_PRIVATE_INFO p{};
  uint32_t next = 0;
  ASSERT_EQ(ReadPrivate({4, 4, 0x12, 0x34, 0x56, 0x78, 0x5C}, &p, &next), IVS_OK);
  EXPECT_EQ(U16At(p.info), 0x1234);
  EXPECT_EQ(U16At(p.info + 2), 0x5678);
}

// The fields take 71 bits after type and length: 32 for the four bytes, 4 + 4 + 1, two of 10, the
// sign and 9 for the code of 25. One padding bit follows. The length of 16 instead matches the
// record, whose last field, a float, fills bytes 12 to 15.
TEST(IvsPrivateInfo, Type9SignedTenths) {
  for (uint32_t sign : {0u, 1u}) {
    BitWriter w;
    w.Put(9, 8).Put(16, 8).Bytes({1, 2, 3, 4}).Put(0xA, 4).Put(0x5, 4).Put(1, 1);
    w.Put(1000, 10).Put(33, 10).Put(sign, 1).Ue(25).Align().Put(0x5C, 8);
    ZQI_IVS_PRIVATE_INFO p{};
    uint32_t next = 0;
    ASSERT_EQ(ReadPrivate(w.Take(), &p, &next), IVS_OK);
    EXPECT_EQ(p.info[4], 0xA);
    EXPECT_EQ(p.info[5], 0x5);
    EXPECT_EQ(p.info[6], 1);
    EXPECT_EQ(U16At(p.info + 8), 1000);
    EXPECT_EQ(U16At(p.info + 10), 33);
    // The code counts tenths and the sign bit stands before it, so 25 becomes 2.5, or -2.5 with
    // the sign set.
    EXPECT_FLOAT_EQ(FloatAt(p.info + 12), sign ? -2.5f : 2.5f);
    EXPECT_EQ(next, 0x5Cu);
  }
}

// Type 10 holds 22 bytes from byte 6; longer counts are read past, never
// written over the word at byte 28 or out of the record.
TEST(IvsPrivateInfo, Type10LongByteCountsAreReadPast) {
  // One count below the room, one that fills it exactly (6 + 22 = 28) and one that is 8 bytes too
  // long.
  for (uint32_t n : {3u, 22u, 30u}) {
    SCOPED_TRACE(n);
    BitWriter w;
    // The word for byte 28 comes before the counted bytes and is little-endian here, so 78 56 34
    // 12 must read back as 0x12345678. Bytes copied past the room would overwrite it after it was
    // stored.
    w.Put(10, 8).Put(32, 8).Bytes({1, 2, 3, 4, 0x77}).Put(n, 8).Bytes({0x78, 0x56, 0x34, 0x12});
    for (uint32_t i = 0; i < n; ++i) w.Put(0x90 + i, 8);
    w.Put(0x5C, 8);
    ZQI_IVS_PRIVATE_INFO p{};
    uint32_t next = 0;
    ASSERT_EQ(ReadPrivate(w.Take(), &p, &next), IVS_OK);
    EXPECT_EQ(p.info[4], 0x77);
    // The record reports the number of bytes kept, not the number in the block: for a count of 30
    // it holds 22.
    EXPECT_EQ(p.info[5], n < 22 ? n : 22);
    EXPECT_EQ(p.info[6], 0x90);
    // The last byte kept. For 30 bytes this is info[27], which must be 0x90 + 21 = 0xA5.
    EXPECT_EQ(p.info[6 + (n < 22 ? n : 22) - 1], 0x90 + (n < 22 ? n : 22) - 1);
    EXPECT_EQ(U32At(p.info + 28), 0x12345678u);
    EXPECT_EQ(next, 0x5Cu);
  }
}

// A length is refused with the count error, not the overrun error. Type 1 fails at 33 although it
// takes a length of 4, and type 2 fails at 5 even though the 6 bytes it needs are there.
TEST(IvsPrivateInfo, RefusedLengths) {
  ZQI_IVS_PRIVATE_INFO p{};
  uint32_t next = 0;
  EXPECT_EQ(ReadPrivate({1, 33, 1, 2, 3, 4}, &p, &next), IVS_ERR_COUNT);
  EXPECT_EQ(ReadPrivate({2, 5, 1, 2, 3, 4, 5, 6}, &p, &next), IVS_ERR_COUNT);
}

// The first byte of an old extension selects the conversion, and the target kind can change it:
// 0xDC becomes type 2 with 6 bytes for kind 1, but type 6 with 4 bytes for kind 3. Combinations
// without a conversion give type 0 and length 0.
TEST(IvsPrivateInfo, OldExtensionsConverted) {
  struct Case {
    Bytes ext;
    uint32_t kind;
    uint32_t type;
    uint32_t length;
    Bytes info;
  };
  // In many rows a zero is put in after the third byte. 0xE7 holds two big-endian 16-bit values,
  // so 0x11 0x22 is stored as the host's 0x1122, which is 22 11 on a little-endian machine. 0xEC
  // keeps the low nibble of its last byte, here 5 of 0x25.
  const Case cases[] = {
      {{0xDB, 1, 2, 3, 4, 5}, 1, 1, 4, {1, 2, 3, 0}},
      {{0xDD, 1, 2, 3, 4}, 3, 1, 4, {1, 2, 3, 0}},
      {{0xDE, 1, 2, 3, 4, 5}, 1, 1, 4, {1, 2, 3, 0}},
      {{0xDC, 1, 2, 3, 4, 5}, 1, 2, 6, {1, 2, 3, 0, 4, 5}},
      {{0xDC, 1, 2, 3, 4}, 3, 6, 4, {1, 2, 3, 4}},
      {{0xDC, 1, 2, 3, 4}, 1, 2, 6, {1, 2, 3, 0, 4, 0}},  // b5 past a 5-byte extension: 0
      {{0xDF, 1, 2, 3, 4, 5}, 1, 8, 8, {1, 2, 3, 0, 4, 0}},
      {{0xDF, 1, 2, 3, 4}, 3, 0, 0, {}},
      {{0xE7, 0x11, 0x22, 0x33, 0x44, 0x55}, 1, 4, 4, {0x22, 0x11, 0x44, 0x33}},
      {{0xE8, 1, 2, 3, 4, 5}, 1, 3, 8, {1, 2, 3, 4, 5, 0}},
      {{0xEB, 9, 9, 9, 9}, 3, 5, 0, {}},
      {{0xEC, 1, 2, 3, 7, 0x25}, 1, 9, 16, {1, 2, 3, 0, 5}},
      {{0x42, 1, 2, 3, 4, 5}, 1, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << int(c.ext[0]) << " kind " << c.kind);
    ZQI_IVS_PRIVATE_INFO p;
    // The record starts out as 0xEE, so each expected zero proves that the conversion wrote it.
    memset(&p, 0xEE, sizeof(p));
    EXPECT_EQ(chance_privt_data(&p, c.ext.data(), static_cast<uint32_t>(c.ext.size()), c.kind),
              IVS_OK);
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.length, c.length);
    for (size_t i = 0; i < c.info.size(); ++i) EXPECT_EQ(p.info[i], c.info[i]) << i;
  }
  ZQI_IVS_PRIVATE_INFO p{};
  const Bytes ec = {0xEC, 1, 2, 3, 7, 0x25};
  chance_privt_data(&p, ec.data(), 6, 1);
  // The fifth byte is the whole part and the high nibble of the sixth holds the tenths: 7 and 0x25
  // give 7.2. The sum is written in floats so that it compares exactly.
  EXPECT_EQ(FloatAt(p.info + 12), 7.0f + 2.0f / 10.0f);
  const Bytes ec2 = {0xEC, 1, 2, 3, 7, 0xF3};  // 15: 0.5, then 0.1
  chance_privt_data(&p, ec2.data(), 6, 1);
  // A nibble above 9 adds each of its decimal digits as tenths. For 15 that is 7 + 0.5 + 0.1 =
  // 7.6, not 8.5.
  EXPECT_FLOAT_EQ(FloatAt(p.info + 12), 7.6f);
}

// The multi-list head: marker, version word, 24-bit count and third word,
// F, (second count), skip, W, H.
BitWriter MultiHead(uint16_t marker, uint32_t count, int second_count, uint32_t ext_count = 0,
                    uint32_t divisor = 1000) {
  BitWriter w;
  // The version word repeats the marker in its low half: marker 0x3000 gives 0x00033000.
  w.Marker(marker).Put(0x00030000 | marker, 32).Put(count, 24).Put(0xABCDEF, 24);
  // The high nibble of F is the number of bytes to skip, here always 1, which is the 0x99 written
  // below. The low nibble is the number of extension bytes in each entry.
  w.Put(1u << 4 | ext_count, 8);
  // A negative second count leaves the field out, as target and blob lists need; rule and event
  // lists must have it, or every later field would be read 24 bits off.
  if (second_count >= 0) w.Put(static_cast<uint32_t>(second_count), 24);
  w.Put(0x99, 8).Put(divisor, 16).Put(divisor, 16);
  return w;
}

// A negative length stands for the size of the body. An explicit one makes the two disagree, which
// is how a refused length gets into a list. Nothing is aligned here, so the caller does that first
// if the layout asks for it.
void WritePrivate(BitWriter& w, uint32_t type, const Bytes& body, int length = -1) {
  w.Put(type, 8).Put(length < 0 ? body.size() : static_cast<size_t>(length), 8);
  for (uint8_t b : body) w.Put(b, 8);
}

TEST(IvsMultiTargets, Version3000TargetsWithPrivateInformation) {
  // One extension byte per target makes the parser read the flag byte, so 0x80 comes back as the
  // flag 1.
  BitWriter w = MultiHead(0x3000, 2, -1, 1);
  for (uint32_t i = 0; i < 2; ++i) {
    TargetSpec t;
    t.flag_byte = 0x80;
    t.kind = 3;
    t.top = 0x11 + i;
    t.id = 100 + i;
    t.e[0] = 100;
    t.e[1] = 200;
    t.e[2] = 300;
    t.e[3] = 400;
    WriteTarget(w, t, 1, 0x3000, true);
    WritePrivate(w, 1, {9, 8, 7, static_cast<uint8_t>(i)});
  }
  Block block(w.Take());
  std::vector<ZQI_IVS_MULT_OBJECT> out(IVS_MAX_MULT_TARGETS);
  ZQI_IVS_MULT_HEADER header{0, 0, 0, out.data()};
  ASSERT_EQ(IVS_MULT_META_DATA_sys_parse(&header, block.in()), IVS_OK);
  EXPECT_EQ(header.version, 0x00033000u);
  EXPECT_EQ(header.count, 2u);
  EXPECT_EQ(header.third_word, 0xABCDEFu);
  // The top byte and the low identifier bits are joined: 0x12 and 101 (0x65) give 0x12000065.
  EXPECT_EQ(out[1].target.id, 0x12000065u);
  EXPECT_EQ(out[1].target.flag, 1);
  // The fourth code over the divisor: 400 / 1000.
  EXPECT_FLOAT_EQ(out[1].target.rect.height, 0.4f);
  EXPECT_EQ(out[1].privt.type, 1);
  EXPECT_EQ(out[1].privt.info[3], 1);
  // Other markers from 0x3000 up are not this layout.
  Block other(MultiHead(0x3001, 0, -1).Take());
  EXPECT_EQ(IVS_MULT_META_DATA_sys_parse(&header, other.in()), 0);
  // A count above 160 lists nothing.
  Block many(MultiHead(0x3000, 161, -1).Take());
  EXPECT_EQ(IVS_MULT_META_DATA_sys_parse(&header, many.in()), IVS_OK);
  EXPECT_EQ(header.count, 0u);
}

// The six extension bytes of a 0x2325 target have no place in the multi-list record, so they pass
// through the conversion tested above: 0xE7 must arrive as type 4 with its byte pairs swapped.
TEST(IvsMultiTargets, OldTargetsGetTheirExtensionAsPrivateInformation) {
  BitWriter w;
  w.Marker(0x2325).Put(0x00020000, 32).Put(1, 24).Put(0, 8).Put(100, 16).Put(100, 16);
  TargetSpec t;
  t.id = 5;
  t.e[0] = 10;
  t.ext = {0xE7, 0x11, 0x22, 0x33, 0x44, 0x55};
  WriteTarget(w, t, 0, 0x2325, true);
  Block block(w.Take());
  std::vector<ZQI_IVS_MULT_OBJECT> out(IVS_MAX_MULT_TARGETS);
  ZQI_IVS_MULT_HEADER header{0, 0, 0, out.data()};
  ASSERT_EQ(IVS_MULT_META_DATA_sys_parse(&header, block.in()), IVS_OK);
  EXPECT_EQ(header.version, 0x00020000u);
  ASSERT_EQ(header.count, 1u);
  EXPECT_EQ(out[0].privt.type, 4);
  EXPECT_EQ(out[0].privt.length, 4);
  const uint8_t expected[4] = {0x22, 0x11, 0x44, 0x33};
  EXPECT_EQ(memcmp(out[0].privt.info, expected, 4), 0);
  // Without a marker the version word is 0.
  BitWriter plain;
  plain.Put(0, 8).Put(0, 8).Put(100, 16).Put(100, 16);
  Block none(plain.Take());
  // A leftover value that the parse has to replace with 0, not just leave alone.
  header.version = 7;
  ASSERT_EQ(IVS_MULT_META_DATA_sys_parse(&header, none.in()), IVS_OK);
  EXPECT_EQ(header.version, 0u);
}

TEST(IvsMultiRules, SecondCountAndPrivateInformation) {
  struct Case {
    uint32_t count;
    uint32_t second;
    uint32_t expected;
  };
  // The second count is the one that decides: 12 wins over 10, and 5 is used although the first
  // count of 70 is too large. A second count of 65 is past the room and empties the list, whatever
  // the first one says.
  for (const Case c : {Case{10, 12, 12}, Case{3, 3, 3}, Case{70, 5, 5}, Case{2, 65, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.count << " " << c.second);
    BitWriter w = MultiHead(0x3000, c.count, static_cast<int>(c.second));
    for (uint32_t i = 0; i < c.expected; ++i) {
      WriteRule(w, RuleSpec{0x41, {7}, i, {{1, 1}}}, 0);
      // Refused private information (6 bytes under a length of 4) does not
      // end a rule list.
      if (i == 1) {
        // The rules behind this one are still compared, so the parser must stand after all six
        // bytes when it refuses them; stopping earlier would shift every later rule.
        WritePrivate(w, 2, {1, 2, 3, 4, 5, 6}, 4);
      } else {
        WritePrivate(w, 6, {1, 2, 3, static_cast<uint8_t>(i)});
      }
    }
    Block block(w.Take());
    std::vector<ZQI_IVS_MULT_RULE> out(IVS_MAX_MULT_RULES);
    ZQI_IVS_MULT_HEADER header{0, 0, 0, out.data()};
    ASSERT_EQ(IVS_MULT_RULE_DATA_sys_parse(&header, block.in()), IVS_OK);
    ASSERT_EQ(header.count, c.expected);
    for (uint32_t i = 0; i < c.expected; ++i) {
      EXPECT_EQ(out[i].rule.valid, 1);
      EXPECT_EQ(out[i].rule.rule_byte, i);
      EXPECT_EQ(out[i].rule.top_bits, 1);
      // The private information of the refused rule is left out of the comparison; its rule part
      // above still has to be right.
      if (i != 1) {
        EXPECT_EQ(out[i].privt.info[3], i);
      }
    }
  }
}

// Older rule lists go through the common parser into a list of 64: an old
// layout's count past 8 reads as empty, also past 64.
TEST(IvsMultiRules, OldLayoutCountsPastEightGiveNoRule) {
  for (uint32_t count : {9u, 64u, 65u, 255u}) {
    SCOPED_TRACE(count);
    BitWriter w;
    w.Put(count, 8).Put(0, 8);
    // As many rules as the count announces really follow, so only the check of the count can make
    // the list empty, not a lack of data.
    for (uint32_t i = 0; i < count; ++i) WriteRule(w, RuleSpec{1, {}, i, {}}, 0);
    w.Put(0, 32);
    Block block(w.Take());
    std::vector<ZQI_IVS_MULT_RULE> out(IVS_MAX_MULT_RULES);
    // The count starts at 5 to show that the parser writes the 0 itself.
    ZQI_IVS_MULT_HEADER header{0, 5, 0, out.data()};
    EXPECT_EQ(IVS_MULT_RULE_DATA_sys_parse(&header, block.in()), IVS_OK);
    EXPECT_EQ(header.count, 0u);
  }
}

TEST(IvsMultiRules, ColourRulesBecomePrivateInformation) {
  BitWriter w;
  w.Marker(0x2325).Put(0x00020000, 32).Put(1, 24).Put(0, 8);
  WriteRule(w, RuleSpec{1, {}, 3, {}}, 0);
  // A 0x2325 rule carries five colour bytes, one fewer than the extension of a 0x2325 target, and
  // goes through the same conversion.
  w.Bytes({0xE7, 0x11, 0x22, 0x33, 0x44});
  Block block(w.Take());
  std::vector<ZQI_IVS_MULT_RULE> out(IVS_MAX_MULT_RULES);
  ZQI_IVS_MULT_HEADER header{0, 0, 0, out.data()};
  ASSERT_EQ(IVS_MULT_RULE_DATA_sys_parse(&header, block.in()), IVS_OK);
  ASSERT_EQ(header.count, 1u);
  EXPECT_EQ(out[0].privt.type, 4);
  const uint8_t expected[4] = {0x22, 0x11, 0x44, 0x33};
  EXPECT_EQ(memcmp(out[0].privt.info, expected, 4), 0);
  Block refused(MultiHead(0x3100, 0, 0).Take());
  // The marker 0x3100 is a blob layout, which the rule parser answers with 0.
  EXPECT_EQ(IVS_MULT_RULE_DATA_sys_parse(&header, refused.in()), 0);
}

TEST(IvsMultiEvents, Version3000AndTheOldEvent) {
  // Both lists hold two real events and a first count of 2; only the second count differs, and 100
  // must empty the list.
  for (uint32_t second : {2u, 100u}) {
    SCOPED_TRACE(second);
    BitWriter w = MultiHead(0x3000, 2, static_cast<int>(second));
    for (uint32_t i = 0; i < 2; ++i) {
      // This 3-bit field puts everything after it off the byte boundary until the Align at the end
      // of the event.
      w.Put(5, 3);
      w.Put(0x02, 8).Put(0, 8).Put(0x10 + i, 8).Bytes({1, 2, 3, 4, 5, 6});  // rule information
      w.Put(0x21, 8).Put(0x8001 + i, 16).Put(0x44, 8).Put(1, 16).Put(2, 16).Put(3, 16).Put(4, 16);
      WritePrivate(w, 5, {});
      w.Align();
    }
    Block block(w.Take());
    std::vector<ZQI_IVS_MULT_EVENT> out(IVS_MAX_MULT_EVENTS);
    ZQI_IVS_MULT_HEADER header{0, 0, 0, out.data()};
    ASSERT_EQ(IVS_MULT_ALERT_DATA_sys_parse(&header, block.in()), IVS_OK);
    ASSERT_EQ(header.count, second == 2 ? 2u : 0u);
    if (second == 2) {
      EXPECT_EQ(out[1].present, 1);
      EXPECT_EQ(out[1].field3, 5);
      EXPECT_EQ(out[1].rule.type_bit, 2u);
      EXPECT_EQ(out[1].rule.rule_byte, 0x11);
      EXPECT_EQ(out[1].rule.ext[5], 6);
      // Only 15 bits of the 16-bit word belong to the identifier: 0x8002 gives 2, joined with the
      // top byte 0x21.
      EXPECT_EQ(out[1].object.id, 0x21000002u);
      EXPECT_EQ(out[1].privt.type, 5);
    }
  }
  // An old event becomes one multi-event with empty private information.
  BitWriter old;
  // The top three bits of 0x40 are 2 and become field3; the low five are 0, so no byte is skipped.
  // Without a marker, eight more bytes follow the rule byte 0x33.
  old.Put(0x40, 8).Put(0x01, 8).Put(0, 8).Put(0x33, 8).Put(0, 64);
  old.Put(0x0042, 16).Put(0x44, 8).Put(0, 64);
  Block block(old.Take());
  std::vector<ZQI_IVS_MULT_EVENT> out(IVS_MAX_MULT_EVENTS);
  ZQI_IVS_MULT_HEADER header{0, 0, 0, out.data()};
  ASSERT_EQ(IVS_MULT_ALERT_DATA_sys_parse(&header, block.in()), IVS_OK);
  // The old event has no version word, so the parser reports this fixed one.
  EXPECT_EQ(header.version, 0x10000u);
  EXPECT_EQ(header.count, 1u);
  EXPECT_EQ(out[0].field3, 2);
  EXPECT_EQ(out[0].rule.rule_byte, 0x33);
  EXPECT_EQ(out[0].object.id, 0x42u);
  EXPECT_EQ(out[0].privt.type, 0);
  EXPECT_EQ(out[0].privt.length, 0);
}

TEST(IvsBlobs, ShapesOfEveryKind) {
  // The two versions differ in the identifier: 32 bits little-endian, or a top byte and 15 bits.
  // The second form leaves the rest of the blob off the byte boundary, so both aligned and shifted
  // reads are covered.
  for (uint16_t version : {0x3100, 0x3101}) {
    SCOPED_TRACE(version);
    BitWriter w = MultiHead(version, 5, -1, 0, 400);
    const auto id = [&](uint32_t top, uint32_t low) {
      if (version == 0x3100) {
        const uint32_t v = top << 24 | low;
        w.Bytes({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
      } else {
        w.Put(top, 8).Put(low, 15);
      }
      w.Bytes({0x78, 0x56, 0x34, 0x12}).Put(0xBEEF, 16);
    };
    // Kind 1: two points with signs.
    id(0x12, 0x345);
    w.Put(1, 4).Put(2, 6);
    // Each coordinate is a sign bit and a 16-bit word of which 15 bits count: 32767 with the sign
    // is -1.0, and 0x8000 | 100 reads like 100.
    w.Put(0, 1).Put(16384, 16).Put(1, 1).Put(32767, 16);
    w.Put(1, 1).Put(1, 16).Put(0, 1).Put(0x8000 | 100, 16);
    w.Align();
    WritePrivate(w, 1, {1, 2, 3, 4});
    // Kind 2: eleven points read as none.
    id(1, 2);
    // No point data follow the count of 11, so the parser must not read any either, or the private
    // information below would be lost.
    w.Put(2, 4).Put(11, 6).Align();
    WritePrivate(w, 5, {});
    // Kind 3: a box of four signed codes over W.
    id(1, 3);
    w.Put(3, 4);
    w.Put(0, 1).Ue(100).Put(1, 1).Ue(200).Put(0, 1).Ue(300).Put(0, 1).Ue(400).Align();
    WritePrivate(w, 5, {});
    // Kind 4: sign, four codes each followed by the next sign, a fifth code.
    id(1, 4);
    // Over the divisor of 400 the five codes give -0.1, 0.2, 0.3, -0.4 and -0.05.
    w.Put(4, 4).Put(1, 1).Ue(40).Put(0, 1).Ue(80).Put(0, 1).Ue(120).Put(1, 1).Ue(160).Put(1, 1);
    w.Ue(20).Align();
    WritePrivate(w, 5, {});
    // An unknown kind stores nothing.
    id(1, 5);
    // The shape stays at kind 0, but the blob still counts and keeps its identifier, and its
    // private information is still read.
    w.Put(9, 4).Align();
    WritePrivate(w, 5, {});
    Block block(w.Take());
    std::vector<ZQI_IVS_BLOB> out(IVS_MAX_MULT_TARGETS);
    ZQI_IVS_MULT_HEADER header{0, 0, 0, out.data()};
    ASSERT_EQ(IVS_META_BLOB_DATA_sys_parse(&header, block.in()), IVS_OK);
    ASSERT_EQ(header.count, 5u);
    EXPECT_EQ(out[0].id, 0x12000345u);
    EXPECT_EQ(out[0].value, 0x12345678u);
    EXPECT_EQ(out[0].value16, 0xBEEFu);
    EXPECT_EQ(out[0].shape.kind, 1u);
    ASSERT_EQ(out[0].shape.u.points.point_count, 2u);
    EXPECT_EQ(out[0].shape.u.points.points[0].x, N15(16384));
    EXPECT_EQ(out[0].shape.u.points.points[0].y, -1.0f);
    EXPECT_EQ(out[0].shape.u.points.points[1].x, -N15(1));
    EXPECT_EQ(out[0].shape.u.points.points[1].y, N15(100));
    EXPECT_EQ(out[0].privt.type, 1);
    EXPECT_EQ(out[1].shape.kind, 2u);
    EXPECT_EQ(out[1].shape.u.points.point_count, 0u);
    EXPECT_EQ(out[2].shape.kind, 3u);
    EXPECT_FLOAT_EQ(out[2].shape.u.box[1], -0.5f);
    EXPECT_FLOAT_EQ(out[2].shape.u.box[3], 1.0f);
    EXPECT_EQ(out[3].shape.kind, 4u);
    EXPECT_FLOAT_EQ(out[3].shape.u.box[0], -0.1f);
    EXPECT_FLOAT_EQ(out[3].shape.u.box[1], 0.2f);
    EXPECT_FLOAT_EQ(out[3].shape.u.box[3], -0.4f);
    EXPECT_FLOAT_EQ(out[3].shape.u.box[4], -0.05f);
    EXPECT_EQ(out[4].shape.kind, 0u);
    EXPECT_EQ(out[4].id & 0xFFFF, 5u);
  }
  std::vector<ZQI_IVS_BLOB> out(IVS_MAX_MULT_TARGETS);
  ZQI_IVS_MULT_HEADER header{0, 0, 0, out.data()};
  Block refused(MultiHead(0x3102, 0, -1).Take());
  EXPECT_EQ(IVS_META_BLOB_DATA_sys_parse(&header, refused.in()), 0);
}

// A target list read by the blob parser: the four codes become a box of kind 3, and the target's
// own kind, 6, moves to the blob's value.
TEST(IvsBlobs, OlderTargetsBecomeBoxes) {
  BitWriter w = MultiHead(0x3000, 1, -1, 0, 100);
  TargetSpec t;
  t.kind = 6;
  t.top = 1;
  t.id = 77;
  t.e[0] = 10;
  t.e[1] = 20;
  t.e[2] = 30;
  t.e[3] = 40;
  WriteTarget(w, t, 0, 0x3000, true);
  WritePrivate(w, 6, {4, 3, 2, 1});
  Block block(w.Take());
  std::vector<ZQI_IVS_BLOB> out(IVS_MAX_MULT_TARGETS);
  ZQI_IVS_MULT_HEADER header{0, 0, 0, out.data()};
  ASSERT_EQ(IVS_META_BLOB_DATA_sys_parse(&header, block.in()), IVS_OK);
  EXPECT_EQ(header.third_word, 0xABCDEFu);
  ASSERT_EQ(header.count, 1u);
  EXPECT_EQ(out[0].id, 0x0100004Du);
  EXPECT_EQ(out[0].value, 6u);
  EXPECT_EQ(out[0].shape.kind, 3u);
  EXPECT_FLOAT_EQ(out[0].shape.u.box[2], 0.3f);
  EXPECT_EQ(out[0].privt.type, 6);
  EXPECT_EQ(out[0].privt.info[0], 4);
}

TEST(IvsMulti, NullArgumentsAndShortData) {
  std::vector<ZQI_IVS_MULT_OBJECT> out(IVS_MAX_MULT_TARGETS);
  ZQI_IVS_MULT_HEADER header{0, 0, 0, out.data()};
  ZQI_IVS_MULT_HEADER no_array{0, 0, 0, nullptr};
  Block block(Bytes{0xFF, 0xFF, 0x30, 0x00, 0, 0, 0});
  using Parser = int32_t (*)(ZQI_IVS_MULT_HEADER*, ZQI_IVS_SYS_PROC_PARAM*);
  for (Parser parse : {IVS_MULT_META_DATA_sys_parse, IVS_MULT_RULE_DATA_sys_parse,
                       IVS_MULT_ALERT_DATA_sys_parse, IVS_META_BLOB_DATA_sys_parse}) {
    // The same block gives 0 below when the array is there, so the null check has to come before
    // the length check.
    EXPECT_EQ(parse(&no_array, block.in()), IVS_ERR_NULL);
    EXPECT_EQ(parse(&header, nullptr), IVS_ERR_NULL);
    EXPECT_EQ(parse(&header, block.in()), 0);  // a marker and fewer than 8 bytes
  }
}

}  // namespace
}  // namespace qv::ivs::testing
