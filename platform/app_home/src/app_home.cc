/*
 * Works out the application's home and Documents folders from QV_HOME, XDG_DATA_HOME and HOME, and
 * creates them. Values are trimmed before they are compared, so a trailing slash can't hide that
 * QV_HOME is the user's own home.
 */
#include "platform/app_home.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace platform {

namespace {

std::string Trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string Env(const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

bool MakeFolders(const std::string& path) {
  if (path.empty()) return false;
  // Makes each parent in turn, "/a/b" giving "/a" then "/a/b"; starting at 1 skips the empty part
  // before a leading slash.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    // An existing entry passes here even if it is a plain file; the stat below settles that for
    // the full path.
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string AppHome() {
  const std::string user_home = Trimmed(Env("HOME"));
  std::string home = Trimmed(Env("QV_HOME"));
  // The home's Documents folder gets emptied and rewritten: never the user's own.
  if (home.empty() || home == user_home || home == "/") {
    std::string data = Trimmed(Env("XDG_DATA_HOME"));
    if (data.empty())
      data = (user_home.empty() ? std::string("/tmp") : user_home) + "/.local/share";
    home = data + "/qvmedia";
  }
  MakeFolders(home);
  return home;
}

std::string AppDocuments() {
  const std::string docs = AppHome() + "/Documents";
  MakeFolders(docs);
  return docs;
}

}  // namespace platform
