// The bridge's process-wide logger: formatted lines of the talk layer go to
// one sink (set once by the conference client) while printing is on.
#ifndef QV_SDK_BRIDGE_QV_TALK_TALK_LOG_H_
#define QV_SDK_BRIDGE_QV_TALK_TALK_LOG_H_

#include <stdint.h>

extern "C" {

void qv_talk_setLogPrintEnable(bool enable);
// The second argument is not kept.
void qv_talk_setLogCallback(void (*callback)(char* line), void* user);
// At most 1023 characters reach the sink; the tag is not part of the line.
void qv_talk_log_print(const char* tag, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Wall-clock milliseconds.
int64_t qv_talk_getCurrentTimeMs(void);
// The player library's log callback.
void ZozoruDIVPrintf(int port, int level, int module, const char* text, int code);
}

#define QV_TALK_LOG(...) qv_talk_log_print("qv_talk", __VA_ARGS__)

#endif  // QV_SDK_BRIDGE_QV_TALK_TALK_LOG_H_
