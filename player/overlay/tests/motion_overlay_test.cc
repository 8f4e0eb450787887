// The motion-detection overlay: active cells of a frame's grid outlined in green, shared edges
// merged into runs, records of another reference size spread over the picture's grid, and
// hostile sizes and counts; checked against the recording render-library double.
#include <gtest/gtest.h>
#include <string.h>

#include <cmath>
#include <memory>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "sr_recorder.h"
#include "zq_private_renderer.h"

namespace {

using overlay_test::Call;
using overlay_test::Recorder;

void* const kHandle = reinterpret_cast<void*>(0x55);
int g_view = 0;

// A line in window pixels: x0, y0, x1, y1.
struct Line {
  float x0, y0, x1, y1;
};

struct Grid {
  uint32_t ref_width, ref_height, cell_width, cell_height, columns, rows;
  std::vector<std::pair<uint32_t, uint32_t>> cells;  // (row, column)
};

std::unique_ptr<_INTEL_INFO> MotionRecord(const Grid& g) {
  std::unique_ptr<_INTEL_INFO> r(new _INTEL_INFO);
  memset(r.get(), 0, sizeof(_INTEL_INFO));
  r->flags = INTEL_MOTION;
  const uint32_t header[6] = {g.ref_width,   g.ref_height, g.cell_width,
                              g.cell_height, g.columns,    g.rows};
  memcpy(r->motion.header, header, sizeof header);
  for (const auto& [row, column] : g.cells) {
    r->motion.grid[row][column / 8] |= static_cast<uint8_t>(0x80u >> (column % 8));
  }
  return r;
}

class MotionOverlay : public ::testing::Test {
 protected:
  // One frame of a `picture_width` x `picture_height` picture in a 640 x 480 window.
  std::vector<Call> Show(_INTEL_INFO* info, uint32_t picture_width = 320,
                         uint32_t picture_height = 240, int rotation = -1) {
    rec_.calls.clear();
    DATA_NODE node{};
    node.stRenderPara.nWidth = picture_width;
    node.stRenderPara.nHeight = picture_height;
    node.stRenderPara.nTimeStamp = 40;
    node.pExtra = reinterpret_cast<uint8_t*>(info);
    node.nExtraLength = sizeof(_INTEL_INFO);
    EXPECT_EQ(r_.DoDisplayCallBack(nullptr, &node, kHandle, 2, kWidth, kHeight, rotation), 0);
    return rec_.calls;
  }
  static void ExpectLines(const std::vector<Call>& calls, const std::vector<Line>& want) {
    ASSERT_EQ(calls.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const Call& c = calls[i];
      EXPECT_EQ(c.kind, Call::kLines) << i;
      EXPECT_EQ(c.handle, kHandle);
      EXPECT_EQ(c.sub_port, 2);
      EXPECT_EQ(c.width, 2) << i;
      EXPECT_FALSE(c.closed);
      EXPECT_FALSE(c.fill);
      EXPECT_EQ(c.color.fR, 0) << i;
      EXPECT_EQ(c.color.fG, 1) << i;
      EXPECT_EQ(c.color.fB, 0) << i;
      EXPECT_EQ(c.color.fA, 1) << i;
      ASSERT_EQ(c.points.size(), 2u) << i;
      // Back to window pixels: the layer divides by the window size.
      EXPECT_FLOAT_EQ(c.points[0].fX * kWidth, want[i].x0) << i;
      EXPECT_FLOAT_EQ(c.points[0].fY * kHeight, want[i].y0) << i;
      EXPECT_FLOAT_EQ(c.points[1].fX * kWidth, want[i].x1) << i;
      EXPECT_FLOAT_EQ(c.points[1].fY * kHeight, want[i].y1) << i;
    }
  }
  static constexpr int kWidth = 640, kHeight = 480;
  Recorder rec_;
  CZQ_PRIVATE_RENDERER r_{0, &g_view};
};

// Picture 320 x 240 with 32 x 24 cells in a 640 x 480 window: a cell is 64 x 48 window pixels.
// Vertical runs come first (by column boundary), then horizontal ones (by row boundary).
TEST_F(MotionOverlay, ActiveCellsAreOutlinedWithMergedRuns) {
  struct Case {
    const char* name;
    Grid grid;
    std::vector<Line> want;
  } cases[] = {
      {"one cell: its outline",
       {320, 240, 32, 24, 10, 10, {{1, 2}}},
       {{128, 48, 128, 96}, {192, 48, 192, 96}, {128, 48, 192, 48}, {128, 96, 192, 96}}},
      {"two neighbours in a row: 3 vertical, 2 horizontal spanning both",
       {320, 240, 32, 24, 10, 10, {{1, 2}, {1, 3}}},
       {{128, 48, 128, 96},
        {192, 48, 192, 96},
        {256, 48, 256, 96},
        {128, 48, 256, 48},
        {128, 96, 256, 96}}},
      {"two neighbours in a column: 2 vertical spanning both, 3 horizontal",
       {320, 240, 32, 24, 10, 10, {{1, 2}, {2, 2}}},
       {{128, 48, 128, 144},
        {192, 48, 192, 144},
        {128, 48, 192, 48},
        {128, 96, 192, 96},
        {128, 144, 192, 144}}},
      {"last column and row of a 32-column grid",
       {320, 240, 10, 24, 32, 10, {{9, 31}}},
       {{620, 432, 620, 480}, {640, 432, 640, 480}, {620, 432, 640, 432}, {620, 480, 640, 480}}},
      // Reference 160 x 120 on a 320 x 240 picture with 16 x 12 cells: source cell (1, 2)
      // covers picture rows 2-3 and columns 4-5, each 32 x 24 window pixels; the edges
      // between those four cells are drawn too.
      {"half-size reference: one cell on 2 rows and 2 columns",
       {160, 120, 16, 12, 10, 10, {{1, 2}}},
       {{128, 48, 128, 96},
        {160, 48, 160, 96},
        {192, 48, 192, 96},
        {128, 48, 192, 48},
        {128, 72, 192, 72},
        {128, 96, 192, 96}}},
      {"half-size reference: neighbours meet without overlap",
       {160, 120, 16, 12, 10, 10, {{1, 2}, {1, 3}}},
       {{128, 48, 128, 96},
        {160, 48, 160, 96},
        {192, 48, 192, 96},
        {224, 48, 224, 96},
        {256, 48, 256, 96},
        {128, 48, 256, 48},
        {128, 72, 256, 72},
        {128, 96, 256, 96}}},
      {"33 columns: nothing", {320, 240, 32, 24, 33, 10, {{1, 2}}}, {}},
      {"2001 rows: nothing", {320, 240, 32, 24, 10, 2001, {{1, 2}}}, {}},
      {"zero reference width: nothing", {0, 240, 32, 24, 10, 10, {{1, 2}}}, {}},
      {"zero reference height: nothing", {320, 0, 32, 24, 10, 10, {{1, 2}}}, {}},
      {"zero cell width: nothing", {320, 240, 0, 24, 10, 10, {{1, 2}}}, {}},
      {"zero cell height: nothing", {320, 240, 32, 0, 10, 10, {{1, 2}}}, {}},
      {"no active cell: nothing", {320, 240, 32, 24, 10, 10, {}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MotionRecord(c.grid);
    ExpectLines(Show(r.get()), c.want);
  }
}

// Every source cell of a half-size reference lands on exactly two destination rows and
// columns: the drawn lines, cut into single cell edges, are exactly the edges of the
// destination cells (2r .. 2r + 1, 2c .. 2c + 1) of a checkerboard of source cells.
TEST_F(MotionOverlay, HalfSizeReferenceDoublesEveryCell) {
  Grid g{160, 120, 16, 12, 5, 4, {}};
  for (uint32_t row = 0; row < 4; ++row) {
    for (uint32_t column = row % 2; column < 5; column += 2) g.cells.push_back({row, column});
  }
  auto r = MotionRecord(g);
  const auto calls = Show(r.get());
  // Destination cells are 32 x 24 window pixels; an edge is (vertical?, x cell, y cell).
  std::set<std::tuple<bool, int, int>> want, got;
  for (const auto& [row, column] : g.cells) {
    for (uint32_t dr = 2 * row; dr < 2 * row + 2; ++dr) {
      for (uint32_t dc = 2 * column; dc < 2 * column + 2; ++dc) {
        const int y = static_cast<int>(dr), x = static_cast<int>(dc);
        want.insert({true, x, y}), want.insert({true, x + 1, y});
        want.insert({false, x, y}), want.insert({false, x, y + 1});
      }
    }
  }
  for (const Call& c : calls) {
    ASSERT_EQ(c.points.size(), 2u);
    const float x0 = c.points[0].fX * kWidth / 32, y0 = c.points[0].fY * kHeight / 24;
    const float x1 = c.points[1].fX * kWidth / 32, y1 = c.points[1].fY * kHeight / 24;
    ASSERT_TRUE(x0 == x1 || y0 == y1);
    if (x0 == x1) {
      for (int y = static_cast<int>(y0); y < static_cast<int>(y1); ++y) {
        EXPECT_TRUE(got.insert({true, static_cast<int>(x0), y}).second) << "edge drawn twice";
      }
    } else {
      for (int x = static_cast<int>(x0); x < static_cast<int>(x1); ++x) {
        EXPECT_TRUE(got.insert({false, x, static_cast<int>(y0)}).second) << "edge drawn twice";
      }
    }
  }
  EXPECT_EQ(got, want);
}

TEST_F(MotionOverlay, RotationTurnsBothEnds) {
  auto r = MotionRecord({320, 240, 32, 24, 10, 10, {{1, 2}}});
  // Code 2 turns the picture half round: (x, y) -> (W - x, H - y).
  ExpectLines(
      Show(r.get(), 320, 240, 2),
      {{512, 432, 512, 384}, {448, 432, 448, 384}, {512, 432, 448, 432}, {512, 384, 448, 384}});
}

TEST_F(MotionOverlay, DrawnOnlyWithItsKindTheIvsFlagAndAView) {
  auto r = MotionRecord({320, 240, 32, 24, 10, 10, {{1, 2}}});
  EXPECT_EQ(Show(r.get()).size(), 4u);
  r_.RenderPrivateData(PRIV_KIND_MOTION, 0);
  EXPECT_TRUE(Show(r.get()).empty());
  r_.RenderPrivateData(PRIV_KIND_MOTION, 1);
  r_.DisableIVS();
  EXPECT_TRUE(Show(r.get()).empty());
  r_.EnableIVS();
  r->flags = 0;
  EXPECT_TRUE(Show(r.get()).empty());
  r->flags = INTEL_MOTION;
  r_.SetOwnerView(nullptr);
  EXPECT_TRUE(Show(r.get()).empty());
  r_.SetOwnerView(&g_view);
  EXPECT_EQ(Show(r.get()).size(), 4u);
  // A picture of no size draws nothing.
  EXPECT_TRUE(Show(r.get(), 0, 240).empty());
}

// The grid buffer follows the cell size as well as the picture size: a finer grid on the
// same picture gets flag arrays of its own size.
TEST_F(MotionOverlay, ANewCellSizeOnTheSamePictureRemakesTheGrid) {
  auto coarse = MotionRecord({320, 240, 32, 24, 10, 10, {{1, 2}}});
  EXPECT_EQ(Show(coarse.get()).size(), 4u);
  auto fine = MotionRecord({320, 240, 10, 10, 32, 24, {{23, 31}}});
  // Cells 20 x 20 window pixels.
  ExpectLines(
      Show(fine.get()),
      {{620, 460, 620, 480}, {640, 460, 640, 480}, {620, 460, 640, 460}, {620, 480, 640, 480}});
  EXPECT_EQ(Show(coarse.get()).size(), 4u);
}

// Records come from other participants' streams: sizes and counts that do not fit the picture
// are drawn within the grid or not at all (run under the address and undefined-behaviour
// sanitizers).
TEST_F(MotionOverlay, HostileSizesStayWithinTheGrid) {
  struct Case {
    const char* name;
    Grid grid;
    uint32_t picture_width, picture_height;
    size_t at_most;
  } cases[] = {
      // The record names the picture size but claims 32 columns and 2000 rows of a grid that
      // is only 2 x 2 cells: only those 4 cells may be drawn.
      {"more cells than the picture holds",
       {64, 48, 32, 24, 32, 2000, {{0, 0}, {1, 1}, {0, 31}, {1999, 0}, {1999, 31}}},
       64,
       48,
       8},
      {"one-pixel cells on a huge picture",
       {100000, 100000, 1, 1, 32, 2000, {{0, 0}, {1999, 31}}},
       100000,
       100000,
       8},
      {"tiny reference spread over a huge picture",
       {1, 1, 1, 1, 32, 2000, {{0, 0}, {1999, 31}, {5, 7}}},
       65535,
       65535,
       257 + 2001},
      {"huge reference on a small picture",
       {0xFFFFFFFF, 0xFFFFFFFF, 1, 1, 32, 2000, {{1999, 31}}},
       320,
       240,
       4},
      {"cells larger than the picture",
       {320, 240, 0xFFFFFFFF, 0xFFFFFFFF, 1, 1, {{0, 0}}},
       320,
       240,
       4},
      {"32 columns, 2000 rows all active",
       {320, 240, 10, 1, 32, 2000, {}},
       320,
       240,
       2 * 33 + 2 * 241},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.grid.cells.empty()) {
      for (uint32_t row = 0; row < c.grid.rows; ++row) {
        for (uint32_t column = 0; column < c.grid.columns; ++column) {
          c.grid.cells.push_back({row, column});
        }
      }
    }
    auto r = MotionRecord(c.grid);
    const auto calls = Show(r.get(), c.picture_width, c.picture_height);
    EXPECT_LE(calls.size(), c.at_most);
    for (const Call& call : calls) {
      ASSERT_EQ(call.points.size(), 2u);
      for (const tagSRPointF& p : call.points) {
        EXPECT_TRUE(std::isfinite(p.fX) && std::isfinite(p.fY) && p.fX >= 0 && p.fY >= 0)
            << p.fX << "," << p.fY;
      }
    }
  }
}

}  // namespace
