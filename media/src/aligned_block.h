// Zeroed library memory at a given alignment, with the raw pointer kept in front of the
// aligned base so that the base alone frees it.
#ifndef MEDIA_SRC_ALIGNED_BLOCK_H_
#define MEDIA_SRC_ALIGNED_BLOCK_H_

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace qvmedia_internal {

inline void* AllocAligned(size_t size, size_t alignment) {
  if (alignment < 8 || (alignment & (alignment - 1)) != 0) alignment = 8;
  void* raw = calloc(1, size + alignment + 8);
  if (raw == nullptr) return nullptr;
  const uintptr_t base = (reinterpret_cast<uintptr_t>(raw) + 8 + alignment - 1) & ~(alignment - 1);
  memcpy(reinterpret_cast<void*>(base - 8), &raw, sizeof raw);
  return reinterpret_cast<void*>(base);
}

inline void FreeAligned(void* base) {
  if (base == nullptr) return;
  void* raw;
  memcpy(&raw, static_cast<uint8_t*>(base) - 8, sizeof raw);
  free(raw);
}

}  // namespace qvmedia_internal

#endif  // MEDIA_SRC_ALIGNED_BLOCK_H_
