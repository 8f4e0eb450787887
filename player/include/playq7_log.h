// The player log: one process-wide writer through which every part of the
// player writes its diagnostic lines, to the host's callback, to a
// memory-mapped text file (one file written round and round, or a new
// numbered file whenever one is full), to both or to neither, filtered by a
// level mask. A file line is the prefix
// "[Y-M-D h:m:s.ms][Port:p][Level:l][Error:e]," (nothing zero-padded) and
// the message; the message is its parts joined: texts as they stand,
// integers in decimal, floats with six decimals, bools as 0 or 1, other
// pointers as addresses.
#ifndef QV_PLAYER_PLAYQ7_LOG_H_
#define QV_PLAYER_PLAYQ7_LOG_H_

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <charconv>
#include <string>
#include <string_view>
#include <type_traits>

#include "zq_osal.h"

namespace PLAYQ7_LOG {

// Levels 0 to 4: 1 trace steps, 2 API calls and life-cycle events, 4 failures.
typedef int _PLAYQ7_LOG_LEVEL;
// Modules 0 to 6: 0 sources and source buffer, 1 splitter and stream
// parsing, 2 decoding and the read-data thread, 3 video display, 4
// private-data display, 5 the port API, 6 audio output.
typedef int _PLAYQ7_LOG_MODULE;
// Error kinds 0 to 5: 0 information, 1 open/create/parse/read failures, 2
// suspicious time stamps and a full source buffer, 3 audio decoding, 4 a full
// audio list, 5 display failures.
typedef int _PLAYQ7_ERROR_TYPE;
// 0 one file written round and round, 1 a new numbered file when one is full.
typedef int _PLAYQ7_FILE_SAVE_MODE;

typedef void (*PLAYQ7_LOG_CALLBACK)(int port, int level, int module, const char* text, int error);

// Scoped hold of a recursive mutex; a null mutex is not held.
class LogLock {
 public:
  explicit LogLock(ZQ_MUTEX* mutex) : mutex_(mutex) {
    if (mutex_ != nullptr) ZQ_EnterMutex(mutex_);
  }
  ~LogLock() {
    if (mutex_ != nullptr) ZQ_LeaveMutex(mutex_);
    mutex_ = nullptr;
  }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;

 private:
  ZQ_MUTEX* mutex_;
};

class LogWrapper {
 public:
  static constexpr uint32_t kMinFileSize = 512000;
  static constexpr uint32_t kMaxFileSize = 52428800;
  static constexpr size_t kMaxPrefix = 240;
  // Room a line needs in the file beyond its own bytes before the file is
  // changed or written round.
  static constexpr uint32_t kLineReserve = 256;

  // The instance, made on first use. Its storage is static, so making it
  // cannot fail and writers need not test for null.
  static LogWrapper* GetInstance();
  // Unmaps the file and forgets the instance; the next GetInstance makes a
  // fresh one with every switch off.
  static void DestroyInstance();

  // A null callback switches the callback output off. The user pointer is
  // kept but not passed to the callback.
  void SetCallback(PLAYQ7_LOG_CALLBACK callback, void* user);
  // Writes the given level and all above: 4 -> 0x10, 3 -> 0x18, 2 -> 0x1C,
  // 1 -> 0x1E, anything else -> 0x1F. Returns 0.
  int SetLevelSwitch(_PLAYQ7_LOG_LEVEL level);
  uint32_t GetLevelMask() const { return mask_.load(std::memory_order_relaxed); }
  // True when a callback or the file output is on and the level is written.
  bool GetLogFlag(_PLAYQ7_LOG_LEVEL level) const {
    const bool out =
        callback_on_.load(std::memory_order_relaxed) || file_on_.load(std::memory_order_relaxed);
    return out &&
           (mask_.load(std::memory_order_relaxed) >> (static_cast<uint32_t>(level) % 32) & 1);
  }
  // Switches the file output on (mapping a blank file of `size` bytes named
  // from `prefix`) or off. 0, 0x80000003 for a null prefix, a size outside
  // 512000..52428800 or (switching on) a prefix over 240 characters,
  // 0x80000002 when the file cannot be created or mapped.
  int SetFileOutParam(_PLAYQ7_FILE_SAVE_MODE mode, bool on, const char* prefix, uint32_t size);
  // The name of the log file to create now: prefix "_" [counter "_"]
  // YYYYMMDDhhmm ".txt".
  const char* GetFilePath();

  template <typename... Parts>
  void NotifyLog(int port, _PLAYQ7_LOG_LEVEL level, _PLAYQ7_LOG_MODULE module,
                 _PLAYQ7_ERROR_TYPE error, const Parts&... parts) {
    if (!GetLogFlag(level)) return;
    Message message;
    (Append(message.text(), parts), ...);
    WriteLine(port, level, module, error, message.text());
  }

 private:
  LogWrapper();
  ~LogWrapper();
  LogWrapper(const LogWrapper&) = delete;
  LogWrapper& operator=(const LogWrapper&) = delete;

  // The composing buffer: one per thread, reused, except for a line written
  // from inside a log callback, which gets its own.
  class Message {
   public:
    Message();
    ~Message();
    std::string& text() { return *text_; }

   private:
    std::string* text_;
    std::string own_;
  };

  static void Append(std::string& s, const char* text) { s.append(text ? text : "(null)"); }
  static void Append(std::string& s, char* text) { Append(s, static_cast<const char*>(text)); }
  static void Append(std::string& s, const std::string& text) { s.append(text); }
  static void Append(std::string& s, std::string_view text) { s.append(text); }
  static void Append(std::string& s, bool v) { s.push_back(v ? '1' : '0'); }
  static void Append(std::string& s, char c) { s.push_back(c); }
  static void AppendDouble(std::string& s, double v);
  static void AppendPointer(std::string& s, const void* p);
  template <size_t N>
  static void Append(std::string& s, const char (&text)[N]) {
    Append(s, static_cast<const char*>(text));
  }
  template <typename T>
  static void Append(std::string& s, const T& v) {
    if constexpr (std::is_enum_v<T>) {
      Append(s, static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (std::is_integral_v<T>) {
      char digits[24];
      const auto r = std::to_chars(digits, digits + sizeof(digits), v);
      s.append(digits, r.ptr);
    } else if constexpr (std::is_floating_point_v<T>) {
      AppendDouble(s, static_cast<double>(v));
    } else if constexpr (std::is_pointer_v<T>) {
      AppendPointer(s, static_cast<const void*>(v));
    } else {
      static_assert(std::is_pointer_v<T>, "a log part is a text, a number, a bool or a pointer");
    }
  }

  void WriteLine(int port, int level, int module, int error, const std::string& message);
  // Under the file mutex: room for `need` bytes at the write offset, by a
  // new file (mode 1) or a blanked one (mode 0); false when there is no file.
  bool MakeRoom(uint32_t need);
  bool MapNewFile();
  void Unmap();
  size_t FormatPrefix(int port, int level, int error, char* out, size_t room);

  std::atomic<bool> callback_on_{false};
  PLAYQ7_LOG_CALLBACK callback_ = nullptr;
  void* user_ = nullptr;
  std::atomic<bool> file_on_{false};
  ZQ_MUTEX callback_mutex_;
  std::atomic<uint32_t> mask_{0};
  ZQ_MUTEX file_mutex_;
  uint8_t* map_ = nullptr;
  uint32_t offset_ = 0;
  uint32_t size_ = 0;
  _PLAYQ7_FILE_SAVE_MODE mode_ = 0;
  char prefix_[kMaxPrefix + 1] = {};
  uint32_t counter_ = 0;
  char path_[384] = {};
  // Local time of the last second a line was written in, and the prefix's
  // text up to its milliseconds ("[Y-M-D h:m:s.").
  time_t tm_second_ = -1;
  struct tm tm_ = {};
  char second_text_[64] = {};
  size_t second_length_ = 0;
};

// One line through the instance.
template <typename... Parts>
inline void Notify(int port, _PLAYQ7_LOG_LEVEL level, _PLAYQ7_LOG_MODULE module,
                   _PLAYQ7_ERROR_TYPE error, const Parts&... parts) {
  LogWrapper::GetInstance()->NotifyLog(port, level, module, error, parts...);
}

}  // namespace PLAYQ7_LOG

#endif  // QV_PLAYER_PLAYQ7_LOG_H_
