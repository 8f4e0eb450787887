// Stands in for CVPixelBuffer: a reference-counted picture in NV12 video range ("420v") or
// BGRA, with per-plane strides, attachments and a base-address lock.
#ifndef PLATFORM_MEDIA_BUFFER_INCLUDE_PLATFORM_PIXEL_BUFFER_H_
#define PLATFORM_MEDIA_BUFFER_INCLUDE_PLATFORM_PIXEL_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/format_description.h"

namespace platform {

inline constexpr uint32_t kPixelFormat420v = FourCC("420v");  // Y plane, then CbCr pairs
inline constexpr uint32_t kPixelFormat420f = FourCC("420f");  // the same planes, full range
inline constexpr uint32_t kPixelFormatBGRA = FourCC("BGRA");
inline constexpr uint32_t kPixelBufferLockReadOnly = 0x1;

class PixelBuffer {
 public:
  // kMediaBufferErrParam for a size of 0 or above 16384, or another format.
  static int32_t Create(int32_t width, int32_t height, uint32_t format,
                        std::shared_ptr<PixelBuffer>* out);
  // The same without painting the picture black: for renderers that write every pixel (the
  // row padding is zeroed, so the bytes stay deterministic).
  static int32_t CreateForOverwrite(int32_t width, int32_t height, uint32_t format,
                                    std::shared_ptr<PixelBuffer>* out);
  // NV12 planes that live elsewhere (a decoder's own picture memory): `owner` keeps them alive
  // for as long as the buffer lives. kMediaBufferErrParam as Create, for a null plane, or for a
  // stride below the plane's row.
  static int32_t CreateWithPlanarBytes(int32_t width, int32_t height, uint32_t format,
                                       uint8_t* const planes[2], const size_t strides[2],
                                       std::shared_ptr<void> owner,
                                       std::shared_ptr<PixelBuffer>* out);

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  uint32_t format() const { return format_; }
  size_t plane_count() const { return planes_.size(); }
  int32_t PlaneWidth(size_t plane) const;
  int32_t PlaneHeight(size_t plane) const;
  size_t BytesPerRow(size_t plane) const;

  // The addresses are handed out only between Lock() and the matching Unlock().
  int32_t Lock(uint32_t flags);
  int32_t Unlock(uint32_t flags);
  uint8_t* BaseAddress(size_t plane) const;
  // Bytes of all planes with their row padding.
  size_t DataSize() const;
  // Tests: every later Lock() fails (a picture the platform cannot map).
  void FailLocksForTest() { fail_locks_ = true; }
  // No lock is held and locks work: a pool may hand the buffer out again.
  bool Recyclable() const;

  // Free-form attachments (colour space, orientation, ...).
  void SetAttachment(const std::string& key, std::string value);
  std::string Attachment(const std::string& key) const;

 private:
  PixelBuffer() = default;
  // Leaves new bytes uninitialised (vector::resize would zero them first).
  template <typename T>
  struct NoInit : std::allocator<T> {
    template <typename U>
    struct rebind {
      using other = NoInit<U>;
    };
    template <typename U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  };
  static int32_t Make(int32_t width, int32_t height, uint32_t format, bool paint,
                      std::shared_ptr<PixelBuffer>* out);
  struct Plane {
    int32_t width, height;
    size_t stride;
    size_t offset;
    uint8_t* outside = nullptr;  // the plane's first row when the bytes are not in storage_
  };
  int32_t width_ = 0, height_ = 0;
  uint32_t format_ = 0;
  std::vector<Plane> planes_;
  std::vector<uint8_t, NoInit<uint8_t>> storage_;
  std::shared_ptr<void> owner_;  // keeps planes that live outside storage_
  mutable std::mutex mutex_;
  int lock_count_ = 0;
  bool fail_locks_ = false;
  std::map<std::string, std::string> attachments_;
};

// Stands in for CVPixelBufferPool: buffers of one size and format, each handed out again once
// every holder has let go of it (up to `keep` wait for reuse), so that a decoder does not take
// fresh memory for every picture. Created buffers are as CreateForOverwrite makes them; a reused
// one holds the bytes of its last picture.
class PixelBufferPool {
 public:
  PixelBufferPool(int32_t width, int32_t height, uint32_t format, size_t keep);
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  uint32_t format() const { return format_; }
  // kMediaBufferErrParam as PixelBuffer::Create. Buffers may outlive the pool.
  int32_t Create(std::shared_ptr<PixelBuffer>* out);
  // Buffers waiting for reuse (tests).
  size_t Waiting() const;

 private:
  struct Shelf {
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<PixelBuffer>> free;
    size_t keep = 0;
  };
  int32_t width_, height_;
  uint32_t format_;
  std::shared_ptr<Shelf> shelf_;
};

}  // namespace platform

#endif  // PLATFORM_MEDIA_BUFFER_INCLUDE_PLATFORM_PIXEL_BUFFER_H_
