// An RTP dump file: records of a 4-byte packet length (signed, host byte
// order) followed by the packet's bytes, with no file header or trailer.
// Files are created readable by their owner only, since they hold call audio.
// Used on the runtime loop thread only.
//
//   RtpWriter writer;
//   writer.start("/tmp/dumps/qvrtc_send_audio_3_20240115_09-30-05_007.rtp");
//   writer.write(packet->Data(), packet->Len());
#ifndef LIBQVRTC_SRC_RTP_WRITER_H_
#define LIBQVRTC_SRC_RTP_WRITER_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

class RtpWriter {
 public:
  RtpWriter() = default;
  // Closes the file.
  ~RtpWriter();
  RtpWriter(const RtpWriter&) = delete;
  RtpWriter& operator=(const RtpWriter&) = delete;

  // Creates or truncates the file (closing one opened before). A file that
  // cannot be opened is logged; the writer then writes nothing.
  void start(const char* path);
  // Appends one record; does nothing without a file or after a failed write.
  void write(const uint8_t* bytes, size_t len);

  // Whether records are being written.
  bool good() const { return file_ != nullptr && !failed_; }

 private:
  void close();

  FILE* file_ = nullptr;
  bool failed_ = true;
};

#endif  // LIBQVRTC_SRC_RTP_WRITER_H_
