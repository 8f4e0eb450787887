// The picture loop: one call codes a frame, or two field pictures, as one
// slice each; reference storage with extended borders; temporal layers.
#include <cstring>

#include "enc_context.h"
#include "enc_tables.h"

namespace h264enc {
namespace {

// Indexed by pictures_since_idr modulo 4. The level also goes out as nal_ref_idc.
constexpr int kExtractFrame[4] = {3, 0, 2, 0};
// Phase 0 must reach past the level-2 picture to the last level-3 one: picture 4 has frame_num 2,
// and a difference of 2 names picture 0.
constexpr int kReorderFrame[4] = {2, 0, 0, 0};

// Sets the source planes for one picture. Frames use the caller's planes directly, while a field
// is gathered into field_in from every second row. The slice type must be final before this call,
// because it decides where rec_y points.
void TakeInput(Context* c, const _H264ENC_PICTURE_* pic, int parity) {
  c->parity = parity;
  const int w = c->pad_w, cw = w / 2;
  if (!c->field) {
    c->in_y = pic->y;
    c->in_u = pic->u;
    c->in_v = pic->v;
  } else {
    uint8_t* fy = c->field_in;
    uint8_t* fu = fy + w * c->pic_h;
    uint8_t* fv = fu + cw * (c->pic_h / 2);
    // Parity 1 takes rows 0, 2, 4 and so on; parity 2 takes rows 1, 3, 5.
    const int off = parity - 1;
    for (int y = 0; y < c->pic_h; ++y) std::memcpy(fy + y * w, pic->y + (2 * y + off) * w, w);
    for (int y = 0; y < c->pic_h / 2; ++y) {
      std::memcpy(fu + y * cw, pic->u + (2 * y + off) * cw, cw);
      std::memcpy(fv + y * cw, pic->v + (2 * y + off) * cw, cw);
    }
    c->in_y = fy;
    c->in_u = fu;
    c->in_v = fv;
  }
  if (c->slice_type != kSliceI) {
    std::memcpy(c->luma_work, c->in_y, static_cast<size_t>(w) * c->pic_h);
    c->rec_y = c->luma_work;
  } else {
    c->rec_y = c->in_y;
  }
}

// Copies a packed plane into one with a border on all sides and repeats the edge samples outwards.
// dst points at the first picture sample, so border rows and columns must exist before it.
void CopyPlane(uint8_t* dst, const uint8_t* src, int w, int h, int border) {
  const int ds = w + 2 * border;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = dst + y * ds;
    std::memcpy(row, src + y * w, w);
    std::memset(row - border, row[0], border);
    std::memset(row + w, row[w - 1], border);
  }
  // Runs after the side borders are filled, because copying full rows of ds bytes also fills the
  // corners.
  for (int y = 1; y <= border; ++y) {
    std::memcpy(dst - y * ds - border, dst - border, ds);
    std::memcpy(dst + (h - 1 + y) * ds - border, dst + (h - 1) * ds - border, ds);
  }
}

void StoreReference(Context* c, RefSlot* slot) {
  CopyPlane(slot->y, c->rec_y, c->pad_w, c->pic_h, kLumaBorder);
  CopyPlane(slot->u, c->in_u, c->pad_w / 2, c->pic_h / 2, kChromaBorder);
  CopyPlane(slot->v, c->in_v, c->pad_w / 2, c->pic_h / 2, kChromaBorder);
}

// Codes the current input as one picture (one slice). Returns 1, or 0 when
// the output buffer overflowed.
int EncodeOnePicture(Context* c, int q) {
  SetQuant(c, q);
  if (c->slice_type != kSliceI) BuildMvCost(c);
  c->scan = c->field ? kFieldScan : kFrameScan;
  // Parity 2 is the second field of the same access unit and gets no delimiter.
  if (c->parity == 1) WriteAccessUnitDelimiter(c);
  c->idr = c->pictures_since_idr == 0 && c->slice_type == kSliceI;
  if (c->idr) WriteParameterSets(c);
  int ref_idc = c->idr ? 3 : (c->slice_type == kSliceB ? 0 : 2);
  if (c->extraction) ref_idc = c->ref_level;
  BeginNal(c, ref_idc, c->idr ? 5 : 1);
  const int row = 24 + 24 * c->mb_w;
  c->nnz_top = c->nnz_rows[0];
  c->nnz_cur = c->nnz_rows[1];
  std::memset(c->nnz_top, 255, row);
  WriteSliceHeader(c, ref_idc);
  if (c->cabac) {
    // CABAC data starts on a byte boundary, so the header bits must leave the accumulator before
    // the coder starts.
    BwAlignOnes(&c->bw);
    BwFlushBytes(&c->bw);
    CabacInitSlice(c);
  }
  const int n = c->mb_w * c->mb_h;
  if (c->slice_type == kSliceI) {
    std::memset(c->cur->intra, 0, n);
  } else {
    std::memset(c->modes, 2, static_cast<size_t>(n) * 16);
  }
  c->skip_run = 0;
  bool overflow = false;
  for (int mby = 0; mby < c->mb_h && !overflow; ++mby) {
    for (int mbx = 0; mbx < c->mb_w; ++mbx) {
      // Checked before each macroblock; the writer drops bytes past the end, so running over by
      // one macroblock harms no memory and coding stops here.
      if (BwOverflow(&c->bw)) {
        overflow = true;
        break;
      }
      c->mb_x = mbx;
      c->mb_y = mby;
      c->mb_index = mby * c->mb_w + mbx;
      if (c->slice_type == kSliceI)
        CodeIMacroblock(c);
      else
        CodePMacroblock(c);
      if (c->cabac) {
        CabacWriteMacroblock(c);
        // A zero bin after a macroblock says that more follow, so the last one gets none here.
        if (c->mb_index + 1 < n) CabacEncodeTerminate(&c->cb, &c->bw, 0);
      } else {
        CavlcWriteMacroblock(c);
      }
    }
    // The row just coded becomes the upper neighbour of the next one; swapping pointers avoids a
    // copy.
    uint8_t* t = c->nnz_top;
    c->nnz_top = c->nnz_cur;
    c->nnz_cur = t;
  }
  if (overflow) {
    // Raises the quantiser, within its maximum, for the next attempt.
    RateCtlReset(&c->rc);
    return 0;
  }
  if (c->cabac) {
    CabacEndSlice(c);
    EndNal(c, false);
  } else {
    CavlcEndSlice(c);
    EndNal(c, true);
  }
  if (c->slice_type != kSliceB) DeblockPicture(c);
  // Closing the slice and inserting emulation bytes can overflow too, so the size is tested again.
  if (BwOverflow(&c->bw)) {
    RateCtlReset(&c->rc);
    return 0;
  }
  return 1;
}

int EncodeFrame(Context* c, _H264ENC_PICTURE_* pic) {
  const uint32_t start = c->bw.pos;
  const int slice_type = c->slice_type;
  // Asked once per frame; both fields share the quantiser.
  const int q = RateCtlGetQ(&c->rc, slice_type);
  c->chroma_off = 0;
  c->cur = &c->ref[0];
  TakeInput(c, pic, 1);
  if (!EncodeOnePicture(c, q)) return 0;
  // Every coded picture is the reference of the next one (with skipped
  // pictures too: that is what the stream's reference list names).
  if (slice_type != kSliceB) StoreReference(c, &c->cur->slot[0]);
  if (c->field) {
    RefRecord* b = &c->ref[1];
    c->cur = b;
    bool borrowed = false;
    if (slice_type == kSliceI) {
      // The bottom field of an I frame predicts from the top field just coded.
      std::memset(b->intra, 0, static_cast<size_t>(c->mb_w) * c->mb_h);
      b->saved = b->slot[0];
      b->slot[0] = c->ref[0].slot[0];
      borrowed = true;
      c->chroma_off = 2;
      c->slice_type = kSliceP;
    }
    TakeInput(c, pic, 2);
    const int ok = EncodeOnePicture(c, q);
    // Put back before StoreReference, so the bottom field is written to its own slot and the top
    // field's reference survives.
    if (borrowed) b->slot[0] = b->saved;
    c->slice_type = slice_type;
    c->chroma_off = 0;
    if (!ok) return 0;
    c->slice_type = kSliceP;
    StoreReference(c, &b->slot[0]);
    c->slice_type = slice_type;
  }
  // The bytes of both fields are charged as one picture of the original slice type.
  RateCtlUpdate(&c->rc, static_cast<int32_t>(c->bw.pos - start), slice_type);
  return 1;
}

// Temporal layers with frame coding: levels 3, 0, 2, 0 repeat after the IDR
// picture; level-0 pictures are never referenced, so they can be dropped.
int EncodeFrameExtract(Context* c, _H264ENC_PICTURE_* pic) {
  const uint32_t start = c->bw.pos;
  const int slice_type = c->slice_type;
  const int phase = c->pictures_since_idr % 4;
  const int level = kExtractFrame[phase];
  c->ref_level = level;
  c->reorder_diff = slice_type == kSliceP ? kReorderFrame[phase] : 0;
  RefRecord* a = &c->ref[0];
  a->saved = a->slot[0];
  if (slice_type == kSliceI) c->extract_toggle = 0;
  if (slice_type == kSliceP && level == 0) {
    // Level-0 pictures alternate references: picture 1 uses slot 0 (picture 0), picture 3 uses
    // slot 1 (picture 2).
    if (c->extract_toggle) a->slot[0] = a->slot[1];
    c->extract_toggle ^= 1;
  }
  const int q = RateCtlGetQ(&c->rc, slice_type);
  c->chroma_off = 0;
  c->cur = a;
  TakeInput(c, pic, 1);
  const int ok = EncodeOnePicture(c, q);
  // Undone before storing, since slot 0 must name its own storage again when a level-3 picture is
  // saved.
  a->slot[0] = a->saved;
  c->reorder_diff = 0;
  if (!ok) {
    // A failed picture gives its turn back, so the next level-0 attempt uses the same reference.
    if (slice_type == kSliceP && level == 0) c->extract_toggle ^= 1;
    return 0;
  }
  if (level == 1 || level == 2)
    StoreReference(c, &a->slot[1]);
  else if (level == 3)
    StoreReference(c, &a->slot[0]);
  RateCtlUpdate(&c->rc, static_cast<int32_t>(c->bw.pos - start), slice_type);
  return 1;
}

}  // namespace

int EncodeCall(Context* c, _H264ENC_PICTURE_* pic) {
  if (c->extraction && !c->field) return EncodeFrameExtract(c, pic);
  return EncodeFrame(c, pic);
}

}  // namespace h264enc
