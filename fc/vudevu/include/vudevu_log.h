// The process-wide log of the format conversion and its modules, the loader of
// optional modules, the debug-dump switches and the small text and time tools.
#ifndef QV_FC_VUDEVU_LOG_H_
#define QV_FC_VUDEVU_LOG_H_

#include <stdint.h>
#include <stdio.h>

#include <mutex>
#include <string>

namespace VudevU {

enum MXLOG_LEVEL : int {
  MXLOG_ALL = 0,
  MXLOG_TRACE = 1,
  MXLOG_DEBUG = 2,
  MXLOG_INFO = 3,
  MXLOG_WARN = 4,
  MXLOG_ERROR = 5,
  MXLOG_FATAL = 6,
  MXLOG_OFF = 7,
};

typedef void (*MXLogCallback)(int level, const char* line, unsigned length);

struct MX_LOG_CONFIG_STRU {
  uint8_t bFileOutput;
  uint8_t bConsole;
  uint32_t nFileSizeLimit;  // bytes; 0 takes 0xA00000 at the next open
  uint8_t bAppend;
  uint32_t nLevel;
  MXLogCallback pfnLine;
};

// Six switches of the debug dumps, in this order.
struct _SAVE_DATA_INFO_ {
  uint32_t nSaveInput;
  uint32_t nSaveDemux;
  uint32_t nSaveDecodeVideo;
  uint32_t nSaveDecodeAudio;
  uint32_t nSaveOutput;
  uint32_t nSaveInMux;
};

class CMXLog {
 public:
  static constexpr uint32_t kDefaultFileLimit = 0xA00000;
  static constexpr int kLineCapacity = 512;

  CMXLog();
  ~CMXLog();

  int MXLogInit(const char* path);
  int MXLogInitLogFile();
  int MXLogDeInit();
  void MXLogSetLevel(int level) { level_ = level; }
  int MXLogSetConfig(const MX_LOG_CONFIG_STRU* config);
  int MXLogParseLogStr(const char* text);
  void MXLogFormat(int level, const char* tag, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void MXlogOutputDefaultFormat(const char* message, int level);

  static int MXLogAppendStrToOutputLogBuf(const char* piece, char* line, int capacity);
  static int MXLogAppendTimeToOutputLogBuf(const char* time_format, char* line, int capacity);
  static int MXLogReadLine(const std::string& text, std::string* line, int position);
  static int MXLogReadSeq(const std::string& text, const char* separators, std::string* piece,
                          int position);
  static std::string MXLogReadStr(const std::string& line, const char* start_key,
                                  const char* end_key);
  static int MXLoggetLevelFromStr(const std::string& text);
  static uint32_t MXLogGetLogFileSizeFromStr(const std::string& text);

  // Observers for tools and tests.
  int level() const { return level_; }
  bool console() const { return console_ != 0; }
  bool file_output() const { return file_output_ != 0; }
  bool append() const { return append_ != 0; }
  uint32_t file_limit() const { return file_limit_; }
  const std::string& file_name() const { return file_name_; }
  bool file_open() const { return file_ != nullptr; }

 private:
  FILE* file_ = nullptr;
  uint32_t file_limit_ = 0;
  int level_ = MXLOG_OFF;
  int console_ = 1;
  int append_ = 1;
  int file_output_ = 0;
  std::string file_name_;
  int64_t written_ = 0;
  int roll_count_ = 0;
  MXLogCallback callback_ = nullptr;
  // Opens of the same second share a time stamp; this tells them apart.
  std::string last_stamp_;
};

extern CMXLog* g_pstMXLog;
extern std::mutex g_lock;
extern _SAVE_DATA_INFO_ g_stDefend;

// The folder that holds the log files, the properties file and the dumps:
// QV_FC_LOG_DIR, else $XDG_STATE_HOME/qvmedia/FCLOG (~/.local/state by
// default). Created 0700 when missing; empty when it cannot be.
std::string ZQ_LogFolder(bool create);

int ZQ_InitDefend();
int ZQ_ReleaseDefend();
void ZQ_MXLogInfo(int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int ZQ_MXLogSetConfig(const MX_LOG_CONFIG_STRU* config);

// Loads `module` (a bare file name) from the folder of this image, after
// checking that neither the file nor its folder can be changed by anybody but
// root or this user. `anchor` names the image the callers were built into and
// is kept for them; it does not shape the path.
int ZQ_LoadLibrary(void** handle, const char* module, const char* anchor);
// Loads a system library by its exact soname through the loader's own path.
int ZQ_LoadSystemLibrary(void** handle, const char* soname);
int ZQ_FreeLibrary(void* handle);

int ZQ_ConfigSaveDataInfo(_SAVE_DATA_INFO_* record);
int ZQ_ReadLine(const std::string& text, std::string* line, int position);
int ZQ_ReadSeq(const std::string& text, const char* separators, std::string* piece, int position);
std::string ZQ_ReadStr(const std::string& line, const char* start_key, const char* end_key);
int ZQ_DumpLog(const char* path, const char* format, ...) __attribute__((format(printf, 2, 3)));
double ZQ_Milliseconds();
void ZQ_DebugInfo(const char* format, ...);
void ZQ_RunInfo(const char* format, ...);
void ZQ_HlogInfo(int level, const char* tag, const char* format, ...);

}  // namespace VudevU

// The callers' line convention: function, source line, then the text.
#define VU_LOG(level, fmt, ...)                                        \
  ::VudevU::ZQ_MXLogInfo(level, "FC", "[%s] [%d] [" fmt "]", __func__, \
                         __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#endif  // QV_FC_VUDEVU_LOG_H_
