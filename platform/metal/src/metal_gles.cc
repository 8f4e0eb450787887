// The Metal-shaped layer over OpenGL ES 3: one process-wide context on the surfaceless EGL
// display, entered under one lock by every call that touches GL and left as the caller had it.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "platform/metal.h"

namespace qmtl {

namespace {

constexpr int kMaxSize = 16384;
constexpr size_t kMaxBuffer = size_t{256} << 20;
constexpr int kMaxIndex = 31;  // binding indices 0 to 30, as Metal has

// The one context all GL work runs on, made on first use and kept for the life of the process.
struct Gpu {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  std::recursive_mutex mutex;
  GLuint scratch_buffers[kMaxIndex] = {};
  GLuint framebuffer = 0, read_framebuffer = 0;
  // Puts window row 0 at the top. Without it the vertex stage negates y, which also turns
  // which side of a horizontal edge a pixel centre lying on it is drawn on.
  void (*upper_left_origin)(GLenum origin, GLenum depth) = nullptr;
};
constexpr GLenum kUpperLeft = 0x8CA2, kMinusOneToOne = 0x935E;  // its two arguments

Gpu* TheGpu() {
  static Gpu* gpu = [] {
    auto* g = new Gpu();
    EGLDisplay d =
        eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    if (d == EGL_NO_DISPLAY || !eglInitialize(d, &major, &minor) ||
        !eglBindAPI(EGL_OPENGL_ES_API)) {
      return g;
    }
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
    g->display = d;
    g->context = eglCreateContext(d, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    return g;
  }();
  return gpu->context != EGL_NO_CONTEXT ? gpu : nullptr;
}

// Holds the GPU lock with the context current on this thread; puts back what was current.
class GpuScope {
 public:
  GpuScope() : gpu_(TheGpu()) {
    if (gpu_ == nullptr) return;
    gpu_->mutex.lock();
    previous_display_ = eglGetCurrentDisplay();
    previous_context_ = eglGetCurrentContext();
    previous_draw_ = eglGetCurrentSurface(EGL_DRAW);
    previous_read_ = eglGetCurrentSurface(EGL_READ);
    if (previous_context_ == gpu_->context) {
      ok_ = true;
      return;
    }
    ok_ = eglMakeCurrent(gpu_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, gpu_->context) == EGL_TRUE;
    switched_ = ok_;
    if (ok_ && gpu_->framebuffer == 0) {
      glGenFramebuffers(1, &gpu_->framebuffer);
      glGenFramebuffers(1, &gpu_->read_framebuffer);
      glGenBuffers(kMaxIndex, gpu_->scratch_buffers);
      const auto* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
      if (extensions != nullptr && strstr(extensions, "GL_EXT_clip_control") != nullptr) {
        gpu_->upper_left_origin =
            reinterpret_cast<void (*)(GLenum, GLenum)>(eglGetProcAddress("glClipControlEXT"));
      }
    }
  }
  ~GpuScope() {
    if (gpu_ == nullptr) return;
    if (switched_) {
      if (previous_context_ != EGL_NO_CONTEXT) {
        eglMakeCurrent(previous_display_, previous_draw_, previous_read_, previous_context_);
      } else {
        eglMakeCurrent(gpu_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
    }
    gpu_->mutex.unlock();
  }
  GpuScope(const GpuScope&) = delete;
  GpuScope& operator=(const GpuScope&) = delete;
  bool ok() const { return ok_; }
  Gpu* gpu() const { return gpu_; }

 private:
  Gpu* gpu_;
  bool ok_ = false, switched_ = false;
  EGLDisplay previous_display_ = EGL_NO_DISPLAY;
  EGLContext previous_context_ = EGL_NO_CONTEXT;
  EGLSurface previous_draw_ = EGL_NO_SURFACE, previous_read_ = EGL_NO_SURFACE;
};

// GL's front-face winding for Metal's: the same with the upper-left origin, which keeps facing
// as seen in normalised coordinates; turned when the vertex stage flips y.
GLenum FrontFace(Winding metal) {
  const bool clockwise = metal == Winding::kClockwise;
  return (TheGpu()->upper_left_origin != nullptr) == clockwise ? GL_CW : GL_CCW;
}

template <class Interface>
class Counted : public Interface {
 public:
  void Retain() override { count_.fetch_add(1, std::memory_order_relaxed); }
  void Release() override {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  std::atomic<int> count_{1};
};

template <class T>
void SafeRelease(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}
template <class T>
void SafeRetain(T* object) {
  if (object != nullptr) object->Retain();
}

// ---- textures ----

class GlTexture final : public Counted<Texture> {
 public:
  static GlTexture* Make(const TextureDescriptor& d) {
    if (d.width < 1 || d.height < 1 || d.width > kMaxSize || d.height > kMaxSize) return nullptr;
    GLenum internal = 0;
    switch (d.format) {
      case PixelFormat::kR8Unorm:
        internal = GL_R8;
        break;
      case PixelFormat::kRG8Unorm:
        internal = GL_RG8;
        break;
      case PixelFormat::kRGBA8Unorm:
      case PixelFormat::kBGRA8Unorm:
        internal = GL_RGBA8;
        break;
      case PixelFormat::kDepth32Float:
        if (d.storage != StorageMode::kPrivate || d.mipmapped) return nullptr;
        internal = GL_DEPTH_COMPONENT32F;
        break;
      default:
        return nullptr;
    }
    int levels = 1;
    if (d.mipmapped) {
      for (int s = d.width > d.height ? d.width : d.height; s > 1; s >>= 1) ++levels;
    }
    GpuScope scope;
    if (!scope.ok()) return nullptr;
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexStorage2D(GL_TEXTURE_2D, levels, internal, d.width, d.height);
    if (glGetError() != GL_NO_ERROR) {
      glDeleteTextures(1, &name);
      return nullptr;
    }
    const bool depth = d.format == PixelFormat::kDepth32Float;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER,
                    depth        ? GL_NEAREST
                    : levels > 1 ? GL_LINEAR_MIPMAP_LINEAR
                                 : GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, depth ? GL_NEAREST : GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
    auto* t = new (std::nothrow) GlTexture();
    if (t == nullptr) {
      glDeleteTextures(1, &name);
      return nullptr;
    }
    t->d_ = d;
    t->levels_ = levels;
    t->name_ = name;
    return t;
  }

  int width() const override { return d_.width; }
  int height() const override { return d_.height; }
  PixelFormat pixel_format() const override { return d_.format; }
  int mipmap_level_count() const override { return levels_; }
  unsigned usage() const override { return d_.usage; }
  StorageMode storage() const override { return d_.storage; }
  GLuint name() const { return name_; }

  bool RegionFits(const Region& r, int level) const {
    if (level < 0 || level >= levels_) return false;
    const int w = std::max(1, d_.width >> level), h = std::max(1, d_.height >> level);
    return r.x >= 0 && r.y >= 0 && r.width >= 1 && r.height >= 1 && r.x <= w - r.width &&
           r.y <= h - r.height;
  }

  bool ReplaceRegion(const Region& r, int level, const void* bytes, size_t bytes_per_row) override {
    const int bpp = BytesPerPixel(d_.format);
    if (bytes == nullptr || bpp == 0 || d_.storage == StorageMode::kPrivate ||
        !RegionFits(r, level) || bytes_per_row < static_cast<size_t>(r.width) * bpp) {
      return false;
    }
    // Rows repacked tightly and BGRA turned into the RGBA the GL texture holds; tight rows of
    // any other format go up as they are.
    const auto* in = static_cast<const uint8_t*>(bytes);
    const size_t row = static_cast<size_t>(r.width) * bpp;
    std::vector<uint8_t> rows;
    const uint8_t* upload = in;
    if (bytes_per_row != row || d_.format == PixelFormat::kBGRA8Unorm) {
      rows.resize(row * r.height);
      for (int y = 0; y < r.height; ++y) {
        uint8_t* out = rows.data() + y * row;
        std::copy(in + y * bytes_per_row, in + y * bytes_per_row + row, out);
        if (d_.format == PixelFormat::kBGRA8Unorm) {
          for (size_t x = 0; x < row; x += 4) std::swap(out[x], out[x + 2]);
        }
      }
      upload = rows.data();
    }
    static const GLenum kFormats[] = {GL_RED, GL_RG, 0, GL_RGBA};
    GpuScope scope;
    if (!scope.ok()) return false;
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glBindTexture(GL_TEXTURE_2D, name_);
    glTexSubImage2D(GL_TEXTURE_2D, level, r.x, r.y, r.width, r.height, kFormats[bpp - 1],
                    GL_UNSIGNED_BYTE, upload);
    glBindTexture(GL_TEXTURE_2D, 0);
    return glGetError() == GL_NO_ERROR;
  }

  bool GetBytes(void* bytes, size_t bytes_per_row, const Region& r, int level) override {
    const int bpp = BytesPerPixel(d_.format);
    if (bytes == nullptr || bpp == 0 || !RegionFits(r, level) ||
        bytes_per_row < static_cast<size_t>(r.width) * bpp) {
      return false;
    }
    std::vector<uint8_t> rgba(static_cast<size_t>(r.width) * r.height * 4);
    {
      GpuScope scope;
      if (!scope.ok()) return false;
      glBindFramebuffer(GL_READ_FRAMEBUFFER, scope.gpu()->read_framebuffer);
      glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, name_,
                             level);
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glReadPixels(r.x, r.y, r.width, r.height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
      glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
      glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
      if (glGetError() != GL_NO_ERROR) return false;
    }
    auto* out = static_cast<uint8_t*>(bytes);
    for (int y = 0; y < r.height; ++y) {
      uint8_t* o = out + y * bytes_per_row;
      const uint8_t* p = rgba.data() + static_cast<size_t>(y) * r.width * 4;
      for (int x = 0; x < r.width; ++x, p += 4) {
        if (d_.format == PixelFormat::kBGRA8Unorm) {
          *o++ = p[2], *o++ = p[1], *o++ = p[0], *o++ = p[3];
        } else {
          for (int c = 0; c < bpp; ++c) *o++ = p[c];
        }
      }
    }
    return true;
  }

 private:
  GlTexture() = default;
  ~GlTexture() override {
    GpuScope scope;
    if (scope.ok()) glDeleteTextures(1, &name_);
  }
  TextureDescriptor d_;
  int levels_ = 1;
  GLuint name_ = 0;
};

// ---- buffers ----

class HostBuffer final : public Counted<Buffer> {
 public:
  static HostBuffer* Make(size_t length, const void* bytes) {
    if (length == 0 || length > kMaxBuffer) return nullptr;
    auto* b = new (std::nothrow) HostBuffer();
    if (b == nullptr) return nullptr;
    b->data_.reset(new (std::nothrow) uint8_t[length]());
    if (!b->data_) {
      delete b;
      return nullptr;
    }
    if (bytes != nullptr) std::copy_n(static_cast<const uint8_t*>(bytes), length, b->data_.get());
    b->length_ = length;
    return b;
  }
  void* contents() override { return data_.get(); }
  size_t length() const override { return length_; }

 private:
  HostBuffer() = default;
  std::unique_ptr<uint8_t[]> data_;
  size_t length_ = 0;
};

// ---- library and functions ----

struct Bindings {
  std::map<int, std::string> buffers, bytes, textures;
};

class GlslFunction final : public Counted<Function> {
 public:
  GlslFunction(std::string name, bool vertex, std::string source, Bindings bindings)
      : name_(std::move(name)),
        vertex_(vertex),
        source_(std::move(source)),
        bindings_(std::move(bindings)) {}
  const std::string& name() const override { return name_; }
  bool is_vertex() const override { return vertex_; }
  const std::string& source() const { return source_; }
  const Bindings& bindings() const { return bindings_; }

 private:
  std::string name_;
  bool vertex_;
  std::string source_;
  Bindings bindings_;
};

// A text file of functions: "@function NAME vertex|fragment", then "@buffer N NAME" (vertex
// buffer N is attribute NAME), "@bytes N NAME" (bytes N fill `uniform vec4 NAME[]`),
// "@texture N NAME" (fragment texture N is sampler NAME), then the GLSL ES 3.00 body.
class FileLibrary final : public Counted<Library> {
 public:
  static FileLibrary* Load(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
      if (error != nullptr) *error = "cannot open " + path;
      return nullptr;
    }
    auto* library = new (std::nothrow) FileLibrary();
    if (library == nullptr) return nullptr;
    struct Pending {
      std::string name;
      bool vertex = false;
      Bindings bindings;
      std::string source;
    };
    std::unique_ptr<Pending> current;
    auto finish = [&] {
      if (current) {
        library->functions_[current->name] = {current->vertex, current->source, current->bindings};
      }
      current.reset();
    };
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      if (line.rfind('@', 0) != 0) {
        if (current) current->source += line + "\n";
        continue;
      }
      std::istringstream words(line);
      std::string key, a, b;
      std::string type;
      words >> key >> a >> b >> type;
      if (key == "@function" && !a.empty() && (b == "vertex" || b == "fragment")) {
        finish();
        current.reset(new Pending());
        current->name = a;
        current->vertex = b == "vertex";
        continue;
      }
      char* end = nullptr;
      const long index = strtol(a.c_str(), &end, 10);
      const bool good_index = !a.empty() && *end == '\0' && index >= 0 && index < kMaxIndex;
      if (current && good_index && !b.empty() &&
          (key == "@buffer" || key == "@bytes" || key == "@texture")) {
        auto& map = key == "@buffer"  ? current->bindings.buffers
                    : key == "@bytes" ? current->bindings.bytes
                                      : current->bindings.textures;
        map[static_cast<int>(index)] = b;
        if (type.empty() || (key == "@bytes" && type == "int")) continue;
      }
      if (error != nullptr) *error = path + ":" + std::to_string(number) + ": bad line";
      library->Release();
      return nullptr;
    }
    finish();
    return library;
  }

  Function* NewFunction(const std::string& name) override {
    auto it = functions_.find(name);
    if (it == functions_.end()) return nullptr;
    return new (std::nothrow)
        GlslFunction(name, it->second.vertex, it->second.source, it->second.bindings);
  }

 private:
  struct Entry {
    bool vertex;
    std::string source;
    Bindings bindings;
  };
  std::map<std::string, Entry> functions_;
};

// ---- pipelines ----

class GlPipeline final : public Counted<RenderPipelineState> {
 public:
  struct Attribute {
    GLint location = -1;
    int components = 0;
  };
  struct Uniform {
    GLint location = -1;
    int vec4s = 0;
    bool ints = false;
  };
  GLuint program = 0;
  bool blending = false;
  PixelFormat color_format = PixelFormat::kInvalid, depth_format = PixelFormat::kInvalid;
  std::map<int, Attribute> attributes;    // vertex buffer index
  std::map<int, Uniform> vertex_bytes;    // vertex bytes index
  std::map<int, Uniform> fragment_bytes;  // fragment bytes index
  std::map<int, GLint> samplers;          // fragment texture index

 private:
  ~GlPipeline() override {
    GpuScope scope;
    if (scope.ok() && program != 0) glDeleteProgram(program);
  }
};

GLuint Compile(GLenum type, const std::string& source, std::string* error) {
  GLuint shader = glCreateShader(type);
  const char* text = source.c_str();
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok) return shader;
  char log[2048] = {};
  glGetShaderInfoLog(shader, sizeof log - 1, nullptr, log);
  if (error != nullptr) *error = log;
  glDeleteShader(shader);
  return 0;
}

int Components(GLenum type) {
  switch (type) {
    case GL_FLOAT:
      return 1;
    case GL_FLOAT_VEC2:
      return 2;
    case GL_FLOAT_VEC3:
      return 3;
    default:
      return 4;
  }
}

GlPipeline::Uniform FindUniform(GLuint program, const std::string& name) {
  GlPipeline::Uniform u;
  u.location = glGetUniformLocation(program, name.c_str());
  if (u.location < 0) return u;
  GLint count = 0;
  glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
  for (GLint i = 0; i < count; ++i) {
    char buf[256];
    GLint size = 0;
    GLenum type = 0;
    glGetActiveUniform(program, i, sizeof buf, nullptr, &size, &type, buf);
    std::string n = buf;
    if (n == name || n == name + "[0]") {
      u.vec4s = type == GL_FLOAT_VEC4 || type == GL_INT_VEC4 ? size : 0;
      u.ints = type == GL_INT_VEC4;
    }
  }
  if (u.vec4s == 0) u.location = -1;
  return u;
}

// ---- command buffers ----

class GlDrawable;
class GlLayer;

struct Command {
  enum Kind {
    kViewport,
    kPipeline,
    kDepth,
    kVertexBuffer,
    kVertexBytes,
    kFragmentBytes,
    kTexture,
    kScissor,
    kCull,
    kWinding,
    kDraw
  };
  explicit Command(Kind k) : kind(k) {}
  Kind kind;
  int index = 0;
  Viewport viewport;
  Region rect;
  Object* object = nullptr;  // retained
  size_t offset = 0;
  std::vector<uint8_t> bytes;
  int a = 0, b = 0, c = 0;
};

struct Pass {
  bool blit = false;
  RenderPassDescriptor descriptor;  // textures retained
  std::vector<Command> commands;
  std::vector<Texture*> mipmaps;  // retained
};

class GlCommandBuffer;

class GlRenderEncoder final : public Counted<RenderCommandEncoder> {
 public:
  GlRenderEncoder(GlCommandBuffer* owner, Pass* pass) : owner_(owner), pass_(pass) {}
  void SetViewport(const Viewport& viewport) override {
    Command c(Command::kViewport);
    c.viewport = viewport;
    Add(std::move(c));
  }
  void SetRenderPipelineState(RenderPipelineState* state) override {
    AddObject(Command::kPipeline, state, 0);
  }
  void SetDepthStencilState(DepthStencilState* state) override {
    AddObject(Command::kDepth, state, 0);
  }
  void SetVertexBuffer(Buffer* buffer, size_t offset, int index) override {
    Command c(Command::kVertexBuffer);
    c.index = index;
    c.offset = offset;
    c.object = buffer;
    SafeRetain(buffer);
    Add(std::move(c));
  }
  void SetVertexBytes(const void* bytes, size_t length, int index) override {
    AddBytes(Command::kVertexBytes, bytes, length, index);
  }
  void SetFragmentBytes(const void* bytes, size_t length, int index) override {
    AddBytes(Command::kFragmentBytes, bytes, length, index);
  }
  void SetFragmentTexture(Texture* texture, int index) override {
    AddObject(Command::kTexture, texture, index);
  }
  void SetScissorRect(const Region& rect) override {
    Command c(Command::kScissor);
    c.rect = rect;
    Add(std::move(c));
  }
  void SetCullMode(CullMode mode) override {
    Command c(Command::kCull);
    c.a = static_cast<int>(mode);
    Add(std::move(c));
  }
  void SetFrontFacingWinding(Winding winding) override {
    Command c(Command::kWinding);
    c.a = static_cast<int>(winding);
    Add(std::move(c));
  }
  void DrawPrimitives(PrimitiveType type, int start, int count) override {
    if (start < 0 || count < 1) return;
    Command c(Command::kDraw);
    c.a = static_cast<int>(type), c.b = start, c.c = count;
    Add(std::move(c));
  }
  void EndEncoding() override;

 private:
  void Add(Command&& c) {
    if (pass_ != nullptr) {
      pass_->commands.push_back(std::move(c));
    } else {
      SafeRelease(c.object);
    }
  }
  void AddObject(Command::Kind kind, Object* object, int index) {
    Command c(kind);
    c.index = index;
    c.object = object;
    SafeRetain(object);
    Add(std::move(c));
  }
  void AddBytes(Command::Kind kind, const void* bytes, size_t length, int index) {
    if (bytes == nullptr || length == 0 || length > 4096) return;
    Command c(kind);
    c.index = index;
    c.bytes.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
    Add(std::move(c));
  }
  GlCommandBuffer* owner_;
  Pass* pass_;
};

class GlBlitEncoder final : public Counted<BlitCommandEncoder> {
 public:
  GlBlitEncoder(GlCommandBuffer* owner, Pass* pass) : owner_(owner), pass_(pass) {}
  void GenerateMipmaps(Texture* texture) override {
    if (pass_ == nullptr || texture == nullptr) return;
    texture->Retain();
    pass_->mipmaps.push_back(texture);
  }
  void EndEncoding() override;

 private:
  GlCommandBuffer* owner_;
  Pass* pass_;
};

class GlDrawable final : public Counted<Drawable> {
 public:
  GlDrawable(GlLayer* layer, Texture* texture);
  Texture* texture() override { return texture_; }
  GlLayer* layer() const { return layer_; }

 private:
  ~GlDrawable() override;
  GlLayer* layer_;
  Texture* texture_;
};

class GlLayer final : public Counted<Layer> {
 public:
  void SetDevice(Device*) override {}
  void SetDrawableSize(int width, int height) override {
    std::lock_guard<std::mutex> lock(mutex_);
    width_ = width;
    height_ = height;
  }
  int drawable_width() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return width_;
  }
  int drawable_height() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return height_;
  }
  Drawable* NextDrawable() override {
    int w, h;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      w = width_, h = height_;
    }
    TextureDescriptor d;
    d.format = PixelFormat::kBGRA8Unorm;
    d.width = w, d.height = h;
    d.usage = kUsageRenderTarget | kUsageShaderRead;
    d.storage = StorageMode::kPrivate;
    Texture* texture = GlTexture::Make(d);
    if (texture == nullptr) return nullptr;
    auto* drawable = new (std::nothrow) GlDrawable(this, texture);
    texture->Release();
    return drawable;
  }
  // The picture stays in the presented texture and is read back only when asked for. The
  // layer's lock is never held while the GPU is used: a commit presents under the GPU's.
  void Present(Texture* texture) {
    texture->Retain();
    Texture* replaced;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      replaced = presented_;
      presented_ = texture;
    }
    SafeRelease(replaced);
  }
  int ReadPresented(uint8_t* bgra, int* width, int* height) {
    Texture* texture;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      texture = presented_;
      SafeRetain(texture);
    }
    if (texture == nullptr) return 0;
    const int w = texture->width(), h = texture->height();
    bool ok = true;
    if (bgra != nullptr) {
      ok = *width >= 1 && *height >= 1 &&
           static_cast<long long>(*width) * *height >= static_cast<long long>(w) * h &&
           texture->GetBytes(bgra, static_cast<size_t>(w) * 4, Region{0, 0, w, h}, 0);
    }
    texture->Release();
    if (!ok) return 0;
    *width = w;
    *height = h;
    return 1;
  }

 private:
  ~GlLayer() override { SafeRelease(presented_); }
  mutable std::mutex mutex_;
  int width_ = 0, height_ = 0;
  Texture* presented_ = nullptr;  // the last presented drawable's texture, retained
};

GlDrawable::GlDrawable(GlLayer* layer, Texture* texture) : layer_(layer), texture_(texture) {
  layer_->Retain();
  texture_->Retain();
}
GlDrawable::~GlDrawable() {
  texture_->Release();
  layer_->Release();
}

class GlDepthState final : public Counted<DepthStencilState> {
 public:
  GlDepthState(CompareFunction compare, bool write) : compare(compare), write(write) {}
  CompareFunction compare;
  bool write;
};

void ApplyDepth(DepthStencilState* state) {
  auto* s = static_cast<GlDepthState*>(state);
  glEnable(GL_DEPTH_TEST);
  static const GLenum kCompare[] = {GL_NEVER, GL_LESS, GL_LEQUAL, GL_ALWAYS};
  glDepthFunc(kCompare[static_cast<int>(s->compare)]);
  glDepthMask(s->write ? GL_TRUE : GL_FALSE);
}

class GlCommandBuffer final : public Counted<CommandBuffer> {
 public:
  RenderCommandEncoder* NewRenderCommandEncoder(const RenderPassDescriptor& d) override {
    if (open_ || committed_ || d.color.texture == nullptr) return nullptr;
    auto pass = std::make_unique<Pass>();
    pass->descriptor = d;
    SafeRetain(d.color.texture);
    SafeRetain(d.depth.texture);
    passes_.push_back(std::move(pass));
    open_ = true;
    return new (std::nothrow) GlRenderEncoder(this, passes_.back().get());
  }
  BlitCommandEncoder* NewBlitCommandEncoder() override {
    if (open_ || committed_) return nullptr;
    auto pass = std::make_unique<Pass>();
    pass->blit = true;
    passes_.push_back(std::move(pass));
    open_ = true;
    return new (std::nothrow) GlBlitEncoder(this, passes_.back().get());
  }
  void PresentDrawable(Drawable* drawable) override {
    if (drawable == nullptr || committed_) return;
    drawable->Retain();
    presents_.push_back(static_cast<GlDrawable*>(drawable));
  }
  void Commit() override;
  void WaitUntilCompleted() override {}
  int status() const override { return status_; }
  void Ended() { open_ = false; }

 private:
  ~GlCommandBuffer() override {
    for (auto& pass : passes_) Drop(*pass);
    for (GlDrawable* d : presents_) d->Release();
  }
  static void Drop(Pass& pass) {
    SafeRelease(pass.descriptor.color.texture);
    SafeRelease(pass.descriptor.depth.texture);
    for (Command& c : pass.commands) SafeRelease(c.object);
    pass.commands.clear();
    for (Texture* t : pass.mipmaps) t->Release();
    pass.mipmaps.clear();
  }
  bool Run(Pass& pass, Gpu* gpu);

  std::vector<std::unique_ptr<Pass>> passes_;
  std::vector<GlDrawable*> presents_;
  bool open_ = false, committed_ = false;
  int status_ = 0;
};

void GlRenderEncoder::EndEncoding() {
  if (owner_ != nullptr) owner_->Ended();
  owner_ = nullptr;
  pass_ = nullptr;
}
void GlBlitEncoder::EndEncoding() {
  if (owner_ != nullptr) owner_->Ended();
  owner_ = nullptr;
  pass_ = nullptr;
}

void SetUniform(const std::map<int, GlPipeline::Uniform>& map, const Command& c) {
  auto it = map.find(c.index);
  if (it == map.end()) return;
  // Bytes past the last whole vec4 are padded with zeros.
  std::vector<float> values((c.bytes.size() + 15) / 16 * 4, 0.f);
  std::copy(c.bytes.begin(), c.bytes.end(), reinterpret_cast<uint8_t*>(values.data()));
  const int n = std::min<int>(it->second.vec4s, static_cast<int>(values.size() / 4));
  if (it->second.ints) {
    std::vector<GLint> ints(values.size(), 0);
    std::copy(c.bytes.begin(), c.bytes.end(), reinterpret_cast<uint8_t*>(ints.data()));
    glUniform4iv(it->second.location, n, ints.data());
  } else {
    glUniform4fv(it->second.location, n, values.data());
  }
}

bool GlCommandBuffer::Run(Pass& pass, Gpu* gpu) {
  if (pass.blit) {
    for (Texture* t : pass.mipmaps) {
      glBindTexture(GL_TEXTURE_2D, static_cast<GlTexture*>(t)->name());
      glGenerateMipmap(GL_TEXTURE_2D);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    return glGetError() == GL_NO_ERROR;
  }
  auto* colour = static_cast<GlTexture*>(pass.descriptor.color.texture);
  auto* depth = static_cast<GlTexture*>(pass.descriptor.depth.texture);
  if ((colour->usage() & kUsageRenderTarget) == 0) return false;
  glBindFramebuffer(GL_FRAMEBUFFER, gpu->framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour->name(), 0);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D,
                         depth != nullptr ? depth->name() : 0, 0);
  bool ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  if (ok) {
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    glFrontFace(FrontFace(Winding::kClockwise));
    if (gpu->upper_left_origin != nullptr) {
      gpu->upper_left_origin(kUpperLeft, kMinusOneToOne);
    }
    glViewport(0, 0, colour->width(), colour->height());
    glDepthRangef(0.f, 1.f);
    if (pass.descriptor.color.load == LoadAction::kClear) {
      const double* k = pass.descriptor.color.clear;
      glClearColor(static_cast<float>(k[0]), static_cast<float>(k[1]), static_cast<float>(k[2]),
                   static_cast<float>(k[3]));
      glClear(GL_COLOR_BUFFER_BIT);
    }
    if (depth != nullptr && pass.descriptor.depth.load == LoadAction::kClear) {
      glDepthMask(GL_TRUE);
      glClearDepthf(static_cast<float>(pass.descriptor.depth.clear));
      glClear(GL_DEPTH_BUFFER_BIT);
    }
  }
  GlPipeline* pipeline = nullptr;
  struct Source {
    Buffer* buffer = nullptr;
    size_t offset = 0;
    const std::vector<uint8_t>* bytes = nullptr;
  };
  std::map<int, Source> sources;
  std::map<int, GlTexture*> textures;
  std::map<int, const Command*> vertex_bytes, fragment_bytes;
  for (const Command& c : pass.commands) {
    if (!ok) break;
    switch (c.kind) {
      case Command::kViewport:
        glViewport(static_cast<GLint>(c.viewport.x), static_cast<GLint>(c.viewport.y),
                   static_cast<GLsizei>(c.viewport.width), static_cast<GLsizei>(c.viewport.height));
        glDepthRangef(static_cast<float>(c.viewport.znear), static_cast<float>(c.viewport.zfar));
        break;
      case Command::kPipeline:
        pipeline = static_cast<GlPipeline*>(static_cast<RenderPipelineState*>(c.object));
        if (pipeline != nullptr) {
          glUseProgram(pipeline->program);
          if (pipeline->blending) {
            glEnable(GL_BLEND);
            glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
          } else {
            glDisable(GL_BLEND);
          }
        }
        break;
      case Command::kDepth: {
        auto* s = static_cast<DepthStencilState*>(c.object);
        if (s == nullptr || depth == nullptr) {
          glDisable(GL_DEPTH_TEST);
          break;
        }
        ApplyDepth(s);
        break;
      }
      case Command::kVertexBuffer:
        sources[c.index] = Source{static_cast<Buffer*>(c.object), c.offset, nullptr};
        break;
      case Command::kVertexBytes:
        sources[c.index] = Source{nullptr, 0, &c.bytes};
        vertex_bytes[c.index] = &c;
        break;
      case Command::kFragmentBytes:
        fragment_bytes[c.index] = &c;
        break;
      case Command::kTexture:
        textures[c.index] = static_cast<GlTexture*>(static_cast<Texture*>(c.object));
        break;
      case Command::kScissor:
        glEnable(GL_SCISSOR_TEST);
        glScissor(c.rect.x, c.rect.y, c.rect.width, c.rect.height);
        break;
      case Command::kCull:
        if (c.a == static_cast<int>(CullMode::kNone)) {
          glDisable(GL_CULL_FACE);
        } else {
          glEnable(GL_CULL_FACE);
          glCullFace(c.a == static_cast<int>(CullMode::kFront) ? GL_FRONT : GL_BACK);
        }
        break;
      case Command::kWinding:
        glFrontFace(FrontFace(static_cast<Winding>(c.a)));
        break;
      case Command::kDraw: {
        if (pipeline == nullptr) {
          ok = false;
          break;
        }
        for (auto& [index, u] : pipeline->vertex_bytes) {
          auto it = vertex_bytes.find(index);
          if (it != vertex_bytes.end()) SetUniform(pipeline->vertex_bytes, *it->second);
        }
        for (auto& [index, u] : pipeline->fragment_bytes) {
          auto it = fragment_bytes.find(index);
          if (it != fragment_bytes.end()) SetUniform(pipeline->fragment_bytes, *it->second);
        }
        for (auto& [index, location] : pipeline->samplers) {
          auto it = textures.find(index);
          glActiveTexture(GL_TEXTURE0 + index);
          glBindTexture(GL_TEXTURE_2D,
                        it != textures.end() && it->second != nullptr ? it->second->name() : 0);
          glUniform1i(location, index);
        }
        glActiveTexture(GL_TEXTURE0);
        std::vector<GLint> enabled;
        // Added as sizes: a start near the int limit must fail the length check, not wrap.
        const size_t needed_floats = static_cast<size_t>(c.b) + static_cast<size_t>(c.c);
        for (auto& [index, attribute] : pipeline->attributes) {
          auto it = sources.find(index);
          if (it == sources.end() || attribute.location < 0) continue;
          const uint8_t* data = nullptr;
          size_t length = 0;
          if (it->second.buffer != nullptr) {
            if (it->second.offset >= it->second.buffer->length()) continue;
            data = static_cast<const uint8_t*>(it->second.buffer->contents()) + it->second.offset;
            length = it->second.buffer->length() - it->second.offset;
          } else {
            data = it->second.bytes->data();
            length = it->second.bytes->size();
          }
          // A draw past the data the buffer holds would read outside it; only what the draw
          // reads is uploaded.
          const size_t needed = needed_floats * attribute.components * sizeof(float);
          if (length < needed) {
            ok = false;
            break;
          }
          glBindBuffer(GL_ARRAY_BUFFER, gpu->scratch_buffers[index]);
          glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(needed), data, GL_STREAM_DRAW);
          glVertexAttribPointer(static_cast<GLuint>(attribute.location), attribute.components,
                                GL_FLOAT, GL_FALSE, 0, nullptr);
          glEnableVertexAttribArray(static_cast<GLuint>(attribute.location));
          enabled.push_back(attribute.location);
        }
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        if (ok) {
          static const GLenum kModes[] = {GL_TRIANGLES, GL_TRIANGLE_STRIP, GL_LINES, GL_LINE_STRIP};
          glDrawArrays(kModes[c.a], c.b, c.c);
        }
        for (GLint location : enabled) glDisableVertexAttribArray(static_cast<GLuint>(location));
        break;
      }
    }
  }
  glUseProgram(0);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, 0, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return ok && glGetError() == GL_NO_ERROR;
}

void GlCommandBuffer::Commit() {
  if (committed_) return;
  committed_ = true;
  bool ok = true;
  {
    GpuScope scope;
    ok = scope.ok();
    for (auto& pass : passes_) {
      if (ok) ok = Run(*pass, scope.gpu());
      Drop(*pass);
    }
    if (ok) glFinish();
    for (GlDrawable* d : presents_) {
      if (ok) d->layer()->Present(d->texture());
      d->Release();
    }
    presents_.clear();
  }
  status_ = ok ? 1 : 2;
}

class GlQueue final : public Counted<CommandQueue> {
 public:
  CommandBuffer* NewCommandBuffer() override { return new (std::nothrow) GlCommandBuffer(); }
};

class GlDevice final : public Counted<Device> {
 public:
  CommandQueue* NewCommandQueue() override { return new (std::nothrow) GlQueue(); }
  Texture* NewTexture(const TextureDescriptor& d) override { return GlTexture::Make(d); }
  Buffer* NewBuffer(size_t length, const void* bytes) override {
    return HostBuffer::Make(length, bytes);
  }
  Library* NewLibraryWithFile(const std::string& path, std::string* error) override {
    return FileLibrary::Load(path, error);
  }
  RenderPipelineState* NewRenderPipelineState(const RenderPipelineDescriptor& d,
                                              std::string* error) override;
  DepthStencilState* NewDepthStencilState(CompareFunction compare, bool write) override {
    return new (std::nothrow) GlDepthState(compare, write);
  }
};

RenderPipelineState* GlDevice::NewRenderPipelineState(const RenderPipelineDescriptor& d,
                                                      std::string* error) {
  auto* vertex = static_cast<GlslFunction*>(d.vertex_function);
  auto* fragment = static_cast<GlslFunction*>(d.fragment_function);
  if (vertex == nullptr || fragment == nullptr || !vertex->is_vertex() || fragment->is_vertex()) {
    if (error != nullptr) *error = "a vertex and a fragment function are needed";
    return nullptr;
  }
  const std::string fs = "#version 300 es\nprecision highp float;\n" + fragment->source();
  GpuScope scope;
  if (!scope.ok()) {
    if (error != nullptr) *error = "no GPU context";
    return nullptr;
  }
  // Metal's y points up in normalised coordinates and row 0 is the top: GL's row 0 is made the
  // top row of every target by the upper-left origin, or else by a flip here.
  const std::string vs =
      "#version 300 es\n#define main qv_function_main\n" + vertex->source() +
      "\n#undef main\nvoid main() {\n  qv_function_main();\n" +
      (scope.gpu()->upper_left_origin != nullptr ? "" : "  gl_Position.y = -gl_Position.y;\n") +
      "}\n";
  GLuint v = Compile(GL_VERTEX_SHADER, vs, error);
  if (v == 0) return nullptr;
  GLuint f = Compile(GL_FRAGMENT_SHADER, fs, error);
  if (f == 0) {
    glDeleteShader(v);
    return nullptr;
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, v);
  glAttachShader(program, f);
  glLinkProgram(program);
  glDeleteShader(v);
  glDeleteShader(f);
  GLint linked = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (!linked) {
    char log[2048] = {};
    glGetProgramInfoLog(program, sizeof log - 1, nullptr, log);
    if (error != nullptr) *error = log;
    glDeleteProgram(program);
    return nullptr;
  }
  auto* p = new (std::nothrow) GlPipeline();
  if (p == nullptr) {
    glDeleteProgram(program);
    return nullptr;
  }
  p->program = program;
  p->blending = d.blending;
  p->color_format = d.color_format;
  p->depth_format = d.depth_format;
  GLint count = 0;
  glGetProgramiv(program, GL_ACTIVE_ATTRIBUTES, &count);
  for (auto& [index, name] : vertex->bindings().buffers) {
    GlPipeline::Attribute a;
    a.location = glGetAttribLocation(program, name.c_str());
    for (GLint i = 0; i < count && a.location >= 0; ++i) {
      char buf[256];
      GLint size = 0;
      GLenum type = 0;
      glGetActiveAttrib(program, i, sizeof buf, nullptr, &size, &type, buf);
      if (name == buf) a.components = Components(type);
    }
    if (a.location >= 0) p->attributes[index] = a;
  }
  for (auto& [index, name] : vertex->bindings().bytes) {
    GlPipeline::Uniform u = FindUniform(program, name);
    if (u.location >= 0) p->vertex_bytes[index] = u;
  }
  for (auto& [index, name] : fragment->bindings().bytes) {
    GlPipeline::Uniform u = FindUniform(program, name);
    if (u.location >= 0) p->fragment_bytes[index] = u;
  }
  for (auto& [index, name] : fragment->bindings().textures) {
    const GLint location = glGetUniformLocation(program, name.c_str());
    if (location >= 0) p->samplers[index] = location;
  }
  return p;
}

}  // namespace

}  // namespace qmtl

extern "C" {

__attribute__((visibility("default"))) qmtl::Device* MTLCreateSystemDefaultDevice(void) {
  static qmtl::GlDevice* device = [] {
    qmtl::GpuScope scope;
    return scope.ok() ? new (std::nothrow) qmtl::GlDevice() : nullptr;
  }();
  if (device != nullptr) device->Retain();
  return device;
}

__attribute__((visibility("default"))) void* QMetalLayerCreate(int width, int height) {
  if (width < 1 || height < 1 || width > qmtl::kMaxSize || height > qmtl::kMaxSize) {
    return nullptr;
  }
  auto* layer = new (std::nothrow) qmtl::GlLayer();
  if (layer != nullptr) layer->SetDrawableSize(width, height);
  return static_cast<qmtl::Layer*>(layer);
}

__attribute__((visibility("default"))) int QMetalLayerSetDrawableSize(void* layer, int width,
                                                                      int height) {
  if (layer == nullptr || width < 1 || height < 1 || width > qmtl::kMaxSize ||
      height > qmtl::kMaxSize) {
    return 0;
  }
  static_cast<qmtl::Layer*>(layer)->SetDrawableSize(width, height);
  return 1;
}

__attribute__((visibility("default"))) int QMetalLayerReadPresented(void* layer, uint8_t* bgra,
                                                                    int* width, int* height) {
  if (layer == nullptr || width == nullptr || height == nullptr) return 0;
  return static_cast<qmtl::GlLayer*>(static_cast<qmtl::Layer*>(layer))
      ->ReadPresented(bgra, width, height);
}

__attribute__((visibility("default"))) void QMetalLayerDestroy(void* layer) {
  if (layer != nullptr) static_cast<qmtl::Layer*>(layer)->Release();
}
}
