/*
 * Builds dump paths and writes blocks through the caller's FILE pointer, which stays null until
 * the first non-empty write opens it.
 */
#include "debug_dump.h"

#include <fcntl.h>
#include <unistd.h>

#include "player_file_util.h"

namespace qv_decode {

std::string DumpPath(const char* name_format, int port) {
  char name[200];
  snprintf(name, sizeof name, name_format, port);
  return PlayerFileUtil::DecodeDirectoryPath() + "/" + name;
}

void DumpWrite(FILE** file, const std::string& path, const void* data, uint32_t length, int on) {
  if (on == 0) {
    if (*file != nullptr) fclose(*file);
    *file = nullptr;
    return;
  }
  if (data == nullptr || length == 0) return;
  if (*file == nullptr) {
    // Reopening after a switch-off empties the earlier dump at the same path.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    *file = fdopen(fd, "wb");
    if (*file == nullptr) {
      // A failed fdopen leaves the descriptor open, so it is closed here.
      close(fd);
      return;
    }
  }
  fwrite(data, 1, length, *file);
  fflush(*file);
}

}  // namespace qv_decode
