// What the command-line tools share: reading a whole input file ("-" is
// standard input) with the tool's error message, up to `limit` bytes (an input
// that holds more is refused as it is read, so a pipe or device cannot fill
// the memory).
#ifndef QV_TOOLS_COMMON_TOOL_IO_H_
#define QV_TOOLS_COMMON_TOOL_IO_H_

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace qv::tools {

inline bool ReadInput(const char* tool, const std::string& path, std::vector<uint8_t>* bytes,
                      size_t limit = SIZE_MAX) {
  FILE* f = path == "-" ? stdin : fopen(path.c_str(), "rb");
  if (f == nullptr) {
    fprintf(stderr, "%s: cannot read %s: %s\n", tool, path.c_str(), strerror(errno));
    return false;
  }
  uint8_t buf[65536];
  size_t n;
  bool over = false;
  while (!over && (n = fread(buf, 1, sizeof(buf), f)) > 0) {
    over = n > limit - bytes->size();
    if (!over) bytes->insert(bytes->end(), buf, buf + n);
  }
  const bool ok = !ferror(f);
  if (f != stdin) fclose(f);
  if (over) {
    fprintf(stderr, "%s: %s holds more than the %zu bytes read of it\n", tool, path.c_str(), limit);
  } else if (!ok) {
    fprintf(stderr, "%s: cannot read %s\n", tool, path.c_str());
  }
  return ok && !over;
}

}  // namespace qv::tools

#endif  // QV_TOOLS_COMMON_TOOL_IO_H_
