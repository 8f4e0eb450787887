// The client folder of the media session in the application's Documents, and a writer of
// length-prefixed stream files there, all on one serial queue.
#ifndef MEDIA_INCLUDE_MEDIA_QV_MEDIA_SESSION_FILE_MGR_H_
#define MEDIA_INCLUDE_MEDIA_QV_MEDIA_SESSION_FILE_MGR_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch_queue.h"

class QVMediaSessionFileMgr {
 public:
  static QVMediaSessionFileMgr& shareInstance();

  // <home>/Documents/QVMOXClient: emptied and made anew on the first call in a process.
  std::string clientPath();
  // <client folder>/QVMOXTmpStreamFile, made whenever it is missing.
  std::string streamFileFolder();
  const std::shared_ptr<platform::DispatchQueue>& fileQueue();
  // A new "yyyy_MM_dd_HH_mm_ss.data" in the stream-file folder, made empty (owner-only) when
  // missing. Files are made only while a stream-dump switch of the log is on: otherwise the
  // path is returned and nothing is created.
  std::string createStreamFile();
  // On the file queue, waiting: opens the file for writing (nothing when it does not exist)
  // and cuts it at `offset`.
  void openFileWithPath(const std::string& path, uint64_t offset);
  // On the file queue, waiting: a header as it is, else a 4-byte little-endian length and
  // the payload.
  void writeStreamfileData(const void* data, size_t size, bool isHeader);
  // On the file queue, later: flush, close, forget.
  void closeFileHandle();

 private:
  QVMediaSessionFileMgr() = default;
  std::mutex mutex_;
  std::string client_path_;
  std::shared_ptr<platform::DispatchQueue> file_queue_;
  FILE* file_handle_ = nullptr;  // touched only on the file queue
};

#endif  // MEDIA_INCLUDE_MEDIA_QV_MEDIA_SESSION_FILE_MGR_H_
