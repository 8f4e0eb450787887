/*
 * Stamps each message with the wall clock and hands it to the sinks whose level is above its type.
 * Logger holds its mutex while the sinks write; the daily file sink has no lock of its own and
 * relies on that when it changes files. Console and file share one text format, while the system
 * log gets just the tag and message.
 */
#include "platform/logging.h"

#include <dirent.h>
#include <syslog.h>

#include <algorithm>

#include "platform/app_home.h"

namespace platform {

namespace {

std::string Day(const struct timespec& ts) {
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

std::string LogSink::Format(const LogLine& line) {
  struct tm tm;
  localtime_r(&line.when.tv_sec, &tm);
  char stamp[40];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  char ms[16];
  // Nanoseconds are cut, not rounded: 123999999 gives ".123".
  snprintf(ms, sizeof ms, ".%03d", static_cast<int>(line.when.tv_nsec / 1000000 % 1000));
  return std::string(stamp) + ms + " [" + std::to_string(line.type) + "] " + line.tag + ": " +
         line.message;
}

void ConsoleLogSink::Write(const LogLine& line) {
  const std::string text = Format(line) + "\n";
  fwrite(text.data(), 1, text.size(), stderr);
}

void SyslogLogSink::Write(const LogLine& line) {
  // The fixed format string keeps a '%' in the message from being read as a conversion.
  syslog(LOG_INFO, "%s: %s", line.tag.c_str(), line.message.c_str());
}

DailyFileLogSink::DailyFileLogSink(std::string folder, std::string prefix)
    : folder_(std::move(folder)), prefix_(std::move(prefix)) {}

DailyFileLogSink::~DailyFileLogSink() {
  if (file_ != nullptr) fclose(file_);
}

void DailyFileLogSink::Write(const LogLine& line) {
  const std::string day = Day(line.when);
  // The line's own time picks the file, so the first line of a new day switches to that day's
  // file.
  if (file_ == nullptr || day != day_) {
    if (file_ != nullptr) fclose(file_);
    // Cleared before the steps that can fail: the line is then dropped, and the next one tries to
    // open again instead of using a closed handle.
    file_ = nullptr;
    if (!MakeFolders(folder_)) return;
    file_ = fopen((folder_ + "/" + prefix_ + "-" + day + ".log").c_str(), "ae");
    if (file_ == nullptr) return;
    day_ = day;
  }
  const std::string text = Format(line) + "\n";
  fwrite(text.data(), 1, text.size(), file_);
  // Flushed per line so that a crash of the process does not lose buffered lines.
  fflush(file_);
}

std::vector<std::string> DailyFileLogSink::LogFilePaths() const {
  std::vector<std::string> out;
  DIR* d = opendir(folder_.c_str());
  if (d == nullptr) return out;
  // The exact length keeps out longer prefixes: for "app", "app-net-2026-12-17.log" has 22
  // characters, not 18.
  const std::string head = prefix_ + "-";
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // "<prefix>-YYYY-MM-DD.log"
    if (name.size() == head.size() + 14 && name.compare(0, head.size(), head) == 0 &&
        name.compare(name.size() - 4, 4, ".log") == 0)
      out.push_back(folder_ + "/" + name);
  }
  closedir(d);
  // readdir gives no order; with the year first, name order is date order.
  std::sort(out.begin(), out.end());
  return out;
}

void Logger::AddSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard<std::mutex> g(mutex_);
  if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end())
    sinks_.push_back(std::move(sink));
}

void Logger::RemoveSink(const std::shared_ptr<LogSink>& sink) {
  std::lock_guard<std::mutex> g(mutex_);
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

size_t Logger::sink_count() const {
  std::lock_guard<std::mutex> g(mutex_);
  return sinks_.size();
}

void Logger::Log(int type, const std::string& tag, const std::string& message) {
  LogLine line;
  line.type = type;
  line.tag = tag;
  line.message = message;
  clock_gettime(CLOCK_REALTIME, &line.when);
  std::lock_guard<std::mutex> g(mutex_);
  // A sink at level 3 gets types up to 2; at the initial level 0 it gets none from 0 up.
  for (const auto& s : sinks_)
    if (type < s->level()) s->Write(line);
}

}  // namespace platform
