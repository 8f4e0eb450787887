// The video display's input of private data: the kinds sent on at once (POS text and pictures to
// the back ends, circle and lens parameters, the command record), the records held until the
// picture of their time stamp is queued, the merge of records section by section, and the
// overlay switches replayed into new back ends.
#include "video_display_private.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "mp_lock.h"
#include "video_display.h"

namespace {

// Routes each block of private data by its kind and keeps what later pictures or windows will
// need. InputPrivateData is the entry: it creates the state behind priv_, then forwards the block,
// stores it or hands it to TimeMatched. TimeMatched merges a record into a picture already queued
// and may also keep it in one of two lists, from which AttachPrivateData merges it into a picture
// that comes later. Both merges run through MergeInto and UpdatePrivateData. Where both locks are
// held, data_lock_ is taken before display_lock_; new code has to keep that order or risk a
// deadlock.
constexpr uint32_t kRecord = sizeof(_INTEL_INFO);

// Grows a node's private area (the list's memory) keeping what it holds.
int GrowArea(DATA_NODE* n, uint32_t length) {
  // An area that is already large enough is left as it is, so the pointer changes only on growth.
  // Pointers into pExtra taken before a growing call dangle afterwards.
  if (n->pExtra != nullptr && n->nExtraCapacity >= length) return 0;
  auto* b = static_cast<uint8_t*>(ZQ_Aligned_Malloc(length, 64));
  // The old area is released only after the new one exists, so a failed allocation leaves the
  // node's contents and capacity intact.
  if (b == nullptr) return MP_E_ALLOC;
  memset(b, 0, length);
  // Reaching this copy means the old capacity is smaller than length, so it fits; the bytes beyond
  // it stay zero from the memset.
  if (n->pExtra != nullptr) memcpy(b, n->pExtra, n->nExtraCapacity);
  ZQ_Aligned_Free(n->pExtra);
  n->pExtra = b;
  n->nExtraCapacity = length;
  return 0;
}

// Gives the record in a node's private area, or null if the area holds less than a whole one. A
// node whose nExtraLength was reset to 0 counts as empty even though its memory is still there.
_INTEL_INFO* RecordOf(DATA_NODE* n) {
  if (n == nullptr || n->pExtra == nullptr || n->nExtraLength < kRecord) return nullptr;
  return reinterpret_cast<_INTEL_INFO*>(n->pExtra);
}

// The list itself keeps the position of the walk, so f must not start another walk on the same
// list. The count is read once before the walk and bounds it.
template <typename F>
void ForEachNode(CDataCtrl* list, F f) {
  if (list == nullptr || list->list() == nullptr) return;
  CDataList* l = list->list();
  const uint32_t count = l->GetDataNodeCount();
  DATA_NODE* n = l->GetHeadDataNode();
  for (uint32_t i = 0; n != nullptr && i < count; ++i, n = l->GetNextDataNode()) f(n);
}

// A circle block the correction takes: whole, a picture width, and an upright circle.
bool CircleBlockUsable(const uint8_t* block, uint32_t length) {
  // The block is read with memcpy because a byte pointer need not be aligned for float or
  // uint32_t.
  if (block == nullptr || length < kFecCircleBlockBytes) return false;
  float c[4];
  uint32_t width;
  memcpy(c, block, sizeof c);
  memcpy(&width, block + sizeof c, sizeof width);
  // The comparisons are strict, so an all-zero block fails, and so does any NaN among the four
  // values. For example, 0.1, 0.9, 0.2, 0.8 with width 1920 passes, while 0.9, 0.1, 0.2, 0.8 does
  // not.
  return width != 0 && c[2] < c[3] && c[0] < c[1];
}

}  // namespace

// Creates the state on first use. The result is null only when memory ran out, so callers report
// MP_E_ALLOC. Code that merely reads the state tests priv_ directly and does not create it.
VideoPrivateState* CVideoDisplay::PrivateState() {
  if (priv_ == nullptr) priv_.reset(new (std::nothrow) VideoPrivateState);
  return priv_.get();
}

void CVideoDisplay::ReplayStreamCircle() {
  // The correction takes a circle only while it is on and for sub-ports with a window: a block
  // that came earlier would be lost for the window made now.
  CMPLock dl(&data_lock_);
  CMPLock sl(&display_lock_);
  const VideoPrivateState* s = priv_.get();
  if (s == nullptr || s->fisheye.empty() || fisheye_ == nullptr) return;
  fisheye_->ProcessFECCircleCenterParam(s->fisheye.data(),
                                        static_cast<uint32_t>(s->fisheye.size()));
}

// Copies only the sections that from announces in its flags, so sections already in into survive.
// It does not touch into->flags; MergeInto joins those afterwards.
int CVideoDisplay::UpdatePrivateData(_INTEL_INFO* into, const _INTEL_INFO* from) {
  if (into == nullptr || from == nullptr) return MP_E_PARAMETER;
  const uint32_t f = from->flags;
  for (int c = 0; c < 2; ++c) {
    // Two-channel sections need both the section flag and the channel's mask bit. With
    // mask_target1 = 0x2, only target1[1] is replaced and target1[0] keeps its earlier content,
    // while the bit is added to the mask of into.
    const uint32_t bit = 1u << c;
    if ((f & INTEL_TARGET1) && (from->mask_target1 & bit)) {
      into->target1[c] = from->target1[c], into->mask_target1 |= bit;
    }
    if ((f & INTEL_TARGET2) && (from->mask_target2 & bit)) {
      into->target2[c] = from->target2[c], into->mask_target2 |= bit;
    }
    if ((f & INTEL_RULE_A) && (from->mask_rule_a & bit)) {
      into->rule_a[c] = from->rule_a[c], into->mask_rule_a |= bit;
    }
    if ((f & INTEL_RULE_B) && (from->mask_rule_b & bit)) {
      into->rule_b[c] = from->rule_b[c], into->mask_rule_b |= bit;
    }
    if ((f & INTEL_ALARM) && (from->mask_alarm & bit)) {
      into->alarm[c] = from->alarm[c], into->mask_alarm |= bit;
    }
  }
  if (f & INTEL_IVS_DATA) into->ivs_data = from->ivs_data;
  if (f & INTEL_FACE_RULE) into->face_rule = from->face_rule;
  if (f & INTEL_DEVICE) into->device = from->device;
  if (f & INTEL_TPS_INFO) into->tps_info = from->tps_info;
  if (f & INTEL_TPS_RULE) into->tps_rules = from->tps_rules;
  if (f & INTEL_INCIDENT) into->incident = from->incident;
  if (f & INTEL_ADDITION) into->addition = from->addition;
  if (f & INTEL_TYPE9_BITS) memcpy(into->type9, from->type9, sizeof into->type9);
  if (f & INTEL_MOTION) into->motion = from->motion;
  if (f & INTEL_THERMAL) memcpy(into->thermal, from->thermal, sizeof into->thermal);
  if (f & INTEL_FIRE) memcpy(into->fire, from->fire, sizeof into->fire);
  if (f & INTEL_TYPE14) memcpy(into->type14, from->type14, sizeof into->type14);
  if (f & INTEL_TYPE260) memcpy(into->type260, from->type260, sizeof into->type260);
  if (f & INTEL_TYPE261) memcpy(into->type261, from->type261, sizeof into->type261);
  // POS text joins a record only while bit 0x1 of command byte 8 is set, the same bit that lets
  // InputPrivateData pass POS records on to TimeMatched.
  if ((f & INTEL_POS) && priv_ != nullptr && (priv_->command[8] & 0x1)) into->pos = from->pos;
  return 0;
}

// Adds a record to whatever the node's private area already holds. Afterwards the node counts as
// holding a whole record, which is what RecordOf tests for.
int CVideoDisplay::MergeInto(DATA_NODE* node, const _INTEL_INFO* rec) {
  const int grown = GrowArea(node, kRecord);
  if (grown != 0) return grown;
  auto* into = reinterpret_cast<_INTEL_INFO*>(node->pExtra);
  // An area that held nothing may still hold the record of an earlier picture of the node.
  if (node->nExtraLength < kRecord) memset(into, 0, kRecord);
  const uint32_t old = into->flags;
  UpdatePrivateData(into, rec);
  // Flags are joined, not replaced: a node holding INTEL_MOTION that receives INTEL_FIRE ends with
  // both, and both sections are filled.
  into->flags = old | rec->flags;
  node->nExtraLength = kRecord;
  return 0;
}

// Keeps a record in list 0 or 1 until a picture asks for it. Records with the same time stamp
// share one node, so several blocks for one picture use up a single place. priv_ and the chosen
// list must exist already; TimeMatched sees to both.
int CVideoDisplay::StoreRecord(int which, const _INTEL_INFO* rec, uint32_t stamp) {
  CDataCtrl* list = priv_->lists[which];
  DATA_NODE* n = nullptr;
  if (list->FindDataNodeBySameTime(stamp, &n) == 0 && n != nullptr) return MergeInto(n, rec);
  n = list->GetSpareNode();
  if (n == nullptr) {
    // With no spare node left, the list gives up a node of its own so that the new record can get
    // in. MP_E_BUF_FULL comes back only if that frees nothing either.
    if (list->GetDataNode() != nullptr) list->CommitRead();
    n = list->GetSpareNode();
    if (n == nullptr) return MP_E_BUF_FULL;
  }
  const int grown = GrowArea(n, kRecord);
  if (grown != 0) return grown;
  memcpy(n->pExtra, rec, kRecord);
  n->nExtraLength = kRecord;
  // The record lives in the private area; the main pointer only marks the node as holding
  // something (a list of this type never frees it).
  static uint8_t held;
  n->pData = &held;
  n->nDataLength = kRecord;
  n->stRenderPara = RENDER_PARA{};
  // The stamp is written before CommitWrite, since it is the key by which later lookups find the
  // node.
  n->stRenderPara.nTimeStamp = stamp;
  list->CommitWrite();
  return 0;
}

// Takes display_lock_ itself, because the regions' back ends are reached under that lock. Regions
// without a back end are skipped.
void CVideoDisplay::ToBackEnds(uint8_t* data, uint32_t length, uint32_t stamp) {
  CMPLock sl(&display_lock_);
  for (Region& g : regions_) {
    if (g.back_end != nullptr) g.back_end->UpdatePrivateData(data, length, stamp);
  }
}

// Works on s->copy, so the caller must have allocated it and must hold data_lock_, as
// InputPrivateData does. A record longer than kRecord is accepted, but its tail is ignored.
int CVideoDisplay::TimeMatched(const uint8_t* data, uint32_t length, uint32_t stamp) {
  // Only whole records are taken: every section below is read at its fixed place.
  if (length < kRecord) return MP_E_ORDER;
  VideoPrivateState* s = priv_.get();
  _INTEL_INFO* rec = s->copy;
  memcpy(rec, data, kRecord);
  // The start of the device section is kept apart from the record, so GetStreamAdditionalInfo can
  // still return it after the record has left the lists.
  if (rec->flags & INTEL_DEVICE) memcpy(s->additional, &rec->device, sizeof s->additional);
  // List 1 is used only while bit 0x2 of command byte 8 is set and the record carries target 2 or
  // rule B. The other records go to list 0.
  const bool second =
      (s->command[8] & 0x2) != 0 && (rec->flags & (INTEL_TARGET2 | INTEL_RULE_B)) != 0;
  const int which = second ? 1 : 0;
  if (s->lists[which] == nullptr) {
    auto* l =
        new (std::nothrow) CDataCtrl(VideoPrivateState::kListNodes, 64, 0, 1, DATA_LIST_EMPTY);
    if (l == nullptr) return MP_E_ALLOC;
    // The list is published in s->lists only after its setup succeeded, so a failure leaves the
    // slot null and the next record tries again.
    if (l->InitRecordList(64) != MP_NOERROR) {
      delete l;
      return MP_E_ALLOC;
    }
    s->lists[which] = l;
  }
  int result = 0;
  DATA_NODE* node = nullptr;
  if (display_list_ != nullptr) {
    auto find = [&](CDataCtrl* list) {
      if (list == nullptr) return false;
      const int r = second ? list->FindDataNodeByTime_EX(stamp, &node, frame_interval_)
                           : list->FindDataNodeByTime(stamp, &node, frame_interval_);
      return r == 0 && node != nullptr;
    };
    // The back list is searched only in reverse play, and only when the display list has no match.
    if (!find(display_list_) && reverse_) find(back_list_);
  }
  bool store = true;
  if (node != nullptr) {
    // The private area of a marked picture holds the parameters written by VistrelParameters, so a
    // record must not be merged over them.
    if (VIDEO_DIS_VISTREL(node->stRenderPara) == VIDEO_DIS_VISTREL_MARK) return 0;
    result = MergeInto(node, rec);
    if (result != 0) return result;
    // A record merged into its picture is normally stored as well. The exception is a list 1
    // record whose flags are exactly INTEL_TARGET2 or exactly INTEL_RULE_B; one with both flags,
    // or with another section besides, is still stored.
    store = !(second && (rec->flags == INTEL_TARGET2 || rec->flags == INTEL_RULE_B));
  }
  if (store) result = StoreRecord(which, rec, stamp);
  // Rule lists that became empty leave every queued picture and record at once.
  bool emptied = false;
  // Empties one channel's rule list in the waiting records and in the queued pictures. RecordOf
  // skips the nodes without a whole record, and ForEachNode accepts a list that was never made.
  auto clear = [&](bool list_b, int channel, CDataCtrl* list) {
    auto drop = [&](DATA_NODE* n) {
      _INTEL_INFO* r = RecordOf(n);
      if (r == nullptr) return;
      if (list_b) {
        r->rule_b[channel].count = 0;
        r->flags |= INTEL_RULE_B;
      } else {
        r->rule_a[channel].count = 0;
        r->flags |= INTEL_RULE_A;
      }
    };
    ForEachNode(list, drop);
    ForEachNode(display_list_, drop);
    emptied = true;
  };
  for (int c = 0; c < 2; ++c) {
    // An empty rule list counts as a removal only if its mask bit is set. With mask_rule_a = 0x2
    // and both counts 0, channel 1 is cleared and channel 0 is left alone.
    if ((rec->flags & INTEL_RULE_A) && (rec->mask_rule_a & (1u << c)) &&
        rec->rule_a[c].count == 0) {
      clear(false, c, s->lists[0]);
    }
    if ((rec->flags & INTEL_RULE_B) && (rec->mask_rule_b & (1u << c)) &&
        rec->rule_b[c].count == 0) {
      clear(true, c, s->lists[1]);
    }
  }
  // The back ends get the record now, without waiting for a picture to carry it.
  if (emptied) ToBackEnds(reinterpret_cast<uint8_t*>(rec), kRecord, stamp);
  return result;
}

// Collects the waiting records for a picture that is about to be queued. The length is zeroed
// first, so MergeInto wipes whatever the reused node held for its previous picture.
int CVideoDisplay::AttachPrivateData(DATA_NODE* node) {
  node->nExtraLength = 0;
  VideoPrivateState* s = priv_.get();
  if (s == nullptr) return 0;
  const uint32_t t = node->stRenderPara.nTimeStamp;
  for (int which = 0; which < 2; ++which) {
    CDataCtrl* list = s->lists[which];
    // List 1 is passed over while its command bit is off, even if it still holds records from a
    // time when the bit was on.
    if (list == nullptr || (which == 1 && (s->command[8] & 0x2) == 0)) continue;
    DATA_NODE* e = nullptr;
    const int r = which == 0 ? list->FindDataNodeByTime(t, &e, frame_interval_)
                             : list->FindDataNodeByTime_EX(t, &e, frame_interval_);
    if (r != 0 || e == nullptr) continue;
    if (const _INTEL_INFO* rec = RecordOf(e)) {
      const int merged = MergeInto(node, rec);
      if (merged != 0) return merged;
    }
    if (list->GetDataNode() != nullptr) list->CommitRead();
  }
  return 0;
}

int CVideoDisplay::InputPrivateData(uint8_t* data, uint32_t length, void* record) {
  CMPLock lock(&data_lock_);
  if (data == nullptr || length == 0 || record == nullptr) return MP_E_PARAMETER;
  const auto* rec = static_cast<const uint32_t*>(record);
  // The side record is read as three 32-bit words: the first must be 0, the second is the kind and
  // the third the time stamp.
  if (rec[0] != 0) return MP_E_PARAMETER;
  const uint32_t kind = rec[1], stamp = rec[2];
  VideoPrivateState* s = PrivateState();
  if (s == nullptr) return MP_E_ALLOC;
  if (s->copy == nullptr) {
    s->copy = static_cast<_INTEL_INFO*>(calloc(1, kRecord));
    if (s->copy == nullptr) return MP_E_ALLOC;
  }
  switch (kind) {
    case INTEL_KIND_CODEC:
    case INTEL_KIND_LENS_ADJUST:
      return 0;
    case INTEL_KIND_POS: {
      if (length < kRecord) return MP_E_ORDER;
      memcpy(s->copy, data, kRecord);
      if (s->copy->flags & INTEL_POS) {
        memcpy(s->copy->pos_command, s->command, sizeof s->command);
        ToBackEnds(reinterpret_cast<uint8_t*>(s->copy), kRecord, stamp);
      }
      // TimeMatched loads the copy afresh from data, so the command bytes filled in for the back
      // ends do not reach the queued record.
      return (s->command[8] & 0x1) != 0 ? TimeMatched(data, length, stamp) : 0;
    }
    case INTEL_KIND_PICTURE:
      if (length < kRecord) return MP_E_ORDER;
      memcpy(s->copy, data, kRecord);
      if (s->copy->flags & INTEL_PICTURE) {
        ToBackEnds(reinterpret_cast<uint8_t*>(s->copy), kRecord, stamp);
      }
      return 0;
    case INTEL_KIND_FISHEYE: {
      CMPLock sl(&display_lock_);
      // Only a circle the correction can take is kept: a window made later shows the last good
      // one, not the whole picture.
      if (CircleBlockUsable(data, length)) s->fisheye.assign(data, data + length);
      // The circle moves with the stream's block; a refused one leaves the circle shown (its
      // code is the correction's own, not the stream's).
      if (fisheye_ != nullptr) fisheye_->ProcessFECCircleCenterParam(data, length);
      return 0;
    }
    case INTEL_KIND_COMMAND: {
      CMPLock sl(&display_lock_);
      // A block of any length other than 16 leaves the old command in force and still returns 0.
      // Byte 8 of the command steers the POS merge and the choice of list.
      if (length == sizeof s->command) memcpy(s->command, data, sizeof s->command);
      return 0;
    }
    case INTEL_KIND_LENS: {
      if (s->lens == nullptr) {
        s->lens.reset(new (std::nothrow) CLDCCorrect(port_));
        if (s->lens == nullptr) return MP_E_ALLOC;
      }
      // A block the correction refuses (short) is not taken as parameters.
      const int r = s->lens->ProcessTolmiLDCPara(data, length, 0);
      // The flag stays set once a block was taken; a later refused block returns its error without
      // clearing it.
      if (r == 0) s->lens_received = true;
      return r;
    }
    case INTEL_KIND_VISTREL:
      return VistrelParameters(data, length, stamp);
    default:
      return TimeMatched(data, length, stamp);
  }
}

// Puts four parameters into the private area of the queued picture with this time stamp. They are
// not kept for later: with no such picture the block is dropped and 0 returned.
int CVideoDisplay::VistrelParameters(const uint8_t* data, uint32_t length, uint32_t stamp) {
  if (display_list_ == nullptr) return 0;
  DATA_NODE* node = nullptr;
  if (display_list_->FindDataNodeByTime(stamp, &node, frame_interval_) != 0 || node == nullptr) {
    node = nullptr;
    if (reverse_ && back_list_ != nullptr &&
        back_list_->FindDataNodeByTime(stamp, &node, frame_interval_) != 0) {
      node = nullptr;
    }
  }
  if (node == nullptr) return 0;
  const int grown = GrowArea(node, length);
  if (grown != 0) return grown;
  if (length < 16) return 0;
  int32_t v[4];
  memcpy(v, data, sizeof v);
  // One negative value rejects the whole block, for example 0, 0, -1, 5. The test comes before the
  // copy, so the node's contents and mark stay as they were.
  if (v[0] < 0 || v[1] < 0 || v[2] < 0 || v[3] < 0) return 0;
  memcpy(node->pExtra, v, sizeof v);
  node->nExtraLength = length;
  VIDEO_DIS_VISTREL(node->stRenderPara) = VIDEO_DIS_VISTREL_MARK;
  return 0;
}

// Applies a switch to the existing back ends and remembers the latest value for each kind, so
// ReplayPrivateSettings can bring a back end made later to the same state.
int CVideoDisplay::RenderPrivateData(uint32_t kind, int on) {
  VideoPrivateState* s = PrivateState();
  if (s == nullptr) return MP_E_ALLOC;
  CMPLock sl(&display_lock_);
  for (Region& g : regions_) {
    if (g.back_end != nullptr) g.back_end->RenderPrivateData(kind, on);
  }
  s->switches[kind] = on != 0 ? 1 : 0;
  s->last_kind = kind, s->last_value = on;
  return 0;
}

int CVideoDisplay::RenderPrivateDataEx(uint32_t kind, uint32_t sub_kinds, int on) {
  VideoPrivateState* s = PrivateState();
  if (s == nullptr) return MP_E_ALLOC;
  CMPLock sl(&display_lock_);
  if (on == 0) {
    s->sub_on = false, s->sub_kind = kind, s->sub_kinds = sub_kinds;
  } else if (s->last_value != 0) {
    s->sub_on = true, s->sub_kind = kind, s->sub_kinds = sub_kinds;
  } else {
    return 0;
  }
  for (Region& g : regions_) {
    if (g.back_end != nullptr) return g.back_end->RenderPrivateDataEx(kind, sub_kinds, on);
  }
  return 0;
}

int CVideoDisplay::SetOverlayPriInfoFlag(unsigned int, int, char* text) {
  if (text == nullptr || strlen(text) > 255) return MP_E_PARAMETER;
  VideoPrivateState* s = PrivateState();
  if (s == nullptr) return MP_E_ALLOC;
  s->config = text;
  s->has_config = true;
  CMPLock sl(&display_lock_);
  for (Region& g : regions_) {
    if (g.back_end != nullptr) g.back_end->SetConfig(1, text);
  }
  return 0;
}

int CVideoDisplay::GetStreamAdditionalInfo(int kind, uint8_t* buffer, uint32_t* size) {
  if (kind != 1) return MP_E_SUPPORT;
  if (size == nullptr) return MP_E_PARAMETER;
  // This doubles as the size query: a null or too small buffer sets the size to 24 and returns
  // MP_E_PARAMETER, after which the caller can retry.
  if (buffer == nullptr || *size < 24) {
    *size = 24;
    return MP_E_PARAMETER;
  }
  if (display_list_ == nullptr) return MP_E_PARAMETER;
  CMPLock rl(&render_lock_);
  if (display_list_->GetHangDataNode() == nullptr) return MP_E_ORDER;
  if (priv_ != nullptr) {
    memcpy(buffer, priv_->additional, 24);
  } else {
    memset(buffer, 0, 24);
  }
  *size = 24;
  return 0;
}

// The switches go out in ascending order of kind, as the map stores them, and the configuration
// text follows if one was ever set.
void CVideoDisplay::ReplayPrivateSettings(IDisplay* d) {
  if (priv_ == nullptr || d == nullptr) return;
  for (const auto& [kind, on] : priv_->switches) d->RenderPrivateData(kind, on);
  if (priv_->has_config) d->SetConfig(1, const_cast<char*>(priv_->config.c_str()));
}

// A sub_kind of 0 means that no sub-kind choice has been recorded, so there is nothing to apply.
void CVideoDisplay::ApplyOverlaySubState(IDisplay* d) {
  if (priv_ == nullptr || d == nullptr || priv_->sub_kind == 0) return;
  d->RenderPrivateDataEx(priv_->sub_kind, priv_->sub_kinds, priv_->sub_on ? 1 : 0);
}

void CVideoDisplay::MirrorOverlaySwitches(IDisplay* from, IDisplay* to) {
  // Only these kinds have a status to read; a kind without one ends the mirroring.
  for (uint32_t kind : {0x08u, 0x10u, 0x20u, 0x40u}) {
    int on = 0;
    if (from->GetPrivateStatus(kind, &on) != 0) return;
    to->RenderPrivateData(kind, on);
    if (on == 0) continue;
    if (kind == 0x10) to->RenderPrivateDataEx(0x10, 0xF, on);
    if (kind == 0x20) to->RenderPrivateDataEx(0x20, 0x7, on);
  }
}

// Empties the lists but keeps them allocated, so the next record can be stored without setting
// them up again.
void CVideoDisplay::ClearPrivateLists() {
  if (priv_ == nullptr) return;
  for (CDataCtrl* l : priv_->lists) {
    if (l != nullptr) l->ClearBufferList();
  }
}

const uint8_t* CVideoDisplay::command_record() const {
  return priv_ != nullptr ? priv_->command : nullptr;
}

CLDCCorrect* CVideoDisplay::lens_correct() const {
  return priv_ != nullptr ? priv_->lens.get() : nullptr;
}

bool CVideoDisplay::lens_params_received() const {
  return priv_ != nullptr && priv_->lens_received;
}

uint32_t CVideoDisplay::private_list_count(int which) const {
  if (priv_ == nullptr || which < 0 || which > 1 || priv_->lists[which] == nullptr) return 0;
  return priv_->lists[which]->GetDataNodeCount();
}
