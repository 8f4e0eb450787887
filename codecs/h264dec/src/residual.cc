/*
 * Turns a macroblock's parsed levels into pixel corrections: levels are scaled back to
 * coefficients, inverse transformed and added onto the prediction already in dst.
 * H264D_QT_ParseResidual fills the coefficient buffers through CABAC or CAVLC, then the Process
 * functions consume them, using the counts in nnz_cache to choose between a DC-only add and a full
 * transform. Kernels are reached through the function table in H264D_QT_CTX, so H264D_QT_InitFunc
 * must run before the Process functions. The coefficient blocks are reused from one macroblock to
 * the next: the transforms zero them after use, and H264D_QT_Clear does so when a macroblock is
 * abandoned.
 */
#include "residual.h"

#include <cstring>
#include <new>

#include "core.h"
#include "ecd.h"
#include "h264d_tables.h"

namespace {

inline uint8_t Clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// --------------------------------------------------------------------------
// Plain kernels.

void Idct4x4AddC(uint8_t* dst, ptrdiff_t stride, int16_t* c) {
  int32_t f[4][4];
  // The DC reaches all 16 outputs with weight 1, so adding 32 here rounds every final >> 6 at
  // once.
  c[0] = static_cast<int16_t>(c[0] + 32);
  for (int y = 0; y < 4; ++y) {  // rows: horizontal frequencies u at 4u + y
    const int32_t d0 = c[y], d1 = c[4 + y], d2 = c[8 + y], d3 = c[12 + y];
    const int32_t e0 = d0 + d2, e1 = d0 - d2, e2 = (d1 >> 1) - d3, e3 = d1 + (d3 >> 1);
    f[y][0] = e0 + e3;
    f[y][1] = e1 + e2;
    f[y][2] = e1 - e2;
    f[y][3] = e0 - e3;
  }
  // Second pass, down the columns. The halving shifts drop bits, so swapping the two passes could
  // change the result and drift from the encoder's reconstruction.
  for (int x = 0; x < 4; ++x) {
    const int32_t g0 = f[0][x] + f[2][x], g1 = f[0][x] - f[2][x];
    const int32_t g2 = (f[1][x] >> 1) - f[3][x], g3 = f[1][x] + (f[3][x] >> 1);
    const int32_t h[4] = {g0 + g3, g1 + g2, g1 - g2, g0 - g3};
    for (int y = 0; y < 4; ++y) dst[y * stride + x] = Clip255(dst[y * stride + x] + (h[y] >> 6));
  }
  // The next macroblock reuses this block, and levels left behind could be added to its picture.
  std::memset(c, 0, 16 * sizeof(int16_t));
}

void DqIdct4x4AddC(uint8_t* dst, ptrdiff_t stride, int16_t* c, const int16_t* dq) {
  // Flat factors depend only on the parity of the horizontal frequency u and on v, so 8 of them
  // serve 16 positions: k = 13 (u = 3, v = 1) uses dq[5], the same as k = 5.
  for (int k = 0; k < 16; ++k) c[k] = static_cast<int16_t>(c[k] * dq[k & 7]);
  Idct4x4AddC(dst, stride, c);
}

void DqIdct4x4AddDcC(uint8_t* dst, ptrdiff_t stride, int16_t* c, const int16_t* dq, int32_t dc) {
  // Starts at 1 because the DC went through its own transform and scaling; dc replaces whatever
  // c[0] holds.
  for (int k = 1; k < 16; ++k) c[k] = static_cast<int16_t>(c[k] * dq[k & 7]);
  c[0] = static_cast<int16_t>(dc);
  Idct4x4AddC(dst, stride, c);
}

// One 8-point pass of the H.264 integer transform: d[0], d[2], d[4], d[6] form the even half
// b0..b6, the odd inputs form b1..b7, and the outputs mirror around the middle (b0 + b7 first, b0
// - b7 last). The shifts must stay exactly as written, since the decoder has to match the encoder
// bit for bit.
inline void Idct8(const int32_t* d, int32_t* out) {
  const int32_t a0 = d[0] + d[4], a4 = d[0] - d[4];
  const int32_t a2 = (d[2] >> 1) - d[6], a6 = d[2] + (d[6] >> 1);
  const int32_t b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
  const int32_t a1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
  const int32_t a3 = d[1] + d[7] - d[3] - (d[3] >> 1);
  const int32_t a5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
  const int32_t a7 = d[3] + d[5] + d[1] + (d[1] >> 1);
  const int32_t b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2);
  const int32_t b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
  out[0] = b0 + b7;
  out[1] = b2 + b5;
  out[2] = b4 + b3;
  out[3] = b6 + b1;
  out[4] = b6 - b1;
  out[5] = b4 - b3;
  out[6] = b2 - b5;
  out[7] = b0 - b7;
}

void Idct8x8AddC(uint8_t* dst, ptrdiff_t stride, int16_t* c) {
  int32_t f[8][8];
  c[0] = static_cast<int16_t>(c[0] + 32);
  for (int y = 0; y < 8; ++y) {
    int32_t d[8];
    for (int u = 0; u < 8; ++u) d[u] = c[8 * u + y];
    Idct8(d, f[y]);
  }
  for (int x = 0; x < 8; ++x) {
    int32_t d[8], h[8];
    for (int y = 0; y < 8; ++y) d[y] = f[y][x];
    Idct8(d, h);
    for (int y = 0; y < 8; ++y) dst[y * stride + x] = Clip255(dst[y * stride + x] + (h[y] >> 6));
  }
  std::memset(c, 0, 64 * sizeof(int16_t));
}

void DqIdct8x8AddC(uint8_t* dst, ptrdiff_t stride, int16_t* c, const int16_t* dq) {
  // 8x8 factors carry two extra bits, removed here with rounding; the 32 factors repeat for the
  // upper four horizontal frequencies.
  for (int k = 0; k < 64; ++k) c[k] = static_cast<int16_t>((c[k] * dq[k & 31] + 2) >> 2);
  Idct8x8AddC(dst, stride, c);
}

void Dc4x4AddC(uint8_t* dst, ptrdiff_t stride, int32_t dc) {
  // Gives what the full transform yields for a lone DC: dc = 100 becomes 132 >> 6 = 2 for every
  // pixel, and dc = -100 becomes -68 >> 6 = -2. No coefficients are passed in, so the caller must
  // clear its own DC.
  const int v = (static_cast<int16_t>(dc) + 32) >> 6;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) dst[y * stride + x] = Clip255(dst[y * stride + x] + v);
}

void Dc8x8AddC(uint8_t* dst, ptrdiff_t stride, int32_t dc) {
  const int v = (static_cast<int16_t>(dc) + 32) >> 6;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) dst[y * stride + x] = Clip255(dst[y * stride + x] + v);
}

// --------------------------------------------------------------------------
// Dequantisation with scaling matrices (32-bit products; 64-bit where a
// hostile level could overflow).

inline int16_t Scaled4(int32_t c, int32_t ls, int qp) {
  const int64_t p = static_cast<int64_t>(c) * ls;
  const int q6 = qp / 6;
  // Splitting at qp 24 keeps both shift counts from going negative. At qp 10, q6 is 1, so c = 3
  // with ls = 160 gives (480 + 4) >> 3 = 60; from qp 24 on nothing is rounded.
  return static_cast<int16_t>(qp >= 24 ? p << (q6 - 4) : (p + (int64_t{1} << (3 - q6))) >> (4 - q6));
}

inline int16_t Scaled8(int32_t c, int32_t ls, int qp) {
  const int64_t p = static_cast<int64_t>(c) * ls;
  const int q6 = qp / 6;
  // Same scheme as Scaled4 with two more fraction bits, so the switch to a left shift comes at qp
  // 36.
  return static_cast<int16_t>(qp >= 36 ? p << (q6 - 6) : (p + (int64_t{1} << (5 - q6))) >> (6 - q6));
}

// Passing first = 1 leaves c[0] alone for blocks whose DC is dequantised separately. Skipping zero
// levels only saves work, because the rounding term alone shifts down to 0.
void DequantScaled4x4(int16_t* c, const int32_t* ls, int qp, int first) {
  for (int k = first; k < 16; ++k)
    if (c[k]) c[k] = Scaled4(c[k], ls[k], qp);
}

void DequantScaled8x8(int16_t* c, const int32_t* ls, int qp) {
  for (int k = 0; k < 64; ++k)
    if (c[k]) c[k] = Scaled8(c[k], ls[k], qp);
}

// The flat tables are indexed by the full qp, so no further shift by qp / 6 follows; level_scale
// rows are indexed by qp % 6 and need it.
inline const int16_t* FlatRow4(int qp) { return H264D_DEQUANT4x4_SHIFT_TBL.v[qp]; }
inline const int16_t* FlatRow8(int qp) { return H264D_DEQUANT8x8_SHIFT_TBL.v[qp]; }

// The 4x4 luma block at blkIdx, with the DC shortcut.
void Block4x4(const H264D_QT_KERNELS& k, uint8_t* dst, ptrdiff_t stride, int16_t* c, int count,
              int qp, bool scaled, const int32_t* ls) {
  if (!scaled) {
    const int16_t* dq = FlatRow4(qp);
    // A count of 1 does not say where the level is. With c[0] zero the single level is an AC one
    // and needs the full transform.
    if (count == 1 && c[0] != 0) {
      k.dc4x4_add(dst, stride, c[0] * dq[0]);
      // The DC kernel never sees the buffer, so the level is cleared by hand.
      c[0] = 0;
    } else {
      k.dq_idct4x4_add(dst, stride, c, dq);
    }
    return;
  }
  if (count == 1 && c[0] != 0) {
    k.dc4x4_add(dst, stride, Scaled4(c[0], ls[0], qp));
    c[0] = 0;
    return;
  }
  DequantScaled4x4(c, ls, qp, 0);
  k.idct4x4_add(dst, stride, c);
}

void Block8x8(const H264D_QT_KERNELS& k, uint8_t* dst, ptrdiff_t stride, int16_t* c, int count,
              int qp, bool scaled, const int32_t* ls) {
  // The one count decides for all 64 coefficients, so the caller must pass a count that covers the
  // whole 8x8 block.
  if (count == 0) return;
  if (!scaled) {
    const int16_t* dq = FlatRow8(qp);
    if (count == 1 && c[0] != 0) {
      // Must round the same way as DqIdct8x8AddC, or the shortcut would differ from the full path.
      k.dc8x8_add(dst, stride, (c[0] * dq[0] + 2) >> 2);
      c[0] = 0;
    } else {
      k.dq_idct8x8_add(dst, stride, c, dq);
    }
    return;
  }
  if (count == 1 && c[0] != 0) {
    k.dc8x8_add(dst, stride, Scaled8(c[0], ls[0], qp));
    c[0] = 0;
    return;
  }
  DequantScaled8x8(c, ls, qp);
  k.idct8x8_add(dst, stride, c);
}

}  // namespace

int32_t H264D_QT_Layout(MemCarver* status, H264D_QT_CTX** handle) {
  // Take runs before the placing check so that the sizing pass from H264D_QT_GetMemSize counts the
  // same bytes as the real one.
  auto* qt = status->Take<H264D_QT_CTX>(sizeof(H264D_QT_CTX));
  if (!status->placing()) return H264D_OK;
  if (status->failed()) return H264D_ERR_MEM;
  // The empty parentheses zero the whole context: coefficients start clear, and the kernel
  // pointers stay null until H264D_QT_InitFunc.
  new (qt) H264D_QT_CTX();
  *handle = qt;
  return H264D_OK;
}

int32_t H264D_QT_GetMemSize(uint64_t* size, uint64_t* second_size) {
  if (size == nullptr || second_size == nullptr) return H264D_ERR_NULL;
  MemCarver s;
  H264D_QT_CTX* unused = nullptr;
  H264D_QT_Layout(&s, &unused);
  *size = s.used();
  *second_size = 0;
  return H264D_OK;
}

void H264D_QT_InstallPlain(H264D_QT_KERNELS* k) {
  k->idct4x4_add = Idct4x4AddC;
  k->idct8x8_add = Idct8x8AddC;
  k->dq_idct4x4_add = DqIdct4x4AddC;
  k->dq_idct8x8_add = DqIdct8x8AddC;
  k->dq_idct4x4_add_dc = DqIdct4x4AddDcC;
  k->dc4x4_add = Dc4x4AddC;
  k->dc8x8_add = Dc8x8AddC;
}

void H264D_QT_Clear(H264D_QT_CTX* qt) {
  std::memset(qt->coef_luma, 0, sizeof(qt->coef_luma));
  std::memset(qt->coef_chroma, 0, sizeof(qt->coef_chroma));
  std::memset(qt->dc_luma, 0, sizeof(qt->dc_luma));
}

int32_t H264D_QT_ParseResidual(H264D_QT_CTX* qt, H264D_MB_CTX* mb) {
  H264D_ECD_CTX* e = mb->ecd;
  return e->cabac_mode ? H264D_CABAC_ParseResidual(e->cabac, mb, qt)
                       : H264D_CAVLC_ParseResidual(e->cavlc, mb, qt);
}

void H264D_QT_ProcessIntra16x16(H264D_QT_CTX* qt, H264D_MB_CTX* mb, uint8_t* dst,
                                ptrdiff_t stride, bool scaled) {
  const int qp = mb->qp;
  const uint8_t* nnz = mb->nnz_cache;
  const int32_t* ls = mb->slice->pps.level_scale4x4[0][qp % 6];
  const int16_t* dq = FlatRow4(qp);
  int32_t dc[16] = {};
  // Both paths scale the DC down two bits further than the AC levels: the flat one ends in >> 2,
  // and the scaled one uses 6 where Scaled4 uses 4.
  auto dequant_dc = [&](int64_t f) -> int32_t {
    if (!scaled) return static_cast<int16_t>((f * dq[0] + 2) >> 2);
    const int q6 = qp / 6;
    const int64_t p = f * ls[0];
    return static_cast<int16_t>(qp >= 36 ? p << (q6 - 6) : (p + (int64_t{1} << (5 - q6))) >> (6 - q6));
  };
  // Entry 0 of the cache holds the count of luma DC levels, apart from the per-block AC counts
  // read through H264D_NNZ_SCAN.
  const int dc_count = nnz[0];
  if (dc_count == 1 && qt->dc_luma[0] != 0) {
    const int32_t v = dequant_dc(qt->dc_luma[0]);
    // A Hadamard transform of a lone first level gives that same value in all 16 outputs, so the
    // two passes can be skipped.
    for (int i = 0; i < 16; ++i) dc[i] = v;
    qt->dc_luma[0] = 0;
  } else if (dc_count != 0) {
    // 4x4 Hadamard over column-major levels; output (x, y) feeds block (x, y).
    const int16_t* c = qt->dc_luma;
    int32_t t[16];
    for (int x = 0; x < 4; ++x) {
      const int32_t a = c[4 * x], b = c[4 * x + 1], cc = c[4 * x + 2], d = c[4 * x + 3];
      t[4 * x + 0] = a + b + cc + d;
      t[4 * x + 1] = a + b - cc - d;
      t[4 * x + 2] = a - b - cc + d;
      t[4 * x + 3] = a - b + cc - d;
    }
    for (int y = 0; y < 4; ++y) {
      const int32_t a = t[y], b = t[4 + y], cc = t[8 + y], d = t[12 + y];
      const int32_t o[4] = {a + b + cc + d, a + b - cc - d, a - b - cc + d, a - b + cc - d};
      for (int x = 0; x < 4; ++x) {
        // Block at column x, row y in decoding order.
        const int blk = ((y >> 1) << 3) | ((x >> 1) << 2) | ((y & 1) << 1) | (x & 1);
        // Column 2, row 1 gives 0 | 4 | 2 | 0, which is block 6.
        dc[blk] = dequant_dc(o[x]);
      }
    }
    // The kernels receive only the finished dc values, so the DC levels have to be cleared here.
    std::memset(qt->dc_luma, 0, sizeof(qt->dc_luma));
  }
  for (int i = 0; i < 16; ++i) {
    uint8_t* d = dst + H264D_BlockY(i) * stride + H264D_BlockX(i);
    int16_t* c = qt->coef_luma + 16 * i;
    if (nnz[H264D_NNZ_SCAN[i]] != 0) {
      if (scaled) {
        DequantScaled4x4(c, ls, qp, 1);
        // Written after the AC scaling, so the already scaled DC is not scaled a second time.
        c[0] = static_cast<int16_t>(dc[i]);
        qt->k.idct4x4_add(d, stride, c);
      } else {
        qt->k.dq_idct4x4_add_dc(d, stride, c, dq, dc[i]);
      }
    } else if (dc[i] != 0) {
      qt->k.dc4x4_add(d, stride, dc[i]);
    }
  }
}

// dst already points at 8x8 block k, unlike the inter functions, which take the macroblock's
// origin. Intra blocks are finished one at a time because the prediction of the next block reads
// pixels reconstructed here.
void H264D_QT_ProcessIntra8x8(H264D_QT_CTX* qt, H264D_MB_CTX* mb, uint8_t* dst, int32_t k,
                              ptrdiff_t stride, bool scaled) {
  const int qp = mb->qp;
  Block8x8(qt->k, dst, stride, qt->coef_luma + 64 * k, mb->nnz_cache[H264D_NNZ_SCAN[4 * k]], qp,
           scaled, mb->slice->pps.level_scale8x8[0][qp % 6]);
}

void H264D_QT_ProcessIntra4x4(H264D_QT_CTX* qt, H264D_MB_CTX* mb, uint8_t* dst, int32_t blk,
                              ptrdiff_t stride, bool scaled) {
  const int qp = mb->qp;
  // A zero count is not filtered out: an all-zero block runs the transform and adds 32 >> 6 = 0.
  Block4x4(qt->k, dst, stride, qt->coef_luma + 16 * blk, mb->nnz_cache[H264D_NNZ_SCAN[blk]], qp,
           scaled, mb->slice->pps.level_scale4x4[0][qp % 6]);
}

void H264D_QT_ProcessInterIdct8x8(H264D_QT_CTX* qt, H264D_MB_CTX* mb, uint8_t* dst,
                                  ptrdiff_t stride, bool scaled) {
  const int qp = mb->qp;
  const int32_t* ls = mb->slice->pps.level_scale8x8[1][qp % 6];
  for (int k = 0; k < 4; ++k) {
    uint8_t* d = dst + (k >> 1) * 8 * stride + (k & 1) * 8;
    Block8x8(qt->k, d, stride, qt->coef_luma + 64 * k, mb->nnz_cache[H264D_NNZ_SCAN[4 * k]], qp,
             scaled, ls);
  }
}

void H264D_QT_ProcessInterIdct4x4(H264D_QT_CTX* qt, H264D_MB_CTX* mb, uint8_t* dst,
                                  ptrdiff_t stride, bool scaled) {
  const int qp = mb->qp;
  // The 4x4 scaling lists are ordered intra Y, Cb, Cr, then inter Y, Cb, Cr, so inter luma is list
  // 3.
  const int32_t* ls = mb->slice->pps.level_scale4x4[3][qp % 6];
  for (int i = 0; i < 16; ++i) {
    const int count = mb->nnz_cache[H264D_NNZ_SCAN[i]];
    if (count == 0) continue;
    Block4x4(qt->k, dst + H264D_BlockY(i) * stride + H264D_BlockX(i), stride, qt->coef_luma + 16 * i, count, qp, scaled, ls);
  }
}

void H264D_QT_ProcessChroma(H264D_QT_CTX* qt, H264D_MB_CTX* mb, uint8_t* dst_cb, uint8_t* dst_cr,
                            ptrdiff_t stride_c, bool scaled) {
  const bool intra = MbIsIntra(mb->types[0]);
  for (int plane = 0; plane < 2; ++plane) {
    const int qp = plane == 0 ? static_cast<int>(mb->qpc_cb) : static_cast<int>(mb->qpc_cr);
    const int16_t* dq = FlatRow4(qp);
    // Inter Cr, for example, takes list 4 + 1 = 5. Each plane also has its own qp.
    const int32_t* ls = mb->slice->pps.level_scale4x4[(intra ? 1 : 4) + plane][qp % 6];
    int16_t* dcl = plane == 0 ? qt->dc_cb : qt->dc_cr;
    uint8_t* dst = plane == 0 ? dst_cb : dst_cr;
    auto dequant_dc = [&](int64_t f) -> int32_t {
      if (!scaled) return static_cast<int16_t>((f * dq[0]) >> 1);
      return static_cast<int16_t>(((f * ls[0]) << (qp / 6)) >> 5);
    };
    int32_t dc[4] = {};
    // Entries 1 and 2 count the Cb and Cr DC levels, next to the luma DC count in entry 0.
    const int count = mb->nnz_cache[1 + plane];
    if (count == 1 && dcl[0] != 0) {
      dc[0] = dc[1] = dc[2] = dc[3] = dequant_dc(dcl[0]);
    } else if (count != 0) {
      const int32_t c0 = dcl[0], c1 = dcl[1], c2 = dcl[2], c3 = dcl[3];
      // 2x2 Hadamard with blocks in raster order: levels 5, 3, 0, 0 give 8, 2, 8, 2 before
      // scaling, a left-to-right difference.
      dc[0] = dequant_dc(c0 + c1 + c2 + c3);
      dc[1] = dequant_dc(c0 - c1 + c2 - c3);
      dc[2] = dequant_dc(c0 + c1 - c2 - c3);
      dc[3] = dequant_dc(c0 - c1 - c2 + c3);
    }
    for (int b = 0; b < 4; ++b) {
      uint8_t* d = dst + (b >> 1) * 4 * stride_c + (b & 1) * 4;
      int16_t* c = qt->coef_chroma + 16 * (4 * plane + b);
      // Chroma counts follow the 16 luma blocks: Cr block 2 is scan index 22, and its coefficients
      // start at 16 * 6 = 96.
      if (mb->nnz_cache[H264D_NNZ_SCAN[16 + 4 * plane + b]] != 0) {
        if (scaled) {
          DequantScaled4x4(c, ls, qp, 1);
          c[0] = static_cast<int16_t>(dc[b]);
          qt->k.idct4x4_add(d, stride_c, c);
        } else {
          qt->k.dq_idct4x4_add_dc(d, stride_c, c, dq, dc[b]);
        }
      } else if (dc[b] != 0) {
        qt->k.dc4x4_add(d, stride_c, dc[b]);
      }
    }
  }
}

void H264D_QT_InitFunc(int32_t cpu_features, H264D_QT_CTX* qt) {
  // The plain set fills every pointer first; installing it after the SSE4.1 kernels would
  // overwrite them.
  H264D_QT_InstallPlain(&qt->k);
#if defined(QV_H264D_X86)
  if (cpu_features & kCpuSse41) H264D_QT_InstallSse41(&qt->k);
#else
  (void)cpu_features;
#endif
}
