// Small shared utilities of the session client: clock ticks, 64-bit byte
// order, a chunked file writer, gzip inflation, the scope timer of the API
// calls, lock guards and the thread join.
#ifndef LIBMOX_SRC_MOX_UTILITY_H_
#define LIBMOX_SRC_MOX_UTILITY_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <string>

class CMoxUtility {
 public:
  // A 32-bit millisecond tick of the monotonic clock: bits 31..16 hold the
  // low 16 bits of the seconds, bits 15..0 the milliseconds (0..999).
  static uint32_t GetCurTick();
  // Milliseconds from `start` to `end` (two GetCurTick values less than 65536
  // seconds apart, across the wrap of the seconds field too).
  static uint32_t GetStamp(uint32_t start, uint32_t end);
  // Microseconds of the monotonic clock.
  static uint64_t GetClockTick();
  // Milliseconds of the monotonic clock, rounded; 0 when it cannot be read.
  static uint64_t GetTimeTick64();
  static uint64_t hton64(uint64_t value);
  static uint64_t ntoh64(uint64_t value);
  // With `length_prefix`, first the 4-byte length in host order; then the
  // bytes in chunks of at most 1024, stopping at the first failed write.
  static void WirteFile(std::ostream& out, const char* data, uint32_t length, bool length_prefix);
  static void Sleepcp(uint32_t ms);
  // One gzip inflate (window bits 31, Z_FINISH) into `dest`; `dest_size` is
  // its room on entry and the inflated size on return. Returns zlib's result:
  // 1 (Z_STREAM_END) for success.
  static int Decompress(const uint8_t* source, size_t length, uint8_t* dest, size_t* dest_size);
  // Inflates into 20 x length + 3000 bytes, then once more into twice that;
  // on success `text` becomes the inflated text up to its first NUL.
  static bool TryDecompress(const uint8_t* source, size_t length, std::string& text);
};

// Logs how long the enclosing API call took when it goes out of scope.
class CMoxStmTime {
 public:
  CMoxStmTime(const char* function, const char* file);
  ~CMoxStmTime();
  CMoxStmTime(const CMoxStmTime&) = delete;
  CMoxStmTime& operator=(const CMoxStmTime&) = delete;

 private:
  const char* function_;
  const char* file_;
  uint32_t start_;
};

// Lock guards that hold a pointer: a null pointer guards nothing.
class CMoxGuard {
 public:
  explicit CMoxGuard(std::mutex* mutex) : mutex_(mutex) {
    if (mutex_ != nullptr) mutex_->lock();
  }
  ~CMoxGuard() {
    if (mutex_ != nullptr) mutex_->unlock();
  }
  CMoxGuard(const CMoxGuard&) = delete;
  CMoxGuard& operator=(const CMoxGuard&) = delete;

 private:
  std::mutex* mutex_;
};

class CMoxReadGuard {
 public:
  explicit CMoxReadGuard(std::shared_mutex* lock) : lock_(lock) {
    if (lock_ != nullptr) lock_->lock_shared();
  }
  ~CMoxReadGuard() {
    if (lock_ != nullptr) lock_->unlock_shared();
  }
  CMoxReadGuard(const CMoxReadGuard&) = delete;
  CMoxReadGuard& operator=(const CMoxReadGuard&) = delete;

 private:
  std::shared_mutex* lock_;
};

class CMoxWriteGuard {
 public:
  explicit CMoxWriteGuard(std::shared_mutex* lock) : lock_(lock) {
    if (lock_ != nullptr) lock_->lock();
  }
  ~CMoxWriteGuard() {
    if (lock_ != nullptr) lock_->unlock();
  }
  CMoxWriteGuard(const CMoxWriteGuard&) = delete;
  CMoxWriteGuard& operator=(const CMoxWriteGuard&) = delete;

 private:
  std::shared_mutex* lock_;
};

// Joins the thread, ignoring its result.
void MoxThread_join(pthread_t thread);

#endif  // LIBMOX_SRC_MOX_UTILITY_H_
