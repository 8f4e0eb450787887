// Building blocks of the standard CAVLC macroblock layer that the legacy
// library carries beside its compact reader: coeff_token and total_zeros
// lookup tables built at create, residual block readers, coefficient-count
// prediction, standard intra 4x4 modes and predictors, P_Skip and temporal
// direct vectors. Picture decoding does not call them.
#ifndef QV_CODECS_H264LEGACY_LEGACY_CAVLC_H_
#define QV_CODECS_H264LEGACY_LEGACY_CAVLC_H_

#include <cstdint>

#include "legacy_decoder.h"

namespace h264legacy {

constexpr int kTokenEntries = 9216 / 4;
constexpr uint8_t kNnzUnavailable = 0x80;

// Table builders over caller buffers; negative when two code words claim
// one entry or the buffer is too small.
int ff_init_coefftoken_table(uint32_t* buffer, int entries);
int init_totzeros_loolup_tables(uint16_t* const tables[15]);

// First-level table of an nC class (0: 0..1, 1: 2..3, 2: 4..7, 3: 8..16).
const uint32_t* CoeffTokenTable(const Decoder* d, int nc);

// Element readers: 1, or 0 on a code outside the tables.
int H264dec_mb_read_coff_token_luma(BitReader* br, int* total, int* trailing, const uint32_t* table,
                                    const uint32_t* buffer);
int H264dec_mb_read_coff_token_luma_chroma(BitReader* br, int* total, int* trailing);
int readSyntaxElement_Level_VLC(BitReader* br, int* levels, int total, int trailing);
int readSyntaxElement_TotalZeros(const Decoder* d, BitReader* br, int total, int* zeros);
int H264dec_mb_read_total_zero_chroma(BitReader* br, int total, int* zeros);
int H264dec_mb_read_run_before(BitReader* br, int zeros_left, int* run);

// One residual block of at most max_coeff (16, 15 or 4) coefficients read
// from d->br into dst: 4x4 blocks through the zig-zag scan (field scan in
// field mode; AC blocks from position 1), chroma DC in raster order.
int readCoeff4x4_CAVLC(Decoder* d, int max_coeff, int nc, int16_t* dst, int* count);
// Intra16x16 DC (16 values in scan order of the DC matrix), chroma DC (four
// per plane), chroma AC (eight blocks; counts to the current count row).
int readLumaDCCoeff_CAVLC(Decoder* d, int16_t* dst);
int readChromaDCCoeff_CAVLC(Decoder* d, int16_t* cb, int16_t* cr);
int H264_readChromaACCoeffs_CAVLC(Decoder* d, int16_t* coef);

// nC of luma 4x4 block (r, c) and chroma block b of plane p (0 Cb, 1 Cr)
// of the current macroblock, from the count rows.
int luma_prednnz_inner(const Decoder* d, int r, int c);
int luma_prednnz_leftedge(const Decoder* d, int r);
int luma_prednnz_topedge(const Decoder* d, int c);
int luma_prednnz_topleft_corner(const Decoder* d);
int luma_prednnz(const Decoder* d, int r, int c);
int chroma_prednnz_inner(const Decoder* d, int p, int r, int c);
int chroma_prednnz_leftedge(const Decoder* d, int p, int r);
int chroma_prednnz_topedge(const Decoder* d, int p, int c);
int chroma_prednnz_topleft_corner(const Decoder* d, int p);
int chroma_prednnz(const Decoder* d, int p, int r, int c);
// Count slots of the current macroblock: luma 4r + c, Cb 16 + b, Cr 20 + b.
uint8_t* CurrentCounts(Decoder* d);

// prev_intra4x4_pred_mode_flag and rem_intra4x4_pred_mode: -1 for the
// predicted mode, else rem.
int H264_GetVLCSymbol_IntraMode(BitReader* br);
// The modes of an intra macroblock of the standard syntax (standard mode
// numbers in the intra-mode array), then intra_chroma_pred_mode.
int H264_JM90_SetIntra4x4PredMode(Decoder* d, int type);
int H264_JM90_SetIntra8x8PredMode(Decoder* d);
int H264_JM90_get_mb_type(Decoder* d, MbRecord* rec);

// P_Skip vector from the current set's motion.
void FindSkipModeMotionVector(const Decoder* d, int16_t mv[2]);
int H264_JM90_get_direct_mv(Decoder* d);
int H264_JM90_SetRefAndMotionVectors(Decoder* d, MbRecord* rec);

// Availability bits: 1 above, 2 left, 4 above-right, 8 above-left.
void H264_JM90_Intra4x4Prediction(uint8_t* dst, uint8_t* unused, int mode, ptrdiff_t stride,
                                  int avail);
void H264_JM90_Intra8x8Prediction(uint8_t* dst, uint8_t* scratch, int mode, ptrdiff_t stride,
                                  int avail);
void H264_JM90_recon_one_CopyMB(Decoder* d);

}  // namespace h264legacy

#endif  // QV_CODECS_H264LEGACY_LEGACY_CAVLC_H_
