/*
 * Keeps one process-wide root override behind a mutex and wraps std::filesystem queries in their
 * non-throwing forms, so failures come back as false.
 */
#include "platform/documents.h"

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <system_error>

namespace platform {

namespace {

std::mutex g_mutex;
std::string g_root;  // empty: the default

}  // namespace

std::string DocumentDirectory() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_root.empty()) return g_root;
  }
  const char* home = getenv("HOME");
  if (home == nullptr || *home == '\0') return "./Documents";
  return (std::filesystem::path(home) / "Documents").string();
}

void SetDocumentDirectory(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_root = path;
}

bool DirectoryExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing here, while
  // DirectoryExists follows links.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

bool CreateDirectory(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // Another thread creating it at the same time is success too.
  return DirectoryExists(path);
}

}  // namespace platform
