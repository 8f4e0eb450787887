/*
 * Names a dump file in the documents directory and writes PCM blocks to it: the first block opens
 * the file, `on` at 0 closes it, and the next opening truncates it.
 */
#include "pcm_dump.h"

#include <fcntl.h>
#include <unistd.h>

#include "player_file_util.h"

std::string PcmDumpPath(const char* pattern, int port) {
  char name[128];
  snprintf(name, sizeof name, pattern, port);
  return PlayerFileUtil::documentDirectoryPath() + "/" + name;
}

int PcmDumpWrite(FILE*& file, const std::string& path, const void* data, int length, int on) {
  if (on == 0) {
    if (file != nullptr) fclose(file);
    file = nullptr;
    return 0;
  }
  if (data == nullptr || length <= 0) return 0;
  if (file == nullptr) {
    // Dumps hold what the user hears: only the owner may read them.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    file = fdopen(fd, "wb");
    if (file == nullptr) {
      close(fd);
      return 0;
    }
  }
  fwrite(data, 1, static_cast<size_t>(length), file);
  // Flushed after each block, so the file can be read while still open.
  fflush(file);
  return 0;
}
