// Stands in for the application's sandbox home (NSHomeDirectory): the folder QV_HOME names,
// by default $XDG_DATA_HOME/qvmedia, and never the user's own home folder.
#ifndef PLATFORM_APP_HOME_INCLUDE_PLATFORM_APP_HOME_H_
#define PLATFORM_APP_HOME_INCLUDE_PLATFORM_APP_HOME_H_

#include <string>

namespace platform {

// The home folder, without a trailing '/', made (owner-only) when missing. Read afresh on
// every call, so a test can point QV_HOME elsewhere.
std::string AppHome();
// AppHome() + "/Documents", made when missing.
std::string AppDocuments();

// Makes `path` and its missing parents with mode 0700; true when it exists as a folder.
bool MakeFolders(const std::string& path);

}  // namespace platform

#endif  // PLATFORM_APP_HOME_INCLUDE_PLATFORM_APP_HOME_H_
