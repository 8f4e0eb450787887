// Stands in for a GLKView/CAEAGLLayer drawable: an RGBA framebuffer with a depth buffer, of the
// drawable size in the current context, whose "present" reads the pixels back (rows from the
// bottom, as GL stores them) instead of showing them.
#ifndef PLATFORM_GL_INCLUDE_PLATFORM_GL_OFFSCREEN_VIEW_H_
#define PLATFORM_GL_INCLUDE_PLATFORM_GL_OFFSCREEN_VIEW_H_

#include <GLES2/gl2.h>
#include <stdint.h>

#include <memory>
#include <vector>

namespace platform {

class GlOffscreenView {
 public:
  // Null when the size is not positive or GL cannot make the framebuffer.
  static std::unique_ptr<GlOffscreenView> Create(int width, int height);
  ~GlOffscreenView();
  GlOffscreenView(const GlOffscreenView&) = delete;
  GlOffscreenView& operator=(const GlOffscreenView&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  GLuint framebuffer() const { return fbo_; }
  // Binds the view's framebuffer, as a view does before drawing.
  void Bind() const;
  // The drawn pixels, width x height x 4 bytes, bottom row first.
  std::vector<uint8_t> Present() const;

 private:
  GlOffscreenView() = default;
  int width_ = 0, height_ = 0;
  GLuint fbo_ = 0, color_ = 0, depth_ = 0;
};

}  // namespace platform

#endif  // PLATFORM_GL_INCLUDE_PLATFORM_GL_OFFSCREEN_VIEW_H_
