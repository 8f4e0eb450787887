/*
 * Parses a slice header and sets up the Work block that DecodeSliceData then runs on. DecodeSlice
 * first has SelectParameterSets activate the picture and sequence parameters, which rebuilds the
 * region maps when regions are in use, then derives geometry, QP and filter offsets, and finally
 * the planes and reference list. Reference planes get their margins on first use, tracked by bits
 * in the slot. The per-layer counter updated at the end feeds back into the next slice's choice of
 * field.
 */
#include "svac_slice.h"

#include <stdint.h>

#include <algorithm>

#include "svac_mb.h"

namespace svac {

// Marks each macroblock with its region number plus one, 0 meaning background; where regions
// overlap, the later one wins. Each refusal comes before the first write, so a rejected set leaves
// the maps as they were.
bool BuildRegionMaps(Context* c, const SequenceHeader* s, const PictureParameterSet* p) {
  const int32_t w = s->width_mbs, h = s->height_mbs, count = w * h;
  // The sequence was checked against the instance's base size when stored.
  if (w * 16 != c->base_width || h * 16 != c->base_height) return false;
  for (int k = 0; k < p->region_count; ++k) {
    if (p->last_mb[k] < p->first_mb[k] || p->last_mb[k] >= count) return false;
  }
  const bool two = s->two_layer != 0;
  const int32_t ew = 2 * w;
  std::fill(c->base_map, c->base_map + count, 0);
  if (two) std::fill(c->enh_map, c->enh_map + 4 * count, 0);
  int32_t total = 0;
  for (int k = 0; k < p->region_count; ++k) {
    const int32_t a = p->first_mb[k], b = p->last_mb[k];
    int32_t filled = 0;
    // The two addresses are opposite corners of a rectangle. With w = 22, addresses 25 and 71
    // cover rows 1..3 and columns 3..5, so 9 macroblocks.
    for (int32_t row = a / w; row <= b / w; ++row) {
      for (int32_t col = a % w; col <= b % w; ++col) {
        c->base_map[row * w + col] = k + 1;
        ++filled;
        if (two) {
          for (int dy = 0; dy < 2; ++dy) {
            for (int dx = 0; dx < 2; ++dx) c->enh_map[(2 * row + dy) * ew + 2 * col + dx] = k + 1;
          }
        }
      }
    }
    total += filled;
    // Running totals: DecodeSlice gets a region's size as the difference of two neighbouring
    // entries.
    c->region_mbs[k] = total;
  }
  c->region_mbs[p->region_count] = count;
  if (s->frame_mbs_only == 0) {
    // Field maps: the even macroblock rows of the frame maps.
    for (int32_t row = 0; 2 * row < h; ++row) {
      std::copy_n(c->base_map + 2 * row * w, w, c->base_field_map + row * w);
    }
    if (two) {
      for (int32_t row = 0; 2 * row < 2 * h; ++row) {
        std::copy_n(c->enh_map + 2 * row * ew, ew, c->enh_field_map + row * ew);
      }
    }
  }
  c->region_qp = p->region_qp;
  c->background_flag = p->region_flag;
  c->background_flag2 = p->region_flag != 0 ? p->region_flag : (two ? p->region_flag2 : 0);
  return true;
}

// Searches without stopping early, so the last stored set with a matching id is used. The active
// pointers change after the checks and the maps have succeeded; a failure keeps the previous pair.
bool SelectParameterSets(Context* c, uint32_t pps_id) {
  const PictureParameterSet* p = nullptr;
  for (int i = 0; i < c->pps_count; ++i) {
    if (static_cast<uint32_t>(c->pps[i].id) == pps_id) p = &c->pps[i];
  }
  if (p == nullptr) return false;
  const SequenceHeader* s = nullptr;
  for (int i = 0; i < c->sequence_count; ++i) {
    if (c->sequences[i].id == p->sequence_id) s = &c->sequences[i];
  }
  if (s == nullptr || s->chroma_format == 2) return false;
  if (s->roi != 0 && !BuildRegionMaps(c, s, p)) return false;
  c->active_sequence = s;
  c->active_pps = p;
  return true;
}

namespace {

// Origins of a layer's frame or field inside a slot.
struct Planes {
  uint8_t* luma;
  uint8_t* chroma;
};

Planes LayerPlanes(const Slot& slot, bool enh, int32_t stride, int32_t frame_height, int part) {
  uint8_t* luma = enh ? slot.enh_luma : slot.luma;
  uint8_t* chroma = enh ? slot.enh_chroma : slot.chroma;
  if (luma == nullptr) return {nullptr, nullptr};
  size_t line = 40, cline = 20;
  if (part != 0) {
    const size_t f = size_t(part - 1);
    line = 20 + f * size_t(frame_height / 2 + 40);
    cline = 10 + f * size_t(frame_height / 4 + 20);
  }
  return {luma + line * size_t(stride) + 32, chroma + cline * size_t(stride) + 32};
}

// Pads a reference part (0 frame, 1 top field, 2 bottom field) of a layer
// once.
Planes PaddedPlanes(Slot* slot, bool enh, int32_t width, int32_t stride, int32_t frame_height,
                    int part) {
  const Planes p = LayerPlanes(*slot, enh, stride, frame_height, part);
  // Bits 0..2 are the base layer's parts, 3..5 the enhancement layer's. Once its bit is set a part
  // is not padded again, so it should be complete before its first use here.
  const int32_t bit = 1 << ((enh ? 3 : 0) + part);
  if (p.luma != nullptr && (slot->padded & bit) == 0) {
    PadPicture(p.luma, p.chroma, stride, width, part != 0 ? frame_height / 2 : frame_height);
    slot->padded |= bit;
  }
  return p;
}

}  // namespace

// Reads the header elements strictly in stream order, so even a value that is dropped, as for the
// IDR types, has to be read at its place.
int DecodeSlice(Context* c, int type) {
  BitReader* r = &c->reader;
  Work* w = c->work;
  const bool enhancement = type == kUnitEnhSlice || type == kUnitEnhIdrSlice;
  // An instance without the enhancement layer has no planes for it.
  if (enhancement && c->two_layer == 0) return kSliceFailed;
  if (!SelectParameterSets(c, r->Ue())) return kSliceFailed;
  const SequenceHeader* s = c->active_sequence;
  const PictureParameterSet* p = c->active_pps;
  c->enhancement = enhancement ? 1 : 0;
  const int32_t scale = enhancement ? 2 : 1;
  const int32_t mbw = s->width_mbs * scale, mbh = s->height_mbs * scale;
  c->picture_mbs = mbw * mbh;
  // Doubled so that the second field of a picture can take the odd value in between.
  c->slots[0].distance = static_cast<int32_t>(r->Get(8)) * 2;
  if (type == kUnitIdrSlice || type == kUnitEnhIdrSlice) r->Ue();
  int32_t field = 0, second = 0;
  if (s->frame_mbs_only == 0) {
    field = static_cast<int32_t>(r->Get(1));
    if (field != 0) second = static_cast<int32_t>(r->Get(1));
  }
  const int layer = enhancement ? 1 : 0;
  // Once the layer's counter covers a whole field, a field slice counts as second whatever its own
  // bit says. For 22 x 18 macroblocks that is from 198 on.
  if (field != 0 && c->roi_counters[layer] >= mbw * mbh / 2) second = 1;
  c->field_picture = field;
  c->slots[0].field = field;
  if (field != 0 && enhancement) c->picture_mbs = mbw * mbh / 2;
  const int32_t fmbh = field != 0 ? mbh / 2 : mbh;
  const uint32_t first_mb = r->Ue();
  if (first_mb >= static_cast<uint32_t>(mbw * fmbh)) return kSliceFailed;

  w->enh = layer;
  w->field = field;
  w->second = second;
  w->mbw = mbw;
  w->mbh = fmbh;
  w->width = mbw * 16;
  w->height = fmbh * 16;
  w->stride = Stride(w->width);
  w->mono = s->chroma_format == 0 ? 1 : 0;
  w->depth8 = s->luma_depth8;
  w->chroma_depth8 = s->chroma_depth8;
  w->first_mb = int32_t(first_mb);
  w->map = nullptr;
  if (s->roi != 0) {
    w->map = enhancement ? (field != 0 ? c->enh_field_map : c->enh_map)
                         : (field != 0 ? c->base_field_map : c->base_map);
    if (field != 0) {
      for (int k = 0; k < p->region_count; ++k) {
        // An odd number of macroblocks cannot be divided evenly between two fields.
        const int32_t n = c->region_mbs[k] - (k > 0 ? c->region_mbs[k - 1] : 0);
        if (n % 2 != 0) return kSliceFailed;
      }
    }
  }
  w->region = w->map != nullptr ? w->map[first_mb] : 0;
  w->region_index = w->region >= 1 ? w->region - 1 : p->region_count;
  w->background_off = enhancement ? c->background_flag2 : c->background_flag;

  const uint32_t slice_type = r->Ue();
  if (slice_type != 0 && slice_type != 2 && slice_type != 3 && slice_type != 5) {
    return kSliceFailed;  // B slices are not decoded
  }
  const bool p_slice = slice_type == 0 || slice_type == 3;
  w->single_ref = p_slice ? int32_t(r->Get(1)) : 1;
  int32_t qp = w->region != 0 ? c->region_qp : p->initial_qp;
  w->fixed_qp = 1;
  if (p->fixed_qp == 0) {
    w->fixed_qp = int32_t(r->Get(1));
    const int32_t delta = r->Se();
    if (delta == INT32_MIN) return kSliceFailed;
    qp += delta;
  }
  // QPs beyond the tables are refused here as a macroblock would fail.
  if (qp < 0 || qp > 55 || r->Overrun()) return kSliceFailed;
  w->qp = qp;
  w->ref_bits = p_slice && field != 0 ? 2 : 1;
  w->alpha_offset = w->beta_offset = 0;
  w->loop_filter_off = p->loop_filter_disabled;
  if (p->loop_filter_disabled == 0 && r->Get(1) != 0) {
    const int32_t a = r->Se(), b = r->Se();
    if (a == INT32_MIN || b == INT32_MIN) return kSliceFailed;
    // For a qp of 0..55 at depth8 0, an offset of +-64 already pushes the index to an end of the
    // threshold tables, so the clamp alters no threshold.
    w->alpha_offset = std::clamp(a, -64, 64);
    w->beta_offset = std::clamp(b, -64, 64);
  }
  if (r->Overrun()) return kSliceFailed;

  // The current picture and the reference list.
  const int32_t frame_h = mbh * 16;
  const Planes cur =
      LayerPlanes(c->slots[0], enhancement, w->stride, frame_h, field != 0 ? 1 + second : 0);
  w->luma = cur.luma;
  w->chroma = cur.chroma;
  if (enhancement) {
    const int32_t bw = s->width_mbs * 16, bh = s->height_mbs * 16;
    const Planes b =
        PaddedPlanes(&c->slots[0], false, bw, Stride(bw), bh, field != 0 ? 1 + second : 0);
    w->base_luma = b.luma;
    w->base_chroma = b.chroma;
    w->base_stride = Stride(bw);
  }
  const int32_t current = c->slots[0].distance + second;
  auto entry = [&](int i, Slot* slot, int part, int32_t distance) {
    const Planes pl = PaddedPlanes(slot, enhancement, w->width, w->stride, frame_h, part);
    Reference& e = w->refs[i];
    e.luma = pl.luma;
    e.chroma = pl.chroma;
    // Distances wrap at 512, twice the 8-bit range. A current value of 4 and a reference at 508
    // give -504, then 8, and a scale of 64.
    e.dist = ((current - distance) % 512 + 512) % 512;
    e.scale = e.dist != 0 ? 512 / e.dist : 0;
  };
  w->p_loop = p_slice || (field != 0 && second != 0) ? 1 : 0;
  // No reference outlives its slice: another layer's may have another size.
  for (Reference& r : w->refs) r = Reference{};
  w->nref = 0;
  // A second field that is not a P slice still gets one reference, the first field of the same
  // picture.
  if (!p_slice && w->p_loop != 0) {
    entry(0, &c->slots[0], 1, c->slots[0].distance);
    w->refs[0].dist = 1;
    w->refs[0].scale = 512;
    w->nref = 1;
  } else if (p_slice && field == 0) {
    entry(0, &c->slots[1], 0, c->slots[1].distance);
    entry(1, &c->slots[2], 0, c->slots[2].distance);
    w->nref = 2;
  } else if (p_slice && second == 0) {
    // Field lists alternate bottom and top. With pictures at 8, 6 and 4, a first field gets
    // distances 1, 2, 3, 4; the second field's list below starts with its own first field and
    // gives the same four.
    entry(0, &c->slots[1], 2, c->slots[1].distance + 1);
    entry(1, &c->slots[1], 1, c->slots[1].distance);
    entry(2, &c->slots[2], 2, c->slots[2].distance + 1);
    entry(3, &c->slots[2], 1, c->slots[2].distance);
    w->nref = 4;
  } else if (p_slice) {
    entry(0, &c->slots[0], 1, c->slots[0].distance);
    entry(1, &c->slots[1], 2, c->slots[1].distance + 1);
    entry(2, &c->slots[1], 1, c->slots[1].distance);
    entry(3, &c->slots[2], 2, c->slots[2].distance + 1);
    w->nref = 4;
  }
  if (w->single_ref != 0 && w->nref > 1) w->nref = 1;

  w->arithmetic = p->arithmetic;
  w->last_dqp = 0;
  w->failed = false;
  if (c->slice_count == INT32_MAX) {
    // Slice numbers start over after 2^31 slices: no macroblock may keep
    // a mark that a new slice's number would match.
    for (int32_t a = 0; a < c->mb_count; ++a) w->info[a].slice = 0;
    c->slice_count = 0;
  }
  w->slice_id = ++c->slice_count;
  if (w->arithmetic != 0) {
    // Arithmetic data starts on a byte boundary; aligning first makes the division by 8 exact.
    r->Align();
    AecEngine::ResetContexts(w->ctx);
    w->aec.Start(r->data(), r->bytes(), r->position() / 8);
  }
  const int result = DecodeSliceData(c, w);
  // The address after the slice's last macroblock, background copies
  // included.
  const int32_t end = w->last_mb + 1;
  // Second-field addresses are counted after a full first field, and the maximum keeps the counter
  // from falling when slices arrive out of order. This happens even when decoding failed.
  c->roi_counters[layer] = std::max(c->roi_counters[layer], end + (second != 0 ? mbw * fmbh : 0));
  return result;
}

}  // namespace svac
