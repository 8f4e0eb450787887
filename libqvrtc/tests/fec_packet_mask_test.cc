// Packet masks: the fixed tables, the interleaving rule, unequal protection.
#include <stdint.h>

#include <vector>

#include "gtest/gtest.h"
#include "libqvrtc/src/fec_private_tables.h"
#include "libqvrtc/src/forward_error_correction_internal.h"

namespace qvrtc::internal {
namespace {

using Rows = std::vector<uint8_t>;

Rows ToRows(ArrayView<const uint8_t> view) { return Rows(view.begin(), view.end()); }

// 16-bit table words as bytes.
Rows Words(std::initializer_list<uint16_t> words) {
  Rows rows;
  for (uint16_t w : words) {
    rows.push_back(static_cast<uint8_t>(w >> 8));
    rows.push_back(static_cast<uint8_t>(w));
  }
  return rows;
}

bool Bit(const uint8_t* row, size_t j) { return row[j / 8] & (0x80 >> (j % 8)); }

// XOR recovery as the receiver does it: any row missing exactly one packet
// rebuilds it, and that may complete another row.
uint32_t Recover(const Rows& mask, size_t row_bytes, size_t k, uint32_t lost) {
  bool progress = true;
  while (progress && lost) {
    progress = false;
    for (size_t r = 0; r < k; ++r) {
      uint32_t missing = 0;
      for (size_t j = 0; j < 32; ++j)
        if ((lost >> j & 1) && Bit(&mask[r * row_bytes], j)) missing |= 1u << j;
      if (missing && !(missing & (missing - 1))) {
        lost &= ~missing;
        progress = true;
      }
    }
  }
  return lost;
}

TEST(FecPacketMaskTest, TablesHaveTheDocumentedLayout) {
  for (const uint8_t* table :
       {fec_private_tables::kPacketMaskRandomTbl, fec_private_tables::kPacketMaskBurstyTbl}) {
    ASSERT_EQ(table[0], 12);
    size_t offset = 1;
    for (size_t m = 1; m <= 12; ++m) {
      ASSERT_EQ(table[offset], m) << "count byte of m = " << m;
      offset += 1 + m * (m + 1);
    }
    EXPECT_EQ(offset, fec_private_tables::kPacketMaskTableSize);
  }
}

// Both tables: no row empty, every packet covered, nothing beyond the group.
TEST(FecPacketMaskTest, EveryTableEntryCoversItsGroupExactly) {
  for (FecMaskType type : {kFecMaskRandom, kFecMaskBursty}) {
    for (size_t m = 1; m <= 12; ++m) {
      PacketMaskTable table(type, m);
      for (size_t k = 1; k <= m; ++k) {
        SCOPED_TRACE(testing::Message() << "type " << type << " m " << m << " k " << k);
        const Rows mask = ToRows(table.LookUp(m, k));
        ASSERT_EQ(mask.size(), 2 * k);
        uint16_t covered = 0;
        for (size_t r = 0; r < k; ++r) {
          const uint16_t row = static_cast<uint16_t>(mask[2 * r] << 8 | mask[2 * r + 1]);
          EXPECT_NE(row, 0);
          EXPECT_EQ(row & (0xFFFFu >> m), 0) << "bit at or beyond m";
          covered |= row;
        }
        EXPECT_EQ(covered, static_cast<uint16_t>(0xFFFF0000u >> m));
      }
    }
  }
}

TEST(FecPacketMaskTest, TellingRows) {
  struct Case {
    FecMaskType type;
    size_t m, k;
    Rows rows;
  };
  const Case cases[] = {
      {kFecMaskRandom, 1, 1, Words({0x8000})},
      {kFecMaskBursty, 1, 1, Words({0x8000})},
      {kFecMaskRandom, 4, 1, Words({0xf000})},
      {kFecMaskBursty, 12, 1, Words({0xfff0})},
      {kFecMaskRandom, 2, 2, Words({0xc000, 0x8000})},
      {kFecMaskBursty, 2, 2, Words({0x8000, 0xc000})},
      {kFecMaskRandom, 3, 2, Words({0xc000, 0xa000})},
      {kFecMaskBursty, 3, 2, Words({0xc000, 0xa000})},
      {kFecMaskRandom, 3, 3, Words({0xc000, 0xa000, 0x6000})},
      {kFecMaskBursty, 3, 3, Words({0x8000, 0xc000, 0x6000})},
      {kFecMaskRandom, 4, 2, Words({0xc000, 0xb000})},
      {kFecMaskBursty, 4, 2, Words({0xa000, 0xd000})},
      {kFecMaskRandom, 4, 3, Words({0xc000, 0xb000, 0x6000})},
      {kFecMaskBursty, 4, 3, Words({0xc000, 0x6000, 0x9000})},
      {kFecMaskRandom, 4, 4, Words({0xc000, 0xa000, 0x3000, 0x5000})},
      {kFecMaskBursty, 4, 4, Words({0x8000, 0xc000, 0x6000, 0x3000})},
      {kFecMaskRandom, 5, 5, Words({0xc000, 0x3000, 0x1800, 0xa000, 0x4800})},
      {kFecMaskBursty, 5, 5, Words({0x8000, 0xc000, 0x6000, 0x3000, 0x1800})},
      {kFecMaskRandom, 12, 12,
       Words({0x1060, 0x0230, 0x4050, 0x2180, 0x8110, 0x1480, 0x9800, 0x0890, 0x6200, 0x2420,
              0x8a00, 0x8440})},
      {kFecMaskBursty, 12, 12,
       Words({0x8000, 0xc000, 0x6000, 0x3000, 0x1800, 0x0c00, 0x0600, 0x0300, 0x0180, 0x00c0,
              0x0060, 0x0030})},
  };
  for (const Case& c : cases) {
    PacketMaskTable table(c.type, c.m);
    EXPECT_EQ(ToRows(table.LookUp(c.m, c.k)), c.rows)
        << "type " << c.type << " m " << c.m << " k " << c.k;
  }
}

// Square burst masks: row 0 covers packet 0, row r packets r - 1 and r, so
// any run of losses unwinds from its start.
TEST(FecPacketMaskTest, SquareBurstMasksAreStaircases) {
  for (size_t m = 1; m <= 12; ++m) {
    PacketMaskTable table(kFecMaskBursty, m);
    const Rows mask = ToRows(table.LookUp(m, m));
    for (size_t r = 0; r < m; ++r) {
      for (size_t j = 0; j < 16; ++j) {
        const bool expected = j == r || (r > 0 && j == r - 1);
        EXPECT_EQ(Bit(&mask[2 * r], j), expected) << "m " << m << " row " << r << " bit " << j;
      }
    }
  }
}

// What the masks are for: with every FEC packet received, a single loss
// always comes back, and the burst masks bring back any run of up to k
// consecutive losses.
TEST(FecPacketMaskTest, MasksRepairTheLossesTheyAreMeantFor) {
  for (size_t m = 1; m <= 12; ++m) {
    for (size_t k = 1; k <= m; ++k) {
      for (FecMaskType type : {kFecMaskRandom, kFecMaskBursty}) {
        PacketMaskTable table(type, m);
        const Rows mask = ToRows(table.LookUp(m, k));
        for (size_t j = 0; j < m; ++j)
          EXPECT_EQ(Recover(mask, 2, k, 1u << j), 0u) << "m " << m << " k " << k << " lost " << j;
      }
      PacketMaskTable table(kFecMaskBursty, m);
      const Rows mask = ToRows(table.LookUp(m, k));
      for (size_t run = 2; run <= k; ++run) {
        for (size_t start = 0; start + run <= m; ++start) {
          const uint32_t lost = ((1u << run) - 1) << start;
          EXPECT_EQ(Recover(mask, 2, k, lost), 0u)
              << "burst table m " << m << " k " << k << " run " << run << " at " << start;
        }
      }
    }
  }
}

TEST(FecPacketMaskTest, LargeGroupsInterleave) {
  PacketMaskTable table(kFecMaskRandom, 13);
  EXPECT_EQ(ToRows(table.LookUp(13, 2)), Rows({0xaa, 0xa8, 0x55, 0x50}));

  const Rows mask = ToRows(table.LookUp(20, 3));
  ASSERT_EQ(mask.size(), 3u * 6);
  for (size_t j = 0; j < 48; ++j)
    for (size_t r = 0; r < 3; ++r)
      EXPECT_EQ(Bit(&mask[6 * r], j), j < 20 && j % 3 == r) << "packet " << j << " row " << r;
  // Packet 19: row 1, bit 4 of byte 2.
  EXPECT_EQ(mask[6 * 1 + 2] & 0x10, 0x10);

  const Rows full = ToRows(table.LookUp(48, 48));
  for (size_t r = 0; r < 48; ++r)
    for (size_t j = 0; j < 48; ++j) EXPECT_EQ(Bit(&full[6 * r], j), j == r);
}

TEST(FecPacketMaskTest, BurstTableServesUpToTwelvePackets) {
  PacketMaskTable at_twelve(kFecMaskBursty, 12);
  EXPECT_EQ(ToRows(at_twelve.LookUp(12, 12))[0], 0x80);  // staircase, not random
  PacketMaskTable at_thirteen(kFecMaskBursty, 13);
  EXPECT_EQ(ToRows(at_thirteen.LookUp(13, 2)), Rows({0xaa, 0xa8, 0x55, 0x50}));
}

TEST(FecPacketMaskTest, PacketMaskSize) {
  EXPECT_EQ(PacketMaskSize(1), 2u);
  EXPECT_EQ(PacketMaskSize(16), 2u);
  EXPECT_EQ(PacketMaskSize(17), 6u);
  EXPECT_EQ(PacketMaskSize(48), 6u);
}

TEST(FecPacketMaskTest, UnequalProtection) {
  struct Case {
    size_t m, k, important;
    Rows rows;
  };
  const Case cases[] = {
      // One FEC packet always ends up covering the whole group.
      {6, 1, 3, {0xfc, 0x00}},
      {4, 1, 1, {0xf0, 0x00}},
      {3, 1, 2, {0xe0, 0x00}},
      // Half of the FEC packets (rounded down) for the important packets.
      {6, 2, 3, {0xe0, 0x00, 0xfc, 0x00}},
  };
  for (const Case& c : cases) {
    PacketMaskTable table(kFecMaskRandom, c.m);
    Rows out(c.k * PacketMaskSize(c.m), 0);
    GeneratePacketMasks(c.m, c.k, c.important, true, &table, out.data());
    EXPECT_EQ(out, c.rows) << "m " << c.m << " k " << c.k << " important " << c.important;
  }

  // 2-byte important masks inside 6-byte rows fill their start only.
  PacketMaskTable table(kFecMaskRandom, 20);
  Rows out(4 * 6, 0);
  GeneratePacketMasks(20, 4, 3, true, &table, out.data());
  EXPECT_EQ(Rows(out.begin(), out.begin() + 12), Rows({0xc0, 0, 0, 0, 0, 0, 0xa0, 0, 0, 0, 0, 0}));
  for (size_t j = 0; j < 20; ++j) {
    bool covered = false;
    for (size_t r = 2; r < 4; ++r) covered |= Bit(&out[6 * r], j);
    EXPECT_TRUE(covered) << j;
  }

  // Without important packets it is the plain lookup.
  Rows plain(2 * 2, 0);
  PacketMaskTable small(kFecMaskRandom, 4);
  GeneratePacketMasks(4, 2, 0, true, &small, plain.data());
  EXPECT_EQ(plain, Words({0xc000, 0xb000}));
}

TEST(FecPacketMaskTest, ColumnOperations) {
  // Columns enter at the right of the byte and move left.
  uint8_t old_mask[2] = {0xa0, 0x00};  // columns 1 0 1
  uint8_t new_mask[2] = {0, 0};
  CopyColumn(new_mask, 2, old_mask, 2, 1, 0, 0);
  CopyColumn(new_mask, 2, old_mask, 2, 1, 1, 1);
  InsertZeroColumns(2, new_mask, 2, 1, 2);
  CopyColumn(new_mask, 2, old_mask, 2, 1, 4, 2);
  // Columns 1 0 0 0 1 so far, the cursor at bit 0: left-align by 7 - 5.
  EXPECT_EQ(static_cast<uint8_t>(new_mask[0] << 2), 0x88);
}

}  // namespace
}  // namespace qvrtc::internal
