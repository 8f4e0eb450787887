// DHAV files: the source and the packet demuxer both drive the DHAV parser
// core, which finds each frame and describes it; neither reads a 40-byte
// header (DHAV files have none).
#ifndef QV_DEMUX_FILEOP_SRC_DHAV_FILE_H_
#define QV_DEMUX_FILEOP_SRC_DHAV_FILE_H_

#include <stdint.h>

#include "dhav_demux.h"
#include "file_source.h"

namespace qv::fileop {

// One instance of the parser core in memory of its own.
class DhavCore {
 public:
  DhavCore() = default;
  DhavCore(const DhavCore&) = delete;
  DhavCore& operator=(const DhavCore&) = delete;
  ~DhavCore() { Destroy(); }
  // 0, 0x80000000 when the core refuses, 0x80000004 without memory.
  int Create();
  void Destroy();
  void* handle() const { return handle_; }

 private:
  alignas(8) uint8_t memory_[DHAV_DEMUX_MEM_SIZE] = {};
  void* handle_ = nullptr;
};

// A frame found by the source's scan.
struct DhavFrame {
  DHAV_DEMUX_OUTPUT record{};
  int64_t offset = 0;  // file offset of its "DHAV"
};

class CDHAVSource : public CFileSourceBase {
 public:
  int InitSource() override;
  int ReleaseSource() override;
  int GetFrameNum(uint32_t* first, uint32_t* first_high, uint32_t* last,
                  uint32_t* last_high) override;

 protected:
  int GetFileInfo() override;
  void IndexPass(void* file) override;

 private:
  // The next frame of the scan; false when the data end (or a stop).
  bool NextFrame(FileScanner* scan, DhavFrame* frame);

  DhavCore core_;
  uint32_t first_frame_ = 0;
  uint32_t last_frame_ = 0;
  uint32_t start_ms_ = 0;
  uint32_t first_key_offset_ = 0;
};

class CDHAVDemux : public CBlockDemux {
 public:
  CDHAVDemux();
  int InitDemux() override;
  int ReleaseDemux() override;
  int GetPacket(PACKET_INFO_EX* packet) override;
  int ClearDemux() override;

 private:
  DhavCore core_;
};

// The packet record of a frame the core described; false for a frame type
// that gives no packet.
bool DhavPacket(const DHAV_DEMUX_OUTPUT& frame, PACKET_INFO_EX* packet);

}  // namespace qv::fileop

#endif  // QV_DEMUX_FILEOP_SRC_DHAV_FILE_H_
