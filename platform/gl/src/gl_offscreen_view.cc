#include "platform/gl_offscreen_view.h"

#include <EGL/egl.h>
#include <GLES2/gl2ext.h>

namespace platform {

std::unique_ptr<GlOffscreenView> GlOffscreenView::Create(int width, int height) {
  if (width < 1 || height < 1) return nullptr;
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &max_size);
  if (width > max_size || height > max_size) return nullptr;
  std::unique_ptr<GlOffscreenView> view(new GlOffscreenView());
  view->width_ = width;
  view->height_ = height;
  GLint previous = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
  glGenRenderbuffers(1, &view->color_);
  glBindRenderbuffer(GL_RENDERBUFFER, view->color_);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8_OES, width, height);
  glGenFramebuffers(1, &view->fbo_);
  glBindFramebuffer(GL_FRAMEBUFFER, view->fbo_);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, view->color_);
  const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
  if (!complete) return nullptr;
  return view;
}

GlOffscreenView::~GlOffscreenView() {
  if (eglGetCurrentContext() == EGL_NO_CONTEXT) return;
  if (fbo_ != 0) glDeleteFramebuffers(1, &fbo_);
  if (color_ != 0) glDeleteRenderbuffers(1, &color_);
}

void GlOffscreenView::Bind() const { glBindFramebuffer(GL_FRAMEBUFFER, fbo_); }

std::vector<uint8_t> GlOffscreenView::Present() const {
  std::vector<uint8_t> pixels(static_cast<size_t>(width_) * height_ * 4);
  GLint previous = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
  return pixels;
}

}  // namespace platform
