// Engine 7 on the Metal-shaped layer: the back end's order rules and codes, its resources, the
// render-target pass (splices, mipmaps, log texts) and sub-port queues, read back from layers.
#include <GLES2/gl2.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gl_fixture.h"
#include "mtl_render.h"
#include "mtl_resources.h"
#include "mtl_sub_render.h"
#include "platform/metal.h"
#include "platform/pixel_buffer.h"
#include "rgb565.h"
#include "sr_api.h"

namespace {

// One call of the log callback, kept for later checks. The text is copied into a string, so an
// entry stays readable after the callback has returned.
struct LogLine {
  int port, level, module, error;
  std::string text;
};
// Shared by the tests that register Collect. They clear it before the step they look at, since
// lines from earlier steps would otherwise satisfy or spoil a check.
std::vector<LogLine> g_lines;
// The callback's argument order differs from the struct's: text comes before error here but last
// in LogLine, so the initialiser swaps them.
void Collect(int port, int level, int module, const char* text, int error) {
  g_lines.push_back({port, level, module, error, text});
}
// Finds the first line whose text matches exactly, or returns null. The pointer leads into
// g_lines, so it holds only until the next line is appended or the list is cleared.
const LogLine* Logged(const std::string& text) {
  for (const LogLine& l : g_lines) {
    if (l.text == text) return &l;
  }
  return nullptr;
}
// Searches the Metal layer's own log, which is separate from the lines Collect gathers. The match
// is exact, so a text logged with a trailing newline must be asked for with it.
bool SystemLogged(const std::string& text) {
  for (const std::string& line : MetalSystemLogLines()) {
    if (line == text) return true;
  }
  return false;
}

// A solid I420 frame of one colour (Y, U, V).
std::vector<uint8_t> Solid(int w, int h, uint8_t y, uint8_t u, uint8_t v) {
  // Everything starts as luma and the two chroma quarters are then overwritten. For 64 x 48 that
  // is 4608 bytes: Y fills 0 to 3071, U 3072 to 3839 and V 3840 to 4607. Width and height must be
  // even for the planes to come out whole.
  std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3 / 2, y);
  std::fill(frame.begin() + w * h, frame.begin() + w * h * 5 / 4, u);
  std::fill(frame.begin() + w * h * 5 / 4, frame.end(), v);
  return frame;
}

// The layer's last presented picture (BGRA, top row first).
std::vector<uint8_t> Presented(void* layer, int* w = nullptr, int* h = nullptr) {
  // Reads in two steps: a call with a null buffer asks for the size, and a second one fills a
  // vector of exactly that size.
  int width = 0, height = 0;
  // With no picture to read, the result is empty and the caller's w and h stay as they were. Tests
  // that start them at 0 can therefore check either the vector or the width before indexing.
  if (QMetalLayerReadPresented(layer, nullptr, &width, &height) != 1) return {};
  std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
  QMetalLayerReadPresented(layer, bgra.data(), &width, &height);
  if (w != nullptr) *w = width, *h = height;
  return bgra;
}
// Returns blue, green and red in that order and drops alpha. The index is not checked, so x and y
// must lie inside the picture. For a width of 64, pixel (32, 24) starts at byte (24 * 64 + 32) * 4
// = 6272.
std::vector<int> Pixel(const std::vector<uint8_t>& bgra, int w, int x, int y) {
  const uint8_t* p = &bgra[(static_cast<size_t>(y) * w + x) * 4];
  return {p[0], p[1], p[2]};
}
// The length of a rules the loop, so b must be at least as long. A difference equal to the
// tolerance still passes; the margin absorbs the rounding of the YUV to RGB conversion.
bool Near(const std::vector<int>& a, const std::vector<int>& b, int tolerance) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (abs(a[i] - b[i]) > tolerance) return false;
  }
  return true;
}

// Gives a test a fresh handle, already initialised for I420 on the Metal engine, and owns the
// layers the test asks for.
class SrMetal : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = SR_CreateHandle();
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can rely on an
    // initialised handle. TearDown still runs.
    ASSERT_EQ(SR_Init(handle_, SR_PF_I420, SR_RE_METAL), SR_OK);
  }
  void TearDown() override {
    // The handle goes first, so its sub-ports are gone before the layers they present to are
    // destroyed.
    SR_DestroyHandle(handle_);
    for (void* layer : layers_) QMetalLayerDestroy(layer);
  }
  // The fixture keeps the layer and destroys it in TearDown, so a test must not destroy it itself.
  // This also lets a test pass Layer(...) straight into a call without holding the pointer.
  void* Layer(int w, int h) {
    layers_.push_back(QMetalLayerCreate(w, h));
    return layers_.back();
  }
  void* handle_ = nullptr;
  std::vector<void*> layers_;
};

TEST_F(SrMetal, OrderRulesAndTheCodesOfThisEngine) {
  g_lines.clear();
  ASSERT_EQ(SR_RegisterLogCallBack(Collect, nullptr), 1);
  int sub = -1;
  EXPECT_EQ(SR_AddSubPort(handle_, &sub, nullptr, 0), SR_ERR_PARAM);  // no layer
  void* layer = Layer(64, 48);
  void* second = Layer(32, 32);
  ASSERT_EQ(SR_AddSubPort(handle_, &sub, layer, 0), SR_OK);
  int other = -1;
  ASSERT_EQ(SR_AddSubPort(handle_, &other, second, 0), SR_OK);
  // Both sub-ports exist by now, so what is missing is only the frame. Post-processing is held to
  // the same rule below, although 0.5 is a valid brightness.
  EXPECT_EQ(SR_Display(handle_, sub), SR_ERR_ORDER);  // before the first upload
  float value = 0;
  EXPECT_EQ(SR_SetImagePostProcess(handle_, sub, SR_PPT_BRIGHTNESS, 0.5f), SR_ERR_ORDER);
  // This engine takes the window size from the layer's drawable, so setting it through the API is
  // unsupported even with the size the layer already has.
  EXPECT_EQ(SR_SetWndResolution(handle_, sub, 64, 48), SR_ERR_SUPPORT);
  unsigned texture = 0;
  EXPECT_EQ(SR_GetHWDTexture(handle_, &texture), SR_ERR_SUPPORT);
  EXPECT_EQ(SR_SetIOSFlutterFlag(handle_), SR_ERR_SUPPORT);
  EXPECT_EQ(SR_SetRenderMode(handle_, sub, 0, false), SR_OK);  // without effect
  std::vector<uint8_t> frame = Solid(64, 48, 81, 90, 240);     // red
  // One upload serves the whole handle. The loop below displays both sub-ports from it, although
  // only sub is passed here.
  ASSERT_EQ(SR_UpdateFrameData(handle_, frame.data(), 64, 48, nullptr, nullptr, &sub), SR_OK);
  for (auto [s, l] : {std::pair{sub, layer}, {other, second}}) {
    ASSERT_EQ(SR_Display(handle_, s), SR_OK);
    int w = 0, h = 0;
    std::vector<uint8_t> bgra = Presented(l, &w, &h);
    ASSERT_FALSE(bgra.empty());
    // The layers differ in size and shape (64 x 48 and 32 x 32). A solid frame makes scaling
    // irrelevant, so the centre pixel is enough.
    EXPECT_TRUE(Near(Pixel(bgra, w, w / 2, h / 2), {0, 0, 255}, 3))
        << Pixel(bgra, w, w / 2, h / 2)[2];
  }
  // Post-processing: the range first, then the type; no log line on this engine.
  g_lines.clear();
  // 1.2 is above the accepted range. The list was cleared just before, so a single logged line
  // would make the next check fail.
  EXPECT_EQ(SR_SetImagePostProcess(handle_, sub, SR_PPT_BRIGHTNESS, 1.2f), SR_ERR_PARAM);
  EXPECT_TRUE(g_lines.empty());
  // Type 7 comes with a value that is in range, so the range check passes and the type is what
  // gets refused.
  EXPECT_EQ(SR_SetImagePostProcess(handle_, sub, static_cast<tagSRPostProcType>(7), 0.5f),
            SR_ERR_SUPPORT);
  EXPECT_EQ(SR_SetImagePostProcess(handle_, sub, SR_PPT_HUE, -0.5f), SR_ERR_PARAM);
  EXPECT_EQ(SR_SetImagePostProcess(handle_, sub, SR_PPT_BRIGHTNESS, 0.5f), SR_OK);
  // Written through one sub-port and read through the other, which shows that the value belongs to
  // the handle.
  EXPECT_EQ(SR_GetImagePostProcess(handle_, other, SR_PPT_BRIGHTNESS, &value), SR_OK);
  EXPECT_FLOAT_EQ(value, 0.5f);  // one setting for every sub-port
  // A translation to 256 leaves no valid format until another one.
  EXPECT_EQ(SR_SetPixelFormatTranslation(handle_, SR_PF_HARD), SR_ERR_SUPPORT);
  // Only failure is required here, not a particular code. The same upload must succeed once a
  // valid translation is set again two lines below.
  EXPECT_NE(SR_UpdateFrameData(handle_, frame.data(), 64, 48, nullptr, nullptr, &sub), SR_OK);
  EXPECT_EQ(SR_SetPixelFormatTranslation(handle_, SR_PF_I420), SR_OK);
  EXPECT_EQ(SR_UpdateFrameData(handle_, frame.data(), 64, 48, nullptr, nullptr, &sub), SR_OK);
  // Unregistering keeps later tests from adding lines to g_lines.
  SR_RegisterLogCallBack(nullptr, nullptr);
}

// A device that passes everything on to `real`, counts the textures it makes and can refuse
// depth textures: the only way to make half of a render target's resize fail.
class WatchedDevice : public qmtl::Device {
 public:
  // The real device is borrowed, neither retained nor released, so it must outlive this wrapper.
  explicit WatchedDevice(qmtl::Device* real) : real_(real) {}
  ~WatchedDevice() override = default;
  bool refuse_depth = false;
  int textures_made = 0;
  void Retain() override {}  // lives on the stack, longer than what shares it
  void Release() override {}
  qmtl::CommandQueue* NewCommandQueue() override { return real_->NewCommandQueue(); }
  // A refused depth texture returns before the counter, so textures_made holds only the requests
  // passed on to the real device.
  qmtl::Texture* NewTexture(const qmtl::TextureDescriptor& d) override {
    if (refuse_depth && d.format == qmtl::PixelFormat::kDepth32Float) return nullptr;
    ++textures_made;
    return real_->NewTexture(d);
  }
  qmtl::Buffer* NewBuffer(size_t length, const void* bytes) override {
    return real_->NewBuffer(length, bytes);
  }
  qmtl::Library* NewLibraryWithFile(const std::string& path, std::string* error) override {
    return real_->NewLibraryWithFile(path, error);
  }
  qmtl::RenderPipelineState* NewRenderPipelineState(const qmtl::RenderPipelineDescriptor& d,
                                                    std::string* error) override {
    return real_->NewRenderPipelineState(d, error);
  }
  qmtl::DepthStencilState* NewDepthStencilState(qmtl::CompareFunction compare,
                                                bool write) override {
    return real_->NewDepthStencilState(compare, write);
  }

 private:
  qmtl::Device* real_;
};

TEST(MetalResources, WrappersRefuseWhatTheyCannotDo) {
  qmtl::Device* device = nullptr;
  ASSERT_EQ(MetalDevice(&device), SR_OK);
  MTLTexture depth;
  // A depth texture can be created but not filled from memory, hence the parameter error from
  // SetData below.
  ASSERT_EQ(depth.Create(8, 8, MTL_PF_DEPTH32F, true, false, device), SR_OK);
  uint8_t bytes[256] = {};
  EXPECT_EQ(depth.SetData(bytes), SR_ERR_PARAM);
  MTLTexture none;
  // An object that was never created reports an order error, while bad arguments to Create report
  // a parameter error. The two must stay distinct, as callers tell the cases apart by the code.
  EXPECT_EQ(none.SetData(bytes), SR_ERR_ORDER);
  EXPECT_EQ(none.Resize(8, 8, false), SR_ERR_ORDER);
  EXPECT_EQ(none.Create(0, 8, MTL_PF_R8, false, false, device), SR_ERR_PARAM);
  // Neither a zero side nor the format number 4 is accepted, and the same object can be tried
  // again after a refusal.
  EXPECT_EQ(none.Create(8, 8, 4, false, false, device), SR_ERR_PARAM);

  MTLRenderTarget target;
  EXPECT_EQ(target.Resize(8, 8, false), SR_ERR_ORDER);
  ASSERT_EQ(target.Create(16, 8, false, device), SR_OK);
  // Baseline for the counts below. An unchanged size must make no textures and keep the same
  // colour texture object.
  const int made = target.textures_made();
  qmtl::Texture* colour = target.GetTexture()->GetTexture();
  EXPECT_EQ(target.Resize(16, 8, false), SR_OK);
  EXPECT_EQ(target.textures_made(), made);
  EXPECT_EQ(target.GetTexture()->GetTexture(), colour);
  EXPECT_EQ(target.Resize(0, 8, false), SR_ERR_PARAM);
  EXPECT_EQ(target.Resize(32, 8, false), SR_OK);
  // A new size makes exactly two textures, colour and depth. Because the count starts from the
  // same baseline, it also shows that the refused 0 x 8 resize made none.
  EXPECT_EQ(target.textures_made(), made + 2);
  // The pass descriptor holds a texture pointer of its own. It must follow each remake, or the
  // next pass would draw into the replaced texture.
  EXPECT_EQ(target.GetFBO()->color.texture, target.GetTexture()->GetTexture());

  {
    // Half a resize: the colour texture is remade, the depth one is refused.
    WatchedDevice refusing(device);
    MTLRenderTarget half;
    ASSERT_EQ(half.Create(16, 8, false, &refusing), SR_OK);
    refusing.refuse_depth = true;
    // Colour is remade at 32 wide and then depth is refused, so the target is left with textures
    // of two sizes. The descriptor must still name the textures actually held.
    EXPECT_EQ(half.Resize(32, 8, false), SR_ERR_ALLOC);
    EXPECT_EQ(half.GetFBO()->color.texture, half.GetTexture()->GetTexture());
    EXPECT_EQ(half.GetFBO()->depth.texture, half.GetDepth()->GetTexture());
    // Back to the size it had: both textures must be that size again, not just the count.
    EXPECT_EQ(half.Resize(16, 8, false), SR_OK);
    EXPECT_EQ(half.GetTexture()->GetTexture()->width(), 16);
    EXPECT_EQ(half.GetDepth()->GetTexture()->width(), 16);
    EXPECT_EQ(half.GetFBO()->color.texture, half.GetTexture()->GetTexture());
    EXPECT_EQ(half.GetFBO()->depth.texture, half.GetDepth()->GetTexture());
  }

  MTLVertexBuffer buffers;
  EXPECT_EQ(buffers.Create("position"), SR_OK);
  // Buffers are found by name, so a second Create with the same name is refused. SetData on a name
  // that was never created fails as well.
  EXPECT_EQ(buffers.Create("position"), SR_ERR_PARAM);
  const float xy[4] = {0, 1, 2, 3};
  // The length is in bytes and the count in vertices: 16 bytes are four floats, which over 2
  // vertices gives two floats a vertex.
  EXPECT_EQ(buffers.SetData("position", 16, 2, xy, device), SR_OK);
  EXPECT_EQ(buffers.SetData("nope", 16, 2, xy, device), SR_ERR_PARAM);
  EXPECT_EQ(buffers.SetData("position", 0, 2, xy, device), SR_ERR_PARAM);
  stMTLVBO vbo;
  EXPECT_EQ(buffers.GetVBO("position", &vbo), SR_OK);
  EXPECT_EQ(vbo.count, 2);
  EXPECT_EQ(buffers.DeleteVBO("position"), SR_OK);
  // The first delete removed the name, so the second finds nothing to delete.
  EXPECT_EQ(buffers.DeleteVBO("position"), SR_ERR_PARAM);

  MTLRenderPipeline pipeline;
  // The vertex function exists but the fragment name does not, which ends in the shader error and
  // the system log line checked below.
  EXPECT_EQ(pipeline.InitRenderPipeline("BasicVertexShader", "NoSuchFragmentShader",
                                        qmtl::PixelFormat::kBGRA8Unorm,
                                        qmtl::PixelFormat::kDepth32Float, false, device),
            SR_ERR_SHADER);
  EXPECT_TRUE(SystemLogged("DirirOderuz: default.metallib not found"));
  // The same object can be initialised after a failed attempt, so the failure must leave no state
  // that blocks a retry.
  EXPECT_EQ(pipeline.InitRenderPipeline("BasicVertexShader", "YV12FragmentShader",
                                        qmtl::PixelFormat::kBGRA8Unorm,
                                        qmtl::PixelFormat::kDepth32Float, false, device),
            SR_OK);
}

TEST(MetalSubRender, ANilLayerHasNoDepthTextureAndNoWindow) {
  qmtl::Device* device = nullptr;
  ASSERT_EQ(MetalDevice(&device), SR_OK);
  CMTLSubRender render;
  // Init accepts a null layer; what depends on one then has nothing to offer: no depth texture,
  // and UpdateWindow reports a parameter error.
  ASSERT_EQ(render.Init(device, nullptr, SR_PF_I420, 0, nullptr), SR_OK);
  EXPECT_EQ(render.GetDepthTexture(), nullptr);
  EXPECT_EQ(render.UpdateWindow(), SR_ERR_PARAM);
  EXPECT_TRUE(render.GetRenderMode());
  CMTLSubRender bad_format;
  // Formats 0 and 4 are both refused as unsupported, whereas a missing device is a parameter
  // error.
  EXPECT_EQ(bad_format.Init(device, nullptr, 0, 0, nullptr), SR_ERR_SUPPORT);
  EXPECT_EQ(bad_format.Init(device, nullptr, 4, 0, nullptr), SR_ERR_SUPPORT);
  CMTLSubRender no_device;
  EXPECT_EQ(no_device.Init(nullptr, nullptr, SR_PF_I420, 0, nullptr), SR_ERR_PARAM);
  void* layer = QMetalLayerCreate(40, 30);
  CMTLSubRender with_layer;
  ASSERT_EQ(with_layer.Init(device, static_cast<qmtl::Layer*>(layer), SR_PF_RGBA, 0, nullptr),
            SR_OK);
  ASSERT_NE(with_layer.GetDepthTexture(), nullptr);
  // The depth texture is made as wide as the layer's drawable, because both are attached to the
  // same pass.
  EXPECT_EQ(with_layer.GetDepthTexture()->width(), 40);
  QMetalLayerSetDrawableSize(layer, 50, 20);
  // The drawable was resized behind the renderer's back. UpdateWindow picks up the new 50 x 20,
  // after which the depth texture and the reported window size must both agree with it.
  EXPECT_EQ(with_layer.UpdateWindow(), SR_OK);
  EXPECT_EQ(with_layer.GetDepthTexture()->width(), 50);
  int w = 0, h = 0;
  with_layer.GetWndResolution(&w, &h);
  EXPECT_EQ(w, 50);
  EXPECT_EQ(h, 20);
  QMetalLayerDestroy(layer);  // the renderer keeps its own reference
}

TEST_F(SrMetal, SplicesAddUpAndAWholeFrameClearsFirst) {
  void* layer = Layer(128, 72);
  int sub = -1;
  ASSERT_EQ(SR_AddSubPort(handle_, &sub, layer, 0), SR_OK);
  std::vector<uint8_t> red = Solid(640, 720, 81, 90, 240);
  std::vector<uint8_t> blue = Solid(640, 720, 41, 240, 110);
  tagSRSpliceParam left{};
  // The splice names the size of the whole target, 1280 x 720, while each upload brings only a 640
  // x 720 part of it.
  left.nWidth = 1280, left.nHeight = 720;
  // The rectangle is in fractions of the target, vertical pair first: top 0, bottom 1, left 0,
  // right 0.5. That is columns 0 to 639 of 1280, exactly the width of the part.
  left.stDisplayRect = {0, 1, 0, 0.5f};
  tagSRSpliceParam right = left;
  right.stDisplayRect = {0, 1, 0.5f, 1};
  ASSERT_EQ(SR_UpdateFrameData(handle_, red.data(), 640, 720, nullptr, &left, &sub), SR_OK);
  // The second splice must leave the first one's half untouched, since both are shown by the
  // single display that follows.
  ASSERT_EQ(SR_UpdateFrameData(handle_, blue.data(), 640, 720, nullptr, &right, &sub), SR_OK);
  ASSERT_EQ(SR_Display(handle_, sub), SR_OK);
  int w = 0, h = 0;
  std::vector<uint8_t> bgra = Presented(layer, &w, &h);
  // At a width of 128 the samples lie at x = 32 and x = 96, the middle of each half and well away
  // from the seam.
  EXPECT_TRUE(Near(Pixel(bgra, w, w / 4, h / 2), {0, 0, 255}, 3));
  EXPECT_TRUE(Near(Pixel(bgra, w, 3 * w / 4, h / 2), {255, 0, 0}, 3));
  // A quarter frame without a splice replaces the whole target.
  std::vector<uint8_t> green = Solid(320, 180, 145, 54, 34);
  ASSERT_EQ(SR_UpdateFrameData(handle_, green.data(), 320, 180, nullptr, nullptr, &sub), SR_OK);
  ASSERT_EQ(SR_Display(handle_, sub), SR_OK);
  bgra = Presented(layer, &w, &h);
  EXPECT_TRUE(Near(Pixel(bgra, w, w / 4, h / 2), {0, 255, 0}, 3));
  // Before this frame the right half was blue and the left one red, so green at both points shows
  // that nothing of the splices remains.
  EXPECT_TRUE(Near(Pixel(bgra, w, 3 * w / 4, h / 2), {0, 255, 0}, 3));
}

// A whole frame that no display has shown yet is still under a splice that follows it, and a
// display after a whole frame shows that frame in every sub-port, one-pass or not.
TEST_F(SrMetal, AWholeFrameNotYetShownStaysUnderTheNextSplice) {
  void* layer = Layer(128, 72);
  void* adjusted = Layer(96, 54);
  int sub = -1, other = -1;
  ASSERT_EQ(SR_AddSubPort(handle_, &sub, layer, 0), SR_OK);
  ASSERT_EQ(SR_AddSubPort(handle_, &other, adjusted, 0), SR_OK);
  tagSRSpliceParam right{1280, 720, {0, 0}, {0, 1, 0.5f, 1}};
  // The frame is a temporary that dies at the end of this statement. The upload must have taken
  // the bytes by then, even though the picture is drawn later.
  ASSERT_EQ(SR_UpdateFrameData(handle_, Solid(1280, 720, 81, 90, 240).data(), 1280, 720, nullptr,
                               nullptr, &sub),
            SR_OK);
  ASSERT_EQ(SR_UpdateFrameData(handle_, Solid(640, 720, 41, 240, 110).data(), 640, 720, nullptr,
                               &right, &sub),
            SR_OK);
  // This display is the first since both uploads. Red on the left proves that the waiting whole
  // frame was drawn into the target before the splice went over its right half.
  ASSERT_EQ(SR_Display(handle_, other), SR_OK);
  int w = 0, h = 0;
  std::vector<uint8_t> bgra = Presented(adjusted, &w, &h);
  ASSERT_EQ(w, 96);
  EXPECT_TRUE(Near(Pixel(bgra, w, w / 4, h / 2), {0, 0, 255}, 3));
  EXPECT_TRUE(Near(Pixel(bgra, w, 3 * w / 4, h / 2), {255, 0, 0}, 3));
  // A whole blue frame: the plain window draws it from the planes, the other one (with a
  // brightness step of about one level) from the converted picture.
  ASSERT_EQ(SR_SetImagePostProcess(handle_, other, SR_PPT_BRIGHTNESS, 0.004f), SR_OK);
  std::vector<uint8_t> all_blue = Solid(1280, 720, 41, 240, 110);
  ASSERT_EQ(SR_UpdateFrameData(handle_, all_blue.data(), 1280, 720, nullptr, nullptr, &sub), SR_OK);
  ASSERT_EQ(SR_Display(handle_, other), SR_OK);
  ASSERT_EQ(SR_Display(handle_, sub), SR_OK);
  for (void* shown : {layer, adjusted}) {
    bgra = Presented(shown, &w, &h);
    ASSERT_GT(w, 0);
    // The left sample is the telling one: that side was red until now, while the right side was
    // blue already and would look correct even with an old picture.
    EXPECT_TRUE(Near(Pixel(bgra, w, w / 4, h / 4), {255, 0, 0}, 3));
    EXPECT_TRUE(Near(Pixel(bgra, w, 3 * w / 4, 3 * h / 4), {255, 0, 0}, 3));
  }
}

// A platform picture (420v) is read in place with its rows' padding skipped, and refused when
// it is smaller than the size given.
TEST_F(SrMetal, PixelBuffersAreShownWithTheirStrides) {
  constexpr int kW = 64, kH = 48;
  constexpr size_t kStride = 96;  // 32 bytes of padding a row, set to a colour shown nowhere
  // Luma takes 96 * 48 = 4608 bytes and chroma 96 * 24 = 2304. Filling with 16 first leaves that
  // value in the padding, where a wrong stride would pick it up.
  auto planes = std::make_shared<std::vector<uint8_t>>(kStride * kH * 3 / 2, 16);
  uint8_t* luma = planes->data();
  uint8_t* chroma = luma + kStride * kH;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) luma[y * kStride + x] = x < kW / 2 ? 81 : 41;  // red | blue
  }
  for (int y = 0; y < kH / 2; ++y) {
    for (int x = 0; x < kW / 2; ++x) {
      // U and V alternate, and x counts pairs, each covering two pixels. The colour edge is
      // therefore at pair 16, which is pixel 32, the same place as in the luma rows.
      chroma[y * kStride + 2 * x] = x < kW / 4 ? 90 : 240;
      chroma[y * kStride + 2 * x + 1] = x < kW / 4 ? 240 : 110;
    }
  }
  uint8_t* const bases[2] = {luma, chroma};
  const size_t strides[2] = {kStride, kStride};
  std::shared_ptr<platform::PixelBuffer> buffer;
  // The buffer is built over memory it did not allocate. Passing the shared pointer along lets it
  // hold that memory for as long as it needs it.
  ASSERT_EQ(platform::PixelBuffer::CreateWithPlanarBytes(kW, kH, platform::kPixelFormat420v, bases,
                                                         strides, planes, &buffer),
            0);
  // Initialises the fixture's handle a second time, replacing the I420 setup with the format for
  // platform pictures.
  ASSERT_EQ(SR_Init(handle_, SR_PF_HARD, SR_RE_METAL), SR_OK);
  void* layer = Layer(kW, kH);
  int sub = -1;
  ASSERT_EQ(SR_AddSubPort(handle_, &sub, layer, 0), SR_OK);
  // What is passed as frame data is the address of the PixelBuffer object, not of its pixels. The
  // engine finds planes and strides through it, so the buffer must stay alive across the calls.
  uint8_t* data = reinterpret_cast<uint8_t*>(buffer.get());
  // Two more columns or rows than the picture has would mean reading beyond its planes. After both
  // refusals the true size must still be accepted.
  EXPECT_EQ(SR_UpdateFrameData(handle_, data, kW + 2, kH, nullptr, nullptr, &sub), SR_ERR_PARAM);
  EXPECT_EQ(SR_UpdateFrameData(handle_, data, kW, kH + 2, nullptr, nullptr, &sub), SR_ERR_PARAM);
  ASSERT_EQ(SR_UpdateFrameData(handle_, data, kW, kH, nullptr, nullptr, &sub), SR_OK);
  ASSERT_EQ(SR_Display(handle_, sub), SR_OK);
  int w = 0, h = 0;
  std::vector<uint8_t> bgra = Presented(layer, &w, &h);
  ASSERT_EQ(w, kW);
  // Rows read with the wrong stride drift sideways. With 64 instead of 96, row 2 would start at
  // byte 128, which is row 1 at x = 32, so its left end would come out blue.
  for (int y : {2, kH / 2, kH - 3}) {
    EXPECT_TRUE(Near(Pixel(bgra, w, 3, y), {0, 0, 255}, 3)) << y;
    EXPECT_TRUE(Near(Pixel(bgra, w, kW / 4, y), {0, 0, 255}, 3)) << y;
    EXPECT_TRUE(Near(Pixel(bgra, w, 3 * kW / 4, y), {255, 0, 0}, 3)) << y;
    EXPECT_TRUE(Near(Pixel(bgra, w, kW - 3, y), {255, 0, 0}, 3)) << y;
  }
  // A frame larger than its crop is refused, as on OpenGL ES (crops are judged against that
  // engine below).
  tagSRCropInfo crop{kW, kH, kH, kW / 2, kW, 0};
  EXPECT_EQ(SR_UpdateFrameData(handle_, data, kW, kH, &crop, nullptr, &sub), SR_ERR_PARAM);
}

// The same 420v picture (gradients) through both engines, whole and cropped: engine 7's
// presented drawable against engine 6's framebuffer (RGBA, bottom row first), per channel
// within 2.
TEST_F(GlTest, PixelBufferPicturesMatchTheOpenGlesEngine) {
  constexpr int kW = 96, kH = 64;
  std::shared_ptr<platform::PixelBuffer> buffer;
  ASSERT_EQ(platform::PixelBuffer::Create(kW, kH, platform::kPixelFormat420v, &buffer), 0);
  // The planes may be written only between Lock and Unlock, and both take the same flags.
  ASSERT_EQ(buffer->Lock(0), 0);
  for (int y = 0; y < kH; ++y) {
    uint8_t* row = buffer->BaseAddress(0) + y * buffer->BytesPerRow(0);
    // The largest value is 20 + 2 * 95 + 63 = 273, which the cast wraps to 17 in that corner. This
    // does no harm, because both engines read the same bytes and are compared only with each
    // other.
    for (int x = 0; x < kW; ++x) row[x] = static_cast<uint8_t>(20 + 2 * x + y);
  }
  for (int y = 0; y < kH / 2; ++y) {
    // Rows are stepped by the buffer's own stride, which may be larger than the width.
    uint8_t* row = buffer->BaseAddress(1) + y * buffer->BytesPerRow(1);
    for (int x = 0; x < kW / 2; ++x) {
      row[2 * x] = static_cast<uint8_t>(60 + 3 * x);
      row[2 * x + 1] = static_cast<uint8_t>(200 - 4 * y);
    }
  }
  ASSERT_EQ(buffer->Unlock(0), 0);
  uint8_t* data = reinterpret_cast<uint8_t*>(buffer.get());
  ASSERT_NE(View(kW, kH), nullptr);
  const struct {
    const char* name;
    bool cropped;
    tagSRCropInfo crop;
  } cases[] = {{"whole", false, {}}, {"crop", true, {kW, kH, 56, 24, 88, 8}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tagSRCropInfo crop = c.crop;
    // A crop's frame is the crop's size (as for the byte formats).
    const int fw = c.cropped ? crop.nRight - crop.nLeft : kW;
    const int fh = c.cropped ? crop.nBottom - crop.nTop : kH;
    void* gles = SR_CreateHandle();
    int gles_sub = -1;
    ASSERT_EQ(SR_Init(gles, SR_PF_HARD, SR_RE_OPENGLES), SR_OK);
    ASSERT_EQ(SR_AddSubPort(gles, &gles_sub, nullptr, 0), SR_OK);
    // The OpenGL ES engine takes no layer and is told its window size. The view must be bound
    // first, because the display draws into the current framebuffer and glReadPixels reads from
    // it.
    ASSERT_EQ(SR_SetWndResolution(gles, gles_sub, kW, kH), SR_OK);
    view_->Bind();
    ASSERT_EQ(
        SR_UpdateFrameData(gles, data, fw, fh, c.cropped ? &crop : nullptr, nullptr, &gles_sub),
        SR_OK);
    ASSERT_EQ(SR_Display(gles, gles_sub), SR_OK);
    std::vector<uint8_t> rgba(static_cast<size_t>(kW) * kH * 4);
    glReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    SR_DestroyHandle(gles);

    void* metal = SR_CreateHandle();
    void* layer = QMetalLayerCreate(kW, kH);
    int sub = -1;
    ASSERT_EQ(SR_Init(metal, SR_PF_HARD, SR_RE_METAL), SR_OK);
    ASSERT_EQ(SR_AddSubPort(metal, &sub, layer, 0), SR_OK);
    ASSERT_EQ(SR_UpdateFrameData(metal, data, fw, fh, c.cropped ? &crop : nullptr, nullptr, &sub),
              SR_OK);
    ASSERT_EQ(SR_Display(metal, sub), SR_OK);
    int w = 0, h = 0;
    std::vector<uint8_t> bgra = Presented(layer, &w, &h);
    SR_DestroyHandle(metal);
    QMetalLayerDestroy(layer);
    // The loops index both pictures with kW and kH, so the presented size has to be confirmed
    // first.
    ASSERT_EQ(w, kW);
    ASSERT_EQ(h, kH);
    int worst = 0;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const uint8_t* m = &bgra[(static_cast<size_t>(y) * kW + x) * 4];
        // Row 0 of the Metal picture is compared with row 63 of the OpenGL ES one, as the latter
        // starts at the bottom.
        const uint8_t* g = &rgba[(static_cast<size_t>(kH - 1 - y) * kW + x) * 4];
        // The channel orders are mirrored too: for k = 0, red is m[2] in BGRA and g[0] in RGBA.
        // Alpha is not compared.
        for (int k = 0; k < 3; ++k) worst = std::max(worst, abs(m[2 - k] - g[k]));
      }
    }
    EXPECT_LE(worst, 2);
  }
}

TEST(MetalRender, MipmapsAreMadeWhenAntialiasingIsOn) {
  CMTLRender render;
  ASSERT_EQ(render.Init(SR_PF_I420), SR_OK);
  void* layer = QMetalLayerCreate(32, 32);
  int sub = -1;
  ASSERT_EQ(render.AddSubPort(&sub, layer, 0), SR_OK);
  // Switched on before the upload, so that the render target is made with its mipmap levels.
  ASSERT_EQ(render.SetAntialias(sub, true), SR_OK);
  // Left half red, right half blue: the smallest level is their mean.
  std::vector<uint8_t> frame = Solid(64, 64, 81, 90, 240);
  std::vector<uint8_t> blue = Solid(64, 64, 41, 240, 110);
  for (int y = 0; y < 64; ++y) {
    // Overwrites the right 32 luma bytes of each row. The chroma planes are 32 wide, so there it
    // is the right 16, with U starting at byte 4096 and V at 5120.
    std::copy_n(&blue[y * 64 + 32], 32, &frame[y * 64 + 32]);
  }
  for (int y = 0; y < 32; ++y) {
    std::copy_n(&blue[64 * 64 + y * 32 + 16], 16, &frame[64 * 64 + y * 32 + 16]);
    std::copy_n(&blue[64 * 64 * 5 / 4 + y * 32 + 16], 16, &frame[64 * 64 * 5 / 4 + y * 32 + 16]);
  }
  ASSERT_EQ(render.UpdateFrameData(frame.data(), 64, 64, nullptr, nullptr, &sub), SR_OK);
  qmtl::Texture* target = render.render_target()->GetTexture()->GetTexture();
  // Seven levels lead from 64 down to 1: 64, 32, 16, 8, 4, 2, 1. Level 6 is the single pixel read
  // below.
  ASSERT_EQ(target->mipmap_level_count(), 7);
  uint8_t top[4] = {};
  // No display comes first, so picture and levels must be complete by the time the render target
  // is looked at.
  ASSERT_TRUE(target->GetBytes(top, 4, qmtl::Region{0, 0, 1, 1}, 6));
  // Half the pixels have 255 in this channel and half have 0, so the mean is 127.5.
  EXPECT_NEAR(top[0], 128, 4);  // BGRA: blue
  EXPECT_NEAR(top[2], 128, 4);  // red
  render.DeInit();
  QMetalLayerDestroy(layer);
}

TEST(MetalRender, RenderTargetPassLogsItsFailures) {
  g_lines.clear();
  ASSERT_EQ(SR_RegisterLogCallBack(Collect, nullptr), 1);
  std::vector<uint8_t> frame = Solid(64, 48, 81, 90, 240);
  const struct {
    const char* step;
    const char* text;
    // The code is what the upload returns, while error is the number handed to the log callback.
    // They are independent values and are checked separately.
    int code, error;
  } cases[] = {
      {"target alloc", "VIRAV m_bMipmapOpen false. Alloc Memory m_pRTRGBA is Failed", SR_ERR_ALLOC,
       5},
      {"target create", "VIRAV m_bMipmapOpen false. Create Render Target is Failed. nRtn = %0x",
       SR_ERR_ALLOC, 2},
      {"target resize", "VIRAV The Size has Changed, Update Render Target. nRtn = %0x",
       SR_ERR_PARAM, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    g_lines.clear();
    // A new renderer for each case, so its target has not been made yet and a failed step leaves
    // nothing behind for the next one.
    CMTLRender render;
    ASSERT_EQ(render.Init(SR_PF_I420), SR_OK);
    int sub = 0;
    // The forced failure is set on the class, not on one renderer. It has to be cleared right
    // after the call, or later uploads in this process would fail too.
    CMTLRender::SetTestFailure(c.step);
    EXPECT_EQ(render.UpdateFrameData(frame.data(), 64, 48, nullptr, nullptr, &sub), c.code);
    CMTLRender::SetTestFailure(nullptr);
    // The render log keeps the text as it stands and appends the code in decimal.
    std::string text = c.text;
    // The literal "%0x" stays in the logged line and the code follows it, so the expected text is
    // the two joined together.
    if (text.find("%0x") != std::string::npos) text += std::to_string(c.code);
    const LogLine* line = Logged(text);
    ASSERT_NE(line, nullptr) << text;
    EXPECT_EQ(line->error, c.error);
    EXPECT_EQ(line->module, 1);
    EXPECT_EQ(line->level, 4);
  }
  // A negative splice size is logged, and the target's creation then refuses it.
  g_lines.clear();
  CMTLRender render;
  ASSERT_EQ(render.Init(SR_PF_I420), SR_OK);
  tagSRSpliceParam splice{};
  // Only the width is negative. The wrong size is logged first and execution goes on to the
  // creation, whose parameter error is what the upload returns.
  splice.nWidth = -4, splice.nHeight = 48;
  splice.stDisplayRect = {0, 1, 0, 1};
  int sub = 0;
  EXPECT_EQ(render.UpdateFrameData(frame.data(), 64, 48, nullptr, &splice, &sub), SR_ERR_PARAM);
  EXPECT_NE(Logged("VIRAV The Render Target Width Or Height is Negative"), nullptr);
  SR_RegisterLogCallBack(nullptr, nullptr);
}

TEST_F(SrMetal, CaptureIsTheTopFirstBgraOfThePresentedDrawable) {
  void* layer = Layer(64, 48);
  int sub = -1;
  ASSERT_EQ(SR_AddSubPort(handle_, &sub, layer, 0), SR_OK);
  // Top half red, bottom half blue.
  std::vector<uint8_t> frame = Solid(64, 48, 81, 90, 240);
  std::vector<uint8_t> blue = Solid(64, 48, 41, 240, 110);
  // Copies luma rows 24 to 47. The chroma planes have 24 rows of 32 bytes, so their lower half
  // starts 12 rows in: byte 3456 for U and 4224 for V.
  std::copy(blue.begin() + 64 * 24, blue.begin() + 64 * 48, frame.begin() + 64 * 24);
  std::copy(blue.begin() + 64 * 48 + 32 * 12, blue.begin() + 64 * 48 * 5 / 4,
            frame.begin() + 64 * 48 + 32 * 12);
  std::copy(blue.begin() + 64 * 48 * 5 / 4 + 32 * 12, blue.end(),
            frame.begin() + 64 * 48 * 5 / 4 + 32 * 12);
  ASSERT_EQ(SR_UpdateFrameData(handle_, frame.data(), 64, 48, nullptr, nullptr, &sub), SR_OK);
  ASSERT_EQ(SR_Display(handle_, sub), SR_OK);
  int w = 0, h = 0;
  std::vector<uint8_t> shown = Presented(layer, &w, &h);
  EXPECT_TRUE(Near(Pixel(shown, w, 10, 2), {0, 0, 255}, 3));   // top row red
  EXPECT_TRUE(Near(Pixel(shown, w, 10, 45), {255, 0, 0}, 3));  // bottom row blue
  int cw = 0, ch = 0, bytes = 0;
  // Passed in as 0 x 0, the size comes back as the layer's 64 x 48, and the byte count must be 64
  // * 48 * 4 = 12288 for the comparison below to hold.
  ASSERT_EQ(SR_GetCaptureSize(handle_, sub, &cw, &ch, &bytes), SR_OK);
  ASSERT_EQ(cw, 64);
  ASSERT_EQ(ch, 48);
  std::vector<uint8_t> captured(static_cast<size_t>(bytes));
  ASSERT_EQ(SR_CaptureScreen(handle_, sub, captured.data()), SR_OK);
  // Compares whole vectors, so size, row order, channel order and alpha must all be the same, with
  // no tolerance.
  EXPECT_EQ(captured, shown);
}

// Four sub-ports of one handle, each with its own rotation, displayed in turn; and two handles
// displayed from two threads (run under ThreadSanitizer too).
TEST_F(SrMetal, SubPortsPresentTheirOwnPictures) {
  std::vector<uint8_t> frame = Solid(64, 64, 81, 90, 240);
  std::vector<uint8_t> blue = Solid(64, 64, 41, 240, 110);
  // Makes the lower half blue: luma from row 32, and chroma from row 16 of its 32 rows.
  std::copy(blue.begin() + 64 * 32, blue.begin() + 64 * 64, frame.begin() + 64 * 32);
  std::copy(blue.begin() + 64 * 64 + 32 * 16, blue.begin() + 64 * 64 * 5 / 4,
            frame.begin() + 64 * 64 + 32 * 16);
  std::copy(blue.begin() + 64 * 64 * 5 / 4 + 32 * 16, blue.end(),
            frame.begin() + 64 * 64 * 5 / 4 + 32 * 16);
  std::vector<int> subs;
  std::vector<void*> layers;
  for (int k = 0; k < 4; ++k) {
    int sub = -1;
    layers.push_back(Layer(32, 32));
    ASSERT_EQ(SR_AddSubPort(handle_, &sub, layers.back(), 0), SR_OK);
    // Turns of 0, 90, 180 and 270 degrees. The state belongs to one sub-port, so setting it must
    // not affect the three others.
    ASSERT_EQ(SR_SetRenderState(handle_, sub, SR_RST_ROTATE, 90.f * k), SR_OK);
    subs.push_back(sub);
  }
  // A single upload feeds the four sub-ports, so the differences between their pictures come only
  // from their own state.
  ASSERT_EQ(SR_UpdateFrameData(handle_, frame.data(), 64, 64, nullptr, nullptr, &subs[0]), SR_OK);
  for (int round = 0; round < 3; ++round) {
    // Displaying in turn, three times over, makes the sub-ports alternate, so state leaking from
    // one to the next would end up in a layer's last picture.
    for (int k = 0; k < 4; ++k) ASSERT_EQ(SR_Display(handle_, subs[k]), SR_OK);
  }
  // Where the red half went: top, then turned by 90 degrees each.
  const int at[4][2] = {{16, 2}, {29, 16}, {16, 29}, {2, 16}};
  for (int k = 0; k < 4; ++k) {
    int w = 0, h = 0;
    std::vector<uint8_t> bgra = Presented(layers[k], &w, &h);
    std::vector<int> red = Pixel(bgra, w, at[k][0], at[k][1]);
    // The point mirrored through the centre must be blue: for k = 1, (29, 16) becomes (2, 15).
    // Checking both sides rules out a layer that is red all over.
    std::vector<int> opposite = Pixel(bgra, w, 31 - at[k][0], 31 - at[k][1]);
    EXPECT_TRUE(Near(red, {0, 0, 255}, 3)) << "sub-port " << k;
    EXPECT_TRUE(Near(opposite, {255, 0, 0}, 3)) << "sub-port " << k;
  }
}

TEST(MetalThreads, TwoHandlesOnTwoThreads) {
  // Runs on a thread with a handle and layer of its own. It makes no test assertions; it counts
  // the correct pictures in *good, which the main thread reads only after the join.
  auto run = [](uint8_t y, uint8_t u, uint8_t v, std::vector<int> expect, int* good) {
    void* handle = SR_CreateHandle();
    void* layer = QMetalLayerCreate(32, 24);
    int sub = -1;
    if (SR_Init(handle, SR_PF_I420, SR_RE_METAL) == SR_OK &&
        SR_AddSubPort(handle, &sub, layer, 0) == SR_OK) {
      std::vector<uint8_t> frame = Solid(32, 24, y, u, v);
      for (int i = 0; i < 20; ++i) {
        if (SR_UpdateFrameData(handle, frame.data(), 32, 24, nullptr, nullptr, &sub) != SR_OK ||
            SR_Display(handle, sub) != SR_OK) {
          // A failed round is not counted and the loop goes on, so the handle and layer are still
          // cleaned up and the failure shows as a total below 20.
          continue;
        }
        int w = 0, h = 0;
        std::vector<uint8_t> bgra = Presented(layer, &w, &h);
        if (!bgra.empty() && Near(Pixel(bgra, w, 16, 12), expect, 3)) ++*good;
      }
    }
    SR_DestroyHandle(handle);
    QMetalLayerDestroy(layer);
  };
  int red = 0, blue = 0;
  // std::thread copies its arguments, so the temporary vector is no problem. The counter is passed
  // by address, one per thread, and needs no lock.
  std::thread a(run, 81, 90, 240, std::vector<int>{0, 0, 255}, &red);
  std::thread b(run, 41, 240, 110, std::vector<int>{255, 0, 0}, &blue);
  a.join();
  b.join();
  EXPECT_EQ(red, 20);
  EXPECT_EQ(blue, 20);
}

// Run alone with QV_METAL_FRAMEWORK naming no file (the device is made once per process).
TEST(MetalMissing, AMissingLayerLibraryIsReported) {
  const char* path = getenv("QV_METAL_FRAMEWORK");
  // An ordinary run has no such path and skips the test. It uses no fixture, because SrMetal's
  // SetUp requires the very Init that must fail here.
  if (path == nullptr || std::string(path).find("/nonexistent/") == std::string::npos) {
    GTEST_SKIP() << "needs QV_METAL_FRAMEWORK=/nonexistent/...";
  }
  void* handle = SR_CreateHandle();
  EXPECT_EQ(SR_Init(handle, SR_PF_I420, SR_RE_METAL), SR_ERR_METAL);
  EXPECT_TRUE(SystemLogged("DirirOderuz: missing metal library!\n"));
  // Retried, and refused again.
  EXPECT_EQ(SR_Init(handle, SR_PF_I420, SR_RE_METAL), SR_ERR_METAL);
  SR_DestroyHandle(handle);
}

}  // namespace

namespace {

TEST_F(SrMetal, FisheyeSubPortsShareOneManagerAndOneWindowSubPort) {
  tagSRFishParam circle{};
  circle.nUpdateType = 1;
  circle.fRXLeft = 0.1f, circle.fRXRight = 0.9f, circle.fRYTop = 0.05f, circle.fRYBottom = 0.95f;
  // Fisheye parameters live in a manager that exists only once a fisheye sub-port has been added,
  // so this early call is an order error.
  EXPECT_EQ(SR_SetFishParam(handle_, 0, &circle), SR_ERR_ORDER);  // no fisheye sub-port yet
  int window = -1, ptz = -1, again = -1;
  ASSERT_EQ(SR_AddSubPort(handle_, &window, Layer(64, 64), 1), SR_OK);
  ASSERT_EQ(SR_AddSubPort(handle_, &ptz, Layer(48, 36), 2), SR_OK);
  // Effects 1 and 5 both claim the single window sub-port, so 5 is refused while the first exists.
  // Effect 2 does not claim it and was accepted above.
  EXPECT_EQ(SR_AddSubPort(handle_, &again, Layer(64, 64), 5), SR_ERR_SUPPORT);
  int next = -1;
  ASSERT_EQ(SR_AddSubPort(handle_, &next, Layer(16, 16), 0), SR_OK);
  // Numbers 0 and 1 are in use. Getting 2 shows that the refused call did not use up a number.
  EXPECT_EQ(next, 2);  // the refused number is free again
  EXPECT_EQ(SR_SetFishParam(handle_, window, &circle), SR_OK);
  tagSRFishParam read{};
  read.nUpdateType = 1;
  EXPECT_EQ(SR_GetFishParam(handle_, window, &read), SR_OK);
  EXPECT_FLOAT_EQ(read.fRXLeft, 0.1f);
  std::vector<uint8_t> frame = Solid(64, 64, 81, 90, 240);
  ASSERT_EQ(SR_UpdateFrameData(handle_, frame.data(), 64, 64, nullptr, nullptr, &window), SR_OK);
  EXPECT_EQ(SR_Display(handle_, window), SR_OK);
  EXPECT_EQ(SR_Display(handle_, ptz), SR_OK);
  EXPECT_EQ(SR_DelSubPort(handle_, window), SR_OK);
  // The same effect that was refused above is accepted once the window sub-port has been deleted.
  EXPECT_EQ(SR_AddSubPort(handle_, &again, Layer(64, 64), 5), SR_OK);  // the window is free
}

}  // namespace

namespace {

TEST(MetalImages, Rgb565ConvertsToBlueGreenRedBytesWithoutBitReplication) {
  const struct {
    uint16_t v;
    uint8_t bgra[4];
  } cases[] = {{0xF800, {0, 0, 248, 255}},
               {0x07E0, {0, 252, 0, 255}},
               {0x001F, {248, 0, 0, 255}},
               {0xFFFF, {248, 252, 248, 255}},
               {0x0000, {0, 0, 0, 255}}};
  for (const auto& c : cases) {
    // The source is read low byte first, so 0xF800 is stored as 00 F8.
    const uint8_t pixel[2] = {static_cast<uint8_t>(c.v & 0xFF), static_cast<uint8_t>(c.v >> 8)};
    uint8_t out[4] = {};
    ASSERT_EQ(RGB565TORGB32(pixel, 1, 1, out), SR_OK);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(out[k], c.bgra[k]) << c.v;
  }
  uint8_t out[4] = {};
  EXPECT_EQ(RGB565TORGB32(nullptr, 1, 1, out), SR_ERR_PARAM);
  const uint8_t two[2] = {0, 0};
  // A height of zero is accepted as an empty picture, unlike a null source.
  EXPECT_EQ(RGB565TORGB32(two, 1, 0, out), SR_OK);
}

// Carries the arguments of one SR_DrawImage call into the draw callback and its result back out.
// It is registered by address, so no display may run after it is gone while the callback is still
// set.
struct ImageCall {
  void* handle;
  std::vector<uint8_t> pixels;
  int width, height;
  tagSRPixelFormat format;
  tagSRRectF target;
  int result = 0;
};
// Runs inside SR_Display, where a pass is open to draw into. Display returns only after it has
// run, so the test can read the result straight away.
void DrawImageFromCallback(int sub, void*, void* user) {
  auto* call = static_cast<ImageCall*>(user);
  call->result = SR_DrawImage(call->handle, sub, call->pixels.data(), call->width, call->height,
                              &call->target, call->format, 1.f);
}

// RGB565 pictures come out in their own colours: the converted bytes are blue, green, red, and
// the image function swaps them back.
TEST_F(SrMetal, Rgb565ImagesKeepTheirColours) {
  void* layer = Layer(32, 32);
  int sub = -1;
  ASSERT_EQ(SR_AddSubPort(handle_, &sub, layer, 0), SR_OK);
  std::vector<uint8_t> frame = Solid(32, 32, 145, 54, 34);  // green video
  ASSERT_EQ(SR_UpdateFrameData(handle_, frame.data(), 32, 32, nullptr, nullptr, &sub), SR_OK);
  tagSRRectF whole{0, 1, 0, 1};
  const struct {
    const char* name;
    tagSRPixelFormat format;
    std::vector<uint8_t> pixel;
    // The two bytes are 0xF800 and 0x001F, low byte first. The expected 248 comes from the
    // conversion; the RGBA case keeps its full 255.
    std::vector<int> bgra;
  } cases[] = {{"rgb565 red", SR_PF_RGB565, {0x00, 0xF8}, {0, 0, 248}},
               {"rgb565 blue", SR_PF_RGB565, {0x1F, 0x00}, {248, 0, 0}},
               {"rgba red", SR_PF_RGBA, {255, 0, 0, 255}, {0, 0, 255}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageCall call{handle_, {}, 4, 4, c.format, whole};
    // Sixteen pixels fill the 4 x 4 picture, at two or four bytes each depending on the format.
    for (int i = 0; i < 16; ++i)
      call.pixels.insert(call.pixels.end(), c.pixel.begin(), c.pixel.end());
    // Replaces the callback of the previous round, whose ImageCall no longer exists. No display
    // happens in between.
    ASSERT_EQ(SR_SetCallBack(handle_, sub, DrawImageFromCallback, &call, 0), SR_OK);
    ASSERT_EQ(SR_Display(handle_, sub), SR_OK);
    EXPECT_EQ(call.result, SR_OK);
    int w = 0, h = 0;
    std::vector<uint8_t> bgra = Presented(layer, &w, &h);
    EXPECT_TRUE(Near(Pixel(bgra, w, 16, 16), c.bgra, 1))
        << Pixel(bgra, w, 16, 16)[0] << "," << Pixel(bgra, w, 16, 16)[2];
  }
  // Outside the draw callback there is no pass to draw into; a reversed target is refused.
  uint8_t pixel[4] = {};
  EXPECT_EQ(SR_DrawImage(handle_, sub, pixel, 1, 1, &whole, SR_PF_RGBA, 1.f), SR_ERR_ORDER);
  tagSRRectF reversed{0.5f, 0.4f, 0, 1};
  // There is no pass here either, yet the answer is a parameter error: the arguments are judged
  // before the order. Top 0.5 lies below bottom 0.4, and the opacity 1.5 in the next call is above
  // 1.
  EXPECT_EQ(SR_DrawImage(handle_, sub, pixel, 1, 1, &reversed, SR_PF_RGBA, 1.f), SR_ERR_PARAM);
  EXPECT_EQ(SR_DrawImage(handle_, sub, pixel, 1, 1, &whole, SR_PF_RGBA, 1.5f), SR_ERR_PARAM);
  SR_SetCallBack(handle_, sub, nullptr, nullptr, 0);
}

// Two images of one pass each show their own picture although the pass is drawn only when it is
// committed; the next passes draw the same images again without making new textures.
TEST(MetalImages, EachImageOfAPassKeepsItsTexturesAndLaterPassesReuseThem) {
  qmtl::Device* device = nullptr;
  ASSERT_EQ(MetalDevice(&device), SR_OK);
  // Only the renderer is given the counting device. The video and target textures below come from
  // the real one, so the counter shows just what the renderer makes.
  WatchedDevice watched(device);
  void* layer = QMetalLayerCreate(32, 16);
  CMTLSubRender render;
  ASSERT_EQ(render.Init(&watched, static_cast<qmtl::Layer*>(layer), SR_PF_RGBA, 0, nullptr), SR_OK);
  ASSERT_EQ(render.UpdateWindow(), SR_OK);
  MTLTexture video;  // black
  ASSERT_EQ(video.Create(4, 4, MTL_PF_RGBA8, false, false, device), SR_OK);
  const std::vector<uint8_t> black(4 * 4 * 4, 0);
  ASSERT_EQ(video.SetData(black.data()), SR_OK);
  MTLTexture* planes[1] = {&video};
  ASSERT_EQ(render.SetTextures(planes, 1), SR_OK);
  ASSERT_EQ(render.SetVideoResolution(4, 4), SR_OK);
  MTLRenderTarget target;
  ASSERT_EQ(target.Create(32, 16, false, device), SR_OK);
  MtlRef<qmtl::CommandQueue> queue(device->NewCommandQueue());
  ASSERT_TRUE(queue);
  const struct {
    std::vector<uint8_t> rgba;
    tagSRRectF where;
    int x;
    std::vector<int> bgra;
  } images[] = {{{255, 0, 0, 255}, {0, 1, 0, 0.5f}, 8, {0, 0, 255}},    // red on the left
                {{0, 0, 255, 255}, {0, 1, 0.5f, 1}, 24, {255, 0, 0}}};  // blue on the right
  int made = 0;
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    MtlRef<qmtl::CommandBuffer> commands(queue->NewCommandBuffer());
    ASSERT_TRUE(commands);
    MtlRef<qmtl::RenderCommandEncoder> encoder(commands->NewRenderCommandEncoder(*target.GetFBO()));
    ASSERT_TRUE(encoder);
    // Draws the black video first, so the images that follow lie on top of it.
    ASSERT_EQ(render.Render(encoder.get()), SR_OK);
    for (const auto& image : images) {
      std::vector<uint8_t> pixels;
      for (int i = 0; i < 4; ++i) pixels.insert(pixels.end(), image.rgba.begin(), image.rgba.end());
      tagSRRectF where = image.where;
      // The pixels are freed at the end of this round, before the pass is committed, so DrawImage
      // must have taken them by the time it returns. The second image must also not overwrite the
      // first one's texture, which the pending pass still needs.
      EXPECT_EQ(render.DrawImage(pixels.data(), 2, 2, &where, SR_PF_RGBA, 1.f, queue.get()), SR_OK);
    }
    // Tells the renderer that this pass is over, so the next one may start again with the textures
    // of the first image.
    render.EndPass();
    encoder->EndEncoding();
    commands->Commit();
    // The target may be read, and the textures filled again, only when the pass has really been
    // drawn.
    commands->WaitUntilCompleted();
    ASSERT_EQ(commands->status(), 1);
    if (pass == 0) {
      // The first pass sets the count. The later ones draw the same two images and must reach it
      // without making another texture.
      made = watched.textures_made;
    } else {
      EXPECT_EQ(watched.textures_made, made);
    }
    std::vector<uint8_t> bgra(32 * 16 * 4);
    ASSERT_TRUE(target.GetTexture()->GetTexture()->GetBytes(bgra.data(), 32 * 4,
                                                            qmtl::Region{0, 0, 32, 16}, 0));
    for (const auto& image : images) {
      EXPECT_TRUE(Near(Pixel(bgra, 32, image.x, 8), image.bgra, 1))
          << image.x << ": " << Pixel(bgra, 32, image.x, 8)[0] << ","
          << Pixel(bgra, 32, image.x, 8)[2];
    }
  }
  QMetalLayerDestroy(layer);
}

// A picture larger than the layer can hold is refused before any of it is converted or read:
// the pixels here are far smaller than the sizes claim.
TEST_F(SrMetal, ImagesAboveTheLayersLimitAreRefusedBeforeTheyAreRead) {
  int sub = -1;
  ASSERT_EQ(SR_AddSubPort(handle_, &sub, Layer(32, 32), 0), SR_OK);
  std::vector<uint8_t> frame = Solid(32, 32, 145, 54, 34);
  ASSERT_EQ(SR_UpdateFrameData(handle_, frame.data(), 32, 32, nullptr, nullptr, &sub), SR_OK);
  const struct {
    int width, height;
    tagSRPixelFormat format;
  } cases[] = {{16385, 1, SR_PF_RGB565},
               {1, 16385, SR_PF_RGB565},
               {40000, 40000, SR_PF_RGB565},
               {16385, 1, SR_PF_RGBA},
               {16385, 2, SR_PF_YV12}};
  for (const auto& c : cases) {
    // Only 8 bytes stand behind these sizes; 16385 x 1 in RGB565 alone would need 32770. Checking
    // the size after converting would read far beyond them.
    ImageCall call{handle_, std::vector<uint8_t>(8, 0), c.width, c.height, c.format, {0, 1, 0, 1}};
    // Starts as success, so a callback that never ran would fail the check below.
    call.result = SR_OK;
    ASSERT_EQ(SR_SetCallBack(handle_, sub, DrawImageFromCallback, &call, 0), SR_OK);
    // A refused image does not make the display itself fail.
    ASSERT_EQ(SR_Display(handle_, sub), SR_OK);
    EXPECT_EQ(call.result, SR_ERR_PARAM) << c.width << "x" << c.height << " " << c.format;
  }
  SR_SetCallBack(handle_, sub, nullptr, nullptr, 0);
}

}  // namespace

namespace {

TEST_F(SrMetal, CaptureRefusesANullBufferAndReportsAFailedDraw) {
  void* layer = Layer(64, 48);
  int sub = -1;
  ASSERT_EQ(SR_AddSubPort(handle_, &sub, layer, 0), SR_OK);
  int cw = 64, ch = 48, bytes = 0;
  ASSERT_EQ(SR_GetCaptureSize(handle_, sub, &cw, &ch, &bytes), SR_OK);
  // A fill value to recognise later: if a failed capture wrote anything else into the buffer, the
  // count at the end would fall short.
  std::vector<uint8_t> captured(static_cast<size_t>(bytes), 0x5a);
  // There is no frame yet either, so the parameter error shows that the null buffer is judged
  // first.
  EXPECT_EQ(SR_CaptureScreen(handle_, sub, nullptr), SR_ERR_PARAM);
  // No frame yet: there is nothing to draw, and the buffer is left as it was.
  EXPECT_EQ(SR_CaptureScreen(handle_, sub, captured.data()), SR_ERR_ORDER);
  EXPECT_EQ(std::count(captured.begin(), captured.end(), 0x5a), bytes);
}

// The byte count of a capture must fit an int; the layer draws at most 16384 a side.
TEST_F(SrMetal, CaptureSizesAboveTheLayersLimitAreRefused) {
  int sub = -1;
  ASSERT_EQ(SR_AddSubPort(handle_, &sub, Layer(64, 48), 0), SR_OK);
  const struct {
    int w, h, code;
  } cases[] = {{40000, 27000, SR_ERR_PARAM},
               {16385, 16, SR_ERR_PARAM},
               {16, 16385, SR_ERR_PARAM},
               {16384, 16, SR_OK}};
  for (const auto& c : cases) {
    // Width and height are passed by address and may be changed, so each case works on copies.
    int w = c.w, h = c.h, bytes = 0;
    EXPECT_EQ(SR_GetCaptureSize(handle_, sub, &w, &h, &bytes), c.code) << c.w << "x" << c.h;
    if (c.code == SR_OK) {
      EXPECT_EQ(bytes, w * h * 4);
    }
  }
}

// Only the plain picture and the flat fisheye effects have shader functions here: the others
// are refused when the sub-port is added, with the number left free.
TEST_F(SrMetal, EffectsWithoutShaderFunctionsAreRefusedUpFront) {
  for (int effect = 0; effect <= 24; ++effect) {
    const bool drawn = effect != 11 && effect != 12;  // they have no geometry
    int sub = -1;
    const int added = SR_AddSubPort(handle_, &sub, Layer(32, 32), effect);
    EXPECT_EQ(added, drawn ? SR_OK : SR_ERR_SUPPORT) << "effect " << effect;
    if (added == SR_OK) {
      // Always 0, because the previous sub-port was deleted or its add refused. Effect 13 getting
      // 0 shows that the refusals of 11 and 12 kept no number.
      EXPECT_EQ(sub, 0) << "effect " << effect;
      // Needed for the following rounds: besides freeing the number, it frees the window sub-port,
      // which only one effect can hold at a time.
      EXPECT_EQ(SR_DelSubPort(handle_, sub), SR_OK);
    }
  }
}

// A second Init with another format makes its own planes and conversion.
TEST_F(SrMetal, InitAgainWithAnotherFormatConvertsTheNewFormat) {
  void* layer = Layer(32, 32);
  int sub = -1;
  ASSERT_EQ(SR_AddSubPort(handle_, &sub, layer, 0), SR_OK);
  std::vector<uint8_t> blue = Solid(32, 32, 41, 240, 110);
  ASSERT_EQ(SR_UpdateFrameData(handle_, blue.data(), 32, 32, nullptr, nullptr, &sub), SR_OK);
  ASSERT_EQ(SR_Display(handle_, sub), SR_OK);
  // The sub-port is not added again: it and its layer survive the second Init and are used for the
  // new format below.
  ASSERT_EQ(SR_Init(handle_, SR_PF_NV12, SR_RE_METAL), SR_OK);
  // Red in NV12: the luma plane, then U and V interleaved.
  std::vector<uint8_t> red(32 * 32 * 3 / 2, 81);
  // Steps through the 512 chroma bytes in pairs. The total of 1536 is even, so i + 1 stays inside.
  for (size_t i = 32 * 32; i < red.size(); i += 2) red[i] = 90, red[i + 1] = 240;
  ASSERT_EQ(SR_UpdateFrameData(handle_, red.data(), 32, 32, nullptr, nullptr, &sub), SR_OK);
  ASSERT_EQ(SR_Display(handle_, sub), SR_OK);
  int w = 0, h = 0;
  std::vector<uint8_t> shown = Presented(layer, &w, &h);
  ASSERT_EQ(w, 32);
  // The layer showed blue before, so red means the NV12 frame was really uploaded and converted,
  // not left over or read as I420.
  EXPECT_TRUE(Near(Pixel(shown, w, 16, 16), {0, 0, 255}, 3));
}

// A pass the layer refuses (here: a vertex function reading four floats a vertex where the
// back end gives two) is an error, not a success with an old or empty picture.
TEST_F(SrMetal, ARefusedPassIsReported) {
  std::ifstream in(MetalShaderLibraryPath());
  ASSERT_TRUE(in.good()) << MetalShaderLibraryPath();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Must match the library's text exactly, line breaks included. If that shader is edited, the
  // search below fails and this string has to be updated with it.
  const std::string from =
      "in vec2 position;\nin vec2 texCoord;\nout highp vec2 pp;\n"
      "void main() {\n  gl_Position = vec4(position, 0.0, 1.0);";
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, from.size(),
               "in vec4 position;\nin vec2 texCoord;\nout highp vec2 pp;\n"
               "void main() {\n  gl_Position = vec4(position.xy, 0.0, 1.0);");
  // mkstemp writes the final name over the six X characters, so this has to be a writable array,
  // and the same name is removed at the end.
  char path[] = "/tmp/sr_metal_refusedXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // Set before the new handle is initialised, so that it loads the altered library. The fixture's
  // own handle was initialised earlier and is not used here.
  setenv("QV_METAL_SHADER_LIBRARY", path, 1);
  void* handle = SR_CreateHandle();
  void* layer = Layer(32, 32);
  int sub = -1;
  std::vector<uint8_t> frame = Solid(32, 32, 81, 90, 240);
  // Init and the new sub-port succeed, because the altered functions still build. The mismatch
  // only comes up when a pass is drawn.
  EXPECT_EQ(SR_Init(handle, SR_PF_I420, SR_RE_METAL), SR_OK);
  EXPECT_EQ(SR_AddSubPort(handle, &sub, layer, 0), SR_OK);
  // A spliced upload converts at once: its refused pass is the upload's error.
  tagSRSpliceParam splice{32, 32, {0, 0}, {0, 1, 0, 1}};
  EXPECT_EQ(SR_UpdateFrameData(handle, frame.data(), 32, 32, nullptr, &splice, &sub), SR_ERR_METAL);
  SR_DestroyHandle(handle);
  // A whole frame is converted (or drawn from its planes) when displayed: the window's pass is
  // refused there (the back end itself: the API refuses a display after a failed upload).
  CMTLRender render;
  ASSERT_EQ(render.Init(SR_PF_I420), SR_OK);
  ASSERT_EQ(render.AddSubPort(&sub, layer, 0), SR_OK);
  // Succeeds because nothing is drawn yet: the planes are only stored, and the refused pass comes
  // up in the display.
  EXPECT_EQ(render.UpdateFrameData(frame.data(), 32, 32, nullptr, nullptr, &sub), SR_OK);
  EXPECT_EQ(render.Display(sub), SR_ERR_METAL);
  // And so is the conversion a display needs first (here: the anti-aliased window's).
  ASSERT_EQ(render.SetAntialias(sub, true), SR_OK);
  EXPECT_EQ(render.Display(sub), SR_ERR_METAL);
  // Later tests in this process must load the normal library again, so the variable goes before
  // the file it names.
  unsetenv("QV_METAL_SHADER_LIBRARY");
  unlink(path);
}

}  // namespace
