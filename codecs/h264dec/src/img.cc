/*
 * Lays out the row store and moves per-macroblock records between it and the macroblock context.
 * Most records are kept for two macroblock rows, selected by the parity of mb_y, so a row is
 * overwritten two rows later. For each macroblock, H264D_IMG_GetMbInfo loads what prediction needs
 * from the left and above, and H264D_IMG_SetMbInfo stores the result for later neighbours. The
 * left neighbour comes from what the previous macroblock left in the context, so macroblocks must
 * pass through in order, with the neighbour type words set beforehand. H264D_IMG_GetMbInfoBs then
 * adds the neighbours that lie in other slices.
 */
#include "img.h"

#include <new>

// Serves both for measuring and for placing: all Take calls come before the placing check, so both
// passes count the same sizes. A measuring pass returns there without writing through any pointer
// or setting the handle.
int32_t H264D_IMG_Layout(MemCarver* status, MemCarver* work, int32_t width_mb, int32_t height_mb,
                         H264D_IMG_CTX** handle) {
  if (width_mb < 4 || height_mb < 4) return H264D_ERR_PARAM;
  const int32_t w = width_mb;
  auto* img = status->Take<H264D_IMG_CTX>(sizeof(H264D_IMG_CTX));
  uint8_t* avail = work->Take(2 * w);
  uint8_t* qp = work->Take(2 * w);
  uint8_t* qpcb = work->Take(2 * w);
  uint8_t* qpcr = work->Take(2 * w);
  // Two rows of 24 bytes per macroblock. Sizes are in bytes, so the 16-bit records below take 4 *
  // w for their two rows.
  uint8_t* nnz = work->Take(48 * w);
  auto* cbp = work->Take<uint16_t>(4 * w);
  auto* slice_num = work->Take<uint16_t>(4 * w);
  // Two halves with padding around each, so reads one sample left of column 0
  // and past the last column stay inside.
  uint8_t* row_y = work->Take(2 * (16 * w + kIntraRowPad) + kIntraRowPad);
  uint8_t* row_cb = work->Take(2 * (8 * w + kIntraRowPad) + kIntraRowPad);
  uint8_t* row_cr = work->Take(2 * (8 * w + kIntraRowPad) + kIntraRowPad);
  const int32_t ring_mbs = H264D_IMG_MotionRingMbs(w);
  // 64 bytes per macroblock: sixteen 4-byte vectors, one ring for each list.
  auto* ring0 = work->Take<int32_t>(64 * ring_mbs);
  auto* ring1 = work->Take<int32_t>(64 * ring_mbs);
  if (!status->placing() || status->failed() || work->failed()) {
    return status->failed() || work->failed() ? H264D_ERR_MEM : H264D_OK;
  }
  // Value-initialisation zeroes the fields not assigned below, such as cur_pic and field_shift.
  new (img) H264D_IMG_CTX();
  img->width_px = 16 * w;
  img->height_px = 16 * height_mb;
  img->width_mb = w;
  img->height_mb = height_mb;
  for (int f = 0; f < 2; ++f) {
    // Set 1 doubles the stride for field pictures, whose lines are two frame lines apart. With w =
    // 120, block 6 lies at x 8, y 4: offset 7688 in set 0 and 15368 in set 1.
    const int stride = 16 * w * (f + 1);
    for (int i = 0; i < 16; ++i) {
      // Decoding order: 8x8 quadrant i / 4, then the 4x4 block inside it.
      const int x = ((i >> 2) & 1) * 8 + (i & 1) * 4;
      const int y = ((i >> 3) & 1) * 8 + ((i >> 1) & 1) * 4;
      img->blk_offset[f][i] = y * stride + x;
    }
  }
  img->avail_table = avail;
  img->qp_row = qp;
  img->qpc_cb_row = qpcb;
  img->qpc_cr_row = qpcr;
  img->nnz_row = nnz;
  img->cbp_row = cbp;
  img->slice_num_row = slice_num;
  // The pointers skip the leading pad, so index -1 is still inside the buffer. The second half
  // starts 16 * w + kIntraRowPad further on, which leaves a pad between the halves and one at the
  // end.
  img->intra_row_y = row_y + kIntraRowPad;
  img->intra_row_cb = row_cb + kIntraRowPad;
  img->intra_row_cr = row_cr + kIntraRowPad;
  img->cur_avail = avail;
  img->mv_ring[0] = ring0;
  img->mv_ring[1] = ring1;
  // The ring size is a power of two, so masking an address wraps it: w = 120 needs 122, gets 128,
  // and the mask is 127.
  img->mv_ring_mask = ring_mbs - 1;
  std::memset(avail, 0, 2 * w);
  std::memset(qp, 0, 2 * w);
  std::memset(qpcb, 0, 2 * w);
  std::memset(qpcr, 0, 2 * w);
  std::memset(nnz, 0, 48 * w);
  std::memset(cbp, 0, 4 * w);
  std::memset(slice_num, 0, 4 * w);
  // 128 is the middle of the 8-bit sample range; the pads are filled with it too.
  std::memset(row_y, 128, 2 * (16 * w + kIntraRowPad) + kIntraRowPad);
  std::memset(row_cb, 128, 2 * (8 * w + kIntraRowPad) + kIntraRowPad);
  std::memset(row_cr, 128, 2 * (8 * w + kIntraRowPad) + kIntraRowPad);
  *handle = img;
  return H264D_OK;
}

// Runs the layout with carvers that only count. The sizes are written only on success.
int32_t H264D_IMG_GetMemSize(int32_t width_mb, int32_t height_mb, uint64_t* status_size,
                             uint64_t* work_size) {
  if (status_size == nullptr || work_size == nullptr) return H264D_ERR_NULL;
  MemCarver s, w;
  H264D_IMG_CTX* unused = nullptr;
  const int32_t ret = H264D_IMG_Layout(&s, &w, width_mb, height_mb, &unused);
  if (ret != H264D_OK) return ret;
  *status_size = s.used();
  *work_size = w.used();
  return H264D_OK;
}

void H264D_IMG_InitMbAvailTable(H264D_IMG_CTX* img, int32_t first_mb_x, int32_t first_mb_y,
                                int32_t width_mb) {
  // Kept as a table of the slice's first two rows for inspection; the per-MB
  // answer comes from H264D_IMG_MbAvail.
  const int32_t first = first_mb_y * width_mb + first_mb_x;
  for (int x = 0; x < width_mb; ++x) {
    img->avail_table[x] = H264D_IMG_MbAvail(img, x, first_mb_y, first);
    // In the second row some neighbours still precede the slice. If the slice starts at x = 5, the
    // macroblock at x = 4 one row down has A and C but neither B nor D, giving 5.
    img->avail_table[width_mb + x] = H264D_IMG_MbAvail(img, x, first_mb_y + 1, first);
  }
  img->cur_avail = img->avail_table;
}

void H264D_IMG_GetMbInfo(H264D_IMG_CTX* img, H264D_MB_CTX* mb, bool cavlc) {
  const int32_t w = img->width_mb;
  const int32_t x = mb->mb_x;
  // The row above has the opposite parity: an odd row reads the first half and an even row the
  // second.
  const int32_t other = (mb->mb_y & 1) ? 0 : w;
  uint8_t* nnz = mb->nnz_cache;
  const bool u = cavlc || MbIsIntra(mb->types[0]) || mb->types[0] == 0;
  // Value for the counts of a missing neighbour. Without CAVLC, an inter macroblock takes it as
  // having no coefficients, while an intra one takes it as coded.
  const uint8_t fill = u ? 64 : 0;
  const uint16_t cbp_na = u ? 0x1CF : 0x00F;

  // This must come before the next assignment: mb->slice_num still holds the previous macroblock's
  // number here. -1 marks the picture edge.
  mb->slice_num_left = x > 0 ? mb->slice_num : -1;
  mb->slice_num = static_cast<int16_t>(mb->slice->slice_num);
  mb->slice_num_top = mb->mb_y > 0 ? static_cast<int16_t>(img->slice_num_row[x + other]) : -1;

  if (mb->types[1] != 0) {
    mb->cbp_left = mb->cbp;
    // The cache still holds the previous macroblock's counts, so its right column moves to the
    // position left of column 0. This has to happen before the counts are cleared below.
    nnz[11] = nnz[15];
    nnz[19] = nnz[23];
    nnz[27] = nnz[31];
    nnz[35] = nnz[39];
    nnz[47] = nnz[49];
    nnz[55] = nnz[57];
    nnz[65] = nnz[67];
    nnz[73] = nnz[75];
  } else {
    mb->cbp_left = cbp_na;
    nnz[11] = nnz[19] = nnz[27] = nnz[35] = fill;
    nnz[47] = nnz[55] = nnz[65] = nnz[73] = fill;
  }
  if (mb->types[2] != 0) {
    const uint8_t* rec = img->nnz_row + 24 * (x + other);
    mb->cbp_top = img->cbp_row[x + other];
    // Only the bottom edge of the stored record matters here: luma 12 to 15, Cb 18 and 19, Cr 22
    // and 23.
    std::memcpy(nnz + 4, rec + 12, 4);
    nnz[40] = rec[18];
    nnz[41] = rec[19];
    nnz[58] = rec[22];
    nnz[59] = rec[23];
  } else {
    mb->cbp_top = cbp_na;
    std::memset(nnz + 4, fill, 4);
    nnz[40] = nnz[41] = nnz[58] = nnz[59] = fill;
  }
  // The current macroblock's own counts.
  std::memset(nnz + 12, 0, 4);
  std::memset(nnz + 20, 0, 4);
  std::memset(nnz + 28, 0, 4);
  std::memset(nnz + 36, 0, 4);
  nnz[48] = nnz[49] = nnz[56] = nnz[57] = 0;
  nnz[66] = nnz[67] = nnz[74] = nnz[75] = 0;
  nnz[0] = nnz[1] = nnz[2] = 0;
  mb->sub_types[0] = mb->sub_types[1] = mb->sub_types[2] = mb->sub_types[3] = 0;
}

// Stores the finished macroblock in its own parity row. The type word goes to mb_types, which is
// indexed by picture address and is not overwritten by later rows.
void H264D_IMG_SetMbInfo(H264D_IMG_CTX* img, H264D_MB_CTX* mb, uint16_t* mb_types) {
  const int32_t idx = mb->mb_x + ((mb->mb_y & 1) ? img->width_mb : 0);
  if (MbIsIPCM(mb->types[0])) {
    const H264D_PPS& pps = mb->slice->pps;
    img->qp_row[idx] = 0;
    // An IPCM macroblock counts as QP 0, so its chroma QP is the offset clipped at 0: an offset of
    // 4 gives 4, and -3 gives 0.
    img->qpc_cb_row[idx] = static_cast<uint8_t>(pps.chroma_qp_index_offset > 0 ? pps.chroma_qp_index_offset : 0);
    img->qpc_cr_row[idx] =
        static_cast<uint8_t>(pps.second_chroma_qp_index_offset > 0 ? pps.second_chroma_qp_index_offset : 0);
  } else {
    img->qp_row[idx] = static_cast<uint8_t>(mb->qp);
    img->qpc_cb_row[idx] = static_cast<uint8_t>(mb->qpc_cb);
    img->qpc_cr_row[idx] = static_cast<uint8_t>(mb->qpc_cr);
  }
  img->cbp_row[idx] = mb->cbp;
  img->slice_num_row[idx] = static_cast<uint16_t>(mb->slice_num);
  mb_types[mb->mb_addr] = mb->types[0];
  const uint8_t* nnz = mb->nnz_cache;
  uint8_t* rec = img->nnz_row + 24 * idx;
  // Record layout: 16 luma counts in raster order, then four for Cb and four for Cr.
  std::memcpy(rec + 0, nnz + 12, 4);
  std::memcpy(rec + 4, nnz + 20, 4);
  std::memcpy(rec + 8, nnz + 28, 4);
  std::memcpy(rec + 12, nnz + 36, 4);
  rec[16] = nnz[48];
  rec[17] = nnz[49];
  rec[18] = nnz[56];
  rec[19] = nnz[57];
  rec[20] = nnz[66];
  rec[21] = nnz[67];
  rec[22] = nnz[74];
  rec[23] = nnz[75];
}

void H264D_IMG_GetMbInfoBs(H264D_IMG_CTX* img, H264D_MB_CTX* mb) {
  const int32_t w = img->width_mb;
  const int32_t x = mb->mb_x, y = mb->mb_y;
  const H264D_PICTURE* pic = img->cur_pic;
  uint8_t* nnz = mb->nnz_cache;
  // A zero type word with x > 0 means the left macroblock is in the picture but was not available
  // for prediction. Otherwise its counts are already loaded.
  if (mb->types[1] == 0 && x > 0) {
    const int32_t idx = x - 1 + ((y & 1) ? w : 0);
    const int32_t addr = mb->mb_addr - 1;
    mb->cbp_left = img->cbp_row[idx];
    const uint8_t* rec = img->nnz_row + 24 * idx;
    for (int k = 0; k < 4; ++k) nnz[kNnz0 - 1 + 8 * k] = rec[3 + 4 * k];
    for (int l = 0; l < 2; ++l) {
      const int8_t* r = pic->ref[l] + 4 * addr;
      const int32_t* mv = pic->mv[l] + 16 * (addr & pic->mv_mask);
      for (int k = 0; k < 4; ++k) {
        // References are kept per 8x8 block, so the right edge uses block 1 for the upper two rows
        // and block 3 for the lower two. Vectors are per 4x4 block: row k = 2 takes block 3 and
        // vector 11.
        const int8_t ref = r[k < 2 ? 1 : 3];
        mb->ref_cache[l][kCache0 - 1 + 8 * k] = ref;
        // An unused reference gets a zero vector, so whatever the motion array holds there has no
        // influence.
        mb->mv_cache[l][kCache0 - 1 + 8 * k] = ref < 0 ? 0 : mv[3 + 4 * k];
      }
    }
  }
  if (mb->types[2] == 0 && y > 0) {
    const int32_t idx = x + ((y & 1) ? 0 : w);
    // In field pictures the macroblock above is two widths back in address, because the rows of
    // both fields alternate. The row store index above depends only on the parity of y.
    const int32_t addr = mb->mb_addr - (w << img->field_shift);
    mb->cbp_top = img->cbp_row[idx];
    const uint8_t* rec = img->nnz_row + 24 * idx;
    std::memcpy(nnz + kNnz0 - 8, rec + 12, 4);
    for (int l = 0; l < 2; ++l) {
      const int8_t* r = pic->ref[l] + 4 * addr;
      const int32_t* mv = pic->mv[l] + 16 * (addr & pic->mv_mask);
      for (int k = 0; k < 4; ++k) {
        // The bottom edge uses 8x8 blocks 2 and 3, with vectors 12 to 15.
        const int8_t ref = r[k < 2 ? 2 : 3];
        mb->ref_cache[l][kCache0 - 8 + k] = ref;
        mb->mv_cache[l][kCache0 - 8 + k] = ref < 0 ? 0 : mv[12 + k];
      }
    }
  }
}
