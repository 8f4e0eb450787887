/*
 * Turns Annex B streams into NAL units and back, and parses H.264 parameter sets and slice headers
 * into plain fields that can be edited and written again. A bit reader and a bit writer carry the
 * header syntax, and a write function must emit its fields in the order and under the conditions
 * its parse function read them. Parts that need no interpretation, such as VUI and slice data,
 * travel as raw bits. Slices take field widths and optional fields from the parameter sets, so
 * those are parsed first; a slice may then be written for changed sets.
 */
#include "h264_syntax.h"

#include "avc_profiles.h"

namespace qv::h264rw {

// Takes n from 0 to 32. The position moves on even past the end, so callers can read a whole run
// of fields and test overrun() once afterwards.
uint32_t BitReader::Bits(int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    uint32_t bit = 0;
    if (pos_ < b_.size() * 8) {
      bit = (b_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    } else {
      overrun_ = true;
    }
    ++pos_;
    v = (v << 1) | bit;
  }
  return v;
}

// Counts zeros up to the first 1, then reads as many info bits: 00101 has two zeros and info 01,
// giving 3 + 1 = 4.
uint32_t BitReader::Ue() {
  int zeros = 0;
  while (Bits(1) == 0) {
    // More than 31 zeros could give a value past 32 bits. The overrun test ends the loop when the
    // data is gone, since reads there yield zeros forever.
    if (++zeros > 31 || overrun_) {
      overrun_ = true;
      return 0;
    }
  }
  if (zeros == 0) return 0;
  return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + Bits(zeros));
}

int32_t BitReader::Se() {
  const uint32_t k = Ue();
  return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
}

// Searches from the end and so passes over zero bytes behind the stop bit. In a last byte of 0x68
// the lowest set bit is bit 3, which is position 7 - 3 = 4 from the front.
size_t BitReader::StopBit() const {
  for (size_t i = b_.size(); i-- > 0;) {
    if (b_[i] == 0) continue;
    int low = 0;
    while (((b_[i] >> low) & 1) == 0) ++low;
    return i * 8 + (7 - low);
  }
  return b_.size() * 8;
}

// A zero byte is appended when its first bit is due, so only 1 bits need storing: the third bit of
// a byte sets 0x80 >> 2 = 0x20. Bits of v above the lowest n are dropped.
void BitWriter::Put(uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if ((v >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
  }
}

// Widened before adding 1, since the largest uint32_t would wrap to 0. For v = 4, x is 5 (binary
// 101) and len is 2, which gives 00, 1, 01.
void BitWriter::Ue(uint32_t v) {
  const uint64_t x = uint64_t{v} + 1;
  int len = 0;
  while ((x >> len) > 1) ++len;
  Put(0, len);
  // The leading 1 and len info bits; len may reach 32.
  Put(1, 1);
  for (int i = len - 1; i >= 0; --i) Put(static_cast<uint32_t>((x >> i) & 1), 1);
}

void BitWriter::Se(int32_t v) {
  Ue(v > 0 ? 2 * static_cast<uint32_t>(v) - 1 : 2 * static_cast<uint32_t>(-int64_t{v}));
}

// The range must lie within rbsp. The last loop takes what the byte loop leaves: the bits short of
// a byte, or the whole range when either side is unaligned.
void BitWriter::Copy(const std::vector<uint8_t>& rbsp, size_t from, size_t to) {
  size_t i = from;
  // Whole bytes at a time once both sides are aligned (CABAC data).
  if (aligned() && from % 8 == 0) {
    for (; i + 8 <= to; i += 8) {
      bytes_.push_back(rbsp[i / 8]);
      bits_ += 8;
    }
  }
  for (; i < to; ++i) Put((rbsp[i / 8] >> (7 - i % 8)) & 1, 1);
}

// The stop bit is written in any case, so an aligned writer gains a whole byte 0x80.
void BitWriter::Trailing() {
  Put(1, 1);
  while (!aligned()) Put(0, 1);
}

// Bytes before the first start code are ignored. Only the three-byte form is searched for; the
// extra zero of a four-byte one counts as a trailing zero of the unit before and is cut off there.
// Two start codes in a row make no unit.
std::vector<Nal> SplitNals(const std::vector<uint8_t>& s) {
  std::vector<Nal> out;
  size_t i = 0;
  auto start_code = [&](size_t at) {
    return at + 3 <= s.size() && s[at] == 0 && s[at + 1] == 0 && s[at + 2] == 1;
  };
  while (i < s.size() && !start_code(i)) ++i;
  while (i < s.size()) {
    i += 3;
    size_t end = i;
    while (end < s.size() && !start_code(end)) ++end;
    size_t stop = end;
    while (stop > i && s[stop - 1] == 0) --stop;  // trailing zero bytes
    if (stop > i) {
      Nal nal;
      nal.ref_idc = (s[i] >> 5) & 3;
      nal.type = s[i] & 31;
      int zeros = 0;
      // Drops a 3 that follows two zeros, so 00 00 03 01 becomes 00 00 01. The count restarts
      // there, because zeros before a removed byte must not count towards the next one.
      for (size_t k = i + 1; k < stop; ++k) {
        if (zeros >= 2 && s[k] == 3) {
          zeros = 0;
          continue;
        }
        nal.rbsp.push_back(s[k]);
        zeros = s[k] == 0 ? zeros + 1 : 0;
      }
      out.push_back(std::move(nal));
    }
    i = end;
  }
  return out;
}

// Puts a 3 wherever two zeros would be followed by a byte of 0 to 3, so 00 00 01 becomes 00 00 03
// 01. Without it a decoder could take payload for a start code.
void AppendNal(const Nal& nal, std::vector<uint8_t>* out) {
  out->insert(out->end(), {0, 0, 0, 1, static_cast<uint8_t>((nal.ref_idc << 5) | nal.type)});
  int zeros = 0;
  for (uint8_t b : nal.rbsp) {
    if (zeros >= 2 && b <= 3) {
      out->push_back(3);
      zeros = 0;
    }
    out->push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

namespace {

// Stores one bit per byte, so that kept parts can be cut and joined at any bit without shifting.
// PutBits packs them again.
void KeepBits(const std::vector<uint8_t>& rbsp, size_t from, size_t to,
              std::vector<uint8_t>* bits) {
  for (size_t i = from; i < to; ++i) bits->push_back((rbsp[i / 8] >> (7 - i % 8)) & 1);
}

void PutBits(const std::vector<uint8_t>& bits, BitWriter* w) {
  for (uint8_t b : bits) w->Put(b, 1);
}

// Walks the scaling lists (their flags and deltas) to find their end.
void SkipScalingLists(BitReader* r, int count) {
  for (int i = 0; i < count; ++i) {
    if (!r->Bits(1)) continue;
    const int size = i < 6 ? 16 : 64;
    int last = 8, next = 8;
    for (int j = 0; j < size && !r->overrun(); ++j) {
      // Once next is 0 the list has no more deltas and the rest repeats last, so nothing more may
      // be read while j runs on. With last at 8, a delta of -8 gives 256 % 256 = 0.
      if (next != 0) next = (last + r->Se() + 256) % 256;
      last = next == 0 ? last : next;
    }
  }
}

bool Fail(std::string* error, const char* what) {
  *error = what;
  return false;
}

}  // namespace

bool Sps::High() const { return AvcSpsHasChromaFormat(static_cast<uint32_t>(profile_idc)); }

// Expects a fresh Sps, because the scaling bits, reference offsets and VUI bits are appended to
// what is there. After a failure the fields read so far stay in it.
bool ParseSps(const std::vector<uint8_t>& rbsp, Sps* s, std::string* error) {
  BitReader r(rbsp);
  s->profile_idc = r.Bits(8);
  s->constraint_flags = r.Bits(8);
  s->level_idc = r.Bits(8);
  s->id = r.Ue();
  if (s->High()) {
    s->chroma_format_idc = r.Ue();
    if (s->chroma_format_idc != 1) return Fail(error, "only 4:2:0 streams are rewritten");
    s->bit_depth_luma_minus8 = r.Ue();
    s->bit_depth_chroma_minus8 = r.Ue();
    s->qpprime_y_zero_transform_bypass = r.Bits(1);
    const size_t from = r.pos();
    if (r.Bits(1)) SkipScalingLists(&r, 8);
    KeepBits(rbsp, from, r.pos(), &s->scaling_bits);
  }
  // Both widths are at most 16 bits in a valid stream; larger ones would be
  // read and written as shifts past the word.
  const uint32_t frame_num_bits = r.Ue();
  // The code counts from 4, so 12 stands for 16 bits and 13 is refused. The test is made on the
  // unsigned value, since a huge code could turn negative in the cast and pass.
  if (frame_num_bits > 12) return Fail(error, "frame number wider than 16 bits");
  s->log2_max_frame_num_minus4 = static_cast<int>(frame_num_bits);
  s->poc_type = r.Ue();
  if (s->poc_type == 0) {
    const uint32_t poc_bits = r.Ue();
    if (poc_bits > 12) return Fail(error, "POC LSB wider than 16 bits");
    s->log2_max_poc_lsb_minus4 = static_cast<int>(poc_bits);
  } else if (s->poc_type == 1) {
    s->delta_pic_order_always_zero = r.Bits(1);
    s->offset_for_non_ref_pic = r.Se();
    s->offset_for_top_to_bottom_field = r.Se();
    const uint32_t n = r.Ue();
    if (n > 255) return Fail(error, "too many POC cycle offsets");
    for (uint32_t i = 0; i < n; ++i) s->offset_for_ref_frame.push_back(r.Se());
  }
  s->max_num_ref_frames = r.Ue();
  s->gaps_allowed = r.Bits(1);
  s->width_mbs_minus1 = r.Ue();
  s->height_map_units_minus1 = r.Ue();
  s->frame_mbs_only = r.Bits(1);
  if (!s->frame_mbs_only) s->mbaff = r.Bits(1);
  s->direct_8x8_inference = r.Bits(1);
  s->crop = r.Bits(1);
  if (s->crop) {
    s->crop_left = r.Ue();
    s->crop_right = r.Ue();
    s->crop_top = r.Ue();
    s->crop_bottom = r.Ue();
  }
  // The VUI flag must still lie before the stop bit, so reaching the stop bit here already means
  // truncation. The stop bit itself is not kept; WriteSps adds a new one.
  const size_t stop = r.StopBit();
  if (r.overrun() || r.pos() >= stop) return Fail(error, "truncated sequence parameter set");
  KeepBits(rbsp, r.pos(), stop, &s->vui_bits);
  return true;
}

std::vector<uint8_t> WriteSps(const Sps& s) {
  BitWriter w;
  w.Put(s.profile_idc, 8);
  w.Put(s.constraint_flags, 8);
  w.Put(s.level_idc, 8);
  w.Ue(s.id);
  if (s.High()) {
    w.Ue(s.chroma_format_idc);
    w.Ue(s.bit_depth_luma_minus8);
    w.Ue(s.bit_depth_chroma_minus8);
    w.Put(s.qpprime_y_zero_transform_bypass, 1);
    PutBits(s.scaling_bits, &w);
  }
  w.Ue(s.log2_max_frame_num_minus4);
  w.Ue(s.poc_type);
  if (s.poc_type == 0) {
    w.Ue(s.log2_max_poc_lsb_minus4);
  } else if (s.poc_type == 1) {
    w.Put(s.delta_pic_order_always_zero, 1);
    w.Se(s.offset_for_non_ref_pic);
    w.Se(s.offset_for_top_to_bottom_field);
    w.Ue(static_cast<uint32_t>(s.offset_for_ref_frame.size()));
    for (int o : s.offset_for_ref_frame) w.Se(o);
  }
  w.Ue(s.max_num_ref_frames);
  w.Put(s.gaps_allowed, 1);
  w.Ue(s.width_mbs_minus1);
  w.Ue(s.height_map_units_minus1);
  w.Put(s.frame_mbs_only, 1);
  if (!s.frame_mbs_only) w.Put(s.mbaff, 1);
  w.Put(s.direct_8x8_inference, 1);
  w.Put(s.crop, 1);
  if (s.crop) {
    w.Ue(s.crop_left);
    w.Ue(s.crop_right);
    w.Ue(s.crop_top);
    w.Ue(s.crop_bottom);
  }
  if (s.vui_bits.empty()) {
    w.Put(0, 1);
  } else {
    PutBits(s.vui_bits, &w);
  }
  w.Trailing();
  return w.bytes();
}

// transform_8x8_mode_flag and what follows stay raw, because a set may end before them. The
// position may therefore equal the stop bit here, unlike in ParseSps. Expects a fresh Pps, as the
// tail is appended.
bool ParsePps(const std::vector<uint8_t>& rbsp, const Sps& sps, Pps* p, std::string* error) {
  (void)sps;
  BitReader r(rbsp);
  p->id = r.Ue();
  p->sps_id = r.Ue();
  p->entropy_coding_mode = r.Bits(1);
  p->bottom_field_pic_order_present = r.Bits(1);
  if (r.Ue() != 0) return Fail(error, "slice groups are not rewritten");
  p->num_ref_idx_default_minus1[0] = r.Ue();
  p->num_ref_idx_default_minus1[1] = r.Ue();
  p->weighted_pred = r.Bits(1);
  p->weighted_bipred_idc = r.Bits(2);
  p->pic_init_qp_minus26 = r.Se();
  p->pic_init_qs_minus26 = r.Se();
  p->chroma_qp_index_offset = r.Se();
  p->deblocking_filter_control_present = r.Bits(1);
  p->constrained_intra_pred = r.Bits(1);
  p->redundant_pic_cnt_present = r.Bits(1);
  const size_t stop = r.StopBit();
  if (r.overrun() || r.pos() > stop) return Fail(error, "truncated picture parameter set");
  KeepBits(rbsp, r.pos(), stop, &p->tail_bits);
  return true;
}

// In the kept bits tail[0] is the 8x8 transform flag and tail[1] says whether lists follow;
// second_chroma_qp_index_offset comes after them. Neither set is changed until the checks have
// passed.
bool MoveScalingListsToSps(Sps* sps, Pps* pps, bool pps_lists_absent, std::string* error) {
  if (!sps->High()) return Fail(error, "scaling lists need a high profile");
  const std::vector<uint8_t>& tail = pps->tail_bits;
  if (tail.size() < 2 || tail[1] == 0) return Fail(error, "the picture has no scaling lists");
  BitWriter packed;
  PutBits(tail, &packed);
  BitReader r(packed.bytes(), 2);
  const int t8 = tail[0];
  SkipScalingLists(&r, 6 + 2 * t8);
  const size_t end = r.pos();
  // Packing pads to a whole byte, so a read can pass the real end without an overrun; the second
  // test catches that.
  if (r.overrun() || end > tail.size()) return Fail(error, "truncated scaling lists");
  // The sequence holds 8 lists; without the 8x8 transform the picture
  // had 6, and the 8x8 ones stay absent.
  sps->scaling_bits.assign(1, 1);
  sps->scaling_bits.insert(sps->scaling_bits.end(), tail.begin() + 2, tail.begin() + end);
  if (!t8) sps->scaling_bits.insert(sps->scaling_bits.end(), 2, 0);
  // With the 8x8 transform and pps_lists_absent the picture gets 1, 1 and eight zeros. What stood
  // behind the lists follows unchanged.
  std::vector<uint8_t> rest = {static_cast<uint8_t>(t8),
                               pps_lists_absent ? uint8_t{1} : uint8_t{0}};
  if (pps_lists_absent) rest.insert(rest.end(), 6 + 2 * t8, 0);
  rest.insert(rest.end(), tail.begin() + end, tail.end());
  pps->tail_bits = std::move(rest);
  return true;
}

bool SetSecondChromaQpOffset(const Sps& sps, Pps* pps, int offset, std::string* error) {
  if (!sps.High()) return Fail(error, "a second chroma offset needs a high profile");
  if (offset < -12 || offset > 12) return Fail(error, "chroma offsets lie in -12 to 12");
  std::vector<uint8_t>& tail = pps->tail_bits;
  size_t end = 2;  // transform_8x8_mode_flag, pic_scaling_matrix_present_flag
  // An empty tail has none of the high-profile fields, so they start as no 8x8 transform and no
  // lists.
  if (tail.empty()) {
    tail = {0, 0};
  } else if (tail.size() < 2) {
    return Fail(error, "truncated picture parameter set");
  } else if (tail[1] != 0) {
    BitWriter packed;
    PutBits(tail, &packed);
    BitReader r(packed.bytes(), 2);
    SkipScalingLists(&r, 6 + 2 * tail[0]);
    end = r.pos();
    if (r.overrun() || end > tail.size()) return Fail(error, "truncated scaling lists");
  }
  // The code's bits, found by a marker bit behind them.
  BitWriter se;
  // For -2 the code is 00101, and the marker and padding make 00101100. StopBit finds the marker
  // at 5, so bits 0 to 4 are kept; without it the code could not be told from the padding.
  se.Se(offset);
  se.Put(1, 1);
  std::vector<uint8_t> bits;
  KeepBits(se.bytes(), 0, BitReader(se.bytes()).StopBit(), &bits);
  tail.resize(end);
  tail.insert(tail.end(), bits.begin(), bits.end());
  return true;
}

std::vector<uint8_t> WritePps(const Pps& p) {
  BitWriter w;
  w.Ue(p.id);
  w.Ue(p.sps_id);
  w.Put(p.entropy_coding_mode, 1);
  w.Put(p.bottom_field_pic_order_present, 1);
  w.Ue(0);
  w.Ue(p.num_ref_idx_default_minus1[0]);
  w.Ue(p.num_ref_idx_default_minus1[1]);
  w.Put(p.weighted_pred, 1);
  w.Put(p.weighted_bipred_idc, 2);
  w.Se(p.pic_init_qp_minus26);
  w.Se(p.pic_init_qs_minus26);
  w.Se(p.chroma_qp_index_offset);
  w.Put(p.deblocking_filter_control_present, 1);
  w.Put(p.constrained_intra_pred, 1);
  w.Put(p.redundant_pic_cnt_present, 1);
  PutBits(p.tail_bits, &w);
  w.Trailing();
  return w.bytes();
}

namespace {

// A weighted_bipred_idc of 2 means the decoder derives the weights itself, so only 1 puts a table
// in a B slice. Parse and write share this test so that they agree.
bool HasWeights(const SliceHeader& h, const Pps& pps) {
  return (pps.weighted_pred && h.Kind() == 0) || (pps.weighted_bipred_idc == 1 && h.Kind() == 1);
}

}  // namespace

// The sets must be the ones the slice refers to, as they decide widths and which fields exist;
// pps_id is stored but not looked up here. The unit is copied, so the Slice owns its data.
bool ParseSlice(const Nal& nal, const Sps& sps, const Pps& pps, Slice* slice, std::string* error) {
  slice->nal = nal;
  SliceHeader& h = slice->h;
  h = SliceHeader{};
  BitReader r(nal.rbsp);
  h.first_mb = r.Ue();
  h.slice_type = r.Ue();
  if (h.slice_type > 9 || h.Kind() > 2) return Fail(error, "SP and SI slices are not rewritten");
  h.pps_id = r.Ue();
  h.frame_num = r.Bits(sps.log2_max_frame_num_minus4 + 4);
  if (!sps.frame_mbs_only) {
    h.field_pic = r.Bits(1);
    if (h.field_pic) h.bottom_field = r.Bits(1);
  }
  if (nal.type == 5) h.idr_pic_id = r.Ue();
  if (sps.poc_type == 0) {
    h.poc_lsb = r.Bits(sps.log2_max_poc_lsb_minus4 + 4);
    if (pps.bottom_field_pic_order_present && !h.field_pic) h.delta_poc_bottom = r.Se();
  } else if (sps.poc_type == 1 && !sps.delta_pic_order_always_zero) {
    h.delta_poc[0] = r.Se();
    if (pps.bottom_field_pic_order_present && !h.field_pic) h.delta_poc[1] = r.Se();
  }
  if (pps.redundant_pic_cnt_present) h.redundant_pic_cnt = r.Ue();
  if (h.Kind() == 1) h.direct_spatial = r.Bits(1);
  h.num_ref_idx_active_minus1[0] = pps.num_ref_idx_default_minus1[0];
  h.num_ref_idx_active_minus1[1] = pps.num_ref_idx_default_minus1[1];
  if (h.Kind() != 2) {
    h.num_ref_idx_override = r.Bits(1);
    if (h.num_ref_idx_override) {
      h.num_ref_idx_active_minus1[0] = r.Ue();
      if (h.Kind() == 1) h.num_ref_idx_active_minus1[1] = r.Ue();
    }
    if (h.num_ref_idx_active_minus1[0] > 31 || h.num_ref_idx_active_minus1[1] > 31)
      return Fail(error, "reference count out of range");
  }
  const int lists = h.Kind() == 2 ? 0 : h.Kind() == 1 ? 2 : 1;
  for (int l = 0; l < lists; ++l) {
    if (!r.Bits(1)) continue;
    // The closing 3 is kept, so WriteSlice can write the vector as it is, and an empty list means
    // the flag was 0. The limit on n stops corrupt data from running on.
    for (int n = 0;; ++n) {
      const int idc = r.Ue();
      h.list_mod[l].push_back(idc);
      if (idc == 3) break;
      if (idc > 5 || n > 64 || r.overrun()) return Fail(error, "bad list modification");
      h.list_mod[l].push_back(r.Ue());
    }
  }
  if (HasWeights(h, pps)) {
    h.luma_log2_denom = r.Ue();
    h.chroma_log2_denom = r.Ue();
    for (int l = 0; l < lists; ++l) {
      for (int i = 0; i <= h.num_ref_idx_active_minus1[l]; ++i) {
        WeightEntry e;
        e.luma_flag = r.Bits(1);
        if (e.luma_flag) {
          e.luma_weight = r.Se();
          e.luma_offset = r.Se();
        }
        e.chroma_flag = r.Bits(1);
        if (e.chroma_flag) {
          for (int c = 0; c < 2; ++c) {
            e.chroma_weight[c] = r.Se();
            e.chroma_offset[c] = r.Se();
          }
        }
        h.weights[l].push_back(e);
      }
    }
  }
  if (nal.ref_idc != 0) {
    if (nal.type == 5) {
      h.no_output_of_prior_pics = r.Bits(1);
      h.long_term_reference = r.Bits(1);
    } else {
      h.adaptive_marking = r.Bits(1);
      for (int n = 0; h.adaptive_marking; ++n) {
        // Stored flat: operations 1, 2, 4 and 6 take one argument, 3 takes two and 5 none. The
        // closing 0 is kept as well.
        const int op = r.Ue();
        h.mmco.push_back(op);
        if (op == 0) break;
        if (op > 6 || n > 66 || r.overrun()) return Fail(error, "bad memory management operation");
        if (op == 1 || op == 3) h.mmco.push_back(r.Ue());
        if (op == 2) h.mmco.push_back(r.Ue());
        if (op == 3 || op == 6) h.mmco.push_back(r.Ue());
        if (op == 4) h.mmco.push_back(r.Ue());
      }
    }
  }
  if (pps.entropy_coding_mode && h.Kind() != 2) h.cabac_init_idc = r.Ue();
  h.slice_qp_delta = r.Se();
  if (pps.deblocking_filter_control_present) {
    h.disable_deblocking = r.Ue();
    if (h.disable_deblocking != 1) {
      h.alpha_offset_div2 = r.Se();
      h.beta_offset_div2 = r.Se();
    }
  }
  if (r.overrun() || r.pos() > r.StopBit()) return Fail(error, "truncated slice header");
  slice->data_bit = r.pos();
  return true;
}

// Edited headers must stay consistent, as the loops here do not check them: weights[l] needs one
// entry per active reference, list_mod its closing 3 and mmco its closing 0. The active counts are
// written only with the override flag, so without it the given pps must have the same defaults.
Nal WriteSlice(const Slice& slice, const Sps& sps, const Pps& pps) {
  const SliceHeader& h = slice.h;
  const Nal& nal = slice.nal;
  BitWriter w;
  w.Ue(h.first_mb);
  w.Ue(h.slice_type);
  w.Ue(h.pps_id);
  w.Put(h.frame_num, sps.log2_max_frame_num_minus4 + 4);
  if (!sps.frame_mbs_only) {
    w.Put(h.field_pic, 1);
    if (h.field_pic) w.Put(h.bottom_field, 1);
  }
  if (nal.type == 5) w.Ue(h.idr_pic_id);
  if (sps.poc_type == 0) {
    w.Put(h.poc_lsb, sps.log2_max_poc_lsb_minus4 + 4);
    if (pps.bottom_field_pic_order_present && !h.field_pic) w.Se(h.delta_poc_bottom);
  } else if (sps.poc_type == 1 && !sps.delta_pic_order_always_zero) {
    w.Se(h.delta_poc[0]);
    if (pps.bottom_field_pic_order_present && !h.field_pic) w.Se(h.delta_poc[1]);
  }
  if (pps.redundant_pic_cnt_present) w.Ue(h.redundant_pic_cnt);
  if (h.Kind() == 1) w.Put(h.direct_spatial, 1);
  if (h.Kind() != 2) {
    w.Put(h.num_ref_idx_override, 1);
    if (h.num_ref_idx_override) {
      w.Ue(h.num_ref_idx_active_minus1[0]);
      if (h.Kind() == 1) w.Ue(h.num_ref_idx_active_minus1[1]);
    }
  }
  const int lists = h.Kind() == 2 ? 0 : h.Kind() == 1 ? 2 : 1;
  for (int l = 0; l < lists; ++l) {
    w.Put(h.list_mod[l].empty() ? 0 : 1, 1);
    for (int v : h.list_mod[l]) w.Ue(v);
  }
  if (HasWeights(h, pps)) {
    w.Ue(h.luma_log2_denom);
    w.Ue(h.chroma_log2_denom);
    for (int l = 0; l < lists; ++l) {
      for (const WeightEntry& e : h.weights[l]) {
        w.Put(e.luma_flag, 1);
        if (e.luma_flag) {
          w.Se(e.luma_weight);
          w.Se(e.luma_offset);
        }
        w.Put(e.chroma_flag, 1);
        if (e.chroma_flag) {
          for (int c = 0; c < 2; ++c) {
            w.Se(e.chroma_weight[c]);
            w.Se(e.chroma_offset[c]);
          }
        }
      }
    }
  }
  if (nal.ref_idc != 0) {
    if (nal.type == 5) {
      w.Put(h.no_output_of_prior_pics, 1);
      w.Put(h.long_term_reference, 1);
    } else {
      w.Put(h.adaptive_marking, 1);
      if (h.adaptive_marking)
        for (int v : h.mmco) w.Ue(v);
    }
  }
  if (pps.entropy_coding_mode && h.Kind() != 2) w.Ue(h.cabac_init_idc);
  w.Se(h.slice_qp_delta);
  if (pps.deblocking_filter_control_present) {
    w.Ue(h.disable_deblocking);
    if (h.disable_deblocking != 1) {
      w.Se(h.alpha_offset_div2);
      w.Se(h.beta_offset_div2);
    }
  }
  // The data up to and with its stop bit; CABAC data starts on a byte
  // boundary after cabac_alignment_one_bits.
  BitReader r(nal.rbsp);
  const size_t stop = r.StopBit();
  size_t from = slice.data_bit;
  if (pps.entropy_coding_mode) {
    while (!w.aligned()) w.Put(1, 1);
    // Skips the source's own alignment bits: after a header ending at bit 43 the data starts at
    // 48. Both sides are then aligned and Copy can move whole bytes.
    from = (from + 7) / 8 * 8;
  }
  // The range takes the old stop bit along, so Trailing() would add a second one; only zero
  // padding is needed. Zero bytes behind the stop bit are left out.
  w.Copy(nal.rbsp, from, stop + 1);
  while (!w.aligned()) w.Put(0, 1);
  Nal out;
  out.ref_idc = nal.ref_idc;
  out.type = nal.type;
  out.rbsp = w.bytes();
  return out;
}

}  // namespace qv::h264rw
