// Program-stream files: the unit reader that both the source and the packet
// demuxer run (pack headers, program stream maps with our private
// descriptors, PES packets), the global-time clock, the source and the
// demuxer.
#ifndef QV_DEMUX_FILEOP_SRC_PS_FILE_H_
#define QV_DEMUX_FILEOP_SRC_PS_FILE_H_

#include <stdint.h>

#include <deque>
#include <vector>

#include "file_source.h"

namespace qv::fileop {

// Frame kinds of a unit and of a frame.
enum PsKind : uint32_t {
  kPsB = 0,
  kPsP = 1,
  kPsRef = 2,  // reference frame of a temporal-layer stream
  kPsI = 3,
  kPsAudio = 4,
  kPsPrivate = 5,
};

// Date and time carried by the stream descriptor and moved on by PTS.
struct PsClock {
  uint32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  // Adds `elapsed_ms`, carrying into seconds, minutes, hours, days, months
  // and years.
  void Advance(uint64_t elapsed_ms);
  MEDIA_SYSTEM_TIME Time() const {
    return SystemTime(year, month, day, hour, minute, second, millisecond);
  }
};

// Days of `month` in `year`; 0 for a month out of 1..12.
uint32_t DaysInMonth(uint32_t year, uint32_t month);

// What the program stream map says.
struct PsStreamInfo {
  bool psm_seen = false;
  uint32_t video_type = 0;
  uint32_t audio_type = 0;
  uint32_t private_type = 0;
  bool maker = false;  // our stream or device descriptor was read
  bool has_time = false;
  PsClock time;  // stream descriptor's date and time
  uint32_t width = 0, height = 0;
  uint32_t b_frames = 0;  // B frames after each P frame
  bool temporal = false;
  uint32_t interval = 0;  // 90 kHz ticks
  bool clip = false;
  uint32_t clip_width = 0, clip_height = 0;
  uint32_t channels = 0, sample_rate = 0, bit_rate = 0;
  bool audio_descriptor = false;
};

// One unit read at the start of a byte range.
struct PsUnit {
  uint32_t stream_id = 0;
  uint32_t length = 0;
  bool pes = false;
  bool has_pts = false;
  uint32_t pts = 0;  // PTS >> 1
  bool priority = false;
  bool ends_sequence = false;  // last PES header byte has bit 0 clear
  bool has_frame_number = false;
  uint32_t frame_number = 0;
  uint32_t payload = 0;  // offset of the PES payload in the unit
  uint32_t payload_length = 0;
};

constexpr int kPsNeedMore = -1;
constexpr int kPsInvalid = -2;

// Reads the unit at `p`: its length, kPsNeedMore or kPsInvalid. A map
// updates `info` (source: also the maker flag).
int ReadPsUnit(const uint8_t* p, uint32_t n, bool source, PsStreamInfo* info, PsUnit* unit);

class CMPEG2PSSource : public CFileSourceBase {
 public:
  // The index thread ends before this part goes, not while the base's
  // destructor runs with the pass still on this part.
  ~CMPEG2PSSource() override { Close(); }
  int GetFrameNum(uint32_t* first, uint32_t* first_high, uint32_t* last,
                  uint32_t* last_high) override;

  // A frame as the source's reader hands it out.
  struct Frame {
    uint32_t kind = kPsP;
    bool video = false;
    bool classified = false;  // a video frame the source counts
    uint32_t pts = 0;
    uint32_t frame_number = 0;
    int64_t offset = 0;  // file offset of its first unit
    int64_t end = 0;     // file offset behind it
    uint32_t width = 0, height = 0;
    MEDIA_SYSTEM_TIME time{};
  };

 protected:
  int GetFileInfo() override;
  void IndexPass(void* file) override;

 private:
  uint32_t first_frame_ = 0;
  uint32_t last_frame_ = 0;
  uint32_t start_ms_ = 0;
  uint32_t first_key_offset_ = 0;
  bool maker_ = false;
  uint32_t counted_frames_ = 0;
  PsStreamInfo index_info_;
};

class CVekPSDemux : public CBlockDemux {
 public:
  CVekPSDemux();
  int GetPacket(PACKET_INFO_EX* packet) override;
  int ClearDemux() override;
  void EndOfInput() override { end_ = true; }

 private:
  struct Frame {
    bool valid = false;
    uint32_t kind = kPsP;
    uint32_t pts = 0;
    uint32_t frame_number = 0;
    uint32_t end = 0;  // buffer offset behind the frame
    PsClock time;
  };
  // A unit sequence is complete: joins it to the held frame, or queues it.
  void Complete(const Frame& sequence);
  int Emit(const Frame& frame, PACKET_INFO_EX* packet);
  void Shifted(uint32_t by) override;

  uint32_t consume_to_ = 0;  // end of the packet returned last
  bool returned_ = false;
  bool end_ = false;
  PsStreamInfo info_;
  Frame unit_;               // the unit sequence being read
  Frame pending_;            // the held frame
  std::deque<Frame> ready_;  // frames to return, in file order
  PsClock clock_;
  uint32_t reference_ = 0;
  bool have_reference_ = false;
  uint32_t b_left_ = 0;  // B frames still numbered after a P frame
  uint32_t b_base_ = 0;
  uint32_t b_index_ = 0;
};

}  // namespace qv::fileop

#endif  // QV_DEMUX_FILEOP_SRC_PS_FILE_H_
