#include "playq7_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <new>

namespace PLAYQ7_LOG {

namespace {

std::mutex g_instance_mutex;
std::atomic<LogWrapper*> g_instance{nullptr};
alignas(LogWrapper) unsigned char g_storage[sizeof(LogWrapper)];

thread_local std::string t_message;
thread_local int t_depth = 0;

}  // namespace

LogWrapper* LogWrapper::GetInstance() {
  LogWrapper* w = g_instance.load(std::memory_order_acquire);
  if (w != nullptr) return w;
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  w = g_instance.load(std::memory_order_relaxed);
  if (w == nullptr) {
    w = new (g_storage) LogWrapper();
    g_instance.store(w, std::memory_order_release);
  }
  return w;
}

void LogWrapper::DestroyInstance() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  LogWrapper* w = g_instance.exchange(nullptr, std::memory_order_acq_rel);
  if (w != nullptr) w->~LogWrapper();
}

LogWrapper::LogWrapper() {
  ZQ_InitializeMutex(&callback_mutex_);
  ZQ_InitializeMutex(&file_mutex_);
}

LogWrapper::~LogWrapper() {
  Unmap();
  ZQ_DeleteMutex(&callback_mutex_);
  ZQ_DeleteMutex(&file_mutex_);
}

LogWrapper::Message::Message() : text_(t_depth++ == 0 ? &t_message : &own_) { text_->clear(); }

LogWrapper::Message::~Message() { --t_depth; }

void LogWrapper::SetCallback(PLAYQ7_LOG_CALLBACK callback, void* user) {
  LogLock lock(&callback_mutex_);
  callback_ = callback;
  user_ = user;
  callback_on_.store(callback != nullptr, std::memory_order_relaxed);
}

int LogWrapper::SetLevelSwitch(_PLAYQ7_LOG_LEVEL level) {
  uint32_t mask;
  switch (level) {
    case 4:
      mask = 0x10;
      break;
    case 3:
      mask = 0x18;
      break;
    case 2:
      mask = 0x1C;
      break;
    case 1:
      mask = 0x1E;
      break;
    default:
      mask = 0x1F;
      break;
  }
  mask_.store(mask, std::memory_order_relaxed);
  return 0;
}

void LogWrapper::AppendDouble(std::string& s, double v) {
  char digits[64];
  const auto r = std::to_chars(digits, digits + sizeof(digits), v, std::chars_format::fixed, 6);
  if (r.ec == std::errc()) {
    s.append(digits, r.ptr);
  } else {
    // Beyond 64 characters in fixed notation: huge values only.
    const int n = snprintf(digits, sizeof(digits), "%e", v);
    s.append(digits, n > 0 ? static_cast<size_t>(n) : 0);
  }
}

void LogWrapper::AppendPointer(std::string& s, const void* p) {
  char text[32];
  const int n = snprintf(text, sizeof(text), "%p", p);
  s.append(text, n > 0 ? static_cast<size_t>(n) : 0);
}

const char* LogWrapper::GetFilePath() {
  memset(path_, 0, sizeof(path_));
  char stamp[32] = {};
  const time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof(stamp), "%Y%m%d%H%M", &local);
  if (mode_ == 0) {
    snprintf(path_, sizeof(path_), "%s%c%s%s", prefix_, '_', stamp, ".txt");
  } else {
    snprintf(path_, sizeof(path_), "%s%c%d%c%s%s", prefix_, '_', static_cast<int>(counter_), '_',
             stamp, ".txt");
  }
  return path_;
}

namespace {

// Blanks a new file through write calls: filling a fresh shared mapping
// instead takes a write fault on every page.
bool BlankFile(int fd, uint32_t size) {
  static const std::array<char, 1 << 16> blanks = [] {
    std::array<char, 1 << 16> b;
    b.fill(' ');
    return b;
  }();
  for (uint32_t at = 0; at < size;) {
    const size_t n = std::min<size_t>(sizeof(blanks), size - at);
    const ssize_t w = pwrite(fd, blanks.data(), n, at);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return false;
    }
    at += static_cast<uint32_t>(w);
  }
  return true;
}

}  // namespace

void LogWrapper::Unmap() {
  if (map_ != nullptr) munmap(map_, size_);
  map_ = nullptr;
}

// Creates the file named by GetFilePath at the current size, maps it and
// blanks it. A file that cannot be created is neither sized nor mapped.
bool LogWrapper::MapNewFile() {
  const int fd = open(GetFilePath(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  void* m = MAP_FAILED;
  if (BlankFile(fd, size_)) m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (m == MAP_FAILED) return false;
  map_ = static_cast<uint8_t*>(m);
  offset_ = 0;
  return true;
}

int LogWrapper::SetFileOutParam(_PLAYQ7_FILE_SAVE_MODE mode, bool on, const char* prefix,
                                uint32_t size) {
  if (prefix == nullptr || size < kMinFileSize || size > kMaxFileSize) return (int)0x80000003;
  // Under the file mutex, so that no line is being written into a mapping
  // that goes away.
  LogLock lock(&file_mutex_);
  file_on_.store(on, std::memory_order_relaxed);
  mode_ = mode;
  if (on && map_ != nullptr) return 0;
  if (!on) {
    Unmap();
    size_ = 0;
    return 0;
  }
  if (strlen(prefix) > kMaxPrefix) return (int)0x80000003;
  memcpy(prefix_, prefix, strlen(prefix) + 1);
  size_ = size;
  offset_ = 0;
  printf("%s", GetFilePath());
  fflush(stdout);
  if (!MapNewFile()) return (int)0x80000002;
  return 0;
}

bool LogWrapper::MakeRoom(uint32_t need) {
  if (map_ == nullptr) return false;
  const uint64_t end = static_cast<uint64_t>(offset_) + (need > kLineReserve ? need : kLineReserve);
  if (end <= size_) return true;
  if (mode_ == 1) {
    Unmap();
    ++counter_;
    if (!MapNewFile()) return false;  // the file output ends here for lack of a mapping
  } else {
    memset(map_, ' ', size_);
    offset_ = 0;
  }
  return true;
}

size_t LogWrapper::FormatPrefix(int port, int level, int error, char* out, size_t room) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  if (tv.tv_sec != tm_second_) {
    const time_t t = tv.tv_sec;
    if (localtime_r(&t, &tm_) == nullptr) tm_ = {};
    tm_second_ = tv.tv_sec;
    const int n =
        snprintf(second_text_, sizeof(second_text_), "[%d-%d-%d %d:%d:%d.", tm_.tm_year + 1900,
                 tm_.tm_mon + 1, tm_.tm_mday, tm_.tm_hour, tm_.tm_min, tm_.tm_sec);
    second_length_ = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof(second_text_) - 1);
  }
  // The rest is put together here, not by a format, since a line is written
  // at every step of a busy player.
  if (room == 0) return 0;
  char* const end = out + room - 1;
  char* at = out;
  auto text = [&](const char* s, size_t n) {
    n = std::min(n, static_cast<size_t>(end - at));
    memcpy(at, s, n);
    at += n;
  };
  auto number = [&](long v) {
    char digits[24];
    const std::to_chars_result r = std::to_chars(digits, digits + sizeof(digits), v);
    text(digits, static_cast<size_t>(r.ptr - digits));
  };
  text(second_text_, second_length_);
  number(static_cast<long>(tv.tv_usec / 1000));
  text("][Port:", 7);
  number(port);
  text("][Level:", 8);
  number(level);
  text("][Error:", 8);
  number(error);
  text("],", 2);
  *at = 0;
  return static_cast<size_t>(at - out);
}

void LogWrapper::WriteLine(int port, int level, int module, int error, const std::string& message) {
  LogLock lock(&file_mutex_);
  if ((mask_.load(std::memory_order_relaxed) >> (static_cast<uint32_t>(level) % 32) & 1) == 0) {
    return;
  }
  if (callback_on_.load(std::memory_order_relaxed)) {
    LogLock callback_lock(&callback_mutex_);
    if (callback_ != nullptr) callback_(port, level, module, message.c_str(), error);
  }
  if (!file_on_.load(std::memory_order_relaxed) || map_ == nullptr) return;
  char prefix[136];
  const size_t prefix_length = FormatPrefix(port, level, error, prefix, sizeof(prefix));
  // The line, its line feed and a zero byte; the zero is overwritten by the
  // next line. A line that does not fit what is left starts the next file
  // (or the file again) first; one longer than a whole file is cut.
  const uint64_t whole = prefix_length + message.size() + 2;
  if (!MakeRoom(whole > size_ ? size_ : static_cast<uint32_t>(whole))) return;
  const size_t message_length =
      whole > size_ - offset_ ? size_ - offset_ - prefix_length - 2 : message.size();
  uint8_t* at = map_ + offset_;
  memcpy(at, prefix, prefix_length);
  memcpy(at + prefix_length, message.data(), message_length);
  at[prefix_length + message_length] = '\n';
  at[prefix_length + message_length + 1] = 0;
  offset_ += static_cast<uint32_t>(prefix_length + message_length + 1);
}

}  // namespace PLAYQ7_LOG
