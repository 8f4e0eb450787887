// Legacy group/block files: a 40-byte file header ("4HQZ", "4MQZ", "4MXV")
// or media header, then groups of a 48-byte group header and up to six
// blocks (20-byte block header and payload). The group reader both the
// source and the packet demuxer use, the source and the demuxer.
#ifndef QV_DEMUX_FILEOP_SRC_LEGACY_FILE_H_
#define QV_DEMUX_FILEOP_SRC_LEGACY_FILE_H_

#include <stdint.h>

#include "file_source.h"

namespace qv::fileop {

constexpr uint32_t kGroupHeader = 48;
constexpr uint32_t kBlockHeader = 20;
constexpr uint32_t kVideoGroup = 0x1000;
constexpr uint32_t kKeyGroup = 0x1001;  // word 6 of a video group

// What the group reader takes from the file's 40-byte header.
struct LegacyRules {
  uint32_t standard = 0;  // 0x1001 PAL, 0x1002 NTSC
  // Version 0x20020302: the file header's picture format stands for word 5.
  bool header_picture = false;
  uint32_t picture = 0;
  // The demuxer refuses custom picture sizes below 96 x 64.
  bool demuxer = false;

  static LegacyRules FromHeader(const uint8_t* header, bool demuxer);
};

struct LegacyGroup {
  uint32_t word[12] = {};
  uint32_t blocks = 0;
  bool video = false;
  bool key = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t first_payload = 0;                                      // payload bytes of block 0
  uint64_t Time() const { return uint64_t{word[2]} * 1000 / 64; }  // ms
  uint32_t FrameNumber() const { return word[1] - 0x1000; }
  uint32_t FrameRate() const { return word[7] == 0x1000 ? 25 : word[7] - 0x1000; }
  MEDIA_SYSTEM_TIME Date() const;
};

// Width and height of a picture format code; false when the code is not a
// valid picture size under the rules.
bool LegacyPictureSize(uint32_t code, const LegacyRules& rules, uint32_t* width, uint32_t* height);
// Whether the 48 bytes at `p` are a group header; fills `group` (words,
// counts, picture) when they are.
bool IsGroupHeader(const uint8_t* p, const LegacyRules& rules, LegacyGroup* group);
// The group at `p`: its length in bytes, -1 when the bytes end inside it,
// -2 when none starts there. A video group's picture becomes the current
// picture, which bounds the video blocks of later groups.
constexpr int64_t kGroupNeedMore = -1;
constexpr int64_t kGroupInvalid = -2;
int64_t ReadGroup(const uint8_t* p, uint64_t n, const LegacyRules& rules, uint32_t* width,
                  uint32_t* height, LegacyGroup* group);

class CVekSource : public CFileSourceBase {
 public:
  // The index thread ends before this part goes, not while the base's
  // destructor runs with the pass still on this part.
  ~CVekSource() override { Close(); }
  int GetFrameNum(uint32_t* first, uint32_t* first_high, uint32_t* last,
                  uint32_t* last_high) override;

 protected:
  int GetFileInfo() override;
  void IndexPass(void* file) override;

 private:
  // The next group of the scan with its file offset; false when the data end.
  bool NextGroup(FileScanner* scan, LegacyGroup* group, int64_t* offset);

  LegacyRules rules_;
  uint32_t width_ = 0;  // the current picture
  uint32_t height_ = 0;
  uint32_t first_frame_ = 0;
  uint64_t start_ms_ = 0;
  uint32_t first_key_offset_ = 0;
};

class CVekDefDemux : public CBlockDemux {
 public:
  CVekDefDemux();
  int SetDemuxPara(const uint8_t* header) override;
  int GetPacket(PACKET_INFO_EX* packet) override;
  int ClearDemux() override;

 private:
  void Fill(uint32_t block, uint32_t offset, PACKET_INFO_EX* packet);

  LegacyRules rules_;
  LegacyGroup group_;
  bool in_group_ = false;
  uint64_t group_length_ = 0;
  uint32_t next_block_ = 0;
  uint32_t block_offset_ = 0;  // of the next block inside the group
  bool started_ = false;       // a key group has been seen
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

}  // namespace qv::fileop

#endif  // QV_DEMUX_FILEOP_SRC_LEGACY_FILE_H_
