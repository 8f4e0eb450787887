// The render library's log: one process-wide object that hands each message to a callback,
// to a memory-mapped text file of fixed size, or both, filtered by a level switch.
#ifndef RENDER_SR_SRC_RENDER_LOG_H_
#define RENDER_SR_SRC_RENDER_LOG_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "sr_api.h"
#include "sr_mutex.h"

namespace VIRAV_LOG {

enum _VIRAV_LOG_LEVEL { kLevel0 = 0, kLevel1, kLevel2, kLevel3, kLevelError = 4 };
enum _VIRAV_LOG_MODULE { kModuleRender = 1 };
enum _VIRAV_ERROR_TYPE {
  kErrGeneral = 1,
  kErrMetalTarget = 2,
  kErrInput = 4,
  kErrAlloc = 5,
  kErrMissing = 6
};
enum _VIRAV_FILE_SAVE_MODE { kFileRewrite = 0, kFileNumbered = 1 };

inline constexpr int kMinFileLength = 512000;
inline constexpr int kMaxFileLength = 52428800;
inline constexpr size_t kMaxPrefix = 240;

class LogWrapper {
 public:
  static LogWrapper* GetInstance();
  static void DestroyInstance();

  void SetCallback(SRLogCallBack callback, void* user);
  void SetLevelSwitch(int level_switch);
  bool GetLogFlag(int level);
  int SetFileOutParam(int mode, bool enable, const char* prefix, int length);
  void NotifyLog(int port, int level, int module, int error, const char* text);
  // The text followed by the code in signed decimal ("... nRtn = %0x." then -2147483643).
  void NotifyLog(int port, int level, int module, int error, const char* text, int code);

  // The path of the file being written, empty when none, and where its next line goes.
  std::string CurrentFilePath();
  size_t WritePosition();

 private:
  LogWrapper() = default;
  ~LogWrapper();
  std::string GetFilePath() const;
  bool OpenFile();
  void CloseFile();
  void WriteLine(int port, int level, int error, const std::string& message);

  bool callback_on_ = false;
  SRLogCallBack callback_ = nullptr;
  void* user_ = nullptr;
  bool file_on_ = false;
  CSRMutex callback_mutex_;
  uint32_t level_mask_ = 0;
  CSRMutex log_mutex_;
  char* mapped_ = nullptr;
  size_t length_ = 0;
  size_t position_ = 0;
  int mode_ = kFileRewrite;
  std::string prefix_;
  std::string path_;
  int file_number_ = 0;
};

// The back ends' shorthand: level 4, the render module.
inline void LogError(int port, int error, const char* text) {
  if (LogWrapper* log = LogWrapper::GetInstance())
    log->NotifyLog(port, kLevelError, kModuleRender, error, text);
}
inline void LogError(int port, int error, const char* text, int code) {
  if (LogWrapper* log = LogWrapper::GetInstance()) {
    log->NotifyLog(port, kLevelError, kModuleRender, error, text, code);
  }
}

}  // namespace VIRAV_LOG

#endif  // RENDER_SR_SRC_RENDER_LOG_H_
