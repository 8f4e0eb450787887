/*
 * Finds or makes named folders under one root folder in the platform's document directory, and
 * writes blocks of data to a file the caller keeps open between calls.
 */
#include "player_file_util.h"

#include "platform/documents.h"

std::string PlayerFileUtil::documentDirectoryPath() { return platform::DocumentDirectory(); }

std::string PlayerFileUtil::GetSonDirectoryPath(const std::string& name) {
  const std::string documents = documentDirectoryPath();
  const std::string root = documents + "/ZozoruDIV";
  const std::string path = root + "/" + name;
  if (!directoryExist(path)) {
    // The root must exist before the named folder can be made inside it.
    if (!directoryExist(root)) createDirectoryAtParentDirectory(documents, "ZozoruDIV");
    createDirectoryAtParentDirectory(root, name);
  }
  return path;
}

bool PlayerFileUtil::directoryExist(const std::string& path) {
  return platform::DirectoryExists(path);
}

bool PlayerFileUtil::fileExist(const std::string& path) { return platform::FileExists(path); }

bool PlayerFileUtil::createDirectoryAtParentDirectory(const std::string& parent,
                                                      const std::string& name) {
  return platform::CreateDirectory(parent + "/" + name);
}

// The first block opens the file and empties an existing one; later blocks follow on. The caller
// keeps the handle and must call with on at 0 to close it. The result is 0 in every case.
int WriteFile(FILE*& file, const char* path, const void* data, int length, int on) {
  if (on == 0) {
    if (file != nullptr) fclose(file);
    file = nullptr;
    return 0;
  }
  if (data == nullptr || length < 1) return 0;
  if (file == nullptr) {
    if (path == nullptr) return 0;
    file = fopen(path, "wb");
    if (file == nullptr) return 0;
  }
  fwrite(data, 1, static_cast<size_t>(length), file);
  fflush(file);
  return 0;
}
