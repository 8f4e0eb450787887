#include "svac_slice.h"

#include <algorithm>

namespace svac {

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

int DecodeSlice(Context* c, int type) {
  BitReader* r = &c->reader;
  const bool enhancement = type == kUnitEnhSlice || type == kUnitEnhIdrSlice;
  if (!SelectParameterSets(c, r->Ue())) return kSliceFailed;
  const SequenceHeader* s = c->active_sequence;
  const PictureParameterSet* p = c->active_pps;
  c->enhancement = enhancement ? 1 : 0;
  const int32_t scale = enhancement ? 2 : 1;
  const int32_t mbw = s->width_mbs * scale, mbh = s->height_mbs * scale;
  c->picture_mbs = mbw * mbh;
  c->slots[0].distance = static_cast<int32_t>(r->Get(8)) * 2;
  if (type == kUnitIdrSlice || type == kUnitEnhIdrSlice) r->Ue();
  int32_t field = 0;
  if (s->frame_mbs_only == 0) {
    field = static_cast<int32_t>(r->Get(1));
    if (field != 0) r->Get(1);  // second field
  }
  c->field_picture = field;
  c->slots[0].field = field;
  if (field != 0) c->picture_mbs = mbw * mbh / 2 * 2;
  const uint32_t first_mb = r->Ue();
  if (first_mb >= static_cast<uint32_t>(c->picture_mbs)) return kSliceFailed;
  const uint32_t slice_type = r->Ue();
  if (slice_type != 0 && slice_type != 2 && slice_type != 3 && slice_type != 5) {
    return kSliceFailed;  // B slices are not decoded
  }
  if (slice_type == 0 || slice_type == 3) r->Get(1);  // single reference
  int32_t qp = p->initial_qp;
  if (p->fixed_qp == 0) {
    r->Get(1);
    const int32_t delta = r->Se();
    if (delta == INT32_MIN) return kSliceFailed;
    qp += delta;
  }
  if (qp < 0 || r->Overrun()) return kSliceFailed;
  // The macroblock layer is not built: the slice counts as failed and the
  // picture as incomplete.
  return kSliceFailed;
}

}  // namespace svac
