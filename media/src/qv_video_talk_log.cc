/*
 * Hands formatted log lines to a callback block held by one process-wide object. That object is
 * created as the program image loads; lines written while it is missing, switched off or without a
 * block are dropped. g_mutex guards the shared pointer, block_mutex_ the block.
 */
#include "media/qv_video_talk_log.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include <utility>

#include "platform/once.h"

namespace {

std::mutex g_mutex;
// Never destroyed: the transport's log thread still hands lines over while the process ends.
std::shared_ptr<QVVideoTalkLog>& Shared() {
  static auto* shared = new std::shared_ptr<QVVideoTalkLog>();
  return *shared;
}
// The instance is made once per process: after destoryInstance() logging stays off.
platform::OnceFlag g_once;

// Creates the shared instance at image load, as the class's load hook does.
struct LoadAtStart {
  // g_mutex and g_once are ready by now, as objects of one source file are constructed in order of
  // definition.
  LoadAtStart() { QVVideoTalkLog::load(); }
} g_load_at_start;

}  // namespace

void QVVideoTalkLog::load() { initTolmiLog(); }

void QVVideoTalkLog::initTolmiLog() { sharedInstance(); }

void QVVideoTalkLog::releaseTolmiLog() { destoryInstance(); }

// Null after destoryInstance(), so callers have to test the result.
std::shared_ptr<QVVideoTalkLog> QVVideoTalkLog::sharedInstance() {
  std::lock_guard<std::mutex> g(g_mutex);
  g_once.Call([] { Shared() = std::make_shared<QVVideoTalkLog>(); });
  return Shared();
}

void QVVideoTalkLog::destoryInstance() {
  // Declared before the lock, so it is released after the unlock and the object's destructor does
  // not run under g_mutex.
  std::shared_ptr<QVVideoTalkLog> gone;
  std::lock_guard<std::mutex> g(g_mutex);
  g_once.Call([] {});  // a destroy before the first use still forbids a later one
  gone.swap(Shared());
}

QVVideoTalkLog::LogBlock QVVideoTalkLog::logCallbackBlock() const {
  std::lock_guard<std::mutex> g(block_mutex_);
  return block_;
}

void QVVideoTalkLog::setLogCallbackBlock(LogBlock block) {
  std::lock_guard<std::mutex> g(block_mutex_);
  block_ = std::move(block);
}

void QVVideoTalkLog::tolmiWriteLog(long, const char* format, ...) {
  if (format == nullptr) return;
  std::shared_ptr<QVVideoTalkLog> log;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    log = Shared();
  }
  if (!log || !log->is_show_log_) return;
  // Works on a copy, called with neither mutex held, so the block may replace itself.
  LogBlock block = log->logCallbackBlock();
  if (!block) return;
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  // n is the full length without the terminator: 511 fits, while 512 is formatted again into 513
  // bytes and cut back. A va_list can be walked only once, hence the copy.
  const int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string message;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    message.assign(small, static_cast<size_t>(n));
  } else if (n > 0) {
    message.resize(static_cast<size_t>(n) + 1);
    vsnprintf(message.data(), message.size(), format, again);
    message.resize(static_cast<size_t>(n));
  }
  va_end(again);
  char prefix[40];
  snprintf(prefix, sizeof prefix, "T:[0x%lx],", static_cast<unsigned long>(pthread_self()));
  block(prefix + message + " \r\n");
}

std::string QVVideoTalkLog::getNowDateString() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm local;
  localtime_r(&tv.tv_sec, &local);
  char buf[40];
  const size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  // Cut off, not rounded: 987654 us gives .987.
  snprintf(buf + n, sizeof buf - n, ".%03ld", static_cast<long>(tv.tv_usec / 1000));
  return buf;
}

bool QVAudioDebugOn() {
  auto log = QVVideoTalkLog::sharedInstance();
  return log && log->openAudioLog();
}
