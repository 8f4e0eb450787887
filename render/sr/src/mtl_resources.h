// The Metal back end's GPU objects over the Metal-shaped layer (platform/metal), which is opened
// at run time by path: the process-wide device, textures, render targets, named vertex buffers
// and render pipelines built from the shader library's functions by name.
#ifndef RENDER_SR_SRC_MTL_RESOURCES_H_
#define RENDER_SR_SRC_MTL_RESOURCES_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/metal.h"
#include "sr_api.h"

// The process's device, made by the first call that succeeds and kept for the life of the
// process. Opens the layer library (QV_METAL_FRAMEWORK, else libqvmetal.so beside the render
// library); its failures: SR_ERR_METAL (library or entry point missing, with "DirirOderuz:
// missing metal library!" in the system log) or SR_ERR_SUPPORT (no device).
int MetalDevice(qmtl::Device** device);
// The shader library's path: QV_METAL_SHADER_LIBRARY, else default.metallib beside the layer
// library.
std::string MetalShaderLibraryPath();
// Writes to the system log; the last lines are kept for tests.
void MetalSystemLog(const char* text);
std::vector<std::string> MetalSystemLogLines();

// Holds one reference of a layer object.
template <class T>
class MtlRef {
 public:
  MtlRef() = default;
  explicit MtlRef(T* adopted) : p_(adopted) {}
  MtlRef(const MtlRef& o) : p_(o.p_) {
    if (p_ != nullptr) p_->Retain();
  }
  MtlRef& operator=(const MtlRef& o) {
    if (o.p_ != nullptr) o.p_->Retain();
    reset(o.p_);
    return *this;
  }
  ~MtlRef() { reset(); }
  void reset(T* adopted = nullptr) {
    if (p_ != nullptr) p_->Release();
    p_ = adopted;
  }
  // Takes another reference of `shared`.
  void share(T* shared) {
    if (shared != nullptr) shared->Retain();
    reset(shared);
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

enum en_mtl_pixel_format {
  MTL_PF_R8 = 0,
  MTL_PF_RG8 = 1,
  MTL_PF_BGRA8 = 2,
  MTL_PF_RGBA8 = 3,
  MTL_PF_DEPTH32F = 5,
};

class MTLTexture {
 public:
  int Create(int width, int height, int kind, bool render_target, bool mipmap,
             qmtl::Device* device);
  int Resize(int width, int height, bool mipmap);
  int SetData(const void* bytes);
  // Rows `bytes_per_row` apart (at least a row of the texture).
  int SetData(const void* bytes, size_t bytes_per_row);
  qmtl::Texture* GetTexture() const { return texture_.get(); }
  int width() const { return width_; }
  int height() const { return height_; }
  int kind() const { return kind_; }

 private:
  int Make(int width, int height, bool mipmap);
  int width_ = 0, height_ = 0;
  int kind_ = MTL_PF_BGRA8;
  MtlRef<qmtl::Texture> texture_;
  MtlRef<qmtl::Device> device_;
  bool render_target_ = false;
};

class MTLRenderTarget {
 public:
  int Create(int width, int height, bool mipmap, qmtl::Device* device);
  int Resize(int width, int height, bool mipmap);
  MTLTexture* GetTexture() const { return colour_.get(); }
  MTLTexture* GetDepth() const { return depth_.get(); }
  // Null until created.
  qmtl::RenderPassDescriptor* GetFBO() { return colour_ ? &pass_ : nullptr; }
  // How often a texture was made (read by tests: a resize to the same size makes none).
  int textures_made() const { return textures_made_; }

 private:
  MtlRef<qmtl::Device> device_;
  int width_ = 0, height_ = 0;
  std::unique_ptr<MTLTexture> colour_, depth_;
  qmtl::RenderPassDescriptor pass_;
  int textures_made_ = 0;
};

struct stMTLVBO {
  qmtl::Buffer* buffer = nullptr;
  int count = 0;
  int length = 0;
};

class MTLVertexBuffer {
 public:
  ~MTLVertexBuffer();
  int Create(const std::string& name);
  int SetData(const std::string& name, int byte_length, int count, const void* data,
              qmtl::Device* device);
  int GetVBO(const std::string& name, stMTLVBO* out) const;
  int DeleteVBO(const std::string& name);

 private:
  std::map<std::string, stMTLVBO> buffers_;
};

class MTLRenderPipeline {
 public:
  int InitRenderPipeline(const char* vertex, const char* fragment, qmtl::PixelFormat colour,
                         qmtl::PixelFormat depth, bool blending, qmtl::Device* device);
  qmtl::RenderPipelineState* GetRenderPipeline() const { return state_.get(); }

 private:
  MtlRef<qmtl::RenderPipelineState> state_;
};

#endif  // RENDER_SR_SRC_MTL_RESOURCES_H_
