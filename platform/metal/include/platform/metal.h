// A Metal-shaped GPU layer over OpenGL ES 3 on Mesa's surfaceless EGL display: a device,
// command queues, textures, shared buffers, a shader library of named functions, pipeline and
// depth states, command buffers with render and blit encoders, and a layer whose drawables a
// host can read back. It is built as a shared library that a back end opens at run time by
// path and enters through `MTLCreateSystemDefaultDevice`; hosts and tests make layers through
// the C functions at the end.
//
// It is not Metal: a command buffer runs its work on the GPU context when it is committed (there
// is no asynchronous GPU and no validation layer), and shader functions are GLSL ES 3.00 with
// their binding indices named in the library file.
//
// Conventions kept from Metal: texture row 0 is the top row, texture coordinates start at the
// top left, viewport and scissor origins are the top left, normalised y points up. Every call
// may come from any thread; the layer serialises GPU work on one context and puts back the
// context the calling thread had current.
#ifndef PLATFORM_METAL_INCLUDE_PLATFORM_METAL_H_
#define PLATFORM_METAL_INCLUDE_PLATFORM_METAL_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace qmtl {

enum class PixelFormat {
  kInvalid = 0,
  kR8Unorm = 10,
  kRG8Unorm = 30,
  kRGBA8Unorm = 70,
  kBGRA8Unorm = 80,
  kDepth32Float = 252,
};
// Bytes a pixel of an uploadable format; 0 for the others.
inline int BytesPerPixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::kR8Unorm:
      return 1;
    case PixelFormat::kRG8Unorm:
      return 2;
    case PixelFormat::kRGBA8Unorm:
    case PixelFormat::kBGRA8Unorm:
      return 4;
    default:
      return 0;
  }
}

enum TextureUsage : unsigned {
  kUsageShaderRead = 1,
  kUsageShaderWrite = 2,
  kUsageRenderTarget = 4
};
enum class StorageMode { kShared, kPrivate };
enum class LoadAction { kDontCare, kLoad, kClear };
enum class CullMode { kNone, kFront, kBack };
enum class Winding { kClockwise, kCounterClockwise };
enum class CompareFunction { kNever, kLess, kLessEqual, kAlways };
enum class PrimitiveType { kTriangle, kTriangleStrip, kLine, kLineStrip };

struct TextureDescriptor {
  PixelFormat format = PixelFormat::kRGBA8Unorm;
  int width = 0, height = 0;
  bool mipmapped = false;  // a full chain down to 1 x 1
  unsigned usage = kUsageShaderRead;
  StorageMode storage = StorageMode::kShared;
};

struct Region {
  int x = 0, y = 0, width = 0, height = 0;
};

struct Viewport {
  double x = 0, y = 0, width = 0, height = 0, znear = 0, zfar = 1;
};

// Reference counted like Metal's objects: made with a count of 1, freed by the last Release.
class Object {
 public:
  virtual void Retain() = 0;
  virtual void Release() = 0;

 protected:
  virtual ~Object() = default;
};

class Texture : public Object {
 public:
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual PixelFormat pixel_format() const = 0;
  virtual int mipmap_level_count() const = 0;
  virtual unsigned usage() const = 0;
  virtual StorageMode storage() const = 0;
  // Rows of `bytes_per_row` bytes, the top row first; BGRA bytes for a BGRA texture. False
  // (nothing written) for a private, depth or out-of-range region.
  virtual bool ReplaceRegion(const Region& region, int level, const void* bytes,
                             size_t bytes_per_row) = 0;
  // The reverse of ReplaceRegion, after all committed work.
  virtual bool GetBytes(void* bytes, size_t bytes_per_row, const Region& region, int level) = 0;
};

class Buffer : public Object {
 public:
  virtual void* contents() = 0;  // shared storage: the CPU writes here, the GPU reads at commit
  virtual size_t length() const = 0;
};

class Function : public Object {
 public:
  virtual const std::string& name() const = 0;
  virtual bool is_vertex() const = 0;
};

class Library : public Object {
 public:
  // Null when the library has no function of that name. The file holds functions as
  // "@function NAME vertex|fragment", binding lines and the GLSL ES 3.00 body: "@buffer N
  // NAME" (vertex buffer N is attribute NAME), "@bytes N NAME [int]" (bytes N fill `uniform
  // vec4 NAME[]`, or `ivec4` read as 32-bit integers), "@texture N NAME" (fragment texture N
  // is sampler NAME). A vertex function's y is flipped after it runs (see above).
  virtual Function* NewFunction(const std::string& name) = 0;
};

struct RenderPipelineDescriptor {
  Function* vertex_function = nullptr;
  Function* fragment_function = nullptr;
  PixelFormat color_format = PixelFormat::kBGRA8Unorm;
  PixelFormat depth_format = PixelFormat::kInvalid;
  // Source-alpha over one-minus-source-alpha, for colour and alpha alike.
  bool blending = false;
};

class RenderPipelineState : public Object {};
class DepthStencilState : public Object {};

struct RenderPassDescriptor {
  struct Colour {
    Texture* texture = nullptr;
    LoadAction load = LoadAction::kClear;
    double clear[4] = {0, 0, 0, 1};
  } color;
  struct Depth {
    Texture* texture = nullptr;
    LoadAction load = LoadAction::kClear;
    double clear = 1.0;
  } depth;
};

// Records drawing until EndEncoding; the command buffer runs it when committed. Bytes handed
// to Set*Bytes are copied at once.
class RenderCommandEncoder : public Object {
 public:
  virtual void SetViewport(const Viewport& viewport) = 0;
  virtual void SetRenderPipelineState(RenderPipelineState* state) = 0;
  virtual void SetDepthStencilState(DepthStencilState* state) = 0;
  virtual void SetVertexBuffer(Buffer* buffer, size_t offset, int index) = 0;
  virtual void SetVertexBytes(const void* bytes, size_t length, int index) = 0;
  virtual void SetFragmentBytes(const void* bytes, size_t length, int index) = 0;
  virtual void SetFragmentTexture(Texture* texture, int index) = 0;
  virtual void SetScissorRect(const Region& rect) = 0;
  virtual void SetCullMode(CullMode mode) = 0;
  virtual void SetFrontFacingWinding(Winding winding) = 0;
  virtual void DrawPrimitives(PrimitiveType type, int start, int count) = 0;
  virtual void EndEncoding() = 0;
};

class BlitCommandEncoder : public Object {
 public:
  virtual void GenerateMipmaps(Texture* texture) = 0;
  virtual void EndEncoding() = 0;
};

class Drawable : public Object {
 public:
  virtual Texture* texture() = 0;
};

class CommandBuffer : public Object {
 public:
  // Null when the descriptor has no colour texture or another encoder is still open.
  virtual RenderCommandEncoder* NewRenderCommandEncoder(const RenderPassDescriptor& pass) = 0;
  virtual BlitCommandEncoder* NewBlitCommandEncoder() = 0;
  virtual void PresentDrawable(Drawable* drawable) = 0;
  virtual void Commit() = 0;
  virtual void WaitUntilCompleted() = 0;
  // 0 not committed, 1 completed, 2 failed (a pipeline or pass the GPU refused).
  virtual int status() const = 0;
};

class CommandQueue : public Object {
 public:
  virtual CommandBuffer* NewCommandBuffer() = 0;
};

class Device : public Object {
 public:
  virtual CommandQueue* NewCommandQueue() = 0;
  // Null for a size outside 1..16384, an unknown format, or a depth texture that is not private.
  virtual Texture* NewTexture(const TextureDescriptor& descriptor) = 0;
  // Shared storage of `length` bytes (1 to 256 MiB), zeroed, or a copy of `bytes`.
  virtual Buffer* NewBuffer(size_t length, const void* bytes = nullptr) = 0;
  // Null with the reason in `error` when the file cannot be read or parsed.
  virtual Library* NewLibraryWithFile(const std::string& path, std::string* error) = 0;
  // Null with the compiler's or linker's log in `error`.
  virtual RenderPipelineState* NewRenderPipelineState(const RenderPipelineDescriptor& descriptor,
                                                      std::string* error) = 0;
  virtual DepthStencilState* NewDepthStencilState(CompareFunction compare, bool write) = 0;
};

// The stand-in for the layer a view draws into.
class Layer : public Object {
 public:
  virtual void SetDevice(Device* device) = 0;
  virtual void SetDrawableSize(int width, int height) = 0;
  virtual int drawable_width() const = 0;
  virtual int drawable_height() const = 0;
  // A BGRA8 render-target drawable of the drawable size; null before a size is set.
  virtual Drawable* NextDrawable() = 0;
};

}  // namespace qmtl

extern "C" {
// The library's entry point (looked up by name after opening the library by path).
qmtl::Device* MTLCreateSystemDefaultDevice(void);
typedef qmtl::Device* (*QMTLCreateDeviceFunction)(void);

// Layers for hosts and tests. A layer handle is a qmtl::Layer*; Create gives null for a size
// below 1 or above 16384.
void* QMetalLayerCreate(int width, int height);
int QMetalLayerSetDrawableSize(void* layer, int width, int height);
// The last presented drawable as BGRA, the top row first. With `bgra` null only the size is
// written. Otherwise *width x *height on entry is the buffer's room in pixels: 0 (nothing
// written) when that is smaller than the picture or nothing was presented yet; 1 on success.
int QMetalLayerReadPresented(void* layer, uint8_t* bgra, int* width, int* height);
void QMetalLayerDestroy(void* layer);
}

#endif  // PLATFORM_METAL_INCLUDE_PLATFORM_METAL_H_
