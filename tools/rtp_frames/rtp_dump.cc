/*
 * Reads length-prefixed records one at a time, tracking the byte offset so that damage can be
 * located. The first error sticks: later calls to next return false without reading.
 */
#include "tools/rtp_frames/rtp_dump.h"

#include <string.h>

namespace rtp_frames {

bool RtpDumpReader::read_exact(void* buffer, size_t n) {
  const size_t got = fread(buffer, 1, n, file_);
  offset_ += got;
  if (got == n) return true;
  error_ = ferror(file_) ? kReadFailed : kTruncated;
  return false;
}

bool RtpDumpReader::next(std::vector<uint8_t>* packet) {
  if (error_ != kNone) return false;
  const uint64_t at = offset_;
  uint8_t head[4];
  const size_t got = fread(head, 1, sizeof(head), file_);
  offset_ += got;
  // The end of the file leaves error_ at kNone and record_offset_ on the last record.
  if (got == 0 && !ferror(file_)) return false;  // a clean end between records
  record_offset_ = at;
  if (got != sizeof(head)) {
    error_ = ferror(file_) ? kReadFailed : kTruncated;
    return false;
  }
  int32_t length;
  memcpy(&length, head, sizeof(length));
  // Checked before the resize, where a negative length would become a huge size.
  if (length < kMinLength || length > kMaxLength) {
    bad_length_ = length;
    error_ = kBadLength;
    return false;
  }
  packet->resize(static_cast<size_t>(length));
  if (!read_exact(packet->data(), packet->size())) return false;
  ++records_;
  return true;
}

}  // namespace rtp_frames
