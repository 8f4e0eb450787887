// The ZQ_ functions forward unchanged to the platform layer; the memory
// functions use the C library directly.
#include <stdlib.h>
#include <string.h>

#include "apple_platform.h"
#include "zq_osal.h"

namespace {

// The heap address sits in the word just in front of each aligned block.
constexpr uint64_t kHeaderBytes = 8;
// The floor of 8 keeps the word in front of each block aligned for a pointer, and means the
// rounding in ZQ_Aligned_Free leaves a valid slot address unchanged.
constexpr uint64_t kMinAlignment = 8;

}  // namespace

extern "C" {

void* ZQ_OpenFile(const char* path, ZQ_IO_OPEN_MODE mode) { return APPLE_OpenFile(path, mode); }
size_t ZQ_ReadFile(void* file, uint32_t length, void* buffer) {
  return APPLE_ReadFile(file, length, buffer);
}
size_t ZQ_WriteFile(void* file, uint32_t length, const void* data) {
  return APPLE_WriteFile(file, length, data);
}
int64_t ZQ_Seek(void* file, int64_t offset, ZQ_IO_SEEK_MODE mode) {
  return APPLE_Seek(file, offset, mode);
}
int64_t ZQ_GetFileSize(void* file) { return APPLE_GetFileSize(file); }
int ZQ_CloseFile(void* file) { return APPLE_CloseFile(file); }

void* ZQ_MemorySet(void* buffer, int value, size_t length) { return memset(buffer, value, length); }
void ZQ_ZeroMemory(void* buffer, size_t length) { memset(buffer, 0, length); }
void* ZQ_MemoryCopy(void* dst, const void* src, size_t length) { return memcpy(dst, src, length); }
void* ZQ_MemMove(void* dst, const void* src, size_t length) { return memmove(dst, src, length); }

// Over-allocates by effective + 8 so that an aligned address with room for the heap pointer in
// front fits. The alignment must be a power of two, or 0, which passes the mask test and is raised
// to 8.
void* ZQ_Aligned_Malloc(uint64_t size, uint64_t alignment) {
  if ((alignment & (alignment - 1)) != 0) return nullptr;
  const uint64_t effective = alignment < kMinAlignment ? kMinAlignment : alignment;
  // Sizes whose padding would wrap around are refused, not shortened.
  if (size > UINT64_MAX - effective - kHeaderBytes) return nullptr;
  const uint64_t total = size + effective + kHeaderBytes;
  if (total > SIZE_MAX) return nullptr;
  void* heap = malloc(static_cast<size_t>(total));
  if (heap == nullptr) return nullptr;
  const uintptr_t base = reinterpret_cast<uintptr_t>(heap);
  // Adding effective + 8 before rounding down leaves at least 8 bytes in front and size bytes
  // behind. With base 0x1010, alignment 64 and size 100, 0x1058 rounds down to 0x1040; the slot is
  // 0x1038 and the data ends at 0x10a4, inside the 172 bytes that end at 0x10bc.
  const uintptr_t aligned = (base + effective + kHeaderBytes) & ~static_cast<uintptr_t>(effective - 1);
  reinterpret_cast<void**>(aligned)[-1] = heap;
  return reinterpret_cast<void*>(aligned);
}

// Takes only null or pointers from ZQ_Aligned_Malloc: it frees whatever address the word in front
// of the block holds.
void ZQ_Aligned_Free(void* block) {
  if (block == nullptr) return;
  const uintptr_t slot = (reinterpret_cast<uintptr_t>(block) - kHeaderBytes) & ~uintptr_t{7};
  free(*reinterpret_cast<void**>(slot));
}

// Both probes answer 0 without looking at the pointer, so a 0 says nothing about the memory behind
// it.
int ZQ_IsBadReadPtr(const void*, size_t) { return 0; }
int ZQ_IsBadWritePtr(void*, size_t) { return 0; }

void* ZQ_CreateThread(ZQ_THREAD_ATTR* attr, ZQ_THREAD_ROUTINE routine, void* arg) {
  return APPLE_CreateThread(attr, routine, arg);
}
int ZQ_WaitForThreadEnd(void* thread) { return APPLE_WaitForThreadEnd(thread); }
int ZQ_DestroyThread(void* thread) { return APPLE_DestroyThread(thread); }
void ZQ_EndThread(void) { APPLE_EndThread(); }
int ZQ_InitializeMutex(ZQ_MUTEX* mutex) { return APPLE_InitializeCriticalSection(mutex); }
int ZQ_EnterMutex(ZQ_MUTEX* mutex) { return APPLE_EnterCriticalSection(mutex); }
int ZQ_LeaveMutex(ZQ_MUTEX* mutex) { return APPLE_LeaveCriticalSection(mutex); }
int ZQ_DeleteMutex(ZQ_MUTEX* mutex) { return APPLE_DeleteCriticalSection(mutex); }

void* ZQ_CreateTimer(TIMER_PRECISION precision, uint32_t interval_ms, ZQ_TIMER_CALLBACK callback,
                     void* user) {
  return APPLE_CreateTimer(precision, interval_ms, callback, user);
}
// A timer may be destroyed from its own callback; its thread then frees it once that callback
// returns, since a thread can't join itself.
int ZQ_DestroyTimer(void* timer) { return APPLE_DestroyTimer(timer); }
int ZQ_ChangeInterval(void* timer, uint32_t interval_ms) {
  return APPLE_ChangeInterval(timer, interval_ms);
}
int ZQ_StartTimer(void* timer) { return APPLE_StartTimer(timer); }
int ZQ_ResetTimer(void* timer) { return APPLE_ResetTimer(timer); }
int ZQ_GetTimerWalked(void* timer, uint32_t* walked_ms) {
  return APPLE_GetTimerWalked(timer, walked_ms);
}

}  // extern "C"
