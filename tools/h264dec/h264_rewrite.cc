// Rewrites the headers of H.264 byte streams into layouts an encoder at hand
// does not produce, copying the slice data (CAVLC moved by bits, CABAC
// re-aligned):
//   h264_rewrite MODE -i IN [-i IN2] [-o OUT] [--quiet]
//   fields           two streams of the same half-height sequence settings
//                    (no B slices, one reference) become one stream of field
//                    pairs: the first stream's pictures the top fields, the
//                    second's the bottom fields, each field predicting from
//                    the previous frame's field of its own parity
//   deblock-slices   the slices of each picture take turns at deblocking
//                    across slice edges but not at them (idc 2), off (1) and
//                    on (0), each with its own offsets
//   poc1             picture order counts of type 1 (no B slices)
//   direct-4x4       direct_8x8_inference_flag 0 (no 8x8 transform)
//   second-chroma-qp Cr's QP offset 7 from Cb's (second_chroma_qp_index_offset;
//                    high profiles)
//   bipred-explicit  explicit weights in every B slice (weighted_bipred_idc 1)
//   huge             the sequence claims 16384x16384 pictures (the slices
//                    unchanged), for decoders that must refuse it
//   sps-scaling      the picture's scaling lists moved into the sequence
//   scaling-fallback the same, the picture giving every list as absent (each
//                    falls back to the sequence's)
//   long-term        long-term references: the IDR picture marked long-term,
//                    then memory management operations 4, 3, 2 with 6, 4, 3
//                    (replacing an index in use) and 1 on later pictures
//                    (P pictures after the IDR, three references)
//   mmco5            an operation 5 on two pictures, the frame numbers and
//                    order counts (type 0) after each starting again (P
//                    pictures with one reference)
//   wrap             frame numbers modulo 16 and order count lsbs of the
//                    fewest bits that still order the pictures (type 0)
//   gaps             gaps in frame_num allowed; the IDR pictures after the
//                    first become I pictures with frame numbers going on,
//                    and the one or two pictures before each are dropped
//   mixed-entropy    two streams of the same settings, CAVLC and CABAC, the
//                    pictures taken from them by turns under two picture
//                    parameter sets
//   copy             every header parsed and written back unchanged
// Exit status: 0 written, 1 an input cannot be rewritten, 2 usage or file
// errors.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "h264_syntax.h"
#include "tools/common/tool_io.h"

namespace {

using namespace qv::h264rw;

constexpr const char* kTool = "h264_rewrite";

void Help(FILE* to) {
  std::fprintf(to,
               "usage: h264_rewrite MODE -i IN [-i IN2] [-o OUT] [--quiet]\n"
               "  fields -i TOP -i BOTTOM   field pairs (top field first) from two\n"
               "                            half-height streams without B slices\n"
               "  deblock-slices -i IN      deblocking idc 2, 1 and 0 and offsets by turns\n"
               "                            over each picture's slices\n"
               "  poc1 -i IN                picture order counts of type 1 (no B slices)\n"
               "  direct-4x4 -i IN          direct_8x8_inference_flag 0 (no 8x8 transform)\n"
               "  second-chroma-qp -i IN    Cr's QP offset 7 from Cb's (high profiles)\n"
               "  bipred-explicit -i IN     explicit weights in every B slice\n"
               "  huge -i IN                the sequence claims 16384x16384 pictures\n"
               "  sps-scaling -i IN         the picture's scaling lists moved into the sequence\n"
               "  scaling-fallback -i IN    the same, the picture's lists all absent\n"
               "  long-term -i IN           long-term references, operations 1 to 4 and 6\n"
               "                            (P pictures after the IDR, three references)\n"
               "  mmco5 -i IN               operation 5 on two pictures (one reference)\n"
               "  wrap -i IN                frame numbers modulo 16, fewest order count bits\n"
               "  gaps -i IN                IDRs after the first become I pictures, the\n"
               "                            pictures before them dropped (gaps in frame_num)\n"
               "  mixed-entropy -i CAVLC -i CABAC  pictures of both streams by turns\n"
               "  copy -i IN                headers parsed and written back unchanged\n"
               "  -o OUT    output byte stream (default standard output)\n"
               "  --quiet   no summary line\n");
}

// One input stream: its parameter sets and its pictures' slices.
struct Stream {
  Sps sps;
  Pps pps;
  std::vector<std::vector<Slice>> pictures;
};

bool Load(const std::string& path, Stream* s, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!qv::tools::ReadInput(kTool, path, &bytes)) return false;
  bool have_sps = false, have_pps = false;
  for (const Nal& nal : SplitNals(bytes)) {
    if (nal.type == 7) {
      if (have_sps) continue;  // repeated sets are the same here
      if (!ParseSps(nal.rbsp, &s->sps, error)) return false;
      have_sps = true;
    } else if (nal.type == 8) {
      if (have_pps) continue;
      if (!have_sps || !ParsePps(nal.rbsp, s->sps, &s->pps, error)) return false;
      have_pps = true;
    } else if (nal.type == 1 || nal.type == 5) {
      if (!have_pps) {
        *error = "slice before its parameter sets";
        return false;
      }
      Slice slice;
      if (!ParseSlice(nal, s->sps, s->pps, &slice, error)) return false;
      if (slice.h.first_mb == 0 || s->pictures.empty()) s->pictures.emplace_back();
      s->pictures.back().push_back(std::move(slice));
    }
  }
  if (s->pictures.empty()) *error = "no pictures";
  return !s->pictures.empty();
}

bool SameSequence(const Stream& a, const Stream& b) {
  return WriteSps(a.sps) == WriteSps(b.sps) && WritePps(a.pps) == WritePps(b.pps);
}

// Field pairs out of two frame streams; returns the exit status.
int Fields(const Stream& top, const Stream& bottom, std::vector<uint8_t>* out, std::string* error) {
  if (!SameSequence(top, bottom)) {
    *error = "the two streams' parameter sets differ";
    return 1;
  }
  if (top.pictures.size() != bottom.pictures.size()) {
    *error = "the two streams hold different picture counts";
    return 1;
  }
  if (!top.sps.frame_mbs_only || top.pps.entropy_coding_mode) {
    *error = "field pairs are made of progressive CAVLC streams";
    return 1;
  }
  Sps sps = top.sps;
  sps.frame_mbs_only = 0;
  sps.mbaff = 0;
  sps.direct_8x8_inference = 1;
  // Both fields of the previous frame stay referenced while the second
  // field of the current one is decoded.
  sps.max_num_ref_frames = 2;
  sps.poc_type = 0;
  sps.log2_max_poc_lsb_minus4 = 12;
  // Bumping the profile to Main allows fields; the VUI's buffering limits
  // spoke of frames with one reference, so it goes.
  if (sps.profile_idc == 66) sps.profile_idc = 77;
  sps.constraint_flags = 0;
  sps.vui_bits.clear();
  const Pps& pps = top.pps;
  AppendNal(Nal{3, 7, WriteSps(sps)}, out);
  AppendNal(Nal{3, 8, WritePps(pps)}, out);
  const int max_lsb = 1 << (sps.log2_max_poc_lsb_minus4 + 4);
  for (size_t n = 0; n < top.pictures.size(); ++n) {
    for (int parity = 0; parity < 2; ++parity) {
      const std::vector<Slice>& pic = (parity ? bottom : top).pictures[n];
      const std::vector<Slice>& other = (parity ? top : bottom).pictures[n];
      for (const Slice& in : pic) {
        if (in.h.Kind() == 1 || in.h.num_ref_idx_active_minus1[0] != 0 ||
            in.h.frame_num != other.front().h.frame_num || in.nal.ref_idc == 0 ||
            !in.h.list_mod[0].empty() || in.h.adaptive_marking) {
          *error = "picture " + std::to_string(n) +
                   ": fields are made of reference P and I pictures with one reference";
          return 1;
        }
        Slice s = in;
        s.h.field_pic = 1;
        s.h.bottom_field = parity;
        s.h.poc_lsb = static_cast<int>((4 * n + parity) % max_lsb);
        if (parity == 1 && s.nal.type == 5) {
          // The second field of an IDR picture is not an IDR picture.
          s.nal.type = 1;
          s.h.adaptive_marking = 0;
          s.h.mmco.clear();
        }
        AppendNal(WriteSlice(s, sps, pps), out);
      }
    }
  }
  return 0;
}

// One stream with its parameter sets and slice headers changed by `edit`
// (which may refuse with a message).
template <typename Edit>
int Rewrite(const Stream& in, Sps sps, Pps pps, Edit edit, std::vector<uint8_t>* out,
            std::string* error) {
  AppendNal(Nal{3, 7, WriteSps(sps)}, out);
  AppendNal(Nal{3, 8, WritePps(pps)}, out);
  for (size_t n = 0; n < in.pictures.size(); ++n) {
    for (size_t k = 0; k < in.pictures[n].size(); ++k) {
      Slice s = in.pictures[n][k];
      if (!edit(static_cast<int>(k), &s, error)) {
        *error = "picture " + std::to_string(n) + ": " + *error;
        return 1;
      }
      AppendNal(WriteSlice(s, sps, pps), out);
    }
  }
  return 0;
}

// Refuses streams other than reference P pictures after one IDR picture.
bool ReferencePOnly(const Stream& in, std::string* error) {
  for (size_t n = 0; n < in.pictures.size(); ++n) {
    for (const Slice& s : in.pictures[n]) {
      if ((s.nal.type == 5) != (n == 0) || s.nal.ref_idc == 0 || s.h.Kind() == 1 ||
          s.h.adaptive_marking || s.h.long_term_reference) {
        *error = "picture " + std::to_string(n) +
                 ": the mode takes reference P pictures after one IDR picture";
        return false;
      }
    }
  }
  return true;
}

// The IDR picture becomes long-term index 0, then each operation list
// leaves the references the next pictures need (max_num_ref_frames 4):
//   1: 4 (indices 0..2)                  held LT0 f1
//   3: 3 picNum 1 -> index 1              LT0 LT1 f2 f3
//   4: 2 LT0 unused, 6 current -> index 2 LT1 LT2 f2 f3
//   7: 4 (indices 0..1, LT2 released)     LT1 f5 f6 f7
//   9: 3 picNum 8 -> index 1 (f1 released) LT1=f8 f6 f7 f9
//  10: 1 picNum 6, 1 picNum 7             LT1 f9 f10
// Pictures 4 to 7 and 11 predict from a long-term reference at index 2.
int LongTerm(const Stream& in, std::vector<uint8_t>* out, std::string* error) {
  if (!ReferencePOnly(in, error)) return 1;
  if (in.pictures.size() < 12) {
    *error = "long-term needs at least 12 pictures";
    return 1;
  }
  static const std::vector<int> kOps[12] = {{}, {4, 3, 0}, {}, {3, 1, 1, 0}, {2, 0, 6, 2, 0}, {},
                                            {}, {4, 2, 0}, {}, {3, 0, 1, 0}, {1, 3, 1, 2, 0}, {}};
  // References held when each picture is decoded (then 4 from picture 12).
  static constexpr int kHeld[12] = {0, 1, 2, 3, 4, 4, 4, 4, 4, 4, 4, 3};
  Sps sps = in.sps;
  sps.max_num_ref_frames = std::max(sps.max_num_ref_frames, 4);
  sps.vui_bits.clear();  // its buffering limits counted fewer references
  return Rewrite(
      in, sps, in.pps,
      [n = size_t{0}, &in, k = size_t{0}](int, Slice* s, std::string* e) mutable {
        const int held = n < 12 ? kHeld[n] : 4;
        if (s->h.Kind() == 0 && s->h.num_ref_idx_active_minus1[0] >= held) {
          *e = "more active references than the marking leaves";
          return false;
        }
        if (n == 0) {
          s->h.long_term_reference = 1;
        } else if (n < 12 && !kOps[n].empty()) {
          s->h.adaptive_marking = 1;
          s->h.mmco = kOps[n];
        }
        if (++k == in.pictures[n].size()) k = 0, ++n;
        return true;
      },
      out, error);
}

// Operation 5 on pictures 4 and 9: the next picture has frame_num 1 and an
// order count of 2 again (type 0, 16 lsb values, so the counts also wrap).
int Mmco5(const Stream& in, std::vector<uint8_t>* out, std::string* error) {
  if (!ReferencePOnly(in, error)) return 1;
  if (in.pictures.size() < 10) {
    *error = "mmco5 needs at least 10 pictures";
    return 1;
  }
  Sps sps = in.sps;
  sps.poc_type = 0;
  sps.log2_max_poc_lsb_minus4 = 0;
  const int max_frame_num = 1 << (sps.log2_max_frame_num_minus4 + 4);
  int since = 0;  // pictures since the last operation 5 (or the IDR)
  std::vector<std::vector<Slice>> pictures = in.pictures;
  for (size_t n = 0; n < pictures.size(); ++n, ++since) {
    const bool reset = n == 4 || n == 9;
    for (Slice& s : pictures[n]) {
      if (s.h.Kind() == 0 && s.h.num_ref_idx_active_minus1[0] != 0) {
        *error = "mmco5 takes pictures with one reference";
        return 1;
      }
      s.h.frame_num = since % max_frame_num;
      s.h.poc_lsb = 2 * since % 16;
      if (reset) {
        s.h.adaptive_marking = 1;
        s.h.mmco = {5, 0};
      }
    }
    if (reset) since = 0;
  }
  Stream edited{in.sps, in.pps, std::move(pictures)};
  return Rewrite(
      edited, sps, in.pps, [](int, Slice*, std::string*) { return true; }, out, error);
}

// Order counts (type 0) of the pictures in decoding order, from lsbs of
// 2^`log2_max_lsb` values; operation 5 does not occur in the inputs.
std::vector<int> OrderCounts(const std::vector<std::vector<Slice>>& pictures,
                             const std::vector<int>& lsbs, int log2_max_lsb) {
  const int max_lsb = 1 << log2_max_lsb;
  std::vector<int> pocs;
  int prev_msb = 0, prev_lsb = 0;
  for (size_t n = 0; n < pictures.size(); ++n) {
    const Slice& s = pictures[n].front();
    if (s.nal.type == 5) prev_msb = prev_lsb = 0;
    const int lsb = lsbs[n];
    int msb = prev_msb;
    if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2) {
      msb += max_lsb;
    } else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2) {
      msb -= max_lsb;
    }
    pocs.push_back(msb + lsb);
    if (s.nal.ref_idc != 0) prev_msb = msb, prev_lsb = lsb;
  }
  return pocs;
}

// frame_num modulo 16 and the fewest lsb bits that keep every order count.
int Wrap(const Stream& in, std::vector<uint8_t>* out, std::string* error) {
  if (in.sps.poc_type != 0 || !in.sps.frame_mbs_only) {
    *error = "wrap takes progressive streams with order counts of type 0";
    return 1;
  }
  std::vector<int> lsbs;
  for (const auto& pic : in.pictures) lsbs.push_back(pic.front().h.poc_lsb);
  const std::vector<int> pocs = OrderCounts(in.pictures, lsbs, in.sps.log2_max_poc_lsb_minus4 + 4);
  int bits = 4;
  for (;; ++bits) {
    if (bits > in.sps.log2_max_poc_lsb_minus4 + 4) {
      *error = "no shorter order count lsb keeps the order";
      return 1;
    }
    std::vector<int> wrapped;
    for (int poc : pocs) wrapped.push_back(poc & ((1 << bits) - 1));
    if (OrderCounts(in.pictures, wrapped, bits) == pocs) break;
  }
  Sps sps = in.sps;
  sps.log2_max_frame_num_minus4 = 0;
  sps.log2_max_poc_lsb_minus4 = bits - 4;
  std::vector<std::vector<Slice>> pictures = in.pictures;
  for (size_t n = 0; n < pictures.size(); ++n) {
    for (Slice& s : pictures[n]) {
      s.h.frame_num %= 16;
      s.h.poc_lsb = pocs[n] & ((1 << bits) - 1);
    }
  }
  Stream edited{in.sps, in.pps, std::move(pictures)};
  return Rewrite(
      edited, sps, in.pps, [](int, Slice*, std::string*) { return true; }, out, error);
}

// Every IDR picture after the first becomes a reference I picture whose
// frame_num goes on from the picture before; the picture before the second
// IDR and the two before each later one are dropped, leaving gaps (one of
// them across the wrap of frame_num when it has 16 values). No picture
// kept predicts from a dropped one: x264 starts its references again at
// each IDR.
int Gaps(const Stream& in, std::vector<uint8_t>* out, std::string* error) {
  if (in.sps.poc_type != 2 || !in.sps.frame_mbs_only) {
    *error = "gaps takes progressive streams with order counts of type 2";
    return 1;
  }
  std::vector<bool> dropped(in.pictures.size(), false);
  int idrs = 0;
  for (size_t n = 0; n < in.pictures.size(); ++n) {
    const Slice& s = in.pictures[n].front();
    if (s.nal.ref_idc == 0 || s.h.Kind() == 1 || s.h.adaptive_marking) {
      *error = "picture " + std::to_string(n) + ": gaps takes reference P and I pictures";
      return 1;
    }
    if (s.nal.type != 5 || n == 0) continue;
    for (size_t d = 1; d <= (idrs ? 2u : 1u) && d < n; ++d) dropped[n - d] = true;
    ++idrs;
  }
  if (idrs == 0) {
    *error = "gaps needs a second IDR picture";
    return 1;
  }
  Sps sps = in.sps;
  sps.gaps_allowed = 1;
  const int max_frame_num = 1 << (sps.log2_max_frame_num_minus4 + 4);
  Stream edited{in.sps, in.pps, {}};
  for (size_t n = 0; n < in.pictures.size(); ++n) {
    if (dropped[n]) continue;
    edited.pictures.push_back(in.pictures[n]);
    for (Slice& s : edited.pictures.back()) {
      s.h.frame_num = static_cast<int>(n % max_frame_num);
      if (n > 0 && s.nal.type == 5) {
        s.nal.type = 1;
        s.h.no_output_of_prior_pics = s.h.long_term_reference = 0;
      }
    }
  }
  return Rewrite(
      edited, sps, in.pps, [](int, Slice*, std::string*) { return true; }, out, error);
}

// The pictures from a CAVLC and a CABAC stream by turns, under two picture
// parameter sets side by side (ids 0 and 1). Slices of one picture cannot
// mix the modes: a slice naming another parameter set starts a new
// picture. Made from two x264 streams of the same decisions, the pictures
// are both streams' own.
int MixedEntropy(const Stream& cavlc, const Stream& cabac, std::vector<uint8_t>* out,
                 std::string* error) {
  if (cavlc.pps.entropy_coding_mode || !cabac.pps.entropy_coding_mode) {
    *error = "the first stream is CAVLC, the second CABAC";
    return 1;
  }
  if (WriteSps(cavlc.sps) != WriteSps(cabac.sps) ||
      cavlc.pictures.size() != cabac.pictures.size()) {
    *error = "the two streams' sequences differ";
    return 1;
  }
  Pps pps[2] = {cavlc.pps, cabac.pps};
  pps[0].id = 0;
  pps[1].id = 1;
  AppendNal(Nal{3, 7, WriteSps(cavlc.sps)}, out);
  AppendNal(Nal{3, 8, WritePps(pps[0])}, out);
  AppendNal(Nal{3, 8, WritePps(pps[1])}, out);
  for (size_t n = 0; n < cavlc.pictures.size(); ++n) {
    const std::vector<Slice>& a = cavlc.pictures[n];
    const std::vector<Slice>& b = cabac.pictures[n];
    if (a.size() != b.size()) {
      *error = "picture " + std::to_string(n) + ": the streams' slices differ";
      return 1;
    }
    for (size_t k = 0; k < a.size(); ++k) {
      const SliceHeader &x = a[k].h, &y = b[k].h;
      if (x.first_mb != y.first_mb || x.Kind() != y.Kind() || x.frame_num != y.frame_num ||
          x.poc_lsb != y.poc_lsb || a[k].nal.type != b[k].nal.type ||
          (a[k].nal.ref_idc == 0) != (b[k].nal.ref_idc == 0) || x.mmco != y.mmco) {
        *error = "picture " + std::to_string(n) + ": the streams' slices differ";
        return 1;
      }
      const int id = static_cast<int>(n % 2);
      Slice s = id ? b[k] : a[k];
      s.h.pps_id = id;
      AppendNal(WriteSlice(s, cavlc.sps, pps[id]), out);
    }
  }
  return 0;
}

int Single(const std::string& mode, const Stream& in, std::vector<uint8_t>* out,
           std::string* error) {
  Sps sps = in.sps;
  Pps pps = in.pps;
  if (mode == "copy") {
    return Rewrite(
        in, sps, pps, [](int, Slice*, std::string*) { return true; }, out, error);
  }
  if (mode == "deblock-slices") {
    pps.deblocking_filter_control_present = 1;
    return Rewrite(
        in, sps, pps,
        [](int k, Slice* s, std::string*) {
          static constexpr int kIdc[3] = {2, 1, 0};
          s->h.disable_deblocking = kIdc[k % 3];
          s->h.alpha_offset_div2 = k % 2 ? -3 : 4;
          s->h.beta_offset_div2 = k % 2 ? 5 : -2;
          return true;
        },
        out, error);
  }
  if (mode == "poc1") {
    // Every picture a reference one frame_num apart: POC 2 frame_num.
    sps.poc_type = 1;
    sps.delta_pic_order_always_zero = 1;
    sps.offset_for_non_ref_pic = 0;
    sps.offset_for_top_to_bottom_field = 0;
    sps.offset_for_ref_frame = {2};
    return Rewrite(
        in, sps, pps,
        [](int, Slice* s, std::string* e) {
          if (s->h.Kind() == 1 || s->nal.ref_idc == 0) {
            *e = "type 1 counts are given to streams of reference P and I pictures";
            return false;
          }
          return true;
        },
        out, error);
  }
  if (mode == "direct-4x4") {
    // The 8x8 transform's flag is parsed only with the 8x8 inference.
    if (!pps.tail_bits.empty() && pps.tail_bits[0] != 0) {
      *error = "direct-4x4 needs a stream without the 8x8 transform";
      return 1;
    }
    if (!sps.frame_mbs_only) {
      *error = "direct-4x4 needs a progressive stream";
      return 1;
    }
    sps.direct_8x8_inference = 0;
    return Rewrite(
        in, sps, pps, [](int, Slice*, std::string*) { return true; }, out, error);
  }
  if (mode == "sps-scaling" || mode == "scaling-fallback") {
    if (!MoveScalingListsToSps(&sps, &pps, mode == "scaling-fallback", error)) return 1;
    return Rewrite(
        in, sps, pps, [](int, Slice*, std::string*) { return true; }, out, error);
  }
  if (mode == "huge") {
    sps.width_mbs_minus1 = 1023;
    sps.height_map_units_minus1 = sps.frame_mbs_only ? 1023 : 511;
    sps.crop = sps.crop_left = sps.crop_right = sps.crop_top = sps.crop_bottom = 0;
    return Rewrite(
        in, sps, pps, [](int, Slice*, std::string*) { return true; }, out, error);
  }
  if (mode == "second-chroma-qp") {
    // Cr 7 steps from Cb (within -12 to 12).
    const int cb = pps.chroma_qp_index_offset;
    if (!SetSecondChromaQpOffset(sps, &pps, cb <= 5 ? cb + 7 : cb - 7, error)) return 1;
    return Rewrite(
        in, sps, pps, [](int, Slice*, std::string*) { return true; }, out, error);
  }
  if (mode == "bipred-explicit") {
    pps.weighted_bipred_idc = 1;
    return Rewrite(
        in, sps, pps,
        [](int, Slice* s, std::string*) {
          if (s->h.Kind() != 1) return true;
          SliceHeader& h = s->h;
          h.luma_log2_denom = 5;
          h.chroma_log2_denom = 4;
          for (int l = 0; l < 2; ++l) {
            h.weights[l].assign(h.num_ref_idx_active_minus1[l] + 1, WeightEntry{});
            for (size_t i = 0; i < h.weights[l].size(); ++i) {
              WeightEntry& e = h.weights[l][i];
              // Odd entries keep the default weights.
              if (i % 2) continue;
              e.luma_flag = 1;
              e.luma_weight = l ? 20 : 40;
              e.luma_offset = l ? 4 : -3;
              e.chroma_flag = l == 0;
              e.chroma_weight[0] = 14;
              e.chroma_weight[1] = 19;
              e.chroma_offset[0] = 2;
              e.chroma_offset[1] = -5;
            }
          }
          return true;
        },
        out, error);
  }
  if (mode == "long-term") return LongTerm(in, out, error);
  if (mode == "mmco5") return Mmco5(in, out, error);
  if (mode == "wrap") return Wrap(in, out, error);
  if (mode == "gaps") return Gaps(in, out, error);
  *error = "unknown mode " + mode;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode, output = "-";
  std::vector<std::string> inputs;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Help(stdout);
      return 0;
    } else if (a == "-i" && i + 1 < argc) {
      inputs.push_back(argv[++i]);
    } else if (a == "-o" && i + 1 < argc) {
      output = argv[++i];
    } else if (a == "--quiet") {
      quiet = true;
    } else if (mode.empty() && a[0] != '-') {
      mode = a;
    } else {
      std::fprintf(stderr, "%s: unknown argument %s\n", kTool, a.c_str());
      Help(stderr);
      return 2;
    }
  }
  const bool fields = mode == "fields";
  const bool pair = fields || mode == "mixed-entropy";
  if (mode.empty() || inputs.size() != (pair ? 2u : 1u)) {
    Help(stderr);
    return 2;
  }
  std::vector<Stream> streams(inputs.size());
  std::string error;
  for (size_t i = 0; i < inputs.size(); ++i) {
    error.clear();
    if (!Load(inputs[i], &streams[i], &error)) {
      if (error.empty()) return 2;  // ReadInput said why
      std::fprintf(stderr, "%s: %s: %s\n", kTool, inputs[i].c_str(), error.c_str());
      return 1;
    }
  }
  std::vector<uint8_t> out;
  const int status = fields ? Fields(streams[0], streams[1], &out, &error)
                     : pair ? MixedEntropy(streams[0], streams[1], &out, &error)
                            : Single(mode, streams[0], &out, &error);
  if (status == 2) Help(stderr);
  if (status != 0) {
    std::fprintf(stderr, "%s: %s\n", kTool, error.c_str());
    return status;
  }
  FILE* f = output == "-" ? stdout : std::fopen(output.c_str(), "wb");
  if (f == nullptr || std::fwrite(out.data(), 1, out.size(), f) != out.size()) {
    std::fprintf(stderr, "%s: cannot write %s\n", kTool, output.c_str());
    return 2;
  }
  if (f != stdout) std::fclose(f);
  if (!quiet) {
    std::fprintf(stderr, "%s: %zu %s, %zu bytes\n", kTool, streams[0].pictures.size(),
                 fields ? "field pairs" : "pictures", out.size());
  }
  return 0;
}
