/*
 * Rebuilds a coefficient block from its (level, run) pairs: walks them from the last decoded to
 * the first, turns each scan position into a raster position through one of four scan tables, and
 * scales the level by a factor chosen by QP and position. The tables are constant and a call keeps
 * no state, so the block depends on the arguments alone.
 */
#include "svac_residual.h"

#include <string.h>

#include <algorithm>

namespace svac {

namespace {

constexpr uint8_t kZigZag8[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                  35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                  58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// Maps scan position to raster index, like the other scans. It runs down the columns sooner than
// the zigzag: the second and third entries, 8 and 16, are rows 1 and 2 of column 0.
constexpr uint8_t kField8[64] = {0,  8,  16, 1,  24, 32, 9,  17, 40, 48, 25, 2,  10, 56, 33, 18,
                                 3,  41, 49, 26, 11, 19, 4,  57, 34, 12, 42, 27, 20, 50, 35, 28,
                                 5,  13, 58, 43, 36, 21, 6,  29, 51, 44, 14, 22, 37, 59, 52, 30,
                                 45, 60, 38, 53, 46, 61, 54, 7,  62, 15, 23, 31, 39, 47, 55, 63};
constexpr uint8_t kZigZag4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
constexpr uint8_t kField4[16] = {0, 4, 1, 8, 12, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};

// Dequantisation factors by QP mod 7 and 4 x (column mod 4) + (row mod 4).
constexpr uint8_t kD8[7][16] = {{32, 30, 33, 30, 30, 28, 31, 28, 33, 31, 35, 31, 30, 28, 31, 28},
                                {36, 33, 37, 33, 33, 31, 35, 31, 37, 35, 39, 35, 33, 31, 35, 31},
                                {40, 37, 42, 37, 37, 35, 39, 35, 42, 39, 44, 39, 37, 35, 39, 35},
                                {44, 41, 46, 41, 41, 39, 43, 39, 46, 43, 48, 43, 41, 39, 43, 39},
                                {52, 49, 54, 49, 49, 46, 51, 46, 54, 51, 57, 51, 49, 46, 51, 46},
                                {56, 52, 58, 52, 52, 49, 55, 49, 58, 55, 61, 55, 52, 49, 55, 49},
                                {60, 56, 63, 56, 56, 53, 59, 53, 63, 59, 66, 59, 56, 53, 59, 53}};
constexpr uint8_t kD4[7][16] = {{16, 16, 16, 16, 16, 17, 16, 17, 16, 16, 16, 16, 16, 17, 16, 17},
                                {18, 18, 18, 18, 18, 19, 18, 19, 18, 18, 18, 18, 18, 19, 18, 19},
                                {20, 21, 20, 21, 21, 22, 21, 22, 20, 21, 20, 21, 21, 22, 21, 22},
                                {22, 23, 22, 23, 23, 24, 23, 24, 22, 23, 22, 23, 23, 24, 23, 24},
                                {26, 27, 26, 27, 27, 28, 27, 28, 26, 27, 26, 27, 27, 28, 27, 28},
                                {28, 29, 28, 29, 29, 30, 29, 30, 28, 29, 28, 29, 29, 30, 29, 30},
                                {30, 31, 30, 31, 31, 33, 31, 33, 30, 31, 30, 31, 31, 33, 31, 33}};

}  // namespace

bool PlaceCoefficients(const LevelRun* pairs, int count, bool four_by_four, bool field, int qp,
                       int32_t* block) {
  const int size = four_by_four ? 16 : 64;
  const int side = four_by_four ? 4 : 8;
  memset(block, 0, size_t(size) * sizeof(int32_t));
  // Must precede the table lookups, since a negative qp % 7 would index before the tables.
  if (qp < 0 || qp > 63) return false;
  const uint8_t* scan = four_by_four ? (field ? kField4 : kZigZag4) : (field ? kField8 : kZigZag8);
  const uint8_t* d = four_by_four ? kD4[qp % 7] : kD8[qp % 7];
  const int shift = qp / 7;
  int64_t pos = -1;
  for (int i = count - 1; i >= 0; --i) {
    // Runs 0, 1, 2 in decoding order are taken as 2, 1, 0 and land on positions 2, 4 and 5. The
    // 64-bit sum keeps a huge run from wrapping past the range test.
    pos += int64_t{pairs[i].run} + 1;
    if (pairs[i].run < 0 || pos >= size) {
      // Drops the pairs already placed, so a failed block leaves no partial residual.
      memset(block, 0, size_t(size) * sizeof(int32_t));
      return false;
    }
    const int raster = scan[pos];
    const int row = raster / side, column = raster % side;
    // Level 7 at position 2 of the 8x8 zigzag has raster 8, row 1, column 0; at qp 14 the factor
    // is 30 and the shift 2, giving 840.
    const int64_t v = (int64_t{pairs[i].level} * d[4 * (column % 4) + (row % 4)]) << shift;
    block[raster] = int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  }
  return true;
}

}  // namespace svac
