// What the formats without packets in file analysis (MP4, AVI) share: a
// source whose reads find the end of the file at once and whose frame range
// is that of its information, and a packet demuxer with nothing to cut.
#ifndef QV_DEMUX_FILEOP_SRC_INDEX_ONLY_FILE_H_
#define QV_DEMUX_FILEOP_SRC_INDEX_ONLY_FILE_H_

#include <stdint.h>

#include "file_source.h"

namespace qv::fileop {

class CIndexOnlySource : public CFileSourceBase {
 public:
  // No packets: reading ends at once instead of feeding the whole file to
  // a demuxer that takes nothing.
  int ReadFileData() override { return kFail; }
  int GetFrameNum(uint32_t* first, uint32_t* first_high, uint32_t* last,
                  uint32_t* last_high) override {
    if (first == nullptr || first_high == nullptr || last == nullptr || last_high == nullptr) {
      return kParam;
    }
    *first = *first_high = *last_high = 0;
    *last = record().video[0] != nullptr ? record().video[0]->lastFrame : 0;
    return kOk;
  }
};

class CNoPacketDemux : public IFileDemux {
 public:
  int InitDemux() override { return kOk; }
  int ReleaseDemux() override { return kOk; }
  int SetDemuxPara(const uint8_t*) override { return kOk; }
  int InputData(const uint8_t*, uint32_t) override { return kOk; }
  // The end of the file, not success with an untouched packet.
  int GetPacket(PACKET_INFO_EX*) override { return kFail; }
  int ClearDemux() override { return kOk; }
};

}  // namespace qv::fileop

#endif  // QV_DEMUX_FILEOP_SRC_INDEX_ONLY_FILE_H_
