// Constant tables of the CABAC decoder.
#ifndef QV_CODECS_H264DEC_CABAC_TABLES_H_
#define QV_CODECS_H264DEC_CABAC_TABLES_H_

#include <cstdint>

// Sizes and declares the constant H.264 CABAC tables; the context initialisation tables hold two
// signed bytes for each of 460 contexts, in three sets for PB.
constexpr int kCabacContexts = 460;

extern const int8_t kCabacInitI[kCabacContexts][2];
extern const int8_t kCabacInitPB[3][kCabacContexts][2];
extern const uint8_t kCabacRangeLps[64][4];
extern const uint8_t kCabacTransLps[64];
extern const uint8_t kCabacSig8x8Frame[63];
extern const uint8_t kCabacSig8x8Field[63];
extern const uint8_t kCabacLast8x8[63];

#endif  // QV_CODECS_H264DEC_CABAC_TABLES_H_
