// Lines, blocks, images and the mosaic of a sub-port: argument checks, the geometry they
// build, and pixels read back where a value can be worked out by hand.
#include <GLES2/gl2.h>
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "gl_fixture.h"
#include "gles_sub_render.h"
#include "rgb565.h"
#include "sr_api.h"

namespace {

// Drives one sub-renderer on a 64x48 view and checks what its overlay calls return, how many
// triangles they build and which pixels come out. Every Overlays test starts with a fresh renderer
// that has been initialised and then given its window size, over an opaque black view; it draws,
// then reads the triangle count, the allocation count or single pixels. The mosaic test goes
// through the handle API instead, because it needs sub-ports and a displayed frame, and the RGB565
// conversion works on plain memory with no view at all.
class Overlays : public GlTest {
 protected:
  void SetUp() override {
    GlTest::SetUp();
    ASSERT_NE(View(kW, kH), nullptr);
    ASSERT_EQ(r_.Init(SR_PF_RGBA, 0), SR_OK);
    ASSERT_EQ(r_.SetWndResolution(kW, kH), SR_OK);
    // Opaque black makes the later arithmetic simple: red blended over it with coverage alpha
    // reads back as 255 * alpha in the first channel.
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  // The pixel at (x, y) counted from the top-left.
  std::vector<uint8_t> Pixel(int x, int y) {
    std::vector<uint8_t> p(4);
    // GL counts rows from the bottom, so row 0 from the top is GL row 47 in a view 48 high.
    glReadPixels(x, kH - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
    return p;
  }
  static constexpr int kW = 64, kH = 48;
  CGLESSubRender r_;
  tagSRColorF red_{1, 0, 0, 1};
};

// A zigzag from x = 0.1 towards 0.9, with y switching between 0.7 and 0.3. Neighbours therefore
// never coincide, and each pair gives a real segment; the triangle counts below depend on that.
std::vector<tagSRPointF> Points(int n) {
  std::vector<tagSRPointF> p(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    p[i] = {0.1f + 0.8f * static_cast<float>(i) / static_cast<float>(n), (i % 2) ? 0.3f : 0.7f};
  }
  return p;
}

TEST_F(Overlays, LinePointCountsAndSegments) {
  // Each segment costs two triangles. An open line of n points has n - 1 segments, so 1023 points,
  // the largest count accepted, give 2044 triangles. Closing adds one segment from last to first,
  // except with two points, where it would only retrace the single segment: the count stays at 2.
  struct Case {
    int count;
    bool closed;
    int result, triangles;
  } cases[] = {
      {1, false, SR_ERR_PARAM, 0}, {1024, false, SR_ERR_PARAM, 0}, {1023, false, SR_OK, 2 * 1022},
      {3, true, SR_OK, 2 * 3},     {2, true, SR_OK, 2 * 1},        {3, false, SR_OK, 2 * 2},
  };
  for (const Case& c : cases) {
    std::vector<tagSRPointF> p = Points(c.count);
    EXPECT_EQ(r_.DrawLines(p.data(), c.count, c.closed, &red_, 2, false), c.result) << c.count;
    if (c.result == SR_OK) {
      EXPECT_EQ(r_.last_overlay_triangles(), c.triangles) << c.count;
    }
  }
  std::vector<tagSRPointF> p = Points(4);
  // A line needs a width of at least 1, a point array and a colour; each is taken away in turn
  // while the rest stays valid.
  EXPECT_EQ(r_.DrawLines(p.data(), 4, false, &red_, 0, false), SR_ERR_PARAM);
  EXPECT_EQ(r_.DrawLines(nullptr, 4, false, &red_, 1, false), SR_ERR_PARAM);
  EXPECT_EQ(r_.DrawLines(p.data(), 4, false, nullptr, 1, false), SR_ERR_PARAM);
  // Coincident points draw nothing but do not fail the call; nothing at all to draw does.
  tagSRPointF twice[3] = {{0.2f, 0.2f}, {0.2f, 0.2f}, {0.6f, 0.2f}};
  EXPECT_EQ(r_.DrawLines(twice, 3, false, &red_, 1, false), SR_OK);
  EXPECT_EQ(r_.last_overlay_triangles(), 2);
  // Only the first two points are passed this time. They coincide, so no segment is left and the
  // call is refused.
  EXPECT_EQ(r_.DrawLines(twice, 2, false, &red_, 1, false), SR_ERR_PARAM);
  // Points that are not numbers are skipped like coincident ones.
  tagSRPointF nan_points[3] = {{NAN, 0.2f}, {0.2f, 0.2f}, {0.6f, 0.2f}};
  EXPECT_EQ(r_.DrawLines(nan_points, 3, false, &red_, 1, false), SR_OK);
  EXPECT_EQ(r_.last_overlay_triangles(), 2);
}

TEST_F(Overlays, RecordsMustAddUpAndBlocksMustBeClosedPolygons) {
  std::vector<tagSRPointF> a = Points(3), b = Points(4);
  // Each record carries its own points, closed flag, colour and width. The open one has 2 segments
  // and the closed one 4, so a single call builds 12 triangles.
  tagSRLineParam lines[2] = {{a.data(), 3, false, &red_, 1}, {b.data(), 4, true, &red_, 2}};
  EXPECT_EQ(r_.DrawLinesEx(lines, 2, 7, false), SR_OK);
  EXPECT_EQ(r_.last_overlay_triangles(), 2 * (2 + 4));
  // The third argument must equal the sum of the records' point counts, 3 + 4 = 7; both a larger
  // and a smaller total are refused.
  EXPECT_EQ(r_.DrawLinesEx(lines, 2, 8, false), SR_ERR_PARAM);
  EXPECT_EQ(r_.DrawLinesEx(lines, 0, 7, false), SR_ERR_PARAM);
  EXPECT_EQ(r_.DrawLinesEx(nullptr, 1, 7, false), SR_ERR_PARAM);
  EXPECT_EQ(r_.DrawLinesEx(lines, 2, 1, false), SR_ERR_PARAM);
  // This width stays 0 for the block calls below, so their success also proves that blocks ignore
  // it.
  lines[1].nLineWidth = 0;
  EXPECT_EQ(r_.DrawLinesEx(lines, 2, 7, false), SR_ERR_PARAM);
  // Blocks: width and point limits do not apply, the closed flag must be set.
  EXPECT_EQ(r_.DrawLinesEx(lines, 2, 7, true), SR_ERR_PARAM);  // the first is open
  lines[0].bClosed = true;
  EXPECT_EQ(r_.DrawLinesEx(lines, 2, 7, true), SR_OK);
  // A filled polygon of n points takes n - 2 triangles: 1 for the triangle and 2 for the quad.
  EXPECT_EQ(r_.last_overlay_triangles(), 1 + 2);
  tagSRLineParam quad{b.data(), 4, true, &red_, 1};
  EXPECT_EQ(r_.DrawLinesEx(&quad, 1, 4, true), SR_OK);
  EXPECT_EQ(r_.last_overlay_triangles(), 2);
  // Two points enclose no area, so they are refused as a block even though they are accepted as a
  // closed line.
  tagSRLineParam two{a.data(), 2, true, &red_, 1};
  EXPECT_EQ(r_.DrawLinesEx(&two, 1, 2, true), SR_ERR_PARAM);
  EXPECT_EQ(r_.DrawLines(b.data(), 4, true, &red_, 1, true), SR_OK);
}

TEST_F(Overlays, AFullWindowHorizontalLineOfWidthFourIsSevenPixelsTall) {
  tagSRPointF p[2] = {{0.f, 0.5f}, {1.f, 0.5f}};
  ASSERT_EQ(r_.DrawLines(p, 2, false, &red_, 4, false), SR_OK);
  // 7 pixels from y = 20.5 to 27.5: centres 21.5 .. 26.5 are inside; alpha falls from the
  // solid centre fifth (|s| <= 0.2) linearly to 0 at the edges.
  for (int y = 18; y < 30; ++y) {
    // s is the distance of the row's centre from the middle of the line at y = 24, in units of the
    // half height 3.5. Row 21 gives 2.5 / 3.5 = 0.714 and alpha 0.357, so red reads about 91; rows
    // 20 and 27 lie exactly at s = 1 and stay black. The ramp 1.25 - 1.25 * s meets 1 at s = 0.2,
    // so there is no step.
    const float s = fabsf(static_cast<float>(y) + 0.5f - 24.f) / 3.5f;
    const float alpha = s >= 1 ? 0 : s > 0.2f ? 1.25f - 1.25f * s : 1;
    EXPECT_NEAR(Pixel(32, y)[0], 255 * alpha, 2) << y;
  }
}

TEST_F(Overlays, ARepeatedFrameAllocatesNoVertexArrays) {
  std::vector<tagSRPointF> p = Points(100);
  // The first round may allocate, once for the lines and once for the block. The same two calls
  // repeated must then reuse those arrays, so the counter is read only after both have run.
  ASSERT_EQ(r_.DrawLines(p.data(), 100, false, &red_, 2, false), SR_OK);
  ASSERT_EQ(r_.DrawLines(p.data(), 4, true, &red_, 2, true), SR_OK);
  const long after_first = r_.overlay_vertex_allocations();
  for (int frame = 0; frame < 3; ++frame) {
    ASSERT_EQ(r_.DrawLines(p.data(), 100, false, &red_, 2, false), SR_OK);
    ASSERT_EQ(r_.DrawLines(p.data(), 4, true, &red_, 2, true), SR_OK);
  }
  EXPECT_EQ(r_.overlay_vertex_allocations(), after_first);
}

TEST_F(Overlays, ImageChecksAndTheYv12PlaneOrder) {
  std::vector<uint8_t> yv12(64 * 48 * 3 / 2, 0);
  // The fields run top, bottom, left, right, so this covers the whole window.
  tagSRRectF all{0, 1, 0, 1};
  // NAN fails every ordered comparison, so a check that only looks for alpha < 0 or alpha > 1
  // would let it through.
  for (float alpha : {1.5f, -0.1f, NAN}) {
    EXPECT_EQ(r_.DrawImage(yv12.data(), 64, 48, &all, SR_PF_YV12, alpha), SR_ERR_PARAM) << alpha;
  }
  EXPECT_EQ(r_.DrawImage(nullptr, 64, 48, &all, SR_PF_YV12, 1), SR_ERR_PARAM);
  EXPECT_EQ(r_.DrawImage(yv12.data(), 0, 48, &all, SR_PF_YV12, 1), SR_ERR_PARAM);
  EXPECT_EQ(r_.DrawImage(yv12.data(), 64, 48, nullptr, SR_PF_YV12, 1), SR_ERR_PARAM);
  // Y 128, the plane at 3072 (V) 200 and the plane at 3840 (U) 60.
  std::fill(yv12.begin(), yv12.begin() + 3072, 128);
  std::fill(yv12.begin() + 3072, yv12.begin() + 3840, 200);
  std::fill(yv12.begin() + 3840, yv12.end(), 60);
  ASSERT_EQ(r_.DrawImage(yv12.data(), 64, 48, &all, SR_PF_YV12, 1), SR_OK);
  // Video-range conversion worked by hand: y = 0.512, u = -0.265, v = 0.284, which gives about
  // 246, 98 and, clamped from below zero, 0. With the two chroma planes swapped red would drop to
  // about 23, so the test tells the orders apart.
  const float y = 1.1643f * (128 / 255.f - 0.0625f), u = 60 / 255.f - 0.5f, v = 200 / 255.f - 0.5f;
  const float expected[3] = {y + 1.5958f * v, y - 0.39173f * u - 0.81290f * v, y + 2.017f * u};
  const std::vector<uint8_t> got = Pixel(30, 20);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(got[c], 255 * std::min(std::max(expected[c], 0.f), 1.f), 2) << c;
  }
}

TEST_F(Overlays, AnUnsupportedImageFormatLeavesNoBlendingOrScissorOn) {
  std::vector<uint8_t> pixels(64 * 48 * 4, 255);
  tagSRRectF target{0.25f, 0.75f, 0.25f, 0.75f};
  // The refusal must not leave GL state behind, since blending and scissoring are global to the
  // context and would affect whatever is drawn next.
  EXPECT_EQ(r_.DrawImage(pixels.data(), 64, 48, &target, SR_PF_NV12, 1), SR_ERR_SUPPORT);
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
  EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST));
  // And the next image of a supported format is drawn.
  EXPECT_EQ(r_.DrawImage(pixels.data(), 64, 48, &target, SR_PF_RGBA, 1), SR_OK);
  // The target spans columns 16 to 48 and rows 12 to 36, so (32, 24) is inside it and shows the
  // white image.
  EXPECT_EQ(Pixel(32, 24)[1], 255);
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
  EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST));
}

TEST_F(GlTest, TheMosaicNeedsABlockSizeAndARenderTargetSubPort) {
  ASSERT_NE(View(64, 48), nullptr);
  void* handle = SR_CreateHandle();
  ASSERT_EQ(SR_Init(handle, SR_PF_I420, SR_RE_OPENGLES), SR_OK);
  // Sub-port 1 draws straight from the frame's planes: it has no picture to pixelate.
  ASSERT_EQ(SR_SetRenderMode(handle, 1, 0, false), SR_OK);
  int sub = -1, direct = -1;
  ASSERT_EQ(SR_AddSubPort(handle, &sub, nullptr, 0), SR_OK);
  ASSERT_EQ(SR_AddSubPort(handle, &direct, nullptr, 0), SR_OK);
  // The mode was set for number 1 before that sub-port existed, so the test only means something
  // if the second one added really gets that number.
  ASSERT_EQ(direct, 1);
  ASSERT_EQ(SR_SetWndResolution(handle, sub, 64, 48), SR_OK);
  std::vector<uint8_t> frame(64 * 48 * 3 / 2, 128);
  ASSERT_EQ(SR_UpdateFrameData(handle, frame.data(), 64, 48, nullptr, nullptr, &sub), SR_OK);
  // The sub-port needs a displayed picture before a mosaic can be drawn on it.
  ASSERT_EQ(SR_Display(handle, sub), SR_OK);
  tagSRRectF band{0, 1, 0.25f, 0.5f};
  EXPECT_EQ(SR_DrawMosaic(handle, sub, &band, 0), SR_ERR_PARAM);
  EXPECT_EQ(SR_DrawMosaic(handle, sub, nullptr, 16), SR_ERR_PARAM);
  EXPECT_EQ(SR_DrawMosaic(handle, sub, &band, 16), SR_OK);
  // 32 is refused as a sub-port number, while an existing sub-port of the wrong kind gives
  // SR_ERR_SUPPORT.
  EXPECT_EQ(SR_DrawMosaic(handle, 32, &band, 16), SR_ERR_PARAM);
  EXPECT_EQ(SR_DrawMosaic(handle, direct, &band, 16), SR_ERR_SUPPORT);
  SR_DestroyHandle(handle);
}

// The 16-bit pixels are stored low byte first and come out as blue, green, red, alpha. Full red is
// 31 << 3 = 248 and full green 63 << 2 = 252, not 255, because the low bits stay zero; alpha is
// set to 255.
TEST(Rgb565, ChannelsLandInTheirTopBitsWithoutReplication) {
  const uint8_t pixels[4] = {0x00, 0xF8, 0xE0, 0x07};  // 0xF800, 0x07E0
  uint8_t out[8] = {};
  ASSERT_EQ(RGB565TORGB32(pixels, 2, 1, out), SR_OK);
  const uint8_t expected[8] = {0, 0, 248, 255, 0, 252, 0, 255};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], expected[i]) << i;
  EXPECT_EQ(RGB565TORGB32(nullptr, 2, 1, out), SR_ERR_PARAM);
  // The pointers are checked even when there are no rows to convert; with valid pointers, zero
  // rows is a success that writes nothing.
  EXPECT_EQ(RGB565TORGB32(pixels, 2, 0, nullptr), SR_ERR_PARAM);
  EXPECT_EQ(RGB565TORGB32(pixels, 2, 0, out), SR_OK);
}

}  // namespace
