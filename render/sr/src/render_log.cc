/*
 * Filters log messages by level and passes them to a callback, a memory-mapped file or both. A
 * message enters through NotifyLog, which checks the level mask, calls the callback and then lets
 * WriteLine copy the line into the mapping; a full file is rewritten from the start or followed by
 * a numbered one. The log mutex covers the mask and the file state, and NotifyLog takes the
 * callback mutex inside it. The mask starts at 0, so no message gets through before SetLevelSwitch
 * is called.
 */
#include "render_log.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <new>

namespace VIRAV_LOG {
namespace {

std::mutex g_instance_mutex;
LogWrapper* g_instance = nullptr;

// The old rule kept this much room before each line; lines longer than it are handled too.
constexpr size_t kLineMargin = 256;

}  // namespace

LogWrapper* LogWrapper::GetInstance() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  if (g_instance == nullptr) g_instance = new (std::nothrow) LogWrapper();
  return g_instance;
}

void LogWrapper::DestroyInstance() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  delete g_instance;
  g_instance = nullptr;
}

LogWrapper::~LogWrapper() { CloseFile(); }

void LogWrapper::SetCallback(SRLogCallBack callback, void* user) {
  CSRLock lock(&callback_mutex_);
  callback_ = callback;
  user_ = user;
  callback_on_ = callback != nullptr;
}

void LogWrapper::SetLevelSwitch(int level_switch) {
  CSRLock lock(&log_mutex_);
  switch (level_switch) {
    case 4:
      level_mask_ = 1u << 4;
      break;
    case 3:
      level_mask_ = (1u << 3) | (1u << 4);
      break;
    case 2:
      level_mask_ = (1u << 2) | (1u << 3) | (1u << 4);
      break;
    case 1:
      // Bits 1 to 4; the default adds bit 0, so an unknown switch value lets all five levels
      // through.
      level_mask_ = 0x1e;
      break;
    default:
      level_mask_ = 0x1f;
      break;
  }
}

bool LogWrapper::GetLogFlag(int level) {
  CSRLock lock(&log_mutex_);
  if (level < 0 || level > 31) return false;
  return (callback_on_ || file_on_) && (level_mask_ & (1u << level)) != 0;
}

std::string LogWrapper::GetFilePath() const {
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &local);
  char path[512];
  // Only the other mode puts the file number in the name, which keeps files opened within the same
  // minute apart.
  if (mode_ == kFileRewrite) {
    snprintf(path, sizeof path, "%s%c%s%s", prefix_.c_str(), '_', stamp, ".txt");
  } else {
    snprintf(path, sizeof path, "%s%c%d%c%s%s", prefix_.c_str(), '_', file_number_, '_', stamp,
             ".txt");
  }
  return path;
}

bool LogWrapper::OpenFile() {
  path_ = GetFilePath();
  const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  void* map = MAP_FAILED;
  // The file needs its full length before it is written through the mapping: touching pages past
  // its end raises SIGBUS.
  if (ftruncate(fd, static_cast<off_t>(length_)) == 0) {
    map = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (map == MAP_FAILED) return false;
  mapped_ = static_cast<char*>(map);
  memset(mapped_, ' ', length_);
  position_ = 0;
  return true;
}

void LogWrapper::CloseFile() {
  if (mapped_ != nullptr) munmap(mapped_, length_);
  mapped_ = nullptr;
  position_ = 0;
}

int LogWrapper::SetFileOutParam(int mode, bool enable, const char* prefix, int length) {
  CSRLock lock(&log_mutex_);
  if (prefix == nullptr || length < kMinFileLength || length > kMaxFileLength) {
    return SR_ERR_PARAM_RANGE;
  }
  file_on_ = enable;
  mode_ = mode;
  // Prefix and length are taken only while nothing is mapped: CloseFile unmaps with length_, which
  // must still be the mapped size.
  if (enable && mapped_ == nullptr) {
    if (strlen(prefix) > kMaxPrefix) return SR_ERR_PARAM_RANGE;
    prefix_ = prefix;
    length_ = static_cast<size_t>(length);
    if (!OpenFile()) return SR_ERR_SUPPORT;
  } else if (!enable) {
    CloseFile();
  }
  return 0;
}

std::string LogWrapper::CurrentFilePath() {
  CSRLock lock(&log_mutex_);
  return mapped_ != nullptr ? path_ : std::string();
}

size_t LogWrapper::WritePosition() {
  CSRLock lock(&log_mutex_);
  return position_;
}

void LogWrapper::NotifyLog(int port, int level, int module, int error, const char* text) {
  CSRLock lock(&log_mutex_);
  if (level < 0 || level > 31 || (level_mask_ & (1u << level)) == 0) return;
  const std::string message = text != nullptr ? text : "";
  {
    // The callback runs with both mutexes held, so other threads that log wait until it returns.
    CSRLock callback_lock(&callback_mutex_);
    if (callback_on_) callback_(port, level, module, message.c_str(), error);
  }
  if (file_on_ && mapped_ != nullptr) WriteLine(port, level, error, message);
}

void LogWrapper::NotifyLog(int port, int level, int module, int error, const char* text, int code) {
  CSRLock lock(&log_mutex_);
  if (level < 0 || level > 31 || (level_mask_ & (1u << level)) == 0) return;
  // This call takes the log mutex a second time on the same thread, which relies on CSRMutex being
  // recursive.
  NotifyLog(port, level, module, error,
            (std::string(text != nullptr ? text : "") + std::to_string(code)).c_str());
}

void LogWrapper::WriteLine(int port, int level, int error, const std::string& message) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  localtime_r(&tv.tv_sec, &local);
  char head[160];
  int head_len =
      snprintf(head, sizeof head, "[%d-%d-%d %d:%d:%d.%ld][Port:%d][Level:%d][Error:%d],",
               local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
               local.tm_sec, static_cast<long>(tv.tv_usec / 1000), port, level, error);
  if (head_len < 0) return;
  // snprintf returns the length it wanted, so a cut head counts as the 159 characters it stored.
  size_t head_size = static_cast<size_t>(head_len) < sizeof head ? head_len : sizeof head - 1;
  // A line is head, message, newline and a terminating zero that the next line overwrites.
  // It never runs past the mapping: one longer than the whole file is cut to fit.
  size_t text_size = message.size();
  // With a file of 512000 bytes and a head of 60, the text is cut to 511938 bytes. The minimum
  // file length keeps the subtraction from wrapping.
  if (head_size + text_size + 2 > length_) text_size = length_ - head_size - 2;
  const size_t need = head_size + text_size + 2;
  // After the cut `need` is at most length_, so the line fits once position_ is back at 0.
  if (length_ - position_ < kLineMargin || length_ - position_ < need) {
    if (mode_ == kFileNumbered) {
      CloseFile();
      ++file_number_;
      // Without a new file this line is dropped, and NotifyLog skips the file while mapped_ is
      // null.
      if (!OpenFile()) {
        mapped_ = nullptr;
        return;
      }
    } else {
      memset(mapped_, ' ', length_);
      position_ = 0;
    }
  }
  memcpy(mapped_ + position_, head, head_size);
  position_ += head_size;
  memcpy(mapped_ + position_, message.data(), text_size);
  position_ += text_size;
  mapped_[position_] = '\n';
  mapped_[position_ + 1] = '\0';
  position_ += 1;
}

}  // namespace VIRAV_LOG
