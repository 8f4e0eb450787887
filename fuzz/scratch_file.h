// One temporary file per fuzz program for targets whose parser reads files:
// each input is written there, and the file is removed at exit.
#ifndef QV_FUZZ_SCRATCH_FILE_H_
#define QV_FUZZ_SCRATCH_FILE_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace qv::fuzz {

inline std::string* scratch_path = nullptr;

inline void RemoveScratch() { remove(scratch_path->c_str()); }

// Writes the input to the scratch file; its path, or null when that fails.
inline const char* WriteScratch(const uint8_t* data, size_t size) {
  if (scratch_path == nullptr) {
    char pattern[] = "/tmp/qv_fuzz_scratch.XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) return nullptr;
    close(fd);
    scratch_path = new std::string(pattern);
    atexit(RemoveScratch);
  }
  FILE* f = fopen(scratch_path->c_str(), "wb");
  if (f == nullptr) return nullptr;
  if (size > 0) fwrite(data, 1, size, f);
  fclose(f);
  return scratch_path->c_str();
}

}  // namespace qv::fuzz

#endif  // QV_FUZZ_SCRATCH_FILE_H_
