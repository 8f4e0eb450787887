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
//   bipred-explicit  explicit weights in every B slice (weighted_bipred_idc 1)
//   sps-scaling      the picture's scaling lists moved into the sequence
//   scaling-fallback the same, the picture giving every list as absent (each
//                    falls back to the sequence's)
//   copy             every header parsed and written back unchanged
// Exit status: 0 written, 1 an input cannot be rewritten, 2 usage or file
// errors.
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
               "  bipred-explicit -i IN     explicit weights in every B slice\n"
               "  sps-scaling -i IN         the picture's scaling lists moved into the sequence\n"
               "  scaling-fallback -i IN    the same, the picture's lists all absent\n"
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
  if (mode.empty() || inputs.size() != (fields ? 2u : 1u)) {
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
