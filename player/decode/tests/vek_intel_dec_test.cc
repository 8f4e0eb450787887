// The private-data proxy: every block kind through the real metadata parsers and the JPEG
// decoder, with what it hands to the renderer recorded at the module's output.
#include "vek_intel_dec.h"

#include <gtest/gtest.h>
#include <string.h>
#include <turbojpeg.h>

#include <memory>
#include <vector>

#include "bit_writer.h"
#include "ivs_test_util.h"
#include "mp_modules.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qv::ivs::testing::BitWriter;
using qv::ivs::testing::RuleSpec;
using qv::ivs::testing::WriteRule;

// The codes have the top bit set, so they don't fit a positive int; the cast makes them comparable
// with the int that DecodeFrame and DecodeInputFrame return.
constexpr int kDecode = static_cast<int>(0x8000000A);
constexpr int kParam = static_cast<int>(0x80000008);
constexpr int kSupport = static_cast<int>(0x80000004);
constexpr int kOrder = static_cast<int>(0x80000005);

struct Sent {
  int pin;
  INTEL_OUTPUT_RECORD rec;
  uint8_t* data;
  uint32_t length;
  Bytes bytes;
  // Use this for outputs that carry an _INTEL_INFO. The 24-byte fisheye output is too short for it
  // and is read with memcpy instead. The reference points into this Sent's own copy, so clearing
  // the sent list ends its life.
  const _INTEL_INFO& info() const { return *reinterpret_cast<const _INTEL_INFO*>(bytes.data()); }
};

// The module the proxy sends through: keeps a copy of each output.
class Sink : public CBaseModule {
 public:
  CBaseInput* GetInput(int) override { return nullptr; }
  CBaseOutput* GetOutput(int) override { return nullptr; }
  int DoOutput(int index, uint8_t* data, uint32_t length, void* extra) override {
    // The sender must pass a record in extra: it is dereferenced unchecked. It is copied by value
    // here, so a later output that reuses the same record cannot change what was noted.
    Sent s{index, *static_cast<INTEL_OUTPUT_RECORD*>(extra), data, length, {}};
    if (data != nullptr) {
      // Copies keep the alignment of the record.
      s.bytes.resize(length + sizeof(uint64_t));
      // The vector is eight bytes longer than the output, so tests compare length and not
      // bytes.size(). The copy is shallow: a pointer inside the record, such as the picture, still
      // leads to the decoder's own buffer.
      memcpy(s.bytes.data(), data, length);
    }
    sent.push_back(std::move(s));
    return answer;
  }
  std::vector<Sent> sent;
  // What the next module is made to answer; a test sets an error here to see how the decoder
  // passes it on.
  int answer = 0;
};

class IntelDec : public ::testing::Test {
 protected:
  void SetUp() override { dec_.reset(CVekIntelDec::Create(&sink_)); }
  // The block in a heap buffer of exactly its size, so that a read past it is caught.
  int Feed(uint32_t type, uint32_t sub, uint32_t stamp, const Bytes& block) {
    // The copy is freed when Feed returns, so a decoder that kept a pointer into its input would
    // be caught as well under a memory checker.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[block.size()]);
    if (!block.empty()) memcpy(copy.get(), block.data(), block.size());
    INTEL_DEC_PARA p{type, sub, 0, stamp};
    return dec_->DecodeFrame(copy.get(), static_cast<uint32_t>(block.size()), &p);
  }
  const _INTEL_INFO& info() { return dec_->record(); }

  // Declared before dec_, which is given its address in SetUp. Members are destroyed in reverse
  // order, so the sink outlives the decoder that sends to it.
  Sink sink_;
  std::unique_ptr<CVekIntelDec> dec_;
};

// An old-layout rule list (version 0: rule list A) with `count` rules.
Bytes RuleBlock(uint32_t count) {
  BitWriter w;
  // The count is written in one byte, so it has to stay below 256.
  w.Put(count, 8).Put(0, 8);
  for (uint32_t i = 0; i < count; ++i) WriteRule(w, RuleSpec{1, {}, i + 1, {}}, 0);
  w.Put(0, 32);
  return w.Take();
}

// Targets as blobs (marker 0x3101): `version` picks the list, `channel` is the third word.
Bytes TargetBlock(uint32_t version, uint32_t channel, uint32_t count) {
  BitWriter w;
  w.Marker(0x3101).Put(version, 32).Put(count, 24).Put(channel, 24).Put(1u << 4, 8);
  w.Put(0x99, 8).Put(1000, 16).Put(1000, 16);
  for (uint32_t i = 0; i < count; ++i) {
    // Targets are numbered from 1 in the 15-bit field: with a count of 3, targets[2] has the id 3,
    // which the first test reads back under the mask 0x7FFF.
    w.Put(1, 8).Put(i + 1, 15).Bytes({1, 2, 3, 4}).Put(0xBEEF, 16);
    w.Put(3, 4).Put(0, 1).Ue(100).Put(0, 1).Ue(200).Put(0, 1).Ue(300).Put(0, 1).Ue(400).Align();
    w.Put(5, 8).Put(0, 8);
  }
  return w.Take();
}

// Little-endian, in place: 0x1234 at 4 gives b[4] = 0x34 and b[5] = 0x12. Bits above 16 are
// dropped, and the vector must already reach at + 2, since nothing is checked or grown.
void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v), b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// The same order for four bytes, with the same need for room up to at + 4.
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

struct PosItem {
  uint32_t x, y;
  std::string text;
  uint8_t attribute;
};

// A TEXT-format POS block with its checksum (plus `check_delta`).
Bytes TextPos(uint32_t fw, uint32_t fh, const std::vector<PosItem>& items, int check_delta = 0,
              uint32_t count_override = 0xFFFF) {
  // The header takes 48 bytes; the items follow it one after the other. The total length at 40 and
  // the checksum at 44 can be filled in last, when the items are known.
  Bytes b(48, 0);
  memcpy(b.data(), "TEXT", 4);
  const uint32_t a = 1, bb = 2, c = 704, d = 576;
  Put16(b, 4, a), Put16(b, 6, bb), Put16(b, 8, c), Put16(b, 10, d);
  // 0xFFFF means "use the real number of items", so a test cannot announce that count itself.
  // Other values let the header claim more items than follow.
  const uint32_t count = count_override != 0xFFFF ? count_override : items.size();
  Put16(b, 12, count);
  for (int i = 14; i < 22; ++i) b[i] = static_cast<uint8_t>(i);
  b[22] = 10, b[23] = 10, b[24] = 60, b[25] = 30;  // box: G becomes 40
  Put16(b, 28, fw), Put16(b, 30, fh);
  // These two scale the x position: the item at x = 10 is expected at 10 x 2000 / 1000 = 20.
  const uint32_t sx = 2000, sy = 1000;
  Put32(b, 32, sx), Put32(b, 36, sy);
  for (const PosItem& it : items) {
    // An item is 32 fixed bytes and then its text without a terminator. Its length field counts
    // both parts, so "ab" gives 34.
    Bytes item(32 + it.text.size(), 0);
    Put32(item, 0, it.x), Put32(item, 4, it.y);
    Put16(item, 8, static_cast<uint32_t>(item.size()));
    item[10] = it.attribute;
    memcpy(item.data() + 32, it.text.data(), it.text.size());
    b.insert(b.end(), item.begin(), item.end());
  }
  // Taken after the items are appended, as it counts them, and before the checksum, which has the
  // total as one of its terms.
  const uint32_t total = static_cast<uint32_t>(b.size());
  Put32(b, 40, total);
  // The 16-bit and 32-bit fields are added as whole values and bytes 14 to 27 one at a time; those
  // bytes come to 140 + 110 = 250. The constant is "TEXT" read as a little-endian word. The sum
  // wraps at 32 bits.
  uint32_t sum = a + bb + c + d + count + fw + fh + sx + sy + total + 0x54584554u;
  for (int i = 14; i < 28; ++i) sum += b[i];
  // A delta of -1 becomes 0xFFFFFFFF, and adding that with wrap-around lowers the sum by one.
  Put32(b, 44, sum + static_cast<uint32_t>(check_delta));
  return b;
}

TEST_F(IntelDec, RecordOfAFrameIsSentOnceWhenTheNextStampArrives) {
  ASSERT_EQ(Feed(3, 3, 40, RuleBlock(2)), 0);
  ASSERT_EQ(Feed(5, 1, 40, TargetBlock(0x10000, 1, 3)), 0);
  // Blocks of one stamp gather in one record, so two blocks at 40 have sent nothing yet. The block
  // of 80 below closes that record before its own rules are stored.
  EXPECT_TRUE(sink_.sent.empty());
  ASSERT_EQ(Feed(3, 3, 80, RuleBlock(1)), 0);
  ASSERT_EQ(sink_.sent.size(), 1u);
  const Sent& s = sink_.sent[0];
  EXPECT_EQ(s.pin, 0);
  EXPECT_EQ(s.rec.nZero, 0u);
  EXPECT_EQ(s.rec.nKind, 20u);
  EXPECT_EQ(s.rec.nTimeStamp, 40u);
  EXPECT_EQ(s.length, sizeof(_INTEL_INFO));
  EXPECT_EQ(s.info().flags & (INTEL_RULE_A | INTEL_TARGET1), INTEL_RULE_A | INTEL_TARGET1);
  EXPECT_EQ(s.info().rule_a[0].count, 2u);
  // Bit n of the mask stands for channel n: channel 1 gives 1 << 1 = 2, and the list itself is at
  // index 1.
  EXPECT_EQ(s.info().mask_target1, 2u);
  EXPECT_EQ(s.info().target1[1].count, 3u);
  EXPECT_EQ(s.info().target1[1].targets[2].id & 0x7FFF, 3u);
  // The record now holds the block of 80 only.
  EXPECT_EQ(info().flags & INTEL_TARGET1, 0u);
  EXPECT_EQ(info().rule_a[0].count, 1u);
}

TEST_F(IntelDec, TargetAndRuleVersionsChooseTheirLists) {
  // The upper half of the version word picks the list: 0x10000 goes to the first, 0x20005 to the
  // second. 0x30000 is answered with 0 but stores nothing, and the bare word 1 goes to the second
  // list, recorded as 0x20002.
  struct Case {
    uint32_t sub, version, channel;
    uint32_t flag;
  } cases[] = {
      {1, 0x10000, 0, INTEL_TARGET1},
      {1, 0x20005, 1, INTEL_TARGET2},
      {1, 0x30000, 0, 0},
      {1, 1, 0, INTEL_TARGET2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Flags gather while the stamp stays the same, and every case uses stamp 1. A new decoder
    // keeps the exact comparison of the flags from seeing those of the case before.
    dec_.reset(CVekIntelDec::Create(&sink_));
    ASSERT_EQ(Feed(3, c.sub, 1, TargetBlock(c.version, c.channel, 2)), 0);
    EXPECT_EQ(info().flags, c.flag);
    if (c.flag == INTEL_TARGET2) {
      EXPECT_EQ(info().mask_target2, 1u << c.channel);
      EXPECT_EQ(info().target2[c.channel].version, c.version == 1 ? 0x20002u : c.version);
      EXPECT_EQ(info().target2[c.channel].count, 2u);
    }
  }
  // Colour rules carry a version word: 0x20000 is rule list B.
  BitWriter w;
  w.Marker(0x2325).Put(0x00020000, 32).Put(1, 24).Put(0, 8);
  WriteRule(w, RuleSpec{1, {}, 3, {}}, 0);
  w.Bytes({0xE7, 0x11, 0x22, 0x33, 0x44});
  dec_.reset(CVekIntelDec::Create(&sink_));
  ASSERT_EQ(Feed(3, 3, 1, w.Take()), 0);
  EXPECT_EQ(info().flags, INTEL_RULE_B);
  EXPECT_EQ(info().rule_b[0].version, 0x20000u);
  EXPECT_EQ(info().rule_b[0].count, 1u);
}

TEST_F(IntelDec, RefusedBlocksAnswerTheirCodesAndKeepTheRecord) {
  // The refused blocks below use this same stamp. A new stamp could close and send this record by
  // itself, which would hide whether a refusal had touched it.
  ASSERT_EQ(Feed(3, 3, 1, RuleBlock(2)), 0);
  // The fixed-size types are one byte short of what they need, for example 667 where type 12 takes
  // 668. The answers differ by cause: kParam for these lengths, kSupport for a type or sub-type
  // that isn't taken, kDecode for content that doesn't parse.
  struct Case {
    uint32_t type, sub;
    Bytes block;
    int answer;
  } cases[] = {
      {3, 3, Bytes{0xFF, 0xFF, 0x31, 0x02, 0, 0}, kDecode},  // a blob marker in a rule list
      {3, 7, RuleBlock(1), kSupport},
      {4, 2, Bytes(10, 0), kDecode},  // an incident needs 25 bytes
      {4, 9, Bytes(30, 0), kSupport},
      {9, 0, Bytes(4447, 0), kParam},
      {12, 0, Bytes(667, 0), kParam},
      {14, 0, Bytes(1303, 0), kParam},
      {260, 0, Bytes(1459, 0), kParam},
      {261, 0, Bytes(3879, 0), kParam},
      {77, 0, Bytes(4, 0), kSupport},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(Feed(c.type, c.sub, 1, c.block), c.answer);
  }
  EXPECT_EQ(info().flags, INTEL_RULE_A);
  EXPECT_EQ(info().rule_a[0].count, 2u);
  EXPECT_TRUE(sink_.sent.empty());
}

TEST_F(IntelDec, FixedRecordsAdditionDataAndType9) {
  // The length is a minimum for type 12: 700 bytes pass here although 668 are enough. Type 2049
  // has to stay last, because the checks after the loop read the record of the last decoder made.
  struct Case {
    uint32_t type;
    uint32_t length;
    uint32_t flag;
  } cases[] = {{12, 700, INTEL_FIRE},       {14, 1304, INTEL_TYPE14},
               {260, 1460, INTEL_TYPE260},  {261, 3880, INTEL_TYPE261},
               {9, 4448, INTEL_TYPE9_BITS}, {2049, 100, INTEL_ADDITION}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    dec_.reset(CVekIntelDec::Create(&sink_));
    Bytes b(c.length);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(Feed(c.type, 0, 5, b), 0);
    EXPECT_EQ(info().flags, c.flag);
  }
  // Addition data is cut at 64 of the 100 bytes. The last byte kept is 63 x 7 = 441, which is 185
  // in eight bits.
  EXPECT_EQ(info().addition.length, 64u);
  EXPECT_EQ(info().addition.data[63], static_cast<uint8_t>(63 * 7));
}

TEST_F(IntelDec, PerFrameBitsAreClearedWithTheSendAndTheIncidentByte) {
  // Every section a frame may fill, then a block of the next frame.
  ASSERT_EQ(Feed(3, 3, 1, RuleBlock(1)), 0);
  Bytes aid(25, 0);
  // The top bit of the first byte is what flag1 reports; the byte is cleared again once the record
  // has gone out.
  aid[0] = 0x80;
  ASSERT_EQ(Feed(4, 2, 1, aid), 0);
  EXPECT_EQ(info().incident.flag1, 1);
  ASSERT_EQ(Feed(12, 0, 1, Bytes(668, 1)), 0);
  // A header alone: its first word gives its own length, 16, and width and rows are zero. Such an
  // empty grid is accepted and still sets the motion bit.
  Bytes motion(16, 0);
  Put32(motion, 0, 16);
  ASSERT_EQ(Feed(8, 0, 1, motion), 0);
  EXPECT_EQ(info().flags, INTEL_RULE_A | INTEL_INCIDENT | INTEL_FIRE | INTEL_MOTION);
  ASSERT_EQ(Feed(14, 0, 2, Bytes(1304, 2)), 0);
  ASSERT_EQ(sink_.sent.size(), 1u);
  EXPECT_EQ(sink_.sent[0].rec.nKind, 20u);
  // The motion bit survives the send of the record, because motion goes out separately as kind 30
  // and is still waiting. The rule, incident and fire bits went with stamp 1.
  EXPECT_EQ(info().flags, INTEL_MOTION | INTEL_TYPE14);
  EXPECT_EQ(info().incident.flag1, 0);
}

TEST_F(IntelDec, SendOutSendsMotionThenTheRecord) {
  ASSERT_EQ(Feed(3, 3, 7, RuleBlock(1)), 0);
  // Two rows of 4 bytes. A row has one bit per column and is padded to whole 4-byte words in these
  // blocks: 20 columns take 4 bytes, 64 take 8 and 257 take 36.
  Bytes motion(16 + 4 * 2, 0);
  Put32(motion, 0, 16);
  Put16(motion, 12, 20), Put16(motion, 14, 2);
  motion[16] = 0xF0;
  // Motion keeps a stamp of its own: a motion block of 9 does not push out the rule record of 7.
  // Both wait for SendOut, and each output carries its own stamp.
  ASSERT_EQ(Feed(8, 0, 9, motion), 0);
  ASSERT_EQ(dec_->SendOut(), 0);
  ASSERT_EQ(sink_.sent.size(), 2u);
  EXPECT_EQ(sink_.sent[0].rec.nKind, 30u);
  EXPECT_EQ(sink_.sent[0].rec.nTimeStamp, 9u);
  EXPECT_EQ(sink_.sent[0].info().motion.grid[0][0], 0xF0);
  EXPECT_EQ(sink_.sent[1].rec.nKind, 20u);
  EXPECT_EQ(sink_.sent[1].rec.nTimeStamp, 7u);
  // Motion is sent first and its bit cleared before the record follows, so the renderer isn't told
  // about the same grid twice.
  EXPECT_EQ(sink_.sent[1].info().flags & INTEL_MOTION, 0u);
  EXPECT_EQ(info().flags, 0u);
  // Nothing left: nothing sent.
  ASSERT_EQ(dec_->SendOut(), 0);
  EXPECT_EQ(sink_.sent.size(), 2u);
}

TEST_F(IntelDec, TextPosChecksumFontsAndLines) {
  // One too high and one too low are both refused, so the checksum has to match exactly.
  EXPECT_EQ(Feed(7, 0, 3, TextPos(16, 32, {{10, 20, "A", 1}}, 1)), kDecode);
  EXPECT_EQ(Feed(7, 0, 3, TextPos(16, 32, {{10, 20, "A", 1}}, -1)), kDecode);
  EXPECT_TRUE(sink_.sent.empty());
  // fw and fh are the font size in the block, w and h what the record must hold. 16x32 and 8x16
  // are replaced by smaller sizes; 12x24 passes unchanged.
  struct Case {
    uint32_t fw, fh, w, h;
  } fonts[] = {{16, 32, 8, 16}, {8, 16, 5, 10}, {12, 24, 12, 24}};
  for (const Case& f : fonts) {
    SCOPED_TRACE(f.fw);
    // A POS block is sent at once, without waiting for the next stamp, so clearing here makes
    // sent[0] the output of this font.
    sink_.sent.clear();
    const std::string long_text(70, 'x');
    ASSERT_EQ(
        Feed(7, 1, 5,
             TextPos(f.fw, f.fh, {{10, 20, "ab", 3}, {99, 99, "c", 4}, {0, 0, long_text, 5}})),
        0);
    ASSERT_EQ(sink_.sent.size(), 1u);
    EXPECT_EQ(sink_.sent[0].rec.nKind, 50u);
    EXPECT_EQ(sink_.sent[0].rec.nTimeStamp, 5u);
    const INTEL_POS_INFO& pos = sink_.sent[0].info().pos;
    EXPECT_EQ(sink_.sent[0].info().flags & INTEL_POS, INTEL_POS);
    // The same four letters as in the block, but as a big-endian word, unlike the constant in the
    // checksum.
    EXPECT_EQ(pos.magic, 0x54455854u);
    EXPECT_EQ(pos.font_width, f.w);
    EXPECT_EQ(pos.font_height, f.h);
    EXPECT_EQ(pos.ref_width, 704u);
    EXPECT_EQ(pos.ref_height, 576u);
    EXPECT_EQ(pos.box[2], 40);
    ASSERT_EQ(pos.count, 3u);
    EXPECT_EQ(pos.items[0].x, 20);  // 10 x 2000 / 1000
    EXPECT_EQ(pos.items[0].y, 20);
    // Later items are stacked under the first one and their own y is ignored: with a height of 16,
    // the item given at 99 lands at 20 + 16 = 36 and the next at 52.
    EXPECT_EQ(pos.items[1].y, static_cast<int32_t>(20 + f.h));
    EXPECT_EQ(pos.items[2].y, static_cast<int32_t>(20 + 2 * f.h));
    EXPECT_EQ(pos.items[0].text_length, 2u);
    EXPECT_EQ(pos.items[0].attribute, 3u);
    // Three bytes are compared for a text of two, which checks the terminating zero too; the block
    // itself carries none.
    EXPECT_EQ(memcmp(pos.items[0].text, "ab", 3), 0);
    // The text of 70 characters is cut to 64.
    EXPECT_EQ(pos.items[2].text_length, 64u);
    // The kind bit goes with its output.
    EXPECT_EQ(info().flags & INTEL_POS, 0u);
  }
}

TEST_F(IntelDec, TextPosItemsNeverReadPastTheBlock) {
  Bytes b = TextPos(16, 32, {{1, 2, "abc", 0}});
  // The block has 48 + 35 = 83 bytes, so an item of 200 would run far past its end.
  Put16(b, 48 + 8, 200);  // item longer than the block
  // (The checksum does not cover the items.)
  EXPECT_EQ(Feed(7, 0, 1, b), kDecode);
  EXPECT_EQ(Feed(7, 0, 1, TextPos(16, 32, {}, 0, 33)), kDecode);  // count above 32
  Bytes cut = TextPos(16, 32, {{1, 2, "abc", 0}});
  // Leaves 68 bytes, less than the fixed part of the one item, while the header still says 83. The
  // checksum stays right, as it is built from the announced total and not from the real size.
  cut.resize(48 + 20);  // the total length still announces the whole item
  EXPECT_EQ(Feed(7, 0, 1, cut), kDecode);
  EXPECT_EQ(Feed(7, 3, 1, TextPos(16, 32, {})), kSupport);
  EXPECT_TRUE(sink_.sent.empty());
}

TEST_F(IntelDec, BinaryPosItems) {
  const auto block = [](std::vector<std::pair<uint32_t, std::string>> items, uint32_t total_delta,
                        uint32_t item_length_override = 0) {
    // This layout has a 32-byte header without a magic word or checksum, and items of 16 bytes
    // plus text. With no magic in the block, the record shows 0xFFFFFFFF in its place.
    Bytes b(32, 0);
    Put16(b, 0, 352), Put16(b, 2, 288), Put16(b, 4, static_cast<uint32_t>(items.size()));
    // Equal values here leave x as it is: 5 stays 5.
    Put32(b, 20, 1000), Put32(b, 24, 1000);
    for (const auto& [x, text] : items) {
      Bytes item(16 + text.size(), 0);
      Put32(item, 0, x), Put32(item, 4, x + 1);
      // An override of 0 means the true length, so a length of 0 cannot be tried through this
      // parameter.
      Put16(item, 8,
            item_length_override ? item_length_override : static_cast<uint32_t>(item.size()));
      memcpy(item.data() + 16, text.data(), text.size());
      b.insert(b.end(), item.begin(), item.end());
    }
    Put32(b, 28, static_cast<uint32_t>(b.size()) + total_delta);
    return b;
  };
  ASSERT_EQ(Feed(7, 2, 8, block({{5, "hello"}, {7, "x"}}, 0)), 0);
  ASSERT_EQ(sink_.sent.size(), 1u);
  const INTEL_POS_INFO& pos = sink_.sent[0].info().pos;
  EXPECT_EQ(pos.magic, 0xFFFFFFFFu);
  EXPECT_EQ(pos.count, 2u);
  EXPECT_EQ(pos.ref_width, 352u);
  EXPECT_EQ(pos.items[0].x, 5);
  EXPECT_EQ(pos.items[0].y, 6);
  EXPECT_EQ(memcmp(pos.items[0].text, "hello", 6), 0);
  EXPECT_EQ(memcmp(pos.items[1].text, "x", 2), 0);
  // The four refusals each break one bound: a total one too large, a length under the fixed 16, an
  // item of 17 bytes that claims 18, and 16 + 45 = 61 bytes where 60 is the limit.
  EXPECT_EQ(Feed(7, 2, 8, block({{5, "a"}}, 1)), kDecode);                   // total length off
  EXPECT_EQ(Feed(7, 2, 8, block({{5, "a"}}, 0, 15)), kDecode);               // item below 16
  EXPECT_EQ(Feed(7, 2, 8, block({{5, "a"}}, 0, 18)), kDecode);               // item past the block
  EXPECT_EQ(Feed(7, 2, 8, block({{5, std::string(45, 'q')}}, 0)), kDecode);  // item above 60
  EXPECT_EQ(sink_.sent.size(), 1u);
}

TEST_F(IntelDec, ThermalBlockMustBeWhole) {
  // One byte too many is refused as well as one too few, unlike type 12, which takes a longer
  // block.
  for (uint32_t n : {8539u, 8541u, 4u}) EXPECT_EQ(Feed(258, 0, 1, Bytes(n, 1)), kParam) << n;
  EXPECT_TRUE(sink_.sent.empty());
  ASSERT_EQ(Feed(258, 0, 6, Bytes(8540, 9)), 0);
  ASSERT_EQ(sink_.sent.size(), 1u);
  EXPECT_EQ(sink_.sent[0].rec.nKind, 60u);
  EXPECT_EQ(sink_.sent[0].info().thermal[8539], 9);
  EXPECT_EQ(info().flags & INTEL_THERMAL, 0u);
}

// The bytes really supplied per row are given apart from the width, so a block can announce wider
// rows than it holds.
Bytes MotionBlock(uint32_t width, uint32_t rows, uint32_t row_bytes_given) {
  Bytes b(16 + static_cast<size_t>(rows) * row_bytes_given, 0);
  Put32(b, 0, 16);
  Put16(b, 12, width), Put16(b, 14, rows);
  // Each data byte holds the low eight bits of its own offset, so a test can work out what belongs
  // at a given row and column.
  for (size_t i = 16; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

TEST_F(IntelDec, MotionGridBounds) {
  // Fewer than four bytes, too short for the first word, answer kParam. From four bytes on, a
  // block too short for its header or with a wrong grid answers kDecode. A width of 257 needs 33
  // bytes a row, one above the limit of 32.
  struct Case {
    Bytes block;
    int answer;
  } cases[] = {
      {MotionBlock(257, 1, 36), kDecode},   // rows wider than 32 bytes
      {MotionBlock(22, 2001, 4), kDecode},  // more than 2000 rows
      {MotionBlock(64, 3, 4), kDecode},     // rows of 8 bytes announced, 4 given
      {Bytes{16, 0, 0}, kParam},
      {Bytes{16, 0, 0, 0, 1, 2}, kDecode},  // shorter than its header
      {Bytes{15, 0, 0, 0}, kDecode},
  };
  for (const Case& c : cases) EXPECT_EQ(Feed(8, 0, 1, c.block), c.answer);
  EXPECT_EQ(info().flags, 0u);
  // The largest grid accepted: 256 columns make 32 bytes, by 2000 rows. Its last byte is at offset
  // 16 + 1999 x 32 + 31 = 64015, so it holds 15.
  ASSERT_EQ(Feed(8, 0, 1, MotionBlock(256, 2000, 32)), 0);
  EXPECT_EQ(info().motion.header[4], 256u);
  EXPECT_EQ(info().motion.grid[1999][31], static_cast<uint8_t>(16 + 1999 * 32 + 31));
  EXPECT_TRUE(sink_.sent.empty());
  // The next frame's block sends the grid of the last one.
  ASSERT_EQ(Feed(8, 0, 2, MotionBlock(30, 1, 4)), 0);
  ASSERT_EQ(sink_.sent.size(), 1u);
  EXPECT_EQ(sink_.sent[0].rec.nKind, 30u);
  EXPECT_EQ(sink_.sent[0].rec.nTimeStamp, 1u);
  EXPECT_EQ(sink_.sent[0].info().motion.header[5], 2000u);
  EXPECT_EQ(info().motion.header[5], 1u);
  // The grid before had 48 at this place. Zero shows that rows outside a smaller new grid are
  // cleared and not left over.
  EXPECT_EQ(info().motion.grid[1][0], 0u);
}

TEST_F(IntelDec, FisheyeCircle) {
  const auto block = [](uint32_t first, uint32_t w, uint32_t h, uint32_t cx, uint32_t cy,
                        uint32_t r) {
    Bytes b(12, 0);
    Put16(b, 0, first), Put16(b, 2, w), Put16(b, 4, h), Put16(b, 6, cx), Put16(b, 8, cy);
    Put16(b, 10, r);
    return b;
  };
  ASSERT_EQ(Feed(512, 0, 4, block(1, 2000, 1000, 500, 500, 250)), 0);
  ASSERT_EQ(sink_.sent.size(), 1u);
  EXPECT_EQ(sink_.sent[0].rec.nKind, 80u);
  EXPECT_EQ(sink_.sent[0].length, 24u);
  INTEL_FISHEYE_PARAM p;
  // Copied out, since this output is a bare 24-byte parameter block and not a whole record.
  memcpy(&p, sink_.sent[0].bytes.data(), sizeof p);
  // The numbers fit a centre and radius in thousandths, with the radius taken of the width: across
  // 0.5 - 0.25 = 0.25 and 0.5 + 0.25 = 0.75, down 0.5 - 0.25 x 2000 / 1000 = 0 and, likewise, 1.
  EXPECT_FLOAT_EQ(p.left, 0.25f);
  EXPECT_FLOAT_EQ(p.right, 0.75f);
  EXPECT_FLOAT_EQ(p.top, 0.0f);
  EXPECT_FLOAT_EQ(p.bottom, 1.0f);
  EXPECT_EQ(p.width, 2000u);
  // Radius 0: the previous circle is sent again.
  ASSERT_EQ(Feed(512, 0, 5, block(1, 1000, 1000, 100, 100, 0)), 0);
  ASSERT_EQ(sink_.sent.size(), 2u);
  // The whole parameter block is compared, so the new size of 1000 x 1000 is ignored along with
  // the new centre. The time stamp alone is new.
  EXPECT_EQ(memcmp(sink_.sent[1].bytes.data(), &p, sizeof p), 0);
  EXPECT_EQ(sink_.sent[1].rec.nTimeStamp, 5u);
  // A first value of 0 sends nothing; a block cut inside the values is refused.
  EXPECT_EQ(Feed(512, 0, 6, block(0, 1, 1, 1, 1, 1)), 0);
  Bytes cut = block(1, 1, 1, 1, 1, 1);
  // Seven bytes end in the middle of the fourth value.
  cut.resize(7);
  EXPECT_EQ(Feed(512, 0, 6, cut), kParam);
  EXPECT_EQ(sink_.sent.size(), 2u);
}

TEST_F(IntelDec, LensAdjustmentEntries) {
  EXPECT_EQ(Feed(15, 0, 1, Bytes(7, 0)), kParam);
  EXPECT_TRUE(sink_.sent.empty());
  // Eight header bytes, ten entries of 20 and five bytes over. The output holds eight entries, 8 +
  // 8 x 20 = 168 bytes, and the surplus does no harm.
  Bytes b(8 + 20 * 10 + 5, 0);
  b[3] = 7, b[7] = 9;
  for (int i = 0; i < 10; ++i) {
    uint8_t* e = b.data() + 8 + 20 * i;
    e[3] = static_cast<uint8_t>(i + 1);
    // Values here are big-endian, unlike the POS and motion blocks. The conversion to unsigned
    // gives the two's complement bits, and -1500 thousandths come out as -1.5.
    const uint32_t minus = static_cast<uint32_t>(-1500);
    e[4] = static_cast<uint8_t>(minus >> 24), e[5] = static_cast<uint8_t>(minus >> 16);
    e[6] = static_cast<uint8_t>(minus >> 8), e[7] = static_cast<uint8_t>(minus);
  }
  ASSERT_EQ(Feed(15, 0, 3, b), 0);
  ASSERT_EQ(sink_.sent.size(), 1u);
  EXPECT_EQ(sink_.sent[0].rec.nKind, 90u);
  EXPECT_EQ(sink_.sent[0].length, 168u);
  const INTEL_LENS_ADJUST& l = dec_->lens_adjust();
  EXPECT_EQ(l.header[0], 7u);
  EXPECT_EQ(l.header[1], 9u);
  EXPECT_EQ(l.entries[7].value, 8u);
  EXPECT_FLOAT_EQ(l.entries[7].params[0], -1.5f);
}

TEST_F(IntelDec, DeviceInformation) {
  Bytes b(24, 0);
  b[0] = 0x12, b[1] = 0x34, b[3] = 3;  // length 3 x 8
  // Multi-byte fields are big-endian: bytes 8 to 11 read as 0xAB0000CD. Bytes 16 and 17 form
  // bytes2, and 18 to 23 form bytes6, so the last byte of the block is bytes6[5].
  b[4] = 1, b[8] = 0xAB, b[11] = 0xCD, b[16] = 5, b[17] = 6, b[23] = 0xEE;
  struct Case {
    uint32_t sub;
    Bytes block;
    int answer;
  } cases[] = {
      {2, b, kSupport},
      {1, Bytes(b.begin(), b.begin() + 23), kOrder},
      {1,
       [&] {
         Bytes c = b;
         c[3] = 4;
         return c;
       }(),
       kSupport},
      {1, b, 0},
  };
  // A block of 23 bytes is refused with kOrder. One that announces 4 x 8 = 32 bytes but has 24 is
  // refused with kSupport, so the length byte must agree with the block.
  for (const Case& c : cases) EXPECT_EQ(Feed(11, c.sub, 1, c.block), c.answer);
  EXPECT_EQ(info().flags, INTEL_DEVICE);
  EXPECT_EQ(info().device.kind, 0x1234);
  EXPECT_EQ(info().device.length, 3);
  EXPECT_EQ(info().device.values[0], 0x01000000u);
  EXPECT_EQ(info().device.values[1], 0xAB0000CDu);
  EXPECT_EQ(info().device.bytes2[1], 6);
  EXPECT_EQ(info().device.bytes6[5], 0xEE);
}

TEST_F(IntelDec, CodecCommandAndPrivateBlocksAreHandedOnAsTheyAre) {
  const Bytes codec = {1, 2, 3};
  ASSERT_EQ(Feed(2, 0, 11, codec), 0);
  ASSERT_EQ(Feed(2, 0, 12, Bytes(100, 4)), 0);  // a larger block replaces the copy
  ASSERT_EQ(Feed(4102, 0, 13, Bytes(16, 5)), 0);
  ASSERT_EQ(Feed(4101, 4100, 14, Bytes(9, 6)), 0);
  ASSERT_EQ(Feed(4101, 4160, 15, Bytes(16, 7)), 0);
  // Type 4101 is split by its sub-type: 4100 goes out as kind 110 and 4160 as kind 120. The two
  // codec blocks share kind 40.
  const uint32_t kinds[] = {40, 40, 100, 110, 120};
  ASSERT_EQ(sink_.sent.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sink_.sent[i].rec.nKind, kinds[i]);
    EXPECT_EQ(sink_.sent[i].rec.nTimeStamp, 11u + i);
  }
  EXPECT_EQ(sink_.sent[1].length, 100u);
  // Sending clears the codec bit but leaves the copy and its length in the record, where they can
  // still be read.
  EXPECT_EQ(info().codec_length, 100u);
  EXPECT_EQ(info().codec_data[99], 4);
  EXPECT_EQ(info().flags & INTEL_CODEC, 0u);
}

TEST_F(IntelDec, ACallWithoutDataSendsAgainWhatTheLastTypeMade) {
  struct Case {
    uint32_t type, sub;
    Bytes block;
    int kind;  // -1 nothing
  } cases[] = {
      {7, 0, TextPos(16, 32, {{1, 1, "a", 0}}), 50},
      {3, 3, RuleBlock(1), 20},
      {261, 0, Bytes(3880, 0), -1},
      {2, 0, Bytes{1}, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_EQ(Feed(c.type, c.sub, 21, c.block), 0);
    sink_.sent.clear();
    // The parameters are all zero, so the kind and the stamp 21 expected below must come from what
    // the decoder remembers of the last block.
    INTEL_DEC_PARA p{};
    ASSERT_EQ(dec_->DecodeFrame(nullptr, 0, &p), 0);
    if (c.kind < 0) {
      EXPECT_TRUE(sink_.sent.empty());
      continue;
    }
    ASSERT_EQ(sink_.sent.size(), 1u);
    EXPECT_EQ(sink_.sent[0].rec.nKind, static_cast<uint32_t>(c.kind));
    EXPECT_EQ(sink_.sent[0].rec.nTimeStamp, 21u);
    if (c.kind == 20) {
      EXPECT_EQ(sink_.sent[0].length, sizeof(_INTEL_INFO));
    }
  }
  // A full renderer list is answered as "send again".
  sink_.answer = static_cast<int>(0x80000007);
  // The next module's 0x80000007 isn't passed through; the caller gets 0x80000011 in its place.
  EXPECT_EQ(Feed(2, 0, 22, Bytes{1}), static_cast<int>(0x80000011));
}

TEST_F(IntelDec, SynchronousParseKeepsTheKindBitsForTheOutputCall) {
  Bytes b = TextPos(16, 32, {{1, 1, "a", 0}});
  INTEL_DEC_PARA p{7, 0, 0, 3};
  _MP_DATA_ in{b.data(), static_cast<uint32_t>(b.size()), &p};
  ASSERT_EQ(dec_->DecodeInputFrame(&in), 0);
  EXPECT_EQ(info().flags & INTEL_POS, INTEL_POS);
  _MP_DATA_ out{};
  ASSERT_EQ(dec_->DecodeOutputFrame(&out), 0);
  // The output call hands out a pointer to the decoder's own record, not a copy, so the next parse
  // changes what the caller sees.
  EXPECT_EQ(out.pData, reinterpret_cast<const uint8_t*>(&info()));
  EXPECT_EQ(out.nLength, sizeof(_INTEL_INFO));
  // Types the synchronous parse does not take, and bad arguments.
  INTEL_DEC_PARA p9{9, 0, 0, 3}, p4101{4101, 4100, 0, 3};
  // 4448 bytes are the right size for type 9, so the refusal is due to the type and not to the
  // length.
  Bytes big(4448, 0);
  _MP_DATA_ in9{big.data(), 4448, &p9}, in4101{big.data(), 16, &p4101};
  EXPECT_EQ(dec_->DecodeInputFrame(&in9), kSupport);
  EXPECT_EQ(dec_->DecodeInputFrame(&in4101), kSupport);
  _MP_DATA_ none{nullptr, 4, &p};
  EXPECT_EQ(dec_->DecodeInputFrame(&none), kParam);
  // A new time stamp clears the frame bits without a send.
  const size_t before = sink_.sent.size();
  INTEL_DEC_PARA r1{3, 3, 0, 1}, r2{3, 3, 0, 2};
  Bytes rules = RuleBlock(1);
  _MP_DATA_ a{rules.data(), static_cast<uint32_t>(rules.size()), &r1};
  _MP_DATA_ c{rules.data(), static_cast<uint32_t>(rules.size()), &r2};
  // Through DecodeFrame, the same change of stamp would send the record of stamp 1 as kind 20.
  ASSERT_EQ(dec_->DecodeInputFrame(&a), 0);
  ASSERT_EQ(dec_->DecodeInputFrame(&c), 0);
  EXPECT_EQ(sink_.sent.size(), before);
}

TEST_F(IntelDec, EveryPipelineBlockIsLoggedWithItsAnswer) {
  struct Line {
    uint32_t type, sub, stamp;
    int result;
  };
  std::vector<Line> lines;
  dec_->SetBlockLog(
      [](void* user, uint32_t type, uint32_t sub, uint32_t stamp, int result) {
        // The lambda captures nothing, so it converts to a plain function pointer; the list
        // reaches it through the user pointer and must live as long as blocks are fed.
        static_cast<std::vector<Line>*>(user)->push_back({type, sub, stamp, result});
      },
      &lines);
  Feed(3, 3, 40, RuleBlock(1));
  // Refused blocks are logged too, with the code that DecodeFrame answers, which is why the
  // results of Feed aren't looked at here.
  Feed(258, 0, 41, Bytes(3, 0));
  Feed(77, 9, 42, Bytes(3, 0));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].type, 3u);
  EXPECT_EQ(lines[0].result, 0);
  EXPECT_EQ(lines[1].stamp, 41u);
  EXPECT_EQ(lines[1].result, kParam);
  EXPECT_EQ(lines[2].sub, 9u);
  EXPECT_EQ(lines[2].result, kSupport);
}

// A renderer after the real decoder module: what its input pins take, with the property each
// pin had then (the renderer routes records of the first word 0 only on a video pin, 3).
struct Taken {
  int pin;
  _PIN_PROP_ prop;
  INTEL_OUTPUT_RECORD rec;
  Bytes bytes;
};

class RendererPin : public CBaseInput {
 public:
  RendererPin(std::vector<Taken>* taken, int index) : taken_(taken) { SetPinIndex(index); }
  int InputData(uint8_t* data, uint32_t length, void* extra) override {
    // The property is copied on arrival, because it belongs to the pin and could be changed before
    // the test looks at it.
    Taken t{GetOutputIndex(), m_stPinProp, *static_cast<const INTEL_OUTPUT_RECORD*>(extra), {}};
    if (data != nullptr) t.bytes.assign(data, data + length);
    taken_->push_back(std::move(t));
    return 0;
  }

 private:
  std::vector<Taken>* taken_;
};

class Renderer : public CBaseModule {
 public:
  CBaseInput* GetInput(int i) override { return i >= 0 && i < 3 ? pins_[i].get() : nullptr; }
  CBaseOutput* GetOutput(int) override { return nullptr; }
  std::vector<Taken> taken;

 private:
  std::unique_ptr<RendererPin> pins_[3] = {std::make_unique<RendererPin>(&taken, 0),
                                           std::make_unique<RendererPin>(&taken, 1),
                                           std::make_unique<RendererPin>(&taken, 2)};
};

// A stream's first private block comes before its first picture (the demultiplexer finishes the
// picture later), so before any video proxy has connected the module's output: it still reaches
// the renderer, with its kind and time stamp.
TEST(IntelDecInModule, BlocksBeforeTheFirstPictureReachTheRenderer) {
  Bytes circle(12, 0);
  Put16(circle, 0, 1), Put16(circle, 2, 2000), Put16(circle, 4, 1000), Put16(circle, 6, 500);
  Put16(circle, 8, 500), Put16(circle, 10, 250);
  const float circle_edges[4] = {0.25f, 0.75f, 0.0f, 1.0f};  // left, right, top, bottom
  struct Case {
    uint32_t type, sub;
    Bytes block;
    bool end_of_data;  // the module's end-of-data signal after the block
    uint32_t kind, length;
  } cases[] = {
      {512, 0, circle, false, 80, 24},
      {15, 0, Bytes(28, 0), false, 90, 168},
      {4102, 0, Bytes(16, 5), false, 100, 16},
      {2049, 0, Bytes(8, 3), true, 20, sizeof(_INTEL_INFO)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Declared before the decoder module, so it is destroyed after the module that points to it.
    Renderer renderer;
    CDecoder dec(nullptr, 3);
    dec.SetNextModule(&renderer);
    CBaseInput* in = dec.GetInput(2);
    ASSERT_NE(in, nullptr);
    _PIN_PROP_ priv = 0xBDBF;
    in->SetPinProp(&priv);
    Bytes block = c.block;
    INTEL_DEC_PARA p{c.type, c.sub, 0, 1001};
    EXPECT_EQ(in->InputData(block.data(), static_cast<uint32_t>(block.size()), &p), 0);
    // Addition data only fills the record and doesn't go out by itself. The empty input call
    // flushes it; the other three cases are sent at once.
    if (c.end_of_data) {
      EXPECT_EQ(in->InputData(nullptr, 0, nullptr), 0);
    }
    ASSERT_EQ(renderer.taken.size(), 1u);
    const Taken& t = renderer.taken[0];
    EXPECT_EQ(t.pin, 0);
    EXPECT_EQ(t.prop, 3u);
    EXPECT_EQ(t.rec.nZero, 0u);
    EXPECT_EQ(t.rec.nKind, c.kind);
    EXPECT_EQ(t.rec.nTimeStamp, 1001u);
    ASSERT_EQ(t.bytes.size(), c.length);
    if (c.type == 512) {
      float edges[4];
      memcpy(edges, t.bytes.data(), sizeof edges);
      for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(edges[i], circle_edges[i]) << i;
    }
    if (c.type == 4102) {
      EXPECT_EQ(t.bytes, c.block);
    }
  }
}

TEST(YV12ToRgb32, ConversionTable) {
  // In the last case both chroma offsets are 122, which takes R and B above 255, where they are
  // clipped, while G falls to 122.
  struct Case {
    uint8_t y, v, u;
    uint8_t r, g, b;
  } cases[] = {
      {100, 128, 128, 100, 100, 100},
      {100, 228, 128, 240, 29, 100},  // V 100: R = 100 + 100 + 40, G = 100 - 71
      {100, 128, 28, 100, 135, 0},    // U -100: G = 100 + 35 (the shift rounds down), B < 0
      {250, 250, 250, 255, 122, 255},
  };
  for (const Case& c : cases) {
    // A 2x2 picture has four luma bytes and one of each chroma; YV12 stores V before U.
    uint8_t src[6] = {c.y, c.y, c.y, c.y, c.v, c.u};
    uint8_t out[16] = {};
    ASSERT_EQ(YV12_to_RGB32(src, out, 2, 2, 0.6f), 1);
    // The last of the four pixels is checked, so the loop must have covered the whole picture. Its
    // alpha is 0.6 x 255 = 153.
    EXPECT_EQ(out[12], c.r);
    EXPECT_EQ(out[13], c.g);
    EXPECT_EQ(out[14], c.b);
    EXPECT_EQ(out[15], 153);
  }
  uint8_t src[6] = {}, out[16] = {};
  // Refusals answer 0 and success 1, the reverse of the decoder's calls: a width of 1, a null
  // source and a height of 0.
  EXPECT_EQ(YV12_to_RGB32(src, out, 1, 2, 1), 0);
  EXPECT_EQ(YV12_to_RGB32(nullptr, out, 2, 2, 1), 0);
  EXPECT_EQ(YV12_to_RGB32(src, out, 2, 0, 1), 0);
}

// A JPEG of one colour from libturbojpeg (4:2:0).
Bytes Jpeg(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = r, rgb[i + 1] = g, rgb[i + 2] = b;
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With out null and size 0 the library allocates the result itself. The pitch of 0 means rows
  // without padding.
  tjCompress2(t, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 95, 0);
  Bytes jpeg(out, out + size);
  // The buffer belongs to the library and is released with its own function, after the bytes have
  // been copied.
  tjFree(out);
  tjDestroy(t);
  return jpeg;
}

Bytes PictureBlock(const Bytes& jpeg, uint8_t opacity) {
  // Eight header bytes come before the JPEG: a big-endian value, 0x0102; a byte of which the
  // record keeps 3 from 0x83; four percentages; and the opacity.
  Bytes b = {0x01, 0x02, 0x83, 10, 20, 30, 40, opacity};
  b.insert(b.end(), jpeg.begin(), jpeg.end());
  return b;
}

TEST_F(IntelDec, PicturesAreDecodedIntoRgbaAndALargerOneGetsNewBuffers) {
  ASSERT_EQ(Feed(13, 0, 30, PictureBlock(Jpeg(32, 16, 200, 40, 40), 60)), 0);
  ASSERT_EQ(sink_.sent.size(), 1u);
  EXPECT_EQ(sink_.sent[0].rec.nKind, 70u);
  EXPECT_EQ(sink_.sent[0].rec.nWidth, 32u);
  EXPECT_EQ(sink_.sent[0].rec.nHeight, 16u);
  const INTEL_PICTURE_INFO& pic = sink_.sent[0].info().picture;
  EXPECT_EQ(pic.value, 0x0102u);
  EXPECT_EQ(pic.kind, 3u);
  EXPECT_EQ(pic.left_pct, 10.0f);
  EXPECT_EQ(pic.top_pct, 20.0f);
  EXPECT_EQ(pic.width_pct, 30u);
  EXPECT_EQ(pic.height_pct, 40u);
  EXPECT_EQ(pic.length, 32u * 16 * 4);
  EXPECT_EQ(pic.format, 5u);
  ASSERT_NE(pic.picture, nullptr);
  // The pixel in row 8, column 8, at byte 1056. Its memory is the decoder's own, so it has to be
  // read before the next picture is fed.
  const uint8_t* px = pic.picture + (8 * 32 + 8) * 4;
  // JPEG is lossy and the colours are converted twice, so a small difference is allowed. Alpha is
  // exact: 60 percent of 255 is 153.
  EXPECT_NEAR(px[0], 200, 12);
  EXPECT_NEAR(px[1], 40, 12);
  EXPECT_NEAR(px[2], 40, 12);
  EXPECT_EQ(px[3], 153);
  EXPECT_EQ(info().flags & INTEL_PICTURE, 0u);
  // A larger picture: decoder and buffers are made again at its size (a read or write past the
  // first buffers would stop the test under AddressSanitizer).
  ASSERT_EQ(Feed(13, 0, 31, PictureBlock(Jpeg(96, 64, 20, 20, 220), 100)), 0);
  const INTEL_PICTURE_INFO& big = info().picture;
  EXPECT_EQ(big.width, 96u);
  EXPECT_EQ(big.height, 64u);
  EXPECT_EQ(big.length, 96u * 64 * 4);
  // The last pixel lies at the very end of the larger buffer, so it is right only if the whole
  // picture was converted.
  const uint8_t* last = big.picture + big.length - 4;
  EXPECT_NEAR(last[2], 220, 12);
  EXPECT_EQ(last[3], 255);
  // Smaller again, then damaged.
  ASSERT_EQ(Feed(13, 0, 32, PictureBlock(Jpeg(16, 16, 0, 255, 0), 50)), 0);
  EXPECT_EQ(info().picture.width, 16u);
  // A full header and then just the two bytes that start a JPEG. The next block is shorter than
  // the header itself.
  EXPECT_EQ(Feed(13, 0, 33, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xD8}), kDecode);
  EXPECT_EQ(Feed(13, 0, 33, Bytes{1, 2, 3}), kDecode);
  EXPECT_EQ(sink_.sent.size(), 3u);
}

}  // namespace
