/*
 * Drives the Metal-style classes of platform/metal.h on EGL and shader text, and checks the
 * pixels, statuses and refusals that come back. The fixture builds a fresh device, queue, library
 * and three pipelines for each test, so a test begins with ready objects and adds its own
 * textures. A drawing test takes a command buffer, opens an encoder with a pass that names the
 * target, sets pipeline and data, draws, ends the encoder and commits. Only then are pixels read,
 * either from the target texture or from the layer after a present. Objects are reference counted,
 * and Ref gives back the reference a test received.
 */
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/metal.h"

namespace qmtl {
namespace {

// Each @function line opens a new function and gives its name and stage; the @buffer, @bytes and
// @texture lines tie an index to a name in the shader. Those indices must match the ones the tests
// pass to SetVertexBytes, SetFragmentTexture and the like. broken_fragment uses an undeclared name
// on purpose, yet the library as a whole must still load, because SetUp loads it for every test.
constexpr const char* kLibrary = R"(
@function solid_vertex vertex
@buffer 0 position
@bytes 1 depth
in vec2 position;
uniform vec4 depth[1];
void main() { gl_Position = vec4(position, depth[0].x, 1.0); }
@function solid_fragment fragment
@bytes 0 colour
uniform vec4 colour[1];
out vec4 fragColor;
void main() { fragColor = colour[0]; }
@function textured_vertex vertex
@buffer 0 position
@buffer 1 coordinate
in vec2 position;
in vec2 coordinate;
out vec2 uv;
void main() { gl_Position = vec4(position, 0.0, 1.0); uv = coordinate; }
@function textured_fragment fragment
@texture 0 image
uniform sampler2D image;
in vec2 uv;
out vec4 fragColor;
void main() { fragColor = texture(image, uv); }
@function broken_fragment fragment
out vec4 fragColor;
void main() { fragColor = undefined_thing; }
)";

// Deletes itself: a library file for one test.
struct TempFile {
  explicit TempFile(const std::string& text) {
    // mkstemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/qvmetal_libXXXXXX";
    const int fd = mkstemp(name);
    path = name;
    close(fd);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
    // so the text is on disk before the constructor returns and a loader can open the path.
    std::ofstream(path) << text;
  }
  ~TempFile() { unlink(path.c_str()); }
  std::string path;
};

// Owns one reference and releases it on destruction; it never takes an extra one. Wrap only
// pointers whose reference belongs to the caller, such as the results of the New... calls. Copying
// is deleted because two owners would release the same reference twice.
template <class T>
struct Ref {
  // Public so that SetUp can fill members that were default constructed. A plain assignment does
  // not release an earlier value, so assign only while it is null.
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* t) : p(t) {}
  ~Ref() {
    if (p != nullptr) p->Release();
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* operator->() const { return p; }
  T* get() const { return p; }
};

class MetalLayerTest : public ::testing::Test {
 public:
  void SetUp() override {
    device_.p = MTLCreateSystemDefaultDevice();
    ASSERT_NE(device_.get(), nullptr);
    queue_.p = device_->NewCommandQueue();
    std::string error;
    library_.p = device_->NewLibraryWithFile(file_.path, &error);
    // The ASSERT macros return from the function on failure, which stops SetUp before Pipeline
    // would go through a null library. GoogleTest then skips the test body but still runs
    // TearDown.
    ASSERT_NE(library_.get(), nullptr) << error;
    solid_ = Pipeline("solid_vertex", "solid_fragment", false);
    blended_ = Pipeline("solid_vertex", "solid_fragment", true);
    textured_ = Pipeline("textured_vertex", "textured_fragment", false);
    ASSERT_NE(solid_, nullptr);
    ASSERT_NE(textured_, nullptr);
  }
  void TearDown() override {
    // These are raw pointers, so their references are dropped by hand. TearDown runs before the
    // fixture is destroyed, so the pipelines go before the library, queue and device. The null
    // check matters when SetUp stopped early.
    for (RenderPipelineState* p : {solid_, blended_, textured_}) {
      if (p != nullptr) p->Release();
    }
  }

  // Builds a pipeline from two function names in library_ and returns a reference the caller must
  // release, or null on failure. An unknown name gives a null function, which is passed on in the
  // descriptor. Callers that want the failure text pass error; otherwise it lands in a local
  // string and is dropped.
  RenderPipelineState* Pipeline(const char* v, const char* f, bool blending,
                                std::string* error = nullptr) {
    // Both function references are released on return, while the pipeline lives on, so the tests
    // count on a pipeline not needing the caller's references to its functions.
    Ref<Function> vf(library_->NewFunction(v));
    Ref<Function> ff(library_->NewFunction(f));
    RenderPipelineDescriptor d;
    d.vertex_function = vf.get();
    d.fragment_function = ff.get();
    d.blending = blending;
    std::string e;
    RenderPipelineState* p = device_->NewRenderPipelineState(d, error != nullptr ? error : &e);
    return p;
  }

  // Makes a texture that can be both drawn to and sampled; the caller owns the returned reference.
  Texture* Target(PixelFormat format, int w, int h, bool mipmapped = false) {
    TextureDescriptor d;
    d.format = format;
    d.width = w, d.height = h;
    d.mipmapped = mipmapped;
    d.usage = kUsageShaderRead | kUsageRenderTarget;
    return device_->NewTexture(d);
  }

  // Draws a solid colour over the triangle list `xy` (normalised coordinates).
  static void Solid(RenderCommandEncoder* e, RenderPipelineState* p, std::vector<float> xy,
                    const float colour[4], float z = 0.f) {
    e->SetRenderPipelineState(p);
    // xy and depth go out of scope when Solid returns, before the caller ends the encoder and
    // commits, so the tests rely on the encoder being done with these pointers when each call
    // returns.
    e->SetVertexBytes(xy.data(), xy.size() * sizeof(float), 0);
    // The shader reads only depth[0].x, but the uniform is a vec4, so four floats are supplied.
    const float depth[4] = {z, 0, 0, 0};
    e->SetVertexBytes(depth, sizeof depth, 1);
    e->SetFragmentBytes(colour, 4 * sizeof(float), 0);
    // Two floats make a vertex: the 12 floats of FullScreen give 6 vertices, or two triangles.
    e->DrawPrimitives(PrimitiveType::kTriangle, 0, static_cast<int>(xy.size() / 2));
  }
  // Both triangles run counter-clockwise with y pointing up and share the diagonal from top left
  // to bottom right.
  static std::vector<float> FullScreen() { return {-1, -1, 1, -1, -1, 1, -1, 1, 1, -1, 1, 1}; }

  // Returns one mipmap level as tightly packed rows, without padding. Commit the work that draws
  // to the texture first. If GetBytes fails, the test is marked as failed and the zero-filled
  // buffer is returned.
  std::vector<uint8_t> Read(Texture* t, int level = 0) {
    // Each level halves the size, but never below one pixel: a 4 x 4 texture at level 2 is 4 >> 2
    // = 1 pixel wide and high.
    const int w = std::max(1, t->width() >> level), h = std::max(1, t->height() >> level);
    const int bpp = BytesPerPixel(t->pixel_format());
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * bpp);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(t->GetBytes(out.data(), static_cast<size_t>(w) * bpp, Region{0, 0, w, h}, level));
    return out;
  }

  // Declared before the library so that it is constructed first and destroyed last; the file
  // exists for as long as library_ does.
  TempFile file_{kLibrary};
  Ref<Device> device_;
  Ref<CommandQueue> queue_;
  Ref<Library> library_;
  RenderPipelineState* solid_ = nullptr;
  RenderPipelineState* blended_ = nullptr;
  RenderPipelineState* textured_ = nullptr;
};

TEST_F(MetalLayerTest, TexturesKeepTheirBytesPerFormat) {
  const struct {
    PixelFormat format;
    int bpp;
  } cases[] = {{PixelFormat::kR8Unorm, 1},
               {PixelFormat::kRG8Unorm, 2},
               {PixelFormat::kRGBA8Unorm, 4},
               {PixelFormat::kBGRA8Unorm, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    TextureDescriptor d;
    d.format = c.format;
    d.width = 3, d.height = 2;
    Ref<Texture> t(device_->NewTexture(d));
    ASSERT_NE(t.get(), nullptr);
    std::vector<uint8_t> bytes(3 * 2 * c.bpp + 5 * 2);  // rows padded by 5 bytes
    // The largest buffer has 34 bytes, so the values run from 1 to 232 without wrapping and no two
    // are equal. A shifted row or a copied padding byte therefore shows up as a mismatch.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(7 * i + 1);
    const size_t row = 3 * c.bpp + 5;
    ASSERT_TRUE(t->ReplaceRegion(Region{0, 0, 3, 2}, 0, bytes.data(), row));
    std::vector<uint8_t> back = Read(t.get());
    for (int y = 0; y < 2; ++y) {
      // The two buffers have different strides. With one byte per pixel, row 1 starts at index 3
      // in back but at index 8 in bytes, since 5 padding bytes follow the first 3.
      for (int x = 0; x < 3 * c.bpp; ++x) EXPECT_EQ(back[y * 3 * c.bpp + x], bytes[y * row + x]);
    }
    // A region past the edge or a short row is refused.
    EXPECT_FALSE(t->ReplaceRegion(Region{1, 0, 3, 2}, 0, bytes.data(), row));
    // One byte less than a row of pixels needs: 2 instead of 3 for kR8Unorm.
    EXPECT_FALSE(t->ReplaceRegion(Region{0, 0, 3, 2}, 0, bytes.data(), 3 * c.bpp - 1));
    // Region and row length are valid here; only the level, 1, is wrong for a texture made without
    // asking for mipmaps.
    EXPECT_FALSE(t->ReplaceRegion(Region{0, 0, 3, 2}, 1, bytes.data(), row));
  }
}

TEST_F(MetalLayerTest, RefusedTextures) {
  TextureDescriptor d;
  d.format = PixelFormat::kDepth32Float;
  d.width = 4, d.height = 4;
  EXPECT_EQ(device_->NewTexture(d), nullptr);  // depth must be private
  d.storage = StorageMode::kPrivate;
  Ref<Texture> depth(device_->NewTexture(d));
  ASSERT_NE(depth.get(), nullptr);
  float z[16] = {};
  // Four floats a row make 16 bytes, so size and stride fit, and the refusal must come from the
  // texture being private depth.
  EXPECT_FALSE(depth->ReplaceRegion(Region{0, 0, 4, 4}, 0, z, 16));
  d.format = PixelFormat::kRGBA8Unorm;
  // The descriptor is reused, so format and storage are put back to accepted values. In the loop
  // below only one dimension at a time is then wrong.
  d.storage = StorageMode::kShared;
  for (auto [w, h] : {std::pair{0, 4}, {4, 0}, {-1, 4}, {16385, 4}}) {
    d.width = w, d.height = h;
    EXPECT_EQ(device_->NewTexture(d), nullptr) << w << "x" << h;
  }
  // A good size again, which leaves the invalid format as the only reason to refuse.
  d.width = d.height = 4;
  d.format = PixelFormat::kInvalid;
  EXPECT_EQ(device_->NewTexture(d), nullptr);
  EXPECT_EQ(device_->NewBuffer(0), nullptr);
}

TEST_F(MetalLayerTest, TopRowFirstAndTopLeftOrigins) {
  // A 2 x 2 texture: top row red, bottom row green, sampled from v = 0 at the top.
  TextureDescriptor d;
  d.format = PixelFormat::kRGBA8Unorm;
  d.width = d.height = 2;
  Ref<Texture> image(device_->NewTexture(d));
  const uint8_t rows[16] = {255, 0, 0, 255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255};
  ASSERT_TRUE(image->ReplaceRegion(Region{0, 0, 2, 2}, 0, rows, 8));
  // The C function returns an untyped pointer, so it is cast before Ref can release it.
  Ref<Layer> layer(static_cast<Layer*>(QMetalLayerCreate(4, 4)));
  ASSERT_NE(layer.get(), nullptr);
  Ref<Drawable> drawable(layer->NextDrawable());
  ASSERT_NE(drawable.get(), nullptr);
  Ref<CommandBuffer> cb(queue_->NewCommandBuffer());
  RenderPassDescriptor pass;
  pass.color.texture = drawable->texture();
  Ref<RenderCommandEncoder> e(cb->NewRenderCommandEncoder(pass));
  e->SetRenderPipelineState(textured_);
  // Positions come from a buffer object and coordinates from inline bytes, so both ways of feeding
  // a vertex input are used in one draw.
  const float xy[8] = {-1, 1, 1, 1, -1, -1, 1, -1};  // strip: top-left first
  const float uv[8] = {0, 0, 1, 0, 0, 1, 1, 1};
  Ref<Buffer> positions(device_->NewBuffer(sizeof xy, xy));
  e->SetVertexBuffer(positions.get(), 0, 0);
  e->SetVertexBytes(uv, sizeof uv, 1);
  e->SetFragmentTexture(image.get(), 0);
  // Only the left half of the top half: x 0..1 of 4, y 0..1 (top-left origin).
  e->SetScissorRect(Region{0, 0, 2, 2});
  e->DrawPrimitives(PrimitiveType::kTriangleStrip, 0, 4);
  e->EndEncoding();
  // The present is recorded before Commit, and the layer has a picture to read only once the
  // command buffer has run.
  cb->PresentDrawable(drawable.get());
  cb->Commit();
  cb->WaitUntilCompleted();
  EXPECT_EQ(cb->status(), 1);
  int w = 0, h = 0;
  // A null pixel pointer asks for the size alone, which comes back through w and h.
  ASSERT_EQ(QMetalLayerReadPresented(layer.get(), nullptr, &w, &h), 1);
  ASSERT_EQ(w, 4);
  ASSERT_EQ(h, 4);
  std::vector<uint8_t> bgra(4 * 4 * 4);
  // With a pixel buffer, the two sizes tell how much room the caller has. A width of 3 is too
  // small for the 4 x 4 picture, so the call must refuse.
  int small_w = 3, small_h = 4;
  EXPECT_EQ(QMetalLayerReadPresented(layer.get(), bgra.data(), &small_w, &small_h), 0);
  ASSERT_EQ(QMetalLayerReadPresented(layer.get(), bgra.data(), &w, &h), 1);
  auto px = [&](int x, int y) {
    const uint8_t* p = &bgra[(y * 4 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  // Row 0 is the top: inside the scissor the picture's top row is red (BGRA 0,0,255).
  EXPECT_EQ(px(0, 0), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(px(1, 0), (std::vector<int>{0, 0, 255, 255}));
  // The clear covers the whole target and ignores the scissor. Pixel (2, 0) lies to the right of
  // the scissor and (0, 3) below it. With a bottom-left origin the scissor would cover rows 2 and
  // 3 instead, and (0, 3) would be green.
  EXPECT_EQ(px(2, 0), (std::vector<int>{0, 0, 0, 255}));  // cleared to opaque black
  EXPECT_EQ(px(0, 3), (std::vector<int>{0, 0, 0, 255}));
}

TEST_F(MetalLayerTest, BgraSamplesAsColours) {
  TextureDescriptor d;
  d.format = PixelFormat::kBGRA8Unorm;
  d.width = d.height = 1;
  Ref<Texture> image(device_->NewTexture(d));
  // In memory the order is blue 10, green 20, red 30, alpha 40. Sampling must give red 30 first,
  // so the RGBA target holds 30, 20, 10, 40. The pipeline does not blend, so alpha leaves the
  // colours alone.
  const uint8_t bgra[4] = {10, 20, 30, 40};
  ASSERT_TRUE(image->ReplaceRegion(Region{0, 0, 1, 1}, 0, bgra, 4));
  Ref<Texture> target(Target(PixelFormat::kRGBA8Unorm, 2, 2));
  Ref<CommandBuffer> cb(queue_->NewCommandBuffer());
  RenderPassDescriptor pass;
  pass.color.texture = target.get();
  Ref<RenderCommandEncoder> e(cb->NewRenderCommandEncoder(pass));
  e->SetRenderPipelineState(textured_);
  std::vector<float> xy = FullScreen();
  // One pair for each vertex of FullScreen, in its order, with v = 1 at the bottom of the screen
  // and v = 0 at the top.
  const float uv[12] = {0, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 0};
  e->SetVertexBytes(xy.data(), xy.size() * 4, 0);
  e->SetVertexBytes(uv, sizeof uv, 1);
  e->SetFragmentTexture(image.get(), 0);
  e->DrawPrimitives(PrimitiveType::kTriangle, 0, 6);
  e->EndEncoding();
  cb->Commit();
  // There is no WaitUntilCompleted here, so the read depends on the work being finished when
  // Commit returns or on GetBytes seeing its result.
  std::vector<uint8_t> rgba = Read(target.get());
  EXPECT_EQ(rgba[0], 30);
  EXPECT_EQ(rgba[1], 20);
  EXPECT_EQ(rgba[2], 10);
  EXPECT_EQ(rgba[3], 40);
}

TEST_F(MetalLayerTest, LoadActionsBlendingCullingAndDepth) {
  const float red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1}, half_red[4] = {1, 0, 0, 0.5f};
  Ref<Texture> target(Target(PixelFormat::kRGBA8Unorm, 4, 4));
  TextureDescriptor dd;
  dd.format = PixelFormat::kDepth32Float;
  dd.width = dd.height = 4;
  dd.usage = kUsageRenderTarget;
  dd.storage = StorageMode::kPrivate;
  Ref<Texture> depth(device_->NewTexture(dd));
  Ref<DepthStencilState> less(device_->NewDepthStencilState(CompareFunction::kLess, true));
  // One row of the table: how the second pass loads the target, what it draws, and the RGBA values
  // expected in the left and right halves. draw is a plain function pointer, so the lambdas cannot
  // capture; they get the fixture, encoder and depth state as arguments and declare their own
  // colours.
  struct Case {
    const char* name;
    LoadAction load;
    int expect_left[4], expect_right[4];
    void (*draw)(MetalLayerTest*, RenderCommandEncoder*, DepthStencilState*);
  };
  const std::vector<float> left = {-1, -1, 0, -1, -1, 1, -1, 1, 0, -1, 0, 1};
  // Each case first clears to blue in its own pass, then runs its pass.
  const Case cases[] = {
      {"clear",
       LoadAction::kClear,
       {0, 0, 0, 255},
       {0, 0, 0, 255},
       [](MetalLayerTest*, RenderCommandEncoder*, DepthStencilState*) {}},
      {"load keeps",
       LoadAction::kLoad,
       {255, 0, 0, 255},
       {0, 0, 255, 255},
       [](MetalLayerTest* t, RenderCommandEncoder* e, DepthStencilState*) {
         const float red[4] = {1, 0, 0, 1};
         Solid(e, t->solid_, {-1, -1, 0, -1, -1, 1, -1, 1, 0, -1, 0, 1}, red);
       }},
      {"blending",
       LoadAction::kLoad,
       {128, 0, 128, 191},
       {0, 0, 255, 255},
       [](MetalLayerTest* t, RenderCommandEncoder* e, DepthStencilState*) {
         // Source alpha 0.5 over opaque blue: red is 1 x 0.5 = 0.5, or 128; blue is 1 x (1 - 0.5)
         // = 0.5, or 128; alpha is 0.5 x 0.5 + 1 x 0.5 = 0.75, or 191. The same factors apply to
         // alpha as to colour.
         const float half_red[4] = {1, 0, 0, 0.5f};
         Solid(e, t->blended_, {-1, -1, 0, -1, -1, 1, -1, 1, 0, -1, 0, 1}, half_red);
       }},
      {"clockwise culled",
       LoadAction::kLoad,
       {0, 0, 255, 255},
       {0, 0, 255, 255},
       [](MetalLayerTest* t, RenderCommandEncoder* e, DepthStencilState*) {
         // Counter-clockwise in normalised coordinates, front = clockwise, cull the back.
         e->SetCullMode(CullMode::kBack);
         // The triangles run counter-clockwise, so with clockwise as the front they are back faces
         // and the blue must survive.
         e->SetFrontFacingWinding(Winding::kClockwise);
         const float red[4] = {1, 0, 0, 1};
         Solid(e, t->solid_, {-1, -1, 0, -1, -1, 1, -1, 1, 0, -1, 0, 1}, red);
       }},
      {"counter-clockwise drawn",
       LoadAction::kLoad,
       {255, 0, 0, 255},
       {0, 0, 255, 255},
       [](MetalLayerTest* t, RenderCommandEncoder* e, DepthStencilState*) {
         e->SetCullMode(CullMode::kBack);
         // The same triangles as in the case before, now front faces. Together the two cases catch
         // a renderer that flips the picture without flipping the winding.
         e->SetFrontFacingWinding(Winding::kCounterClockwise);
         const float red[4] = {1, 0, 0, 1};
         Solid(e, t->solid_, {-1, -1, 0, -1, -1, 1, -1, 1, 0, -1, 0, 1}, red);
       }},
      {"nearer wins",
       LoadAction::kLoad,
       {255, 0, 0, 255},
       {0, 0, 255, 255},
       [](MetalLayerTest* t, RenderCommandEncoder* e, DepthStencilState* less) {
         e->SetDepthStencilState(less);
         const float red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1};
         // Red at 0.2 must also write its depth. Green at 0.6 is drawn later but fails the test,
         // since 0.6 is not less than 0.2; without a depth test the later green would win.
         Solid(e, t->solid_, {-1, -1, 0, -1, -1, 1, -1, 1, 0, -1, 0, 1}, red, 0.2f);
         Solid(e, t->solid_, {-1, -1, 0, -1, -1, 1, -1, 1, 0, -1, 0, 1}, green, 0.6f);
       }},
  };
  (void)red, (void)green, (void)half_red, (void)left;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<CommandBuffer> cb(queue_->NewCommandBuffer());
    RenderPassDescriptor first;
    first.color.texture = target.get();
    first.color.clear[0] = 0, first.color.clear[1] = 0, first.color.clear[2] = 1;
    Ref<RenderCommandEncoder> e1(cb->NewRenderCommandEncoder(first));
    // A second encoder while one is open is refused.
    EXPECT_EQ(cb->NewRenderCommandEncoder(first), nullptr);
    // The first encoder must be ended before the command buffer hands out the next one.
    e1->EndEncoding();
    RenderPassDescriptor second;
    second.color.texture = target.get();
    // With kLoad the second pass starts from the blue left by the first; with kClear it starts
    // from the default clear colour, opaque black.
    second.color.load = c.load;
    second.depth.texture = depth.get();
    Ref<RenderCommandEncoder> e2(cb->NewRenderCommandEncoder(second));
    c.draw(this, e2.get(), less.get());
    e2->EndEncoding();
    cb->Commit();
    EXPECT_EQ(cb->status(), 1);
    std::vector<uint8_t> rgba = Read(target.get());
    for (int k = 0; k < 4; ++k) {
      // Samples row 1 at columns 0 and 3, byte offsets 16 and 28. The drawn shape covers x from -1
      // to 0, which is columns 0 and 1. The tolerance of 1 allows for either rounding of values
      // such as 127.5.
      EXPECT_NEAR(rgba[(1 * 4 + 0) * 4 + k], c.expect_left[k], 1) << "left channel " << k;
      EXPECT_NEAR(rgba[(1 * 4 + 3) * 4 + k], c.expect_right[k], 1) << "right channel " << k;
    }
  }
}

TEST_F(MetalLayerTest, MipmapsAverageLevelZero) {
  Ref<Texture> t(Target(PixelFormat::kRGBA8Unorm, 4, 4, true));
  // The levels are 4 x 4, 2 x 2 and 1 x 1.
  ASSERT_EQ(t->mipmap_level_count(), 3);
  std::vector<uint8_t> level0(4 * 4 * 4);
  for (int i = 0; i < 16; ++i) {
    // The left two columns are red 200 and the right two green 100. Each 2 x 2 block lies within
    // one half, so level 1 still has pure columns and the halves mix only at level 2: (200 + 0) /
    // 2 = 100 and (0 + 100) / 2 = 50.
    const bool left = i % 4 < 2;
    level0[i * 4 + 0] = left ? 200 : 0;
    level0[i * 4 + 1] = left ? 0 : 100;
    level0[i * 4 + 2] = 0;
    level0[i * 4 + 3] = 255;
  }
  ASSERT_TRUE(t->ReplaceRegion(Region{0, 0, 4, 4}, 0, level0.data(), 16));
  Ref<CommandBuffer> cb(queue_->NewCommandBuffer());
  Ref<BlitCommandEncoder> blit(cb->NewBlitCommandEncoder());
  blit->GenerateMipmaps(t.get());
  blit->EndEncoding();
  cb->Commit();
  std::vector<uint8_t> top = Read(t.get(), 2);
  EXPECT_NEAR(top[0], 100, 1);
  EXPECT_NEAR(top[1], 50, 1);
  EXPECT_EQ(top[3], 255);
}

TEST_F(MetalLayerTest, LibraryAndPipelineFailures) {
  EXPECT_EQ(library_->NewFunction("no_such_function"), nullptr);
  std::string error;
  // The library loaded in SetUp despite the bad function, so its error appears only when a
  // pipeline uses it. The message must carry the offending name to be of use.
  EXPECT_EQ(Pipeline("solid_vertex", "broken_fragment", false, &error), nullptr);
  EXPECT_NE(error.find("undefined_thing"), std::string::npos) << error;
  // Both functions exist and compile in their own stage; here each is given in the other's place.
  EXPECT_EQ(Pipeline("solid_fragment", "solid_vertex", false, &error), nullptr);
  EXPECT_EQ(device_->NewLibraryWithFile("/nonexistent/default.metallib", &error), nullptr);
  EXPECT_NE(error.find("/nonexistent/default.metallib"), std::string::npos);
  // The index 99 stands on the second line of the text, and the error must point there, as :2:.
  TempFile bad("@function f vertex\n@buffer 99 position\n");
  EXPECT_EQ(device_->NewLibraryWithFile(bad.path, &error), nullptr);
  EXPECT_NE(error.find(":2:"), std::string::npos) << error;
}

TEST_F(MetalLayerTest, DrawingPastTheDataFailsTheCommandBuffer) {
  Ref<Texture> target(Target(PixelFormat::kRGBA8Unorm, 2, 2));
  Ref<CommandBuffer> cb(queue_->NewCommandBuffer());
  RenderPassDescriptor pass;
  pass.color.texture = target.get();
  Ref<RenderCommandEncoder> e(cb->NewRenderCommandEncoder(pass));
  const float colour[4] = {1, 1, 1, 1};
  e->SetRenderPipelineState(solid_);
  const float xy[6] = {-1, -1, 1, -1, -1, 1};
  e->SetVertexBytes(xy, sizeof xy, 0);
  e->SetFragmentBytes(colour, sizeof colour, 0);
  e->DrawPrimitives(PrimitiveType::kTriangle, 0, 6);  // 6 vertices, data for 3
  e->EndEncoding();
  cb->Commit();
  // DrawPrimitives reports nothing to its caller here, so a bad draw is seen in the status after
  // Commit: 2 for failure, where a good run gives 1.
  EXPECT_EQ(cb->status(), 2);
  // A range ending past the int limit is refused like any other range past the data.
  Ref<CommandBuffer> far(queue_->NewCommandBuffer());
  Ref<RenderCommandEncoder> f(far->NewRenderCommandEncoder(pass));
  f->SetRenderPipelineState(solid_);
  f->SetVertexBytes(xy, sizeof xy, 0);
  f->SetFragmentBytes(colour, sizeof colour, 0);
  // First vertex plus count is INT_MAX + 1, which does not fit in an int. A range check done in
  // int would overflow instead of finding the end past the data.
  f->DrawPrimitives(PrimitiveType::kTriangle, INT_MAX, 1);
  f->EndEncoding();
  far->Commit();
  EXPECT_EQ(far->status(), 2);
}

TEST_F(MetalLayerTest, LayerCApiRefusesBadInput) {
  EXPECT_EQ(QMetalLayerCreate(0, 4), nullptr);
  EXPECT_EQ(QMetalLayerCreate(4, 16385), nullptr);
  void* layer = QMetalLayerCreate(4, 4);
  ASSERT_NE(layer, nullptr);
  int w = 0, h = 0;
  EXPECT_EQ(QMetalLayerReadPresented(layer, nullptr, &w, &h), 0);  // nothing presented
  EXPECT_EQ(QMetalLayerReadPresented(layer, nullptr, nullptr, &h), 0);
  EXPECT_EQ(QMetalLayerSetDrawableSize(layer, 0, 3), 0);
  // The new size applies to the drawable taken next, which must be 6 x 3 and not the 4 x 4 of
  // creation.
  EXPECT_EQ(QMetalLayerSetDrawableSize(layer, 6, 3), 1);
  Drawable* d = static_cast<Layer*>(layer)->NextDrawable();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->texture()->width(), 6);
  EXPECT_EQ(d->texture()->height(), 3);
  d->Release();
  QMetalLayerDestroy(layer);
  QMetalLayerDestroy(nullptr);
}

TEST_F(MetalLayerTest, CallersContextIsPutBack) {
  EGLDisplay display =
      eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  ASSERT_TRUE(eglInitialize(display, nullptr, nullptr));
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 2, EGL_NONE};
  EGLContext mine = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  ASSERT_NE(mine, EGL_NO_CONTEXT);
  // Made current without any surface, so the test needs no window.
  ASSERT_TRUE(eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, mine));
  Ref<Texture> t(Target(PixelFormat::kRGBA8Unorm, 2, 2));
  ASSERT_NE(t.get(), nullptr);
  EXPECT_EQ(eglGetCurrentContext(), mine);
  // The second half covers a caller with no context: none may be left current after a texture is
  // made. It also unbinds mine, so that the destroy below takes effect at once.
  eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  Ref<Texture> u(Target(PixelFormat::kRGBA8Unorm, 2, 2));
  EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
  eglDestroyContext(display, mine);
}

TEST_F(MetalLayerTest, LayersOnTwoThreadsPresentTheirOwnPictures) {
  // Both threads share device_ and the solid_ pipeline, but each has its own layer, queue and
  // result vector, so the vectors need no lock. The main thread reads them only after both joins.
  auto run = [this](float red, std::vector<int>* seen) {
    void* layer = QMetalLayerCreate(8, 8);
    Ref<CommandQueue> queue(device_->NewCommandQueue());
    for (int frame = 0; frame < 30; ++frame) {
      Ref<Drawable> d(static_cast<Layer*>(layer)->NextDrawable());
      Ref<CommandBuffer> cb(queue->NewCommandBuffer());
      RenderPassDescriptor pass;
      pass.color.texture = d->texture();
      Ref<RenderCommandEncoder> e(cb->NewRenderCommandEncoder(pass));
      // Green carries the frame number: frame / 255 is stored as the byte frame, so a picture left
      // over from an earlier frame is noticed. Red tells the threads apart, 255 for one and 0.2 x
      // 255 = 51 for the other.
      const float colour[4] = {red, static_cast<float>(frame) / 255.f, 0, 1};
      Solid(e.get(), solid_, FullScreen(), colour);
      e->EndEncoding();
      cb->PresentDrawable(d.get());
      cb->Commit();
      // A new zeroed buffer for each frame: if the read fails, red stays 0, matches neither 255
      // nor 51, and the frame is recorded as 0.
      std::vector<uint8_t> bgra(8 * 8 * 4);
      int w = 8, h = 8;
      QMetalLayerReadPresented(layer, bgra.data(), &w, &h);
      seen->push_back(bgra[2] == static_cast<int>(std::lround(red * 255)) && bgra[1] == frame);
    }
    QMetalLayerDestroy(layer);
  };
  std::vector<int> a, b;
  std::thread ta(run, 1.f, &a), tb(run, 0.2f, &b);
  ta.join();
  tb.join();
  EXPECT_EQ(a, std::vector<int>(30, 1));
  EXPECT_EQ(b, std::vector<int>(30, 1));
}

}  // namespace
}  // namespace qmtl
