/*
 * Writes blocks of stream data to timestamped files in a private folder under the app's documents
 * directory. A file is named and possibly created first, then opened at an offset, fed with blocks
 * and closed. The open handle is touched only on one serial queue, so opening, writing and closing
 * keep the order in which they were queued, while mutex_ guards the lazily built folder path and
 * the queue pointer.
 */
#include "media/qv_media_session_file_mgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "media/qv_video_talk_log.h"
#include "platform/app_home.h"

QVMediaSessionFileMgr& QVMediaSessionFileMgr::shareInstance() {
  // Never deleted, so the raw this held by the task that closeFileHandle() queues stays valid.
  static auto* mgr = new QVMediaSessionFileMgr();
  return *mgr;
}

std::string QVMediaSessionFileMgr::clientPath() {
  std::lock_guard<std::mutex> g(mutex_);
  if (client_path_.empty()) {
    const std::string docs = platform::AppDocuments();
    client_path_ = docs + "/QVMOXClient";
    std::error_code ec;
    // Reached on the first call in a process: whatever an earlier run left here is deleted, so its
    // file paths must not be kept across launches.
    std::filesystem::remove_all(client_path_, ec);
    const bool made = mkdir(client_path_.c_str(), 0700) == 0;
    QV_FLOG(0, "-[QVMediaSessionFileMgr clientPath]",
            "==== Create Folder QVMOXClient %s =====", made ? "YES" : "NO");
  }
  return client_path_;
}

std::string QVMediaSessionFileMgr::streamFileFolder() {
  const std::string folder = clientPath() + "/QVMOXTmpStreamFile";
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) {
    const bool made = platform::MakeFolders(folder);
    QV_FLOG(0, "-[QVMediaSessionFileMgr streamFileFolder]",
            "==== Create Folder QVMOXTmpStreamFile %s =====", made ? "YES" : "NO");
  }
  return folder;
}

const std::shared_ptr<platform::DispatchQueue>& QVMediaSessionFileMgr::fileQueue() {
  std::lock_guard<std::mutex> g(mutex_);
  if (!file_queue_) file_queue_ = platform::DispatchQueue::CreateSerial("qvmedia.stream-file");
  return file_queue_;
}

std::string QVMediaSessionFileMgr::createStreamFile() {
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  char name[40];
  strftime(name, sizeof name, "%Y_%m_%d_%H_%M_%S", &local);
  const std::string path = streamFileFolder() + "/" + name + ".data";
  auto log = QVVideoTalkLog::sharedInstance();
  // The path is returned whether or not a file is made; openFileWithPath() does not create files,
  // so without logging it finds none and leaves the handle null.
  if (log && (log->openVideoLog() || log->openAudioLog())) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  return path;
}

void QVMediaSessionFileMgr::openFileWithPath(const std::string& path, uint64_t offset) {
  fileQueue()->Sync([&] {
    if (file_handle_ != nullptr) fclose(file_handle_);
    file_handle_ = nullptr;
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    // Cuts off everything past offset and continues there: with offset 100, a 250-byte file
    // shrinks to 100 bytes and the next write lands at byte 100.
    if (ftruncate(fd, static_cast<off_t>(offset)) != 0 ||
        lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      close(fd);
      return;
    }
    file_handle_ = fdopen(fd, "wb");
    // A successful fdopen owns fd, and fclose will close it; only on failure must it be closed
    // here.
    if (file_handle_ == nullptr) close(fd);
  });
}

void QVMediaSessionFileMgr::writeStreamfileData(const void* data, size_t size, bool isHeader) {
  fileQueue()->Sync([&] {
    if (file_handle_ == nullptr || (data == nullptr && size > 0)) return;
    // Blocks other than the header get a 4-byte little-endian length first, so a reader can split
    // them: 300 bytes are preceded by 2C 01 00 00.
    if (!isHeader) {
      const uint32_t n = static_cast<uint32_t>(size);
      const uint8_t le[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                             static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
      fwrite(le, 1, 4, file_handle_);
    }
    if (size > 0) fwrite(data, 1, size, file_handle_);
  });
}

void QVMediaSessionFileMgr::closeFileHandle() {
  fileQueue()->Async([this] {
    if (file_handle_ == nullptr) return;
    if (ftello(file_handle_) > 0) {
      fflush(file_handle_);
      fsync(fileno(file_handle_));
    }
    fclose(file_handle_);
    file_handle_ = nullptr;
  });
}
