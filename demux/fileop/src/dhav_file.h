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

// DHAV frames carry 16-bit millisecond times, which wrap every 65.5 s: the
// clock follows them frame by frame (a step is taken as the shortest way
// round, so small steps back stay steps back) into a time that does not wrap.
class DhavClock {
 public:
  // The first frame's time is taken as it stands, or near `hint` when one was
  // set (a jump to a frame whose unwrapped time the index knows).
  uint64_t Unwrap(uint32_t time16);
  void Reset() { started_ = false; }
  void Hint(uint64_t near_ms) {
    started_ = true;
    last_ = near_ms;
  }

 private:
  bool started_ = false;
  uint64_t last_ = 0;
};

// The time of `later`, a frame `elapsed_ms` (as its calendar time tells,
// to the second) after the frame at `earlier_ms`: the 16-bit step from the
// earlier frame plus as many whole wraps as the calendar time asks.
uint64_t DhavTimeAfter(uint64_t earlier_ms, uint32_t later16, int64_t elapsed_ms);

// A frame found by the source's scan.
struct DhavFrame {
  DHAV_DEMUX_OUTPUT record{};
  int64_t offset = 0;  // file offset of its "DHAV"
};

class CDHAVSource : public CFileSourceBase {
 public:
  // The index thread ends before this part goes, not while the base's
  // destructor runs with the pass still on this part.
  ~CDHAVSource() override { Close(); }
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
  void SetTimeHint(uint64_t near_ms) override { clock_.Hint(near_ms); }

 private:
  DhavCore core_;
  DhavClock clock_;
};

// The packet record of a frame the core described, at `time_ms` (its
// unwrapped time); false for a frame type that gives no packet.
bool DhavPacket(const DHAV_DEMUX_OUTPUT& frame, uint64_t time_ms, PACKET_INFO_EX* packet);

}  // namespace qv::fileop

#endif  // QV_DEMUX_FILEOP_SRC_DHAV_FILE_H_
