// The legacy decoder's context and the entry points its parts share. The
// context sits at the start of the caller's block; every buffer follows it.
#ifndef QV_CODECS_H264LEGACY_LEGACY_DECODER_H_
#define QV_CODECS_H264LEGACY_LEGACY_DECODER_H_

#include <cstddef>
#include <cstdint>

#include "h264_legacy_decoder.h"
#include "legacy_bitreader.h"

namespace h264legacy {

// Borders of the reference planes. Vectors are clamped to 32 samples
// outside the picture, and the six-tap filter reaches two more (three to
// the right): 36 keeps every read inside the plane.
constexpr int kLumaPad = 36;
constexpr int kChromaPad = kLumaPad / 2;
// The saved reference image keeps the 32-sample border of the format.
constexpr int kSavedPad = 32;

constexpr int kContextBytes = 1024;
constexpr int kSlack = 1024;

enum PictureType : int32_t { kPicP = 0, kPicB = 1, kPicI = 2 };
enum Syntax : int32_t { kCompact = 20, kStandard = 90 };

// Macroblock types of the record.
enum : uint16_t { kMbSkipOrDirect = 0, kMbInter = 1, kMbIntra4x4 = 9, kMbIntra16x16 = 10 };

struct MbRecord {
  uint16_t type;
  uint16_t mask;  // bit 4r + c: luma 4x4 block with coefficients
};

// Two slots of padded pictures (slot 1 the newest reference), with the
// motion of the newest P picture and the de-noise state.
struct RefSet {
  uint8_t* slot[2][3];   // picture origin inside the border: Y, Cb, Cr
  int16_t* colocated;    // x, y per macroblock, quarter samples
  uint8_t* motion_flag;  // per macroblock: 0xFF intra or not yet coded, 0 inter
  uint8_t* past;         // de-noise: W x H luma of the last output picture
  uint16_t* noise_map;   // (W/4 + 2) x (H/4 + 2) cells
};

struct Decoder;

// Kernel signatures.
using DeblockFn = void (*)(Decoder* d);
using LumaInterpFn = void (*)(uint8_t* dst, const uint8_t* ref, int vx, int vy,
                              ptrdiff_t ref_stride, ptrdiff_t dst_stride);
using MbReaderFn = int (*)(Decoder* d, int16_t* coef);
using Intra4x4Fn = void (*)(uint8_t* dst, uint8_t* unused, int mode, ptrdiff_t stride, int avail);
using Intra8x8Fn = void (*)(uint8_t* dst, uint8_t* scratch, int mode, ptrdiff_t stride, int avail);
using CopyMbFn = void (*)(Decoder* d);
using IdctFn = void (*)(uint8_t* dst, uint8_t* unused, int16_t* coef, const int16_t* table,
                        ptrdiff_t stride);
using NoiseReducerFn = void (*)(uint8_t* cur, const uint8_t* past, ptrdiff_t stride,
                                uint16_t* map_cell, ptrdiff_t map_stride,
                                const uint16_t thresholds[3]);
using DeblockMbFn = void (*)(uint8_t* luma, uint8_t* cb, uint8_t* cr, const uint32_t* strengths,
                             ptrdiff_t stride, int alpha, int beta, const uint8_t* clip,
                             int chroma_alpha, int chroma_beta, const uint8_t* chroma_clip);
using ChromaInterpFn = void (*)(int cx, int cy, ptrdiff_t plane_stride, ptrdiff_t dst_stride,
                                uint8_t* dst, int vx, int vy, const uint8_t* plane);
using AverageFn = void (*)(uint8_t* dst, ptrdiff_t dst_stride, const uint8_t* a, const uint8_t* b);
using LinearFieldFn = void (*)(const uint8_t* src, uint8_t* dst, int row_bytes, int rows);

// Per-picture entries first, then the ones installed at create.
struct Kernels {
  DeblockFn deblock;
  LumaInterpFn luma_interp;
  MbReaderFn read_macroblock;
  Intra4x4Fn intra4x4;
  Intra8x8Fn intra8x8;
  CopyMbFn copy_mb;
  IdctFn luma_idct;
  IdctFn luma_idct_inter8x8;
  IdctFn luma_idct8x8;
  IdctFn chroma_idct;
  NoiseReducerFn noise_reducer;
  DeblockFn deblock_frame_compact;
  DeblockMbFn deblock_mb;
  LumaInterpFn luma_2tap;
  LumaInterpFn luma_6tap;
  LumaInterpFn luma_bicubic;
  ChromaInterpFn chroma_interp;
  AverageFn luma_average;
  AverageFn chroma_average;
  LinearFieldFn linear_field;
};

struct Decoder {
  // Picture state.
  int32_t qp;
  int32_t pic_type;
  int32_t frame_type;  // of the frame header
  uint32_t flags;
  int32_t deblock_mode;
  int8_t reserved0, reserved1;
  int32_t std_deblock;  // standard tables in the macroblock filter
  int32_t syntax;
  int32_t slice_header;  // a standard slice header opens each picture

  // Sizes: W aligned to 16, H aligned to 16 and halved in field mode.
  int32_t W, H;
  int32_t width, height;
  int32_t mb_cols, mb_rows;

  // Macroblock being decoded.
  int32_t mb_row, mb_col;
  int32_t pix_x, pix_y;
  int32_t cbp;
  int32_t direction;  // 0 forward, 1 backward, 2 bi, -1 intra
  int32_t i16_mode;
  int32_t chroma_mode;
  int32_t skip_run;
  int32_t nnz_offset;

  // Fields.
  int32_t field_mode;
  int32_t field_index;
  int32_t single_field;
  int32_t display_option;
  int32_t replaced_field;  // second I field predicting from the first

  // References.
  int32_t ref_distance;
  int32_t b_counter;
  int32_t frame_num;
  int32_t last_ref_frame_num;
  int32_t direct_scale;
  int32_t chroma_offset;  // added to vertical chroma vectors of P pictures
  int32_t keep_flag;
  int32_t refresh_stage;

  // Options.
  int32_t bdeblock;
  int32_t deflash;
  int32_t detect_watermark;
  int32_t b_decode_num;

  uint8_t* watermark;
  int32_t watermark_size;
  int32_t watermark_pos;

  BitReader br;

  // Buffers.
  uint8_t* nnz_row[2];  // current and previous coefficient-count rows
  MbRecord* mb;
  int8_t* intra_modes;
  uint8_t* fwd_ref;
  uint8_t* bwd_ref;
  int16_t* direct_fwd;
  int16_t* direct_bwd;
  int16_t* b_fwd;
  int16_t* b_bwd;
  uint16_t* total_zeros[15];
  uint32_t* coeff_token;

  uint8_t* cur[3];  // the picture (or field) being written
  RefSet sets[2];
  RefSet* set;
  uint8_t* internal[3];
  int32_t pic_types[4];

  const int16_t* dq_luma;
  const int16_t* dq_chroma;

  Kernels k;

  alignas(16) uint8_t scratch8x8[64];
};
static_assert(sizeof(Decoder) + 63 <= kContextBytes, "the context fits its 1024 bytes");

// Memory layout (legacy_api.cc).
int32_t LayoutBuffers(Decoder* d, uint8_t* base, int64_t limit, int64_t* end);

// Picture decoding (legacy_picture.cc).
int H264_DecodeOneFrame(Decoder* d, const uint8_t* frame, uint32_t available,
                        const H264_PICTURE* slot);
void H264_init_functions(Decoder* d);
void InstallKernels(Decoder* d);
void PadPlane(uint8_t* origin, ptrdiff_t stride, int width, int height, int pad);

// Slice header (legacy_slice.cc).
int H264DEC_slice_header(Decoder* d);
int H264_JM90_SliceHeader(Decoder* d);

// Macroblock layer (legacy_macroblock.cc).
int H264_JM20_read_one_macroblock(Decoder* d, int16_t* coef);
bool H264_JM20_set_mb_type(Decoder* d, MbRecord* rec);
void H264_readMotionInfoFromNAL(Decoder* d);
int H264_SetMotionVectorPredictor(const uint8_t* ref, const int16_t* mv, int col, int row,
                                  int mb_cols, int16_t* out);

// Intra and residual (legacy_intra.cc).
int init_dequant_coeff(Decoder* d);
void H264_recon_intra_macroblock(Decoder* d, int16_t* coef);
void H264_JM20_Intra4x4Prediction(uint8_t* dst, uint8_t* unused, int mode, ptrdiff_t stride,
                                  int avail);
void H264_JM20_Intra8x8Prediction(uint8_t* dst, uint8_t* scratch, int mode, ptrdiff_t stride,
                                  int avail);
void H264_Intra16x16Prediction(uint8_t* dst, int mode, ptrdiff_t stride, int avail);
void H264_chroma_intra_prediction(uint8_t* dst, uint8_t* unused, ptrdiff_t stride, int mode,
                                  int avail);
void H264_luma_idct_C(uint8_t* dst, uint8_t* unused, int16_t* coef, const int16_t* table,
                      ptrdiff_t stride);
void H264_luma_idct_inter8x8_C(uint8_t* dst, uint8_t* unused, int16_t* coef, const int16_t* table,
                               ptrdiff_t stride);
void H264_luma_idct8x8_C(uint8_t* dst, uint8_t* unused, int16_t* coef, const int16_t* table,
                         ptrdiff_t stride);
void H264_chroma_idct_C(uint8_t* dst, uint8_t* unused, int16_t* coef, const int16_t* table,
                        ptrdiff_t stride);

// Motion compensation (legacy_inter.cc).
void H264_luma_prediction_2tap_C(uint8_t* dst, const uint8_t* ref, int vx, int vy,
                                 ptrdiff_t ref_stride, ptrdiff_t dst_stride);
void H264_luma_prediction_6tap_C(uint8_t* dst, const uint8_t* ref, int vx, int vy,
                                 ptrdiff_t ref_stride, ptrdiff_t dst_stride);
void H264_luma_prediction_bicubic_C(uint8_t* dst, const uint8_t* ref, int vx, int vy,
                                    ptrdiff_t ref_stride, ptrdiff_t dst_stride);
void H264_chroma_prediction_C(int cx, int cy, ptrdiff_t plane_stride, ptrdiff_t dst_stride,
                              uint8_t* dst, int vx, int vy, const uint8_t* plane);
void H264_luma_mb_average_C(uint8_t* dst, ptrdiff_t dst_stride, const uint8_t* a, const uint8_t* b);
void H264_chroma_mb_average_C(uint8_t* dst, ptrdiff_t dst_stride, const uint8_t* a,
                              const uint8_t* b);
void H264_JM20_recon_one_CopyMB(Decoder* d);
void H264_recon_one_BSkipMB(Decoder* d);
void H264_recon_one_macroblock(Decoder* d, int16_t* coef);
// The 13.173 clamp of a vector at the current macroblock (quarter samples).
void ClampVector(const Decoder* d, int* vx, int* vy);

// Deblocking (legacy_deblock.cc).
void H264_DeblockFrame_jm20_C(Decoder* d);
void H264_DeblockFrame_jm61e(Decoder* d);
void H264_DeblockMb_jm61e_C(uint8_t* luma, uint8_t* cb, uint8_t* cr, const uint32_t* strengths,
                            ptrdiff_t stride, int alpha, int beta, const uint8_t* clip,
                            int chroma_alpha, int chroma_beta, const uint8_t* chroma_clip);
void H264_GetBs(const Decoder* d, uint32_t strengths[8], int col, int row);

// De-flash (legacy_deflash.cc).
void H264_InitDeNoise(Decoder* d);
void H264_FilterROrarTemporalDeNoise(Decoder* d, const H264_PICTURE* pictures, int count,
                                     int is_i_block);
void H264_MacroBlockNoiseReducer_C(uint8_t* cur, const uint8_t* past, ptrdiff_t stride,
                                   uint16_t* map_cell, ptrdiff_t map_stride,
                                   const uint16_t thresholds[3]);
void SetMaxNoise(uint16_t thresholds[3], int q);

// Standard residual syntax tables (legacy_cavlc.cc, more in legacy_cavlc.h).
int H264_JM90_init_cavld_tables(Decoder* d);

// Field line interpolation (legacy_picture.cc).
void H264_LinearField_C(const uint8_t* src, uint8_t* dst, int row_bytes, int rows);

inline uint8_t Clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
// The half-sample vector component of the two-tap filter.
inline int EvenTowardZero(int v) { return v - v % 2; }
inline int Clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace h264legacy

#endif  // QV_CODECS_H264LEGACY_LEGACY_DECODER_H_
