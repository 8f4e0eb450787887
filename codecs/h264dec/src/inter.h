// Inter prediction: motion-vector and reference-index parsing with vector
// prediction (P_Skip and direct included), the per-macroblock motion caches,
// motion compensation with fractional-sample interpolation and edge
// emulation, and weighted prediction.
#ifndef QV_CODECS_H264DEC_INTER_H_
#define QV_CODECS_H264DEC_INTER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "h264d_types.h"
#include "mem_carver.h"

struct H264D_INTER_CTX;

// One block of one list's prediction, filled by the driver and read by the
// kernels through one pointer: passed one by one, its dozen values cost more
// than a small block takes to predict.
struct H264D_MC_BLOCK {
  uint8_t* const* ref;       // the reference's three planes at sample (0, 0)
  uint8_t* dst[3];           // the block's first sample in each plane
  ptrdiff_t src_stride[2];   // luma, chroma of the reference planes
  ptrdiff_t dst_stride[2];   // luma, chroma of dst
  int32_t plane_w, plane_h;  // luma samples (chroma: half of each)
  int32_t x, y;              // luma position of the block (chroma: half)
  int32_t mvx, mvy;          // quarter luma samples (chroma: eighths of mvx)
  int32_t chroma_mvy;        // eighth chroma samples, field parity included
  int32_t edge;              // set by a luma kernel that read through the edge emulator
};

// Luma kernel: the W x H prediction of the block into dst[0]; sets edge when
// the block was read through the edge emulator.
using H264D_LumaMcFn = void (*)(H264D_INTER_CTX* ctx, H264D_MC_BLOCK* b);
// Chroma kernel: both planes into dst[1] and dst[2] (copied through the edge
// emulator when edge is set).
using H264D_ChromaMcFn = void (*)(H264D_INTER_CTX* ctx, const H264D_MC_BLOCK* b);
// Single-list weighting of a block in place.
using H264D_LumaWeightFn = void (*)(ptrdiff_t stride, int32_t weight, int32_t log_wd,
                                    int32_t offset, uint8_t* block);
// Bi-predictive weighting: p0 has rows 16 bytes apart, the block holds p1.
using H264D_LumaBiWeightFn = void (*)(ptrdiff_t stride, int32_t w0, int32_t w1, int32_t shift,
                                      int32_t offset, const uint8_t* p0, uint8_t* block);
using H264D_ChromaWeightFn = void (*)(ptrdiff_t stride, const int32_t weight[2], int32_t log_wd,
                                      const int32_t offset[2], uint8_t* cb, uint8_t* cr);
// p0 planes have rows 8 bytes apart.
using H264D_ChromaBiWeightFn = void (*)(ptrdiff_t stride, const int32_t w0[2],
                                        const int32_t w1[2], int32_t shift,
                                        const int32_t offset[2], const uint8_t* p0_cb,
                                        const uint8_t* p0_cr, uint8_t* cb, uint8_t* cr);
// Writes a bw x bh block whose sample (i, j) is the plane's sample at
// (clamp(sx + i, 0, W - 1), clamp(sy + j, 0, H - 1)).
using H264D_EdgeFn = void (*)(ptrdiff_t dst_stride, ptrdiff_t src_stride, int32_t bw, int32_t bh,
                              int32_t sx, int32_t sy, int32_t plane_w, int32_t plane_h,
                              const uint8_t* plane, uint8_t* dst);

// Kernel sizes, in this order: luma 16x16, 16x8, 8x16, 8x8, 4x4 with chroma
// 8x8, 8x4, 4x8, 4x4, 2x2.
enum { kMc16x16 = 0, kMc16x8 = 1, kMc8x16 = 2, kMc8x8 = 3, kMc4x4 = 4 };

struct H264D_INTER_KERNELS {
  H264D_LumaMcFn luma_put[5];
  H264D_LumaMcFn luma_avg[5];
  H264D_ChromaMcFn chroma_put[5];
  H264D_ChromaMcFn chroma_avg[5];
  H264D_LumaBiWeightFn luma_biweight[5];
  H264D_LumaWeightFn luma_weight[5];
  H264D_ChromaBiWeightFn chroma_biweight[5];
  H264D_ChromaWeightFn chroma_weight[5];
  H264D_EdgeFn emulated_edge;
};

constexpr int kEdgeLumaStride = 21;
constexpr int kEdgeChromaStride = 9;

struct H264D_INTER_CTX {
  // Temporal direct: co-located reference index -> current list-0 index,
  // by the list the co-located block used.
  int8_t l0_map[2][32];
  int32_t dist_scale[32];  // 9999: td 0
  // The slice's reference identities by uint8_t(ref_idx + 1): 0 for a
  // negative index, so a saved block's identity is one load.
  uint64_t ref_ident[2][256];
  int32_t bi_w0[32][32][3];
  int32_t bi_w1[32][32][3];
  // Pairs whose weighted prediction is the plain average (set with them).
  bool bi_plain[32][32];
  // CABAC mvd values at the motion-cache positions (x low, y high 16 bits).
  alignas(16) int32_t mvd_cache[2][40];
  int32_t* mvd_row[2];         // 4 per column: bottom row of the row above
  uint64_t* refpic_row[2];     // 4 identities per column
  uint8_t* direct_row;         // 2 per column
  alignas(8) uint8_t direct_cache[8];
  int32_t width_mb;
  alignas(64) uint8_t edge_luma[kEdgeLumaStride * kEdgeLumaStride + 11];
  alignas(16) uint8_t edge_cb[kEdgeChromaStride * kEdgeChromaStride + 15];
  alignas(16) uint8_t edge_cr[kEdgeChromaStride * kEdgeChromaStride + 15];
  alignas(64) uint8_t qpel_tmp[16 * 16];
  alignas(64) uint8_t bi_luma[16 * 16];
  alignas(64) uint8_t bi_cb[8 * 8];
  alignas(64) uint8_t bi_cr[8 * 8];
  H264D_INTER_KERNELS k;
};

int32_t H264D_INTER_GetMemSize(int32_t width_mb, uint64_t* status, uint64_t* work);
int32_t H264D_INTER_Layout(MemCarver* status, MemCarver* work, int32_t width_mb,
                           H264D_INTER_CTX** handle);
void H264D_INTER_InitFunc(int32_t cpu_features, H264D_INTER_CTX* ctx);
void H264D_INTER_InstallPlain(H264D_INTER_KERNELS* k);
void H264D_INTER_InstallSse41(H264D_INTER_KERNELS* k);
// Over the SSE4.1 set: the 8-wide chroma and 16-wide bi-weighting shapes.
void H264D_INTER_InstallAvx2(H264D_INTER_KERNELS* k);

// Slice set-up: records the picture's reference identities (for later
// temporal direct), fills the slice's identity tables, and builds the
// temporal-direct tables and the implicit/explicit bi-prediction weights.
void H264D_INTER_InitL0Map(H264D_IMG_CTX* img, H264D_SLICE_CTX* slice, H264D_INTER_CTX* inter);
void H264D_INTER_InitMVScale(H264D_SLICE_CTX* slice, H264D_INTER_CTX* inter);
void H264D_INTER_CalWeightPredPara(H264D_SLICE_CTX* slice, H264D_IMG_CTX* img,
                                   H264D_INTER_CTX* inter);

// Slice set-up of the macroblock's motion caches (mb->slice set): a P
// slice's macroblocks write list 0 only, and list 1 of every block is none
// from here on.
void H264D_INTER_InitSliceCaches(H264D_MB_CTX* mb);

// Motion of one macroblock (after mb_type; types[0] set, GetMbInfo done).
int32_t H264D_INTER_ParsePSliceMVandRefIdx(H264D_MB_CTX* mb);
int32_t H264D_INTER_ParseBSliceMVandRefIdx(H264D_MB_CTX* mb);
void H264D_INTER_ParsePSkip(H264D_MB_CTX* mb);
int32_t H264D_INTER_ParseBSkip(H264D_MB_CTX* mb);

// Motion compensation of the macroblock into the current picture.
int32_t H264D_INTER_Process(H264D_MB_CTX* mb, uint8_t* const dst[3], const ptrdiff_t strides[2]);

// Vector prediction over a list's caches: the median rule of a partition
// width (in 4x4 blocks) at `pos` (H264D_INTER_PredMv, below), and with the
// directional rules of 16x8 (shape 2) and 8x16 (shape 3) partitions.
int32_t H264D_INTER_PredPartition(const int32_t* mv, const int8_t* ref, int32_t pos, int32_t width,
                                  int32_t ref_idx, int32_t shape, int32_t part);
// P_Skip's vector from the filled list-0 caches.
int32_t H264D_INTER_PSkipMv(const int32_t* mv, const int8_t* ref, bool left_available,
                            bool top_available);
// Temporal direct: the two vectors from the co-located vector (scale 9999:
// td was 0).
void H264D_INTER_TemporalMv(int32_t scale, bool long_term, int32_t mv_col, int32_t* mv0,
                            int32_t* mv1);
int32_t H264D_INTER_DistScale(int32_t poc_cur, int32_t poc0, int32_t poc1);
void H264D_INTER_ImplicitWeights(int32_t poc_cur, int32_t poc0, int32_t poc1, bool long_term,
                                 int32_t* w0, int32_t* w1);

inline int32_t PackMv(int32_t x, int32_t y) {
  return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(x))) |
                              (static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16));
}
inline int32_t MvX(int32_t mv) { return static_cast<int16_t>(mv & 0xFFFF); }
inline int32_t MvY(int32_t mv) { return static_cast<int16_t>(static_cast<uint32_t>(mv) >> 16); }

inline int32_t H264D_INTER_Median(int32_t a, int32_t b, int32_t c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Inline: its callers pass constant widths, and a call costs a fifth of it.
inline int32_t H264D_INTER_PredMv(const int32_t* mv, const int8_t* ref, int32_t pos, int32_t width,
                                  int32_t r) {
  const int ra = ref[pos - 1], rb = ref[pos - 8];
  const int32_t a = mv[pos - 1], b = mv[pos - 8];
  int c_pos = pos - 8 + width;
  if (ref[c_pos] == -2) c_pos = pos - 9;
  const int rc = ref[c_pos];
  const int32_t c = mv[c_pos];
  const int match = (ra == r) + (rb == r) + (rc == r);
  if (match == 1) return ra == r ? a : (rb == r ? b : c);
  if (rb == -2 && rc == -2 && ra != -2) return a;
  return PackMv(H264D_INTER_Median(MvX(a), MvX(b), MvX(c)),
                H264D_INTER_Median(MvY(a), MvY(b), MvY(c)));
}

#endif  // QV_CODECS_H264DEC_INTER_H_
