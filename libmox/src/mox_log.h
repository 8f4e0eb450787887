// The session client's logger. Every line starts with the calling thread's
// id, the level letter, the function and the source line:
//
//   MOX_LOGI("AddMoxManager Handle:%d", handle);
//   -> "[4711](MOX-I)<AddMoxManager>\t<57>,AddMoxManager Handle:1"
//
// Lines go to the process-wide sink, or to standard output without one.
#ifndef LIBMOX_SRC_MOX_LOG_H_
#define LIBMOX_SRC_MOX_LOG_H_

#include <stdint.h>

#include "mox_client.h"

// Writes one line when `level` is at most the process-wide level. Lines of
// 2046 characters or more are cut to 2045; one that cannot be formatted, or
// needs 2047 or more, is replaced by a fixed warning on standard output.
// Returns the length written, 0 when filtered, -1 when replaced.
int32_t MoxDebugString(MOX_LOG_LEVEL level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Adapters given to the RTC runtime and to the reliable UDP transport as their
// log callbacks: each writes the foreign line at information level.
void QvrtcLog(const char* text);
void UvrLog(const char* text);

namespace mox {

inline constexpr MOX_LOG_LEVEL kDefaultLogLevel = MOX_LOG_LEVEL_INFO;

void SetLogLevel(uint32_t level);
uint32_t LogLevel();
inline bool LogEnabled(MOX_LOG_LEVEL level) { return static_cast<uint32_t>(level) <= LogLevel(); }
void SetLogSink(MoxLogCallback sink);
MoxLogCallback LogSink();
// The kernel's id of the calling thread.
unsigned long LogThreadId();

}  // namespace mox

#define MOX_LOG_AT(level, letter, format, ...)                                                 \
  do {                                                                                         \
    if (::mox::LogEnabled(level)) {                                                            \
      MoxDebugString((level), "[%lu](MOX-" letter ")<%s>\t<%d>," format, ::mox::LogThreadId(), \
                     __FUNCTION__, __LINE__, ##__VA_ARGS__);                                   \
    }                                                                                          \
  } while (0)

#define MOX_LOGE(format, ...) MOX_LOG_AT(MOX_LOG_LEVEL_ERROR, "E", format, ##__VA_ARGS__)
#define MOX_LOGW(format, ...) MOX_LOG_AT(MOX_LOG_LEVEL_WARN, "W", format, ##__VA_ARGS__)
#define MOX_LOGI(format, ...) MOX_LOG_AT(MOX_LOG_LEVEL_INFO, "I", format, ##__VA_ARGS__)
#define MOX_LOGD(format, ...) MOX_LOG_AT(MOX_LOG_LEVEL_DEBUG, "D", format, ##__VA_ARGS__)
#define MOX_LOGT(format, ...) MOX_LOG_AT(MOX_LOG_LEVEL_TRACE, "T", format, ##__VA_ARGS__)

#endif  // LIBMOX_SRC_MOX_LOG_H_
