// Stands in for the user domain's Documents directory search and the file
// manager's existence tests and directory creation.
#ifndef PLATFORM_DOCUMENTS_INCLUDE_PLATFORM_DOCUMENTS_H_
#define PLATFORM_DOCUMENTS_INCLUDE_PLATFORM_DOCUMENTS_H_

#include <string>

namespace platform {

// The application's Documents folder: the root set last, else
// $HOME/Documents (the tilde expanded; "./Documents" without a home). It is
// not created here: creating a folder under it creates it.
std::string DocumentDirectory();
// An empty path goes back to the default. Safe from any thread.
void SetDocumentDirectory(const std::string& path);

// Something exists at the path and it is a directory.
bool DirectoryExists(const std::string& path);
// Anything exists at the path.
bool FileExists(const std::string& path);
// The directory exists already or was created, with its parents.
bool CreateDirectory(const std::string& path);

}  // namespace platform

#endif  // PLATFORM_DOCUMENTS_INCLUDE_PLATFORM_DOCUMENTS_H_
