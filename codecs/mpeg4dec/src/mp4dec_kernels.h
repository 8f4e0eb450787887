// The decoder's sample kernels, reached through one process-wide table of
// pointers: plain C++ kernels, replaced by x86 vector kernels that compute
// exactly the same samples where the processor has them. The table is
// filled once per process (MP4DEC_x86_simd_switch, from MP4DEC_Create).
#ifndef QV_CODECS_MPEG4DEC_MP4DEC_KERNELS_H_
#define QV_CODECS_MPEG4DEC_MP4DEC_KERNELS_H_

#include <stddef.h>
#include <stdint.h>

namespace mp4dec {

// Inverse DCT of `count` consecutive blocks, block i stored into (intra) or
// added to (inter) dst[i] with stride[i], clipped to 0..255; each block is
// cleared afterwards.
using IdctFn = void (*)(int16_t* blocks, uint8_t* const* dst, const int32_t* stride, int32_t count);
// Dequantisation of the six blocks of an intra macroblock (levels in,
// coefficients out); the MPEG kind also takes the intra matrix.
using DequantH263IntraFn = void (*)(int16_t* blocks, int32_t quant, int32_t dc_scaler_luma,
                                    int32_t dc_scaler_chroma);
using DequantMpegIntraFn = void (*)(int16_t* blocks, int32_t quant, int32_t dc_scaler_luma,
                                    int32_t dc_scaler_chroma, const int16_t* matrix);
using TransferFn = void (*)(uint8_t* dst, const uint8_t* src, int32_t stride);
// Half-sample prediction of a block from a positioned source; r is the
// rounding control.
using HalfpelFn = void (*)(uint8_t* dst, const uint8_t* src, int32_t stride, int32_t r);
// Block at (x, y) of the destination plane from the source plane displaced
// by (dx, dy) half samples.
using SwitchFn = void (*)(uint8_t* dst_plane, const uint8_t* src_plane, int32_t x, int32_t y,
                          int32_t dx, int32_t dy, int32_t stride, int32_t r);
// One quarter-sample filter pass over `count` rows (horizontal) or columns
// (vertical).
using QpelPassFn = void (*)(uint8_t* dst, const uint8_t* src, int32_t count, int32_t stride,
                            int32_t r);
// The 8 lines across one block edge; p is the first sample below (h) or
// right of (v) the edge.
using DeblockFn = void (*)(uint8_t* p, int32_t stride, int32_t qp, int32_t dering);

// Quarter-sample pass slots: 0..2 horizontal 16 (plain, avg, avg-up), 3..5
// vertical 16, 6..8 horizontal 8, 9..11 vertical 8.
constexpr int kQpelH16 = 0, kQpelV16 = 3, kQpelH8 = 6, kQpelV8 = 9;

// The plain kernels.
void MP4DEC_idct_intra_c(int16_t* blocks, uint8_t* const* dst, const int32_t* stride,
                         int32_t count);
void MP4DEC_idct_inter_c(int16_t* blocks, uint8_t* const* dst, const int32_t* stride,
                         int32_t count);
void MP4DEC_dequant_h263_intra_MB_c(int16_t* blocks, int32_t quant, int32_t dc_scaler_luma,
                                    int32_t dc_scaler_chroma);
void MP4DEC_dequant_mpeg_intra_MB_c(int16_t* blocks, int32_t quant, int32_t dc_scaler_luma,
                                    int32_t dc_scaler_chroma, const int16_t* matrix);
void MP4DEC_transfer8x8_copy_c(uint8_t* dst, const uint8_t* src, int32_t stride);
void MP4DEC_transfer8x4_copy_c(uint8_t* dst, const uint8_t* src, int32_t stride);
void MP4DEC_interpolate8x8_halfpel_h_c(uint8_t* dst, const uint8_t* src, int32_t stride, int32_t r);
void MP4DEC_interpolate8x8_halfpel_v_c(uint8_t* dst, const uint8_t* src, int32_t stride, int32_t r);
void MP4DEC_interpolate8x8_halfpel_hv_c(uint8_t* dst, const uint8_t* src, int32_t stride,
                                        int32_t r);
void MP4DEC_interpolate8x4_halfpel_h_c(uint8_t* dst, const uint8_t* src, int32_t stride, int32_t r);
void MP4DEC_interpolate8x4_halfpel_v_c(uint8_t* dst, const uint8_t* src, int32_t stride, int32_t r);
void MP4DEC_interpolate8x4_halfpel_hv_c(uint8_t* dst, const uint8_t* src, int32_t stride,
                                        int32_t r);
void MP4DEC_interpolate8x8_halfpel_add_c(uint8_t* dst, const uint8_t* src, int32_t stride,
                                         int32_t r);
void MP4DEC_interpolate8x8_halfpel_h_add_c(uint8_t* dst, const uint8_t* src, int32_t stride,
                                           int32_t r);
void MP4DEC_interpolate8x8_halfpel_v_add_c(uint8_t* dst, const uint8_t* src, int32_t stride,
                                           int32_t r);
void MP4DEC_interpolate8x8_halfpel_hv_add_c(uint8_t* dst, const uint8_t* src, int32_t stride,
                                            int32_t r);
void MP4DEC_interpolate8x8_switch_c(uint8_t* dst_plane, const uint8_t* src_plane, int32_t x,
                                    int32_t y, int32_t dx, int32_t dy, int32_t stride, int32_t r);
void MP4DEC_interpolate8x8_add_switch_c(uint8_t* dst_plane, const uint8_t* src_plane, int32_t x,
                                        int32_t y, int32_t dx, int32_t dy, int32_t stride,
                                        int32_t r);
void MP4DEC_interpolate16x16_switch_c(uint8_t* dst_plane, const uint8_t* src_plane, int32_t x,
                                      int32_t y, int32_t dx, int32_t dy, int32_t stride, int32_t r);
void MP4DEC_interpolate16x16_add_switch_c(uint8_t* dst_plane, const uint8_t* src_plane, int32_t x,
                                          int32_t y, int32_t dx, int32_t dy, int32_t stride,
                                          int32_t r);
// Pre-positioned field and chroma-field blocks (the caller gives the field
// stride); the case comes from dx AND 1 and dy AND 1.
void MP4DEC_interpolate8x8_switch_field(const uint8_t* src, uint8_t* dst, int32_t dx, int32_t dy,
                                        int32_t stride, int32_t r);
void MP4DEC_interpolate8x4_switch_chroma(const uint8_t* src, uint8_t* dst, int32_t dx, int32_t dy,
                                         int32_t stride, int32_t r);
// Quarter-sample prediction of the block at (x, y) displaced by (dx, dy)
// quarter samples; scratch holds N + 1 rows of `stride` bytes.
void MP4DEC_interpolate16x16_quarterpel(uint8_t* dst_plane, const uint8_t* src_plane,
                                        uint8_t* scratch, int32_t x, int32_t y, int32_t dx,
                                        int32_t dy, int32_t stride, int32_t r);
void MP4DEC_interpolate8x8_quarterpel(uint8_t* dst_plane, const uint8_t* src_plane,
                                      uint8_t* scratch, int32_t x, int32_t y, int32_t dx,
                                      int32_t dy, int32_t stride, int32_t r);
void MP4DEC_interpolate16x16_add_quarterpel(uint8_t* dst_plane, const uint8_t* src_plane,
                                            uint8_t* scratch, int32_t x, int32_t y, int32_t dx,
                                            int32_t dy, int32_t stride, int32_t r);
void MP4DEC_interpolate8x8_add_quarterpel(uint8_t* dst_plane, const uint8_t* src_plane,
                                          uint8_t* scratch, int32_t x, int32_t y, int32_t dx,
                                          int32_t dy, int32_t stride, int32_t r);
extern const QpelPassFn MP4DEC_QP_Funcs_C[12];
extern const QpelPassFn MP4DEC_QP_Add_Funcs_C[12];
void MP4DEC_deblock8x8_h_c(uint8_t* p, int32_t stride, int32_t qp, int32_t dering);
void MP4DEC_deblock8x8_v_c(uint8_t* p, int32_t stride, int32_t qp, int32_t dering);
// One line across an edge: v[0..9] as read, w[0..7] the places of v1..v8.
void apply_filter_core_c(const uint8_t* v, uint8_t* const* w, int32_t qp, int32_t dering);

// The reference IDCT on one block in place (no clipping to samples), for
// tests: outputs in [-256, 255].
void IdctReference(int16_t* block);

// Fills the table once per process, with the vector kernels where the
// processor has them.
void MP4DEC_x86_simd_switch();
// Test hook: the plain table (true) or the vector one (false). Not for use
// while other threads decode.
void UsePlainKernels(bool plain);
// Whether vector kernels exist on this processor.
bool HaveVectorKernels();

// A whole table, for filling and installing it at once.
struct KernelTable {
  IdctFn idct_intra;
  IdctFn idct_inter;
  DequantH263IntraFn dequant_h263_intra_MB;
  DequantMpegIntraFn dequant_mpeg_intra_MB;
  TransferFn transfer8x8_copy;
  HalfpelFn interpolate8x8_halfpel_add;
  SwitchFn interpolate8x8_add_switch;
  SwitchFn interpolate8x8_switch;
  SwitchFn interpolate16x16_switch;
  SwitchFn interpolate16x16_add_switch;
  const QpelPassFn* qp_funcs;
  const QpelPassFn* qp_add_funcs;
  DeblockFn deblock8x8_h;
  DeblockFn deblock8x8_v;
};
KernelTable PlainKernelTable();

#if defined(QV_MP4DEC_X86)
// Replaces the entries that have vector kernels; false when the processor
// lacks what they need (the table is then left as it was).
bool FillX86Kernels(KernelTable* t);
#endif

}  // namespace mp4dec

// The process-wide table.
extern mp4dec::IdctFn MP4DEC_idct_intra;
extern mp4dec::IdctFn MP4DEC_idct_inter;
extern mp4dec::DequantH263IntraFn MP4DEC_dequant_h263_intra_MB;
extern mp4dec::DequantMpegIntraFn MP4DEC_dequant_mpeg_intra_MB;
extern mp4dec::TransferFn MP4DEC_transfer8x8_copy;
extern mp4dec::HalfpelFn MP4DEC_interpolate8x8_halfpel_add;
extern mp4dec::SwitchFn MP4DEC_interpolate8x8_add_switch;
extern mp4dec::SwitchFn MP4DEC_interpolate8x8_switch;
extern mp4dec::SwitchFn MP4DEC_interpolate16x16_switch;
extern mp4dec::SwitchFn MP4DEC_interpolate16x16_add_switch;
extern const mp4dec::QpelPassFn* MP4DEC_QP_Funcs;
extern const mp4dec::QpelPassFn* MP4DEC_QP_Add_Funcs;
extern mp4dec::DeblockFn MP4DEC_deblock8x8_h;
extern mp4dec::DeblockFn MP4DEC_deblock8x8_v;

#endif  // QV_CODECS_MPEG4DEC_MP4DEC_KERNELS_H_
