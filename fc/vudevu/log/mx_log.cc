// The log object: one line per message in fixed 512-byte buffers, sent to the
// console, the caller's callback and a rolling file.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "vudevu_log.h"

namespace VudevU {

// Null until ZQ_InitDefend and again after ZQ_ReleaseDefend; in between, ZQ_MXLogInfo sends its
// messages here.
CMXLog* g_pstMXLog = nullptr;
// Guards the open file and its counters. It is not recursive, so MXLogInitLogFile takes no lock
// itself: MXLogSetConfig and the output step call it while holding this one.
std::mutex g_lock;
_SAVE_DATA_INFO_ g_stDefend = {};

namespace {

// Indexed by level, so the order must match the level numbers 0 to 7.
const char* const kLevelTags[] = {"[ALL] ",  "[TRACE] ", "[DEBUG] ", "[INFO] ",
                                  "[WARN] ", "[ERROR] ", "[FATAL] ", "[OFF] "};

// mkdir -p with 0700 for what it creates.
bool MakeFolders(const std::string& path) {
  if (path.empty()) return false;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash: "/a/b" makes "/a" and then "/a/b".
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  // mkdir also reports EEXIST for a plain file of that name, so the final path is checked to be a
  // folder.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The first usable variable decides: QV_FC_LOG_DIR as it stands, then XDG_STATE_HOME and HOME,
// which must be absolute paths. A variable that is set but empty is passed over. An empty result
// means there is no folder.
std::string ZQ_LogFolder(bool create) {
  std::string folder;
  if (const char* dir = getenv("QV_FC_LOG_DIR"); dir && *dir) {
    folder = dir;
  } else if (const char* state = getenv("XDG_STATE_HOME"); state && *state == '/') {
    folder = std::string(state) + "/qvmedia/FCLOG";
  } else if (const char* home = getenv("HOME"); home && *home == '/') {
    folder = std::string(home) + "/.local/state/qvmedia/FCLOG";
  } else {
    return {};
  }
  if (create && !MakeFolders(folder)) return {};
  return folder;
}

CMXLog::CMXLog() = default;

CMXLog::~CMXLog() { MXLogDeInit(); }

// The name is not used, and a log file that could not be opened is not reported: the result is 0
// either way.
int CMXLog::MXLogInit(const char*) {
  MXLogInitLogFile();
  return 0;
}

// Closes the current file and opens a new one named after the local time. Returns 17 when no file
// could be opened; file_ is then null and the output step writes none.
int CMXLog::MXLogInitLogFile() {
  if (file_) {
    fclose(file_);
    file_ = nullptr;
  }
  if (file_limit_ == 0) file_limit_ = kDefaultFileLimit;
  std::string folder = ZQ_LogFolder(true);
  if (folder.empty()) return 17;

  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char stamp[32];
  snprintf(stamp, sizeof(stamp), "%4d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  // A roll within the same second would otherwise reopen, and empty, the file
  // just written: such files carry the roll count, and no file is ever
  // truncated or followed through a link.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = "FCLOG-" + std::string(stamp);
    // With a new stamp the first try has no suffix. If the stamp equals the last one and
    // roll_count_ is 2, the first try is "-3" and the next "-4".
    int suffix = attempt + (last_stamp_ == stamp ? roll_count_ + 1 : 0);
    if (suffix > 0) name += "-" + std::to_string(suffix);
    name += ".txt";
    std::string path = folder + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a taken name is worth another try; any other error would come back for each suffix.
      if (errno == EEXIST) continue;
      return 17;
    }
    file_ = fdopen(fd, "w");
    if (!file_) {
      // fdopen takes over the descriptor only when it succeeds, so it is closed by hand here.
      close(fd);
      return 17;
    }
    last_stamp_ = stamp;
    file_name_ = path;
    return 0;
  }
  return 17;
}

int CMXLog::MXLogDeInit() {
  // Waits for a line that another thread is writing, so the file is not closed under it.
  std::lock_guard<std::mutex> guard(g_lock);
  if (file_) {
    fclose(file_);
    file_ = nullptr;
  }
  return 0;
}

int CMXLog::MXLogSetConfig(const MX_LOG_CONFIG_STRU* config) {
  if (!config) return 4;
  append_ = config->bAppend;
  console_ = config->bConsole;
  file_output_ = config->bFileOutput;
  // A limit of 0 is replaced by the default when MXLogInitLogFile runs.
  file_limit_ = config->nFileSizeLimit;
  level_ = static_cast<int>(config->nLevel);
  callback_ = config->pfnLine;
  if (file_output_) {
    std::lock_guard<std::mutex> guard(g_lock);
    // The count starts again because a fresh file is opened next, even if one was already open.
    written_ = 0;
    MXLogInitLogFile();
  }
  return 0;
}

void CMXLog::MXLogFormat(int level, const char*, const char* format, ...) {
  if (level < level_) return;
  char message[kLineCapacity];
  va_list args;
  va_start(args, format);
  // Cuts a long message to the buffer and always terminates it.
  vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  MXlogOutputDefaultFormat(message, level);
}

void CMXLog::MXlogOutputDefaultFormat(const char* message, int level) {
  char line[kLineCapacity];
  // The append helpers find the end with strlen, so the line must start as an empty string.
  line[0] = '\0';
  MXLogAppendTimeToOutputLogBuf("[%Y-%m-%d %H:%M:%S] ", line, kLineCapacity);
  MXLogAppendStrToOutputLogBuf("[ThreadID] ", line, kLineCapacity);
  // A level outside the table gets no tag, and the line is still written.
  if (level >= 0 && level <= 7)
    MXLogAppendStrToOutputLogBuf(kLevelTags[level], line, kLineCapacity);
  MXLogAppendStrToOutputLogBuf(message, line, kLineCapacity);
  MXLogAppendStrToOutputLogBuf("\r\n", line, kLineCapacity);
  unsigned length = static_cast<unsigned>(strlen(line));

  if (console_) fputs(line, stdout);
  // Called before the lock is taken, so a slow callback does not hold up threads that are writing
  // to the file.
  if (callback_) callback_(level, line, length);
  if (!file_output_) return;
  std::lock_guard<std::mutex> guard(g_lock);
  if (!file_) return;
  written_ += length;
  // The line that crosses the limit goes into the new file: with a limit of 1000, 950 written and
  // a line of 80, the count reaches 1030 and the file rolls first.
  if (written_ > static_cast<int64_t>(file_limit_)) {
    // Raised before the new file is opened, since the name suffix is built from it.
    ++roll_count_;
    MXLogInitLogFile();
    written_ = 0;
  }
  // Tested again because opening the next file may have failed.
  if (file_) fwrite(line, 1, length, file_);
}

int CMXLog::MXLogAppendStrToOutputLogBuf(const char* piece, char* line, int capacity) {
  size_t used = strlen(line);
  size_t add = strlen(piece);
  // The extra 1 is the terminator. A piece that does not fit is left out whole, and the line stays
  // as it was.
  if (used + add + 1 > static_cast<size_t>(capacity)) return 2;
  memcpy(line + used, piece, add + 1);
  return 0;
}

int CMXLog::MXLogAppendTimeToOutputLogBuf(const char* time_format, char* line, int capacity) {
  char text[256];
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  // strftime returns 0 when the text does not fit, and its buffer must not be used then.
  if (strftime(text, sizeof(text), time_format, &t) == 0) return 2;
  return MXLogAppendStrToOutputLogBuf(text, line, capacity);
}

// Takes the next piece between separators and returns where the following one starts. For "a\r\nb"
// it gives "a" and 3, then "b" and 4, which is the text size; the next call answers -1.
int CMXLog::MXLogReadSeq(const std::string& text, const char* separators, std::string* piece,
                         int position) {
  if (position < 0 || static_cast<size_t>(position) >= text.size()) return -1;
  size_t start = text.find_first_not_of(separators, position);
  if (start == std::string::npos) return -1;
  size_t end = text.find_first_of(separators, start);
  if (end == std::string::npos) end = text.size();
  if (piece) *piece = text.substr(start, end - start);
  size_t next = text.find_first_not_of(separators, end);
  return static_cast<int>(next == std::string::npos ? text.size() : next);
}

int CMXLog::MXLogReadLine(const std::string& text, std::string* line, int position) {
  return MXLogReadSeq(text, "\r\n", line, position);
}

// Returns the text between two keys: "=DEBUG, A" with "=" and "," gives "DEBUG". An empty or null
// start key means from the beginning, and an empty or null end key means to the end of the line.
std::string CMXLog::MXLogReadStr(const std::string& line, const char* start_key,
                                 const char* end_key) {
  size_t start = 0;
  if (start_key && *start_key) {
    size_t key_length = strlen(start_key);
    if (line.size() < key_length) return {};
    size_t found = line.find(start_key);
    if (found == std::string::npos) return {};
    start = found + key_length;
  }
  if (!end_key || !*end_key) return line.substr(start);
  // Searching from start + 1 means that an end key directly behind the start key is not taken as
  // the end.
  size_t end = line.find(end_key, start + 1);
  if (end == std::string::npos) return {};
  return line.substr(start, end - start);
}

int CMXLog::MXLoggetLevelFromStr(const std::string& text) {
  static const char* const kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
  for (int i = 0; i < 6; ++i) {
    // The names start at level 1, so INFO gives 3. The first name in list order that occurs
    // anywhere in the text wins, with case respected.
    if (text.find(kNames[i]) != std::string::npos) return i + 1;
  }
  return MXLOG_OFF;
}

// Reads a number and an optional unit: "10 KB" gives 10240 and "10MB" gives 10485760. Without a
// known unit the number counts bytes.
uint32_t CMXLog::MXLogGetLogFileSizeFromStr(const std::string& text) {
  if (text.empty()) return kDefaultFileLimit;
  size_t i = 0;
  auto blank = [&](size_t k) { return k < text.size() && (text[k] == ' ' || text[k] == '\t'); };
  while (blank(i)) ++i;
  uint32_t number = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9')
    number = number * 10 + (text[i++] - '0');
  while (blank(i)) ++i;
  std::string unit = text.substr(i < text.size() ? i : text.size(), 2);
  if (unit == "KB" || unit == "kb") return number * 1024u;
  if (unit == "MB" || unit == "mb") return number * 1048576u;
  return number;
}

int CMXLog::MXLogParseLogStr(const char* text) {
  if (!text) return 0;
  std::string all(text);
  std::string line;
  // Sees `line` by reference, so each call tests the line just read. A key with nothing behind it
  // counts as absent.
  auto value_of = [&](const char* key, std::string* value) {
    size_t found = line.find(key);
    if (found == std::string::npos) return false;
    *value = line.substr(found + strlen(key));
    return !value->empty();
  };
  for (int pos = 0; (pos = MXLogReadLine(all, &line, pos)) >= 0;) {
    std::string value;
    if (value_of("log4j.rootLogger", &value)) {
      // The level is taken from between "=" and ",", so a line without the comma gives an empty
      // text and turns logging off.
      level_ = MXLoggetLevelFromStr(MXLogReadStr(value, "=", ","));
    }
    if (value_of("log4j.additivity.FC", &value)) console_ = value.find("true") != std::string::npos;
    if (value_of("log4j.appender.FC =", &value)) {
      file_output_ = value.find("RollingFileAppender") != std::string::npos;
    }
    if (value_of("MaxFileSize = ", &value)) file_limit_ = MXLogGetLogFileSizeFromStr(value);
    if (value_of("Append", &value)) append_ = value.find("true") != std::string::npos;
  }
  // Only the fields have changed; no file is opened or rolled here.
  return 0;
}

int ZQ_InitDefend() {
  // The nothrow form gives null instead of an exception, and only that failure makes the function
  // return 0.
  CMXLog* log = new (std::nothrow) CMXLog();
  if (!log) return 0;
  g_pstMXLog = log;
  log->MXLogInit("log4cxx.properties");
  return 1;
}

int ZQ_ReleaseDefend() {
  // The destructor closes the log file. Deleting a null pointer does nothing, so a second release
  // is harmless.
  delete g_pstMXLog;
  g_pstMXLog = nullptr;
  return 1;
}

void ZQ_MXLogInfo(int level, const char* tag, const char* format, ...) {
  CMXLog* log = g_pstMXLog;
  // Messages below the level are dropped before any formatting is done.
  if (!log || level < log->level()) return;
  char message[CMXLog::kLineCapacity];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  // The finished text goes through "%s", so a percent sign inside it is not read as a format
  // again.
  log->MXLogFormat(level, tag, "%s", message);
}

int ZQ_MXLogSetConfig(const MX_LOG_CONFIG_STRU* config) {
  if (!config || !g_pstMXLog) return 0;
  return g_pstMXLog->MXLogSetConfig(config);
}

}  // namespace VudevU
