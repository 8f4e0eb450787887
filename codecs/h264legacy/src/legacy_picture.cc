// One coded picture of a block: the frame header, one or two fields, the
// macroblock loop, deblocking, the two-slot references with their refresh
// handling, the made-up second field and the copy to the caller.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "legacy_decoder.h"

namespace h264legacy {
namespace {

// Assembled byte by byte, so alignment and host byte order do not matter. The casts come before
// the shifts because a top byte of 0x80 or more would overflow a signed int.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Stride of the padded reference planes; the pictures being decoded are packed without padding.
ptrdiff_t LumaStride(const Decoder* d) { return d->W + 2 * kLumaPad; }
ptrdiff_t ChromaStride(const Decoder* d) { return d->W / 2 + 2 * kChromaPad; }

void H264_update_E_frame_info(Decoder* d) {
  const bool refresh = (d->flags & H264_FLAG_REFRESH) != 0;
  if (d->pic_type == kPicI) {
    d->keep_flag = 0;
    if (refresh) {
      d->keep_flag = 1;
      d->refresh_stage = 1;
    }
  } else if (d->pic_type == kPicP && d->keep_flag && refresh) {
    if (d->refresh_stage == 2) {
      d->keep_flag = 0;
      d->refresh_stage = 0;
    } else {
      d->refresh_stage = 1;
    }
  }
}

// Reads the first 16 header bytes, so the caller must have checked the length. Decoder fields are
// already changed when it returns 0.
int H264_PictureHeader(Decoder* d, const uint8_t* h) {
  const int frame_type = h[0] | h[1] << 8;
  const int subtype = h[2] | h[3] << 8;
  d->flags = Le32(h + 8);
  d->qp = static_cast<int8_t>(h[12]);
  d->deblock_mode = static_cast<int8_t>(h[13]);
  d->reserved0 = static_cast<int8_t>(h[14]);
  d->reserved1 = static_cast<int8_t>(h[15]);
  if (d->deblock_mode > 7) return 0;
  switch (frame_type) {
    case H264_FRAME_B:
      d->pic_type = kPicB;
      break;
    case H264_FRAME_P:
      d->pic_type = kPicP;
      break;
    case H264_FRAME_I:
      if (subtype > 7) return 0;
      d->pic_type = kPicI;
      d->slice_header = (d->flags & H264_FLAG_STD_SYNTAX) != 0;
      d->syntax = d->slice_header ? kStandard : kCompact;
      break;
    default:
      return 0;
  }
  d->frame_type = frame_type;
  H264_update_E_frame_info(d);
  // The field flag of the picture must agree with the mode the decoder is running in.
  return ((d->flags & H264_FLAG_FIELD) != 0) == (d->field_mode != 0);
}

void H264_reflush_ref_buf(RefSet* s) {
  // Only the plane pointers change places; no samples are copied.
  for (int p = 0; p < 3; ++p) std::swap(s->slot[0][p], s->slot[1][p]);
}

int init_frame(Decoder* d, const H264_PICTURE* target) {
  if (!init_dequant_coeff(d)) return 0;
  const int64_t M = static_cast<int64_t>(d->mb_cols) * d->mb_rows;
  // The second field lies directly behind the first in each plane. With W = 352 and H = 144 the
  // luma offset is 50688 and the chroma offset 12672.
  const size_t luma_field = d->field_index ? static_cast<size_t>(d->W) * d->H : 0;
  d->cur[0] = target->y + luma_field;
  d->cur[1] = target->u + luma_field / 4;
  d->cur[2] = target->v + luma_field / 4;
  d->set = &d->sets[d->field_index ? 1 : 0];
  if (d->pic_type != kPicI) {
    // Four modes per macroblock in the 8x8 layout, sixteen otherwise.
    std::memset(d->intra_modes, 0, (d->flags & H264_FLAG_8X8) ? 4 * M : 16 * M);
    if (d->pic_type == kPicP) {
      // Two 16-bit components per macroblock make 4 * M bytes.
      std::memset(d->set->colocated, 0, 4 * M);
      std::memset(d->set->motion_flag, 0xFF, M);
      d->b_counter = 0;
      // At stage 1 the swap makes the older slot the one to predict from. It is left out while
      // H264_DecodeFrame has the first field's planes in slot 1, because the later restore writes
      // to that same slot.
      if (!d->replaced_field && d->refresh_stage == 1) H264_reflush_ref_buf(d->set);
    } else {
      for (int16_t* mv : {d->direct_fwd, d->direct_bwd, d->b_fwd, d->b_bwd}) {
        std::memset(mv, 0, 4 * M);
      }
      std::memset(d->fwd_ref, 0xFF, M);
      std::memset(d->bwd_ref, 0xFF, M);
      // Both fields of a B picture share one count, which direct vectors use as the picture's
      // distance from its forward reference.
      if (d->field_index == 0) d->b_counter++;
    }
  }
  H264_init_functions(d);
  return 1;
}

// Returns 1 when the macroblock decoded.
int decode_one_macroblock(Decoder* d, int16_t* coef) {
  d->pix_x = 16 * d->mb_col;
  d->pix_y = 16 * d->mb_row;
  d->nnz_offset = 24 * d->mb_col;
  const int r = d->k.read_macroblock(d, coef);
  // Skipped macroblocks consume no bits, so reading past the end is tolerated while at least one
  // more is pending. The count has already been lowered: in a run of 3 the first two are exempt
  // and the third is checked.
  if (d->br.PastEnd() && !(d->pic_type != kPicI && d->skip_run >= 1)) return 0;
  switch (r) {
    case 0:
      d->k.copy_mb(d);
      return 1;
    case 1:
      H264_recon_one_BSkipMB(d);
      return 1;
    case 2:
      H264_recon_one_macroblock(d, coef);
      return 1;
    default:
      return 0;
  }
}

int H264_decode_slice(Decoder* d) {
  const size_t row_bytes = 24 * static_cast<size_t>(d->mb_cols);
  if (d->syntax == kStandard) {
    // The row filled with 0x80 becomes nnz_row[1] at the swap for the first macroblock row, which
    // so sees a marker above it instead of old counts.
    std::swap(d->nnz_row[0], d->nnz_row[1]);
    std::memset(d->nnz_row[0], 0x80, row_bytes);
  }
  // The reconstruction kernels leave every coefficient they use at zero.
  alignas(16) int16_t coef[384] = {};
  // Forces the first macroblock of a P or B picture to read a skip run.
  d->skip_run = -1;
  for (d->mb_row = 0; d->mb_row < d->mb_rows; ++d->mb_row) {
    if (d->syntax == kStandard) {
      std::swap(d->nnz_row[0], d->nnz_row[1]);
      std::memset(d->nnz_row[0], 0, row_bytes);
    }
    for (d->mb_col = 0; d->mb_col < d->mb_cols; ++d->mb_col) {
      if (!decode_one_macroblock(d, coef)) return 0;
    }
  }
  return 1;
}

// Stores the decoded picture (or field) as the newest reference.
void H264_copy2fb(Decoder* d) {
  RefSet* s = d->set;
  // The swap makes the older picture the one to be overwritten and moves the previous newest to
  // slot 0. Without it the newest is replaced and slot 0 is kept.
  if (!(d->keep_flag && d->refresh_stage != 2)) H264_reflush_ref_buf(s);
  const int W = d->W, H = d->H;
  for (int p = 0; p < 3; ++p) {
    const int w = p ? W / 2 : W, h = p ? H / 2 : H;
    const ptrdiff_t stride = p ? ChromaStride(d) : LumaStride(d);
    for (int y = 0; y < h; ++y) {
      std::memcpy(s->slot[1][p] + y * stride, d->cur[p] + static_cast<size_t>(y) * w, w);
    }
    // Vectors may point outside the picture, so the borders have to be renewed with every stored
    // plane.
    PadPlane(s->slot[1][p], stride, w, h, p ? kChromaPad : kLumaPad);
  }
}

int H264_DecodeFrame(Decoder* d, const uint8_t* data, uint32_t size, const H264_PICTURE* target,
                     int field_index) {
  d->br.Init(data, size);
  d->field_index = field_index;
  d->chroma_offset = 0;
  if (d->slice_header && !H264DEC_slice_header(d)) return 0;
  uint8_t* replaced[3] = {nullptr, nullptr, nullptr};
  // The second field of an I picture predicts from the first. A standard
  // slice header has already made it P: the frame header tells.
  if (d->frame_type == H264_FRAME_I && d->field_index == 1) {
    d->pic_type = kPicP;
    for (int p = 0; p < 3; ++p) {
      replaced[p] = d->sets[1].slot[1][p];
      d->sets[1].slot[1][p] = d->sets[0].slot[1][p];
    }
    d->replaced_field = 1;
  }
  // A failure is remembered rather than returned at once, because the borrowed plane pointers must
  // be put back first.
  const bool set_up = init_frame(d, target) != 0;
  int result = 0;
  if (set_up) {
    result = H264_decode_slice(d);
    // Deblocking also runs on a picture whose slice failed partway. Mode 7 turns it off, and B
    // pictures need bdeblock as well.
    if (!(d->pic_type == kPicB && !d->bdeblock) && d->deblock_mode != 7) d->k.deblock(d);
  }
  // This has to precede H264_copy2fb, which would otherwise store the second field over the first
  // field's reference plane.
  if (d->replaced_field) {
    for (int p = 0; p < 3; ++p) d->sets[1].slot[1][p] = replaced[p];
    d->replaced_field = 0;
  }
  if (set_up && d->pic_type != kPicB) H264_copy2fb(d);
  return result;
}

void H264_GetBottom(Decoder* d, const H264_PICTURE* picture, int W, int H) {
  // H is the height of one field, so the made-up field is written right after the decoded one in
  // each plane.
  const size_t luma = static_cast<size_t>(W) * H;
  d->k.linear_field(picture->y, picture->y + luma, W, H);
  d->k.linear_field(picture->u, picture->u + luma / 4, W / 2, H / 2);
  d->k.linear_field(picture->v, picture->v + luma / 4, W / 2, H / 2);
}

// Crops the internal picture, whose rows are W samples apart, to packed rows of the display width.
void H264_GetDisplayFrame(Decoder* d, const H264_PICTURE* slot) {
  const int w = d->width, h = d->height;
  for (int y = 0; y < h; ++y) {
    std::memcpy(slot->y + static_cast<size_t>(y) * w,
                d->internal[0] + static_cast<size_t>(y) * d->W, w);
  }
  if (h < 2) return;
  for (int p = 1; p < 3; ++p) {
    uint8_t* dst = p == 1 ? slot->u : slot->v;
    for (int y = 0; y < h / 2; ++y) {
      std::memcpy(dst + static_cast<size_t>(y) * (w / 2),
                  d->internal[p] + static_cast<size_t>(y) * (d->W / 2), w / 2);
    }
  }
}

}  // namespace

void PadPlane(uint8_t* origin, ptrdiff_t stride, int width, int height, int pad) {
  for (int y = 0; y < height; ++y) {
    uint8_t* row = origin + y * stride;
    std::memset(row - pad, row[0], pad);
    std::memset(row + width, row[width - 1], pad);
  }
  const int w = width + 2 * pad;
  // The rows copied up and down already include their side padding, which fills the corners with
  // the corner samples.
  for (int y = 1; y <= pad; ++y) {
    std::memcpy(origin - y * stride - pad, origin - pad, w);
    std::memcpy(origin + (height - 1 + y) * stride - pad, origin + (height - 1) * stride - pad, w);
  }
}

void H264_LinearField_C(const uint8_t* src, uint8_t* dst, int row_bytes, int rows) {
  for (int y = 0; y + 1 < rows; ++y) {
    const uint8_t* a = src + static_cast<size_t>(y) * row_bytes;
    const uint8_t* b = a + row_bytes;
    uint8_t* out = dst + static_cast<size_t>(y) * row_bytes;
    // Each row is averaged with the one below, rounding halves up: 10 and 13 give 12. The last row
    // has none below and is copied.
    for (int x = 0; x < row_bytes; ++x) out[x] = static_cast<uint8_t>((a[x] + b[x] + 1) >> 1);
  }
  if (rows > 0) {
    std::memcpy(dst + static_cast<size_t>(rows - 1) * row_bytes,
                src + static_cast<size_t>(rows - 1) * row_bytes, row_bytes);
  }
}

// Decodes into the internal planes when they exist, otherwise straight into the caller's slot. A
// failure returns 0 before the refresh stage advances and before anything is copied from the
// internal planes.
int H264_DecodeOneFrame(Decoder* d, const uint8_t* frame, uint32_t available,
                        const H264_PICTURE* slot) {
  const bool internal = d->internal[0] != nullptr;
  const H264_PICTURE target =
      internal ? H264_PICTURE{d->internal[0], d->internal[1], d->internal[2]} : *slot;
  // The header and its payload must lie inside the block.
  if (available < H264_FRAME_HEADER_SIZE) return 0;
  const uint32_t payload_size = Le32(frame + 16);
  // The earlier length check keeps this subtraction from wrapping, whereas adding the header size
  // to payload_size could overflow.
  if (payload_size > available - H264_FRAME_HEADER_SIZE) return 0;
  if (!H264_PictureHeader(d, frame)) return 0;
  if (d->display_option == 0 && d->pic_type == kPicI) d->single_field = 0;
  if (d->flags & H264_FLAG_ONE_FIELD) d->single_field = 1;
  const bool two_fields = d->field_mode && !d->single_field;
  const uint32_t field1_size = Le32(frame + 4);
  if (two_fields && field1_size > payload_size) return 0;
  const uint8_t* payload = frame + H264_FRAME_HEADER_SIZE;
  // The first field is given the whole payload; field1_size only marks where the second begins.
  if (!H264_DecodeFrame(d, payload, payload_size, &target, 0)) return 0;
  if (two_fields) {
    if (payload_size - field1_size == 0) return 0;
    if (!H264_DecodeFrame(d, payload + field1_size, payload_size - field1_size, &target, 1)) {
      return 0;
    }
  }
  if (d->field_mode && d->display_option == 0 && (d->flags & H264_FLAG_ONE_FIELD)) {
    H264_GetBottom(d, &target, d->W, d->H);
  }
  // Stage 1 lasts for one picture and becomes 2 for the next; any other stage falls back to 0.
  d->refresh_stage = d->refresh_stage == 1 ? 2 : 0;
  if (internal) H264_GetDisplayFrame(d, slot);
  return 1;
}

// Selects the kernels that depend on the picture header, so init_frame repeats it for every field.
// The bicubic filter wins if both filter flags are set.
void H264_init_functions(Decoder* d) {
  Kernels& k = d->k;
  switch (d->deblock_mode) {
    case 0:
      k.deblock = k.deblock_frame_compact;
      break;
    default:
      k.deblock = H264_DeblockFrame_jm61e;
      break;
  }
  d->std_deblock = d->deblock_mode != 0 && d->deblock_mode != 1;
  if (d->flags & H264_FLAG_BICUBIC) {
    k.luma_interp = k.luma_bicubic;
  } else if (d->flags & H264_FLAG_SIX_TAP) {
    k.luma_interp = k.luma_6tap;
  } else {
    k.luma_interp = k.luma_2tap;
  }
  k.read_macroblock = H264_JM20_read_one_macroblock;
  k.intra4x4 = H264_JM20_Intra4x4Prediction;
  k.intra8x8 = H264_JM20_Intra8x8Prediction;
  k.copy_mb = H264_JM20_recon_one_CopyMB;
}

void InstallKernels(Decoder* d) {
  Kernels& k = d->k;
  k.luma_idct = H264_luma_idct_C;
  k.luma_idct_inter8x8 = H264_luma_idct_inter8x8_C;
  k.luma_idct8x8 = H264_luma_idct8x8_C;
  k.chroma_idct = H264_chroma_idct_C;
  k.noise_reducer = H264_MacroBlockNoiseReducer_C;
  k.deblock_frame_compact = H264_DeblockFrame_jm20_C;
  k.deblock_mb = H264_DeblockMb_jm61e_C;
  k.luma_2tap = H264_luma_prediction_2tap_C;
  k.luma_6tap = H264_luma_prediction_6tap_C;
  k.luma_bicubic = H264_luma_prediction_bicubic_C;
  k.chroma_interp = H264_chroma_prediction_C;
  k.luma_average = H264_luma_mb_average_C;
  k.chroma_average = H264_chroma_mb_average_C;
  k.linear_field = H264_LinearField_C;
  // Comes last because it copies pointers assigned above, such as luma_2tap and
  // deblock_frame_compact.
  H264_init_functions(d);
}

}  // namespace h264legacy
