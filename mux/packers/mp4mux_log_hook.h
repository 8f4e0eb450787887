// Where the MP4 writer's log lines go: nowhere unless a hook is set (tests
// set one to see which failure was logged).
#ifndef QV_MUX_PACKERS_MP4MUX_LOG_HOOK_H_
#define QV_MUX_PACKERS_MP4MUX_LOG_HOOK_H_

#include <stdarg.h>

extern "C" {
typedef void (*MP4MUX_LOG_HOOK)(const char* format, va_list args);
void mp4mux_set_log_hook(MP4MUX_LOG_HOOK hook);
}

#endif  // QV_MUX_PACKERS_MP4MUX_LOG_HOOK_H_
