// Decoded picture buffer: slot allocation, the reference picture set of a
// picture, reference lists, release and output.
#include "dpb.h"

#include <algorithm>
#include <cstring>

#include "mem_carver.h"

namespace {

// Keeps a fixed set of picture slots and decides which pictures stay available for prediction. A
// slot is free exactly when its flags are zero, and that word together with POC and sequence
// number is how pictures are found. Layout carves the slots out of one block; a slot is then
// claimed for the current picture, its reference picture set is resolved into slot pointers held
// in the slice state, and the reference lists are built from those subsets, so the set must be
// resolved before the lists. Release frees what the current picture's set no longer names.
constexpr int32_t kFail = H265D_ERR_STREAM;

// Rounds both dimensions up to 16 and adds 64 spare bytes: 1920x1080 takes 1920 * 1088 + 64 =
// 2089024 bytes.
uint64_t PlaneBytes(int32_t w, int32_t h) {
  return static_cast<uint64_t>((w + 15) & ~15) * static_cast<uint64_t>((h + 15) & ~15) + 64;
}

// Matching the sequence number as well as the POC matters because POC values repeat from one coded
// video sequence to the next. Returns null when no occupied slot matches.
H265D_PIC* Find(H265D_DPB* dpb, int32_t poc, int32_t seq, bool need_ref) {
  for (int i = 0; i < dpb->n; ++i) {
    H265D_PIC* p = &dpb->slots[i];
    if (p->flags.load() != 0 && p->seq == seq && p->poc == poc && (!need_ref || p->ref_mark))
      return p;
  }
  return nullptr;
}

}  // namespace

int32_t H265D_DPB_Layout(H265D_MemCarver* m, int32_t width, int32_t height, int32_t log2_ctb,
                         int32_t n, int32_t external, int32_t conceal_level, H265D_DPB** out) {
  // n stops one short of the array size because slot n, the substitute, is laid out as well.
  if (width <= 0 || height <= 0 || n <= 0 || n > kMaxDpbSlots - 1 || conceal_level < 0 ||
      conceal_level > 2)
    return H265D_ERR_PARAM;
  // The same Get calls run whether or not the carver is placing, so the request sequence must not
  // depend on the mode; memory is written only when placing.
  auto* dpb = m->Get<H265D_DPB>(sizeof(H265D_DPB));
  const int32_t ctb = 1 << log2_ctb;
  // Partial CTBs at the right and bottom edges count as whole ones: 1920x1080 with 64x64 CTBs
  // gives 30 * 17 = 510 entries.
  const int64_t ctbs = int64_t{(width + ctb - 1) / ctb} * ((height + ctb - 1) / ctb);
  const int32_t col_w = (width + 15) / 16;
  const int64_t units16 = int64_t{col_w} * ((height + 15) / 16);
  if (m->placing() && dpb != nullptr) {
    std::memset(static_cast<void*>(dpb), 0, sizeof(*dpb));
    dpb->n = n;
    dpb->width = width;
    dpb->height = height;
    dpb->external = external;
  }
  // The bound is inclusive to reach the substitute slot, which gets motion and slice maps but no
  // sample planes of its own.
  for (int i = 0; i <= n; ++i) {
    auto* col = m->Get<H265D_COL_MV>(sizeof(H265D_COL_MV) * static_cast<uint64_t>(units16));
    auto* slice_num = m->Get<uint16_t>(sizeof(uint16_t) * static_cast<uint64_t>(ctbs));
    uint8_t* planes[3] = {};
    if (!external && i < n) {
      planes[0] = m->Get<uint8_t>(PlaneBytes(width, height));
      planes[1] = m->Get<uint8_t>(PlaneBytes(width / 2, height / 2));
      planes[2] = m->Get<uint8_t>(PlaneBytes(width / 2, height / 2));
    }
    if (!m->placing() || m->overflowed() || dpb == nullptr) continue;
    H265D_PIC* p = &dpb->slots[i];
    p->col = col;
    p->col_stride = col_w;
    p->slice_num = slice_num;
    p->poc = -1;
    p->stride[0] = width;
    p->stride[1] = p->stride[2] = width / 2;
    for (int k = 0; k < 3; ++k) p->planes[k] = p->own_planes[k] = planes[k];
  }
  if (conceal_level > 0) {
    uint8_t* g[3] = {m->Get<uint8_t>(PlaneBytes(width, height)),
                     m->Get<uint8_t>(PlaneBytes(width / 2, height / 2)),
                     m->Get<uint8_t>(PlaneBytes(width / 2, height / 2))};
    if (m->placing() && !m->overflowed() && dpb != nullptr) {
      for (int k = 0; k < 3; ++k) {
        dpb->grey[k] = g[k];
        // 128 is mid-grey for 8-bit samples, in luma and chroma alike.
        std::memset(g[k], 128, k ? PlaneBytes(width / 2, height / 2) : PlaneBytes(width, height));
      }
    }
  }
  if (m->placing()) {
    if (m->overflowed() || dpb == nullptr) return H265D_ERR_SMALL_BLOCK;
    *out = dpb;
  }
  return H265D_OK;
}

int32_t H265D_DPB_GetCurrFrame(H265D_DPB* dpb, int32_t poc, int32_t seq, int32_t output_flag,
                               H265D_PIC** out) {
  // The whole buffer is searched for a duplicate before any slot is claimed, since two pictures
  // with one POC and sequence number could not be told apart by later lookups.
  for (int i = 0; i < dpb->n; ++i) {
    const H265D_PIC* p = &dpb->slots[i];
    if (p->flags.load() != 0 && p->poc == poc && p->seq == seq) return kFail;
  }
  for (int i = 0; i < dpb->n; ++i) {
    H265D_PIC* p = &dpb->slots[i];
    if (p->flags.load() != 0) continue;
    p->poc = poc;
    p->seq = seq;
    p->reserved = 0;
    p->ref_mark = 1;
    p->long_term = 0;
    std::memset(p->lists, 0, sizeof(p->lists));
    p->flags.store(kPicInUse | kPicDecoding | (output_flag ? uint32_t{kPicWaitingOutput} : 0u));
    // Puts the slot's own planes back in case the pointers were redirected for its previous
    // picture; with external pictures these are null.
    for (int k = 0; k < 3; ++k) p->planes[k] = p->own_planes[k];
    *out = p;
    return H265D_OK;
  }
  return kFail;
}

int32_t H265D_DPB_RefPicSetsInit(H265D_DPB* dpb, H265D_SLICE_STATE* sh, H265D_PIC* cur,
                                 int32_t poc) {
  H265D_RPS_STATE* s = &sh->rps_state;
  std::memset(s, 0, sizeof(*s));
  const H265D_ST_RPS* st = sh->rps;
  if (st != nullptr) {
    for (int i = 0; i < st->num_delta_pocs; ++i) {
      const int32_t want = poc + st->delta_poc[i];
      // Unused entries go to the "foll" subset whatever their sign. For used ones the negative
      // deltas come first in the array, so the index decides: at POC 8 a delta of -2 asks for POC
      // 6 and lands in st_curr_before.
      H265D_RPS_SUBSET* sub = !st->used[i]           ? &s->st_foll
                              : i < st->num_negative ? &s->st_curr_before
                                                     : &s->st_curr_after;
      H265D_PIC* p = Find(dpb, want, sh->seq_counter, true);
      if (p == nullptr) {
        // A picture the current one will not predict from may be missing.
        if (!st->used[i]) continue;
        return kFail;
      }
      if (p == cur) return kFail;
      if (sub->count >= 16) return kFail;
      sub->pic[sub->count] = p;
      sub->poc[sub->count++] = want;
    }
  }
  for (int i = 0; i < sh->lt_count; ++i) {
    H265D_RPS_SUBSET* sub = sh->lt_used[i] ? &s->lt_curr : &s->lt_foll;
    H265D_PIC* p = Find(dpb, sh->lt_poc[i], sh->seq_counter, true);
    if (p == nullptr) {
      // As with short-term entries, only a picture the current one may predict from is required to
      // be present.
      if (!sh->lt_used[i]) continue;
      return kFail;
    }
    if (p == cur || sub->count >= 16) return kFail;
    // The marking stays on the slot until GetCurrFrame claims it again for a new picture.
    p->long_term = 1;
    sub->pic[sub->count] = p;
    sub->poc[sub->count++] = sh->lt_poc[i];
  }
  return H265D_OK;
}

int32_t H265D_DPB_GetRefPicSets(H265D_DPB* dpb, H265D_SLICE_STATE* sh, H265D_PIC* cur) {
  (void)dpb;
  return H265D_DPB_BuildRefLists(sh, cur->lists);
}

int32_t H265D_DPB_BuildRefLists(const H265D_SLICE_STATE* sh, H265D_REF_LIST lists[2]) {
  const H265D_RPS_STATE* s = &sh->rps_state;
  const int total = s->st_curr_before.count + s->st_curr_after.count + s->lt_curr.count;
  // Besides rejecting a P or B slice without references, this keeps the fill loop below from
  // spinning forever on three empty subsets.
  if (total == 0) return kFail;
  // Both lists are cleared, so a P slice leaves list 1 with a count of zero.
  std::memset(static_cast<void*>(lists), 0, 2 * sizeof(H265D_REF_LIST));
  for (int l = 0; l < (sh->slice_type == kSliceB ? 2 : 1); ++l) {
    H265D_PIC* tmp[16];
    int32_t tpoc[16];
    uint8_t tlt[16];
    int n = 0;
    const H265D_RPS_SUBSET* order[3] = {l == 0 ? &s->st_curr_before : &s->st_curr_after,
                                        l == 0 ? &s->st_curr_after : &s->st_curr_before,
                                        &s->lt_curr};
    const int want = std::max(sh->num_ref_idx_active[l], 1);
    // Candidates repeat in whole passes until the active count is covered, capped at 16. With A
    // before, B after and three active entries, list 0 gathers A, B, A, B and takes A, B, A, while
    // list 1 takes B, A, B.
    while (n < want) {
      for (int k = 0; k < 3 && n < 16; ++k) {
        for (int i = 0; i < order[k]->count && n < 16; ++i) {
          tmp[n] = order[k]->pic[i];
          tpoc[n] = order[k]->poc[i];
          tlt[n++] = k == 2;
        }
      }
      if (n >= 16) break;
    }
    H265D_REF_LIST* list = &lists[l];
    for (int i = 0; i < sh->num_ref_idx_active[l]; ++i) {
      // A modified list picks candidates by explicit index, which may reach past the active count
      // but not past the n gathered.
      const int e = sh->ref_pic_list_modification_flag[l] ? sh->list_entry[l][i] : i;
      if (e >= n) return kFail;
      list->pic[i] = tmp[e];
      list->poc[i] = tpoc[e];
      list->long_term[i] = tlt[e];
    }
    list->count = sh->num_ref_idx_active[l];
  }
  return H265D_OK;
}

void H265D_DPB_FreeSlot(H265D_PIC* pic) {
  pic->flags.store(0);
  pic->ref_mark = 0;
}

void H265D_DPB_ReleaseUnrefFrame(H265D_DPB* dpb, const H265D_SLICE_STATE* sh, H265D_PIC* cur,
                                 int32_t poc, ZQAH265D_PROC_OUTPUT* out) {
  const H265D_ST_RPS* st = sh->rps;
  for (int i = 0; i < dpb->n; ++i) {
    H265D_PIC* p = &dpb->slots[i];
    const uint32_t fl = p->flags.load();
    // Slots still being decoded are passed over even when the reference set does not name them.
    if (fl == 0 || p == cur || (fl & kPicDecoding)) continue;
    bool keep = false;
    // A picture of another sequence is never kept. Nor is any when there is neither a short-term
    // set, as for an IDR, nor a long-term entry.
    if (p->seq == cur->seq) {
      if (st != nullptr)
        for (int k = 0; k < st->num_delta_pocs && !keep; ++k)
          keep = p->poc == poc + st->delta_poc[k];
      for (int k = 0; k < sh->lt_count && !keep; ++k) keep = p->poc == sh->lt_poc[k];
    }
    if (keep) continue;
    H265D_DPB_FreeSlot(p);
    if (out != nullptr && out->released_count < 25)
      out->released[out->released_count++] = p->planes[0];
  }
}

void H265D_IMG_get_display_frame(const H265D_PIC* pic, int32_t width, int32_t height, int32_t poc,
                                 int32_t external, ZQAH265D_PROC_OUTPUT* out) {
  out->width = width;
  out->height = height;
  out->poc = poc;
  // With external pictures only the size and POC are reported and no samples are copied.
  if (external) return;
  for (int k = 0; k < 3; ++k) {
    const int w = k ? width / 2 : width, h = k ? height / 2 : height;
    uint8_t* dst = k == 0 ? out->luma : k == 1 ? out->cb : out->cr;
    // One copy per plane works because the layout sets each stride to the plane's width, leaving
    // no gap between rows.
    std::memcpy(dst, pic->planes[k], static_cast<size_t>(w) * h);
  }
}
