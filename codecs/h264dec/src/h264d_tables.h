// Constant tables of the decoder: scans, dequantisation factors, chroma QP,
// cache positions and the macroblock type tables.
#ifndef QV_CODECS_H264DEC_H264D_TABLES_H_
#define QV_CODECS_H264DEC_H264D_TABLES_H_

#include <cstdint>

#include "h264d_types.h"

namespace h264d_tables {

// Entries are y * 4 + x. The frame scan steps right first (0, 1) and then runs along the
// diagonals.
constexpr uint8_t kZigzag4x4Raster[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
// The field scan favours the vertical direction: its second entry is 4, the sample below the
// first, not the one beside it.
constexpr uint8_t kField4x4Raster[16] = {0, 4, 1, 8, 12, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
constexpr uint8_t kZigzag8x8Raster[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
constexpr uint8_t kField8x8Raster[64] = {
    0,  8,  16, 1,  9,  24, 32, 17, 2,  25, 40, 48, 56, 33, 10, 3,  18, 41, 49, 57, 26, 11,
    4,  19, 34, 42, 50, 58, 27, 12, 5,  20, 35, 43, 51, 59, 28, 13, 6,  21, 36, 44, 52, 60,
    29, 14, 22, 37, 45, 53, 61, 30, 7,  15, 38, 46, 54, 62, 23, 31, 39, 47, 55, 63};

// A plain array cannot be returned from a constexpr function, so the scans are passed around
// wrapped in this struct.
template <int N, int S>
struct Scan {
  uint8_t v[S];
};

// Raster position (y * n + x) to column-major (x * n + y).
template <int N, int S>
constexpr Scan<N, S> Transposed(const uint8_t (&raster)[S]) {
  // The remainder is x and the quotient is y, so the two swap roles: with N = 4, raster 1 (x 1, y
  // 0) becomes 4, and raster 8 (x 0, y 2) becomes 2.
  Scan<N, S> s{};
  for (int i = 0; i < S; ++i) s.v[i] = static_cast<uint8_t>((raster[i] % N) * N + raster[i] / N);
  return s;
}

// CAVLC 8x8: part j of an 8x8 scan holds positions 4 * i + j.
template <int S>
constexpr Scan<8, 16> Interleaved(const Scan<8, S>& full, int j) {
  // j must be 0 to 3: part 1 takes entries 1, 5, 9 up to 61, and part 3 ends at entry 63, the last
  // of the 64.
  Scan<8, 16> s{};
  for (int i = 0; i < 16; ++i) s.v[i] = full.v[4 * i + j];
  return s;
}

// The row is qP % 6. The column is the position class chosen by H264D_Norm4x4: both indices even,
// both odd, or mixed.
constexpr int kNorm4x4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
constexpr int kNorm8x8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26},
                                {26, 23, 42, 24, 33, 31}, {28, 25, 45, 26, 35, 33},
                                {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

}  // namespace h264d_tables

// Swapping i and j gives the same factor, so the result holds for row-major and column-major
// positions alike.
constexpr int H264D_Norm4x4(int m, int i, int j) {
  using h264d_tables::kNorm4x4;
  if (i % 2 == 0 && j % 2 == 0) return kNorm4x4[m][0];
  if (i % 2 == 1 && j % 2 == 1) return kNorm4x4[m][1];
  return kNorm4x4[m][2];
}

// Classes depend on i and j only modulo 4 and are symmetric in both. The tests leave one case for
// the final return: one index odd and the other 2 modulo 4, as in (1, 2).
constexpr int H264D_Norm8x8(int m, int i, int j) {
  using h264d_tables::kNorm8x8;
  if (i % 4 == 0 && j % 4 == 0) return kNorm8x8[m][0];
  if (i % 2 == 1 && j % 2 == 1) return kNorm8x8[m][1];
  if (i % 4 == 2 && j % 4 == 2) return kNorm8x8[m][2];
  if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0)) return kNorm8x8[m][3];
  if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0)) return kNorm8x8[m][4];
  return kNorm8x8[m][5];
}

inline constexpr auto kZigzag4x4TScan = h264d_tables::Transposed<4>(h264d_tables::kZigzag4x4Raster);
inline constexpr auto kField4x4TScan = h264d_tables::Transposed<4>(h264d_tables::kField4x4Raster);
inline constexpr auto kZigzag8x8TScan = h264d_tables::Transposed<8>(h264d_tables::kZigzag8x8Raster);
inline constexpr auto kField8x8TScan = h264d_tables::Transposed<8>(h264d_tables::kField8x8Raster);
// These point into the scan objects above, which have static storage, so the pointers stay valid
// for the whole program.
inline constexpr const uint8_t* kZigzag4x4T = kZigzag4x4TScan.v;
inline constexpr const uint8_t* kField4x4T = kField4x4TScan.v;
inline constexpr const uint8_t* kZigzag8x8T = kZigzag8x8TScan.v;
inline constexpr const uint8_t* kField8x8T = kField8x8TScan.v;

// CAVLC 8x8 parts, [frame/field][part].
inline constexpr h264d_tables::Scan<8, 16> kCavlc8x8T[2][4] = {
    {h264d_tables::Interleaved(kZigzag8x8TScan, 0), h264d_tables::Interleaved(kZigzag8x8TScan, 1),
     h264d_tables::Interleaved(kZigzag8x8TScan, 2), h264d_tables::Interleaved(kZigzag8x8TScan, 3)},
    {h264d_tables::Interleaved(kField8x8TScan, 0), h264d_tables::Interleaved(kField8x8TScan, 1),
     h264d_tables::Interleaved(kField8x8TScan, 2), h264d_tables::Interleaved(kField8x8TScan, 3)}};

struct H264D_Dequant4x4Table {
  int16_t v[52][8];
};
struct H264D_Dequant8x8Table {
  int16_t v[52][32];
};

constexpr H264D_Dequant4x4Table MakeDequant4x4() {
  H264D_Dequant4x4Table t{};
  for (int q = 0; q < 52; ++q)
    for (int k = 0; k < 8; ++k)
      t.v[q][k] = static_cast<int16_t>(H264D_Norm4x4(q % 6, k / 4, k % 4) << (q / 6));
  return t;
}
constexpr H264D_Dequant8x8Table MakeDequant8x8() {
  H264D_Dequant8x8Table t{};
  for (int q = 0; q < 52; ++q)
    for (int k = 0; k < 32; ++k)
      t.v[q][k] = static_cast<int16_t>(H264D_Norm8x8(q % 6, k / 8, k % 8) << (q / 6));
  return t;
}

// Row qP entry k serves coefficient positions k and k + 8 (k + 32 for 8x8).
inline constexpr H264D_Dequant4x4Table H264D_DEQUANT4x4_SHIFT_TBL = MakeDequant4x4();
inline constexpr H264D_Dequant8x8Table H264D_DEQUANT8x8_SHIFT_TBL = MakeDequant8x8();

#endif  // QV_CODECS_H264DEC_H264D_TABLES_H_
