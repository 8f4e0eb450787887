// Rewrites the headers of H.264 byte streams into layouts an encoder at hand
// does not produce, copying the slice data (CAVLC moved by bits, CABAC
// re-aligned):
//   h264_rewrite fields -i TOP -i BOTTOM [-o OUT] [--quiet]
//     Two streams of the same half-height sequence settings (no B slices,
//     one reference) become one stream of field pairs: the first stream's
//     pictures the top fields, the second's the bottom fields, each field
//     predicting from the field of its own parity in the previous frame.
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

// Every header parsed and written back unchanged.
int Copy(const Stream& in, std::vector<uint8_t>* out) {
  AppendNal(Nal{3, 7, WriteSps(in.sps)}, out);
  AppendNal(Nal{3, 8, WritePps(in.pps)}, out);
  for (const auto& pic : in.pictures)
    for (const Slice& s : pic) AppendNal(WriteSlice(s, in.sps, in.pps), out);
  return 0;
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
  const bool fields = mode == "fields" && inputs.size() == 2;
  if (!fields && !(mode == "copy" && inputs.size() == 1)) {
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
  const int status = fields ? Fields(streams[0], streams[1], &out, &error) : Copy(streams[0], &out);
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
    std::fprintf(stderr, "%s: %zu field pairs, %zu bytes\n", kTool, streams[0].pictures.size(),
                 out.size());
  }
  return 0;
}
