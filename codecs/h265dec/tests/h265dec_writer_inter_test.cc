// P and B streams of the test writer, judged by ffmpeg (framemd5, and a
// silent decode) and libde265: what x265 does not make (long-term pictures,
// list modification, explicit weights with clipped chroma offsets, chosen
// collocated pictures, slices with their own lists, dependent segments in B
// pictures, skip/merge-only P pictures) and the prediction, deblocking and
// SAO cases the decoder's rules single out. Bad headers are refused as
// ffmpeg refuses them, the pictures before them intact.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "h265_inter_writer.h"
#include "h265_test_util.h"

namespace qv::h265test {

namespace {

#define REQUIRE_FFMPEG() QV_REQUIRE_PROGRAM("ffmpeg")

InterPicSpec Idr() {
  InterPicSpec p;
  p.type = 'I';
  p.idr = true;
  return p;
}

InterPicSpec Pic(char type, int poc, std::vector<std::pair<int, int>> st, int refs0 = 1,
                 int refs1 = 1) {
  InterPicSpec p;
  p.type = type;
  p.poc = poc;
  p.st = std::move(st);
  p.num_ref[0] = refs0;
  p.num_ref[1] = refs1;
  p.tmvp = true;
  return p;
}

// I0 P4 B2 b1 b3 P8 B6 b5 b7: a two-level pyramid, two references a list.
std::vector<InterPicSpec> Pyramid() {
  std::vector<InterPicSpec> v = {Idr(),
                                 Pic('P', 4, {{-4, 1}}),
                                 Pic('B', 2, {{-2, 1}, {2, 1}}, 2, 2),
                                 Pic('B', 1, {{-1, 1}, {1, 1}, {3, 1}}, 2, 2),
                                 Pic('B', 3, {{-1, 1}, {-3, 1}, {1, 1}}, 2, 2),
                                 Pic('P', 8, {{-4, 1}, {-6, 1}}, 2),
                                 Pic('B', 6, {{-2, 1}, {-4, 1}, {2, 1}}, 2, 2),
                                 Pic('B', 5, {{-1, 1}, {1, 1}, {3, 1}}, 2, 2),
                                 Pic('B', 7, {{-1, 1}, {1, 1}, {-3, 1}}, 2, 2)};
  for (int i : {3, 4, 7, 8}) v[i].reference = false;
  return v;
}

// A P chain: each picture refers to the (up to) three before it.
std::vector<InterPicSpec> Chain(int pictures, int refs) {
  std::vector<InterPicSpec> v = {Idr()};
  for (int poc = 1; poc < pictures; ++poc) {
    std::vector<std::pair<int, int>> st;
    for (int d = 1; d <= std::min(poc, 3); ++d) st.push_back({-d, 1});
    v.push_back(Pic('P', poc, st, std::min(refs, static_cast<int>(st.size()))));
  }
  return v;
}

struct Case {
  std::string name;
  InterStreamSpec spec;
  // libde265 offsets samples at slice edges that forbid filtering across;
  // ffmpeg offsets the chroma of PCM (loop filter off) and bypass units.
  bool by_libde265 = true, by_ffmpeg = true;
};

PuScript Amvp(int pred, int mx, int my, int mvp = 0, int ref = 0) {
  PuScript u;
  u.pred = pred;
  for (int l = 0; l < 2; ++l) {
    u.mvd[l][0] = mx;
    u.mvd[l][1] = my;
    u.mvp[l] = mvp;
    u.ref[l] = ref;
  }
  return u;
}

CuScript InterCu(int size, std::vector<PuScript> pus, int part = k2Nx2N) {
  CuScript c;
  c.size = size;
  c.part = part;
  c.pus = std::move(pus);
  return c;
}

CuScript PcmCu(int size) {
  CuScript c;
  c.size = size;
  c.kind = 'I';
  return c;
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  auto add = [&](const std::string& name, InterStreamSpec s) {
    s.seed = static_cast<uint32_t>(cases.size() + 11);
    bool across = true;
    for (const InterPicSpec& p : s.pics)
      across = across && (!s.sao || p.slice_starts.size() < 2 ||
                          (p.lf_across_slices && p.slice_lf_across.empty()));
    const bool kept = s.sao && (s.transquant_bypass || s.pcm_loop_filter_disabled);
    cases.push_back({name, std::move(s), across, !kept});
  };
  {  // skip and merge only, merge lists of 1 to 5
    InterStreamSpec s;
    s.pics = Chain(6, 2);
    s.merge_only = true;
    for (size_t i = 1; i < s.pics.size(); ++i) s.pics[i].max_merge = static_cast<int>(i);
    add("p_merge_only", s);
  }
  {  // B pyramid: AMP, SAO, deblocking offsets, mvd_l1_zero, cabac_init
    InterStreamSpec s;
    s.pics = Pyramid();
    s.amp = s.sao = true;
    s.beta_div2 = 3;
    s.tc_div2 = -2;
    s.cabac_init_present = true;
    for (size_t i = 1; i < s.pics.size(); ++i) {
      s.pics[i].sao_luma = true;
      s.pics[i].sao_chroma = i % 2 == 0;
      s.pics[i].mvd_l1_zero = i % 3 == 0;
      s.pics[i].cabac_init = i % 2 == 1;
    }
    add("b_pyramid_amp_sao", s);
  }
  {  // long-term pictures: from the SPS list (used and not) and the slice, MSB present
    InterStreamSpec s;
    s.log2_poc_lsb = 4;
    s.long_term_refs = true;
    s.lt_sps = {{0, 1}, {0, 0}};
    s.dpb_minus1 = 5;
    s.reorder = 0;
    auto lt = [](int poc, bool used, bool msb, int idx = -1) {
      LtRef r;
      r.poc = poc;
      r.used = used;
      r.msb = msb;
      r.sps_idx = idx;
      return r;
    };
    std::vector<InterPicSpec> v = {Idr(), Pic('P', 1, {{-1, 1}})};
    v.push_back(Pic('P', 2, {{-1, 1}}, 2));
    v.back().lt = {lt(0, true, false)};  // picture 0 becomes long-term
    v.push_back(Pic('B', 3, {{-1, 1}, {-2, 0}}, 2, 2));
    v.back().lt = {lt(0, true, false, 0)};  // lt_idx_sps 0: used
    v.push_back(Pic('P', 4, {{-1, 1}, {-2, 1}}, 3));
    v.back().lt = {lt(0, false, false, 1)};  // lt_idx_sps 1: kept, not used
    v.push_back(Pic('P', 8, {{-4, 1}}, 2));
    v.back().lt = {lt(0, true, true, 0), lt(3, true, false)};  // 3 becomes long-term
    v.push_back(Pic('B', 12, {{-4, 1}, {-8, 1}}, 3, 3));
    v.back().lt = {lt(0, true, true), lt(3, true, true)};
    v.push_back(Pic('P', 16, {{-4, 1}, {-8, 1}}, 4));
    v.back().lt = {lt(0, true, true), lt(3, false, true)};
    // 16 and 0 share their LSBs: 0 is named with its MSB
    v.push_back(Pic('B', 17, {{-1, 1}, {-5, 1}}, 3, 3));
    v.back().lt = {lt(0, true, true, 0)};
    v.push_back(Pic('P', 18, {{-1, 1}, {-2, 1}}, 3));
    v.back().lt = {lt(0, true, true)};
    s.pics = v;
    add("long_term", s);
  }
  {  // list modification in P and B pictures, entries repeated
    InterStreamSpec s;
    s.lists_modification = true;
    s.pics = Chain(4, 3);
    s.pics[2].list_entry[0] = {1, 1};
    s.pics[3].list_entry[0] = {2, 0, 2};
    InterPicSpec b = Pic('B', 4, {{-1, 1}, {-2, 1}, {-3, 1}}, 3, 2);
    b.list_entry[0] = {2, 1, 0};
    b.list_entry[1] = {0, 2};
    s.pics.push_back(b);
    InterPicSpec b2 = Pic('B', 5, {{-1, 1}, {-2, 1}, {-3, 0}}, 2, 3);
    b2.list_entry[1] = {1, 1, 0};
    s.pics.push_back(b2);
    add("list_modification", s);
  }
  {  // explicit weights: luma and chroma at their limits, clipped chroma offsets
    InterStreamSpec s;
    s.weighted_pred = s.weighted_bipred = true;
    s.pics = Chain(5, 2);
    s.pics.push_back(Pic('B', 5, {{-1, 1}, {-2, 1}}, 2, 2));
    s.pics.push_back(Pic('B', 6, {{-1, 1}, {-3, 1}}, 2, 2));
    const int denoms[][2] = {{0, 0}, {7, 0}, {6, -6}, {2, 5}, {0, 7}, {3, 1}, {7, -7}};
    for (size_t i = 1; i < s.pics.size(); ++i) {
      InterPicSpec& p = s.pics[i];
      p.luma_denom = denoms[i][0];
      p.chroma_denom_delta = denoms[i][1];
      for (int l = 0; l < 2; ++l) {
        for (int k = 0; k < 2; ++k) {
          WeightEntry w;
          w.luma = (i + k) % 3 != 0;
          w.dw = (i + l + k) % 2 ? 127 : -128;
          w.off = (i + k) % 2 ? 127 : -128;
          w.chroma = (i + k + l) % 4 != 3;
          w.cdw[0] = (i + k) % 2 ? -128 : 127;
          w.cdw[1] = static_cast<int>(i * 13 % 200) - 100;
          w.cdoff[0] = (i + l) % 2 ? 511 : -512;
          w.cdoff[1] = (i + k) % 2 ? -512 : 511;
          p.weights[l].push_back(w);
        }
      }
    }
    add("weights_at_limits", s);
  }
  {  // weighted_bipred_flag alone: uni-predicted units of B pictures are weighted, P ones not
    InterStreamSpec s;
    s.weighted_bipred = true;
    s.pics = Pyramid();
    for (InterPicSpec& p : s.pics) {
      if (p.type != 'B') continue;
      p.luma_denom = 4;
      p.chroma_denom_delta = -1;
      for (int l = 0; l < 2; ++l) {
        WeightEntry w;
        w.luma = w.chroma = true;
        w.dw = l ? -5 : 9;
        w.off = l ? 20 : -30;
        w.cdw[0] = 3;
        w.cdw[1] = -4;
        w.cdoff[0] = 40;
        w.cdoff[1] = -60;
        p.weights[l] = {w, WeightEntry{}};
      }
    }
    add("weighted_bipred_only", s);
  }
  {  // collocated_from_l0 0, collocated_ref_idx above 0
    InterStreamSpec s;
    s.pics = Chain(4, 3);
    s.pics[3].col_ref_idx = 2;
    s.pics.push_back(Pic('B', 4, {{-1, 1}, {-2, 1}, {-3, 1}}, 3, 3));
    s.pics.back().col_from_l0 = false;
    s.pics.back().col_ref_idx = 1;
    s.pics.push_back(Pic('B', 5, {{-1, 1}, {-2, 1}, {-3, 1}}, 2, 3));
    s.pics.back().col_from_l0 = false;
    s.pics.back().col_ref_idx = 2;
    s.pics.push_back(Pic('B', 6, {{-1, 1}, {-2, 1}, {-3, 1}}, 3, 1));
    s.pics.back().col_ref_idx = 2;
    add("collocated_l1_and_index", s);
  }
  {  // B pictures cut into slices and dependent segments, some not filtered across
    InterStreamSpec s;
    s.width = 96;
    s.dependent_slices = true;
    s.sao = true;
    s.pics = Pyramid();
    for (size_t i = 1; i < s.pics.size(); ++i) {
      s.pics[i].slice_starts = {0, 7};
      s.pics[i].segment_ctus = 2 + static_cast<int>(i % 3);
      s.pics[i].sao_luma = s.pics[i].sao_chroma = true;
    }
    add("dependent_segments_b", s);
  }
  {  // slices of a picture with their own list 0, later used as collocated
     // picture (5 CTBs wide: slices 0 and 2 would share a slot under a mask)
    InterStreamSpec s;
    s.width = 80;
    s.lists_modification = true;
    s.pics = Chain(3, 2);
    InterPicSpec b = Pic('B', 3, {{-1, 1}, {-2, 1}, {-3, 1}}, 3, 2);
    b.slice_starts = {0, 1, 2, 4, 6};
    b.list_entry[0] = {0, 1, 2};
    b.slice_l0_entries = {{2, 1}, {1, 0, 2}, {2}, {1, 2}};
    b.col_from_l0 = false;
    s.pics.push_back(b);
    InterPicSpec c = Pic('B', 4, {{-1, 1}, {-2, 1}}, 2, 2);
    c.col_from_l0 = true;  // the picture above
    s.pics.push_back(c);
    InterPicSpec d = Pic('P', 5, {{-1, 1}, {-2, 1}}, 2);
    d.col_ref_idx = 1;  // the picture above again
    s.pics.push_back(d);
    add("slices_with_other_lists", s);
  }
  {  // parallel merge level 3: 8x8 units of two halves share their candidates;
     // bi-predicted 8x4 and 4x8 results turn into list 0
    InterStreamSpec s;
    s.log2_parallel_merge_level = 3;
    s.pics = Pyramid();
    s.p_split = 100;
    s.p_skip = 10;
    s.p_intra = 2;
    s.p_merge = 90;
    add("merge_level_3", s);
  }
  {  // vectors far beyond the picture, 32767 + 1 wrapping to -32768
    InterStreamSpec s;
    s.width = 80;
    s.far_every = 6;
    s.pics = Chain(4, 2);
    s.pics.push_back(Pic('B', 4, {{-1, 1}, {-2, 1}}, 2, 2));
    for (size_t i = 1; i < s.pics.size(); ++i) {
      InterPicSpec& p = s.pics[i];
      p.tmvp = false;  // the first unit's predictor is zero
      p.script = {InterCu(8, {Amvp(0, 32767, -32768)}), InterCu(8, {Amvp(0, 1, -1)}),
                  InterCu(8, {Amvp(p.type == 'B' ? 2 : 0, -32768, 32767, 1)}),
                  InterCu(8, {Amvp(0, -1, 1)})};
    }
    add("far_vectors_and_wrap", s);
  }
  {  // boundary strengths: vectors 3 apart (0), 4 apart (1), intra beside inter (2),
     // one vector beside two (1); PCM kept with pcm_loop_filter_disabled_flag
    InterStreamSpec s;
    s.pcm_loop_filter_disabled = true;
    s.pics = {Idr(), Pic('P', 1, {{-1, 1}}), Pic('B', 2, {{-1, 1}, {-2, 1}}, 1, 1)};
    for (size_t i = 1; i < s.pics.size(); ++i) {
      InterPicSpec& p = s.pics[i];
      p.tmvp = false;
      const int bi = p.type == 'B' ? 2 : 0;
      p.script = {InterCu(8, {Amvp(0, 9, 5)}),
                  InterCu(8, {Amvp(0, 3, 0)}),
                  PcmCu(8),
                  InterCu(8, {Amvp(bi, 4, 0)}),
                  InterCu(8, {Amvp(0, 4, 0)}),
                  InterCu(8, {Amvp(0, 0, 3)}),
                  InterCu(8, {Amvp(0, 0, 4)}),
                  PcmCu(8)};
    }
    add("boundary_strengths_pcm", s);
  }
  {  // AMP: 4- and 12-wide luma, 2- and 6-wide chroma; sizes not multiples of the CTB
    InterStreamSpec s;
    s.width = 88;
    s.height = 104;
    s.amp = true;
    s.p_split = 20;
    s.p_skip = 10;
    s.p_merge = 20;
    s.pics = Pyramid();
    add("amp_partial_ctbs", s);
  }
  {  // SAO and deblocking at slices not filtered across, band positions 28..31,
     // deblocking offsets and switches by slice
    InterStreamSpec s;
    s.width = 80;
    s.sao = true;
    s.deblocking_override = true;
    s.p_intra = 25;
    s.pics = Chain(5, 2);
    s.pics.push_back(Pic('B', 5, {{-1, 1}, {-2, 1}}, 2, 2));
    for (size_t i = 0; i < s.pics.size(); ++i) {
      InterPicSpec& p = s.pics[i];
      p.sao_luma = i % 3 != 2;
      p.sao_chroma = i % 3 != 1;
      p.slice_starts = {0, 3, 9};
      p.lf_across_slices = i % 2 == 1;
      p.deblock_override = i >= 3;
      p.deblock_disabled = i == 4;
      p.beta_div2 = -6 + static_cast<int>(i) * 2;
      p.tc_div2 = 6 - static_cast<int>(i) * 2;
    }
    add("sao_deblock_slices_restricted", s);
  }
  {  // deblocking at slices that differ in filtering across (no SAO)
    InterStreamSpec s;
    s.width = 80;
    s.p_intra = 20;
    s.pics = Chain(4, 2);
    s.pics.push_back(Pic('B', 4, {{-1, 1}, {-2, 1}}, 2, 2));
    for (size_t i = 0; i < s.pics.size(); ++i) {
      s.pics[i].slice_starts = {0, 4, 11, 17};
      s.pics[i].slice_lf_across = {1, static_cast<int>(i % 2), static_cast<int>(1 - i % 2), 0};
    }
    add("deblock_slices_mixed_flags", s);
  }
  {  // SAO beside PCM units with pcm_loop_filter_disabled_flag and bypass units
    InterStreamSpec s;
    s.sao = true;
    s.transquant_bypass = true;
    s.pcm_loop_filter_disabled = true;
    s.p_intra = 25;
    s.pics = Pyramid();
    for (InterPicSpec& p : s.pics) p.sao_luma = p.sao_chroma = true;
    add("sao_pcm_bypass_kept", s);
  }
  {  // temporal candidates switched off in some pictures, on again after
    InterStreamSpec s;
    s.pics = Pyramid();
    for (size_t i = 1; i < s.pics.size(); i += 2) s.pics[i].tmvp = false;
    s.mvd_range = 200;
    add("tmvp_off_in_some", s);
  }
  return cases;
}

std::string Ours(const std::string& path, const std::string& env, const std::string& args = "") {
  return Md5Lines(Capture(env + " " HEVCDEC_PATH " -i " + path + " -f framemd5 --quiet " + args +
                          " 2>/dev/null"));
}

// Every line of `part` is a line of `all`, in the same order.
bool InOrderWithin(const std::string& part, const std::string& all) {
  std::istringstream p(part), a(all);
  std::string want, line;
  while (std::getline(p, want)) {
    do {
      if (!std::getline(a, line)) return false;
    } while (line != want);
  }
  return true;
}

struct Judged {
  std::string md5;  // ffmpeg's framemd5 lines
  std::string err;  // what ffmpeg said
};

Judged Ffmpeg(const std::string& path) {
  Judged j;
  j.md5 = Md5Lines(
      Capture("ffmpeg -nostdin -v error -i " + path + " -f framemd5 - 2>" + path + ".err"));
  const std::vector<uint8_t> e = ReadBytes(path + ".err");
  j.err.assign(e.begin(), e.end());
  return j;
}

// Samples of PCM units with pcm_loop_filter_disabled_flag and of bypass PCM
// units come out as written, through deblocking and SAO, in every picture.
void ExpectKeptSamples(const InterStreamSpec& spec, const std::vector<InterWriter::Written>& w,
                       const std::vector<uint8_t>& yuv) {
  const size_t frame = static_cast<size_t>(spec.width) * spec.height * 3 / 2;
  std::vector<std::pair<int, size_t>> order;  // output order: POC, then the closing IDR
  for (size_t i = 0; i < spec.pics.size(); ++i) order.push_back({spec.pics[i].poc, i});
  std::sort(order.begin(), order.end());
  order.push_back({0, spec.pics.size()});
  ASSERT_EQ(yuv.size(), frame * order.size());
  int checked = 0, changed = 0;
  for (size_t o = 0; o < order.size(); ++o) {
    const InterWriter::Written& pic = w.at(order[o].second);
    const uint8_t* out = yuv.data() + o * frame;
    const int plane = spec.width * spec.height;
    for (int y = 0; y < spec.height; ++y)
      for (int x = 0; x < spec.width; ++x) {
        if (!pic.kept[y * spec.width + x]) continue;
        std::vector<int> at = {y * spec.width + x};
        if (x % 2 == 0 && y % 2 == 0)
          for (int c = 0; c < 2; ++c)
            at.push_back(plane + c * plane / 4 + (y / 2) * (spec.width / 2) + x / 2);
        for (int i : at) {
          checked++;
          changed += out[i] != pic.samples[i];
        }
      }
  }
  EXPECT_GT(checked, 0);
  EXPECT_EQ(changed, 0);
}

TEST(H265DecWriterInter, StreamsEqualFfmpegAndLibde265) {
  REQUIRE_FFMPEG();
  QV_JUDGED_BY_LIBRARY("libde265");
  TempDir dir;
  const char* seeds = std::getenv("QV_H265_WRITE_SEEDS");  // fuzz corpus refresh
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    InterWriter writer(c.spec);
    const std::vector<uint8_t> bytes = writer.Stream();
    const std::string path = dir.File(c.name + ".hevc");
    WriteBytes(path, bytes);
    if (seeds) WriteBytes(std::string(seeds) + "/writer_" + c.name, bytes);
    const long pictures = static_cast<long>(c.spec.pics.size()) + 1;  // and the closing IDR
    const std::string ours = Ours(path, "");
    ASSERT_EQ(std::count(ours.begin(), ours.end(), '\n'), pictures);
    EXPECT_EQ(Ours(path, "QV_KERNELS=plain"), ours);
    EXPECT_EQ(Ours(path, "", "--threads 3"), ours);
    if (c.by_ffmpeg) {
      const Judged ff = Ffmpeg(path);
      EXPECT_EQ(ff.err, "");
      EXPECT_EQ(ours, ff.md5);
    }
    if (c.by_libde265) {
      // libde265 drops the picture before an IDR picture when the SPS
      // allows reordering: every picture it gives is ours, in our order.
      const De265Result d = De265Decode(bytes);
      EXPECT_EQ(d.errors, 0);
      EXPECT_GE(d.pictures, pictures - 2);
      EXPECT_TRUE(InOrderWithin(d.hashes, HashesOf(ours))) << d.hashes;
    }
    if (c.spec.pcm_loop_filter_disabled || c.spec.transquant_bypass) {
      RunCommand(std::string(HEVCDEC_PATH) + " -i " + path + " -f yuv --quiet -o " + path + ".yuv");
      ExpectKeptSamples(c.spec, writer.written(), ReadBytes(path + ".yuv"));
    }
  }
}

// The streams carry what they are named after.
TEST(H265DecWriterInter, StreamsCarryTheirFeatures) {
  REQUIRE_FFMPEG();
  TempDir dir;
  std::map<std::string, std::string> t;
  for (const Case& c : Cases()) {
    const std::string path = dir.File(c.name + ".hevc");
    WriteBytes(path, InterStream(c.spec));
    t[c.name] = TraceHeaders(path);
  }
  const std::string& lt = t["long_term"];
  EXPECT_TRUE(Has(TraceValues(lt, "long_term_ref_pics_present_flag"), 1));
  EXPECT_TRUE(Has(TraceValues(lt, "lt_idx_sps[0]"), 1));
  EXPECT_TRUE(Has(TraceValues(lt, "used_by_curr_pic_lt_flag[1]"), 0));
  EXPECT_TRUE(Has(TraceValues(lt, "used_by_curr_pic_lt_flag[0]"), 1));
  EXPECT_TRUE(Has(TraceValues(lt, "delta_poc_msb_cycle_lt[0]"), 1));
  EXPECT_TRUE(Has(TraceValues(t["list_modification"], "ref_pic_list_modification_flag_l1"), 1));
  EXPECT_TRUE(Has(TraceValues(t["list_modification"], "list_entry_l0[0]"), 2));
  const std::string& w = t["weights_at_limits"];
  EXPECT_TRUE(Has(TraceValues(w, "luma_log2_weight_denom"), 7));
  EXPECT_TRUE(Has(TraceValues(w, "chroma_offset_l0[0][0]"), 511));
  EXPECT_TRUE(Has(TraceValues(w, "chroma_offset_l1[1][1]"), -512));
  EXPECT_TRUE(Has(TraceValues(w, "delta_luma_weight_l1[0]"), -128));
  EXPECT_TRUE(Has(TraceValues(t["weighted_bipred_only"], "weighted_bipred_flag"), 1));
  EXPECT_TRUE(Has(TraceValues(t["weighted_bipred_only"], "weighted_pred_flag"), 0));
  const std::string& col = t["collocated_l1_and_index"];
  EXPECT_TRUE(Has(TraceValues(col, "collocated_from_l0_flag"), 0));
  EXPECT_TRUE(Has(TraceValues(col, "collocated_ref_idx"), 2));
  const std::string& dep = t["dependent_segments_b"];
  EXPECT_TRUE(Has(TraceValues(dep, "dependent_slice_segment_flag"), 1));
  EXPECT_TRUE(Has(TraceValues(dep, "slice_type"), 0));
  EXPECT_TRUE(Has(TraceValues(t["merge_level_3"], "log2_parallel_merge_level_minus2"), 1));
  EXPECT_TRUE(Has(TraceValues(t["amp_partial_ctbs"], "amp_enabled_flag"), 1));
  EXPECT_TRUE(Has(TraceValues(t["sao_deblock_slices_restricted"],
                              "slice_loop_filter_across_slices_enabled_flag"),
                  0));
  EXPECT_TRUE(Has(
      TraceValues(t["sao_deblock_slices_restricted"], "slice_deblocking_filter_disabled_flag"), 1));
  EXPECT_TRUE(Has(TraceValues(t["tmvp_off_in_some"], "slice_temporal_mvp_enabled_flag"), 0));
  EXPECT_TRUE(Has(TraceValues(t["p_merge_only"], "five_minus_max_num_merge_cand"), 4));
}

// Hostile slice headers in the third picture of a P chain: reference and
// collocated indices at or past the counts, weights and denominators out of
// range, no merge candidates. The picture is refused with 0x80000004 (no
// sanitizer report) and the pictures before it are ffmpeg's.
TEST(H265DecWriterInter, BadHeadersAreRefused) {
  REQUIRE_FFMPEG();
  struct Bad {
    const char* name;
    int at;  // the picture that carries it
    void (*edit)(InterStreamSpec*, InterPicSpec*);
  };
  const Bad bads[] = {
      {"collocated_ref_idx_at_count", 2,
       [](InterStreamSpec*, InterPicSpec* p) { p->col_ref_idx = 2; }},
      {"collocated_ref_idx_past", 2, [](InterStreamSpec*, InterPicSpec* p) { p->col_ref_idx = 9; }},
      {"list_entry_past_the_list", 3,
       [](InterStreamSpec* s, InterPicSpec* p) {
         s->lists_modification = true;
         p->num_ref[0] = 1;
         p->list_entry[0] = {3};  // three pictures: entries 0..2
       }},
      {"num_ref_idx_17", 2, [](InterStreamSpec*, InterPicSpec* p) { p->num_ref[0] = 17; }},
      {"five_minus_max_num_merge_cand_5", 2,
       [](InterStreamSpec*, InterPicSpec* p) { p->max_merge = 0; }},
      {"luma_log2_weight_denom_8", 2, [](InterStreamSpec*, InterPicSpec* p) { p->luma_denom = 8; }},
      {"chroma_log2_weight_denom_8", 2,
       [](InterStreamSpec*, InterPicSpec* p) {
         p->luma_denom = 7;
         p->chroma_denom_delta = 1;
       }},
      {"chroma_log2_weight_denom_minus1", 2,
       [](InterStreamSpec*, InterPicSpec* p) { p->chroma_denom_delta = -1; }},
      {"delta_luma_weight_128", 2,
       [](InterStreamSpec*, InterPicSpec* p) { p->weights[0][1].dw = 128; }},
      {"delta_luma_weight_-129", 2,
       [](InterStreamSpec*, InterPicSpec* p) { p->weights[0][0].dw = -129; }},
      {"luma_offset_128", 2, [](InterStreamSpec*, InterPicSpec* p) { p->weights[0][0].off = 128; }},
      {"luma_offset_-129", 2,
       [](InterStreamSpec*, InterPicSpec* p) { p->weights[0][1].off = -129; }},
      {"delta_chroma_weight_128", 2,
       [](InterStreamSpec*, InterPicSpec* p) { p->weights[0][0].cdw[1] = 128; }},
      {"delta_chroma_weight_-129", 2,
       [](InterStreamSpec*, InterPicSpec* p) { p->weights[0][1].cdw[0] = -129; }},
      {"delta_chroma_offset_512", 2,
       [](InterStreamSpec*, InterPicSpec* p) { p->weights[0][0].cdoff[0] = 512; }},
      {"delta_chroma_offset_-513", 2,
       [](InterStreamSpec*, InterPicSpec* p) { p->weights[0][1].cdoff[1] = -513; }},
  };
  TempDir dir;
  for (const Bad& bad : bads) {
    SCOPED_TRACE(bad.name);
    InterStreamSpec s;
    s.weighted_pred = true;
    s.pics = Chain(4, 2);
    for (InterPicSpec& p : s.pics) {
      WeightEntry w;
      w.luma = w.chroma = true;
      w.dw = -3;
      w.off = 7;
      p.weights[0] = {w, w};
    }
    bad.edit(&s, &s.pics[bad.at]);
    const std::string path = dir.File(std::string(bad.name) + ".hevc");
    WriteBytes(path, InterStream(s));
    const std::string err = Capture(std::string(HEVCDEC_PATH) + " -i " + path + " -f framemd5 -o " +
                                    path + ".md5 2>&1; echo exit=$?");
    EXPECT_NE(err.find("access unit " + std::to_string(bad.at) + " failed (0x80000004)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("exit=1"), std::string::npos) << err;
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    const std::vector<uint8_t> ours = ReadBytes(path + ".md5");
    const std::string lines = HashesOf(Md5Lines(std::string(ours.begin(), ours.end())));
    const std::string ff = HashesOf(Ffmpeg(path).md5);
    size_t before = 0;
    for (int i = 0; i < bad.at; ++i) before = ff.find('\n', before) + 1;
    ASSERT_GT(before, 0u);
    EXPECT_EQ(lines.substr(0, before), ff.substr(0, before));
  }
}

// Whole pictures predicted from the IDR picture with one integer vector (or
// two) and explicit weights: each picture is the reference moved by its
// vectors with the picture's edge samples repeated, weighted by the rule
// written out here; both we and ffmpeg must give exactly that. Vectors far
// outside the picture, edge fetches, copies from the same reference in both
// lists, and weights at their limits.
struct Move {
  char type;
  int pred;     // 0 list 0, 1 list 1, 2 both
  int v[2][2];  // luma vectors in samples (even, so chroma is whole too)
  int denom = 0, cdenom_delta = 0;
  WeightEntry w[2] = {};
  // The first unit moves by (8191, 8191); the second adds a quarter sample
  // to that, 32767 + 1 in quarter samples, which wraps to -32768: it and all
  // later units move by (-8192, -8192).
  bool wrap = false;
  // The last CTB: four 8x8 units of two 8x4 halves, each merging the first
  // candidate, which is bi-predicted: the halves keep its list 0 part alone.
  bool last_ctb_8x4 = false;
};

WeightEntry Weight(int dw, int off, int cdw0, int cdoff0, int cdw1, int cdoff1) {
  WeightEntry w;
  w.luma = w.chroma = true;
  w.dw = dw;
  w.off = off;
  w.cdw[0] = cdw0;
  w.cdoff[0] = cdoff0;
  w.cdw[1] = cdw1;
  w.cdoff[1] = cdoff1;
  return w;
}

TEST(H265DecWriterInter, IntegerVectorsMoveAndWeighTheReference) {
  REQUIRE_FFMPEG();
  const Move moves[] = {
      {'P', 0, {{0, 0}, {0, 0}}},
      {'P', 0, {{6, -4}, {0, 0}}},
      {'P', 0, {{-400, 0}, {0, 0}}},  // wholly left of the picture
      {'P', 0, {{0, 500}, {0, 0}}},   // wholly below
      {'P', 0, {{-300, -300}, {0, 0}}},
      {'P', 0, {{96, 2}, {0, 0}}},  // starts at the right edge
      {'P', 0, {{2, 2}, {0, 0}}, 7, 0, {Weight(127, -128, -128, 511, 127, -512)}},
      {'P', 0, {{0, 0}, {0, 0}}, 0, 7, {Weight(-128, 127, 5, -300, -7, 300)}},
      {'P', 0, {{4, -2}, {0, 0}}, 3, -2, {Weight(5, -20, 0, 17, 1, -90)}},
      {'B', 2, {{0, 0}, {0, 0}}},  // the same picture in both lists
      {'B', 2, {{8, 2}, {-6, 4}}},
      {'B',
       2,
       {{-2, 6}, {10, -8}},
       2,
       1,
       {Weight(3, 10, -4, 33, 2, -7), Weight(-1, -4, 6, 0, -3, 12)}},
      {'B', 1, {{0, 0}, {-10, 6}}, 5, -3, {WeightEntry{}, Weight(-40, 60, 9, -200, -2, 150)}},
      {'B', 0, {{-200, 300}, {0, 0}}, 6, 0, {Weight(127, 0, 127, 0, -128, 0)}},
      {'P', 0, {{0, 0}, {0, 0}}, 0, 0, {}, true},
      {'B', 2, {{4, 2}, {-6, 4}}, 0, 0, {}, false, true},
  };
  for (int level : {2, 3}) {  // parallel merge level: the 8x4 halves' candidates are alike
    SCOPED_TRACE("merge level " + std::to_string(level));
    InterStreamSpec s;
    s.log2_parallel_merge_level = level;
    s.weighted_pred = s.weighted_bipred = true;
    s.temporal_mvp = false;
    s.deblocking_override = true;
    s.pics = {Idr()};
    const int ctbs = (s.width / 16) * (s.height / 16);
    int poc = 0;
    for (const Move& m : moves) {
      ++poc;
      InterPicSpec p = Pic(m.type, poc, {{-poc, 1}});
      p.reference = false;
      p.tmvp = false;
      p.luma_denom = m.denom;
      p.chroma_denom_delta = m.cdenom_delta;
      p.weights[0] = {m.w[0]};
      p.weights[1] = {m.w[1]};
      PuScript first = Amvp(m.pred, 0, 0);
      for (int l = 0; l < 2; ++l) {
        first.mvd[l][0] = 4 * m.v[l][0];
        first.mvd[l][1] = 4 * m.v[l][1];
      }
      if (m.wrap) {
        first = Amvp(0, 32764, 32764);
        p.deblock_override = p.deblock_disabled = true;  // its units' vectors differ
      }
      p.script = {InterCu(16, {first})};
      for (int i = 1; i < ctbs; ++i)
        p.script.push_back(
            InterCu(16, {Amvp(m.pred, m.wrap && i == 1 ? 4 : 0, m.wrap && i == 1 ? 4 : 0)}));
      if (m.last_ctb_8x4) {
        PuScript merge;
        merge.merge = true;
        p.script.pop_back();
        for (int k = 0; k < 4; ++k) p.script.push_back(InterCu(8, {merge, merge}, k2NxN));
        p.deblock_override = p.deblock_disabled = true;
      }
      s.pics.push_back(p);
    }
    TempDir dir;
    const std::string path = dir.File("moves.hevc");
    WriteBytes(path, InterStream(s));
    RunCommand("ffmpeg -nostdin -v error -y -i " + path + " -f rawvideo " + path + ".ff.yuv");
    RunCommand(std::string(HEVCDEC_PATH) + " -i " + path + " -f yuv --quiet -o " + path + ".yuv");
    const std::vector<uint8_t> ff = ReadBytes(path + ".ff.yuv"), ours = ReadBytes(path + ".yuv");
    const int w = s.width, h = s.height, plane = w * h;
    const size_t frame = static_cast<size_t>(plane) * 3 / 2;
    ASSERT_EQ(ff.size(), frame * (std::size(moves) + 2));  // and the closing IDR
    ASSERT_EQ(ours.size(), ff.size());
    const uint8_t* ref = ff.data();
    EXPECT_TRUE(std::equal(ref, ref + frame, ours.data()));
    for (size_t k = 0; k < std::size(moves); ++k) {
      const Move& m = moves[k];
      SCOPED_TRACE("picture " + std::to_string(k + 1));
      std::vector<uint8_t> want(frame);
      for (int c = 0; c < 3; ++c) {
        const int sub = c ? 1 : 0, cw = w >> sub, ch = h >> sub;
        const int off = c == 0 ? 0 : plane + (c - 1) * plane / 4;
        const int d = c ? m.denom + m.cdenom_delta : m.denom, shift = d + 6;
        int wt[2], o[2];
        for (int l = 0; l < 2; ++l) {
          const WeightEntry& e = m.w[l];
          if (c == 0) {
            wt[l] = (1 << d) + (e.luma ? e.dw : 0);
            o[l] = e.luma ? e.off : 0;
          } else {
            wt[l] = (1 << d) + (e.chroma ? e.cdw[c - 1] : 0);
            o[l] =
                e.chroma ? std::clamp(128 + e.cdoff[c - 1] - ((128 * wt[l]) >> d), -128, 127) : 0;
          }
        }
        const bool weighted = m.denom || m.cdenom_delta || m.w[0].luma || m.w[1].luma;
        for (int y = 0; y < ch; ++y)
          for (int x = 0; x < cw; ++x) {
            int p[2];
            for (int l = 0; l < 2; ++l) {
              int v[2] = {m.v[l][0], m.v[l][1]};
              if (m.wrap) v[0] = v[1] = ((y << sub) < 16 && (x << sub) < 16) ? 8191 : -8192;
              const int rx = std::clamp(x + (v[0] >> sub), 0, cw - 1);
              const int ry = std::clamp(y + (v[1] >> sub), 0, ch - 1);
              p[l] = ref[off + ry * cw + rx] << 6;
            }
            int v;
            const bool last_ctb = (x << sub) >= w - 16 && (y << sub) >= h - 16;
            if (m.pred == 2 && !(m.last_ctb_8x4 && last_ctb)) {
              v = weighted
                      ? (p[0] * wt[0] + p[1] * wt[1] + ((o[0] + o[1] + 1) << shift)) >> (shift + 1)
                      : (p[0] + p[1] + 64) >> 7;
            } else {
              const int l = m.pred == 2 ? 0 : m.pred;  // the 8x4 halves: list 0
              v = weighted ? ((p[l] * wt[l] + (1 << (shift - 1))) >> shift) + o[l] : p[l] >> 6;
            }
            want[off + y * cw + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
          }
      }
      const size_t at = (k + 1) * frame;
      EXPECT_TRUE(std::equal(want.begin(), want.end(), ours.begin() + static_cast<long>(at)));
      EXPECT_TRUE(std::equal(want.begin(), want.end(), ff.begin() + static_cast<long>(at)));
    }
  }
}

// SAO of an IDR picture of PCM units (no deblocking), scripted CTB by CTB:
// band offsets at positions 29 to 31 that wrap to bands 0 to 2, the four edge
// classes with offsets {1, 2, -3, -4} and others, Cr with Cb's type and class
// but its own offsets and band, type 0, merges left and up (up with no left
// neighbour and with a left one not taken), a partial CTB column; in one
// slice, and in three slices filtered across their edges or not, or only some
// of them (then the flag of the later CTB of two decides). The picture must be
// the written samples offset by the rules written out here, for us (both
// kernel sets) and for ffmpeg.
// Six kinds of CTB parameters: types (luma, chroma), edge classes (luma,
// chroma), offset magnitudes and signs of Y, Cb, Cr, band positions.
struct SaoKindRow {
  int type[2], cls[2];
  int abs[3][4], sign[3][4];
  int band[3];
};
constexpr SaoKindRow kSaoKinds[6] = {
    {{1, 1},
     {0, 0},
     {{7, 3, 0, 5}, {1, 2, 3, 4}, {6, 0, 2, 7}},
     {{0, 1, 0, 1}, {1, 0, 1, 0}, {0, 0, 1, 1}},
     {30, 0, 31}},
    {{2, 2}, {0, 2}, {{1, 2, 3, 4}, {2, 0, 1, 3}, {7, 7, 7, 7}}, {}, {}},
    {{2, 0}, {1, 0}, {{0, 5, 6, 1}}, {}, {}},
    {{0, 1},
     {0, 0},
     {{}, {3, 3, 3, 3}, {1, 0, 0, 1}},
     {{}, {1, 1, 0, 0}, {0, 0, 0, 1}},
     {0, 29, 12}},
    {{2, 2}, {2, 3}, {{3, 1, 4, 2}, {1, 1, 1, 1}, {0, 3, 0, 5}}, {}, {}},
    {{2, 2}, {3, 1}, {{7, 0, 7, 0}, {4, 4, 0, 0}, {0, 0, 4, 4}}, {}, {}},
};

SaoScript SaoKind(int k) {
  const SaoKindRow& r = kSaoKinds[k];
  SaoScript s;
  for (int i = 0; i < 2; ++i) {
    s.type[i] = r.type[i];
    s.eo_class[i] = r.cls[i];
  }
  for (int c = 0; c < 3; ++c) {
    s.band[c] = r.band[c];
    for (int i = 0; i < 4; ++i) {
      s.abs[c][i] = r.abs[c][i];
      s.sign[c][i] = r.sign[c][i];
    }
  }
  return s;
}

TEST(H265DecWriterInter, SaoOffsetsTheWrittenSamplesByTheRules) {
  REQUIRE_FFMPEG();
  struct Layout {
    std::vector<int> slices, across;  // first CTBs and filtering across, by slice
  };
  for (const Layout& layout :
       {Layout{{0}, {1}}, Layout{{0, 8, 20}, {0, 0, 0}}, Layout{{0, 8, 20}, {1, 1, 1}},
        Layout{{0, 8, 20}, {1, 0, 1}}, Layout{{0, 8, 20}, {0, 1, 0}}}) {
    SCOPED_TRACE(std::to_string(layout.slices.size()) + " slices, across " +
                 std::to_string(layout.across[layout.across.size() / 2]));
    InterStreamSpec s;
    s.width = 88;  // a partial CTB column
    s.sao = true;
    s.deblocking = false;
    InterPicSpec idr = Idr();
    idr.sao_luma = idr.sao_chroma = true;
    idr.slice_starts = layout.slices;
    idr.slice_lf_across = layout.across;
    const int cols = (s.width + 15) / 16, rows = s.height / 16;
    std::vector<int> slice(cols * rows), across(cols * rows);
    for (int a = 0; a < cols * rows; ++a)
      for (size_t k = 0; k < layout.slices.size(); ++k)
        if (a >= layout.slices[k]) {
          slice[a] = layout.slices[k];
          across[a] = layout.across[k];
        }
    std::vector<SaoScript> resolved;
    for (int a = 0; a < cols * rows; ++a) {
      const int col = a % cols, row = a / cols;
      SaoScript sc = SaoKind(a % 6);
      if (col > 0 && a % 4 == 1) {
        sc = SaoScript{};
        sc.merge = 1;
      } else if (row > 0 && a % 7 == 3) {
        sc = SaoScript{};
        sc.merge = 2;
      }
      idr.sao_script.push_back(sc);
      // A merge with a CTB of another slice is not coded: the unit's own
      // (empty) parameters stand.
      if (sc.merge == 1 && slice[a - 1] == slice[a])
        resolved.push_back(resolved[a - 1]);
      else if (sc.merge == 2 && slice[a - cols] == slice[a])
        resolved.push_back(resolved[a - cols]);
      else
        resolved.push_back(sc);
    }
    s.pics = {idr};
    InterWriter writer(s);
    TempDir dir;
    const std::string path = dir.File("sao.hevc");
    WriteBytes(path, writer.Stream());
    const std::vector<uint8_t>& in = writer.written().at(0).samples;
    std::vector<uint8_t> want = in;
    const int plane = s.width * s.height;
    for (int a = 0; a < cols * rows; ++a) {
      const SaoScript& p = resolved[a];
      for (int c = 0; c < 3; ++c) {
        const int type = p.type[c > 0], cls = p.eo_class[c > 0];
        if (type == 0) continue;
        int val[5] = {0};
        for (int k = 0; k < 4; ++k)
          val[k + 1] = (type == 1 ? p.sign[c][k] : k >= 2) ? -p.abs[c][k] : p.abs[c][k];
        const int size = c ? 8 : 16, pw = c ? s.width / 2 : s.width,
                  ph = c ? s.height / 2 : s.height;
        const int off = c == 0 ? 0 : plane + (c - 1) * plane / 4;
        const int x0 = (a % cols) * size, y0 = (a / cols) * size;
        int bands[32] = {0};
        for (int k = 0; k < 4; ++k) bands[(p.band[c] + k) & 31] = k + 1;
        const int nb[4][4] = {{-1, 0, 1, 0}, {0, -1, 0, 1}, {-1, -1, 1, 1}, {1, -1, -1, 1}};
        // A neighbour in another slice is out when the slice of the later
        // of the two CTBs does not filter across.
        auto outside = [&](int x, int y) {
          if (x < 0 || y < 0 || x >= pw || y >= ph) return true;
          const int n = (y / size) * cols + x / size;
          return slice[n] != slice[a] && !across[std::max(n, a)];
        };
        for (int y = y0; y < std::min(y0 + size, ph); ++y)
          for (int x = x0; x < std::min(x0 + size, pw); ++x) {
            const int v = in[off + y * pw + x];
            int add = 0;
            if (type == 1) {
              add = val[bands[v >> 3]];
            } else {
              const int ax = x + nb[cls][0], ay = y + nb[cls][1], bx = x + nb[cls][2],
                        by = y + nb[cls][3];
              if (outside(ax, ay) || outside(bx, by)) continue;
              auto sign = [](int d) { return (d > 0) - (d < 0); };
              const int e = 2 + sign(v - in[off + ay * pw + ax]) + sign(v - in[off + by * pw + bx]);
              const int map[5] = {1, 2, 0, 3, 4};
              add = val[map[e]];
            }
            want[off + y * pw + x] = static_cast<uint8_t>(std::clamp(v + add, 0, 255));
          }
      }
    }
    ASSERT_NE(want, in);
    RunCommand("ffmpeg -nostdin -v error -y -i " + path + " -frames:v 1 -f rawvideo " + path +
               ".ff.yuv");
    // ffmpeg takes the current CTB's flag for every neighbour, where the
    // later CTB's counts: with slices that differ it is no judge.
    const bool mixed = *std::min_element(layout.across.begin(), layout.across.end()) !=
                       *std::max_element(layout.across.begin(), layout.across.end());
    if (!mixed) {
      EXPECT_TRUE(ReadBytes(path + ".ff.yuv") == want);
    }
    for (const char* env : {"", "QV_KERNELS=plain"}) {
      SCOPED_TRACE(env);
      RunCommand(std::string(env) + " " HEVCDEC_PATH " -i " + path + " -f yuv --quiet -o " + path +
                 ".yuv");
      std::vector<uint8_t> ours = ReadBytes(path + ".yuv");
      ASSERT_GE(ours.size(), want.size());
      ours.resize(want.size());
      EXPECT_TRUE(ours == want);
    }
  }
}

}  // namespace
}  // namespace qv::h265test
