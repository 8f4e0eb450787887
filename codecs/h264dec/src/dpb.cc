/*
 * Keeps the pool of decoded pictures: it lays them out in memory, hands out free ones, tracks
 * short- and long-term references, builds the reference lists of a slice and fills gaps in
 * frame_num. A picture is claimed through the atomic in_use. Marking a picture as no longer
 * referenced stamps its release_marker with a thread's tag, and H264D_DPB_ReleaseUnrefFrame, run
 * with that tag, later gives the slot back. The reference arrays live in the slice context and
 * hold entries that parallel the pool by index. Lists are built from those arrays, so gap filling
 * and the marking of earlier pictures have to come first.
 */
#include "dpb.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "param_sets.h"
#include "slice.h"

namespace {

// Room for both fields of 17 short-term and 16 long-term frames, which is 66 entries.
constexpr int kMaxFieldEntries = 72;

struct FrameBlock {
  uint64_t luma, chroma, progress, types, mv, ref;
};

// Sizes in bytes: a 2-byte type per macroblock and, per list, 16 vectors of 4 bytes and 4
// reference indices. 1920x1088 has 8160 macroblocks, so 522240 bytes of vectors a list. Without
// planes the sample sizes are 0, because the caller's buffers are used.
FrameBlock BlockSizes(int32_t width, int32_t height, bool planes) {
  const uint64_t mbs = static_cast<uint64_t>(width / 16) * (height / 16);
  FrameBlock b{};
  b.luma = planes ? static_cast<uint64_t>(width) * height : 0;
  b.chroma = planes ? b.luma / 4 : 0;
  b.progress = 64;
  b.types = 2 * mbs;
  b.mv = 64 * mbs;
  b.ref = 4 * mbs;
  return b;
}

// Returns a claimed picture to its state before decoding. in_use, release_marker and the planes
// are left to the caller.
void ResetPicture(H264D_PICTURE* p) {
  p->structure = 0;
  p->poc = p->top_poc = p->bottom_poc = 0;
  p->frame_num = p->number = 0;
  p->gap_frame = 0;
  p->damaged.store(0, std::memory_order_relaxed);
  // H264D_DPB_PlaceMotion may have pointed these at the shared ring during the last use, so they
  // go back to the picture's own arrays.
  p->mv[0] = p->own_mv[0];
  p->mv[1] = p->own_mv[1];
  p->mv_mask = -1;
  p->col_step = 16;
  // -1 says that no row is finished; a value left from the last use would let readers run ahead of
  // decoding.
  p->progress->row[0].store(-1, std::memory_order_relaxed);
  p->progress->row[1].store(-1, std::memory_order_relaxed);
}

// Marks a frame for release by the thread whose tag is given (first marker wins).
void MarkForRelease(H264D_PICTURE* p, int32_t tag) {
  // Tags are a thread index plus 1, which leaves 0 free to mean unmarked.
  int32_t expected = 0;
  p->release_marker.compare_exchange_strong(expected, tag, std::memory_order_acq_rel);
}

// Edits the reference arrays for one picture, `cur`. An entry that leaves an array without going
// to the other goes through Release, which stamps it with `tag`; the slot itself is freed
// elsewhere. field() reads cur, so a Marker without one may call just the methods that do not need
// it.
struct Marker {
  H264D_FRAME_CTX* f;
  H264D_SLICE_CTX* s;
  H264D_PIC_REF* cur;
  int32_t tag;

  bool field() const { return cur->pic->structure != 3; }

  void Release(H264D_PIC_REF* e) {
    // The current picture can be in the arrays as a first field, but it is still in use and must
    // not be stamped.
    if (e == cur) return;
    MarkForRelease(e->pic, tag);
  }

  // Closes the gap and keeps the order, newest first, on which the P lists and RemoveOldest
  // depend.
  void RemoveShort(int i) {
    for (int k = i; k + 1 < s->short_count; ++k) s->short_refs[k] = s->short_refs[k + 1];
    s->short_count--;
    s->short_refs[s->short_count] = nullptr;
  }

  int FindShort(H264D_PIC_REF* e) const {
    for (int i = 0; i < s->short_count; ++i)
      if (s->short_refs[i] == e) return i;
    return -1;
  }

  // The slot number is the long-term index itself, so the other entries stay put. An empty slot
  // leaves the count alone.
  void RemoveLong(int idx) {
    if (s->long_refs[idx] != nullptr) {
      s->long_refs[idx] = nullptr;
      s->long_count--;
    }
  }

  // Clears `parity` of a short-term (idx < 0) or long-term entry; an entry left
  // without marking leaves its array and is released.
  void Unmark(H264D_PIC_REF* e, int parity, int short_index, int long_index) {
    // For a field, marking 3 with parity 1 becomes 2 and the entry stays; for a frame the whole
    // marking goes.
    e->marking = field() ? (e->marking & ~parity) : 0;
    if (e->marking != 0) return;
    if (short_index >= 0) RemoveShort(short_index);
    if (long_index >= 0) RemoveLong(long_index);
    e->long_term = 0;
    Release(e);
  }

  // Empties both arrays for an IDR picture or operation 5. If cur was in them it loses its marking
  // without being stamped, so H264D_DPB_MarkPicture can enter it afresh.
  void ReleaseAll() {
    for (int i = 0; i < s->short_count; ++i) {
      s->short_refs[i]->marking = 0;
      Release(s->short_refs[i]);
      s->short_refs[i] = nullptr;
    }
    s->short_count = 0;
    for (int i = 0; i < 17; ++i) {
      if (s->long_refs[i] != nullptr) {
        s->long_refs[i]->marking = 0;
        s->long_refs[i]->long_term = 0;
        Release(s->long_refs[i]);
        s->long_refs[i] = nullptr;
      }
    }
    s->long_count = 0;
  }

  int FindShortByFrameNum(int32_t frame_num) const {
    for (int i = 0; i < s->short_count; ++i)
      if (s->short_refs[i]->pic->frame_num == frame_num) return i;
    return -1;
  }

  // Removes the oldest short-term reference, or the long-term one with the
  // smallest index when there is none.
  void RemoveOldest() {
    if (s->short_count > 0) {
      // New entries go in at slot 0, so the last one is the oldest.
      H264D_PIC_REF* e = s->short_refs[s->short_count - 1];
      RemoveShort(s->short_count - 1);
      e->marking = 0;
      Release(e);
      return;
    }
    for (int i = 0; i < 16; ++i) {
      if (s->long_refs[i] != nullptr) {
        H264D_PIC_REF* e = s->long_refs[i];
        RemoveLong(i);
        e->marking = 0;
        e->long_term = 0;
        Release(e);
        return;
      }
    }
  }

  // Puts a frame at a long-term index and evicts any other frame from it. If the frame is already
  // there, as for a second field, the count stays unchanged. The caller removes it from the
  // short-term array first.
  bool PutLong(H264D_PIC_REF* e, int idx) {
    if (idx < 0 || idx > 15) return false;
    if (s->long_refs[idx] != nullptr && s->long_refs[idx] != e) {
      H264D_PIC_REF* old = s->long_refs[idx];
      RemoveLong(idx);
      old->marking = 0;
      old->long_term = 0;
      Release(old);
    }
    // A frame holds one long-term index.
    for (int i = 0; i < 16; ++i)
      if (i != idx && s->long_refs[i] == e) RemoveLong(i);
    if (s->long_refs[idx] == nullptr) {
      s->long_refs[idx] = e;
      s->long_count++;
    }
    e->long_term = 1;
    e->pic->number = idx;
    return true;
  }

  // Carries out one marking command. A command that names a picture not held is accepted without
  // effect on it, while an unknown operation, or an index outside 0..15 in operations 3 and 6, is
  // a stream error. Operation 6 sets made_long so that the caller does not enter the picture as
  // short-term too.
  int32_t Execute(const H264D_MMCO& m, bool* made_long) {
    int32_t fn, parity;
    switch (m.op) {
      case 1: {
        H264D_DPB_pic_num_extract(cur->pic->structure, m.pic_num, &fn, &parity);
        const int i = FindShortByFrameNum(fn);
        if (i >= 0) Unmark(s->short_refs[i], parity, i, -1);
        return H264D_OK;
      }
      case 2: {
        H264D_DPB_pic_num_extract(cur->pic->structure, m.index, &fn, &parity);
        if (fn < 0 || fn > 15 || s->long_refs[fn] == nullptr) return H264D_OK;
        Unmark(s->long_refs[fn], parity, -1, fn);
        return H264D_OK;
      }
      case 3: {
        H264D_DPB_pic_num_extract(cur->pic->structure, m.pic_num, &fn, &parity);
        const int idx = m.index;
        if (idx < 0 || idx > 15) return H264D_ERR_STREAM;
        // The command for the first field moved the entry of the whole frame, so nothing is left
        // to move for the second.
        if (field() && s->long_refs[idx] != nullptr && s->long_refs[idx]->pic->frame_num == fn) {
          return H264D_OK;  // the other field of this frame is already there
        }
        const int i = FindShortByFrameNum(fn);
        // Even without a picture to move, the index is taken from its old holder.
        if (i < 0) {
          if (s->long_refs[idx] != nullptr) {
            H264D_PIC_REF* old = s->long_refs[idx];
            RemoveLong(idx);
            old->marking = 0;
            old->long_term = 0;
            Release(old);
          }
          return H264D_OK;
        }
        H264D_PIC_REF* e = s->short_refs[i];
        // Taken out of one array before it enters the other, so the frame is not counted twice;
        // its marking is kept.
        RemoveShort(i);
        PutLong(e, idx);
        return H264D_OK;
      }
      case 4: {
        // Drops the indices from m.index upwards: 2 keeps slots 0 and 1, and 0 empties them all.
        for (int i = std::max(m.index, 0); i < 16; ++i) {
          if (s->long_refs[i] != nullptr) {
            H264D_PIC_REF* e = s->long_refs[i];
            RemoveLong(i);
            e->marking = 0;
            e->long_term = 0;
            Release(e);
          }
        }
        return H264D_OK;
      }
      case 5:
        ReleaseAll();
        // Tells H264D_DPB_MarkPicture to restart the POC and frame_num of the current picture.
        s->had_mmco5 = 1;
        return H264D_OK;
      case 6: {
        const int idx = m.index;
        if (idx < 0 || idx > 15) return H264D_ERR_STREAM;
        // A first field may have entered the frame as short-term; it has to leave before it
        // becomes long-term.
        const int i = FindShort(cur);
        if (i >= 0) RemoveShort(i);
        PutLong(cur, idx);
        // Added by OR, so that a first field's bit survives when the second field is marked.
        cur->marking |= cur->pic->structure;
        *made_long = true;
        return H264D_OK;
      }
      default:
        return H264D_ERR_STREAM;
    }
  }
};

// Builds a list entry for a whole frame. `number` is the frame_num of a short-term picture or the
// index of a long-term one, the value that ModifyList compares later.
H264D_REF_ENTRY FrameEntry(H264D_PIC_REF* r, int32_t number) {
  H264D_REF_ENTRY e{};
  H264D_PICTURE* p = r->pic;
  e.pic = p;
  e.plane[0] = p->plane[0];
  e.plane[1] = p->plane[1];
  e.plane[2] = p->plane[2];
  e.identity = p->plane[0];
  e.poc = p->poc;
  e.structure = 3;
  e.number = number;
  e.marking = r->marking;
  e.long_term = r->long_term;
  return e;
}

// The field of parity p (1 top, 2 bottom) of a frame entry.
H264D_REF_ENTRY FieldOf(const H264D_REF_ENTRY& frame, int p, bool same_parity) {
  H264D_REF_ENTRY e = frame;
  e.marking = p;
  // Field numbers count in twos: frame 4 is 9 for the same parity as the current field and 8 for
  // the other. H264D_DPB_pic_num_extract undoes this.
  e.number = 2 * frame.number + (same_parity ? 1 : 0);
  if (p == 2) {
    // The bottom field starts one line down. Its identity moves too, so the two fields of a frame
    // do not pass for the same picture.
    const int32_t ls = frame.pic->stride[0];
    e.plane[0] = frame.plane[0] + ls;
    e.plane[1] = frame.plane[1] + ls / 2;
    e.plane[2] = frame.plane[2] + ls / 2;
    e.identity = frame.plane[0] + ls;
    e.poc = frame.pic->bottom_poc;
    e.structure = 2;
  } else {
    e.poc = frame.pic->top_poc;
    e.structure = 1;
  }
  return e;
}

// Alternating field list of 8.2.4.2.5 from an ordered frame list.
int FieldRun(const H264D_REF_ENTRY* frames, int n, int cur_parity, int capacity,
             H264D_REF_ENTRY* out) {
  if (capacity < 1) return 0;
  // Each parity has its own cursor, and a frame without the wanted field is passed over without a
  // change of parity. For a top field and frames A (both), B (top), C (both) the result is A top,
  // A bottom, B top, C bottom, C top.
  int cursor[3] = {0, 0, 0};
  int want = cur_parity;
  int written = 0;
  while (written < capacity) {
    const int other = 3 - want;
    if (cursor[want] >= n) {
      // The wanted parity is exhausted: the rest of the other parity follows.
      for (int& c = cursor[other]; c < n && written < capacity; ++c) {
        if (frames[c].marking & other) out[written++] = FieldOf(frames[c], other, other == cur_parity);
      }
      break;
    }
    const H264D_REF_ENTRY& f = frames[cursor[want]++];
    if (f.marking & want) {
      out[written++] = FieldOf(f, want, want == cur_parity);
      want = other;
    }
  }
  return written;
}

// Short-term fields come first. The long-term run starts again with the current parity and gets
// the room that is left.
int FieldList(const H264D_REF_ENTRY* shorts, int ns, const H264D_REF_ENTRY* longs, int nl,
              int cur_parity, int capacity, H264D_REF_ENTRY* out) {
  const int a = FieldRun(shorts, ns, cur_parity, capacity, out);
  return a + FieldRun(longs, nl, cur_parity, capacity - a, out + a);
}

// With top 8 and bottom 9 a fully marked frame counts as 8, but as 9 if just its bottom field is
// still a reference.
int32_t FramePocForList(const H264D_PIC_REF* r) {
  const H264D_PICTURE* p = r->pic;
  if (r->marking == 1) return p->top_poc;
  if (r->marking == 2) return p->bottom_poc;
  return std::min(p->top_poc, p->bottom_poc);
}

// Compares structure as well as the plane.
bool SamePlanes(const H264D_REF_ENTRY& a, const H264D_REF_ENTRY& b) {
  return a.plane[0] == b.plane[0] && a.structure == b.structure;
}

// Initial lists of one slice into `lists` (full length, not truncated).
int32_t InitialLists(H264D_FRAME_CTX* f, H264D_REF_ENTRY lists[2][kMaxFieldEntries], int len[2]) {
  H264D_SLICE_CTX* s = f->slice;
  const H264D_PICTURE* cur = f->cur->pic;
  const bool field = cur->structure != 3;
  const bool conceal = f->conceal_flags != 0 && !field;
  len[0] = len[1] = 0;

  // Walking the slots in order gives the long-term frames by rising index, as the lists need them.
  H264D_REF_ENTRY longs[16];
  int nl = 0;
  for (int i = 0; i < 16; ++i) {
    H264D_PIC_REF* r = s->long_refs[i];
    if (r == nullptr) continue;
    // A frame can predict only from frames with both fields still marked, whereas a field can use
    // a single one.
    if (!field && r->marking != 3) continue;
    longs[nl++] = FrameEntry(r, i);
  }

  if (s->slice_type == kSliceP) {
    H264D_REF_ENTRY shorts[17];
    int ns = 0;
    // The array is already newest first, so the P list takes its order without sorting.
    for (int i = 0; i < s->short_count; ++i) {
      H264D_PIC_REF* r = s->short_refs[i];
      if (!field && r->marking != 3) continue;
      shorts[ns++] = FrameEntry(r, r->pic->frame_num);
    }
    if (!field) {
      for (int i = 0; i < ns; ++i) lists[0][len[0]++] = shorts[i];
      for (int i = 0; i < nl; ++i) lists[0][len[0]++] = longs[i];
    } else {
      len[0] = FieldList(shorts, ns, longs, nl, cur->structure, kMaxFieldEntries, lists[0]);
    }
    return H264D_OK;
  }

  // B: short-term references by POC.
  H264D_PIC_REF* sorted[17];
  int ns = 0;
  for (int i = 0; i < s->short_count; ++i) {
    H264D_PIC_REF* r = s->short_refs[i];
    if (!field && r->marking != 3) continue;
    sorted[ns++] = r;
  }
  std::stable_sort(sorted, sorted + ns, [](const H264D_PIC_REF* a, const H264D_PIC_REF* b) {
    return FramePocForList(a) < FramePocForList(b);
  });
  // Two frames with equal POC leave the order of a B list undecided. This is an error in frame
  // pictures unless concealment is on.
  for (int i = 1; i < ns; ++i) {
    if (FramePocForList(sorted[i]) == FramePocForList(sorted[i - 1]) && !conceal && !field) {
      return H264D_ERR_STREAM;
    }
  }
  const int32_t cur_poc = field ? (cur->structure == 1 ? cur->top_poc : cur->bottom_poc) : cur->poc;
  for (int l = 0; l < 2; ++l) {
    H264D_REF_ENTRY shorts[17];
    int n = 0;
    // List 0: before the current picture (descending), then after (ascending);
    // list 1 the opposite. Fields count an equal POC as before.
    auto before = [&](const H264D_PIC_REF* r) {
      return field ? FramePocForList(r) <= cur_poc : FramePocForList(r) < cur_poc;
    };
    // With references at POC 0, 4, 8 and 12 and the current picture at 6, list 0 is 4, 0, 8, 12
    // and list 1 is 8, 12, 4, 0.
    if (l == 0) {
      for (int i = ns - 1; i >= 0; --i)
        if (before(sorted[i])) shorts[n++] = FrameEntry(sorted[i], sorted[i]->pic->frame_num);
      for (int i = 0; i < ns; ++i)
        if (!before(sorted[i])) shorts[n++] = FrameEntry(sorted[i], sorted[i]->pic->frame_num);
    } else {
      for (int i = 0; i < ns; ++i)
        if (!before(sorted[i])) shorts[n++] = FrameEntry(sorted[i], sorted[i]->pic->frame_num);
      for (int i = ns - 1; i >= 0; --i)
        if (before(sorted[i])) shorts[n++] = FrameEntry(sorted[i], sorted[i]->pic->frame_num);
    }
    if (!field) {
      for (int i = 0; i < n; ++i) lists[l][len[l]++] = shorts[i];
      for (int i = 0; i < nl; ++i) lists[l][len[l]++] = longs[i];
    } else {
      len[l] = FieldList(shorts, n, longs, nl, cur->structure, kMaxFieldEntries, lists[l]);
    }
  }
  // Two equal lists would offer the same picture first in both directions, so list 1 swaps its
  // first two entries. This is decided on the full lists, before they are cut to the active count.
  if (len[0] == len[1] && len[1] > 1) {
    bool same = true;
    for (int i = 0; i < len[1] && same; ++i) same = SamePlanes(lists[0][i], lists[1][i]);
    if (same) std::swap(lists[1][0], lists[1][1]);
  }
  return H264D_OK;
}

// Modification of one list (8.2.4.3); `list` holds num_active + 1 entries.
int32_t ModifyList(H264D_FRAME_CTX* f, int l, H264D_REF_ENTRY* list, int num_active) {
  H264D_SLICE_CTX* s = f->slice;
  const H264D_PICTURE* cur = f->cur->pic;
  const bool field = cur->structure != 3;
  // The prediction carries over from one command to the next, as the short-term commands code
  // differences.
  int32_t pred = s->curr_pic_num;
  int ref_idx = 0;
  for (int c = 0; c < s->list_mod_count[l]; ++c) {
    const int idc = s->list_mod_cmd[l][c];
    if (idc == 3) break;
    if (ref_idx >= num_active) return H264D_ERR_STREAM;
    H264D_REF_ENTRY pic{};
    bool found = false;
    int32_t wanted_number;
    bool want_long;
    if (idc == 0 || idc == 1) {
      const int64_t delta = static_cast<int64_t>(s->list_mod_value[l][c]) + 1;
      int64_t v = idc == 0 ? pred - delta : pred + delta;
      const int64_t mod = s->max_pic_num;
      // The result wraps into 0..mod - 1: with mod 16, pred 2 and a delta of 5 downwards, -3
      // becomes 13. The double remainder is needed because % keeps the sign in C++.
      v = ((v % mod) + mod) % mod;
      pred = static_cast<int32_t>(v);
      wanted_number = pred;
      want_long = false;
      int32_t fn, parity;
      H264D_DPB_pic_num_extract(cur->structure, pred, &fn, &parity);
      for (int i = s->short_count - 1; i >= 0 && !found; --i) {
        H264D_PIC_REF* r = s->short_refs[i];
        // A frame whose field has been unmarked is still in the array but may not be chosen.
        if (r->pic->frame_num != fn || (r->marking & parity) == 0) continue;
        if (!field && r->marking != 3) continue;
        H264D_REF_ENTRY fe = FrameEntry(r, fn);
        pic = field ? FieldOf(fe, parity, parity == cur->structure) : fe;
        found = true;
      }
    } else if (idc == 2) {
      const int32_t num = s->list_mod_value[l][c];
      wanted_number = num;
      want_long = true;
      int32_t idx, parity;
      H264D_DPB_pic_num_extract(cur->structure, num, &idx, &parity);
      if (idx >= 0 && idx < 16 && s->long_refs[idx] != nullptr &&
          (s->long_refs[idx]->marking & parity) != 0 &&
          (field || s->long_refs[idx]->marking == 3)) {
        H264D_REF_ENTRY fe = FrameEntry(s->long_refs[idx], idx);
        pic = field ? FieldOf(fe, parity, parity == cur->structure) : fe;
        found = true;
      }
    } else {
      return H264D_ERR_STREAM;
    }
    if (!found) {
      s->list_mod_failed = 1;
      // When concealing, the rest of the list is filled with the newest short-term frame. The
      // error is still returned, and H264D_DPB_GetRefPicLists stores this list because
      // list_mod_failed is set.
      if (f->conceal_flags != 0 && !field && s->short_count > 0) {
        H264D_REF_ENTRY fe = FrameEntry(s->short_refs[0], s->short_refs[0]->pic->frame_num);
        for (int i = ref_idx; i < num_active; ++i) list[i] = fe;
      }
      return H264D_ERR_STREAM;
    }
    // Makes room at ref_idx, using the spare last slot, then closes up over the old copy. Moving C
    // to the front of A B C gives C A B C, and the second loop leaves C A B.
    for (int i = num_active; i > ref_idx; --i) list[i] = list[i - 1];
    list[ref_idx++] = pic;
    int n = ref_idx;
    for (int i = ref_idx; i <= num_active; ++i) {
      // A long-term index can equal a frame_num, so the kind is compared along with the number.
      const bool same = list[i].pic != nullptr && list[i].long_term == (want_long ? 1 : 0) &&
                        list[i].number == wanted_number;
      if (!same) list[n++] = list[i];
    }
  }
  return H264D_OK;
}

}  // namespace

// Runs once to measure and once to place. The Take calls must be the same in both passes, or the
// pictures would overrun the measured block.
int32_t H264D_DPB_Layout(MemCarver* c, int32_t width, int32_t height, int32_t conceal,
                         int32_t frames, int32_t in_place, H264D_DPB** out) {
  // One slot of pics is kept back for the grey concealment picture, which sits at index `frames`.
  if (width < 64 || height < 64 || frames < 0 || frames > kMaxDpbFrames - 1) return H264D_ERR_PARAM;
  H264D_DPB* dpb = c->Take<H264D_DPB>(sizeof(H264D_DPB));
  const FrameBlock b = BlockSizes(width, height, in_place == 0);
  const uint64_t mbs = static_cast<uint64_t>(width / 16) * (height / 16);
  if (c->placing() && dpb != nullptr) {
    new (dpb) H264D_DPB();
    dpb->frame_count = frames;
    dpb->width = width;
    dpb->height = height;
    dpb->width_mbs = width / 16;
    dpb->height_mbs = height / 16;
    dpb->output_in_place = in_place;
    dpb->has_conceal_frame = conceal != 0;
  }
  const int total = frames + (conceal != 0 ? 1 : 0);
  for (int j = 0; j < total; ++j) {
    // The grey picture needs its own samples even when output is in place, and it carries no
    // motion or macroblock types.
    const bool grey = j == frames;
    const FrameBlock fb = grey ? BlockSizes(width, height, true) : b;
    uint8_t* luma = fb.luma ? c->Take(fb.luma) : nullptr;
    uint8_t* cb = fb.chroma ? c->Take(fb.chroma) : nullptr;
    uint8_t* cr = fb.chroma ? c->Take(fb.chroma) : nullptr;
    auto* progress = c->Take<H264D_PROGRESS>(fb.progress);
    uint16_t* types = grey ? nullptr : c->Take<uint16_t>(fb.types);
    int32_t* mv0 = grey ? nullptr : c->Take<int32_t>(fb.mv);
    int8_t* ref0 = grey ? nullptr : c->Take<int8_t>(fb.ref);
    int32_t* mv1 = grey ? nullptr : c->Take<int32_t>(fb.mv);
    int8_t* ref1 = grey ? nullptr : c->Take<int8_t>(fb.ref);
    // The loop goes on while measuring, so that the sizes of the remaining pictures are counted.
    if (!c->placing() || c->failed()) continue;
    H264D_PICTURE* p = &dpb->pics[j];
    p->plane[0] = luma;
    p->plane[1] = cb;
    p->plane[2] = cr;
    p->stride[0] = width;
    p->stride[1] = p->stride[2] = width / 2;
    p->progress = new (progress) H264D_PROGRESS();
    p->mb_types = types;
    // own_mv remembers the picture's arrays while mv may be pointed elsewhere for a frame.
    p->own_mv[0] = p->mv[0] = mv0;
    p->own_mv[1] = p->mv[1] = mv1;
    p->mv_mask = -1;
    p->col_step = 16;
    p->ref[0] = ref0;
    p->ref[1] = ref1;
    p->index = j;
    p->in_use.store(0);
    p->release_marker.store(0);
    if (types != nullptr) {
      std::memset(types, 0, 2 * mbs);
      std::memset(ref0, 0, 4 * mbs);
      std::memset(ref1, 0, 4 * mbs);
    }
    if (grey) {
      // Mid-grey samples, marked as finished, damaged and in use for good, so references to it
      // find completed rows and it is not handed out for decoding.
      std::memset(luma, 128, fb.luma);
      std::memset(cb, 128, fb.chroma);
      std::memset(cr, 128, fb.chroma);
      p->progress->row[0].store(kProgressDone);
      p->progress->row[1].store(kProgressDone);
      p->structure = 3;
      p->damaged.store(1);
      p->in_use.store(1);
    } else {
      ResetPicture(p);
    }
  }
  if (c->failed()) return H264D_ERR_MEM;
  *out = dpb;
  return H264D_OK;
}

// The whole pool is counted as status memory, so the work size is 0.
int32_t H264D_DPB_GetMemSize(int32_t width, int32_t height, int32_t conceal, int32_t frames,
                             int32_t in_place, uint64_t* status_size, uint64_t* work_size) {
  MemCarver c;
  H264D_DPB* unused = nullptr;
  const int32_t ret = H264D_DPB_Layout(&c, width, height, conceal, frames, in_place, &unused);
  if (ret != H264D_OK) return ret;
  *status_size = c.used();
  *work_size = 0;
  return H264D_OK;
}

H264D_PICTURE* H264D_DPB_GetPicData(int32_t j, H264D_DPB* dpb) { return &dpb->pics[j]; }

// Claims the first free slot and resets it. `entries` must parallel the pool, as the entry of the
// same index is returned. When every slot is taken, the result is an error and *cur is left as it
// was.
int32_t H264D_DPB_GetCurrFrame(H264D_FRAME_CTX* f, H264D_PIC_REF* entries, H264D_PIC_REF** cur) {
  H264D_DPB* dpb = f->dpb;
  for (int j = 0; j < dpb->frame_count; ++j) {
    H264D_PICTURE* p = &dpb->pics[j];
    int32_t expected = 0;
    // A cheap look first; the exchange below decides, since another thread may take the slot in
    // between. Its acquire order pairs with the release store that frees a slot.
    if (p->in_use.load(std::memory_order_relaxed) != 0) continue;
    if (!p->in_use.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) continue;
    ResetPicture(p);
    p->release_marker.store(0, std::memory_order_relaxed);
    entries[j].marking = 0;
    entries[j].long_term = 0;
    p->owner = f->thread;
    // The planes belong to the caller and change with each picture, so they are set at every
    // claim.
    if (dpb->output_in_place) {
      p->plane[0] = f->po->luma;
      p->plane[1] = f->po->cb;
      p->plane[2] = f->po->cr;
    }
    f->img->cur_pic = p;
    *cur = &entries[j];
    return H264D_OK;
  }
  return H264D_ERR_STREAM;
}

void H264D_DPB_PlaceMotion(H264D_FRAME_CTX* f, H264D_PICTURE* p, const H264D_SLICE_HEADER& h) {
  // Concealment reads a picture's motion far from where it is being
  // decoded; fields and frame/field macroblock pairs reach further back
  // than the ring's rows: the whole arrays (as after ResetPicture).
  if (h.structure != 3 || h.sps->mb_adaptive_frame_field_flag != 0 || f->conceal_flags != 0 ||
      p->own_mv[0] == nullptr) {
    return;
  }
  // Without the inference flag a reference keeps all 16 vectors: it writes
  // them where they stay.
  const bool ref = h.nal_ref_idc != 0;
  if (ref && h.sps->direct_8x8_inference_flag == 0) return;
  const H264D_IMG_CTX* img = f->img;
  p->mv[0] = img->mv_ring[0];
  p->mv[1] = img->mv_ring[1];
  p->mv_mask = img->mv_ring_mask;
  // A reference that gets here has the inference flag set and takes 4 in place of the 16 from
  // ResetPicture; a picture with nal_ref_idc 0 takes 0.
  p->col_step = ref ? 4 : 0;
}

// Gives up the current picture at once, without a release marker. Does nothing if there is no
// current picture, so a second call is harmless.
void H264D_DPB_DropCurrFrame(H264D_FRAME_CTX* f) {
  if (f->cur == nullptr) return;
  H264D_PIC_REF* e = f->cur;
  H264D_SLICE_CTX* s = f->slice;
  // A first field already entered as a reference leaves the arrays again.
  for (int i = 0; i < s->short_count; ++i) {
    if (s->short_refs[i] == e) {
      for (int k = i; k + 1 < s->short_count; ++k) s->short_refs[k] = s->short_refs[k + 1];
      s->short_refs[--s->short_count] = nullptr;
      break;
    }
  }
  for (int i = 0; i < 16; ++i) {
    if (s->long_refs[i] == e) {
      s->long_refs[i] = nullptr;
      s->long_count--;
    }
  }
  e->marking = 0;
  e->long_term = 0;
  H264D_PICTURE* p = e->pic;
  // The rows count as finished before the slot is freed, so that a thread checking them does not
  // wait for a picture that will not be completed.
  p->progress->row[0].store(kProgressDone);
  p->progress->row[1].store(kProgressDone);
  // A marker left here could free the slot again after its next owner has claimed it.
  p->release_marker.store(0);
  if (f->dpb->output_in_place && f->po->released_count < 24) {
    f->po->released[f->po->released_count++] = p->plane[0];
  }
  p->in_use.store(0, std::memory_order_release);
  f->cur = nullptr;
}

// Splits a picture number into frame and parity. For a bottom field (structure 2), 9 is frame 4
// with parity 2, and 8 is frame 4 with parity 1.
void H264D_DPB_pic_num_extract(int32_t structure, int32_t number, int32_t* frame_num,
                               int32_t* parity) {
  if (structure == 3) {
    *frame_num = number;
    *parity = 3;
    return;
  }
  *frame_num = number >> 1;
  *parity = (number & 1) ? structure : 3 - structure;
}

int32_t H264D_DPB_UpdateRefList(H264D_FRAME_CTX* f, int32_t nal_ref_idc) {
  return H264D_DPB_MarkPicture(f->slice, f->cur, f->thread_index + 1, nal_ref_idc);
}

// Updates the reference arrays for the current picture. The order matters: an IDR picture empties
// them, then the commands run, then operation 5 restarts the numbering, and last the picture is
// entered. A failing command returns at once, with the earlier ones already carried out.
int32_t H264D_DPB_MarkPicture(H264D_SLICE_CTX* s, H264D_PIC_REF* cur, int32_t tag,
                              int32_t nal_ref_idc) {
  H264D_PICTURE* pic = cur->pic;
  Marker m{nullptr, s, cur, tag};
  s->prev_ref_bottom_field = pic->structure == 2;
  if (nal_ref_idc == 0) {
    cur->marking = 0;
    cur->long_term = 0;
    // Stamped directly, because Marker::Release passes over the current picture.
    MarkForRelease(pic, m.tag);
    return H264D_OK;
  }
  if (s->idr) m.ReleaseAll();
  bool made_long = false;
  s->had_mmco5 = 0;
  for (int i = 0; i < s->mmco_count; ++i) {
    const int32_t r = m.Execute(s->mmco[i], &made_long);
    if (r != H264D_OK) return r;
  }
  if (s->had_mmco5) {
    // The POCs are made relative to the picture itself: a frame with 100 and 101 becomes 0 and 1.
    // The prev_ values follow, so that the next picture counts from here.
    const int32_t temp = pic->structure == 3   ? std::min(pic->top_poc, pic->bottom_poc)
                         : pic->structure == 1 ? pic->top_poc
                                               : pic->bottom_poc;
    pic->top_poc -= temp;
    pic->bottom_poc -= temp;
    pic->frame_num = 0;
    pic->number = 0;
    s->prev_frame_num = 0;
    s->prev_frame_num_offset = 0;
    s->prev_poc_msb = 0;
    s->prev_poc_lsb = pic->structure == 2 ? 0 : pic->top_poc;
  }
  // Operation 6 has entered it as long-term; going on would put it in both arrays.
  if (made_long) return H264D_OK;
  // The first field has already entered the frame, so the second just adds its bit and takes no
  // new slot.
  if (pic->structure != 3 && (cur->marking & (3 - pic->structure)) != 0) {
    cur->marking |= pic->structure;  // second field of a reference frame
    return H264D_OK;
  }
  const int32_t max_refs = s->sps.max_num_ref_frames;
  if (s->short_count + s->long_count > max_refs) m.RemoveOldest();
  // Inserting it again would give the frame two places and a wrong count.
  if (m.FindShort(cur) >= 0) return H264D_ERR_STREAM;
  if (s->short_count >= 16 + 1) return H264D_ERR_STREAM;
  // Shifts the array to put the new picture at slot 0, which keeps it newest first.
  for (int k = s->short_count; k > 0; --k) s->short_refs[k] = s->short_refs[k - 1];
  s->short_refs[0] = cur;
  s->short_count++;
  cur->marking = pic->structure;
  cur->long_term = 0;
  return H264D_OK;
}

// Frees the pictures stamped with this thread's tag and leaves those of other threads alone. With
// output in place, the caller's luma pointers are reported through `out`, which may be null.
int32_t H264D_DPB_ReleaseUnrefFrame(H264D_DPB* dpb, int32_t frame_count, int32_t thread_index,
                                    H264D_PIC_REF* entries, H264D_PROCESS_OUT* out) {
  if (frame_count != dpb->frame_count) return H264D_ERR_STREAM;
  const int32_t tag = thread_index + 1;
  for (int j = 0; j < frame_count; ++j) {
    H264D_PICTURE* p = &dpb->pics[j];
    int32_t expected = tag;
    // The exchange clears the marker in the same step that tests it, so one stamp frees the slot
    // once.
    if (!p->release_marker.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) continue;
    entries[j].marking = 0;
    entries[j].long_term = 0;
    if (dpb->output_in_place && out != nullptr && out->released_count < 24) {
      out->released[out->released_count++] = p->plane[0];
    }
    // This comes last: once in_use is 0, another thread may claim the slot and replace the plane
    // pointer read above.
    p->in_use.store(0, std::memory_order_release);
  }
  return H264D_OK;
}

// Notes the frame_nums that the current picture's commands will unmark, ending at -1. It looks up
// long-term slots as they stand now, so it has to run before those commands, and before
// H264D_DPB_FillFrameNumGap, which reads the result.
void H264D_DPB_GetUnusedFrame(H264D_SLICE_CTX* s, H264D_PIC_REF* cur) {
  for (int i = 0; i < kMaxMmco; ++i) s->unmarked_frame_nums[i] = -1;
  int n = 0;
  for (int i = 0; i < s->mmco_count; ++i) {
    const H264D_MMCO& m = s->mmco[i];
    int32_t fn, parity;
    if (m.op == 1) {
      H264D_DPB_pic_num_extract(cur->pic->structure, m.pic_num, &fn, &parity);
      s->unmarked_frame_nums[n++] = fn;
    } else if (m.op == 2) {
      H264D_DPB_pic_num_extract(cur->pic->structure, m.index, &fn, &parity);
      if (fn >= 0 && fn < 16 && s->long_refs[fn] != nullptr) {
        s->unmarked_frame_nums[n++] = s->long_refs[fn]->pic->frame_num;
      }
    }
  }
}

// Copies the newest short-term picture, or else the long-term one with the lowest index, or paints
// mid-grey. The gap frame is not in the arrays yet, so slot 0 is still its predecessor. Planes are
// copied whole, which relies on strides equal to the picture width.
void H264D_DPB_FillGapSamples(H264D_FRAME_CTX* f, H264D_PICTURE* gap) {
  H264D_SLICE_CTX* s = f->slice;
  const size_t luma = static_cast<size_t>(f->width) * f->height;
  const H264D_PICTURE* src = s->short_count > 0 ? s->short_refs[0]->pic : nullptr;
  if (src == nullptr) {
    for (int i = 0; i < 16 && src == nullptr; ++i)
      if (s->long_refs[i] != nullptr) src = s->long_refs[i]->pic;
  }
  if (src != nullptr && src != gap && src->plane[0] != nullptr) {
    std::memmove(gap->plane[0], src->plane[0], luma);
    std::memmove(gap->plane[1], src->plane[1], luma / 4);
    std::memmove(gap->plane[2], src->plane[2], luma / 4);
  } else {
    std::memset(gap->plane[0], 128, luma);
    std::memset(gap->plane[1], 128, luma / 4);
    std::memset(gap->plane[2], 128, luma / 4);
  }
}

// Builds the lists in steps: the initial order, cut to the active count, then the modifications,
// then a check of each entry. ref_list is cleared first, so after an error a list not yet stored
// is empty.
int32_t H264D_DPB_GetRefPicLists(H264D_FRAME_CTX* f) {
  H264D_SLICE_CTX* s = f->slice;
  H264D_PICTURE* cur = f->cur->pic;
  const bool field = cur->structure != 3;
  const bool conceal = f->conceal_flags != 0 && !field;
  std::memset(s->ref_list, 0, sizeof(s->ref_list));
  s->list_mod_failed = 0;
  if (s->slice_type == kSliceI) {
    if (conceal) {
      int n = 0;
      for (int i = 0; i < s->short_count && n < 32; ++i)
        s->ref_list[0][n++] = FrameEntry(s->short_refs[i], s->short_refs[i]->pic->frame_num);
      for (int i = 0; i < 16 && n < 32; ++i)
        if (s->long_refs[i] != nullptr) s->ref_list[0][n++] = FrameEntry(s->long_refs[i], i);
    }
    return H264D_OK;
  }
  H264D_REF_ENTRY lists[2][kMaxFieldEntries];
  int len[2];
  int32_t ret = InitialLists(f, lists, len);
  if (ret != H264D_OK) return ret;
  const int nlists = s->slice_type == kSliceB ? 2 : 1;
  for (int l = 0; l < nlists; ++l) {
    const int active = s->num_ref_idx_active[l];
    // 32 active entries and the spare one that ModifyList shifts into.
    H264D_REF_ENTRY work[33];
    std::memset(work, 0, sizeof(work));
    // Missing entries keep a null picture; the modifications may still fill them, so they are
    // judged afterwards.
    for (int i = 0; i < std::min(len[l], active); ++i) work[i] = lists[l][i];
    if (s->ref_pic_list_modification_flag[l]) {
      ret = ModifyList(f, l, work, active);
      if (ret != H264D_OK && !(conceal && s->list_mod_failed)) return ret;
      if (ret != H264D_OK) {
        std::memcpy(s->ref_list[l], work, sizeof(H264D_REF_ENTRY) * active);
        return ret;
      }
    }
    // Entries without a picture.
    for (int i = 0; i < active; ++i) {
      if (work[i].pic != nullptr) continue;
      if (conceal && f->dpb->has_conceal_frame) {
        H264D_PICTURE* grey = &f->dpb->pics[f->dpb->frame_count];
        H264D_REF_ENTRY e{};
        e.pic = grey;
        e.plane[0] = grey->plane[0];
        e.plane[1] = grey->plane[1];
        e.plane[2] = grey->plane[2];
        e.identity = grey->plane[0];
        e.structure = 3;
        e.marking = 3;
        work[i] = e;
      } else {
        return H264D_ERR_STREAM;
      }
    }
    for (int i = 0; i < active; ++i) {
      const H264D_REF_ENTRY& e = work[i];
      if (e.plane[0] == nullptr) return H264D_ERR_STREAM;
      if (field) {
        // A field cannot predict from itself, while the other field of the same frame passes this
        // test.
        if (e.pic == cur && e.structure == cur->structure) return H264D_ERR_STREAM;
        if (s->ref_pic_list_modification_flag[l] && e.pic == cur && e.structure == 2) {
          return H264D_ERR_STREAM;
        }
      } else if (e.pic == cur) {
        return H264D_ERR_STREAM;
      }
    }
    std::memcpy(s->ref_list[l], work, sizeof(H264D_REF_ENTRY) * active);
  }
  return H264D_OK;
}

// Enters a frame for each frame_num skipped since the last reference: with a range of 16, previous
// 14 and current 2, these are 15, 0 and 1. Call it for a real gap, as equal numbers would send the
// loop round almost the whole range.
int32_t H264D_DPB_FillFrameNumGap(H264D_FRAME_CTX* f) {
  H264D_SLICE_CTX* s = f->slice;
  H264D_PIC_REF* cur = f->cur;
  const int32_t max_frame_num = 1 << s->sps.log2_max_frame_num;
  const int32_t max_refs = s->sps.max_num_ref_frames;
  const bool field = cur->pic->structure != 3;
  int inserted = 0;
  Marker m{f, s, cur, f->thread_index + 1};
  int32_t fn = (s->prev_frame_num + 1) % max_frame_num;
  while (fn != s->frame_num) {
    // Sliding window; the frame freed here goes back at once.
    if (s->short_count + s->long_count + 1 > std::max(max_refs, 1)) {
      // Picked by the same rule as RemoveOldest and remembered here, since the arrays no longer
      // hold it afterwards. It is freed before the gap frame claims a slot, which may need this
      // very one.
      H264D_PIC_REF* victim = s->short_count > 0 ? s->short_refs[s->short_count - 1] : nullptr;
      if (victim == nullptr) {
        for (int i = 0; i < 16 && victim == nullptr; ++i) victim = s->long_refs[i];
      }
      if (victim != nullptr) {
        // Tag 0 makes the release stamp a no-op, because the slot is freed directly below.
        Marker quiet{f, s, nullptr, 0};
        quiet.RemoveOldest();
        victim->pic->release_marker.store(0);
        victim->marking = 0;
        victim->long_term = 0;
        if (f->dpb->output_in_place && f->po->released_count < 24) {
          f->po->released[f->po->released_count++] = victim->pic->plane[0];
        }
        victim->pic->in_use.store(0, std::memory_order_release);
      }
    }
    H264D_PIC_REF* gap = nullptr;
    // H264D_DPB_GetCurrFrame makes its picture the current one, so the real one is put back
    // afterwards.
    H264D_PICTURE* saved_cur = f->img->cur_pic;
    int32_t ret = H264D_DPB_GetCurrFrame(f, f->frame_entries, &gap);
    f->img->cur_pic = saved_cur;
    if (ret != H264D_OK) return ret;
    H264D_PICTURE* p = gap->pic;
    p->structure = 3;
    p->frame_num = fn;
    p->number = fn;
    p->gap_frame = 1;
    // Never coded: what predicts from it is not what the encoder had.
    p->damaged.store(1);
    gap->marking = 3;
    gap->long_term = 0;
    if (f->dpb->output_in_place) {
      // The caller supplies a buffer for the gap frame.
      H264D_GapBufferRequest(f, p);
      if (p->plane[0] == nullptr) return H264D_ERR_STREAM;
    }
    H264D_DPB_FillGapSamples(f, p);
    // Nothing will decode this frame, so its rows are declared finished here.
    p->progress->row[0].store(kProgressDone);
    p->progress->row[1].store(kProgressDone);
    // Type 0 takes the POC from bits in a slice header, which a gap frame lacks, so it keeps the 0
    // from the reset.
    if (s->sps.pic_order_cnt_type != 0) {
      // POC as a non-IDR reference frame with this frame_num.
      H264D_SLICE_HEADER h{};
      h.sps = &s->sps;
      h.nal_ref_idc = 1;
      h.frame_num = fn;
      h.structure = 3;
      // Kept aside so that the gap frame's POC does not disturb the values of the current picture.
      const int32_t fields = s->fields_decoded;
      const int32_t curr_poc = s->curr_poc;
      H264D_decode_poc(s, h, p);
      s->fields_decoded = fields;
      s->curr_poc = curr_poc;
    }
    if (s->short_count >= 17) return H264D_ERR_STREAM;
    for (int k = s->short_count; k > 0; --k) s->short_refs[k] = s->short_refs[k - 1];
    s->short_refs[0] = gap;
    s->short_count++;
    inserted++;
    // The gap frame now counts as the previous reference picture, so the next one takes its POC
    // from it.
    s->prev_frame_num = fn;
    s->had_mmco5 = 0;
    s->prev_ref_bottom_field = 0;
    if (f->svc_flag) {
      for (int i = 0; i < kMaxMmco && s->unmarked_frame_nums[i] >= 0; ++i) {
        if (s->unmarked_frame_nums[i] != fn) continue;
        // Freed at once: the current picture will unmark it anyway.
        for (int k = 0; k < s->short_count; ++k) {
          if (s->short_refs[k] == gap) {
            m.RemoveShort(k);
            break;
          }
        }
        // The frame still counts in `inserted`, though it leaves the array and its slot is free
        // again.
        gap->marking = 0;
        if (f->dpb->output_in_place && f->po->released_count < 24) {
          f->po->released[f->po->released_count++] = p->plane[0];
        }
        p->in_use.store(0, std::memory_order_release);
        break;
      }
    }
    fn = (fn + 1) % max_frame_num;
  }
  bool long_exist = s->long_count > 0;
  if ((f->conceal_flags != 0 && !field) || inserted < max_refs || s->slice_type == kSliceI ||
      long_exist) {
    return H264D_OK;
  }
  return H264D_ERR_STREAM;
}
