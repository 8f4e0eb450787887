// The POSIX layer behind the ZQ_ functions; a port to another system replaces
// only this layer.
#ifndef QV_OSAL_APPLE_PLATFORM_H_
#define QV_OSAL_APPLE_PLATFORM_H_

#include <iconv.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "zq_osal.h"

extern "C" {
void* APPLE_OpenFile(const char* path, ZQ_IO_OPEN_MODE mode);
size_t APPLE_ReadFile(void* file, uint32_t length, void* buffer);
size_t APPLE_WriteFile(void* file, uint32_t length, const void* data);
int64_t APPLE_Seek(void* file, int64_t offset, ZQ_IO_SEEK_MODE mode);
int64_t APPLE_GetFileSize(void* file);
int APPLE_CloseFile(void* file);

void* APPLE_CreateThread(ZQ_THREAD_ATTR* attr, ZQ_THREAD_ROUTINE routine, void* arg);
int APPLE_WaitForThreadEnd(void* thread);
int APPLE_DestroyThread(void* thread);
void APPLE_EndThread(void);
int APPLE_InitializeCriticalSection(pthread_mutex_t* mutex);
int APPLE_EnterCriticalSection(pthread_mutex_t* mutex);
int APPLE_LeaveCriticalSection(pthread_mutex_t* mutex);
int APPLE_DeleteCriticalSection(pthread_mutex_t* mutex);

void* APPLE_CreateTimer(TIMER_PRECISION precision, uint32_t interval_ms,
                        ZQ_TIMER_CALLBACK callback, void* user);
int APPLE_DestroyTimer(void* timer);
int APPLE_ChangeInterval(void* timer, uint32_t interval_ms);
int APPLE_StartTimer(void* timer);
int APPLE_ResetTimer(void* timer);
int APPLE_GetTimerWalked(void* timer, uint32_t* walked_ms);
}

// Zero-fills `out` and converts `in` through an open converter; returns the
// converter's result ((size_t)-1 on error, including output that doesn't fit).
size_t convert(iconv_t converter, const char* in, size_t in_length, char* out, size_t out_length);

#endif  // QV_OSAL_APPLE_PLATFORM_H_
