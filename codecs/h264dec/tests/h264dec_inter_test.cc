// Inter prediction and deblocking: vector prediction rules, direct
// prediction, the interpolation and weighting kernels against the
// standard's formulas (both kernel sets), boundary strengths and the edge
// filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "core.h"
#include "deblock.h"
#include "h264d_types.h"
#include "inter.h"
#include "inter_internal.h"

namespace qv::h264test {
namespace {

constexpr int kTop = kCache0 - 8;

// Motion caches of one list with every entry unavailable.
struct Caches {
  int32_t mv[40] = {};
  int8_t ref[40];
  Caches() { std::memset(ref, -2, sizeof(ref)); }
  void Set(int x, int y, int r, int mx, int my) {
    ref[kCache0 + 8 * y + x] = static_cast<int8_t>(r);
    mv[kCache0 + 8 * y + x] = PackMv(mx, my);
  }
};

struct Mv {
  int x, y;
};
Mv Get(int32_t v) { return {MvX(v), MvY(v)}; }
bool operator==(Mv a, Mv b) { return a.x == b.x && a.y == b.y; }
void PrintTo(Mv v, std::ostream* os) { *os << "(" << v.x << ", " << v.y << ")"; }

TEST(H264DecMvPrediction, NeighbourRules) {
  struct Case {
    const char* what;
    // A (-1, 0), B (0, -1), C (4, -1), D (-1, -1): reference, vector
    int ra, rb, rc, rd;
    Mv a, b, c, d;
    int ref;
    Mv want;
  };
  const Case cases[] = {
      // Slice started mid-row: B and C (and D) unavailable, A with another
      // reference: A's vector anyway.
      {"only A", 1, -2, -2, -2, {5, 6}, {}, {}, {}, 0, {5, 6}},
      {"one match", 0, 1, 1, -2, {1, 1}, {9, 9}, {7, 7}, {}, 0, {1, 1}},
      {"one match in C", 2, 1, 0, -2, {1, 1}, {9, 9}, {7, -7}, {}, 0, {7, -7}},
      {"median", 0, 0, 0, -2, {1, 9}, {5, -3}, {3, 4}, {}, 0, {3, 4}},
      {"median of others", 1, 2, 3, -2, {-4, 0}, {8, 2}, {1, 1}, {}, 0, {1, 1}},
      // C not available: D stands in.
      {"D for C", 0, 1, -2, 0, {1, 1}, {9, 9}, {}, {-6, 2}, 0, {1, 2}},
      {"intra neighbours count as zero vectors", -1, -1, 0, -2, {}, {}, {4, 4}, {}, 0, {4, 4}},
  };
  for (const Case& c : cases) {
    Caches k;
    k.Set(-1, 0, c.ra, c.a.x, c.a.y);
    k.Set(0, -1, c.rb, c.b.x, c.b.y);
    k.Set(4, -1, c.rc, c.c.x, c.c.y);
    k.Set(-1, -1, c.rd, c.d.x, c.d.y);
    EXPECT_EQ(Get(H264D_INTER_PredMv(k.mv, k.ref, kCache0, 4, c.ref)), c.want) << c.what;
  }
}

TEST(H264DecMvPrediction, DirectionalRulesOf16x8And8x16) {
  Caches k;
  k.Set(-1, 0, 0, 1, 1);   // A of the upper half
  k.Set(-1, 2, 1, 2, 2);   // A of the lower half
  k.Set(0, -1, 1, 3, 3);   // B
  k.Set(4, -1, 0, 4, 4);   // C
  k.Set(-1, -1, 1, 5, 5);  // D
  // 16x8: the upper half takes B when its reference matches, the lower A.
  EXPECT_EQ(Get(H264D_INTER_PredPartition(k.mv, k.ref, kCache0, 4, 1, 2, 0)), (Mv{3, 3}));
  EXPECT_EQ(Get(H264D_INTER_PredPartition(k.mv, k.ref, kCache0 + 16, 4, 1, 2, 1)), (Mv{2, 2}));
  // Without a match the median rules apply: A and C hold reference 0, so
  // the median of (1, 1), (3, 3), (4, 4).
  EXPECT_EQ(Get(H264D_INTER_PredPartition(k.mv, k.ref, kCache0, 4, 0, 2, 0)), (Mv{3, 3}));
  // 8x16: left half takes A, right half C (C is (4, -1) for width 2 at x 2).
  EXPECT_EQ(Get(H264D_INTER_PredPartition(k.mv, k.ref, kCache0, 2, 0, 3, 0)), (Mv{1, 1}));
  EXPECT_EQ(Get(H264D_INTER_PredPartition(k.mv, k.ref, kCache0 + 2, 2, 0, 3, 1)), (Mv{4, 4}));
  // Right half with C unavailable: D of that partition, (1, -1).
  k.Set(4, -1, -2, 0, 0);
  k.Set(1, -1, 0, 7, 7);
  EXPECT_EQ(Get(H264D_INTER_PredPartition(k.mv, k.ref, kCache0 + 2, 2, 0, 3, 1)), (Mv{7, 7}));
}

TEST(H264DecMvPrediction, InnerBlockAboveRightIsNotAvailable) {
  // Block (1, 1) of a P_8x8 macroblock with 4x4 sub-blocks: its above-right
  // (2, 0) is marked -2 until 8x8 block 1 is parsed, so D = (0, 0) is used.
  Caches k;
  k.Set(0, 1, 0, 1, 1);   // A = (0, 1)
  k.Set(1, 0, 0, 3, 3);   // B = (1, 0)
  k.Set(2, 0, -2, 0, 0);  // C marker
  k.Set(0, 0, 0, 8, 8);   // D
  EXPECT_EQ(Get(H264D_INTER_PredMv(k.mv, k.ref, kCache0 + 9, 1, 0)), (Mv{3, 3}));
}

TEST(H264DecMvPrediction, PSkip) {
  struct Case {
    const char* what;
    bool left, top;
    int ra, rb, rc;
    Mv a, b, c;
    Mv want;
  };
  const Case cases[] = {
      {"left not available", false, true, -2, 0, 0, {}, {3, 3}, {3, 3}, {0, 0}},
      {"top not available", true, false, 0, -2, -2, {3, 3}, {}, {}, {0, 0}},
      {"left zero with ref 0", true, true, 0, 0, 0, {0, 0}, {3, 3}, {5, 5}, {0, 0}},
      {"top zero with ref 0", true, true, 0, 0, 0, {2, 2}, {0, 0}, {5, 5}, {0, 0}},
      // Intra left (ref -1, vector 0), upper with ref 0: median of (0, B, C).
      {"intra left", true, true, -1, 0, 0, {0, 0}, {4, -8}, {6, 2}, {4, 0}},
      {"one ref 0", true, true, 1, 1, 0, {9, 9}, {9, 9}, {-3, 5}, {-3, 5}},
  };
  for (const Case& c : cases) {
    Caches k;
    k.Set(-1, 0, c.ra, c.a.x, c.a.y);
    k.Set(0, -1, c.rb, c.b.x, c.b.y);
    k.Set(4, -1, c.rc, c.c.x, c.c.y);
    EXPECT_EQ(Get(H264D_INTER_PSkipMv(k.mv, k.ref, c.left, c.top)), c.want) << c.what;
  }
}

// --------------------------------------------------------------------------
// Direct prediction.

TEST(H264DecDirect, TemporalScaling) {
  // tb 2, td 4: tx 4096, DistScaleFactor 128.
  EXPECT_EQ(H264D_INTER_DistScale(2, 0, 4), 128);
  int32_t mv0, mv1;
  H264D_INTER_TemporalMv(128, false, PackMv(8, -4), &mv0, &mv1);
  EXPECT_EQ(Get(mv0), (Mv{4, -2}));
  EXPECT_EQ(Get(mv1), (Mv{-4, 2}));
  // td 0 (both references at one POC), and a long-term reference: the
  // co-located vector itself and a zero list-1 vector.
  EXPECT_EQ(H264D_INTER_DistScale(5, 3, 3), 9999);
  for (const auto& [scale, lt] : {std::pair{9999, false}, std::pair{128, true}}) {
    H264D_INTER_TemporalMv(scale, lt, PackMv(8, -4), &mv0, &mv1);
    EXPECT_EQ(Get(mv0), (Mv{8, -4}));
    EXPECT_EQ(Get(mv1), (Mv{0, 0}));
  }
  // tb is clipped to 127 (POC distance 300), td to -128.
  EXPECT_EQ(H264D_INTER_DistScale(300, 0, 200), H264D_INTER_DistScale(127, 0, 127));
  EXPECT_EQ(H264D_INTER_DistScale(10, 0, -300), H264D_INTER_DistScale(10, 0, -128));
}

// A B macroblock at (1, 1) of a 4x4-macroblock picture whose RefPicList1[0]
// holds one co-located macroblock.
struct DirectRig {
  H264D_SLICE_CTX slice{};
  H264D_IMG_CTX img{};
  std::unique_ptr<H264D_INTER_CTX> inter = std::make_unique<H264D_INTER_CTX>();
  H264D_MB_CTX mb{};
  H264D_PICTURE col{};
  uint16_t types[16] = {};
  int32_t mv[2][256] = {};
  int8_t ref[2][64];
  DirectRig() {
    std::memset(ref, -1, sizeof(ref));
    col.mb_types = types;
    col.own_mv[0] = mv[0];
    col.own_mv[1] = mv[1];
    col.col_step = 16;
    col.ref[0] = ref[0];
    col.ref[1] = ref[1];
    slice.ref_list[1][0].pic = &col;
    slice.ref_list[1][0].structure = 3;
    slice.num_ref_idx_active[0] = slice.num_ref_idx_active[1] = 2;
    slice.direct_spatial_mv_pred_flag = 1;
    slice.sps.direct_8x8_inference_flag = 1;
    img.width_mb = 4;
    mb.slice = &slice;
    mb.img = &img;
    mb.inter = inter.get();
    mb.mb_x = mb.mb_y = 1;
    mb.mb_addr = 5;
    mb.types[0] = kBSkipType;
    for (int l = 0; l < 2; ++l) std::memset(mb.ref_cache[l], -2, 40);
  }
  // Co-located macroblock 5: a P_L0_16x16 with this reference and vector.
  void Col16x16(int r, int mx, int my) {
    types[5] = 0x1001;
    std::memset(ref[0] + 20, r, 4);
    for (int i = 0; i < 16; ++i) mv[0][80 + i] = PackMv(mx, my);
  }
  // Direct prediction; a whole-macroblock result (partition 1) is read from
  // its record, the others from the caches.
  int32_t Predict() { return H264D_INTER_PredictDirect16x16(&mb, &whole); }
  bool Whole() const { return (mb.types[0] & MBT_PART) == 1; }
  Mv Vec(int l, int blk = 0) {
    return Get(Whole() ? whole.mv[l] : mb.mv_cache[l][kCache0 + 8 * (blk >> 2) + (blk & 3)]);
  }
  int Ref(int l, int blk = 0) {
    return Whole() ? whole.ref[l] : mb.ref_cache[l][kCache0 + 8 * (blk >> 2) + (blk & 3)];
  }
  H264D_MB_MOTION whole{};
};

TEST(H264DecDirect, SpatialWithoutNeighboursUsesReferenceZero) {
  DirectRig r;
  r.Col16x16(0, 1, -1);
  ASSERT_EQ(r.Predict(), 1);
  EXPECT_EQ(r.Ref(0), 0);
  EXPECT_EQ(r.Ref(1), 0);
  EXPECT_EQ(r.Vec(0), (Mv{0, 0}));
  EXPECT_EQ(r.Vec(1), (Mv{0, 0}));
}

TEST(H264DecDirect, SpatialMinimumReferenceAndColocatedZero) {
  for (bool still : {true, false}) {
    DirectRig r;
    // List 0: A reference 1, B reference 0; list 1: no neighbour uses it.
    r.mb.ref_cache[0][kCache0 - 1] = 1;
    r.mb.mv_cache[0][kCache0 - 1] = PackMv(6, 6);
    r.mb.ref_cache[0][kTop] = 0;
    r.mb.mv_cache[0][kTop] = PackMv(10, -2);
    r.mb.ref_cache[0][kTop + 4] = -1;
    r.mb.ref_cache[1][kCache0 - 1] = -1;
    r.mb.ref_cache[1][kTop] = -1;
    r.mb.ref_cache[1][kTop + 4] = -1;
    // A co-located block with reference 0 and vector (1, -1) counts as
    // still and zeroes the list with reference 0; (2, 0) does not.
    r.Col16x16(0, still ? 1 : 2, still ? -1 : 0);
    ASSERT_EQ(r.Predict(), 1);
    EXPECT_EQ(r.Ref(0), 0);
    EXPECT_EQ(r.Ref(1), -1);
    EXPECT_EQ(r.Vec(0), still ? (Mv{0, 0}) : (Mv{10, -2}));
    EXPECT_EQ(r.Vec(1), (Mv{0, 0}));
    EXPECT_EQ(r.mb.types[0] & MBT_PART, 1);
  }
}

// With every neighbour on the chosen reference each list takes the median of
// A, B and C per component (signed 16 bits), D standing in for an
// unavailable C; an intra co-located macroblock zeroes nothing.
TEST(H264DecDirect, SpatialVectorsAreComponentMediansInBothLists) {
  DirectRig r;
  struct Neighbour {
    int pos;
    int ref[2];
    Mv mv[2];
  };
  const Neighbour n[] = {
      {kCache0 - 1, {0, 1}, {{4, -8}, {-300, 32767}}},  // A
      {kTop, {0, 1}, {{-2, 6}, {200, -32768}}},         // B
      {kTop + 4, {-2, -2}, {{50, 50}, {50, 50}}},       // C: not available
      {kTop - 1, {0, 1}, {{10, 1}, {-100, 7}}},         // D
  };
  for (const Neighbour& q : n) {
    for (int l = 0; l < 2; ++l) {
      r.mb.ref_cache[l][q.pos] = static_cast<int8_t>(q.ref[l]);
      r.mb.mv_cache[l][q.pos] = PackMv(q.mv[l].x, q.mv[l].y);
    }
  }
  ASSERT_EQ(r.Predict(), 1);
  EXPECT_EQ(r.mb.types[0] & MBT_PART, 1);
  EXPECT_EQ(r.Ref(0), 0);
  EXPECT_EQ(r.Ref(1), 1);
  EXPECT_EQ(r.Vec(0), (Mv{4, 1}));
  EXPECT_EQ(r.Vec(1), (Mv{-100, 7}));
}

// The co-located still test only zeroes a list whose reference is 0: with
// other references a partitioned co-located macroblock leaves one motion
// for the whole macroblock; with reference 0 each 8x8 block follows its own
// co-located corner block.
TEST(H264DecDirect, SpatialPartitionFollowsTheColocatedBlocksOnlyWhereTheyCount) {
  for (int ref_a : {0, 1}) {
    DirectRig r;
    r.mb.ref_cache[0][kCache0 - 1] = static_cast<int8_t>(ref_a);
    r.mb.mv_cache[0][kCache0 - 1] = PackMv(10, -2);
    r.mb.ref_cache[0][kTop] = r.mb.ref_cache[0][kTop + 4] = -1;
    for (int p : {kCache0 - 1, kTop, kTop + 4}) r.mb.ref_cache[1][p] = -1;
    // Co-located P_8x8, reference 0 everywhere; corner blocks 0 and 12
    // still, 3 and 15 moving.
    r.types[5] = 0x1004;
    std::memset(r.ref[0] + 20, 0, 4);
    r.mv[0][80 + 0] = PackMv(1, 0);
    r.mv[0][80 + 3] = PackMv(5, 0);
    r.mv[0][80 + 12] = PackMv(0, -1);
    r.mv[0][80 + 15] = PackMv(8, 8);
    ASSERT_EQ(r.Predict(), 1);
    EXPECT_EQ(r.mb.types[0] & MBT_PART, ref_a == 0 ? 4 : 1) << ref_a;
    // 4x4 blocks 0, 2, 8, 10: one in each 8x8 block.
    const int blocks[4] = {0, 2, 8, 10};
    const bool still[4] = {true, false, true, false};
    for (int q = 0; q < 4; ++q) {
      const bool zero = ref_a == 0 && still[q];
      EXPECT_EQ(r.Ref(0, blocks[q]), ref_a) << q;
      EXPECT_EQ(r.Ref(1, blocks[q]), -1) << q;
      EXPECT_EQ(r.Vec(0, blocks[q]), zero ? (Mv{0, 0}) : (Mv{10, -2})) << ref_a << " " << q;
      EXPECT_EQ(r.Vec(1, blocks[q]), (Mv{0, 0})) << q;
    }
  }
}

// Temporal direct maps refIdxCol through the list the co-located block
// used, and a reference B picture records its list 1 too: with a b-pyramid,
// RefPicList1[0] of a B picture is often the reference B picture between.
TEST(H264DecDirect, ColocatedReferenceIsFoundThroughItsOwnList) {
  uint8_t planes[4][1];  // identities of four pictures: I0, B2, P4, P8
  const uint8_t* const i0 = planes[0];
  const uint8_t* const b2 = planes[1];
  const uint8_t* const p4 = planes[2];
  const uint8_t* const p8 = planes[3];
  auto entry = [](H264D_PICTURE* pic, const uint8_t* id) {
    H264D_REF_ENTRY e{};
    e.pic = pic;
    e.identity = id;
    e.structure = 3;
    return e;
  };
  auto pic_b2 = std::make_unique<H264D_PICTURE>();
  auto pic_b1 = std::make_unique<H264D_PICTURE>();
  pic_b2->structure = pic_b1->structure = 3;
  H264D_IMG_CTX img{};
  auto inter = std::make_unique<H264D_INTER_CTX>();
  // B2 (a reference B picture): list 0 {I0}, list 1 {P4, P8}.
  auto s = std::make_unique<H264D_SLICE_CTX>();
  s->slice_type = kSliceB;
  s->structure = 3;
  s->list_count = 2;
  s->direct_spatial_mv_pred_flag = 1;
  s->num_ref_idx_active[0] = 1;
  s->num_ref_idx_active[1] = 2;
  s->ref_list[0][0] = entry(nullptr, i0);
  s->ref_list[1][0] = entry(nullptr, p4);
  s->ref_list[1][1] = entry(nullptr, p8);
  img.cur_pic = pic_b2.get();
  H264D_INTER_InitL0Map(&img, s.get(), inter.get());
  // B1, temporal direct: list 0 {I0, P8, P4}, list 1 {B2, ...}.
  s = std::make_unique<H264D_SLICE_CTX>();
  s->slice_type = kSliceB;
  s->structure = 3;
  s->list_count = 2;
  s->direct_spatial_mv_pred_flag = 0;
  s->num_ref_idx_active[0] = 3;
  s->num_ref_idx_active[1] = 1;
  s->ref_list[0][0] = entry(nullptr, i0);
  s->ref_list[0][1] = entry(nullptr, p8);
  s->ref_list[0][2] = entry(nullptr, p4);
  s->ref_list[1][0] = entry(pic_b2.get(), b2);
  img.cur_pic = pic_b1.get();
  H264D_INTER_InitL0Map(&img, s.get(), inter.get());
  EXPECT_EQ(inter->l0_map[0][0], 0);  // B2's list 0 entry 0: I0
  EXPECT_EQ(inter->l0_map[1][0], 2);  // B2's list 1 entry 0: P4
  EXPECT_EQ(inter->l0_map[1][1], 1);  // B2's list 1 entry 1: P8
}

TEST(H264DecDirect, ColocatedSubBlocksSetThePartition) {
  for (int inference : {0, 1}) {
    DirectRig r;
    r.slice.sps.direct_8x8_inference_flag = inference;
    r.slice.direct_spatial_mv_pred_flag = 0;
    // Co-located P_8x8 with a 4x8 sub-block: vectors differ per 4x4 block.
    r.types[5] = 0x3005;
    std::memset(r.ref[0] + 20, 0, 4);
    for (int i = 0; i < 16; ++i) r.mv[0][80 + i] = PackMv(4 * i, 0);
    r.inter->l0_map[0][0] = 0;
    r.inter->dist_scale[0] = 128;
    ASSERT_EQ(r.Predict(), 1);
    EXPECT_EQ(r.mb.types[0] & MBT_PART, inference ? 4 : 5);
    // Each 4x4 block takes its own co-located vector (halved: tb/td 1/2),
    // or with inference the corner block of its 8x8 block: 0 for 8x8 block
    // 0, 3 for 8x8 block 1.
    EXPECT_EQ(r.Vec(0, 1), (Mv{inference ? 0 : 2, 0}));
    EXPECT_EQ(r.Vec(0, 5), (Mv{inference ? 0 : 10, 0}));
    EXPECT_EQ(r.Vec(0, 2), (Mv{inference ? 6 : 4, 0}));
    EXPECT_EQ(r.Vec(1, 2), (Mv{inference ? -6 : -4, 0}));
  }
}

// --------------------------------------------------------------------------
// Interpolation against the standard's formulas on a clamped picture.

struct Picture {
  int w, h;
  std::vector<uint8_t> px;
  int At(int x, int y) const {
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    return px[y * w + x];
  }
};

int Clip(int v) { return std::clamp(v, 0, 255); }
int Tap(int e, int f, int g, int h, int i, int j) {
  return e - 5 * f + 20 * g + 20 * h - 5 * i + j;
}

// Luma sample at quarter position (4 xi + xf, 4 yi + yf), Table 8-12.
int RefLuma(const Picture& p, int xi, int yi, int xf, int yf) {
  auto G = [&](int dx, int dy) { return p.At(xi + dx, yi + dy); };
  auto b1 = [&](int dy) {
    return Tap(G(-2, dy), G(-1, dy), G(0, dy), G(1, dy), G(2, dy), G(3, dy));
  };
  auto h1 = [&](int dx) {
    return Tap(G(dx, -2), G(dx, -1), G(dx, 0), G(dx, 1), G(dx, 2), G(dx, 3));
  };
  const int b = Clip((b1(0) + 16) >> 5), h = Clip((h1(0) + 16) >> 5);
  const int s = Clip((b1(1) + 16) >> 5), m = Clip((h1(1) + 16) >> 5);
  const int j1 = Tap(b1(-2), b1(-1), b1(0), b1(1), b1(2), b1(3));
  const int j = Clip((j1 + 512) >> 10);
  auto avg = [](int u, int v) { return (u + v + 1) >> 1; };
  switch (4 * yf + xf) {
    case 0:
      return G(0, 0);
    case 1:
      return avg(G(0, 0), b);
    case 2:
      return b;
    case 3:
      return avg(G(1, 0), b);
    case 4:
      return avg(G(0, 0), h);
    case 5:
      return avg(b, h);
    case 6:
      return avg(b, j);
    case 7:
      return avg(b, m);
    case 8:
      return h;
    case 9:
      return avg(h, j);
    case 10:
      return j;
    case 11:
      return avg(j, m);
    case 12:
      return avg(G(0, 1), h);
    case 13:
      return avg(h, s);
    case 14:
      return avg(j, s);
    default:
      return avg(m, s);
  }
}

int RefChroma(const Picture& p, int xi, int yi, int xf, int yf) {
  return ((8 - xf) * (8 - yf) * p.At(xi, yi) + xf * (8 - yf) * p.At(xi + 1, yi) +
          (8 - xf) * yf * p.At(xi, yi + 1) + xf * yf * p.At(xi + 1, yi + 1) + 32) >>
         6;
}

std::vector<H264D_INTER_KERNELS> KernelSets() {
  std::vector<H264D_INTER_KERNELS> sets(1);
  H264D_INTER_InstallPlain(&sets[0]);
  if (H264D_CPU_GetCPUFeature() & kCpuSse41) {
    H264D_INTER_KERNELS v;
    H264D_INTER_InstallPlain(&v);
    H264D_INTER_InstallSse41(&v);
    sets.push_back(v);
    if (H264D_CPU_GetCPUFeature() & kCpuAvx2) {
      H264D_INTER_InstallAvx2(&v);
      sets.push_back(v);
    }
  }
  return sets;
}

constexpr int kSizes[5][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {4, 4}};

// A luma block of the picture (planes[0]) at (x, y) with its vector, into
// 16-wide rows.
H264D_MC_BLOCK LumaBlock(const Picture& pic, uint8_t* const* planes, int x, int y, int mvx,
                         int mvy, uint8_t* out) {
  H264D_MC_BLOCK b{};
  b.ref = planes;
  b.dst[0] = out;
  b.src_stride[0] = pic.w;
  b.dst_stride[0] = 16;
  b.plane_w = pic.w;
  b.plane_h = pic.h;
  b.x = x;
  b.y = y;
  b.mvx = mvx;
  b.mvy = mvy;
  return b;
}

TEST(H264DecInterpolation, EveryPositionSizeAndEdgeMatchesTheFormulas) {
  std::mt19937 rng(5);
  Picture pic{64, 48, std::vector<uint8_t>(64 * 48)};
  for (auto& v : pic.px) v = static_cast<uint8_t>(rng());
  auto ctx = std::make_unique<H264D_INTER_CTX>();
  // Block positions inside, at each border and vectors far outside.
  const int positions[][4] = {{16, 16, 0, 0},   {0, 0, 0, 0},     {48, 32, 0, 0},
                              {16, 16, -80, 0}, {16, 16, 0, -70}, {16, 16, 90, 60},
                              {40, 24, 11, -9}, {0, 32, -3, 2}};
  for (const H264D_INTER_KERNELS& k : KernelSets()) {
    ctx->k = k;
    for (int size = 0; size < 5; ++size) {
      const int W = kSizes[size][0], H = kSizes[size][1];
      for (const auto& p : positions) {
        for (int frac = 0; frac < 16; ++frac) {
          const int mvx = 4 * p[2] + (frac & 3), mvy = 4 * p[3] + (frac >> 2);
          std::vector<uint8_t> out(16 * 16, 0), avg(16 * 16, 77);
          uint8_t* const planes[3] = {pic.px.data(), nullptr, nullptr};
          H264D_MC_BLOCK b = LumaBlock(pic, planes, p[0], p[1], mvx, mvy, out.data());
          k.luma_put[size](ctx.get(), &b);
          b.dst[0] = avg.data();
          k.luma_avg[size](ctx.get(), &b);
          for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
              const int want =
                  RefLuma(pic, p[0] + x + (mvx >> 2), p[1] + y + (mvy >> 2), mvx & 3, mvy & 3);
              ASSERT_EQ(out[y * 16 + x], want)
                  << W << "x" << H << " pos " << frac << " at " << p[0] << "," << p[1];
              ASSERT_EQ(avg[y * 16 + x], (77 + want + 1) >> 1);
            }
          }
        }
      }
    }
  }
}

TEST(H264DecInterpolation, ChromaEveryEighthAndEdge) {
  std::mt19937 rng(6);
  Picture cb{32, 24, std::vector<uint8_t>(32 * 24)}, cr = cb;
  for (auto& v : cb.px) v = static_cast<uint8_t>(rng());
  for (auto& v : cr.px) v = static_cast<uint8_t>(rng());
  auto ctx = std::make_unique<H264D_INTER_CTX>();
  constexpr int kChroma[5][2] = {{8, 8}, {8, 4}, {4, 8}, {4, 4}, {2, 2}};
  const int positions[][4] = {{8, 8, 0, 0}, {0, 0, -2, -1}, {24, 16, 1, 1}, {8, 8, -40, 35}};
  for (const H264D_INTER_KERNELS& k : KernelSets()) {
    ctx->k = k;
    for (int size = 0; size < 5; ++size) {
      const int W = kChroma[size][0], H = kChroma[size][1];
      for (const auto& p : positions) {
        for (int frac = 0; frac < 64; ++frac) {
          const int mvx = 8 * p[2] + (frac & 7), mvy = 8 * p[3] + (frac >> 3);
          for (int32_t edge : {0, 1}) {
            std::vector<uint8_t> ob(8 * 8, 0), orr(8 * 8, 0);
            std::vector<uint8_t> ab(8 * 8, 77), ar(8 * 8, 200);
            uint8_t* const planes[3] = {nullptr, cb.px.data(), cr.px.data()};
            H264D_MC_BLOCK b{};
            b.ref = planes;
            b.dst[1] = ob.data();
            b.dst[2] = orr.data();
            b.src_stride[1] = cb.w;
            b.dst_stride[1] = 8;
            // Luma terms: twice the chroma plane and position.
            b.plane_w = 2 * cb.w;
            b.plane_h = 2 * cb.h;
            b.x = 2 * p[0];
            b.y = 2 * p[1];
            b.mvx = mvx;
            b.chroma_mvy = mvy;
            b.edge = edge;
            k.chroma_put[size](ctx.get(), &b);
            b.dst[1] = ab.data();
            b.dst[2] = ar.data();
            k.chroma_avg[size](ctx.get(), &b);
            for (int y = 0; y < H; ++y) {
              for (int x = 0; x < W; ++x) {
                const int xi = p[0] + x + (mvx >> 3), yi = p[1] + y + (mvy >> 3);
                const int want_b = RefChroma(cb, xi, yi, mvx & 7, mvy & 7);
                const int want_r = RefChroma(cr, xi, yi, mvx & 7, mvy & 7);
                ASSERT_EQ(ob[y * 8 + x], want_b);
                ASSERT_EQ(orr[y * 8 + x], want_r);
                ASSERT_EQ(ab[y * 8 + x], (77 + want_b + 1) >> 1);
                ASSERT_EQ(ar[y * 8 + x], (200 + want_r + 1) >> 1);
              }
            }
          }
        }
      }
    }
  }
}

TEST(H264DecInterpolation, FlatAreasAndRounding) {
  auto ctx = std::make_unique<H264D_INTER_CTX>();
  for (const H264D_INTER_KERNELS& k : KernelSets()) {
    ctx->k = k;
    for (int v : {0, 255}) {
      Picture pic{64, 64, std::vector<uint8_t>(64 * 64, static_cast<uint8_t>(v))};
      std::vector<uint8_t> out(256, 1);
      uint8_t* const planes[3] = {pic.px.data(), nullptr, nullptr};
      H264D_MC_BLOCK b = LumaBlock(pic, planes, 16, 16, 2, 2, out.data());
      k.luma_put[kMc16x16](ctx.get(), &b);
      EXPECT_EQ(out[0], v);  // j of a flat area keeps its value
      EXPECT_EQ(out[255], v);
    }
    // avg rounding: 10 with 11 gives 11, 10 with 12 gives 11.
    for (int p : {11, 12}) {
      Picture pic{64, 64, std::vector<uint8_t>(64 * 64, static_cast<uint8_t>(p))};
      std::vector<uint8_t> out(256, 10);
      uint8_t* const planes[3] = {pic.px.data(), nullptr, nullptr};
      H264D_MC_BLOCK b = LumaBlock(pic, planes, 16, 16, 0, 0, out.data());
      k.luma_avg[kMc16x16](ctx.get(), &b);
      EXPECT_EQ(out[17], 11);
    }
  }
}

// --------------------------------------------------------------------------
// Weighted prediction.

TEST(H264DecWeights, ImplicitWeightsAndTheirLimits) {
  struct Case {
    int cur, poc0, poc1;
    bool long_term;
    int w0, w1;
  };
  // DistScaleFactor 513 (w1 = 128 kept), 516 (out: 32/32), -256 (kept),
  // -257 (out), equal POCs, long-term.
  const Case cases[] = {{-122, 0, -61, false, -64, 128}, {-127, 0, -63, false, 32, 32},
                        {127, 0, -127, false, 128, -64}, {122, 0, -121, false, 32, 32},
                        {4, 2, 2, false, 32, 32},        {1, 0, 2, true, 32, 32},
                        {1, 0, 2, false, 32, 32},        {1, 0, 4, false, 48, 16}};
  for (const Case& c : cases) {
    int32_t w0, w1;
    H264D_INTER_ImplicitWeights(c.cur, c.poc0, c.poc1, c.long_term, &w0, &w1);
    EXPECT_EQ(w0, c.w0) << c.cur << " " << c.poc1;
    EXPECT_EQ(w1, c.w1) << c.cur << " " << c.poc1;
  }
}

TEST(H264DecWeights, KernelFormulas) {
  for (const H264D_INTER_KERNELS& k : KernelSets()) {
    // log_wd 0, weight 2, offset -10: Clip1(2p - 10), no rounding term.
    std::vector<uint8_t> b(16 * 16);
    for (int i = 0; i < 256; ++i) b[i] = static_cast<uint8_t>(i);
    k.luma_weight[kMc16x16](16, 2, 0, -10, b.data());
    for (int i = 0; i < 256; ++i) ASSERT_EQ(b[i], Clip(2 * i - 10)) << i;
    // log_wd 5, weight 32, offset 0 leaves the prediction unchanged.
    for (int i = 0; i < 256; ++i) b[i] = static_cast<uint8_t>(i);
    k.luma_weight[kMc16x16](16, 32, 5, 0, b.data());
    for (int i = 0; i < 256; ++i) ASSERT_EQ(b[i], i);
    // Bi-prediction with shift 6: ((p0 w0 + p1 w1 + 32) >> 6) + o.
    std::vector<uint8_t> p0(256), p1(256);
    for (int i = 0; i < 256; ++i) {
      p0[i] = static_cast<uint8_t>(i);
      p1[i] = static_cast<uint8_t>(255 - i);
    }
    k.luma_biweight[kMc16x16](16, -64, 128, 6, -2, p0.data(), p1.data());
    for (int i = 0; i < 256; ++i)
      ASSERT_EQ(p1[i], Clip(((i * -64 + (255 - i) * 128 + 32) >> 6) - 2)) << i;
  }
}

TEST(H264DecWeights, VectorKernelsEqualThePlainOnes) {
  const auto sets = KernelSets();
  if (sets.size() < 2) GTEST_SKIP() << "no SSE4.1";
  std::mt19937 rng(9);
  constexpr int kChroma[5][2] = {{8, 8}, {8, 4}, {4, 8}, {4, 4}, {2, 2}};
  for (int iter = 0; iter < 400; ++iter) {
    const int size = iter % 5;
    const int32_t w0 = static_cast<int>(rng() % 256) - 128,
                  w1 = static_cast<int>(rng() % 256) - 128;
    const int32_t o0 = static_cast<int>(rng() % 256) - 128,
                  o1 = static_cast<int>(rng() % 256) - 128;
    const int32_t log_wd = static_cast<int>(rng() % 8);
    std::vector<uint8_t> base(32 * 16), p0(16 * 16), c0(8 * 8), c1(8 * 8);
    for (auto& v : base) v = static_cast<uint8_t>(rng());
    for (auto& v : p0) v = static_cast<uint8_t>(rng());
    for (auto& v : c0) v = static_cast<uint8_t>(rng());
    for (auto& v : c1) v = static_cast<uint8_t>(rng());
    std::vector<std::vector<uint8_t>> out;
    for (const auto& k : sets) {
      std::vector<uint8_t> a = base;
      k.luma_weight[size](32, w0, log_wd, o0, a.data());
      k.luma_biweight[size](32, w0, w1, log_wd + 1, o1, p0.data(), a.data() + 16);
      const int32_t w[2] = {w0, w1}, o[2] = {o0, o1}, wb[2] = {w1, w0};
      k.chroma_weight[size](32, w, log_wd, o, a.data() + 8 * 32, a.data() + 8 * 32 + 8);
      k.chroma_biweight[size](32, w, wb, log_wd + 1, o, c0.data(), c1.data(),
                              a.data() + 8 * 32 + 16, a.data() + 8 * 32 + 24);
      out.push_back(a);
    }
    for (size_t i = 1; i < out.size(); ++i)
      ASSERT_EQ(out[0], out[i]) << "iteration " << iter << " size " << kChroma[size][0] << " set " << i;
  }
}

// Bi-prediction weights at the edges of the vector kernels' 16-bit path
// (sums of extreme samples one step inside and outside it, weights of
// 128 that are no signed byte), against the plain kernels.
TEST(H264DecWeights, BiWeightsAtTheSixteenBitBoundEqualThePlainOnes) {
  const auto sets = KernelSets();
  if (sets.size() < 2) GTEST_SKIP() << "no SSE4.1";
  struct Case {
    int32_t w0, w1, shift;
  };
  // 255 (127 + 0) + 128 = 32513 fits; 255 (127 + 1) + 128 = 32768 does not;
  // -128 -128 reaches -65280; 128 with -64 is implicit's widest pair.
  constexpr Case kCases[] = {{127, 0, 8},    {127, 1, 8},   {1, 127, 8},   {-128, -128, 1},
                             {-128, 127, 8}, {128, -64, 6}, {-64, 128, 6}, {32, 32, 6},
                             {64, 64, 7},    {127, 127, 1}, {-1, -1, 1},   {0, 0, 1}};
  for (const Case& c : kCases) {
    for (int fill = 0; fill < 4; ++fill) {
      std::vector<uint8_t> p0(16 * 16), base(16 * 16);
      for (int i = 0; i < 256; ++i) {
        p0[i] = fill & 1 ? 255 : static_cast<uint8_t>(i);
        base[i] = fill & 2 ? 255 : static_cast<uint8_t>(255 - i);
      }
      std::vector<std::vector<uint8_t>> out;
      for (const auto& k : sets) {
        std::vector<uint8_t> a = base;
        k.luma_biweight[kMc16x16](16, c.w0, c.w1, c.shift, -7, p0.data(), a.data());
        out.push_back(a);
      }
      for (size_t i = 1; i < out.size(); ++i)
        ASSERT_EQ(out[0], out[i]) << c.w0 << " " << c.w1 << " " << c.shift << " fill " << fill
                                  << " set " << i;
    }
  }
}

// --------------------------------------------------------------------------
// Boundary strengths.

uint8_t* Align(uint8_t* p) {
  return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + 63) & ~uintptr_t{63});
}

// The deblocking kernel sets: plain, and SSE4.1 where the processor has it.
std::vector<H264D_LPF_KERNELS> FilterSets() {
  std::vector<H264D_LPF_KERNELS> sets(1);
  H264D_LPF_InstallPlain(&sets[0]);
  if (H264D_CPU_GetCPUFeature() & kCpuSse41) {
    H264D_LPF_KERNELS v;
    H264D_LPF_InstallSse41(&v);
    sets.push_back(v);
  }
  return sets;
}

struct BsRig {
  H264D_SLICE_CTX slice{};
  H264D_MB_CTX mb{};
  std::vector<uint8_t> status, work;
  H264D_LPF_CTX* lpf = nullptr;
  explicit BsRig(const H264D_LPF_KERNELS* k = nullptr) {
    uint64_t s, w;
    H264D_LPF_GetMemSize(8, &s, &w);
    status.resize(s + 128);
    work.resize(w + 128);
    MemCarver cs(Align(status.data()), s), cw(Align(work.data()), w);
    H264D_LPF_Layout(&cs, &cw, 8, &lpf);
    if (k != nullptr) {
      lpf->k = *k;
    } else {
      H264D_LPF_InstallPlain(&lpf->k);
    }
    slice.list_count = 1;
    mb.slice = &slice;
    mb.mb_x = mb.mb_y = 2;
    mb.types[0] = 0x1001;
    mb.type_left_raw = mb.type_top_raw = 0x1001;
    // Every block uses picture A with vector 0; no coefficients.
    for (int l = 0; l < 2; ++l) {
      for (int i = 0; i < 40; ++i) {
        mb.ref_cache[l][i] = l == 0 ? 0 : -1;
        mb.refpic_cache[l][i] = l == 0 ? 0xA : 0;
        mb.mv_cache[l][i] = 0;
      }
    }
  }
  const uint8_t* Inter() {
    H264D_LPF_CalcBsInter(lpf, &mb);
    return lpf->row[mb.mb_x].bs;
  }
  void SetQ(int l, int x, int y, uint64_t id, int mx, int my) {
    mb.refpic_cache[l][kCache0 + 8 * y + x] = id;
    mb.mv_cache[l][kCache0 + 8 * y + x] = PackMv(mx, my);
  }
};

std::vector<int> Bytes(const uint8_t* b, int from, int n) {
  return std::vector<int>(b + from, b + from + n);
}

TEST(H264DecStrength, IntraMacroblocks) {
  for (int field : {0, 1}) {
    for (bool t8 : {false, true}) {
      BsRig r;
      r.mb.field = field;
      r.mb.types[0] = t8 ? (MBT_INxN | MBT_T8x8) : MBT_INxN;
      H264D_LPF_CalcBsIntra(r.lpf, &r.mb);
      const uint8_t* bs = r.lpf->row[2].bs;
      EXPECT_EQ(Bytes(bs, 0, 4), std::vector<int>(4, 4));
      EXPECT_EQ(Bytes(bs, 4, 4), std::vector<int>(4, t8 ? 0 : 3));
      EXPECT_EQ(Bytes(bs, 8, 4), std::vector<int>(4, 3));
      EXPECT_EQ(Bytes(bs, 16, 4), std::vector<int>(4, field ? 3 : 4));
      EXPECT_EQ(Bytes(bs, 28, 4), std::vector<int>(4, t8 ? 0 : 3));
    }
  }
}

TEST(H264DecStrength, InterEdges) {
  for (const H264D_LPF_KERNELS& k : FilterSets()) {
    {
      BsRig r(&k);  // same reference and vectors, no coefficients: all zero
      EXPECT_EQ(Bytes(r.Inter(), 0, 32), std::vector<int>(32, 0));
    }
    {
      BsRig r(&k);  // intra neighbours: 4 left, 4 top (3 in a field picture)
      r.mb.type_left_raw = MBT_I16x16;
      r.mb.type_top_raw = MBT_I16x16;
      const uint8_t* bs = r.Inter();
      EXPECT_EQ(Bytes(bs, 0, 4), std::vector<int>(4, 4));
      EXPECT_EQ(Bytes(bs, 16, 4), std::vector<int>(4, 4));
      r.mb.field = 1;
      EXPECT_EQ(Bytes(r.Inter(), 16, 4), std::vector<int>(4, 3));
    }
    {
      // Horizontal difference 4 gives 1, 3 gives 0 (left edge, row 0 and 1).
      BsRig r(&k);
      r.SetQ(0, -1, 0, 0xA, 1, 0);
      r.SetQ(0, 0, 0, 0xA, 5, 0);
      r.SetQ(0, -1, 1, 0xA, 1, 0);
      r.SetQ(0, 0, 1, 0xA, 4, 0);
      const uint8_t* bs = r.Inter();
      EXPECT_EQ(bs[0], 1);
      EXPECT_EQ(bs[1], 0);
    }
    {
      // Vertical difference 2: 1 in a field picture, 0 in a frame.
      for (int field : {0, 1}) {
        BsRig r(&k);
        r.mb.field = field;
        r.SetQ(0, 0, -1, 0xA, 0, 0);
        r.SetQ(0, 0, 0, 0xA, 0, 2);
        EXPECT_EQ(r.Inter()[16], field ? 1 : 0);
      }
    }
    {
      // Another reference picture: 1; coefficients on either side: 2.
      BsRig r(&k);
      r.SetQ(0, -1, 2, 0xB, 0, 0);
      r.mb.nnz_cache[kNnz0 - 1 + 8 * 3] = 1;
      const uint8_t* bs = r.Inter();
      EXPECT_EQ(Bytes(bs, 0, 4), (std::vector<int>{0, 0, 1, 2}));
    }
    {
      // Coefficients in block (1, 2) only: 2 on the four inner segments
      // around it, 0 elsewhere.
      BsRig r(&k);
      r.mb.cbp = 4;
      r.mb.nnz_cache[kNnz0 + 8 * 2 + 1] = 3;
      std::vector<int> want(32, 0);
      want[4 + 2] = want[8 + 2] = want[16 + 8 + 1] = want[16 + 12 + 1] = 2;
      EXPECT_EQ(Bytes(r.Inter(), 0, 32), want);
    }
    {
      // An 8x8-transform left neighbour with coded-block bit 1 set raises
      // bytes 0-1 to 2 even with zero stored counts.
      BsRig r(&k);
      r.mb.type_left_raw = 0x1001 | MBT_T8x8;
      r.mb.cbp_left = 0x2;
      EXPECT_EQ(Bytes(r.Inter(), 0, 4), (std::vector<int>{2, 2, 0, 0}));
    }
    {
      // An 8x8-transform top neighbour: bit 2 covers the left half of the
      // edge, bit 3 the right half.
      for (const auto& [cbp_top, want] :
           {std::pair{0x4, std::vector<int>{2, 2, 0, 0}}, {0x8, std::vector<int>{0, 0, 2, 2}}}) {
        BsRig r(&k);
        r.mb.type_top_raw = 0x1001 | MBT_T8x8;
        r.mb.cbp_top = static_cast<uint16_t>(cbp_top);
        EXPECT_EQ(Bytes(r.Inter(), 16, 4), want) << cbp_top;
      }
    }
    {
      // An 8x8-transform macroblock with only its top-right block coded:
      // 2 on the segments of that block's edges, 0 on the 4x4 edges.
      BsRig r(&k);
      r.mb.types[0] = 0x1001 | MBT_T8x8;
      r.mb.cbp = 0x2;
      std::vector<int> want(32, 0);
      want[8] = want[9] = 2;            // vertical edge 2, rows 0-7
      want[16 + 2] = want[16 + 3] = 2;  // top edge, columns 8-15
      want[24 + 2] = want[24 + 3] = 2;  // horizontal edge 2, columns 8-15
      EXPECT_EQ(Bytes(r.Inter(), 0, 32), want);
      r.mb.cbp = 0x4;  // bottom-left: the left edge's lower half
      want.assign(32, 0);
      want[2] = want[3] = 2;
      want[10] = want[11] = 2;
      want[24] = want[25] = 2;
      EXPECT_EQ(Bytes(r.Inter(), 0, 32), want);
    }
    {
      // disable_deblocking_filter_idc 2: no strength across a slice edge.
      BsRig r(&k);
      r.slice.disable_deblocking_filter_idc = 2;
      r.slice.not_first_slice = 1;
      r.mb.slice_num = 1;
      r.mb.slice_num_left = 0;
      r.mb.slice_num_top = 1;
      r.mb.type_left_raw = r.mb.type_top_raw = MBT_I16x16;
      const uint8_t* bs = r.Inter();
      EXPECT_EQ(Bytes(bs, 0, 4), std::vector<int>(4, 0));
      EXPECT_EQ(Bytes(bs, 16, 4), std::vector<int>(4, 4));
    }
  }
}

TEST(H264DecStrength, BiPredictedPairs) {
  {
    // p: list 0 A, list 1 B; q: list 0 B, list 1 A, crossed vectors equal.
    BsRig r;
    r.slice.list_count = 2;
    r.SetQ(0, -1, 0, 0xA, 4, 0);
    r.SetQ(1, -1, 0, 0xB, 8, 0);
    r.SetQ(0, 0, 0, 0xB, 8, 0);
    r.SetQ(1, 0, 0, 0xA, 4, 0);
    EXPECT_EQ(H264D_LPF_MotionDiffers(&r.mb, kCache0 - 1, kCache0, 2, 3), 0);
    r.SetQ(1, 0, 0, 0xA, 9, 0);
    EXPECT_EQ(H264D_LPF_MotionDiffers(&r.mb, kCache0 - 1, kCache0, 2, 3), 1);
  }
  {
    // Both blocks use A twice: 1 only when neither pairing matches.
    BsRig r;
    r.slice.list_count = 2;
    r.SetQ(0, -1, 0, 0xA, 0, 0);
    r.SetQ(1, -1, 0, 0xA, 20, 0);
    r.SetQ(0, 0, 0, 0xA, 20, 0);
    r.SetQ(1, 0, 0, 0xA, 0, 0);
    EXPECT_EQ(H264D_LPF_MotionDiffers(&r.mb, kCache0 - 1, kCache0, 2, 3), 0);
    r.SetQ(1, 0, 0, 0xA, 40, 0);
    EXPECT_EQ(H264D_LPF_MotionDiffers(&r.mb, kCache0 - 1, kCache0, 2, 3), 1);
  }
  {
    // Two list-1-only blocks of one picture with equal vectors: 0.
    BsRig r;
    r.slice.list_count = 2;
    for (int x : {-1, 0}) {
      r.SetQ(0, x, 0, 0, 0, 0);
      r.SetQ(1, x, 0, 0xC, 6, 6);
    }
    EXPECT_EQ(H264D_LPF_MotionDiffers(&r.mb, kCache0 - 1, kCache0, 2, 3), 0);
  }
}

// The vector motion test against the plain one over random caches: few
// pictures (straight, crossed and doubled pairs), vectors around both
// thresholds and at the 16-bit ends, every edge selection.
TEST(H264DecStrength, VectorMotionTestEqualsThePlainOne) {
  const auto sets = FilterSets();
  if (sets.size() < 2) GTEST_SKIP() << "no SSE4.1";
  std::mt19937 rng(11);
  constexpr int kComponents[] = {-32768, -32767, -6, -4, -3, -1, 0, 1, 3, 4, 5, 32766, 32767};
  auto component = [&] {
    return kComponents[rng() % (sizeof(kComponents) / sizeof(kComponents[0]))];
  };
  for (int iter = 0; iter < 20000; ++iter) {
    BsRig r;
    const int mode = static_cast<int>(rng() % 3);
    for (int l = 0; l < 2; ++l) {
      for (int i = 0; i < 40; ++i) {
        r.mb.refpic_cache[l][i] = rng() % 3;
        // Uniform areas, small steps or anything.
        const int32_t mv = mode == 0 ? PackMv(4, -2)
                           : mode == 1 ? PackMv(static_cast<int>(rng() % 9) - 4,
                                                static_cast<int>(rng() % 9) - 4)
                                       : PackMv(component(), component());
        r.mb.mv_cache[l][i] = mv;
      }
    }
    const int lists = 1 + static_cast<int>(rng() % 2);
    const int limit_y = rng() % 2 ? 1 : 3;
    const uint32_t edges = rng() & 0xFF;
    uint8_t want[32], got[32];
    std::memset(got, 0x55, sizeof(got));
    sets[0].bs_motion(&r.mb, lists, limit_y, edges, want);
    sets[1].bs_motion(&r.mb, lists, limit_y, edges, got);
    ASSERT_EQ(Bytes(got, 0, 32), Bytes(want, 0, 32))
        << "iteration " << iter << " lists " << lists << " edges " << edges;
  }
}

// --------------------------------------------------------------------------
// Edge filters.

TEST(H264DecEdgeFilter, LowIndexLeavesTheEdgeAndBsZeroSegmentsAreSkipped) {
  for (const auto& k : FilterSets()) {
    std::vector<uint8_t> px(32 * 32);
    for (int i = 0; i < 32 * 32; ++i) px[i] = static_cast<uint8_t>((i % 32) < 16 ? 60 : 70);
    const std::vector<uint8_t> orig = px;
    const uint8_t bs2[4] = {2, 2, 2, 2};
    // qPav + offset below 16: alpha 0, nothing changes.
    k.filter_ver_luma(bs2, 32, 15 + 12, 15 + 12, px.data() + 16);
    EXPECT_EQ(px, orig);
    const uint8_t mixed[4] = {2, 0, 2, 2};
    k.filter_ver_luma(mixed, 32, 40 + 12, 40 + 12, px.data() + 16);
    for (int y = 4; y < 8; ++y) EXPECT_EQ(px[y * 32 + 15], 60) << y;
    EXPECT_NE(px[0 * 32 + 15], 60);
  }
}

TEST(H264DecEdgeFilter, StrongFilterReach) {
  // Columns 12..19 across a vertical edge at 16: p3..p0 then q0..q3.
  constexpr uint8_t kRow[8] = {90, 92, 94, 96, 100, 102, 104, 106};
  for (const auto& k : FilterSets()) {
    std::vector<uint8_t> px(32 * 32, 0);
    for (int y = 0; y < 32; ++y) std::memcpy(&px[y * 32 + 12], kRow, 8);
    std::vector<uint8_t> luma = px, chroma = px;
    const uint8_t bs4[4] = {4, 4, 4, 4};
    k.filter_ver_luma(bs4, 32, 40 + 12, 40 + 12, luma.data() + 16);
    k.filter_ver_chroma(bs4, 32, 40 + 12, 40 + 12, chroma.data() + 16);
    // Luma: p2' = (2 p3 + 3 p2 + p1 + p0 + q0 + 4) >> 3 = 93, q2' = 103;
    // p3 and q3 stay. Chroma changes p0 only (q0' = 100 by the formula).
    EXPECT_EQ(luma[12], 90);
    EXPECT_EQ(luma[13], 93);
    EXPECT_EQ(luma[18], 103);
    EXPECT_EQ(luma[19], 106);
    EXPECT_EQ(chroma[14], 94);
    EXPECT_EQ(chroma[15], 97);
    EXPECT_EQ(chroma[16], 100);
    EXPECT_EQ(chroma[17], 102);
  }
}

TEST(H264DecEdgeFilter, VectorFiltersEqualThePlainOnes) {
  const auto sets = FilterSets();
  if (sets.size() < 2) GTEST_SKIP() << "no SSE4.1";
  std::mt19937 rng(3);
  for (int iter = 0; iter < 3000; ++iter) {
    std::vector<uint8_t> px(24 * 24);
    // Smooth areas with small steps, so the filters act.
    const int base = static_cast<int>(rng() % 200), spread = 1 + static_cast<int>(rng() % 24);
    for (auto& v : px) v = static_cast<uint8_t>(base + static_cast<int>(rng() % spread));
    uint8_t bs[4];
    const bool strong = rng() % 4 == 0;
    for (auto& b : bs) b = static_cast<uint8_t>(strong ? 4 : rng() % 4);
    const int ia = static_cast<int>(rng() % 76), ib = static_cast<int>(rng() % 76);
    std::vector<std::vector<uint8_t>> out;
    for (const auto& k : sets) {
      std::vector<uint8_t> a = px;
      switch (iter % 4) {
        case 0:
          k.filter_ver_luma(bs, 24, ia, ib, a.data() + 4 * 24 + 8);
          break;
        case 1:
          k.filter_hor_luma(bs, 24, ia, ib, a.data() + 8 * 24 + 4);
          break;
        case 2:
          k.filter_ver_chroma(bs, 24, ia, ib, a.data() + 4 * 24 + 8);
          break;
        default:
          k.filter_hor_chroma(bs, 24, ia, ib, a.data() + 8 * 24 + 4);
          break;
      }
      out.push_back(a);
    }
    ASSERT_EQ(out[0], out[1]) << "iteration " << iter;
  }
}

}  // namespace
}  // namespace qv::h264test
