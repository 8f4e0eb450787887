// What the command-line tools share: strict parsing of numeric arguments.
#ifndef QV_TOOLS_COMMON_TOOL_ARGS_H_
#define QV_TOOLS_COMMON_TOOL_ARGS_H_

#include <errno.h>
#include <stdlib.h>

namespace qv::tools {

// A whole decimal number in 0..max; strtoul alone would take "-1", "12x"
// or an empty text.
inline bool ParseUint(const char* text, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v > max || text[0] == '-') return false;
  *out = v;
  return true;
}

}  // namespace qv::tools

#endif  // QV_TOOLS_COMMON_TOOL_ARGS_H_
