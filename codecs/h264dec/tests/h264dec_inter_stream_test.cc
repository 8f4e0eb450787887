// Hostile P slices through the whole decoder: weight tables outside their
// ranges, reference indices at or past num_ref_idx_active, lists longer
// than the references held, vectors far outside the picture. Each gets its
// code and nothing is read outside the reference planes (ASan). Also the
// prediction drivers facing list entries without planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "deblock.h"
#include "h264_stream_builder.h"
#include "h264_test_util.h"
#include "h264d_types.h"
#include "inter.h"

namespace qv::h264test {
namespace {

constexpr int32_t kStream = static_cast<int32_t>(0x80000004);
constexpr int32_t kDamaged = static_cast<int32_t>(0x80000005);

struct PSlice {
  int frame_num = 1;
  int num_ref_idx = 1;  // overridden in the header when not 1
  bool weight_table = false;
  uint32_t luma_denom = 0, chroma_denom = 0;
  int32_t luma_weight = 1, luma_offset = 0;  // entry 0; the others take defaults
  int32_t chroma_weight = 1, chroma_offset = 0;
  int ref_idx = -1;  // >= 0: the first macroblock is P_L0_16x16 with it
  int32_t mvd_x = 0, mvd_y = 0;
};

// A P picture (CAVLC, POC type 2) after the I_PCM IDR of PcmIdr(): P_Skip
// macroblocks, or one P_L0_16x16 first.
std::vector<uint8_t> BuildPSlice(const PSlice& f) {
  BitWriter w;
  w.Ue(0);  // first_mb_in_slice
  w.Ue(5);  // P, all slices P
  w.Ue(0);  // pps_id
  w.Put(static_cast<uint32_t>(f.frame_num), 4);
  w.Put(f.num_ref_idx != 1 ? 1 : 0, 1);
  if (f.num_ref_idx != 1) w.Ue(static_cast<uint32_t>(f.num_ref_idx - 1));
  w.Put(0, 1);  // no list modification
  if (f.weight_table) {
    w.Ue(f.luma_denom);
    w.Ue(f.chroma_denom);
    for (int i = 0; i < f.num_ref_idx; ++i) {
      w.Put(i == 0 ? 1 : 0, 1);
      if (i == 0) {
        w.Se(f.luma_weight);
        w.Se(f.luma_offset);
      }
      w.Put(i == 0 ? 1 : 0, 1);
      for (int c = 0; c < 2 && i == 0; ++c) {
        w.Se(f.chroma_weight);
        w.Se(f.chroma_offset);
      }
    }
  }
  w.Put(0, 1);  // adaptive_ref_pic_marking_mode_flag
  w.Se(0);      // slice_qp_delta
  w.Ue(1);      // no deblocking
  if (f.ref_idx < 0) {
    w.Ue(16);
  } else {
    w.Ue(0);
    w.Ue(0);  // P_L0_16x16
    if (f.num_ref_idx == 2) {
      w.Put(f.ref_idx == 0 ? 1 : 0, 1);
    } else if (f.num_ref_idx > 2) {
      w.Ue(static_cast<uint32_t>(f.ref_idx));
    }
    w.Se(f.mvd_x);
    w.Se(f.mvd_y);
    w.Ue(0);  // coded_block_pattern 0
    w.Ue(15);
  }
  w.Trailing();
  return Nal(2, 1, w.bytes);
}

std::vector<uint8_t> PcmIdr(bool weighted_pred, int max_refs) {
  SpsFields sps;
  sps.max_num_ref_frames = max_refs;
  std::vector<uint8_t> au = BuildSps(sps);
  PpsFields pps;
  pps.weighted_pred = weighted_pred;
  Append(&au, BuildPps(pps));
  SliceFields idr;
  idr.sample = 77;
  Append(&au, BuildPcmSlice(idr));
  return au;
}

// Decodes the IDR, refs - 1 P_Skip pictures and the P picture; returns the
// last picture's result and its samples.
Picture DecodePAfterIdr(PSlice p, int refs = 1) {
  TestDecoder dec(64, 64, refs, true);
  EXPECT_EQ(dec.Decode(PcmIdr(p.weight_table, refs)), 1);
  EXPECT_EQ(dec.pictures().back().result, 1);
  for (int i = 1; i < refs; ++i) {
    PSlice skip;
    skip.frame_num = i;
    skip.weight_table = p.weight_table;
    EXPECT_EQ(dec.Decode(BuildPSlice(skip)), 1);
    EXPECT_EQ(dec.pictures().back().result, 1);
  }
  p.frame_num = refs;
  EXPECT_EQ(dec.Decode(BuildPSlice(p)), 1);
  return dec.pictures().empty() ? Picture() : dec.pictures().back();
}

bool AllSamples(const std::vector<uint8_t>& yuv, uint8_t v) {
  return !yuv.empty() && std::all_of(yuv.begin(), yuv.end(), [v](uint8_t s) { return s == v; });
}

TEST(H264DecInterStream, WeightTablesOutsideTheirRangesFailTheHeader) {
  struct Case {
    const char* what;
    uint32_t luma_denom, chroma_denom;
    int32_t luma_weight, luma_offset, chroma_weight, chroma_offset;
    int32_t result;
  };
  const Case cases[] = {
      {"limits", 7, 7, -128, 127, 127, -128, 1},
      {"luma denominator 8", 8, 0, 1, 0, 1, 0, kStream},
      {"chroma denominator 8", 0, 8, 1, 0, 1, 0, kStream},
      {"luma denominator 32", 32, 0, 1, 0, 1, 0, kStream},
      {"luma weight 128", 7, 7, 128, 0, 128, 0, kStream},
      {"luma weight -129", 7, 7, -129, 0, 128, 0, kStream},
      {"luma offset 128", 0, 0, 1, 128, 1, 0, kStream},
      {"chroma weight -129", 0, 0, 1, 0, -129, 0, kStream},
      {"chroma offset 128", 0, 0, 1, 0, 1, 128, kStream},
  };
  for (const Case& c : cases) {
    PSlice p;
    p.weight_table = true;
    p.luma_denom = c.luma_denom;
    p.chroma_denom = c.chroma_denom;
    p.luma_weight = c.luma_weight;
    p.luma_offset = c.luma_offset;
    p.chroma_weight = c.chroma_weight;
    p.chroma_offset = c.chroma_offset;
    EXPECT_EQ(DecodePAfterIdr(p).result, c.result) << c.what;
  }
}

// Weighted P_Skip of a flat 77 reference: luma (77 * w + 2^(d-1)) >> d + o.
TEST(H264DecInterStream, WeightedSkipOfAFlatReference) {
  PSlice p;
  p.weight_table = true;
  p.luma_denom = 7;
  p.luma_weight = 127;  // 77 * 127 = 9779; (9779 + 64) >> 7 = 76; + 5 = 81
  p.luma_offset = 5;
  p.chroma_denom = 0;
  p.chroma_weight = 2;
  p.chroma_offset = 127;  // 154 + 127 clipped to 255
  const Picture pic = DecodePAfterIdr(p);
  ASSERT_EQ(pic.result, 1);
  ASSERT_EQ(pic.yuv.size(), 64u * 64 * 3 / 2);
  EXPECT_TRUE(AllSamples({pic.yuv.begin(), pic.yuv.begin() + 4096}, 81));
  EXPECT_TRUE(AllSamples({pic.yuv.begin() + 4096, pic.yuv.end()}, 255));
}

TEST(H264DecInterStream, ReferenceIndicesAtOrPastTheActiveCount) {
  struct Case {
    const char* what;
    int num_ref_idx;
    int ref_idx;
    bool weighted;
    int32_t result;
  };
  // Three reference frames.
  const Case cases[] = {
      {"index 2 of 3", 3, 2, false, 1},
      {"index 1 of 2, weighted", 2, 1, true, 1},
      {"index 3 of 3", 3, 3, false, kDamaged},
      {"index 3 of 3, weighted", 3, 3, true, kDamaged},
      {"index 64 of 3", 3, 64, false, kDamaged},
      {"index 65 of 3 (read as -1)", 3, 65, false, kDamaged},
      // A list longer than the references held is refused as a whole.
      {"4 active of 3 held", 4, 0, false, kStream},
      {"16 active of 3 held, weighted", 16, 0, true, kStream},
      {"17 active", 17, 0, false, kStream},
  };
  for (const Case& c : cases) {
    PSlice p;
    p.num_ref_idx = c.num_ref_idx;
    p.ref_idx = c.ref_idx;
    p.weight_table = c.weighted;
    EXPECT_EQ(DecodePAfterIdr(p, 3).result, c.result) << c.what;
  }
}

// The prediction drivers, weighted or not, refuse a list entry without
// planes in either list (the list builder lets none through; this guards
// the drivers themselves).
TEST(H264DecInterStream, DriversRefuseEntriesWithoutPlanesInEitherList) {
  H264D_PICTURE pic{};
  pic.structure = 3;
  H264D_IMG_CTX img{};
  img.width_px = 64;
  img.height_px = 64;
  img.cur_pic = &pic;
  auto inter = std::make_unique<H264D_INTER_CTX>();
  std::vector<uint8_t> y(64 * 64), c(32 * 32);
  uint8_t* const dst[3] = {y.data(), c.data(), c.data()};
  const ptrdiff_t strides[2] = {64, 32};
  for (int weighting = 0; weighting < 2; ++weighting) {
    for (int list = 0; list < 2; ++list) {
      for (uint16_t shape : {1, 2, 3, 4, 5}) {
        auto slice = std::make_unique<H264D_SLICE_CTX>();
        slice->weighting = weighting;
        auto mb = std::make_unique<H264D_MB_CTX>();
        mb->img = &img;
        mb->slice = slice.get();
        mb->inter = inter.get();
        mb->types[0] = shape;
        std::memset(mb->ref_cache, -1, sizeof(mb->ref_cache));
        for (int i = 0; i < 40; ++i) mb->ref_cache[list][i] = 0;
        EXPECT_EQ(H264D_INTER_Process(mb.get(), dst, strides), kDamaged)
            << "weighting " << weighting << " list " << list << " shape " << shape;
      }
    }
  }
}

// Any vector, however far outside the 64x64 picture (and past the 16-bit
// range of a vector component), predicts from clamped edge samples.
TEST(H264DecInterStream, FarVectorsReadOnlyEdgeSamples) {
  const int32_t vectors[][2] = {
      {0, 0},          {-8192, 0},         {0, 8191},           {4095, -4096}, {-70001, 3},
      {32767, -32768}, {1 << 20, 1 << 21}, {-(1 << 24), 12345}, {257, -259}};
  for (const auto& v : vectors) {
    PSlice p;
    p.ref_idx = 0;
    p.mvd_x = v[0];
    p.mvd_y = v[1];
    const Picture pic = DecodePAfterIdr(p);
    EXPECT_EQ(pic.result, 1) << v[0] << "," << v[1];
    EXPECT_TRUE(AllSamples(pic.yuv, 77)) << v[0] << "," << v[1];
  }
}

// A macroblock row shared by three slices: the first with offsets that
// switch the filter off in effect, the second with the largest offsets, the
// third with the filter disabled. Each macroblock's edges (its left edge
// included) follow its own slice.
TEST(H264DecDeblockRow, EachMacroblockFollowsItsOwnSlice) {
  constexpr int kW = 48;
  std::vector<uint8_t> y(kW * 16), cb(24 * 8, 128), cr(24 * 8, 128);
  for (int r = 0; r < 16; ++r)
    for (int x = 0; x < kW; ++x) y[r * kW + x] = static_cast<uint8_t>((x / 4) % 2 ? 104 : 100);
  const std::vector<uint8_t> before = y;
  H264D_LPF_MB row[3] = {};
  for (H264D_LPF_MB& m : row) std::memset(m.bs, 2, sizeof(m.bs));
  row[0].enabled = 1;
  row[0].offset_a = row[0].offset_b = -12;
  row[1].enabled = 1;
  row[1].offset_a = row[1].offset_b = 12;
  row[2].enabled = 0;
  uint8_t qp[6] = {26, 26, 26, 26, 26, 26};
  H264D_IMG_CTX img{};
  img.qp_row = img.qpc_cb_row = img.qpc_cr_row = qp;
  H264D_LPF_CTX ctx{};
  ctx.row = row;
  ctx.width_mb = 3;
  H264D_LPF_InstallPlain(&ctx.k);
  uint8_t* const planes[3] = {y.data(), cb.data(), cr.data()};
  const ptrdiff_t strides[2] = {kW, 24};
  H264D_LPF_Process(&ctx, &img, planes, strides, 0);
  auto column_changed = [&](int x) {
    for (int r = 0; r < 16; ++r)
      if (y[r * kW + x] != before[r * kW + x]) return true;
    return false;
  };
  // QP 26 - 12 gives alpha 0: the first macroblock's own edges stay.
  for (int x = 0; x < 13; ++x) EXPECT_FALSE(column_changed(x)) << x;
  // The second macroblock's left edge and inner edges are filtered.
  for (int x : {15, 16, 19, 20, 23, 24, 27, 28}) EXPECT_TRUE(column_changed(x)) << x;
  // The third's left edge and inner edges are not.
  for (int x = 31; x < kW; ++x) EXPECT_FALSE(column_changed(x)) << x;
}

}  // namespace
}  // namespace qv::h264test
