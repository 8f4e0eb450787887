// Lines, blocks, text and the mosaic on engine 7: the same calls on the same picture drawn by
// engine 6 into a framebuffer are the judge; then the codes and segment counts of the edge
// cases, which engine 7 answers from inside the draw callback.
#include <GLES2/gl2.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gl_fixture.h"
#include "mtl_render.h"
#include "mtl_resources.h"
#include "mtl_sub_render.h"
#include "platform/metal.h"
#include "sr_api.h"

namespace {

constexpr int kW = 122, kH = 90;   // the window: its text canvas is 120 x 88
constexpr int kFW = 96, kFH = 64;  // the frame, scaled into the window
constexpr int kTolerance = 2;      // per channel; the largest measured is printed

// An I420 frame of gradients in all three planes.
std::vector<uint8_t> Gradient() {
  std::vector<uint8_t> f(static_cast<size_t>(kFW) * kFH * 3 / 2);
  for (int y = 0; y < kFH; ++y) {
    for (int x = 0; x < kFW; ++x) f[y * kFW + x] = static_cast<uint8_t>(30 + 2 * x + y);
  }
  uint8_t* u = f.data() + kFW * kFH;
  uint8_t* v = u + kFW * kFH / 4;
  for (int y = 0; y < kFH / 2; ++y) {
    for (int x = 0; x < kFW / 2; ++x) {
      u[y * kFW / 2 + x] = static_cast<uint8_t>(70 + 3 * x);
      v[y * kFW / 2 + x] = static_cast<uint8_t>(190 - 4 * y);
    }
  }
  return f;
}

// One scene: settings of the sub-port, then the overlay calls made from its draw callback.
// `mutated` moves or recolours one primitive; the judge must then see the difference.
struct Scene {
  const char* name;
  std::function<void(void* handle, int sub)> set_up;
  std::function<int(void* handle, int sub, bool mutated)> draw;
};

struct Call {
  const Scene* scene;
  void* handle;
  bool mutated;
  int result = -1;
};
void DrawScene(int sub, void*, void* user) {
  auto* call = static_cast<Call*>(user);
  call->result = call->scene->draw(call->handle, sub, call->mutated);
}

// Runs the calls in order; the first that fails names the result.
int All(std::initializer_list<std::function<int()>> calls) {
  for (const auto& c : calls) {
    if (int r = c(); r != SR_OK) return r;
  }
  return SR_OK;
}

tagSRColorF g_red{1, 0, 0, 1}, g_green{0, 1, 0, 0.7f}, g_blue{0, 0, 1, 0.5f}, g_white{1, 1, 1, 1},
    g_yellow{1, 1, 0, 0.8f}, g_shade{0.1f, 0.1f, 0.3f, 0.6f};

int Lines(void* h, int sub, bool mutated) {
  tagSRPointF polyline[4] = {{0.1f, 0.2f}, {0.5f, 0.15f}, {0.7f, 0.6f}, {0.3f, 0.8f}};
  tagSRPointF triangle[3] = {{0.6f, 0.1f}, {0.9f, 0.3f}, {0.65f, 0.45f}};
  // Off the picture on both sides: cut where the destination ends.
  tagSRPointF across[2] = {{-0.3f, 0.9f}, {1.4f, 0.7f}};
  tagSRColorF changed{0, 1, 0.4f, 0.7f};
  return All({[&] { return SR_DrawLines(h, sub, polyline, 4, false, &g_red, 4, false); },
              [&] {
                return SR_DrawLines(h, sub, triangle, 3, true, mutated ? &changed : &g_green, 2,
                                    false);
              },
              [&] { return SR_DrawLines(h, sub, across, 2, false, &g_white, 3, false); }});
}

int LinesEx(void* h, int sub, bool mutated) {
  tagSRPointF a[3] = {{0.05f, 0.95f}, {0.5f, 0.5f}, {0.95f, 0.95f}};
  tagSRPointF b[4] = {{0.2f, 0.2f}, {0.8f, 0.2f}, {0.8f, mutated ? 0.45f : 0.4f}, {0.2f, 0.4f}};
  tagSRLineParam records[2] = {{a, 3, false, &g_yellow, 5}, {b, 4, true, &g_blue, 1}};
  return SR_DrawLinesEx(h, sub, records, 2, 7, false);
}

int Blocks(void* h, int sub, bool mutated) {
  tagSRPointF quad[4] = {{0.1f, 0.1f}, {0.6f, 0.15f}, {0.55f, 0.5f}, {0.15f, 0.45f}};
  tagSRPointF pentagon[5] = {
      {0.7f, 0.5f}, {0.9f, 0.6f}, {0.85f, 0.9f}, {0.6f, 0.95f}, {mutated ? 0.58f : 0.55f, 0.7f}};
  tagSRLineParam records[2] = {{quad, 4, true, &g_green, 1}, {pentagon, 5, true, &g_blue, 1}};
  return All({[&] { return SR_DrawLinesEx(h, sub, records, 2, 9, true); },
              [&] { return SR_DrawLines(h, sub, quad, 4, true, &g_red, 2, false); }});
}

wchar_t g_text[] = L"Abc 123 yq";
wchar_t g_other[] = L"XY\u00e9z";
wchar_t g_empty[] = L"";

int OneText(void* h, int sub, bool mutated) {
  tagSRPointF at{mutated ? 0.12f : 0.1f, 0.2f};
  return SR_DrawFont(h, sub, g_text, &at, &g_yellow, 20, 20, true, &g_shade, 0);
}

int SeveralTexts(void* h, int sub, bool mutated) {
  tagSRPointF first{0.05f, 0.1f}, second{0.4f, 0.55f}, third{0.9f, 0.3f};
  tagSRColorF changed{0.4f, 1, 1, 1};
  tagSRFontParam records[4] = {
      {g_text, &first, &g_white, 16, 18, false, nullptr, 0},
      {g_other, &second, mutated ? &changed : &g_red, 24, 24, true, &g_shade, 0},
      {g_empty, &first, &g_red, 16, 16, true, &g_blue, 0},     // empty: only its background
      {g_text, &third, &g_green, 14, 14, false, nullptr, 0}};  // runs off the right edge
  return SR_DrawFontEx(h, sub, records, 4);
}

int TurnedText(void* h, int sub, bool mutated) {
  tagSRPointF at{0.2f, 0.4f};
  return SR_DrawFont(h, sub, g_text, &at, &g_white, 18, 16, false, nullptr, mutated ? 33 : 30);
}

int Mosaic(void* h, int sub, bool mutated) {
  // No block or rectangle edge falls on a pixel centre, where rounding would pick either side.
  tagSRRectF band{0, 1, 0.26f, 0.51f};  // top, bottom, left, right
  tagSRRectF corner{0.61f, 0.93f, 0.71f, 0.94f};
  return All({[&] { return SR_DrawMosaic(h, sub, &band, mutated ? 8 : 7); },
              [&] { return SR_DrawMosaic(h, sub, &corner, 5); }});
}

int Everything(void* h, int sub, bool mutated) {
  return All({[&] { return Mosaic(h, sub, false); }, [&] { return Blocks(h, sub, false); },
              [&] { return Lines(h, sub, false); }, [&] { return OneText(h, sub, mutated); }});
}

void SetRect(void* h, int sub, tagSRRectF rect, tagSRSetRectType type) {
  ASSERT_EQ(SR_SetDisplayRect(h, sub, &rect, type), SR_OK);
}

const Scene kScenes[] = {
    {"lines", nullptr, Lines},
    {"lines ex", nullptr, LinesEx},
    {"blocks", nullptr, Blocks},
    {"one text", nullptr, OneText},
    {"several texts", nullptr, SeveralTexts},
    {"turned text", nullptr, TurnedText},
    {"mosaic", nullptr, Mosaic},
    {"destination rect",
     [](void* h, int sub) {
       SetRect(h, sub, {0.1f, 0.7f, 0.3f, 0.9f}, SR_RT_DESTINATION);
     },
     Everything},
    {"source rect",
     [](void* h, int sub) {
       SetRect(h, sub, {0.2f, 0.8f, 0.1f, 0.6f}, SR_RT_SOURCE);
     },
     Everything},
    {"horizontal flip",
     [](void* h, int sub) {
       ASSERT_EQ(SR_SetRenderState(h, sub, SR_RST_HORIZONTAL_FLIP, 1), SR_OK);
     },
     Everything},
    {"vertical flip",
     [](void* h, int sub) { ASSERT_EQ(SR_SetRenderState(h, sub, SR_RST_VERTICAL_FLIP, 1), SR_OK); },
     Everything},
    {"rotated 90",
     [](void* h, int sub) { ASSERT_EQ(SR_SetRenderState(h, sub, SR_RST_ROTATE, 90), SR_OK); },
     Everything},
};

// Captures: larger than the window, in sizes where no mosaic block edge falls on a pixel
// centre (where rounding would pick either block).
constexpr int kCW = 256, kCH = 192;

// A picture as RGB, the top row first, with what the scene's calls returned.
struct Shot {
  std::vector<uint8_t> rgb;
  int result = -1;
};

class MetalOverlays : public GlTest {
 protected:
  // Engine 6 into a framebuffer (RGBA, bottom row first), or its capture (the same layout).
  Shot Gles(const Scene& scene, bool capture) {
    void* h = SR_CreateHandle();
    int sub = -1;
    EXPECT_EQ(SR_Init(h, SR_PF_I420, SR_RE_OPENGLES), SR_OK);
    EXPECT_EQ(SR_AddSubPort(h, &sub, nullptr, 0), SR_OK);
    EXPECT_EQ(SR_SetWndResolution(h, sub, kW, kH), SR_OK);
    view_->Bind();
    std::vector<uint8_t> captured;
    Shot shot;
    shot.result = Show(scene, h, sub, false, capture ? &captured : nullptr);
    const int w = capture ? kCW : kW, ht = capture ? kCH : kH;
    if (!capture) {
      captured.resize(static_cast<size_t>(w) * ht * 4);
      glReadPixels(0, 0, w, ht, GL_RGBA, GL_UNSIGNED_BYTE, captured.data());
      EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    SR_DestroyHandle(h);
    shot.rgb.resize(static_cast<size_t>(w) * ht * 3);
    for (int y = 0; y < ht; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int k = 0; k < 3; ++k) {
          shot.rgb[(static_cast<size_t>(y) * w + x) * 3 + k] =
              captured[(static_cast<size_t>(ht - 1 - y) * w + x) * 4 + k];
        }
      }
    }
    return shot;
  }
  // Engine 7 into a layer, read from the presented drawable, or its capture (BGRA, the top row
  // first).
  Shot Metal(const Scene& scene, bool mutated, bool capture) {
    void* h = SR_CreateHandle();
    void* layer = QMetalLayerCreate(kW, kH);
    int sub = -1;
    EXPECT_EQ(SR_Init(h, SR_PF_I420, SR_RE_METAL), SR_OK);
    EXPECT_EQ(SR_AddSubPort(h, &sub, layer, 0), SR_OK);
    std::vector<uint8_t> bgra;
    Shot shot;
    shot.result = Show(scene, h, sub, mutated, capture ? &bgra : nullptr);
    int w = 0, ht = 0;
    if (capture) {
      w = kCW, ht = kCH;
    } else if (QMetalLayerReadPresented(layer, nullptr, &w, &ht) == 1 && w == kW && ht == kH) {
      bgra.resize(static_cast<size_t>(w) * ht * 4);
      EXPECT_EQ(QMetalLayerReadPresented(layer, bgra.data(), &w, &ht), 1);
    }
    SR_DestroyHandle(h);
    QMetalLayerDestroy(layer);
    shot.rgb.resize(bgra.size() / 4 * 3);
    for (size_t i = 0; i < bgra.size() / 4; ++i) {
      for (int k = 0; k < 3; ++k) shot.rgb[i * 3 + k] = bgra[i * 4 + 2 - k];
    }
    return shot;
  }

 private:
  // Shows the frame with the scene's calls; with `captured` then captures it at kCW x kCH.
  int Show(const Scene& scene, void* h, int sub, bool mutated, std::vector<uint8_t>* captured) {
    if (scene.set_up) scene.set_up(h, sub);
    Call call{&scene, h, mutated};
    EXPECT_EQ(SR_SetCallBack(h, sub, DrawScene, &call, 0), SR_OK);
    std::vector<uint8_t> frame = Gradient();
    EXPECT_EQ(SR_UpdateFrameData(h, frame.data(), kFW, kFH, nullptr, nullptr, &sub), SR_OK);
    EXPECT_EQ(SR_Display(h, sub), SR_OK);
    if (captured != nullptr) {
      int w = kCW, ht = kCH, bytes = 0;
      EXPECT_EQ(SR_GetCaptureSize(h, sub, &w, &ht, &bytes), SR_OK);
      EXPECT_EQ(bytes, kCW * kCH * 4);
      captured->assign(static_cast<size_t>(kCW) * kCH * 4, 0);
      call.result = -1;
      EXPECT_EQ(SR_CaptureScreen(h, sub, captured->data()), SR_OK);
    }
    return call.result;
  }
};

int Worst(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, abs(a[i] - b[i]));
  return worst;
}

// Every scene: engine 7's drawable equals engine 6's framebuffer within the tolerance, and the
// same scene with one primitive moved or recoloured does not. Then the same for captures larger
// than the window (lines and text are laid out at the capture's scale).
TEST_F(MetalOverlays, OverlaysMatchTheOpenGlesEngine) {
  ASSERT_NE(View(kCW, kCH), nullptr);
  int measured = 0;
  for (bool capture : {false, true}) {
    for (const Scene& scene : kScenes) {
      SCOPED_TRACE(std::string(scene.name) + (capture ? ", captured" : ""));
      const Shot judge = Gles(scene, capture);
      const Shot ours = Metal(scene, false, capture);
      const Shot moved = Metal(scene, true, capture);
      EXPECT_EQ(judge.result, SR_OK);
      EXPECT_EQ(ours.result, SR_OK);
      EXPECT_EQ(moved.result, SR_OK);
      const int worst = Worst(judge.rgb, ours.rgb);
      measured = std::max(measured, worst);
      EXPECT_LE(worst, kTolerance);
      EXPECT_GT(Worst(judge.rgb, moved.rgb), kTolerance)
          << "the judge does not see a changed primitive";
    }
  }
  printf("largest difference from engine 6: %d\n", measured);
}

// The render states and rectangles where the engines' rules differ, and some where they agree.
TEST_F(MetalOverlays, RenderStateAndRectangleRulesOfEachEngine) {
  ASSERT_NE(View(kW, kH), nullptr);
  void* gles = SR_CreateHandle();
  void* metal = SR_CreateHandle();
  void* layer = QMetalLayerCreate(kW, kH);
  int gles_sub = -1, metal_sub = -1;
  ASSERT_EQ(SR_Init(gles, SR_PF_I420, SR_RE_OPENGLES), SR_OK);
  ASSERT_EQ(SR_AddSubPort(gles, &gles_sub, nullptr, 0), SR_OK);
  ASSERT_EQ(SR_Init(metal, SR_PF_I420, SR_RE_METAL), SR_OK);
  ASSERT_EQ(SR_AddSubPort(metal, &metal_sub, layer, 0), SR_OK);
  tagSRRectF half{0, 0.5f, 0, 1};
  const struct {
    const char* name;
    std::function<int(void*, int)> call;
    int gles, metal;
  } cases[] = {
      // Culling is a state of 3D meshes on engine 7: refused on a flat sub-port.
      {"cull on", [](void* h, int s) { return SR_SetRenderState(h, s, SR_RST_CULL, 0); }, SR_OK,
       SR_ERR_SUPPORT},
      {"cull off", [](void* h, int s) { return SR_SetRenderState(h, s, SR_RST_CULL, 1); }, SR_OK,
       SR_ERR_SUPPORT},
      // Engine 7 knows two rectangles; engine 6 takes any other type and changes nothing.
      {"rectangle type 3",
       [&](void* h, int s) {
         return SR_SetDisplayRect(h, s, &half, static_cast<tagSRSetRectType>(3));
       },
       SR_OK, SR_ERR_SUPPORT},
      {"rectangle type 0",
       [&](void* h, int s) {
         return SR_SetDisplayRect(h, s, &half, static_cast<tagSRSetRectType>(0));
       },
       SR_OK, SR_ERR_SUPPORT},
      {"state 5",
       [](void* h, int s) {
         return SR_SetRenderState(h, s, static_cast<tagSRRenderStateType>(5), 1);
       },
       SR_ERR_SUPPORT, SR_ERR_SUPPORT},
      {"rotate 45", [](void* h, int s) { return SR_SetRenderState(h, s, SR_RST_ROTATE, 45); },
       SR_ERR_PARAM, SR_ERR_PARAM},
      {"rotate 90", [](void* h, int s) { return SR_SetRenderState(h, s, SR_RST_ROTATE, 90); },
       SR_OK, SR_OK},
      {"flip while rotated",
       [](void* h, int s) { return SR_SetRenderState(h, s, SR_RST_VERTICAL_FLIP, 1); },
       SR_ERR_SUPPORT, SR_ERR_SUPPORT},
      {"source rectangle",
       [&](void* h, int s) { return SR_SetDisplayRect(h, s, &half, SR_RT_SOURCE); }, SR_OK, SR_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(gles, gles_sub), c.gles);
    EXPECT_EQ(c.call(metal, metal_sub), c.metal);
  }
  SR_DestroyHandle(gles);
  SR_DestroyHandle(metal);
  QMetalLayerDestroy(layer);
}

// A sub-port renderer of engine 7 drawing a black picture into a target, for the calls of one
// case inside its pass.
class OverlayPass {
 public:
  explicit OverlayPass(int w = 64, int h = 48) : w_(w), h_(h) {
    layer_ = QMetalLayerCreate(w, h);
    qmtl::Device* device = nullptr;
    ok_ =
        MetalDevice(&device) == SR_OK && layer_ != nullptr &&
        render_.Init(device, static_cast<qmtl::Layer*>(layer_), SR_PF_RGBA, 0, nullptr) == SR_OK &&
        render_.UpdateWindow() == SR_OK &&
        video_.Create(4, 4, MTL_PF_RGBA8, false, false, device) == SR_OK &&
        target_.Create(w, h, false, device) == SR_OK;
    if (!ok_) return;
    const std::vector<uint8_t> black(4 * 4 * 4, 0);
    MTLTexture* planes[1] = {&video_};
    ok_ = video_.SetData(black.data()) == SR_OK && render_.SetTextures(planes, 1) == SR_OK &&
          render_.SetVideoResolution(4, 4) == SR_OK;
    queue_.reset(device->NewCommandQueue());
    ok_ = ok_ && queue_;
  }
  ~OverlayPass() { QMetalLayerDestroy(layer_); }
  bool ok() const { return ok_; }
  CMTLSubRender& render() { return render_; }
  // Draws the picture, then `calls`; 1 when the pass ran. `result` gets what `calls` returned.
  bool Run(const std::function<int(CMTLSubRender&)>& calls, int* result) {
    MtlRef<qmtl::CommandBuffer> commands(queue_->NewCommandBuffer());
    if (!commands) return false;
    MtlRef<qmtl::RenderCommandEncoder> encoder(
        commands->NewRenderCommandEncoder(*target_.GetFBO()));
    if (!encoder || render_.Render(encoder.get()) != SR_OK) return false;
    *result = calls(render_);
    render_.EndPass();
    encoder->EndEncoding();
    commands->Commit();
    commands->WaitUntilCompleted();
    return commands->status() == 1;
  }

 private:
  int w_, h_;
  void* layer_ = nullptr;
  bool ok_ = false;
  CMTLSubRender render_;
  MTLTexture video_;
  MTLRenderTarget target_;
  MtlRef<qmtl::CommandQueue> queue_;
};

std::vector<tagSRPointF> Zigzag(int n) {
  std::vector<tagSRPointF> p(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    p[i] = {0.1f + 0.8f * static_cast<float>(i) / static_cast<float>(n), (i % 2) ? 0.3f : 0.7f};
  }
  return p;
}

// The edge cases: codes, and the triangles a line or block call drew (-1: not asked).
TEST(MetalOverlayCases, CodesAndSegmentsOfTheEdgeCases) {
  std::vector<tagSRPointF> many = Zigzag(1024);
  tagSRPointF twice[3] = {{0.2f, 0.2f}, {0.2f, 0.2f}, {0.6f, 0.2f}};
  tagSRPointF off[2] = {{-5, -3}, {7, 9}};
  tagSRPointF quad[4] = {{0.1f, 0.1f}, {0.9f, 0.1f}, {0.9f, 0.9f}, {0.1f, 0.9f}};
  tagSRRectF band{0, 1, 0.25f, 0.5f};
  tagSRFontParam thin{g_text, &many[0], &g_red, 1, 8, false, nullptr, 0};
  tagSRFontParam nothing{g_empty, &many[0], &g_red, 12, 12, false, nullptr, 0};
  tagSRPointF at{0.1f, 0.1f};
  using R = CMTLSubRender;
  const struct {
    const char* name;
    std::function<int(R&)> call;
    int result, triangles;
  } cases[] = {
      {"1 point", [&](R& r) { return r.DrawLines(many.data(), 1, false, &g_red, 2, false); },
       SR_ERR_PARAM, -1},
      {"1024 points", [&](R& r) { return r.DrawLines(many.data(), 1024, false, &g_red, 2, false); },
       SR_ERR_PARAM, -1},
      {"1023 points", [&](R& r) { return r.DrawLines(many.data(), 1023, false, &g_red, 2, false); },
       SR_OK, 2 * 1022},
      {"closed triangle", [&](R& r) { return r.DrawLines(many.data(), 3, true, &g_red, 2, false); },
       SR_OK, 2 * 3},
      {"closed 2 points", [&](R& r) { return r.DrawLines(many.data(), 2, true, &g_red, 2, false); },
       SR_OK, 2 * 1},
      {"coincident points", [&](R& r) { return r.DrawLines(twice, 3, false, &g_red, 1, false); },
       SR_OK, 2},
      {"nothing but coincident points",
       [&](R& r) { return r.DrawLines(twice, 2, false, &g_red, 1, false); }, SR_ERR_PARAM, -1},
      {"width 0", [&](R& r) { return r.DrawLines(many.data(), 3, false, &g_red, 0, false); },
       SR_ERR_PARAM, -1},
      {"null points", [&](R& r) { return r.DrawLines(nullptr, 3, false, &g_red, 1, false); },
       SR_ERR_PARAM, -1},
      {"null colour", [&](R& r) { return r.DrawLines(many.data(), 3, false, nullptr, 1, false); },
       SR_ERR_PARAM, -1},
      {"off the picture", [&](R& r) { return r.DrawLines(off, 2, false, &g_red, 3, false); }, SR_OK,
       2},
      {"records not adding up",
       [&](R& r) {
         tagSRLineParam l[2] = {{many.data(), 3, false, &g_red, 1}, {twice, 3, false, &g_red, 1}};
         return r.DrawLinesEx(l, 2, 7, false);
       },
       SR_ERR_PARAM, -1},
      {"a record without points",
       [&](R& r) {
         tagSRLineParam l[2] = {{many.data(), 3, false, &g_red, 1}, {nullptr, 3, false, &g_red, 1}};
         return r.DrawLinesEx(l, 2, 6, false);
       },
       SR_ERR_PARAM, -1},
      {"two records",
       [&](R& r) {
         tagSRLineParam l[2] = {{many.data(), 3, false, &g_red, 1}, {quad, 4, true, &g_red, 2}};
         return r.DrawLinesEx(l, 2, 7, false);
       },
       SR_OK, 2 * (2 + 4)},
      {"filled quad", [&](R& r) { return r.DrawLines(quad, 4, true, &g_red, 1, true); }, SR_OK, 2},
      {"filled open record", [&](R& r) { return r.DrawLines(quad, 4, false, &g_red, 1, true); },
       SR_ERR_PARAM, -1},
      {"filled with 2 points", [&](R& r) { return r.DrawLines(quad, 2, true, &g_red, 1, true); },
       SR_ERR_PARAM, -1},
      {"text glyph width 1",
       [&](R& r) { return r.DrawFont(g_text, &at, &g_red, 1, 8, false, nullptr, 0); }, SR_ERR_PARAM,
       -1},
      {"text background without colour",
       [&](R& r) { return r.DrawFont(g_text, &at, &g_red, 12, 12, true, nullptr, 0); },
       SR_ERR_PARAM, -1},
      {"text null",
       [&](R& r) { return r.DrawFont(nullptr, &at, &g_red, 12, 12, false, nullptr, 0); },
       SR_ERR_PARAM, -1},
      {"records: glyph width 1 skipped", [&](R& r) { return r.DrawFontEx(&thin, 1); }, SR_OK, -1},
      {"empty text", [&](R& r) { return r.DrawFontEx(&nothing, 1); }, SR_OK, -1},
      {"no text records", [&](R& r) { return r.DrawFontEx(&nothing, 0); }, SR_ERR_PARAM, -1},
      {"mosaic block 0", [&](R& r) { return r.DrawMosaic(&band, 0); }, SR_ERR_PARAM, -1},
      {"mosaic without a rectangle", [&](R& r) { return r.DrawMosaic(nullptr, 8); }, SR_ERR_PARAM,
       -1},
      {"mosaic block 1", [&](R& r) { return r.DrawMosaic(&band, 1); }, SR_OK, -1},
      {"mosaic block larger than the video", [&](R& r) { return r.DrawMosaic(&band, 4096); }, SR_OK,
       -1},
  };
  OverlayPass pass;
  ASSERT_TRUE(pass.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int result = -1;
    ASSERT_TRUE(pass.Run(c.call, &result));
    EXPECT_EQ(result, c.result);
    if (c.triangles >= 0) {
      EXPECT_EQ(pass.render().last_overlay_triangles(), c.triangles);
    }
  }
  // Outside a pass there is nothing to draw into.
  EXPECT_EQ(pass.render().DrawLines(quad, 4, true, &g_red, 1, false), SR_ERR_ORDER);
  EXPECT_EQ(pass.render().DrawMosaic(&band, 8), SR_ERR_ORDER);
  EXPECT_EQ(pass.render().DrawFont(g_text, &at, &g_red, 12, 12, false, nullptr, 0), SR_ERR_ORDER);
}

// A destination rectangle narrower than a pixel leaves lines no room: refused on this engine
// (engine 6 draws them invisibly); blocks and text are drawn.
TEST(MetalOverlayCases, ADestinationNarrowerThanAPixelRefusesLines) {
  OverlayPass pass;
  ASSERT_TRUE(pass.ok());
  tagSRRectF sliver{0.2f, 0.8f, 0.5f, 0.51f};  // 0.64 pixels of 64
  ASSERT_EQ(pass.render().SetDisplayRect(&sliver, SR_RT_DESTINATION), SR_OK);
  tagSRPointF quad[4] = {{0.1f, 0.1f}, {0.9f, 0.1f}, {0.9f, 0.9f}, {0.1f, 0.9f}};
  int result = -1;
  ASSERT_TRUE(pass.Run(
      [&](CMTLSubRender& r) { return r.DrawLines(quad, 4, true, &g_red, 2, false); }, &result));
  EXPECT_EQ(result, SR_ERR_PARAM);
  ASSERT_TRUE(pass.Run(
      [&](CMTLSubRender& r) { return r.DrawLines(quad, 4, true, &g_red, 2, true); }, &result));
  EXPECT_EQ(result, SR_OK);
}

// The glyph height of a record equal to its width is laid out one less and written back.
TEST(MetalOverlayCases, EqualGlyphSidesAreWrittenBackOneLess) {
  OverlayPass pass;
  ASSERT_TRUE(pass.ok());
  tagSRPointF at{0.1f, 0.1f};
  tagSRFontParam record{g_text, &at, &g_red, 24, 24, false, nullptr, 0};
  int result = -1;
  ASSERT_TRUE(pass.Run([&](CMTLSubRender& r) { return r.DrawFontEx(&record, 1); }, &result));
  EXPECT_EQ(result, SR_OK);
  EXPECT_EQ(record.nGlyphHeight, 23);
}

// A font file that cannot be loaded is reported; the system font is loaded again on request and
// the text is drawn with it.
TEST(MetalOverlayCases, AFontThatCannotBeLoadedIsReported) {
  OverlayPass pass;
  ASSERT_TRUE(pass.ok());
  EXPECT_EQ(pass.render().SetFontPath("/nonexistent/qv-font.ttf"), SR_ERR_FONT);
  EXPECT_EQ(pass.render().SetFontPath(nullptr), SR_OK);
  tagSRPointF at{0.1f, 0.1f};
  int result = -1;
  ASSERT_TRUE(pass.Run(
      [&](CMTLSubRender& r) { return r.DrawFont(g_text, &at, &g_red, 12, 12, false, nullptr, 0); },
      &result));
  EXPECT_EQ(result, SR_OK);
}

// Two handles draw their overlays from their own threads: texts of different sizes meet in the
// process-wide glyph cache. Every frame of a thread shows what its first frame showed.
TEST(MetalThreads, OverlaysOfTwoHandlesOnTwoThreads) {
  struct Side {
    wchar_t* text;
    int glyph;
    int same = 0;
  };
  auto run = [](Side* side) {
    void* handle = SR_CreateHandle();
    void* layer = QMetalLayerCreate(64, 48);
    int sub = -1;
    Scene scene{"thread", nullptr, [side](void* h, int s, bool) {
                  tagSRPointF at{0.05f, 0.1f};
                  tagSRPointF line[3] = {{0.1f, 0.9f}, {0.5f, 0.5f}, {0.9f, 0.9f}};
                  tagSRRectF band{0.5f, 1, 0.6f, 0.9f};
                  return All({[&] {
                                return SR_DrawFont(h, s, side->text, &at, &g_yellow, side->glyph,
                                                   side->glyph, true, &g_shade, 0);
                              },
                              [&] { return SR_DrawLines(h, s, line, 3, false, &g_red, 2, false); },
                              [&] { return SR_DrawMosaic(h, s, &band, 4); }});
                }};
    Call call{&scene, handle, false};
    if (SR_Init(handle, SR_PF_I420, SR_RE_METAL) == SR_OK &&
        SR_AddSubPort(handle, &sub, layer, 0) == SR_OK &&
        SR_SetCallBack(handle, sub, DrawScene, &call, 0) == SR_OK) {
      std::vector<uint8_t> frame = Gradient(), first;
      for (int i = 0; i < 12; ++i) {
        call.result = -1;
        if (SR_UpdateFrameData(handle, frame.data(), kFW, kFH, nullptr, nullptr, &sub) != SR_OK ||
            SR_Display(handle, sub) != SR_OK || call.result != SR_OK) {
          continue;
        }
        int w = 64, h = 48;
        std::vector<uint8_t> bgra(64 * 48 * 4);
        if (QMetalLayerReadPresented(layer, bgra.data(), &w, &h) != 1) continue;
        if (first.empty()) first = bgra;
        side->same += bgra == first ? 1 : 0;
      }
    }
    SR_DestroyHandle(handle);
    QMetalLayerDestroy(layer);
  };
  Side a{g_text, 14}, b{g_other, 19};
  std::thread one(run, &a), two(run, &b);
  one.join();
  two.join();
  EXPECT_EQ(a.same, 12);
  EXPECT_EQ(b.same, 12);
}

}  // namespace
