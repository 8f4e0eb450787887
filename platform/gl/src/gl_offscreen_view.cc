/*
 * Builds a framebuffer from a colour and a depth renderbuffer, and reads its pixels back on
 * Present. A context must be current for Create, Bind and Present; drawing goes between Bind and
 * Present. Create and Present put back the framebuffer binding they found, while Bind leaves the
 * view's own in place.
 */
#include "platform/gl_offscreen_view.h"

#include <EGL/egl.h>
#include <GLES2/gl2ext.h>
#include <string.h>

namespace platform {

std::unique_ptr<GlOffscreenView> GlOffscreenView::Create(int width, int height) {
  if (width < 1 || height < 1) return nullptr;
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &max_size);
  // Checked before any GL object is made, because storage beyond this limit is a GL error.
  if (width > max_size || height > max_size) return nullptr;
  std::unique_ptr<GlOffscreenView> view(new GlOffscreenView());
  view->width_ = width;
  view->height_ = height;
  GLint previous = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
  glGenRenderbuffers(1, &view->color_);
  glBindRenderbuffer(GL_RENDERBUFFER, view->color_);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8_OES, width, height);
  // A window surface for 3D views has a depth buffer; without one the depth test passes
  // everything and the last triangle drawn wins. 24 bits as such views have: with a near
  // plane of 0.02, 16 bits cannot tell the faces of a small mesh 100 units away apart.
  glGenRenderbuffers(1, &view->depth_);
  glBindRenderbuffer(GL_RENDERBUFFER, view->depth_);
  const char* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  // OpenGL ES 2 guarantees only 16-bit depth storage; 24 bits need this extension, so 16 is the
  // fallback.
  const bool depth24 = extensions != nullptr && strstr(extensions, "GL_OES_depth24") != nullptr;
  glRenderbufferStorage(GL_RENDERBUFFER, depth24 ? GL_DEPTH_COMPONENT24_OES : GL_DEPTH_COMPONENT16,
                        width, height);
  glGenFramebuffers(1, &view->fbo_);
  glBindFramebuffer(GL_FRAMEBUFFER, view->fbo_);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, view->color_);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, view->depth_);
  const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
  // The binding is already restored, and dropping the view runs its destructor, which deletes the
  // three objects.
  if (!complete) return nullptr;
  return view;
}

GlOffscreenView::~GlOffscreenView() {
  // GL calls need a current context, so without one no deletion is attempted.
  if (eglGetCurrentContext() == EGL_NO_CONTEXT) return;
  if (fbo_ != 0) glDeleteFramebuffers(1, &fbo_);
  if (color_ != 0) glDeleteRenderbuffers(1, &color_);
  if (depth_ != 0) glDeleteRenderbuffers(1, &depth_);
}

void GlOffscreenView::Bind() const { glBindFramebuffer(GL_FRAMEBUFFER, fbo_); }

std::vector<uint8_t> GlOffscreenView::Present() const {
  // The cast makes the product size_t: 30000 x 30000 x 4 is 3.6 billion, too large for a 32-bit
  // int.
  std::vector<uint8_t> pixels(static_cast<size_t>(width_) * height_ * 4);
  GLint previous = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  // Packs rows without padding, matching the buffer's size; an alignment of 8 would pad rows of
  // odd width.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
  return pixels;
}

}  // namespace platform
