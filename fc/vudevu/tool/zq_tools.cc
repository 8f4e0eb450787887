// The tool layer beside the log: module loading, the debug-dump switches, dump
// lines and the millisecond clock.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "vudevu_log.h"

namespace VudevU {

namespace {

constexpr size_t kPropertiesLimit = 10240;

// Nobody but root or this user may change what gets loaded.
bool TrustedOwnerAndMode(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder of the image that holds this code, resolved.
std::string ImageFolder() {
  Dl_info info;
  struct link_map* map = nullptr;
  std::string image;
  if (dladdr1(reinterpret_cast<void*>(&ImageFolder), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) != 0 &&
      map && map->l_name && map->l_name[0] == '/') {
    image = map->l_name;
  } else {
    // The main program: its link map carries no path.
    image = "/proc/self/exe";
  }
  char resolved[PATH_MAX];
  if (!realpath(image.c_str(), resolved)) return {};
  std::string path(resolved);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// dlopen hands back a module already loaded under the name it is given,
// whatever file the name points to now; a name of "/proc/self/fd/N" stays
// with the module that was loaded through descriptor N. Each load therefore
// spells the folder its own way: the count of loads, bit by bit, as "/" or
// "/." behind "/proc/self/fd" (the spelling can be read back, so no two
// counts share one).
std::string DescriptorPath(int fd) {
  static std::atomic<uint64_t> loads{0};
  std::string path = "/proc/self/fd";
  for (uint64_t n = loads.fetch_add(1); n != 0; n >>= 1) path += (n & 1) != 0 ? "/." : "/";
  return path + "/" + std::to_string(fd);
}

}  // namespace

int ZQ_LoadLibrary(void** handle, const char* module, const char* /*anchor*/) {
  if (!handle || !module || !*module) return 0;
  // A bare file name only: the module lies beside this image, nowhere else.
  if (strchr(module, '/') || strcmp(module, ".") == 0 || strcmp(module, "..") == 0) {
    VU_LOG(MXLOG_ERROR, "load dll failed, not a file name: %s", module);
    return 0;
  }
  std::string folder = ImageFolder();
  struct stat folder_stat;
  if (folder.empty() || stat(folder.c_str(), &folder_stat) != 0 || !S_ISDIR(folder_stat.st_mode) ||
      !TrustedOwnerAndMode(folder_stat)) {
    VU_LOG(MXLOG_ERROR, "load dll failed, untrusted folder: %s", folder.c_str());
    return 0;
  }
  std::string path = folder + "/" + module;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !TrustedOwnerAndMode(st)) {
    close(fd);
    VU_LOG(MXLOG_ERROR, "load dll failed, untrusted file: %s", path.c_str());
    return 0;
  }
  // Load what was checked, not whatever the name points to by now.
  const std::string by_fd = DescriptorPath(fd);
  void* loaded = dlopen(by_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
  close(fd);
  if (!loaded) {
    VU_LOG(MXLOG_ERROR, "load dll failed: %s", path.c_str());
    return 0;
  }
  *handle = loaded;
  return 1;
}

int ZQ_LoadSystemLibrary(void** handle, const char* soname) {
  if (!handle || !soname || !*soname || strchr(soname, '/')) return 0;
  void* loaded = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!loaded) return 0;
  *handle = loaded;
  return 1;
}

int ZQ_FreeLibrary(void* handle) {
  if (handle) dlclose(handle);
  return 1;
}

int ZQ_ReadLine(const std::string& text, std::string* line, int position) {
  return CMXLog::MXLogReadLine(text, line, position);
}

int ZQ_ReadSeq(const std::string& text, const char* separators, std::string* piece, int position) {
  return CMXLog::MXLogReadSeq(text, separators, piece, position);
}

std::string ZQ_ReadStr(const std::string& line, const char* start_key, const char* end_key) {
  return CMXLog::MXLogReadStr(line, start_key, end_key);
}

int ZQ_ConfigSaveDataInfo(_SAVE_DATA_INFO_* record) {
  if (!record) return 1;
  // Read from the application's own folder: a file dropped in whatever folder
  // the process runs in must not switch on dumps of conference media.
  std::string folder = ZQ_LogFolder(false);
  if (folder.empty()) return 1;
  std::string path = folder + "/log4cxx.properties";
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) >= kPropertiesLimit) {
    close(fd);
    return 1;
  }
  char buffer[kPropertiesLimit];
  size_t size = 0;
  while (size < kPropertiesLimit - 1) {
    ssize_t got = read(fd, buffer + size, kPropertiesLimit - 1 - size);
    if (got <= 0) break;
    size += static_cast<size_t>(got);
  }
  close(fd);
  std::string text(buffer, size);

  struct Key {
    const char* name;
    uint32_t* value;
  };
  const Key keys[] = {{"FC.SaveInput", &record->nSaveInput},
                      {"FC.SaveDemux", &record->nSaveDemux},
                      {"FC.SaveDecodeVideo", &record->nSaveDecodeVideo},
                      {"FC.SaveDecodeAudio", &record->nSaveDecodeAudio},
                      {"FC.SaveInMux", &record->nSaveInMux},
                      {"FC.SaveOutput", &record->nSaveOutput}};
  std::string line;
  for (int pos = 0; (pos = ZQ_ReadLine(text, &line, pos)) >= 0;) {
    for (const Key& key : keys) {
      size_t found = line.find(key.name);
      if (found == std::string::npos) continue;
      std::string rest = line.substr(found + strlen(key.name));
      if (rest.empty()) continue;
      *key.value = rest.find("true") != std::string::npos ? 1 : 0;
    }
  }
  return 0;
}

int ZQ_DumpLog(const char* path, const char* format, ...) {
  if (!path || !format) return 0;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  FILE* file = fdopen(fd, "ab");
  if (!file) {
    close(fd);
    return 0;
  }
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  fprintf(file, "[%d-%d-%d %d:%d:%d] ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
          t.tm_min, t.tm_sec);
  char message[256];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  fputs(message, file);
  fflush(file);
  return fclose(file);
}

double ZQ_Milliseconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) * 1000.0 + static_cast<double>(tv.tv_usec) / 1000.0;
}

void ZQ_DebugInfo(const char*, ...) {}
void ZQ_RunInfo(const char*, ...) {}
void ZQ_HlogInfo(int, const char*, const char*, ...) {}

}  // namespace VudevU
