// Stands in for EAGLContext: OpenGL ES 2 or 3 contexts on Mesa's surfaceless EGL display
// (llvmpipe where there is no GPU; no window system, nothing to start), optionally sharing
// objects with another context, each current on one thread at a time.
#ifndef PLATFORM_GL_INCLUDE_PLATFORM_GL_CONTEXT_H_
#define PLATFORM_GL_INCLUDE_PLATFORM_GL_CONTEXT_H_

#include <EGL/egl.h>

#include <memory>
#include <string>

namespace platform {

// The process's EGL display, initialised on first use and kept for the life of the process.
class EglDisplay {
 public:
  // Null (with the reason in `error`) when EGL or its surfaceless platform is missing.
  static EglDisplay* Get(std::string* error = nullptr);

  EGLDisplay handle() const { return display_; }
  int major() const { return major_; }
  int minor() const { return minor_; }
  bool HasExtension(const char* name) const;

 private:
  EglDisplay() = default;
  EGLDisplay display_ = EGL_NO_DISPLAY;
  int major_ = 0, minor_ = 0;
  std::string extensions_;
};

class GlContext {
 public:
  enum class Api { kGles2 = 2, kGles3 = 3 };

  // A context of `api`, in `share`'s share group when given (textures, buffers and programs
  // are then visible to both). Null with the reason in `error` when it cannot be made.
  static std::unique_ptr<GlContext> Create(Api api, const GlContext* share = nullptr,
                                           std::string* error = nullptr);
  ~GlContext();  // releases it from the calling thread first when current there
  GlContext(const GlContext&) = delete;
  GlContext& operator=(const GlContext&) = delete;

  // Makes this the calling thread's current context (no surface: drawing goes to framebuffer
  // objects). False when EGL refuses, e.g. while it is current on another thread.
  bool MakeCurrent();
  bool IsCurrent() const { return Current() == this; }
  Api api() const { return api_; }
  EGLContext handle() const { return context_; }

  // The calling thread's current context of this class, or null.
  static GlContext* Current();
  // Leaves the calling thread without a current context.
  static void ClearCurrent();

 private:
  GlContext() = default;
  EGLContext context_ = EGL_NO_CONTEXT;
  Api api_ = Api::kGles3;
};

// Makes a context current for a scope and puts back the one that was.
class ScopedGlContext {
 public:
  explicit ScopedGlContext(GlContext* context);
  ~ScopedGlContext();
  ScopedGlContext(const ScopedGlContext&) = delete;
  ScopedGlContext& operator=(const ScopedGlContext&) = delete;
  bool ok() const { return ok_; }

 private:
  GlContext* previous_;
  bool ok_;
};

// The last GL error as text ("GL_NO_ERROR" when there is none); clears every pending one.
std::string GlErrorText();

}  // namespace platform

#endif  // PLATFORM_GL_INCLUDE_PLATFORM_GL_CONTEXT_H_
