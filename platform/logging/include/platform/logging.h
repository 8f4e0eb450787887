// Stands in for the logging framework behind the SDK's log facade: a logger with a system-log
// sink, a console sink and a daily-file sink, each with a numeric level, and the list of the
// file sink's files.
#ifndef PLATFORM_LOGGING_INCLUDE_PLATFORM_LOGGING_H_
#define PLATFORM_LOGGING_INCLUDE_PLATFORM_LOGGING_H_

#include <stdio.h>
#include <time.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

struct LogLine {
  int type = 0;
  std::string tag;
  std::string message;
  struct timespec when {};
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // A line reaches the sink only when its type is below the level.
  void set_level(int level) { level_ = level; }
  int level() const { return level_; }
  virtual void Write(const LogLine& line) = 0;
  // "2026-12-17 03:25:54.123 [3] tag: message"
  static std::string Format(const LogLine& line);

 private:
  int level_ = 0;
};

class ConsoleLogSink : public LogSink {
 public:
  void Write(const LogLine& line) override;
};

class SyslogLogSink : public LogSink {
 public:
  void Write(const LogLine& line) override;
};

// One file a day, "<prefix>-YYYY-MM-DD.log" in the folder (made 0700 on the first line).
class DailyFileLogSink : public LogSink {
 public:
  DailyFileLogSink(std::string folder, std::string prefix);
  ~DailyFileLogSink() override;
  void Write(const LogLine& line) override;
  // The sink's files in the folder, oldest first.
  std::vector<std::string> LogFilePaths() const;
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::string prefix_;
  std::string day_;
  FILE* file_ = nullptr;
};

// Hands each line to every added sink, one line at a time.
class Logger {
 public:
  void AddSink(std::shared_ptr<LogSink> sink);
  void RemoveSink(const std::shared_ptr<LogSink>& sink);
  void Log(int type, const std::string& tag, const std::string& message);
  size_t sink_count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<LogSink>> sinks_;
};

}  // namespace platform

#endif  // PLATFORM_LOGGING_INCLUDE_PLATFORM_LOGGING_H_
