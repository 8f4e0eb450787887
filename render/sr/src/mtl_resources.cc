/*
 * Opens the Metal-shaped layer at run time and wraps its objects in classes that report failure
 * through SR_ERR codes. One device and one shader library serve the whole process: the device is
 * made on first success, and the library is reloaded only when its path changes. Textures need a
 * Create before Resize or SetData. A render target pairs a colour and a depth texture and keeps
 * its pass descriptor pointing at the current two. Pipelines take their functions by name from the
 * shared library, whose default folder is the layer library's own.
 */
#include "mtl_resources.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <new>
#include <string>

namespace {

// Lock order is library, then device, then log: pipeline setup asks for the shader path (device
// lock) while holding the library lock, and both paths may log. Taking them in another order could
// deadlock.
std::mutex g_log_mutex;
std::deque<std::string> g_log_lines;

std::mutex g_device_mutex;
qmtl::Device* g_device = nullptr;  // kept for the life of the process
std::string g_framework_path;

std::mutex g_library_mutex;
qmtl::Library* g_library = nullptr;  // the last library loaded, with its path
std::string g_library_path;

// The folder of the file that holds this code (the render library or the program it is in).
std::string OwnFolder() {
  // dladdr maps this function's own address back to the file it was loaded from, so
  // "/a/b/librender.so" gives "/a/b".
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) {
    return ".";
  }
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// An environment value wins if not empty, then a library that exists beside this code, then the
// build or install folder chosen at compile time.
std::string FrameworkPath() {
  const char* env = getenv("QV_METAL_FRAMEWORK");
  if (env != nullptr && *env != '\0') return env;
  const std::string beside = OwnFolder() + "/libqvmetal.so";
  if (access(beside.c_str(), F_OK) == 0) return beside;
#if defined(QV_METAL_BUILD_DIR) && defined(QV_BUILD_ROOT)
  // In the build tree the render library is static and the layer is built in its own folder.
  // Only code running from that tree looks there: an installed copy must not load from a
  // build machine's path. The folder is made absolute: a program may be started by a relative
  // path.
  char* real = realpath(OwnFolder().c_str(), nullptr);
  const std::string own = real != nullptr ? real : "", root = QV_BUILD_ROOT;
  free(real);
  // The character after the prefix must be a slash or the end: root "/b/out" accepts "/b/out/lib"
  // but not "/b/output".
  if (own.compare(0, root.size(), root) == 0 &&
      (own.size() == root.size() || own[root.size()] == '/')) {
    return std::string(QV_METAL_BUILD_DIR) + "/libqvmetal.so";
  }
#endif
#ifdef QV_METAL_INSTALL_DIR
  return std::string(QV_METAL_INSTALL_DIR) + "/libqvmetal.so";
#else
  // Returned although access() did not find it, so that dlopen fails and MetalDevice reports the
  // missing library.
  return beside;
#endif
}

}  // namespace

void MetalSystemLog(const char* text) {
  // Passing the text through "%s" keeps a percent sign in it from being read as a format.
  syslog(LOG_ERR, "%s", text);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_lines.emplace_back(text);
  if (g_log_lines.size() > 64) g_log_lines.pop_front();
}

std::vector<std::string> MetalSystemLogLines() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return {g_log_lines.begin(), g_log_lines.end()};
}

// The lock is held throughout, so two first callers cannot both create a device. A failure leaves
// g_device null and the next call starts again; *device is written only on success.
int MetalDevice(qmtl::Device** device) {
  std::lock_guard<std::mutex> lock(g_device_mutex);
  if (g_device == nullptr) {
    const std::string path = FrameworkPath();
    // Lazy binding, as the framework is opened; the handle stays open because the device's
    // code lives in it.
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
      MetalSystemLog("DirirOderuz: missing metal library!\n");
      return SR_ERR_METAL;
    }
    auto create =
        reinterpret_cast<QMTLCreateDeviceFunction>(dlsym(handle, "MTLCreateSystemDefaultDevice"));
    if (create == nullptr) {
      dlclose(handle);  // each retry would otherwise hold one more reference
      return SR_ERR_METAL;
    }
    g_device = create();
    if (g_device == nullptr) {
      dlclose(handle);
      return SR_ERR_SUPPORT;
    }
    // Recorded only once a device exists, so the shader library is then sought beside the layer
    // really opened, even if the environment changes later.
    g_framework_path = path;
  }
  *device = g_device;
  return SR_OK;
}

std::string MetalShaderLibraryPath() {
  const char* env = getenv("QV_METAL_SHADER_LIBRARY");
  if (env != nullptr && *env != '\0') return env;
  std::string framework;
  {
    std::lock_guard<std::mutex> lock(g_device_mutex);
    // Before any device exists, the path that would be opened stands in. "/opt/m/libqvmetal.so"
    // leads to "/opt/m/default.metallib".
    framework = g_framework_path.empty() ? FrameworkPath() : g_framework_path;
  }
  const size_t slash = framework.rfind('/');
  return (slash == std::string::npos ? std::string(".") : framework.substr(0, slash)) +
         "/default.metallib";
}

// ---- MTLTexture ----

namespace {

qmtl::PixelFormat FormatOf(int kind) {
  switch (kind) {
    case MTL_PF_R8:
      return qmtl::PixelFormat::kR8Unorm;
    case MTL_PF_RG8:
      return qmtl::PixelFormat::kRG8Unorm;
    case MTL_PF_BGRA8:
      return qmtl::PixelFormat::kBGRA8Unorm;
    case MTL_PF_RGBA8:
      return qmtl::PixelFormat::kRGBA8Unorm;
    case MTL_PF_DEPTH32F:
      return qmtl::PixelFormat::kDepth32Float;
    default:
      return qmtl::PixelFormat::kInvalid;
  }
}

}  // namespace

// The new texture is made before the old one is released, so a failed allocation leaves the
// previous texture and size in place. Pixels are not carried over.
int MTLTexture::Make(int width, int height, bool mipmap) {
  qmtl::TextureDescriptor d;
  d.format = FormatOf(kind_);
  if (d.format == qmtl::PixelFormat::kInvalid) return SR_ERR_PARAM;
  d.width = width;
  d.height = height;
  // A mipmap request for RG8 or depth is dropped without an error.
  d.mipmapped = mipmap && (kind_ == MTL_PF_R8 || kind_ == MTL_PF_BGRA8 || kind_ == MTL_PF_RGBA8);
  d.usage = qmtl::kUsageShaderRead | (render_target_ ? qmtl::kUsageRenderTarget : 0u);
  // Private storage is out of the CPU's reach, which is why SetData refuses depth textures.
  if (kind_ == MTL_PF_DEPTH32F) d.storage = qmtl::StorageMode::kPrivate;
  qmtl::Texture* made = device_->NewTexture(d);
  if (made == nullptr) return SR_ERR_ALLOC;
  texture_.reset(made);
  width_ = width;
  height_ = height;
  return SR_OK;
}

int MTLTexture::Create(int width, int height, int kind, bool render_target, bool mipmap,
                       qmtl::Device* device) {
  if (width < 1 || height < 1 || device == nullptr) return SR_ERR_PARAM;
  // A second Create changes nothing, even with another size or kind; Resize is the way to change
  // the size.
  if (texture_) return SR_OK;
  if (FormatOf(kind) == qmtl::PixelFormat::kInvalid) return SR_ERR_PARAM;
  kind_ = kind;
  render_target_ = render_target;
  // Kind and device are stored before Make, so after a failed allocation Resize can still build
  // the texture.
  device_.share(device);
  return Make(width, height, mipmap);
}

int MTLTexture::Resize(int width, int height, bool mipmap) {
  if (!device_) return SR_ERR_ORDER;
  if (width < 1 || height < 1) return SR_ERR_PARAM;
  // At an unchanged size the mipmap argument has no effect.
  if (texture_ && width == width_ && height == height_) return SR_OK;
  return Make(width, height, mipmap);
}

int MTLTexture::SetData(const void* bytes) {
  if (!texture_) return SR_ERR_ORDER;
  // Assumes tightly packed rows: an RG8 texture 640 wide reads 1280 bytes per row.
  return SetData(bytes,
                 static_cast<size_t>(width_) * qmtl::BytesPerPixel(texture_->pixel_format()));
}

int MTLTexture::SetData(const void* bytes, size_t bytes_per_row) {
  if (!texture_) return SR_ERR_ORDER;
  if (bytes == nullptr || kind_ == MTL_PF_DEPTH32F) return SR_ERR_PARAM;
  const size_t row = static_cast<size_t>(width_) * qmtl::BytesPerPixel(texture_->pixel_format());
  if (bytes_per_row < row ||
      !texture_->ReplaceRegion(qmtl::Region{0, 0, width_, height_}, 0, bytes, bytes_per_row)) {
    return SR_ERR_PARAM;
  }
  return SR_OK;
}

// ---- MTLRenderTarget ----

int MTLRenderTarget::Create(int width, int height, bool mipmap, qmtl::Device* device) {
  if (width < 1 || height < 1 || device == nullptr) return SR_ERR_PARAM;
  if (colour_ || depth_) return SR_OK;
  colour_.reset(new (std::nothrow) MTLTexture());
  depth_.reset(new (std::nothrow) MTLTexture());
  int r = colour_ && depth_ ? SR_OK : SR_ERR_ALLOC;
  if (r == SR_OK) r = colour_->Create(width, height, MTL_PF_BGRA8, true, mipmap, device);
  if (r == SR_OK) r = depth_->Create(width, height, MTL_PF_DEPTH32F, true, false, device);
  // Both go together, since a leftover one would make the next Create return SR_OK early.
  if (r != SR_OK) {
    colour_.reset();
    depth_.reset();
    return r;
  }
  textures_made_ += 2;
  pass_ = qmtl::RenderPassDescriptor();
  pass_.color.texture = colour_->GetTexture();
  pass_.depth.texture = depth_->GetTexture();
  device_.share(device);
  width_ = width;
  height_ = height;
  return SR_OK;
}

int MTLRenderTarget::Resize(int width, int height, bool mipmap) {
  if (!device_) return SR_ERR_ORDER;
  if (width < 1 || height < 1) return SR_ERR_PARAM;
  if (!colour_ || !depth_) return SR_ERR_ORDER;
  if (width == width_ && height == height_) return SR_OK;
  // The descriptor follows each texture as soon as it is replaced: a failed depth resize must
  // not leave it naming the colour texture just released. After a failure the two textures
  // may differ in size, so no size counts as reached until a resize succeeds.
  width_ = height_ = 0;
  // If this fails the old colour texture survives, so the descriptor still names live textures. A
  // retry passes the size check because the stored size is 0, and a texture already at the
  // requested size is kept.
  if (int r = colour_->Resize(width, height, mipmap); r != SR_OK) return r;
  pass_.color.texture = colour_->GetTexture();
  if (int r = depth_->Resize(width, height, false); r != SR_OK) return r;
  pass_.depth.texture = depth_->GetTexture();
  textures_made_ += 2;
  width_ = width;
  height_ = height;
  return SR_OK;
}

// ---- MTLVertexBuffer ----

MTLVertexBuffer::~MTLVertexBuffer() {
  for (auto& [name, vbo] : buffers_) {
    if (vbo.buffer != nullptr) vbo.buffer->Release();
  }
}

int MTLVertexBuffer::Create(const std::string& name) {
  if (buffers_.count(name) != 0) return SR_ERR_PARAM;
  // Reserves the name only; the buffer is null until SetData.
  buffers_[name] = stMTLVBO();
  return SR_OK;
}

int MTLVertexBuffer::SetData(const std::string& name, int byte_length, int count, const void* data,
                             qmtl::Device* device) {
  if (data == nullptr || count < 1 || byte_length < 1 || device == nullptr) return SR_ERR_PARAM;
  auto it = buffers_.find(name);
  if (it == buffers_.end()) return SR_ERR_PARAM;
  stMTLVBO& vbo = it->second;
  // Only an equal byte length reuses the buffer: going from 64 to 48 bytes allocates anew. The old
  // buffer is released after the new one exists, so a failure keeps the old data.
  if (vbo.buffer == nullptr || vbo.length != byte_length) {
    qmtl::Buffer* made = device->NewBuffer(static_cast<size_t>(byte_length));
    if (made == nullptr) return SR_ERR_ALLOC;
    if (vbo.buffer != nullptr) vbo.buffer->Release();
    vbo.buffer = made;
    vbo.length = byte_length;
  }
  memcpy(vbo.buffer->contents(), data, static_cast<size_t>(byte_length));
  vbo.count = count;
  return SR_OK;
}

// The copy carries no reference of its own. Its buffer pointer may go stale after DeleteVBO, a
// SetData of another length or this object's destruction, unless the caller retains it.
int MTLVertexBuffer::GetVBO(const std::string& name, stMTLVBO* out) const {
  if (out == nullptr) return SR_ERR_PARAM;
  auto it = buffers_.find(name);
  if (it == buffers_.end()) return SR_ERR_PARAM;
  *out = it->second;
  return SR_OK;
}

int MTLVertexBuffer::DeleteVBO(const std::string& name) {
  auto it = buffers_.find(name);
  if (it == buffers_.end()) return SR_ERR_PARAM;
  if (it->second.buffer != nullptr) it->second.buffer->Release();
  buffers_.erase(it);
  return SR_OK;
}

// ---- MTLRenderPipeline ----

int MTLRenderPipeline::InitRenderPipeline(const char* vertex, const char* fragment,
                                          qmtl::PixelFormat colour, qmtl::PixelFormat depth,
                                          bool blending, qmtl::Device* device) {
  if (vertex == nullptr || fragment == nullptr || device == nullptr) return SR_ERR_PARAM;
  // The first pipeline built is kept, whatever functions or formats a later call names.
  if (state_) return SR_OK;
  MtlRef<qmtl::Library> library;
  {
    // The library is read once per path; a failed load is tried again next time.
    std::lock_guard<std::mutex> lock(g_library_mutex);
    const std::string path = MetalShaderLibraryPath();
    if (g_library == nullptr || g_library_path != path) {
      std::string error;
      qmtl::Library* loaded = device->NewLibraryWithFile(path, &error);
      if (loaded == nullptr) {
        MetalSystemLog(("library error: " + error).c_str());
      } else {
        // The old library is let go only after its replacement has loaded.
        if (g_library != nullptr) g_library->Release();
        g_library = loaded;
        g_library_path = path;
      }
    }
    // After a failed load g_library may still belong to another path, so the comparison keeps it
    // from being used. The reference is taken under the lock because another thread may replace
    // the library right afterwards.
    library.share(g_library_path == path ? g_library : nullptr);
  }
  MtlRef<qmtl::Function> v(library ? library->NewFunction(vertex) : nullptr);
  MtlRef<qmtl::Function> f(library ? library->NewFunction(fragment) : nullptr);
  // Reached both when no library loaded and when it lacks one of the two names.
  if (!v || !f) {
    MetalSystemLog("DirirOderuz: default.metallib not found");
    return SR_ERR_SHADER;
  }
  qmtl::RenderPipelineDescriptor d;
  d.vertex_function = v.get();
  d.fragment_function = f.get();
  d.color_format = colour;
  d.depth_format = depth;
  d.blending = blending;
  std::string error;
  qmtl::RenderPipelineState* state = device->NewRenderPipelineState(d, &error);
  if (state == nullptr) {
    MetalSystemLog(("pipeline error: " + error).c_str());
    return SR_ERR_SHADER;
  }
  state_.reset(state);
  return SR_OK;
}
