#include "swd_memory.h"

#include <stdlib.h>
#include <string.h>

namespace qv::swd {

namespace {

uint8_t* Align(uint8_t* block) {
  const uintptr_t at = (reinterpret_cast<uintptr_t>(block) + 8 + 127) & ~uintptr_t{127};
  auto* usable = reinterpret_cast<uint8_t*>(at);
  memcpy(usable - 8, &block, sizeof(block));
  return usable;
}

}  // namespace

uint8_t* AlignedAlloc(size_t size) {
  if (size == 0 || size > SIZE_MAX - 136) return nullptr;
  auto* block = static_cast<uint8_t*>(malloc(size + 136));
  return block != nullptr ? Align(block) : nullptr;
}

uint8_t* AlignedAllocZeroed(size_t size) {
  if (size == 0 || size > SIZE_MAX - 136) return nullptr;
  auto* block = static_cast<uint8_t*>(calloc(size + 136, 1));
  return block != nullptr ? Align(block) : nullptr;
}

void AlignedFree(uint8_t* p) {
  if (p == nullptr) return;
  uint8_t* block;
  memcpy(&block, p - 8, sizeof(block));
  free(block);
}

}  // namespace qv::swd
