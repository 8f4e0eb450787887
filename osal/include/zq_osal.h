// Operating-system abstraction of the media libraries: files (with a retry of
// GB2312 paths as UTF-8), aligned memory, threads, recursive mutexes and timers.
#ifndef QV_OSAL_ZQ_OSAL_H_
#define QV_OSAL_ZQ_OSAL_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ZQ_IO_OPEN_MODE {
  ZQ_IO_READ = 1,              // "rb"
  ZQ_IO_WRITE = 2,             // "wb"
  ZQ_IO_READ_WRITE = 3,        // "rb+"
  ZQ_IO_CREATE_READ_WRITE = 4, // "wb+"
  ZQ_IO_APPEND = 5,            // "ab"
  ZQ_IO_APPEND_READ = 6,       // "ab+"
} ZQ_IO_OPEN_MODE;

typedef enum ZQ_IO_SEEK_MODE {
  ZQ_SEEK_BEGIN = 0,
  ZQ_SEEK_CURRENT = 1,
  ZQ_SEEK_END = 2,
} ZQ_IO_SEEK_MODE;

// Read by no platform: every caller passes null.
typedef struct ZQ_THREAD_ATTR {
  int reserved;
} ZQ_THREAD_ATTR;

typedef pthread_mutex_t ZQ_MUTEX;
typedef void* (*ZQ_THREAD_ROUTINE)(void* arg);

typedef enum TIMER_PRECISION {
  TIMER_PRECISION_PERIODIC = 0,
  TIMER_PRECISION_PERIODIC_1 = 1,
  TIMER_PRECISION_STOPWATCH = 2,
  TIMER_PRECISION_NONE = 3,  // not running
} TIMER_PRECISION;

typedef void (*ZQ_TIMER_CALLBACK)(void* user);

// Files. The length comes before the buffer in read and write.
void* ZQ_OpenFile(const char* path, ZQ_IO_OPEN_MODE mode);
size_t ZQ_ReadFile(void* file, uint32_t length, void* buffer);
size_t ZQ_WriteFile(void* file, uint32_t length, const void* data);
int64_t ZQ_Seek(void* file, int64_t offset, ZQ_IO_SEEK_MODE mode);
int64_t ZQ_GetFileSize(void* file);
int ZQ_CloseFile(void* file);

// Memory.
void* ZQ_MemorySet(void* buffer, int value, size_t length);
void ZQ_ZeroMemory(void* buffer, size_t length);
void* ZQ_MemoryCopy(void* dst, const void* src, size_t length);
void* ZQ_MemMove(void* dst, const void* src, size_t length);
void* ZQ_Aligned_Malloc(uint64_t size, uint64_t alignment);
void ZQ_Aligned_Free(void* block);
int ZQ_IsBadReadPtr(const void* ptr, size_t length);
int ZQ_IsBadWritePtr(void* ptr, size_t length);

// Threads and recursive mutexes.
void* ZQ_CreateThread(ZQ_THREAD_ATTR* attr, ZQ_THREAD_ROUTINE routine, void* arg);
int ZQ_WaitForThreadEnd(void* thread);
int ZQ_DestroyThread(void* thread);
void ZQ_EndThread(void);
int ZQ_InitializeMutex(ZQ_MUTEX* mutex);
int ZQ_EnterMutex(ZQ_MUTEX* mutex);
int ZQ_LeaveMutex(ZQ_MUTEX* mutex);
int ZQ_DeleteMutex(ZQ_MUTEX* mutex);

// Timers: a periodic timer runs its callback on a thread of its own; precision
// 2 makes a stop-watch. Results: 0 success, 1 failure.
void* ZQ_CreateTimer(TIMER_PRECISION precision, uint32_t interval_ms, ZQ_TIMER_CALLBACK callback,
                     void* user);
int ZQ_DestroyTimer(void* timer);
int ZQ_ChangeInterval(void* timer, uint32_t interval_ms);
int ZQ_StartTimer(void* timer);
int ZQ_ResetTimer(void* timer);
int ZQ_GetTimerWalked(void* timer, uint32_t* walked_ms);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_OSAL_ZQ_OSAL_H_
