// What the command-line tools share: reading a whole input file ("-" is
// standard input) with the tool's error message.
#ifndef QV_TOOLS_COMMON_TOOL_IO_H_
#define QV_TOOLS_COMMON_TOOL_IO_H_

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace qv::tools {

inline bool ReadInput(const char* tool, const std::string& path, std::vector<uint8_t>* bytes) {
  FILE* f = path == "-" ? stdin : fopen(path.c_str(), "rb");
  if (f == nullptr) {
    fprintf(stderr, "%s: cannot read %s: %s\n", tool, path.c_str(), strerror(errno));
    return false;
  }
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) bytes->insert(bytes->end(), buf, buf + n);
  const bool ok = !ferror(f);
  if (f != stdin) fclose(f);
  if (!ok) fprintf(stderr, "%s: cannot read %s\n", tool, path.c_str());
  return ok;
}

}  // namespace qv::tools

#endif  // QV_TOOLS_COMMON_TOOL_IO_H_
