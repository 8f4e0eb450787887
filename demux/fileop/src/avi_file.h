// AVI files in file analysis: the source takes the file information from
// media inspection and indexes the key frames on its thread by reading
// every chunk through the AVI parser core and probing the video frames; its
// packet demuxer has nothing to cut: AVI files give no packets here.
#ifndef QV_DEMUX_FILEOP_SRC_AVI_FILE_H_
#define QV_DEMUX_FILEOP_SRC_AVI_FILE_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "avi_demux.h"
#include "index_only_file.h"

namespace qv::fileop {

class CAVISource : public CIndexOnlySource {
 public:
  ~CAVISource() override;
  int OpenFile(const char* path, FILEANA_INFO* info, int64_t file_size) override;

 protected:
  int GetFileInfo() override;
  void IndexPass(void* file) override;

 private:
  // Probes a video frame of the parser; a key frame becomes an index entry.
  void GetVideoFramePara(_AVIDEMUX_PARAM_* p);

  std::string path_;
  std::unique_ptr<uint8_t[]> inspect_buffer_;  // 1 MiB, made once
};

class CAVIDemux : public CNoPacketDemux {};

// The MPEG-2 stream type a frame's first bytes show: JPEG 0xB1, MPEG-4
// visual 0x10, H.264 0x1B, else 0.
uint32_t GetVideoStreamType(const uint8_t* data, uint32_t length);

}  // namespace qv::fileop

#endif  // QV_DEMUX_FILEOP_SRC_AVI_FILE_H_
