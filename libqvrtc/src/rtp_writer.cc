/*
 * Appends length-prefixed packets to a stdio stream that start() opens; one failed write stops
 * recording until the next start(), and close() restores the initial state.
 */
#include "libqvrtc/src/rtp_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "libqvrtc/src/qv_log.h"

RtpWriter::~RtpWriter() { close(); }

void RtpWriter::start(const char* path) {
  close();
  const int fd =
      path == nullptr ? -1 : ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // An existing file keeps its mode on O_TRUNC; call audio stays owner-only.
    if (fchmod(fd, 0600) == 0) file_ = fdopen(fd, "wb");
    // Only a successful fdopen hands the descriptor to the stream, for fclose to release.
    if (file_ == nullptr) ::close(fd);
  }
  if (file_ == nullptr) {
    QVRTC_LOG(2, "cannot open file %s", path);
    return;
  }
  failed_ = false;
}

void RtpWriter::write(const uint8_t* bytes, size_t len) {
  if (!good() || len > INT32_MAX) return;
  const int32_t length = static_cast<int32_t>(len);
  if (fwrite(&length, sizeof(length), 1, file_) != 1 ||
      (len > 0 && fwrite(bytes, len, 1, file_) != 1)) {
    // Part of a record may already be written, so a reader would misplace whatever followed it.
    failed_ = true;
  }
}

void RtpWriter::close() {
  if (file_ != nullptr) fclose(file_);
  file_ = nullptr;
  failed_ = true;
}
