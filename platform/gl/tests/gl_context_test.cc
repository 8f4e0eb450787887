/*
 * Tests contexts, programs and texture loading together by drawing a known gradient offscreen and
 * comparing the pixels read back. Gradient makes the picture, LoadTexture uploads it, and Draw
 * renders it through the shaders below, scaled by a gain. The cases cover row order, the error
 * texts of failed builds and loads, and a texture shared between contexts on two threads.
 */
#include "platform/gl_context.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/gl_program.h"
#include "platform/texture_loader.h"

namespace platform {
namespace {

// With no version line this is GLSL ES 1.00, which both the GLES 2 and the GLES 3 contexts below
// accept.
constexpr const char* kVertex = R"(
attribute vec4 position;
attribute vec2 coordinate;
varying highp vec2 uv;
void main() { gl_Position = position; uv = coordinate; }
)";

constexpr const char* kSample = R"(
varying highp vec2 uv;
uniform sampler2D image;
uniform highp float gain;
void main() { gl_FragColor = texture2D(image, uv) * gain; }
)";

// Draws `texture` (w x h) through the program into a new framebuffer and reads it back.
std::vector<uint8_t> Draw(GlProgram* program, GLuint texture, int w, int h, float gain) {
  GLuint out = 0, fbo = 0;
  glGenTextures(1, &out);
  glBindTexture(GL_TEXTURE_2D, out);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, out, 0);
  EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
  glViewport(0, 0, w, h);
  program->Use();
  // A strip of four corners covering the whole viewport. Texture row 0 lands at the bottom, and
  // glReadPixels returns the bottom row first, so rows come back in stored order.
  const GLfloat pos[] = {-1, -1, 1, -1, -1, 1, 1, 1};
  const GLfloat tex[] = {0, 0, 1, 0, 0, 1, 1, 1};
  // Locations 0 and 1 rely on the attribute order given to GlProgram::Create. The pointers refer
  // to the local arrays above, which the draw call reads before they go out of scope.
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, pos);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, tex);
  glEnableVertexAttribArray(1);
  // Must match the 2 given to the image uniform; a sampler starts at unit 0. On a repeated call
  // unit 2 is already active, so this bind also replaces out there and the draw doesn't sample its
  // own target.
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, texture);
  // glUniform calls act on the program in use, hence Use() earlier.
  glUniform1i(program->Uniform("image"), 2);
  glUniform1f(program->Uniform("gain"), gain);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  glDeleteTextures(1, &out);
  return px;
}

// Red encodes the column and green the row in steps of 16, so a pixel tells where it came from.
// Sizes up to 16 stay distinct: index 15 gives 240, while 16 would wrap to 0.
RgbaPicture Gradient(int w, int h) {
  RgbaPicture p;
  p.width = w;
  p.height = h;
  p.pixels.resize(static_cast<size_t>(w) * h * 4);
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      uint8_t* px = &p.pixels[(j * w + i) * 4];
      px[0] = static_cast<uint8_t>(i * 16);
      px[1] = static_cast<uint8_t>(j * 16);
      px[2] = 200;
      px[3] = 255;
    }
  }
  return p;
}

// A program draws a loaded texture into a framebuffer object on a surfaceless context; rows
// come back in the order they were stored, or flipped with the bottom-left-origin option.
TEST(GlContextTest, DrawsATextureThroughAProgramAndReadsItBack) {
  std::string error;
  auto context = GlContext::Create(GlContext::Api::kGles3, nullptr, &error);
  ASSERT_TRUE(context) << error;
  // Declared after the context and before the program, so the program is destroyed while the
  // context is still current.
  ScopedGlContext current(context.get());
  ASSERT_TRUE(current.ok());
  auto program = GlProgram::Create(kVertex, kSample, {"position", "coordinate"}, &error);
  ASSERT_TRUE(program) << error;
  EXPECT_EQ(program->Uniform("missing"), -1);
  const RgbaPicture picture = Gradient(8, 4);
  for (bool flip : {false, true}) {
    TextureInfo info;
    ASSERT_TRUE(LoadTexture(picture, {flip}, &info, &error)) << error;
    EXPECT_EQ(info.width, 8);
    const auto px = Draw(program.get(), info.name, 8, 4, 0.5f);
    for (int j = 0; j < 4; ++j) {
      const int src_row = flip ? 3 - j : j;
      // Column 3 has red 48, halved by the gain to 24. Green is 16 per row, so 8 after the gain:
      // flipped, output row 0 shows source row 3 and reads 24. The tolerance of 1 absorbs
      // rounding.
      EXPECT_NEAR(px[(j * 8 + 3) * 4 + 0], 24, 1) << j;
      EXPECT_NEAR(px[(j * 8 + 3) * 4 + 1], src_row * 8, 1) << j;
      EXPECT_NEAR(px[(j * 8 + 3) * 4 + 2], 100, 1);
    }
    glDeleteTextures(1, &info.name);
  }
}

TEST(GlContextTest, ProgramTextThatDoesNotBuildGivesTheLog) {
  auto context = GlContext::Create(GlContext::Api::kGles3);
  ASSERT_TRUE(context);
  ScopedGlContext current(context.get());
  std::string error;
  // The vertex text is the working one, so the failure has to come from the fragment stage.
  EXPECT_FALSE(GlProgram::Create(kVertex, "void main() { gl_FragColor = nonsense; }",
                                 {"position", "coordinate"}, &error));
  EXPECT_NE(error.find("fragment shader"), std::string::npos) << error;
  // A null out is fine here because the read fails before anything is written to it.
  EXPECT_FALSE(LoadTextureFromFile("/nonexistent.png", {}, nullptr, &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos);
}

// A texture made in one context is drawn by a second context of its share group on another
// thread, while each thread has its own current context.
TEST(GlContextTest, SharedContextsOnTwoThreads) {
  auto first = GlContext::Create(GlContext::Api::kGles3);
  ASSERT_TRUE(first);
  auto second = GlContext::Create(GlContext::Api::kGles2, first.get());
  ASSERT_TRUE(second);
  TextureInfo info;
  {
    ScopedGlContext current(first.get());
    std::string error;
    ASSERT_TRUE(LoadTexture(Gradient(4, 4), {}, &info, &error)) << error;
    // Waits for the upload to complete before the other context uses the texture.
    glFinish();
  }
  std::vector<uint8_t> drawn;
  // Starts true so that the check below fails unless the worker really stored an answer.
  bool other_current = true;
  std::thread worker([&] {
    ScopedGlContext current(second.get());
    other_current = first->IsCurrent();
    auto program = GlProgram::Create(kVertex, kSample, {"position", "coordinate"}, nullptr);
    // If the program fails to build, drawn stays empty and the size check after the join reports
    // it.
    if (program) drawn = Draw(program.get(), info.name, 4, 4, 1.0f);
  });
  worker.join();
  EXPECT_FALSE(other_current);
  // 4 x 4 pixels of 4 bytes. The pixel checked next is column 1 of row 2, so at gain 1 red is 16
  // and green 32.
  ASSERT_EQ(drawn.size(), 64u);
  EXPECT_NEAR(drawn[(2 * 4 + 1) * 4 + 0], 16, 1);
  EXPECT_NEAR(drawn[(2 * 4 + 1) * 4 + 1], 32, 1);
  EXPECT_EQ(GlContext::Current(), nullptr);
}

}  // namespace
}  // namespace platform
