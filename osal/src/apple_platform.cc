/*
 * Implements file access on stdio streams, and threads and recursive mutexes on pthreads, behind
 * opaque handles. A file handle is the FILE pointer itself, while a thread handle is a heap cell
 * holding the pthread_t. Opening a file may take a second try with the path converted through
 * iconv. A thread is created, waited for and then destroyed, in that order, because destroying it
 * frees the cell that the wait reads.
 */
#include "apple_platform.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Room of the retry's path buffers, terminating zero included.
constexpr size_t kPathRoom = 256;

const char* ModeString(ZQ_IO_OPEN_MODE mode) {
  switch (mode) {
    case ZQ_IO_READ: return "rb";
    case ZQ_IO_WRITE: return "wb";
    case ZQ_IO_READ_WRITE: return "rb+";
    case ZQ_IO_CREATE_READ_WRITE: return "wb+";
    case ZQ_IO_APPEND: return "ab";
    case ZQ_IO_APPEND_READ: return "ab+";
  }
  // The empty string also tells APPLE_OpenFile to skip the path retry.
  return "";  // fopen refuses it, so the open fails
}

FILE* AsStream(void* file) { return static_cast<FILE*>(file); }

}  // namespace

// The cursors and counts are local copies, because iconv advances them as it converts. The result
// is iconv's count of irreversible conversions, not the length of the output.
size_t convert(iconv_t converter, const char* in, size_t in_length, char* out, size_t out_length) {
  memset(out, 0, out_length);
  char* in_cursor = const_cast<char*>(in);
  char* out_cursor = out;
  size_t in_left = in_length;
  size_t out_left = out_length;
  return iconv(converter, &in_cursor, &in_left, &out_cursor, &out_left);
}

extern "C" {

void* APPLE_OpenFile(const char* path, ZQ_IO_OPEN_MODE mode) {
  if (path == nullptr) return nullptr;
  const char* mode_string = ModeString(mode);
  // Any failed open leads to the retry, a missing file included. A plain ASCII path converts to
  // itself and is simply tried again.
  if (FILE* f = fopen(path, mode_string)) return f;
  if (*mode_string == '\0') return nullptr;

  // The path may be GB2312 text for a file system that wants UTF-8. Paths that
  // don't fit the fixed buffers are refused rather than cut.
  const size_t length = strlen(path);
  // The longest path accepted is 255 bytes, which leaves room for the terminating zero.
  if (length >= kPathRoom) return nullptr;
  char source[kPathRoom] = {};
  char converted[kPathRoom] = {};
  memcpy(source, path, length);

  iconv_t converter = iconv_open("utf-8", "gb2312");
  if (converter == reinterpret_cast<iconv_t>(-1)) return nullptr;
  // One byte is kept back so the converted path always ends in a zero.
  const size_t result = convert(converter, source, length, converted, kPathRoom - 1);
  iconv_close(converter);
  // A failed conversion may have left part of a path in the buffer, and that must not be opened.
  if (result == static_cast<size_t>(-1)) return nullptr;
  return fopen(converted, mode_string);
}

size_t APPLE_ReadFile(void* file, uint32_t length, void* buffer) {
  if (file == nullptr || length == 0 || buffer == nullptr) return 0;
  return fread(buffer, 1, length, AsStream(file));
}

size_t APPLE_WriteFile(void* file, uint32_t length, const void* data) {
  if (file == nullptr || length == 0 || data == nullptr) return 0;
  return fwrite(data, 1, length, AsStream(file));
}

int64_t APPLE_Seek(void* file, int64_t offset, ZQ_IO_SEEK_MODE mode) {
  // The unsigned cast turns a negative mode into a large number, so one comparison rejects both
  // ends of the range.
  if (file == nullptr || static_cast<uint32_t>(mode) > ZQ_SEEK_END) return -1;
  // The mode values 0, 1 and 2 equal SEEK_SET, SEEK_CUR and SEEK_END, so they pass straight
  // through.
  if (fseeko(AsStream(file), offset, static_cast<int>(mode)) != 0) return -1;
  return ftello(AsStream(file));
}

// Measures by seeking to the end and then back to the old position, so the stream must be
// seekable. The position moves for a moment, which matters if another thread uses the same stream.
int64_t APPLE_GetFileSize(void* file) {
  if (file == nullptr) return -1;
  FILE* f = AsStream(file);
  const off_t position = ftello(f);
  if (position < 0) return -1;
  if (fseeko(f, 0, SEEK_END) != 0) return -1;
  const off_t size = ftello(f);
  if (fseeko(f, position, SEEK_SET) != 0) return -1;
  return size;
}

int APPLE_CloseFile(void* file) {
  if (file == nullptr) return EOF;
  return fclose(AsStream(file));
}

void* APPLE_CreateThread(ZQ_THREAD_ATTR* /*attr*/, ZQ_THREAD_ROUTINE routine, void* arg) {
  auto* cell = static_cast<pthread_t*>(malloc(sizeof(pthread_t)));
  if (cell == nullptr) return nullptr;
  // A null routine takes the same path as a failed create, so the cell is freed in both cases.
  if (routine == nullptr || pthread_create(cell, nullptr, routine, arg) != 0) {
    free(cell);
    printf("*******************pthread_create fail \n");
    return nullptr;
  }
  return cell;
}

int APPLE_WaitForThreadEnd(void* thread) {
  if (thread == nullptr) return 0;
  if (pthread_join(*static_cast<pthread_t*>(thread), nullptr) != 0) {
    printf("*******************thread join fail \n");
  }
  return 0;
}

// Frees only the cell with the thread id and doesn't stop the thread. Join first, as the id is
// gone afterwards.
int APPLE_DestroyThread(void* thread) {
  if (thread == nullptr) return 1;
  free(thread);
  return 0;
}

void APPLE_EndThread(void) { pthread_exit(nullptr); }

int APPLE_InitializeCriticalSection(pthread_mutex_t* mutex) {
  if (mutex == nullptr) return 0;
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
  // An initialised mutex no longer depends on its attributes, so they are released whether or not
  // the init succeeded.
  pthread_mutexattr_destroy(&attr);
  return rc;
}

int APPLE_EnterCriticalSection(pthread_mutex_t* mutex) {
  return mutex == nullptr ? 0 : pthread_mutex_lock(mutex);
}

int APPLE_LeaveCriticalSection(pthread_mutex_t* mutex) {
  return mutex == nullptr ? 0 : pthread_mutex_unlock(mutex);
}

int APPLE_DeleteCriticalSection(pthread_mutex_t* mutex) {
  return mutex == nullptr ? 0 : pthread_mutex_destroy(mutex);
}

}  // extern "C"
