#include "swd_memory.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

// GCC tells AddressSanitizer by __SANITIZE_ADDRESS__, the fuzz build's clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define QV_SWD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_SWD_ASAN 1
#endif
#endif
#if defined(QV_SWD_ASAN)
#include <sanitizer/asan_interface.h>
#define QV_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QV_POISON(p, n) ((void)(p), (void)(n))
#define QV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace qv::swd {

namespace {

constexpr size_t kAlign = 128;
constexpr size_t kHeader = 16;  // the block to release, then its mapped length (0: malloc's)
constexpr size_t kPage = 4096;
constexpr size_t kHugePage = size_t{2} << 20;

constexpr size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

uint8_t* Place(uint8_t* block, size_t mapped, uint8_t* usable) {
  memcpy(usable - kHeader, &block, sizeof(block));
  memcpy(usable - kHeader + 8, &mapped, sizeof(mapped));
  return usable;
}

uint8_t* Align(uint8_t* block) {
  const uintptr_t at = (reinterpret_cast<uintptr_t>(block) + kHeader + kAlign - 1) & ~(kAlign - 1);
  return Place(block, 0, reinterpret_cast<uint8_t*>(at));
}

// A block of its own pages, zero as the system gives them, starting on a
// huge-page boundary and asking for huge pages: a fresh 1080p picture then
// costs two page faults instead of some 760, which a handle made per clip
// pays for every picture it touches. Malloc's zeroed memory instead depends
// on the heap's state: reused, calloc clears every picture in full, touched
// or not, and freeing them all lets the heap give its top back to the system.
uint8_t* MapZeroed(size_t size) {
  size_t length = RoundUp(size + kAlign, kPage);
  // The last huge page is taken whole when that adds no more than half (a
  // 1080p picture: 4 MiB for 3 MiB).
  if (const size_t whole = RoundUp(length, kHugePage); (whole - length) * 2 <= length) {
    length = whole;
  }
  void* raw =
      mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto* const start = static_cast<uint8_t*>(raw);
  auto* const base =
      reinterpret_cast<uint8_t*>(RoundUp(reinterpret_cast<uintptr_t>(raw), kHugePage));
  if (base > start) munmap(start, size_t(base - start));
  munmap(base + length, size_t(start + kHugePage - base));
  madvise(base, length, MADV_HUGEPAGE);  // a hint: without it the pages come one at a time
  uint8_t* usable = Place(base, length, base + kAlign);
  // As malloc's red zones would: what lies around the block is out of bounds.
  QV_POISON(base, kAlign - kHeader);
  QV_POISON(usable + size, length - kAlign - size);
  return usable;
}

}  // namespace

uint8_t* AlignedAlloc(size_t size) {
  if (size == 0 || size > SIZE_MAX - kAlign - kHeader) return nullptr;
  auto* block = static_cast<uint8_t*>(malloc(size + kAlign + kHeader));
  return block != nullptr ? Align(block) : nullptr;
}

uint8_t* AlignedAllocZeroed(size_t size) {
  if (size == 0 || size > SIZE_MAX / 2) return nullptr;
  if (size >= kHugePage) {
    if (uint8_t* p = MapZeroed(size); p != nullptr) return p;
  }
  auto* block = static_cast<uint8_t*>(calloc(size + kAlign + kHeader, 1));
  return block != nullptr ? Align(block) : nullptr;
}

void AlignedFree(uint8_t* p) {
  if (p == nullptr) return;
  uint8_t* block;
  size_t mapped;
  memcpy(&block, p - kHeader, sizeof(block));
  memcpy(&mapped, p - kHeader + 8, sizeof(mapped));
  if (mapped == 0) {
    free(block);
    return;
  }
  QV_UNPOISON(block, mapped);
  munmap(block, mapped);
}

}  // namespace qv::swd
