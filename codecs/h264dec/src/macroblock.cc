/*
 * Decodes macroblocks in two stages that share one H264D_MB_CTX: a parse function reads the syntax
 * elements and residual into it, then the matching process function turns them into samples in the
 * picture. Parsing leaves the type, cbp, QPs and coefficient counts behind, and processing picks
 * its prediction and transform paths from these. The running QP and the last QP delta carry over
 * from one macroblock to the next, so parsing has to follow bitstream order. Successful processing
 * ends by saving the bottom sample rows, which the macroblock row below uses for intra prediction.
 */
#include "macroblock.h"

#include <cstring>

#include "deblock.h"
#include "ecd.h"
#include "img.h"
#include "inter.h"
#include "inter_internal.h"
#include "intra.h"
#include "residual.h"
#include "thread_pool.h"

namespace {

inline int Clip51(int v) { return v < 0 ? 0 : (v > 51 ? 51 : v); }

// The unfiltered bottom rows, for the intra prediction of the next row.
void StoreBottomRows(H264D_MB_CTX* mb, const H264D_MB_PLANES& p) {
  H264D_IMG_CTX* img = mb->img;
  const int x = mb->mb_x;
  // Two row buffers alternate by row parity: row 3 writes buffer 1 and reads buffer 0, which row 2
  // filled, so the samples above are not overwritten while still needed.
  const int parity = mb->mb_y & 1;
  // Every address first: the byte copies could alias the records they are
  // read from, which would be read again after each copy.
  uint8_t* const y = H264D_IMG_IntraRowY(img, parity) + 16 * x;
  uint8_t* const cb = H264D_IMG_IntraRowC(img->intra_row_cb, img, parity) + 8 * x;
  uint8_t* const cr = H264D_IMG_IntraRowC(img->intra_row_cr, img, parity) + 8 * x;
  const uint8_t* const sy = p.plane[0] + 15 * p.stride[0];
  const uint8_t* const scb = p.plane[1] + 7 * p.stride[1];
  const uint8_t* const scr = p.plane[2] + 7 * p.stride[2];
  std::memcpy(y, sy, 16);
  std::memcpy(cb, scb, 8);
  std::memcpy(cr, scr, 8);
}

// Starts the lines of the picture that the macroblocks four to the right
// (luma) and eight to the right (chroma) will write: four luma rows and one
// row of each chroma plane a macroblock, so that a group of four (eight)
// macroblocks covers a whole line column. A store that misses waits for its
// line, and the store queue fills behind it.
void PrefetchDestination(const H264D_MB_CTX* mb, const H264D_MB_PLANES& p) {
  const int32_t x = mb->mb_x, w = mb->img->width_mb;
  if (x + 4 < w) {
    // 64 bytes are four luma macroblocks. At x = 5 this touches rows 4 to 7 of macroblock 9; x =
    // 4, 6 and 7 take the other rows of the same 64-byte column.
    const uint8_t* y = p.plane[0] + 64 + 4 * (x & 3) * p.stride[0];
    PrefetchLine(y);
    PrefetchLine(y + p.stride[0]);
    PrefetchLine(y + 2 * p.stride[0]);
    PrefetchLine(y + 3 * p.stride[0]);
  }
  if (x + 8 < w) {
    PrefetchLine(p.plane[1] + 64 + (x & 7) * p.stride[1]);
    PrefetchLine(p.plane[2] + 64 + (x & 7) * p.stride[2]);
  }
}

}  // namespace

// Chroma QPs derive from the luma QP, so all three are set together. The sum is clamped before the
// lookup: qp 50 with offset 5 reads entry 51, qp 3 with offset -6 reads entry 0.
void H264D_SetQp(H264D_MB_CTX* mb, int32_t qp) {
  const H264D_PPS& pps = mb->slice->pps;
  mb->qp = qp;
  mb->qpc_cb = H264D_QP_SCALE_CR_TBL[Clip51(qp + pps.chroma_qp_index_offset)];
  mb->qpc_cr = H264D_QP_SCALE_CR_TBL[Clip51(qp + pps.second_chroma_qp_index_offset)];
}

// The delta is stored even when zero, because parsing the next one takes it as input. QP wraps
// modulo 52, and adding 52 first keeps the remainder non-negative: 50 + 4 gives 2, and 2 - 5 gives
// 49.
void H264D_ApplyQpDelta(H264D_MB_CTX* mb, int32_t delta) {
  mb->qp_delta = delta;
  if (delta != 0) H264D_SetQp(mb, (mb->qp + delta + 52) % 52);
}

int32_t H264D_parse_i_mb(H264D_MB_CTX* mb, H264D_IMG_CTX* img, int32_t mb_type) {
  H264D_ECD_CTX* e = mb->ecd;
  const H264D_MB_TYPE_ENTRY& entry = mb_type_table[mb_type];
  mb->types[0] = static_cast<uint16_t>(entry.type | (mb->field ? MBT_FIELD : 0));
  H264D_IMG_GetMbInfo(img, mb, !e->cabac_mode);
  if (MbIsIPCM(entry.type)) {
    mb->cbp = 0x1EF;
    mb->qp_delta = 0;
    // The 16 luma and 8 chroma blocks get the maximum count, since raw samples carry no
    // coefficient counts but neighbouring blocks take their context from these.
    for (int i = 0; i < 24; ++i) mb->nnz_cache[H264D_NNZ_SCAN[i]] = 16;
    return H264D_ECD_PrepareIPCM(e, mb);
  }
  const H264D_PPS& pps = mb->slice->pps;
  int32_t r = H264D_INTRA_ParsePredMode(mb->intra, e, mb, entry.pred, pps.constrained_intra_pred_flag,
                                        pps.transform_8x8_mode_flag);
  if (r != H264D_OK) return r;
  // Intra 16x16 carries its cbp inside mb_type, so none is read. It also goes on to the QP delta
  // when cbp is 0, because its luma DC coefficients are always coded.
  if (MbIsI16x16(entry.type)) {
    mb->cbp = entry.cbp;
  } else {
    const int32_t cbp = H264D_ECD_ParseCodedBlockPattern(e, mb, 1);
    // Four luma bits plus a chroma value of 0 to 2 in bits 4 and 5 give at most 15 + 32 = 47.
    if (cbp < 0 || cbp >= 48) return H264D_ERR_DAMAGED;
    mb->cbp = static_cast<uint16_t>(cbp);
    // With nothing coded, the stream holds neither a QP delta nor a residual. The QP stays, and
    // the stored delta is reset for the next macroblock.
    if (cbp == 0) {
      mb->qp_delta = 0;
      return H264D_OK;
    }
  }
  int32_t delta;
  r = H264D_ECD_ParseMbQpDelta(e, mb->qp_delta, &delta);
  if (r != H264D_OK) return r;
  H264D_ApplyQpDelta(mb, delta);
  r = H264D_QT_ParseResidual(mb->qt, mb);
  return r == H264D_OK ? H264D_OK : H264D_ERR_DAMAGED;
}

void H264D_process_i_mb(H264D_MB_CTX* mb, const H264D_MB_PLANES& p) {
  H264D_IMG_CTX* img = mb->img;
  H264D_INTRA_CTX* intra = mb->intra;
  H264D_QT_CTX* qt = mb->qt;
  const int x = mb->mb_x;
  const int parity = mb->mb_y & 1;
  uint8_t* luma = p.plane[0];
  const ptrdiff_t ls = p.stride[0];
  const ptrdiff_t cs = p.stride[1];
  const uint16_t type = mb->types[0];
  const bool scaled = mb->slice->scaling_matrices != 0;
  // Intra prediction reads the row above from the saved unfiltered copy, as deblocking may change
  // the picture itself.
  const uint8_t* top_y = H264D_IMG_IntraRowY(img, parity ^ 1) + 16 * x;
  PrefetchDestination(mb, p);

  if (MbIsIPCM(type)) {
    H264D_INTRA_ProcessIpcm(p.stride, mb->pcm, p.plane);
  } else {
    if (MbIsI16x16(type)) {
      H264D_INTRA_Process16x16(intra, ls, top_y, luma);
      H264D_QT_ProcessIntra16x16(qt, mb, luma, ls, scaled);
    } else if (type & MBT_T8x8) {
      // Each block is predicted and gets its residual before the next one starts, because later
      // blocks predict from the finished samples of earlier ones.
      for (int k = 0; k < 4; ++k) {
        uint8_t* dst = luma + (k >> 1) * 8 * ls + (k & 1) * 8;
        // Blocks 0 and 1 touch the macroblock above and use the saved row; blocks 2 and 3 use the
        // row just reconstructed inside this macroblock.
        const uint8_t* top = k < 2 ? top_y + 8 * k : dst - ls;
        H264D_INTRA_Process8x8(intra, k, ls, top, dst);
        if (mb->cbp & (1 << k)) H264D_QT_ProcessIntra8x8(qt, mb, dst, k, ls, scaled);
      }
    } else {
      for (int b = 0; b < 16; ++b) {
        const int bx = H264D_BlockX(b), by = H264D_BlockY(b);
        uint8_t* dst = luma + by * ls + bx;
        const uint8_t* top = by == 0 ? top_y + bx : dst - ls;
        H264D_INTRA_Process4x4(intra, b, ls, top, dst);
        // The test is per 4x4 block, finer than cbp, whose luma bits each cover four such blocks.
        if (mb->nnz_cache[H264D_NNZ_SCAN[b]] != 0) {
          H264D_QT_ProcessIntra4x4(qt, mb, dst, b, ls, scaled);
        }
      }
    }
    const uint8_t* top_cb = H264D_IMG_IntraRowC(img->intra_row_cb, img, parity ^ 1) + 8 * x;
    const uint8_t* top_cr = H264D_IMG_IntraRowC(img->intra_row_cr, img, parity ^ 1) + 8 * x;
    H264D_INTRA_ProcessChroma(intra, top_cb, top_cr, p.plane[1], p.plane[2], cs, x);
    if (mb->cbp & 0x30) H264D_QT_ProcessChroma(qt, mb, p.plane[1], p.plane[2], cs, scaled);
  }
  if (mb->slice->deblocking_enabled) H264D_LPF_CalcBsIntra(mb->lpf, mb);
  // Must come after the residual is added, since the next row predicts from reconstructed samples.
  StoreBottomRows(mb, p);
}

int32_t H264D_parse_inter_mb(H264D_MB_CTX* mb, bool is_b) {
  H264D_ECD_CTX* e = mb->ecd;
  int32_t r = is_b ? H264D_INTER_ParseBSliceMVandRefIdx(mb) : H264D_INTER_ParsePSliceMVandRefIdx(mb);
  if (r != H264D_OK) return r;
  const int32_t cbp = H264D_ECD_ParseCodedBlockPattern(e, mb, 1);
  if (cbp < 0 || cbp >= 48) return H264D_ERR_DAMAGED;
  mb->cbp = static_cast<uint16_t>(cbp);
  const H264D_SLICE_CTX* s = mb->slice;
  // Read only after the motion parsing above has succeeded.
  const uint16_t type = mb->types[0];
  // The 8x8 transform needs 8x8 motion blocks (direct ones only with
  // direct_8x8_inference_flag).
  const bool inference = s->sps.direct_8x8_inference_flag != 0;
  const bool blocks_8x8 = (type & MBT_PART) != 5 && (!(type & MBT_DIRECT) || inference);
  // The flag is present only when luma is coded: a cbp of 0x20 has chroma alone and skips it. It
  // sits between cbp and the QP delta in the stream, so it must be read here.
  if ((cbp & 15) && s->pps.transform_8x8_mode_flag && blocks_8x8) {
    if (H264D_ECD_ParseTransformSize8x8Flag(e, mb)) mb->types[0] |= MBT_T8x8;
  }
  if (cbp == 0) {
    mb->qp_delta = 0;
    return H264D_OK;
  }
  int32_t delta;
  r = H264D_ECD_ParseMbQpDelta(e, mb->qp_delta, &delta);
  if (r != H264D_OK) return r;
  H264D_ApplyQpDelta(mb, delta);
  r = H264D_QT_ParseResidual(mb->qt, mb);
  return r == H264D_OK ? H264D_OK : H264D_ERR_DAMAGED;
}

// Inter prediction fills the whole macroblock first and the residual is added afterwards, as no
// block depends on its neighbours' samples. On an error the function returns before the bottom
// rows are saved.
int32_t H264D_process_mb(H264D_MB_CTX* mb, const H264D_MB_PLANES& p, bool skipped) {
  uint8_t* const dst[3] = {p.plane[0], p.plane[1], p.plane[2]};
  const ptrdiff_t strides[2] = {p.stride[0], p.stride[1]};
  if (mb->img->threads > 1) {
    // Motion compensation may read reference rows another thread is still decoding, so the wait
    // has to precede it.
    const int32_t w = H264D_THREAD_WaitMbRefs(mb);
    if (w != H264D_OK) return w;
  }
  PrefetchDestination(mb, p);
  const int32_t r = H264D_INTER_Process(mb, dst, strides);
  if (r != H264D_OK) return r;
  // A skipped macroblock has no residual, whatever cbp holds.
  if (!skipped && mb->cbp != 0) {
    H264D_QT_CTX* qt = mb->qt;
    const bool scaled = mb->slice->scaling_matrices != 0;
    if (mb->cbp & 15) {
      if (mb->types[0] & MBT_T8x8) {
        H264D_QT_ProcessInterIdct8x8(qt, mb, p.plane[0], p.stride[0], scaled);
      } else {
        H264D_QT_ProcessInterIdct4x4(qt, mb, p.plane[0], p.stride[0], scaled);
      }
    }
    if (mb->cbp & 0x30) H264D_QT_ProcessChroma(qt, mb, p.plane[1], p.plane[2], p.stride[1], scaled);
  }
  if (mb->slice->deblocking_enabled) {
    // Only neighbours in another slice are missing from the caches.
    if ((mb->types[1] == 0 && mb->mb_x > 0) || (mb->types[2] == 0 && mb->mb_y > 0)) {
      H264D_IMG_GetMbInfoBs(mb->img, mb);
    }
    H264D_LPF_CalcBsInter(mb->lpf, mb);
  }
  StoreBottomRows(mb, p);
  return H264D_OK;
}
