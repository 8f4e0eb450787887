// Engine 7's 3D (mesh) effects: each drawn into a layer beside engine 6's drawing into a
// framebuffer, judged by ffmpeg's PSNR; the 3D refusals and render states of this engine.
#include <GLES2/gl2.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gl_fixture.h"
#include "morph_meshes.h"
#include "platform/metal.h"
#include "qv_testing/judge.h"
#include "sr_api.h"

namespace {

constexpr int kFrameW = 256, kFrameH = 256;  // the fisheye picture
constexpr int kWndW = 192, kWndH = 144;
// The transitions' velocities are random: both engines draw them from one seed.
constexpr unsigned kSeed = 80;

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
  }
  return out;
}

// A smooth I420 picture whose features differ in every direction, so that a turned, shifted
// or mirrored mesh shows.
std::vector<uint8_t> Picture() {
  std::vector<uint8_t> frame(kFrameW * kFrameH * 3 / 2);
  for (int y = 0; y < kFrameH; ++y) {
    for (int x = 0; x < kFrameW; ++x) {
      const double v = 110 + 55 * sin(x / 11.0) * cos(y / 15.0) + 0.25 * x - 0.15 * y;
      frame[y * kFrameW + x] = static_cast<uint8_t>(std::clamp(v, 16.0, 235.0));
    }
  }
  uint8_t* u = frame.data() + kFrameW * kFrameH;
  uint8_t* v = u + kFrameW * kFrameH / 4;
  for (int y = 0; y < kFrameH / 2; ++y) {
    for (int x = 0; x < kFrameW / 2; ++x) {
      u[y * kFrameW / 2 + x] = static_cast<uint8_t>(128 + 60 * sin(x / 17.0 + y / 40.0));
      v[y * kFrameW / 2 + x] = static_cast<uint8_t>(128 + 60 * cos(y / 13.0 - x / 50.0));
    }
  }
  return frame;
}

// A view value, an animation step or a model parameter set on both engines before the frame is
// drawn.
struct ViewValue {
  enum Kind { kView, kAnimation, kModel } kind;
  int what;
  float value;
  int step, steps;
};
ViewValue Pitch(float v) { return {ViewValue::kView, SR_VT_PITCH, v, 0, 0}; }
ViewValue Yaw(float v) { return {ViewValue::kView, SR_VT_YAW, v, 0, 0}; }
ViewValue Zoom(float v) { return {ViewValue::kView, SR_VT_ZOOM, v, 0, 0}; }
ViewValue Animate(int type, int step, int steps) {
  return {ViewValue::kAnimation, type, 0, step, steps};
}
ViewValue Model(int param, float v) { return {ViewValue::kModel, param, v, 0, 0}; }

class MetalMesh : public GlTest {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    GlTest::SetUp();
    char pattern[] = "/tmp/metal3d_meshXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    frame_ = Picture();
  }
  void TearDown() override {
    if (!dir_.empty() && getenv("SR_MESH_KEEP") == nullptr) Shell("rm -rf '" + dir_ + "'");
    GlTest::TearDown();
  }

  // Engine 6: RGBA rows from the bottom up; empty when a call fails. With `later`, those values
  // are set after a first draw and the picture is of a second.
  std::vector<uint8_t> DrawGles(int effect, const std::vector<ViewValue>& views,
                                const std::vector<ViewValue>& later = {}) {
    std::vector<uint8_t> rgba;
    if (View(kWndW, wnd_h_) == nullptr) return rgba;
    void* handle = SR_CreateHandle();
    int sub = -1;
    // The mesh is drawn from the converted picture.
    const bool ok =
        SR_Init(handle, SR_PF_I420, SR_RE_OPENGLES) == SR_OK &&
        SR_SetRenderMode(handle, 0, effect, true) == SR_OK &&
        SR_AddSubPort(handle, &sub, nullptr, effect) == SR_OK &&
        SR_SetWndResolution(handle, sub, kWndW, wnd_h_) == SR_OK && SetViews(handle, sub, views) &&
        SR_UpdateFrameData(handle, frame_.data(), kFrameW, kFrameH, nullptr, nullptr, &sub) ==
            SR_OK;
    view_->Bind();
    SeedMorphRandom(kSeed);  // the first draw builds the meshes
    if (ok && SR_Display(handle, sub) == SR_OK &&
        (later.empty() || (SetViews(handle, sub, later) && SR_Display(handle, sub) == SR_OK))) {
      rgba.resize(static_cast<size_t>(kWndW) * wnd_h_ * 4);
      glReadPixels(0, 0, kWndW, wnd_h_, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
      if (glGetError() != GL_NO_ERROR) rgba.clear();
    }
    SR_DestroyHandle(handle);
    return rgba;
  }

  // Engine 7: BGRA rows from the top down; empty when a call fails. `cull` < 0 leaves the
  // render state alone; `later` as for engine 6.
  std::vector<uint8_t> DrawMetal(int effect, const std::vector<ViewValue>& views, float cull = -1,
                                 const std::vector<ViewValue>& later = {}) {
    std::vector<uint8_t> bgra;
    void* handle = SR_CreateHandle();
    void* layer = QMetalLayerCreate(kWndW, wnd_h_);
    int sub = -1;
    SeedMorphRandom(kSeed);  // the sub-port builds its meshes
    const bool ok =
        SR_Init(handle, SR_PF_I420, SR_RE_METAL) == SR_OK &&
        SR_AddSubPort(handle, &sub, layer, effect) == SR_OK && SetViews(handle, sub, views) &&
        (cull < 0 || SR_SetRenderState(handle, sub, SR_RST_CULL, cull) == SR_OK) &&
        SR_UpdateFrameData(handle, frame_.data(), kFrameW, kFrameH, nullptr, nullptr, &sub) ==
            SR_OK &&
        SR_Display(handle, sub) == SR_OK &&
        (later.empty() || (SetViews(handle, sub, later) && SR_Display(handle, sub) == SR_OK));
    int w = 0, h = 0;
    if (ok && QMetalLayerReadPresented(layer, nullptr, &w, &h) == 1 && w == kWndW && h == wnd_h_) {
      bgra.resize(static_cast<size_t>(w) * h * 4);
      if (QMetalLayerReadPresented(layer, bgra.data(), &w, &h) != 1) bgra.clear();
    }
    SR_DestroyHandle(handle);
    QMetalLayerDestroy(layer);
    return bgra;
  }

  static bool SetViews(void* handle, int sub, const std::vector<ViewValue>& views) {
    for (const ViewValue& v : views) {
      const int r =
          v.kind == ViewValue::kView
              ? SR_SetViewParam(handle, sub, static_cast<tagSRViewType>(v.what), v.value)
          : v.kind == ViewValue::kAnimation
              ? SR_SetAnimation(handle, sub, static_cast<tagSRAnimationType>(v.what), v.step,
                                v.steps)
              : SR_Set3DModelParam(handle, sub, static_cast<tagSR3DModelParam>(v.what), v.value);
      if (r != SR_OK) return false;
    }
    return true;
  }

  // ffmpeg's PSNR (dB, average over R, G, B) of the two pictures; 99 when equal, -1 when
  // ffmpeg gives none.
  // The pictures stay as NAME.rgba and NAME.bgra (SR_MESH_KEEP keeps the directory).
  double Psnr(const std::vector<uint8_t>& gles_rgba, const std::vector<uint8_t>& metal_bgra,
              const std::string& name) {
    const std::string a = dir_ + "/" + name + ".rgba", b = dir_ + "/" + name + ".bgra";
    std::ofstream(a, std::ios::binary)
        .write(reinterpret_cast<const char*>(gles_rgba.data()), gles_rgba.size());
    std::ofstream(b, std::ios::binary)
        .write(reinterpret_cast<const char*>(metal_bgra.data()), metal_bgra.size());
    const std::string size = std::to_string(kWndW) + "x" + std::to_string(wnd_h_);
    const std::string out = Shell(
        "ffmpeg -hide_banner -nostats -f rawvideo -pix_fmt rgba -s " + size + " -i '" + a +
        "' -f rawvideo -pix_fmt bgra -s " + size + " -i '" + b +
        "' -lavfi '[0:v]vflip,format=rgb24[g];[1:v]format=rgb24[m];[g][m]psnr' -f null - 2>&1");
    const size_t at = out.find("average:");
    if (at == std::string::npos) return -1;
    if (out.compare(at + 8, 3, "inf") == 0) return 99;
    return atof(out.c_str() + at + 8);
  }

  std::string dir_;
  std::vector<uint8_t> frame_;
  int wnd_h_ = kWndH;  // both engines' window height
};

// A layer and an engine 7 handle with one sub-port of `effect` drawing into it.
struct MetalPort {
  std::unique_ptr<void, void (*)(void*)> layer{nullptr, QMetalLayerDestroy};
  std::unique_ptr<void, void (*)(void*)> handle{nullptr, [](void* h) { SR_DestroyHandle(h); }};
  int sub = -1;
  bool Open(int width, int height, int effect) {
    layer.reset(QMetalLayerCreate(width, height));
    handle.reset(SR_CreateHandle());
    return layer && handle && SR_Init(handle.get(), SR_PF_I420, SR_RE_METAL) == SR_OK &&
           SR_AddSubPort(handle.get(), &sub, layer.get(), effect) == SR_OK;
  }
};

// The share of window pixels that are not black.
double Covered(const std::vector<uint8_t>& bgra) {
  size_t lit = 0;
  for (size_t i = 0; i + 3 < bgra.size(); i += 4) {
    if (bgra[i] > 8 || bgra[i + 1] > 8 || bgra[i + 2] > 8) ++lit;
  }
  return bgra.empty() ? 0 : static_cast<double>(lit) / (bgra.size() / 4);
}

TEST_F(MetalMesh, MeshEffectsMatchTheOpenGlesEngine) {
  // Each effect at its starting view and turned (inside each effect's limits); the cylinders
  // with new model parameters, the arc spheres flattening, the transitions at their steps (the
  // last steps of type 3 before its end are in CellEdgesOnPixelCentresFallAsOnTheOpenGlesEngine).
  const struct {
    int effect;
    const char* name;
    std::vector<ViewValue> tuning;
  } cases[] = {
      {10, "start", {}},
      {10, "turned", {Yaw(0.6f), Pitch(4.4f)}},
      {13, "start", {}},
      {13, "turned", {Yaw(0.5f), Pitch(0.5f)}},
      {14, "start", {}},
      {14, "turned", {Yaw(-0.7f), Zoom(4)}},
      {15, "start", {}},
      {15, "turned", {Yaw(0.4f), Pitch(0.3f)}},
      {16, "start", {}},
      {16, "turned", {Yaw(-0.4f), Pitch(0.6f)}},
      {17, "start", {}},
      {17, "turned", {Yaw(0.8f), Pitch(0.9f)}},
      {18, "start", {}},
      {18, "turned", {Yaw(0.5f), Pitch(0.1f)}},
      {18, "flattening", {Animate(1, 4, 10)}},
      {19, "start", {}},
      {19, "turned", {Yaw(0.2f), Pitch(-0.3f)}},
      {19, "flattening", {Animate(2, 7, 10)}},
      {20, "start", {}},
      {20, "turned", {Yaw(0.6f)}},
      {20, "to the panorama", {Animate(3, 2, 10)}},
      {20, "to the panorama, end", {Animate(3, 10, 10)}},
      {20, "to the cylinder", {Animate(4, 8, 10)}},
      {20, "inside", {Animate(5, 2, 10)}},
      {21, "start", {}},
      {21, "to the semisphere", {Animate(6, 1, 10)}},
      {21, "reversal", {Animate(7, 5, 10)}},
      {21, "semisphere to cylinder", {Animate(8, 3, 10)}},
      {21, "turned", {Yaw(-0.5f), Pitch(0.3f)}},
      {22, "start", {}},
      {22, "turned", {Yaw(0.9f), Pitch(0.4f), Zoom(0.3f)}},
  };
  for (const auto& c : cases) {
    const std::string what = "effect " + std::to_string(c.effect) + " " + c.name;
    SCOPED_TRACE(what);
    const std::vector<uint8_t> gles = DrawGles(c.effect, c.tuning);
    const std::vector<uint8_t> metal = DrawMetal(c.effect, c.tuning);
    ASSERT_FALSE(gles.empty());
    ASSERT_FALSE(metal.empty());
    // Not an empty window on both sides: the mesh covers a good part of it.
    EXPECT_GT(Covered(metal), 0.1);
    std::string file = what;
    std::replace(file.begin(), file.end(), ' ', '_');
    const double psnr = Psnr(gles, metal, file);
    printf("%s: %.2f dB\n", what.c_str(), psnr);
    // Measured on llvmpipe: 47.4 dB or more for the transitions mid-way, 86.5 dB or more for
    // the rest (99: equal).
    EXPECT_GE(psnr, 40.0);
  }
}

// Late steps of type 3 put cell edges exactly on pixel centres; both engines must put those
// centres on the same side (an odd window height moves the centres onto other edges).
TEST_F(MetalMesh, CellEdgesOnPixelCentresFallAsOnTheOpenGlesEngine) {
  const struct { int height, step; } cases[] = {{144, 8}, {144, 9}, {143, 10}};
  for (const auto& c : cases) {
    const std::string what =
        "height " + std::to_string(c.height) + " step " + std::to_string(c.step);
    SCOPED_TRACE(what);
    wnd_h_ = c.height;
    const std::vector<ViewValue> tuning = {Animate(3, c.step, 10)};
    const std::vector<uint8_t> gles = DrawGles(20, tuning);
    const std::vector<uint8_t> metal = DrawMetal(20, tuning);
    ASSERT_FALSE(gles.empty());
    ASSERT_FALSE(metal.empty());
    EXPECT_GT(Covered(metal), 0.1);
    const double psnr =
        Psnr(gles, metal, "edges" + std::to_string(c.height) + "_" + std::to_string(c.step));
    printf("%s: %.2f dB\n", what.c_str(), psnr);
    // Measured on llvmpipe: 91.3 dB or more; 19.6, 24.4 and 29.6 dB when the layer flips y in
    // the vertex stage, which turns the side a centre on an edge falls on.
    EXPECT_GE(psnr, 40.0);
  }
}

TEST_F(MetalMesh, TheSpherePanoramaIsDrawnByThisEngineOnly) {
  void* gles = SR_CreateHandle();
  int sub = -1;
  ASSERT_EQ(SR_Init(gles, SR_PF_I420, SR_RE_OPENGLES), SR_OK);
  ASSERT_EQ(SR_SetRenderMode(gles, 0, 23, true), SR_OK);
  EXPECT_EQ(SR_AddSubPort(gles, &sub, nullptr, 23), SR_ERR_SUPPORT);
  SR_DestroyHandle(gles);

  const std::vector<uint8_t> start = DrawMetal(23, {});
  const std::vector<uint8_t> turned = DrawMetal(23, {Yaw(1.2f)});
  ASSERT_FALSE(start.empty());
  ASSERT_FALSE(turned.empty());
  // Seen from inside, the sphere fills the window, and turning shows another part of it.
  EXPECT_GT(Covered(start), 0.95);
  EXPECT_GT(Covered(turned), 0.95);
  size_t changed = 0;
  for (size_t i = 0; i < start.size(); ++i) changed += abs(start[i] - turned[i]) > 8 ? 1 : 0;
  EXPECT_GT(changed, start.size() / 4);

  // It has no model parameters: alone it has no fisheye manager to ask, beside a cylinder (which
  // makes one) it refuses them itself.
  std::unique_ptr<void, void (*)(void*)> layer(QMetalLayerCreate(64, 48), QMetalLayerDestroy);
  void* metal = SR_CreateHandle();
  int sphere = -1, cylinder = -1;
  ASSERT_EQ(SR_Init(metal, SR_PF_I420, SR_RE_METAL), SR_OK);
  ASSERT_EQ(SR_AddSubPort(metal, &sphere, layer.get(), 23), SR_OK);
  EXPECT_EQ(SR_Set3DModelParam(metal, sphere, static_cast<tagSR3DModelParam>(1), 2), SR_ERR_ORDER);
  ASSERT_EQ(SR_AddSubPort(metal, &cylinder, layer.get(), 13), SR_OK);
  EXPECT_EQ(SR_Set3DModelParam(metal, sphere, static_cast<tagSR3DModelParam>(1), 2),
            SR_ERR_SUPPORT);
  EXPECT_EQ(SR_Set3DModelParam(metal, cylinder, static_cast<tagSR3DModelParam>(1), 2), SR_OK);
  SR_DestroyHandle(metal);
}

// New cylinder sizes rebuild the mesh: on both engines after the first draw; on this engine also
// before it (engine 6 builds its first mesh without them, this one rebuilds the mesh it made
// when the sub-port was added).
TEST_F(MetalMesh, NewCylinderSizesReshapeTheMesh) {
  const std::vector<ViewValue> sizes = {Model(1, 3.5f), Model(2, 1.5f)};
  for (int effect : {13, 14}) {
    SCOPED_TRACE("effect " + std::to_string(effect));
    const std::vector<uint8_t> before = DrawMetal(effect, {});
    const std::vector<uint8_t> gles = DrawGles(effect, {}, sizes);
    const std::vector<uint8_t> metal = DrawMetal(effect, {}, -1, sizes);
    const std::vector<uint8_t> at_once = DrawMetal(effect, sizes);
    ASSERT_FALSE(gles.empty());
    ASSERT_FALSE(metal.empty());
    ASSERT_FALSE(at_once.empty());
    const double same = Psnr(gles, metal, "resized" + std::to_string(effect));
    const double early = Psnr(gles, at_once, "early" + std::to_string(effect));
    printf("effect %d sized before the first draw: %.2f dB\n", effect, early);
    EXPECT_GE(early, 40.0);
    const double moved = Psnr(gles, before, "unresized" + std::to_string(effect));
    printf("effect %d resized: %.2f dB (%.2f dB against the old size)\n", effect, same, moved);
    EXPECT_GE(same, 40.0);
    // The new size shows: engine 6's picture is not the old mesh's.
    EXPECT_LT(moved, 30.0);
  }
}

// Culling is this engine's render state on meshes. On, the cylinder loses the inner wall that
// engine 6 draws; off, the semisphere seen from outside stays as engine 6 shows it, its far side
// hidden by the depth test.
TEST_F(MetalMesh, TheCullStateChangesWhatAMeshShows) {
  const struct {
    int effect;
    float cull;
    bool same;
  } cases[] = {{13, 0, false}, {10, 1, true}, {18, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("effect " + std::to_string(c.effect));
    const std::vector<uint8_t> gles = DrawGles(c.effect, {});
    const std::vector<uint8_t> metal = DrawMetal(c.effect, {}, c.cull);
    ASSERT_FALSE(gles.empty());
    ASSERT_FALSE(metal.empty());
    const double psnr = Psnr(gles, metal, "cull" + std::to_string(c.effect));
    printf("effect %d, culling %s: %.2f dB\n", c.effect, c.cull != 0 ? "off" : "on", psnr);
    // Measured 11.9 dB with the inner wall culled.
    if (c.same) {
      EXPECT_GE(psnr, 40.0);
    } else {
      EXPECT_LT(psnr, 30.0);
    }
  }
}

// A capture of a mesh draws it as the layer shows it: through the camera, with the depth of
// the capture target (the cylinder's inner wall stays behind its outer wall).
TEST(MetalMeshCapture, ACapturedMeshIsThePresentedOne) {
  // The capture of a 3D sub-port is of the video's size: the window has the same.
  constexpr int kW = 160, kH = 120;
  std::vector<uint8_t> frame(kW * kH * 3 / 2, 128);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) frame[y * kW + x] = static_cast<uint8_t>(40 + x + y / 2);
  }
  for (int effect : {13, 22}) {
    SCOPED_TRACE("effect " + std::to_string(effect));
    MetalPort port;
    ASSERT_TRUE(port.Open(kW, kH, effect));
    auto& layer = port.layer;
    auto& handle = port.handle;
    int sub = port.sub;
    ASSERT_EQ(SR_UpdateFrameData(handle.get(), frame.data(), kW, kH, nullptr, nullptr, &sub),
              SR_OK);
    ASSERT_EQ(SR_Display(handle.get(), sub), SR_OK);
    int w = 0, h = 0;
    ASSERT_EQ(QMetalLayerReadPresented(layer.get(), nullptr, &w, &h), 1);
    std::vector<uint8_t> shown(static_cast<size_t>(w) * h * 4);
    ASSERT_EQ(QMetalLayerReadPresented(layer.get(), shown.data(), &w, &h), 1);
    EXPECT_GT(Covered(shown), 0.1);
    int cw = 0, ch = 0, bytes = 0;
    ASSERT_EQ(SR_GetCaptureSize(handle.get(), sub, &cw, &ch, &bytes), SR_OK);
    ASSERT_EQ(cw, kW);
    ASSERT_EQ(ch, kH);
    std::vector<uint8_t> captured(static_cast<size_t>(bytes));
    ASSERT_EQ(SR_CaptureScreen(handle.get(), sub, captured.data()), SR_OK);
    EXPECT_EQ(captured, shown);
  }
}

// A PTZ view placed in a destination rectangle (only this engine takes one) shows there what
// engine 6 shows in a window of the rectangle's size, and nothing around it.
TEST_F(MetalMesh, APtzViewInADestinationRectangleIsTheWholeViewScaledDown) {
  // The rectangle covers whole pixels: columns 96 to 191, rows 36 to 107.
  constexpr int kW = 192, kH = 144, kX = 96, kY = 36, kRw = 96, kRh = 72;
  tagSRFishParam aim{};
  aim.nUpdateType = 4;  // the view looks away from the centre
  aim.fPTZX = 0.35f, aim.fPTZY = 0.6f;
  for (int effect : {2, 3, 4, 24}) {
    SCOPED_TRACE("effect " + std::to_string(effect));
    // Engine 6, the whole window of the rectangle's size: RGBA from the bottom row.
    std::vector<uint8_t> gles(static_cast<size_t>(kRw) * kRh * 4);
    {
      ASSERT_NE(View(kRw, kRh), nullptr);
      std::unique_ptr<void, void (*)(void*)> handle(SR_CreateHandle(),
                                                    [](void* h) { SR_DestroyHandle(h); });
      int sub = -1;
      ASSERT_EQ(SR_Init(handle.get(), SR_PF_I420, SR_RE_OPENGLES), SR_OK);
      ASSERT_EQ(SR_AddSubPort(handle.get(), &sub, nullptr, effect), SR_OK);
      ASSERT_EQ(SR_SetWndResolution(handle.get(), sub, kRw, kRh), SR_OK);
      tagSRRectF half{0, 1, 0, 0.5f};
      EXPECT_EQ(SR_SetDisplayRect(handle.get(), sub, &half, SR_RT_DESTINATION), SR_ERR_SUPPORT);
      ASSERT_EQ(SR_SetFishParam(handle.get(), sub, &aim), SR_OK);
      ASSERT_EQ(
          SR_UpdateFrameData(handle.get(), frame_.data(), kFrameW, kFrameH, nullptr, nullptr, &sub),
          SR_OK);
      view_->Bind();
      ASSERT_EQ(SR_Display(handle.get(), sub), SR_OK);
      glReadPixels(0, 0, kRw, kRh, GL_RGBA, GL_UNSIGNED_BYTE, gles.data());
      ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    // Engine 7, the rectangle in a larger layer: BGRA from the top row.
    MetalPort port;
    ASSERT_TRUE(port.Open(kW, kH, effect));
    auto& layer = port.layer;
    auto& handle = port.handle;
    int sub = port.sub;
    tagSRRectF source{0, 0.5f, 0, 0.5f};
    EXPECT_EQ(SR_SetDisplayRect(handle.get(), sub, &source, SR_RT_SOURCE), SR_ERR_SUPPORT);
    EXPECT_EQ(SR_SetDisplayRect(handle.get(), sub, &source, static_cast<tagSRSetRectType>(3)),
              SR_ERR_SUPPORT);
    // Clamped and written back, as for the flat picture.
    tagSRRectF target{0.25f, 0.75f, 0.5f, 1.4f};
    ASSERT_EQ(SR_SetDisplayRect(handle.get(), sub, &target, SR_RT_DESTINATION), SR_OK);
    EXPECT_EQ(target.fRight, 1.f);
    ASSERT_EQ(SR_SetFishParam(handle.get(), sub, &aim), SR_OK);
    ASSERT_EQ(
        SR_UpdateFrameData(handle.get(), frame_.data(), kFrameW, kFrameH, nullptr, nullptr, &sub),
        SR_OK);
    ASSERT_EQ(SR_Display(handle.get(), sub), SR_OK);
    int w = 0, h = 0;
    ASSERT_EQ(QMetalLayerReadPresented(layer.get(), nullptr, &w, &h), 1);
    ASSERT_EQ(w, kW);
    ASSERT_EQ(h, kH);
    std::vector<uint8_t> metal(static_cast<size_t>(w) * h * 4);
    ASSERT_EQ(QMetalLayerReadPresented(layer.get(), metal.data(), &w, &h), 1);
    int worst = 0, lit_outside = 0;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const uint8_t* m = &metal[(static_cast<size_t>(y) * kW + x) * 4];
        if (x < kX || x >= kX + kRw || y < kY || y >= kY + kRh) {
          lit_outside += m[0] + m[1] + m[2] > 0 ? 1 : 0;
          continue;
        }
        const uint8_t* g = &gles[(static_cast<size_t>(kRh - 1 - (y - kY)) * kRw + (x - kX)) * 4];
        for (int c = 0; c < 3; ++c) worst = std::max(worst, abs(g[c] - m[2 - c]));
      }
    }
    // Measured 1 on llvmpipe.
    EXPECT_LE(worst, 2);
    EXPECT_EQ(lit_outside, 0);
    // Not an empty view: the dewarped picture fills the rectangle.
    EXPECT_GT(Covered(gles), 0.9);
  }
}

// The special view values of pitch and yaw (0) are answered by this engine for the arc spheres
// only, by engine 6 for every mesh; both give the arc sphere's special zoom.
TEST_F(MetalMesh, SpecialPitchAndYawOnlyForTheArcSpheres) {
  constexpr int kW = 64, kH = 48;
  for (int effect : {10, 13, 17, 18, 19, 20, 22}) {
    SCOPED_TRACE("effect " + std::to_string(effect));
    const bool arc = effect == 18 || effect == 19;
    MetalPort port;
    ASSERT_TRUE(port.Open(kW, kH, effect));
    int sub = port.sub;
    void* metal = port.handle.get();
    // The window is the layer's from the first display on.
    ASSERT_EQ(SR_UpdateFrameData(metal, frame_.data(), kFrameW, kFrameH, nullptr, nullptr, &sub),
              SR_OK);
    ASSERT_EQ(SR_Display(metal, sub), SR_OK);
    std::unique_ptr<void, void (*)(void*)> gles(SR_CreateHandle(),
                                                [](void* h) { SR_DestroyHandle(h); });
    int gles_sub = -1;
    ASSERT_EQ(SR_Init(gles.get(), SR_PF_I420, SR_RE_OPENGLES), SR_OK);
    ASSERT_EQ(SR_SetRenderMode(gles.get(), 0, effect, true), SR_OK);
    ASSERT_EQ(SR_AddSubPort(gles.get(), &gles_sub, nullptr, effect), SR_OK);
    ASSERT_EQ(SR_SetWndResolution(gles.get(), gles_sub, kW, kH), SR_OK);
    for (tagSRViewType view : {SR_VT_PITCH, SR_VT_YAW}) {
      float value = -1;
      EXPECT_EQ(SR_GetSpecialViewParam(metal, sub, 1, view, &value), arc ? SR_OK : SR_ERR_SUPPORT)
          << "view " << view;
      EXPECT_EQ(value, arc ? 0.f : -1.f);
      value = -1;
      EXPECT_EQ(SR_GetSpecialViewParam(gles.get(), gles_sub, 1, view, &value), SR_OK)
          << "view " << view;
      EXPECT_EQ(value, 0.f);
    }
    if (effect == 18) {
      float zoom = 0;
      ASSERT_EQ(SR_GetSpecialViewParam(metal, sub, 1, SR_VT_ZOOM, &zoom), SR_OK);
      EXPECT_NEAR(zoom, 1 / (4.0 / 3 * 0.7265425), 1e-5);
    }
  }
}

// The 3D rules of this engine beside engine 6's, as (call, engine 7, engine 6) rows.
TEST(MetalMeshCodes, ThreeDimensionalRefusalsAndRenderStates) {
  std::unique_ptr<void, void (*)(void*)> owned_layer(QMetalLayerCreate(64, 48), QMetalLayerDestroy);
  void* layer = owned_layer.get();
  auto destroy = [](void* h) { SR_DestroyHandle(h); };
  std::unique_ptr<void, void (*)(void*)> owned[2] = {{SR_CreateHandle(), destroy},
                                                     {SR_CreateHandle(), destroy}};
  void* handles[2] = {owned[0].get(), owned[1].get()};
  ASSERT_EQ(SR_Init(handles[0], SR_PF_I420, SR_RE_METAL), SR_OK);
  ASSERT_EQ(SR_Init(handles[1], SR_PF_I420, SR_RE_OPENGLES), SR_OK);
  // Engine 6 draws meshes from the converted picture (sub-port 0 is each row's).
  ASSERT_EQ(SR_SetRenderMode(handles[1], 0, 0, true), SR_OK);
  const struct {
    const char* what;
    int effect;
    int (*call)(void* handle, int sub);
    int metal, gles;
  } rows[] = {
      {"vertical flip on a mesh", 10,
       [](void* h, int s) { return SR_SetRenderState(h, s, SR_RST_VERTICAL_FLIP, 1); },
       SR_ERR_SUPPORT, SR_ERR_SUPPORT},
      {"horizontal flip on a mesh", 13,
       [](void* h, int s) { return SR_SetRenderState(h, s, SR_RST_HORIZONTAL_FLIP, 1); },
       SR_ERR_SUPPORT, SR_ERR_SUPPORT},
      {"culling off on a mesh", 10,
       [](void* h, int s) { return SR_SetRenderState(h, s, SR_RST_CULL, 1); }, SR_OK,
       SR_ERR_SUPPORT},
      {"culling on on a mesh", 22,
       [](void* h, int s) { return SR_SetRenderState(h, s, SR_RST_CULL, 0); }, SR_OK,
       SR_ERR_SUPPORT},
      {"rotation on a mesh", 18,
       [](void* h, int s) { return SR_SetRenderState(h, s, SR_RST_ROTATE, 90); }, SR_OK,
       SR_ERR_SUPPORT},
      {"culling on the flat quad", 0,
       [](void* h, int s) { return SR_SetRenderState(h, s, SR_RST_CULL, 0); }, SR_ERR_SUPPORT,
       SR_OK},
      {"a source rectangle on a mesh", 14,
       [](void* h, int s) {
         tagSRRectF r{0, 0.5f, 0, 0.5f};
         return SR_SetDisplayRect(h, s, &r, SR_RT_SOURCE);
       },
       SR_ERR_SUPPORT, SR_ERR_SUPPORT},
      {"a draw callback on a mesh", 17,
       [](void* h, int s) {
         return SR_SetCallBack(
             h, s, [](int, void*, void*) {}, nullptr, 0);
       },
       SR_ERR_SUPPORT, SR_ERR_SUPPORT},
      {"zoom on the cylinder split", 15,
       [](void* h, int s) { return SR_SetViewParam(h, s, SR_VT_ZOOM, 1); }, SR_ERR_SUPPORT,
       SR_ERR_SUPPORT},
      {"the sphere's zoom out of range", 22,
       [](void* h, int s) { return SR_SetViewParam(h, s, SR_VT_ZOOM, 0.6f); }, SR_ERR_PARAM,
       SR_ERR_PARAM},
      {"a fisheye circle with only the sphere", 22,
       [](void* h, int s) {
         tagSRFishParam p{};
         p.nUpdateType = 1;
         p.fRXLeft = 0.1f, p.fRXRight = 0.9f, p.fRYTop = 0.1f, p.fRYBottom = 0.9f;
         return SR_SetFishParam(h, s, &p);
       },
       SR_ERR_ORDER, SR_ERR_ORDER},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (int engine = 0; engine < 2; ++engine) {
      int sub = -1;
      ASSERT_EQ(SR_AddSubPort(handles[engine], &sub, layer, row.effect), SR_OK);
      EXPECT_EQ(row.call(handles[engine], sub), engine == 0 ? row.metal : row.gles)
          << (engine == 0 ? "engine 7" : "engine 6");
      EXPECT_EQ(SR_DelSubPort(handles[engine], sub), SR_OK);
    }
  }
  // The panorama's view values: where it starts and its own bounds.
  int sub = -1;
  ASSERT_EQ(SR_AddSubPort(handles[0], &sub, layer, 23), SR_OK);
  const struct {
    tagSRViewType view;
    float start, low, high;
  } views[] = {{SR_VT_PITCH, -1.5707964f, -1.5707964f, 1.5707964f}, {SR_VT_ZOOM, 2.6f, 0.1f, 2.6f}};
  for (const auto& v : views) {
    float value = 0;
    EXPECT_EQ(SR_GetViewParam(handles[0], sub, v.view, &value), SR_OK);
    EXPECT_FLOAT_EQ(value, v.start);
    EXPECT_EQ(SR_SetViewParam(handles[0], sub, v.view, v.low - 0.01f), SR_ERR_PARAM);
    EXPECT_EQ(SR_SetViewParam(handles[0], sub, v.view, v.high + 0.01f), SR_ERR_PARAM);
    EXPECT_EQ(SR_SetViewParam(handles[0], sub, v.view, v.low), SR_OK);
    EXPECT_EQ(SR_SetViewParam(handles[0], sub, v.view, v.high), SR_OK);
  }
  float yaw = 0;
  EXPECT_EQ(SR_GetViewParam(handles[0], sub, SR_VT_YAW, &yaw), SR_OK);
  EXPECT_FLOAT_EQ(yaw, 0.2f);
}

}  // namespace
