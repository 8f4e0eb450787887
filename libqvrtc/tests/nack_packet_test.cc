// Generic NACK items: building the item list from lost sequence numbers and
// reading it back.
#include "libqvrtc/src/nack_packet.h"

#include <gtest/gtest.h>

#include <vector>

#include "libqvrtc/tests/rtp_test_util.h"

namespace qvrtc {
namespace {

using testing::Hex;

// One list and the bytes it must build to; the size of items is also the return value expected of
// build().
struct BuildCase {
  const char* name;
  std::vector<uint16_t> lost;
  std::vector<uint8_t> items;
};

class NackBuild : public ::testing::TestWithParam<BuildCase> {};

TEST_P(NackBuild, ItemsAndRoundTrip) {
  // A copy, because build() sorts its argument.
  std::vector<uint16_t> lost = GetParam().lost;
  uint8_t out[64] = {};
  const int n = NackCompoundPacket::build(lost, out, sizeof(out));
  ASSERT_EQ(n, static_cast<int>(GetParam().items.size()));
  EXPECT_EQ(std::vector<uint8_t>(out, out + n), GetParam().items);
  EXPECT_TRUE(std::is_sorted(lost.begin(), lost.end()));  // sorted in place

  std::vector<uint16_t> parsed;
  ASSERT_TRUE(NackCompoundPacket::parse(out, n, parsed));
  // An item holds a repeated number just once, so repeats are removed here; std::unique finds them
  // because build() left the list sorted.
  std::vector<uint16_t> unique = lost;
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  std::sort(parsed.begin(), parsed.end());
  EXPECT_EQ(parsed, unique);
}

// An item is a base number and a 16-bit mask in which bit i stands for base + i + 1. For 100, 101,
// 105, 116 the offsets 1, 5 and 16 set bits 0, 4 and 15: 0x8011. 117 is 17 past 100, out of the
// mask's reach, and opens a second item. Sorting is numeric, so 0 comes before 65535 and the two
// do not share an item.
INSTANTIATE_TEST_SUITE_P(
    Lists, NackBuild,
    ::testing::Values(BuildCase{"OneItemWithBitmask", {100, 101, 105, 116}, Hex("0064 8011")},
                      BuildCase{"SeventeenApart", {100, 117}, Hex("0064 0000 0075 0000")},
                      BuildCase{"Unsorted", {5, 3, 4}, Hex("0003 0003")},
                      BuildCase{"AcrossTheWrap", {65535, 0}, Hex("0000 0000 FFFF 0000")},
                      BuildCase{"Repeated", {9, 9, 10}, Hex("0009 0001")},
                      BuildCase{"Empty", {}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(NackCompoundPacketTest, ItemsThatDoNotFitAreRefused) {
  std::vector<uint16_t> lost = {1, 30, 60};
  uint8_t out[8] = {};
  // Three items need 12 bytes; the first two are written before the third is refused.
  EXPECT_EQ(NackCompoundPacket::build(lost, out, sizeof(out)), -8);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), Hex("0001 0000 001E 0000"));
  EXPECT_EQ(NackCompoundPacket::build(lost, out, 3), -8);
  uint8_t untouched = 0xAA;
  EXPECT_EQ(NackCompoundPacket::make_packet(lost.cbegin(), lost.cend(), &untouched, 3), -8);
  EXPECT_EQ(untouched, 0xAA);
}

TEST(NackCompoundPacketTest, Parse) {
  // The 77 already there shows that parse() appends.
  std::vector<uint16_t> out = {77};
  auto one = Hex("000A 0003");
  ASSERT_TRUE(NackCompoundPacket::parse(one.data(), one.size(), out));
  EXPECT_EQ(out, (std::vector<uint16_t>{77, 10, 11, 12}));

  auto six = Hex("000A 0003 0001");
  // Six bytes are not whole 4-byte items: the list is refused without its first item being added.
  EXPECT_FALSE(NackCompoundPacket::parse(six.data(), six.size(), out));
  EXPECT_EQ(out.size(), 4u);

  EXPECT_TRUE(NackCompoundPacket::parse(nullptr, 0, out));
  EXPECT_EQ(out.size(), 4u);

  auto wrap = Hex("FFFF 0001");
  out.clear();
  ASSERT_TRUE(NackCompoundPacket::parse(wrap.data(), wrap.size(), out));
  EXPECT_EQ(out, (std::vector<uint16_t>{65535, 0}));

  auto full = Hex("1000 FFFF");
  std::vector<NackPacket> items;
  ASSERT_TRUE(NackCompoundPacket::parse_packet(full.data(), full.size(), items));
  ASSERT_EQ(items.size(), 1u);
  out.clear();
  items[0].get_sequences(out);
  // The base and all 16 mask bits: 0x1000 to 0x1010.
  ASSERT_EQ(out.size(), 17u);
  EXPECT_EQ(out.front(), 0x1000);
  EXPECT_EQ(out.back(), 0x1010);
}

TEST(NackPacketTest, BitHelpersAndCopy) {
  EXPECT_EQ(NackPacket::bitmask(0x0001, 15), 0x8001);
  EXPECT_EQ(NackPacket::get_bit_at(0x8001, 15), 1);
  EXPECT_EQ(NackPacket::get_bit_at(0x8001, 1), 0);
  NackPacket item;
  item.add_sequence_id(40);
  item.add_sequence_id(42);
  NackPacket copy(item);
  uint8_t out[4];
  copy.build(out);
  // 40 becomes the base (0x0028), and 42, two further on, sets bit 1.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), Hex("0028 0002"));
  NackPacket parsed(out);
  std::vector<uint16_t> seqs;
  parsed.get_sequences(seqs);
  EXPECT_EQ(seqs, (std::vector<uint16_t>{40, 42}));
}

}  // namespace
}  // namespace qvrtc
