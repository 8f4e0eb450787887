/*
 * Sends log lines from the SDK and the video library through one process-wide logger. The
 * constructor creates the sinks, and the enable and disable methods attach or detach the console
 * and file ones. Levels are set on the sinks, while QRTCLogf formats a line and passes it to
 * logWithType.
 */
#include "sdk/qrtc_log.h"

#include <stdarg.h>
#include <stdio.h>

#include "bridge/qv_conference_client.h"
#include "bridge/qv_video_talk.h"
#include "platform/app_home.h"
#include "platform/logging.h"

QRTCLog& QRTCLog::sharedInstance() {
  // Never destroyed: lines may still come from other threads while the process ends.
  static QRTCLog* log = new QRTCLog();
  return *log;
}

QRTCLog::QRTCLog()
    : logger_(std::make_unique<platform::Logger>()),
      console_(std::make_shared<platform::ConsoleLogSink>()),
      syslog_(std::make_shared<platform::SyslogLogSink>()),
      file_(std::make_shared<platform::DailyFileLogSink>(platform::AppHome() + "/Logs", "qrtc")) {
  setLevel(6);
}

// A detached sink takes the level too, so it already has it when it is enabled later.
void QRTCLog::setLevel(int level) {
  console_->set_level(level);
  syslog_->set_level(level);
  file_->set_level(level);
}

void QRTCLog::logWithType(int type, const std::string& tag, const std::string& message) {
  logger_->Log(type, tag, message);
}

void QRTCLog::enableConsoleLog() { logger_->AddSink(console_); }
void QRTCLog::disableConsoleLog() { logger_->RemoveSink(console_); }
void QRTCLog::enableFileLog() { logger_->AddSink(file_); }
void QRTCLog::disableFileLog() { logger_->RemoveSink(file_); }
std::vector<std::string> QRTCLog::getAllLogFilePath() { return file_->LogFilePaths(); }

void QRTCLog::setQRTCDebugVideoLog(bool on) { QVVideoTalkGlobal::setDebugVideoStreamSave(on); }
void QRTCLog::setQRTCDebugAudioLog(bool on) { QVVideoTalkGlobal::setDebugAudioStreamSave(on); }

void QRTCLog::setQRTCDebugLog(bool on) {
  QVConferenceClient::setMOXLogLevel(on ? 5 : 3);
  // The callback captures nothing and looks up the instance for each line, so it holds no pointer
  // that could expire.
  QVVideoTalkGlobal::setDebugLogEnable(
      true, [](const std::string& line) { QRTCLog::sharedInstance().logWithType(3, "Tag", line); });
}

void QRTCLogf(int type, const char* tag, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list copy;
  // The measuring pass uses up its argument list, so it runs on a copy and the original is left
  // for the writing pass.
  va_copy(copy, ap);
  const int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    // One extra byte holds the closing zero, which is cut off again: "id=%d" with 42 measures 5,
    // writes into 6 and keeps 5. An empty result or a format error logs an empty text.
    text.resize(static_cast<size_t>(n) + 1);
    vsnprintf(text.data(), text.size(), format, ap);
    text.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  QRTCLog::sharedInstance().logWithType(type, tag, text);
}
