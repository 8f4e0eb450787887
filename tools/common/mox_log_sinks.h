// What the session-client tools share: the two log callbacks they install
// (verbose to stderr, or quiet).
#ifndef QV_TOOLS_COMMON_MOX_LOG_SINKS_H_
#define QV_TOOLS_COMMON_MOX_LOG_SINKS_H_

#include <stdint.h>
#include <stdio.h>

namespace qv::tools {

inline int32_t MoxLogToStderr(char* text, uint32_t length, void*) {
  fprintf(stderr, "%.*s\n", static_cast<int>(length), text);
  return 0;
}

inline int32_t MoxLogQuiet(char*, uint32_t, void*) { return 0; }

}  // namespace qv::tools

#endif  // QV_TOOLS_COMMON_MOX_LOG_SINKS_H_
