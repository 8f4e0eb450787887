// The public log facade: one process-wide logger with console, system-log and daily-file sinks
// (none active at first, level 6), and the media stack's debug switches.
#ifndef QV_SDK_SERVICE_SDK_QRTC_LOG_H_
#define QV_SDK_SERVICE_SDK_QRTC_LOG_H_

#include <memory>
#include <string>
#include <vector>

namespace platform {
class Logger;
class ConsoleLogSink;
class SyslogLogSink;
class DailyFileLogSink;
}  // namespace platform

class QRTCLog {
 public:
  static QRTCLog& sharedInstance();

  void setLevel(int level);
  // Each active sink writes the line when `type` is below its level.
  void logWithType(int type, const std::string& tag, const std::string& message);
  void enableConsoleLog();
  void disableConsoleLog();
  void enableFileLog();
  void disableFileLog();
  std::vector<std::string> getAllLogFilePath();

  void setQRTCDebugVideoLog(bool on);
  void setQRTCDebugAudioLog(bool on);
  // Session-client log level 5 (on) or 3 (off); the media-session log always reaches the
  // facade with type 3 and tag "Tag".
  void setQRTCDebugLog(bool on);

  // The framework under the facade (tests add their own sinks).
  platform::Logger& logger() { return *logger_; }

 private:
  QRTCLog();
  std::unique_ptr<platform::Logger> logger_;
  std::shared_ptr<platform::ConsoleLogSink> console_;
  std::shared_ptr<platform::SyslogLogSink> syslog_;
  std::shared_ptr<platform::DailyFileLogSink> file_;
};

// Formats printf-style and writes through the facade.
void QRTCLogf(int type, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#endif  // QV_SDK_SERVICE_SDK_QRTC_LOG_H_
