// What the command-line tools share: strict parsing of numeric arguments.
#ifndef QV_TOOLS_COMMON_TOOL_ARGS_H_
#define QV_TOOLS_COMMON_TOOL_ARGS_H_

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace qv::tools {

// A whole decimal number in 0..max; strtoul alone would take "-1", "12x",
// " 5", "+5" or an empty text.
inline bool ParseUint(const char* text, unsigned long max, unsigned long* out) {
  if (text == nullptr || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// A decimal number in lo..hi (NaN never is); strtod alone would take "1.5x".
inline bool ParseDouble(const char* text, double lo, double hi, double* out) {
  char* end = nullptr;
  errno = 0;
  const double v = strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}

// "WxH", each side a whole number in 0..max; callers add what else their sizes need.
inline bool ParseSize(const char* text, unsigned long max, int* w, int* h) {
  const char* x = strchr(text, 'x');
  if (x == nullptr) return false;
  const std::string left(text, x);
  unsigned long a = 0, b = 0;
  if (!ParseUint(left.c_str(), max, &a) || !ParseUint(x + 1, max, &b)) return false;
  *w = static_cast<int>(a);
  *h = static_cast<int>(b);
  return true;
}

}  // namespace qv::tools

#endif  // QV_TOOLS_COMMON_TOOL_ARGS_H_
