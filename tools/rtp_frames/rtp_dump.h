// Reads an RTP dump file as the transport's RtpWriter writes it: records of a
// 4-byte packet length (signed, host byte order) followed by the packet.
//
//   RtpDumpReader reader(file);
//   std::vector<uint8_t> packet;
//   while (reader.next(&packet)) use(packet);
//   if (reader.error() != RtpDumpReader::kNone) report(reader.record_offset());
#ifndef TOOLS_RTP_FRAMES_RTP_DUMP_H_
#define TOOLS_RTP_FRAMES_RTP_DUMP_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <vector>

namespace rtp_frames {

class RtpDumpReader {
 public:
  // Shortest and longest packet a record may hold: an RTP fixed header, and
  // the transport's packet buffer.
  static constexpr int32_t kMinLength = 12;
  static constexpr int32_t kMaxLength = 1500;

  enum Error {
    kNone,
    kTruncated,  // the file ends inside a record
    kBadLength,  // a length outside kMinLength..kMaxLength
    kReadFailed,
  };

  // Reads from the file's current position; the caller keeps it open.
  explicit RtpDumpReader(FILE* file) : file_(file) {}

  // The next packet; false at the end of the file or at a damaged record,
  // after which error() tells which and record_offset() where.
  bool next(std::vector<uint8_t>* packet);

  Error error() const { return error_; }
  // Byte offset of the last record read, or of the damaged one.
  uint64_t record_offset() const { return record_offset_; }
  // The length word of a record refused for it.
  int32_t bad_length() const { return bad_length_; }
  uint64_t records() const { return records_; }

 private:
  // Reads exactly n bytes; false (setting error_) when fewer came.
  bool read_exact(void* buffer, size_t n);

  FILE* file_;
  Error error_ = kNone;
  uint64_t offset_ = 0;
  uint64_t record_offset_ = 0;
  int32_t bad_length_ = 0;
  uint64_t records_ = 0;
};

}  // namespace rtp_frames

#endif  // TOOLS_RTP_FRAMES_RTP_DUMP_H_
