// ZQA_* memory-table helpers: aligned blocks whose allocation start is kept
// in the 8 bytes before them.
#include <cstdlib>
#include <cstring>

#include "zqaldc.h"

extern "C" {

// Asks for alignment + 8 extra bytes, so there is room both to round up and to store the start.
// With raw at 4112 and alignment 128, 4120 rounds up to 4224 and the start is kept at 4216.
void* ZQA_Malloc(size_t size, size_t alignment) {
  if (size == 0 || alignment < 1 || size > SIZE_MAX - alignment - 8) return nullptr;
  auto* raw = static_cast<uint8_t*>(std::malloc(size + alignment + 8));
  if (raw == nullptr) return nullptr;
  uintptr_t at = reinterpret_cast<uintptr_t>(raw) + 8;
  // Division instead of a bit mask also works for alignments that are not powers of two.
  at = (at + alignment - 1) / alignment * alignment;
  auto* block = reinterpret_cast<uint8_t*>(at);
  // memcpy, because with a small alignment the slot need not be aligned for a pointer.
  std::memcpy(block - 8, &raw, sizeof(raw));
  return block;
}

// Takes only blocks from ZQA_Malloc, since it reads the 8 bytes in front.
void ZQA_Free(void* block) {
  if (block == nullptr) return;
  void* raw;
  std::memcpy(&raw, static_cast<uint8_t*>(block) - 8, sizeof(raw));
  std::free(raw);
}

int32_t ZQA_AllocMemTab(ZQA_MEM_TAB* tab, int32_t count) {
  if (tab == nullptr) return ZQALDC_ERR_NULL;
  if (count < 1) return ZQALDC_ERR_EMPTY_TABLE;
  for (int32_t i = 0; i < count; ++i) {
    tab[i].base = nullptr;
    // An empty entry is legal and keeps a null base, which ZQA_CheckMemTab skips and ZQA_Free
    // ignores.
    if (tab[i].size == 0) continue;
    tab[i].base = ZQA_Malloc(tab[i].size, tab[i].alignment);
    if (tab[i].base == nullptr) {
      ZQA_FreeMemTab(tab, i);  // nothing half-allocated is left behind
      return ZQALDC_ERR_NULL;
    }
  }
  return ZQALDC_OK;
}

int32_t ZQA_FreeMemTab(ZQA_MEM_TAB* tab, int32_t count) {
  if (tab == nullptr) return ZQALDC_ERR_NULL;
  if (count < 1) return ZQALDC_ERR_EMPTY_TABLE;
  for (int32_t i = 0; i < count; ++i) {
    ZQA_Free(tab[i].base);
    // Makes a repeated call harmless.
    tab[i].base = nullptr;
  }
  return ZQALDC_OK;
}

int32_t ZQA_CheckMemTab(const ZQA_MEM_TAB* tab, int32_t count, uint32_t alignment) {
  if (tab == nullptr || count < 1) return ZQALDC_ERR_NULL;
  for (int32_t i = 0; i < count; ++i) {
    if (tab[i].size == 0) continue;
    if (tab[i].base == nullptr) return ZQALDC_ERR_NO_BASE;
    if (tab[i].alignment != alignment) return ZQALDC_ERR_ALIGNMENT;
    if (alignment == 0 || reinterpret_cast<uintptr_t>(tab[i].base) % alignment != 0) {
      return ZQALDC_ERR_BASE_ALIGN;
    }
  }
  return ZQALDC_OK;
}

}  // extern "C"
