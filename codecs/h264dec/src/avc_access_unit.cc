/*
 * Cuts pushed bytes at three-byte start codes and groups the NAL units into one unit per picture
 * or field pair. Push and Finish both run Scan, which hands each finished NAL unit to OnNal; that
 * parses parameter sets and slice headers, decides whether a new picture begins, and calls
 * CloseUnit to move the collected unit to the queue that Next drains. A NAL unit counts as
 * finished when the following start code arrives, so the last one waits for Finish. Parameter sets
 * must come before the slices that use them, or those slices take the unparsed path.
 */
#include "avc_access_unit.h"

#include <cstring>
#include <deque>

#include "bitstream.h"
#include "h264d_types.h"
#include "param_sets.h"
#include "slice_header.h"

namespace qv {

namespace {

// The fields of 7.4.1.2.4 that tell a new primary picture from the previous.
struct PictureKey {
  // All members are int32_t, so the struct has no padding and memcmp compares just the values; a
  // member of another size could bring in padding bytes and false differences.
  int32_t frame_num, pps_id, field_pic_flag, bottom_field_flag, ref_zero, poc_type, poc_lsb,
      delta_bottom, delta0, delta1, idr, idr_pic_id;
  bool operator==(const PictureKey& o) const { return std::memcmp(this, &o, sizeof(*this)) == 0; }
};

}  // namespace

struct AvcAccessUnitSplitter::State {
  std::vector<uint8_t> pending;  // bytes not yet cut into NAL units
  size_t scan = 0;               // where the search for the next start code resumes
  bool in_nal = false;
  // An index rather than a pointer, since Push may reallocate `pending` between two scans.
  size_t nal_start = 0;
  std::deque<AvcAccessUnit> ready;
  AvcAccessUnit current;
  bool has_vcl = false;
  PictureKey last{};
  int32_t first_structure = 0;  // structure of the unit's first picture
  bool second_field_seen = false;
  H264D_PARAM_SETS sets{};

  // Resets what belongs to one unit. `sets` must survive because later slices still refer to them,
  // and `last` is compared only while has_vcl is true, so its old value has no effect.
  void CloseUnit() {
    if (!current.bytes.empty()) ready.push_back(std::move(current));
    current = AvcAccessUnit();
    has_vcl = false;
    first_structure = 0;
    second_field_seen = false;
  }

  void Append(const uint8_t* nal, size_t size) {
    static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
    current.bytes.insert(current.bytes.end(), kStart, kStart + 4);
    current.bytes.insert(current.bytes.end(), nal, nal + size);
  }

  void OnNal(const uint8_t* nal, size_t size) {
    while (size > 0 && nal[size - 1] == 0) --size;  // trailing zero bytes
    if (size == 0) return;
    const int type = nal[0] & 31;
    const int ref_idc = (nal[0] >> 5) & 3;
    H264D_BS_OPS ops;
    H264D_PARAMSETS_InitEBSP(&ops);
    H264D_EBSP_BITSTREAM bs;
    H264D_IP_BITSTREAM_Init(&bs, nal + 1, static_cast<int32_t>(size - 1));
    // Parameter sets, SEI, delimiters and types 14 to 18 precede the slices of a picture, so one
    // that follows a slice opens the next unit.
    if (type == 7 || type == 8 || type == 6 || type == 9 || (type >= 14 && type <= 18)) {
      if (has_vcl) CloseUnit();
      if (type == 7) H264D_IP_ParseSPSNalu(&bs, &ops, &sets);
      if (type == 8) H264D_process_pps_nalu(&bs, &ops, &sets);
      Append(nal, size);
      return;
    }
    if (type != 1 && type != 5) {
      Append(nal, size);
      // End of sequence (10) and end of stream (11) belong to the unit they end, so they are
      // appended before it closes.
      if (type == 10 || type == 11) CloseUnit();
      return;
    }
    H264D_NAL_HEADER hdr{0, ref_idc, type};
    H264D_SLICE_HEADER h;
    h.field_pic_flag = -1;
    const bool parsed = H264D_ParseSliceHeaderEbsp(&bs, hdr, sets.sps, sets.sps_count, sets.pps,
                                                   sets.pps_count, &h, false) == H264D_OK;
    if (!parsed) {
      // An unreadable slice starts a new picture only at macroblock 0.
      H264D_EBSP_BITSTREAM peek;
      H264D_IP_BITSTREAM_Init(&peek, nal + 1, static_cast<int32_t>(size - 1));
      if (has_vcl && H264D_IP_BITSTREAM_ReadUeGolomb(&peek) == 0) CloseUnit();
      Append(nal, size);
      has_vcl = true;
      current.has_picture = true;
      return;
    }
    PictureKey key{};
    key.frame_num = h.frame_num;
    key.pps_id = h.pic_parameter_set_id;
    key.field_pic_flag = h.field_pic_flag;
    key.bottom_field_flag = h.bottom_field_flag;
    // Only zero against nonzero matters here: a change of nal_ref_idc from 3 to 2 does not start a
    // picture.
    key.ref_zero = h.nal_ref_idc == 0;
    key.poc_type = h.sps->pic_order_cnt_type;
    key.poc_lsb = h.pic_order_cnt_lsb;
    key.delta_bottom = h.delta_pic_order_cnt_bottom;
    key.delta0 = h.delta_pic_order_cnt[0];
    key.delta1 = h.delta_pic_order_cnt[1];
    key.idr = h.idr;
    key.idr_pic_id = h.idr ? h.idr_pic_id : 0;
    if (has_vcl && !(key == last)) {
      // A bottom field right after a top field of the same frame stays in
      // the unit: both fields go to the decoder in one call.
      const bool pairs = first_structure == 1 && h.structure == 2 && !second_field_seen &&
                         last.frame_num == h.frame_num && last.field_pic_flag == 1;
      if (pairs) {
        second_field_seen = true;
        current.field_pair = true;
      } else {
        CloseUnit();
      }
    }
    if (!has_vcl) first_structure = h.structure;
    last = key;
    has_vcl = true;
    current.has_picture = true;
    // Collected over all slices, so an IDR top field followed by a non-IDR bottom field still
    // marks the unit.
    current.idr = current.idr || h.idr;
    current.mmco5 = current.mmco5 || h.has_mmco5;
    Append(nal, size);
  }

  // Cuts complete NAL units out of `pending`.
  void Scan(bool at_end) {
    const uint8_t* p = pending.data();
    const size_t n = pending.size();
    size_t i = scan;
    while (i + 3 <= n) {
      // A byte above 1 at i + 2 cannot be part of a start code, so the candidates i, i + 1 and i +
      // 2 are ruled out together.
      if (p[i + 2] > 1) {
        i += 3;
        continue;
      }
      if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
        if (in_nal) OnNal(p + nal_start, i - nal_start);
        in_nal = true;
        nal_start = i + 3;
        i += 3;
        continue;
      }
      ++i;
    }
    // At most two bytes stay unchecked, so a start code split across two Push calls is still
    // found.
    scan = i;
    if (at_end) {
      if (in_nal) OnNal(p + nal_start, n - nal_start);
      in_nal = false;
      pending.clear();
      scan = 0;
      nal_start = 0;
      CloseUnit();
      return;
    }
    // Drop consumed bytes now and then so the buffer stays small.
    const size_t keep_from = in_nal ? nal_start : (scan > 2 ? scan - 2 : 0);
    if (keep_from > (1u << 20)) {
      pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(keep_from));
      scan -= keep_from;
      if (in_nal) nal_start -= keep_from;
    }
  }
};

AvcAccessUnitSplitter::AvcAccessUnitSplitter() : state_(std::make_unique<State>()) {}
AvcAccessUnitSplitter::~AvcAccessUnitSplitter() = default;

void AvcAccessUnitSplitter::Push(const uint8_t* data, size_t size) {
  state_->pending.insert(state_->pending.end(), data, data + size);
  state_->Scan(false);
}

void AvcAccessUnitSplitter::Finish() { state_->Scan(true); }

bool AvcAccessUnitSplitter::Next(AvcAccessUnit* unit) {
  if (state_->ready.empty()) return false;
  *unit = std::move(state_->ready.front());
  state_->ready.pop_front();
  return true;
}

}  // namespace qv
