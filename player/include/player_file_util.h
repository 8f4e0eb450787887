// The folders of the player's debug dumps and snapshots, under the
// application's Documents folder: "ZozoruDIV" with one sub-folder per stage
// ("Source", "Splite", "Decode", "Render", "Picture"), made on first request.
// No state: every request looks at the file system again; a folder that
// cannot be made is not reported (the path is given and opening a file in
// it fails later).
#ifndef QV_PLAYER_PLAYER_FILE_UTIL_H_
#define QV_PLAYER_PLAYER_FILE_UTIL_H_

#include <stdio.h>

#include <string>

class PlayerFileUtil {
 public:
  static std::string documentDirectoryPath();
  // Documents/ZozoruDIV/name, made (with ZozoruDIV) when missing.
  static std::string GetSonDirectoryPath(const std::string& name);
  static std::string SourceDirectoryPath() { return GetSonDirectoryPath("Source"); }
  static std::string SpliteDirectoryPath() { return GetSonDirectoryPath("Splite"); }
  static std::string DecodeDirectoryPath() { return GetSonDirectoryPath("Decode"); }
  static std::string RenderDirectoryPath() { return GetSonDirectoryPath("Render"); }
  static std::string PictureDirectoryPath() { return GetSonDirectoryPath("Picture"); }
  static bool directoryExist(const std::string& path);
  static bool fileExist(const std::string& path);
  // parent/name exists already or could be made (parents too).
  static bool createDirectoryAtParentDirectory(const std::string& parent, const std::string& name);
};

// Appends to a debug dump file; always 0. `on` 0 closes an open file and
// nulls the handle. Otherwise data of length 1 or more are written (the path
// opened "wb" on first use; an open failure leaves the handle null) and
// flushed.
int WriteFile(FILE*& file, const char* path, const void* data, int length, int on);

#endif  // QV_PLAYER_PLAYER_FILE_UTIL_H_
