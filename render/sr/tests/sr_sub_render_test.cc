// The sub-renderer's state rules and the GPU wrappers, on a current context.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gl_fixture.h"
#include "gles_resources.h"
#include "gles_sub_render.h"

namespace {

using SubRender = GlTest;

// Exercises a sub-renderer directly, without the handle API, and then the buffer, shader and
// texture wrappers. Most tests make a short series of calls on one object, and the order matters:
// a later result depends on what earlier calls accepted, refused or left set. The rendering tests
// first give the renderer a format, a window size and, where a picture is expected, a video size
// and textures, and then compare the presented pixels.
TEST_F(SubRender, DisplayRectanglesAreClampedWrittenBackAndMappedByRotation) {
  CGLESSubRender r;
  ASSERT_EQ(r.Init(SR_PF_RGBA, 0), SR_OK);
  // The fields run top, bottom, left, right. Clamping to 0..1 turns this into {0, 0.5, 0, 1}, and
  // the caller's own struct receives the clamped values.
  tagSRRectF d{-0.2f, 0.5f, 0.f, 1.3f};
  EXPECT_EQ(r.SetDisplayRect(&d, SR_RT_DESTINATION), SR_OK);
  EXPECT_FLOAT_EQ(d.fTop, 0.f);
  EXPECT_FLOAT_EQ(d.fRight, 1.f);
  EXPECT_FLOAT_EQ(r.destination_rect().fBottom, 0.5f);
  // Top equals bottom, so the rectangle has no height and is refused.
  tagSRRectF flat{0.5f, 0.5f, 0.f, 1.f};
  EXPECT_EQ(r.SetDisplayRect(&flat, SR_RT_SOURCE), SR_ERR_PARAM);
  // Left 0.7 lies beyond right 0.2, which clamping cannot mend. The vertical edges are still
  // clamped from -1 and 2 to 0 and 1.
  tagSRRectF outside{-1.f, 2.f, 0.7f, 0.2f};
  EXPECT_EQ(r.SetDisplayRect(&outside, SR_RT_SOURCE), SR_ERR_PARAM);
  EXPECT_FLOAT_EQ(outside.fTop, 0.f);  // written back even when refused
  EXPECT_FLOAT_EQ(outside.fBottom, 1.f);
  // A null rectangle selects the whole picture: the bottom edge goes from 0.5 back to 1. With null
  // even an unknown rectangle type is accepted.
  EXPECT_EQ(r.SetDisplayRect(nullptr, SR_RT_DESTINATION), SR_OK);
  EXPECT_FLOAT_EQ(r.destination_rect().fBottom, 1.f);
  EXPECT_EQ(r.SetDisplayRect(nullptr, static_cast<tagSRSetRectType>(9)), SR_OK);

  // The source rectangle is given as the viewer sees it and stored in the picture's own axes.
  // Under a quarter turn the upper half on screen, top 0 to bottom 0.5, becomes the left half of
  // the picture, left 0 to right 0.5. The rotation has to be set before the rectangle for this
  // mapping to show.
  ASSERT_EQ(r.SetRenderState(SR_RST_ROTATE, 90), SR_OK);
  tagSRRectF s{0.f, 0.5f, 0.f, 1.f};
  ASSERT_EQ(r.SetDisplayRect(&s, SR_RT_SOURCE), SR_OK);
  EXPECT_FLOAT_EQ(r.source_rect().fTop, 0.f);
  EXPECT_FLOAT_EQ(r.source_rect().fBottom, 1.f);
  EXPECT_FLOAT_EQ(r.source_rect().fLeft, 0.f);
  EXPECT_FLOAT_EQ(r.source_rect().fRight, 0.5f);
}

// Rotation, horizontal flip and vertical flip are mutually exclusive: while one is on, turning on
// another gives SR_ERR_SUPPORT, and the active one must be switched off first. The sequence walks
// from rotation to horizontal to vertical flip that way.
TEST_F(SubRender, RenderStatesExcludeEachOther) {
  CGLESSubRender r;
  ASSERT_EQ(r.Init(SR_PF_RGBA, 0), SR_OK);
  EXPECT_EQ(r.SetRenderState(SR_RST_ROTATE, 45), SR_ERR_PARAM);
  EXPECT_EQ(r.SetRenderState(SR_RST_ROTATE, 90), SR_OK);
  // rotation() returns a code, not degrees: 90 is stored as 2.
  EXPECT_EQ(r.rotation(), 2);
  EXPECT_EQ(r.SetRenderState(SR_RST_VERTICAL_FLIP, 1), SR_ERR_SUPPORT);
  EXPECT_EQ(r.SetRenderState(SR_RST_HORIZONTAL_FLIP, 1), SR_ERR_SUPPORT);
  // Setting the active rotation again is not a conflict.
  EXPECT_EQ(r.SetRenderState(SR_RST_ROTATE, 90), SR_OK);
  EXPECT_EQ(r.SetRenderState(SR_RST_ROTATE, 0), SR_OK);
  EXPECT_EQ(r.SetRenderState(SR_RST_HORIZONTAL_FLIP, 1), SR_OK);
  EXPECT_EQ(r.SetRenderState(SR_RST_VERTICAL_FLIP, 1), SR_ERR_SUPPORT);
  EXPECT_EQ(r.SetRenderState(SR_RST_ROTATE, 180), SR_ERR_SUPPORT);
  EXPECT_EQ(r.SetRenderState(SR_RST_HORIZONTAL_FLIP, 0), SR_OK);
  EXPECT_EQ(r.SetRenderState(SR_RST_VERTICAL_FLIP, 1), SR_OK);
  EXPECT_EQ(r.SetRenderState(SR_RST_CULL, 0), SR_OK);
  EXPECT_EQ(r.SetRenderState(static_cast<tagSRRenderStateType>(5), 0), SR_ERR_SUPPORT);
  EXPECT_EQ(r.Set3DModelParam(1, 1), SR_ERR_SUPPORT);
}

TEST_F(SubRender, PostProcessingRangesAndTheBlurSwitch) {
  CGLESSubRender r;
  ASSERT_EQ(r.Init(SR_PF_I420, 0), SR_OK);
  // Types 0 and 7 are unsupported whatever the value. The limits have a small tolerance against
  // float rounding: -1.00001 still passes as -1, but 1.00002 is too far above 1. Type 2 does not
  // go below 0.
  const struct {
    int type;
    float value;
    int expected;
  } cases[] = {
      {0, 0.5f, SR_ERR_SUPPORT}, {7, 0.5f, SR_ERR_SUPPORT},   {1, 1.2f, SR_ERR_PARAM},
      {1, -1.00001f, SR_OK},     {3, -1.1f, SR_ERR_PARAM},    {4, 1.f, SR_OK},
      {2, -0.1f, SR_ERR_PARAM},  {5, 1.00002f, SR_ERR_PARAM}, {5, 1.f, SR_OK},
      {2, 0.5f, SR_OK},
  };
  for (auto c : cases) {
    EXPECT_EQ(r.SetImagePostProcess(static_cast<tagSRPostProcType>(c.type), c.value), c.expected)
        << c.type << " " << c.value;
  }
  float v = 0;
  EXPECT_EQ(r.GetImagePostProcess(SR_PPT_SHARPNESS, &v), SR_OK);
  EXPECT_FLOAT_EQ(v, 1.f);
  // The blur level can be set but not read back.
  EXPECT_EQ(r.GetImagePostProcess(SR_PPT_BLUR, &v), SR_ERR_SUPPORT);
  EXPECT_EQ(r.GetImagePostProcess(SR_PPT_HUE, nullptr), SR_ERR_PARAM);
  EXPECT_TRUE(r.post_processing_on());
  // With all five adjustments at 0 post-processing switches off again. This has to come before the
  // blur calls, after which it would stay on.
  for (int t = 1; t <= 5; ++t) r.SetImagePostProcess(static_cast<tagSRPostProcType>(t), 0);
  EXPECT_FALSE(r.post_processing_on());
  EXPECT_EQ(r.SetImagePostProcess(SR_PPT_BLUR, 2), SR_OK);
  EXPECT_TRUE(r.blur_on());
  EXPECT_EQ(r.SetImagePostProcess(SR_PPT_BLUR, 0), SR_OK);
  EXPECT_FALSE(r.blur_on());
  EXPECT_TRUE(r.post_processing_on());  // a blur level once set keeps it on
}

// The callback is a plain function, so the count lives outside the test; the test resets it before
// registering anything.
int g_calls = 0;
void Count(int, void*, void*) { ++g_calls; }

TEST_F(SubRender, CallbacksAndSizes) {
  CGLESSubRender r;
  EXPECT_EQ(r.Init(0, 0), SR_ERR_SUPPORT);
  EXPECT_EQ(r.Init(SR_PF_I420, 11), SR_ERR_SUPPORT);
  ASSERT_EQ(r.Init(SR_PF_I420, 0), SR_OK);
  g_calls = 0;
  ASSERT_EQ(r.SetCallBack(Count, nullptr, 0), SR_OK);
  // The sub-port number is checked before any callback runs, so the count stays at 0.
  EXPECT_EQ(r.DoCallBack(32), SR_ERR_PARAM);
  EXPECT_EQ(g_calls, 0);
  EXPECT_EQ(r.DoCallBack(3), SR_OK);
  EXPECT_EQ(g_calls, 1);
  ASSERT_EQ(r.SetCallBack(Count, nullptr, 1), SR_OK);
  EXPECT_EQ(r.DoCallBack(3), SR_ERR_SUPPORT);
  EXPECT_EQ(g_calls, 2);  // the plain one ran, the typed one of type 1 was refused
  // Type 3 takes over from the refused type 1, otherwise this call would fail as well. The plain
  // callback and the typed one both run, taking the count from 2 to 4.
  ASSERT_EQ(r.SetCallBack(Count, nullptr, 3), SR_OK);
  EXPECT_EQ(r.DoCallBack(3), SR_OK);
  EXPECT_EQ(g_calls, 4);
  EXPECT_EQ(r.SetWndResolution(640, 480), SR_OK);
  // A refused size leaves the previous one in place, which is why 640 is read back below.
  EXPECT_EQ(r.SetWndResolution(0, 480), SR_ERR_PARAM);
  int w = 0, h = 0;
  EXPECT_EQ(r.GetWndResolution(&w, &h), SR_OK);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(r.GetWndResolution(nullptr, &h), SR_ERR_PARAM);
  EXPECT_EQ(r.SetVideoResolution(0, 1), SR_ERR_PARAM);
  EXPECT_EQ(r.SetTextures(nullptr, 1), SR_ERR_PARAM);
  float value = 0;
  EXPECT_EQ(r.GetViewParam(SR_VT_ZOOM, &value), SR_ERR_SUPPORT);
  EXPECT_EQ(r.SetViewParam(SR_VT_ZOOM, 1), SR_ERR_SUPPORT);
}

// The byte count of a capture is worked out wide: a size whose four bytes a pixel pass an int
// is refused even where the back end's own side limit would let it through.
TEST_F(SubRender, CaptureSizesWhoseByteCountPassesAnIntAreRefused) {
  CGLESSubRender r;
  ASSERT_EQ(r.Init(SR_PF_I420, 0), SR_OK);
  // A limit of 0 means no side limit. 32768 x 32768 x 4 is exactly 2^32, which would wrap to 0 in
  // 32 bits; 40000 x 27000 x 4 is 4,320,000,000 and would wrap to a harmless-looking positive
  // number. 23172 squared times 4 is 2,147,766,336, just past the largest int. The side limit is
  // inclusive: 16384 passes and 16385 fails on either side.
  const struct {
    int w, h, limit, code, bytes;
  } cases[] = {{32768, 32768, 0, SR_ERR_PARAM, 0},  {40000, 27000, 65536, SR_ERR_PARAM, 0},
               {23172, 23172, 0, SR_ERR_PARAM, 0},  {16384, 16384, 16384, SR_OK, 16384 * 16384 * 4},
               {16385, 16, 16384, SR_ERR_PARAM, 0}, {16, 16385, 16384, SR_ERR_PARAM, 0},
               {20, 16, 0, SR_OK, 20 * 16 * 4}};
  for (const auto& c : cases) {
    // The sizes are passed by address, so each case works on copies.
    int w = c.w, h = c.h, bytes = -1;
    EXPECT_EQ(r.GetCaptureSize(&w, &h, &bytes, c.limit), c.code) << c.w << "x" << c.h;
    if (c.code == SR_OK) {
      EXPECT_EQ(bytes, c.bytes) << c.w << "x" << c.h;
    }
  }
}

TEST_F(SubRender, TheRgbaProgramWithAdjustmentsOffShowsThePlainSample) {
  // Post-processing on (a brightness) but the adjustment flag off: the sample as it is.
  ASSERT_NE(View(8, 8), nullptr);
  GLESTexture texture;
  // The GL texture has to exist before SetData, which otherwise returns SR_ERR_ORDER.
  texture.Create();
  std::vector<uint8_t> rgba(8 * 8 * 4);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 40, rgba[i + 1] = 120, rgba[i + 2] = 200, rgba[i + 3] = 255;
  }
  ASSERT_EQ(texture.SetData(8, 8, kTexRgba, rgba.data()), SR_OK);
  CGLESSubRender r;
  ASSERT_EQ(r.Init(SR_PF_RGBA, 0), SR_OK);
  ASSERT_EQ(r.SetWndResolution(8, 8), SR_OK);
  ASSERT_EQ(r.SetVideoResolution(8, 8), SR_OK);
  const GLuint name = texture.GetTexture();
  ASSERT_EQ(r.SetTextures(&name, 1), SR_OK);
  ASSERT_EQ(r.SetImagePostProcess(SR_PPT_BRIGHTNESS, 0.5f), SR_OK);
  ASSERT_TRUE(r.post_processing_on());
  view_->Bind();
  ASSERT_EQ(r.Render(true), SR_OK);
  const std::vector<uint8_t> shown = view_->Present();
  // The match can be exact: every texel has the same colour, so filtering and orientation cannot
  // change it.
  EXPECT_EQ(shown, rgba);

  // The blur flag loads the adjustments into the program (saturation -1 turns the picture
  // grey); with the flag off again they stay loaded, and the plain sample is still shown.
  ASSERT_EQ(r.SetImagePostProcess(SR_PPT_SATURATION, -1.f), SR_OK);
  ASSERT_EQ(r.SetImagePostProcess(SR_PPT_BLUR, 1.f), SR_OK);
  view_->Bind();
  ASSERT_EQ(r.Render(true), SR_OK);
  const std::vector<uint8_t> adjusted = view_->Present();
  // Stops here if the sizes differ, since the next check indexes into the pixels.
  ASSERT_EQ(adjusted.size(), rgba.size());
  // Red and blue start at 40 and 200, so nearly equal values prove that the adjustments reached
  // the shader.
  EXPECT_NEAR(adjusted[0], adjusted[2], 2) << "saturation -1 leaves no colour";
  ASSERT_EQ(r.SetImagePostProcess(SR_PPT_BLUR, 0.f), SR_OK);
  ASSERT_TRUE(r.post_processing_on());
  view_->Bind();
  ASSERT_EQ(r.Render(true), SR_OK);
  EXPECT_EQ(view_->Present(), rgba);
}

TEST_F(SubRender, AFormatWithoutProgramFailsAtTheFirstRender) {
  CGLESSubRender r;
  ASSERT_EQ(r.Init(SR_PF_RGB565, 0), SR_OK);
  ASSERT_EQ(r.SetWndResolution(16, 16), SR_OK);
  // Init accepts RGB565, and the missing program only shows when drawing. The second call checks
  // that the first failure is not remembered as a finished setup.
  EXPECT_EQ(r.Render(true), SR_ERR_SUPPORT);
  EXPECT_EQ(r.Render(true), SR_ERR_SUPPORT);
}

TEST_F(SubRender, VertexBuffersAndShaders) {
  GLESVertexBuffer buffers;
  EXPECT_EQ(buffers.Create("position"), SR_OK);
  // Names are unique: creating one twice is refused and the existing buffer stays usable.
  EXPECT_EQ(buffers.Create("position"), SR_ERR_PARAM);
  const float data[10] = {};
  // The arguments are vertex count, then components per vertex. A GL attribute holds at most 4
  // components, so 5 is refused, while 5 vertices of 2 use all ten floats of data.
  EXPECT_EQ(buffers.SetData("position", 2, 5, data), SR_ERR_PARAM);
  EXPECT_EQ(buffers.SetData("position", 0, 2, data), SR_ERR_PARAM);
  EXPECT_EQ(buffers.SetData("position", 2, 2, nullptr), SR_ERR_PARAM);
  EXPECT_EQ(buffers.SetData("missing", 2, 2, data), SR_ERR_PARAM);
  EXPECT_EQ(buffers.SetData("position", 5, 2, data), SR_OK);
  stVBO vbo;
  EXPECT_EQ(buffers.GetVBO("position", &vbo), SR_OK);
  EXPECT_EQ(vbo.count, 5);
  EXPECT_EQ(vbo.components, 2);
  EXPECT_NE(vbo.buffer, 0u);
  EXPECT_EQ(buffers.GetVBO("position", nullptr), SR_ERR_PARAM);

  const char* vertex = "attribute vec4 position; void main() { gl_Position = position; }";
  // The missing semicolon makes this shader fail to compile.
  const char* broken = "void main() { gl_FragColor = vec4(1.0) }";
  const char* good =
      "precision mediump float; uniform float gain; void main() { gl_FragColor = vec4(gain); }";
  GLESShaderManager shader;
  EXPECT_EQ(shader.SetFloat("gain", 1), SR_ERR_ORDER);
  EXPECT_EQ(shader.InitShader(nullptr, good), SR_ERR_PARAM);
  EXPECT_EQ(shader.InitShader(vertex, broken), SR_ERR_SHADER);
  // A failed build leaves no program behind, and the same object can then be initialised with good
  // sources.
  EXPECT_EQ(shader.program(), 0u);
  EXPECT_EQ(shader.InitShader(vertex, good), SR_OK);
  EXPECT_NE(shader.program(), 0u);
  // glUniform calls act on the program in use, so the shader is started before its uniforms are
  // set.
  shader.StartShader();
  EXPECT_EQ(shader.SetFloat("gain", 1), SR_OK);
  EXPECT_EQ(shader.SetFloat("missing", 1), SR_ERR_PARAM);
  EXPECT_EQ(shader.SetTexture("gain", -1, 1), SR_ERR_PARAM);
  // Starts at 7 so that the -1 can only come from the call. An unknown attribute is reported as
  // location -1 with SR_OK, unlike an unknown uniform, which is an error.
  int location = 7;
  EXPECT_EQ(shader.GetAttribLocation("nothing", &location), SR_OK);
  EXPECT_EQ(location, -1);
  shader.StopShader();

  GLESTexture texture;
  EXPECT_EQ(texture.SetData(4, 4, kTexLuminance, nullptr), SR_ERR_ORDER);
  texture.Create();
  EXPECT_NE(texture.GetTexture(), 0u);
  // Null pixels are fine once the texture exists: GL then reserves the storage and leaves its
  // contents undefined.
  EXPECT_EQ(texture.SetData(4, 4, kTexLuminance, nullptr), SR_OK);
}

}  // namespace
