// Constant tables of the H.264 standard used by the encoder (quantisation,
// deblocking, scans, CAVLC codes, CABAC contexts and states) and the
// encoder's own cost tables.
#ifndef QV_CODECS_H264ENC_ENC_TABLES_H_
#define QV_CODECS_H264ENC_ENC_TABLES_H_

#include <cstdint>

namespace h264enc {

// 4x4 blocks are kept in raster order (index = row * 4 + column).
extern const int32_t kQuantCoef[6][16];
extern const int32_t kDequantCoef[6][16];
extern const uint8_t kFrameScan[16];  // zig-zag, raster positions
extern const uint8_t kFieldScan[16];
// Coding order of the 4x4 luma blocks -> raster block index (x + 4y), and back.
extern const uint8_t kBlockRaster[16];
extern const uint8_t kBlockCoding[16];
extern const uint8_t kChromaQp[52];

extern const uint8_t kAlpha[52];
extern const uint8_t kBeta[52];
extern const uint8_t kTc0[52][3];  // bS 1..3

// Mode-decision side costs.
extern const uint16_t kQp2Quant1[40];  // lambda by quantiser index q = QP - 12
extern const uint8_t kIPredCost[256];  // length of ue(k - 1)

// CAVLC: coeff_token by nC class 0..3 ([total][trailing ones] as code, length).
extern const uint8_t kCoeffTokenLen[4][17][4];
extern const uint8_t kCoeffTokenCode[4][17][4];
extern const uint8_t kChromaDcTokenLen[5][4];
extern const uint8_t kChromaDcTokenCode[5][4];
extern const uint8_t kTotalZerosLen[15][16];
extern const uint8_t kTotalZerosCode[15][16];
extern const uint8_t kChromaDcTotalZerosLen[3][4];
extern const uint8_t kChromaDcTotalZerosCode[3][4];
extern const uint8_t kRunLen[7][15];
extern const uint8_t kRunCode[7][15];
// coded_block_pattern me(v): codeNum -> pattern.
extern const uint8_t kIntraCbpOfCode[48];
extern const uint8_t kInterCbpOfCode[48];

// CABAC.
constexpr int kCabacContexts = 399;  // no 8x8-transform contexts are used
extern const int8_t kCabacInitI[kCabacContexts][2];
extern const int8_t kCabacInitP0[kCabacContexts][2];  // cabac_init_idc 0
extern const uint8_t kCabacRangeLps[64][4];
extern const uint8_t kCabacNextLps[64];

}  // namespace h264enc

#endif  // QV_CODECS_H264ENC_ENC_TABLES_H_
