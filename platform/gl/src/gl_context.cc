/*
 * Creates EGL contexts that need neither surface nor config, and tracks which one each thread has
 * current. GlContext::Create goes through EglDisplay::Get, which sets up the shared display once;
 * MakeCurrent and ClearCurrent then change EGL's binding and the thread-local pointer together.
 * ScopedGlContext builds on these to switch and restore.
 */
#include "platform/gl_context.h"

#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include <cstring>
#include <mutex>

namespace platform {

namespace {

// Mirrors EGL's per-thread binding for contexts of this class; a direct eglMakeCurrent elsewhere
// would not update it.
thread_local GlContext* t_current = nullptr;

std::string EglErrorText(const char* what) {
  char buf[96];
  snprintf(buf, sizeof buf, "%s failed (EGL error 0x%04x)", what, eglGetError());
  return buf;
}

}  // namespace

EglDisplay* EglDisplay::Get(std::string* error) {
  static std::once_flag once;
  static EglDisplay* display = nullptr;
  static std::string failure;
  // Runs once even when it fails: later calls return null again with the same stored reason,
  // without a retry.
  std::call_once(once, [] {
    EGLDisplay d =
        eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (d == EGL_NO_DISPLAY) {
      failure = EglErrorText("eglGetPlatformDisplay(surfaceless)");
      return;
    }
    EGLint major = 0, minor = 0;
    if (!eglInitialize(d, &major, &minor)) {
      failure = EglErrorText("eglInitialize");
      return;
    }
    auto* made = new EglDisplay();  // kept for the life of the process
    made->display_ = d;
    made->major_ = major;
    made->minor_ = minor;
    const char* ext = eglQueryString(d, EGL_EXTENSIONS);
    made->extensions_ = ext != nullptr ? ext : "";
    // Both are required later: MakeCurrent passes no surfaces, and Create passes
    // EGL_NO_CONFIG_KHR.
    if (!made->HasExtension("EGL_KHR_surfaceless_context") ||
        !made->HasExtension("EGL_KHR_no_config_context")) {
      failure = "EGL display lacks surfaceless or configless contexts";
      delete made;
      return;
    }
    display = made;
  });
  if (display == nullptr && error != nullptr) *error = failure;
  return display;
}

bool EglDisplay::HasExtension(const char* name) const {
  const size_t n = std::strlen(name);
  // Matches whole space-separated names only. Looking for "EGL_KHR_image" in "EGL_KHR_image_base
  // EGL_KHR_image", the hit at 0 is followed by '_' and rejected; the hit at 19 ends the string
  // and is accepted.
  for (size_t at = extensions_.find(name); at != std::string::npos;
       at = extensions_.find(name, at + 1)) {
    const bool starts = at == 0 || extensions_[at - 1] == ' ';
    const bool ends = at + n == extensions_.size() || extensions_[at + n] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

std::unique_ptr<GlContext> GlContext::Create(Api api, const GlContext* share, std::string* error) {
  EglDisplay* display = EglDisplay::Get(error);
  if (display == nullptr) return nullptr;
  // The bound API is per-thread state in EGL, so it is set before creating on whichever thread
  // calls.
  if (!eglBindAPI(EGL_OPENGL_ES_API)) {
    if (error != nullptr) *error = EglErrorText("eglBindAPI");
    return nullptr;
  }
  // The enum's values are the major versions themselves, so kGles2 is passed as 2.
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, static_cast<EGLint>(api), EGL_NONE};
  EGLContext c = eglCreateContext(display->handle(), EGL_NO_CONFIG_KHR,
                                  share != nullptr ? share->context_ : EGL_NO_CONTEXT, attributes);
  if (c == EGL_NO_CONTEXT) {
    if (error != nullptr) *error = EglErrorText("eglCreateContext");
    return nullptr;
  }
  std::unique_ptr<GlContext> context(new GlContext());
  context->context_ = c;
  context->api_ = api;
  return context;
}

GlContext::~GlContext() {
  // Released before destruction, since EGL puts off destroying a context that is still current,
  // and t_current would otherwise dangle.
  if (t_current == this) ClearCurrent();
  if (context_ != EGL_NO_CONTEXT) eglDestroyContext(EglDisplay::Get()->handle(), context_);
}

bool GlContext::MakeCurrent() {
  // Skips the EGL call when nothing would change, which makes repeated calls cheap.
  if (t_current == this) return true;
  if (!eglMakeCurrent(EglDisplay::Get()->handle(), EGL_NO_SURFACE, EGL_NO_SURFACE, context_)) {
    return false;
  }
  t_current = this;
  return true;
}

GlContext* GlContext::Current() { return t_current; }

void GlContext::ClearCurrent() {
  if (t_current == nullptr) return;
  eglMakeCurrent(EglDisplay::Get()->handle(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  t_current = nullptr;
}

ScopedGlContext::ScopedGlContext(GlContext* context) : previous_(GlContext::Current()) {
  // A null or refused context leaves the previous one current with ok_ false, so callers check
  // ok() before drawing.
  ok_ = context != nullptr && context->MakeCurrent();
}

// previous_ is not owned and must outlive the scope.
ScopedGlContext::~ScopedGlContext() {
  if (previous_ != nullptr) {
    previous_->MakeCurrent();
  } else {
    GlContext::ClearCurrent();
  }
}

std::string GlErrorText() {
  GLenum first = GL_NO_ERROR;
  // GL can hold several error flags, and each call returns and clears one. If GL_INVALID_ENUM
  // comes out before GL_INVALID_VALUE, the first is reported and both are cleared.
  for (GLenum e = glGetError(); e != GL_NO_ERROR; e = glGetError()) {
    if (first == GL_NO_ERROR) first = e;
  }
  switch (first) {
    case GL_NO_ERROR:
      return "GL_NO_ERROR";
    case GL_INVALID_ENUM:
      return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE:
      return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION:
      return "GL_INVALID_OPERATION";
    case GL_INVALID_FRAMEBUFFER_OPERATION:
      return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case GL_OUT_OF_MEMORY:
      return "GL_OUT_OF_MEMORY";
    default: {
      char buf[32];
      snprintf(buf, sizeof buf, "GL error 0x%04x", first);
      return buf;
    }
  }
}

}  // namespace platform
