// Constant tables of the legacy decoder: scans, intra-mode ranks, run/level
// symbols, dequantisation, chroma QP, deblocking and the code lists of the
// standard residual syntax.
#ifndef QV_CODECS_H264LEGACY_LEGACY_TABLES_H_
#define QV_CODECS_H264LEGACY_LEGACY_TABLES_H_

#include <cstdint>

namespace h264legacy {

// Scans in the column-major convention (4x + y, 8u + v).
extern const uint8_t H264_SNGL_SCAN[16];
extern const uint8_t H264_DBL_SCAN[16];
extern const uint8_t H264_FIELD_SCAN[16];
extern const uint8_t SNGL4_SCAN8x8[64];
extern const uint8_t DOUBLE4_SCAN8x8[64];

// Intra 4x4 mode ranks: a code gives the two blocks of a pair their ranks,
// a rank gives a mode from the modes above and to the left (-1 outside).
extern const uint8_t H264_IPRED_ORDER[36][2];
extern const int8_t H264_PRED_IPRED[7][7][6];

// Run/level symbols: (level, run) of the short code words by k - 1 and
// info / 2, and the level bases of the long ones by run.
struct LevelRun {
  uint8_t level;
  uint8_t run;
};
extern const LevelRun H264_NTAB1[4][8];
extern const LevelRun H264_NTAB2[4][8];
extern const LevelRun H264_NTAB3[2][2];
extern const uint8_t H264_LEVRUN1[16];
extern const uint8_t H264_LEVRUN2[8];
extern const uint8_t H264_LEVRUN3[4];

// coded_block_pattern by me(v) code number, intra and inter columns.
extern const uint8_t H264_CBP_INTRA[48];
extern const uint8_t H264_CBP_INTER[48];

// Dequantisation entries: 4x4 (s0, s1, s0, s1, s1, s2, s1, s2) with even
// columns first; 8x8 rows 0 and 4, odd rows, rows 2 and 6, eight columns
// each. The standard 8x8 table holds q = 12..51.
struct Dequant4x4Table {
  int16_t q[52][8];
};
struct Dequant8x8Table {
  int16_t q[52][24];
};
extern const Dequant4x4Table H264_DEQUANT_STD4x4;
extern const Dequant8x8Table H264_DEQUANT_STD8x8;
extern const Dequant4x4Table H264_DEQUANT_COMPACT4x4;  // q = 0..47
extern const int16_t H264_DEQUANT_ONES[8];

extern const uint8_t H264_QP_SCALE_CR_JM90[52];
extern const uint8_t H264_QP_SCALE_CR_JM20[40];

// Deblocking: compact tables for QP 0..39, standard ones for 0..51; clip
// values by strength 0..4.
extern const uint8_t H264_ALPHA_TABLE[40];
extern const uint8_t H264_BETA_TABLE[40];
struct ClipTable {
  uint8_t q[40][5];
};
extern const ClipTable H264_CLIP_TAB;
extern const uint8_t H264_ALPHA_TABLE_JM61E[52];
extern const uint8_t H264_BETA_TABLE_JM61E[52];
extern const uint8_t H264_CLIP_TAB_JM61E[52][5];

// 4x4 block numbers (raster order 4r + c) along each macroblock edge: the
// current block, then the neighbour's across the edge, for segment i.
extern const uint8_t H264_BLK_NUM[2][4][2];

// Code words of the standard residual syntax as bit strings: coeff_token by
// nC class (0..1, 2..3, 4..7), TotalCoeff and TrailingOnes; chroma DC
// coeff_token; total_zeros by TotalCoeff; chroma DC total_zeros; run_before
// by zerosLeft.
extern const char* const coeff_token_code[3][17][4];
extern const char* const coeff_token_code_chroma_dc[5][4];
extern const char* const totalzeros_code[15][16];
extern const char* const totalzeros_code_chroma_dc[3][4];
extern const char* const run_before_code[6][7];
// Index width of each total_zeros lookup table (TotalCoeff 1..15).
extern const uint8_t totalzeros_maxlen[15];

}  // namespace h264legacy

#endif  // QV_CODECS_H264LEGACY_LEGACY_TABLES_H_
