// Transport-stream files: the frame collector that both the source and the
// packet demuxer run over 188-byte packets (PAT, the PMT of the program,
// PES data of one video and one audio stream), the source and the demuxer.
#ifndef QV_DEMUX_FILEOP_SRC_TS_FILE_H_
#define QV_DEMUX_FILEOP_SRC_TS_FILE_H_

#include <stdint.h>

#include <vector>

#include "file_source.h"
#include "private_descriptors.h"

namespace qv::fileop {

constexpr uint32_t kTsPacket = 188;
constexpr uint32_t kMaxFramePayload = 2048000;

enum FrameKind : uint32_t { kKindB = 0, kKindP = 1, kKindI = 3, kKindAudio = 4, kKindNone = 99 };

struct TsFrame {
  uint32_t kind = kKindNone;
  uint32_t pid = 0;
  uint32_t pts = 0;  // PTS >> 1: pts / 45 is milliseconds
  bool collecting = false;
  std::vector<uint8_t> payload;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t interval = 3600;  // 90 kHz ticks
};

class TsFrameCollector {
 public:
  enum Result { kConsumed = 0, kFrameDone = 1, kInvalid = -2 };
  // `source` selects the stream-type tables of the source (the demuxer's
  // leave out AAC and a few audio types).
  explicit TsFrameCollector(bool source) : source_(source) {}

  // One packet of 188 bytes. kFrameDone: the frame collected so far is
  // complete and the packet was not read; call Describe, Reset, then feed
  // the packet again.
  int Feed(const uint8_t* packet);
  // Classifies the completed frame; false for a video frame the codec
  // parser cannot describe (it is dropped).
  bool Describe(bool demuxer_rate);
  void ResetFrame();
  // The frame still collected when the data end.
  bool HasPartialFrame() const { return frame_.collecting && !frame_.payload.empty(); }

  const TsFrame& frame() const { return frame_; }
  bool pat_complete() const { return pat_complete_; }
  bool pmt_complete() const { return pmt_complete_; }
  bool is_video(uint32_t pid) const { return video_type_ != 0 && pid == video_pid_; }
  uint32_t video_codec() const;
  const DSC_SYSTEM_INFO& system() const { return system_; }
  const DSC_STREAM_INFO& video_descriptor() const { return video_dsc_; }
  // Carries the tables learnt elsewhere (the index pass starts at a key
  // frame, behind the file's first tables).
  void CopyTables(const TsFrameCollector& other);
  // The last PAT and PMT packets read (empty until the tables are complete).
  const std::vector<uint8_t>& pat_packet() const { return pat_packet_; }
  const std::vector<uint8_t>& pmt_packet() const { return pmt_packet_; }

 private:
  int Pat(const uint8_t* p, uint32_t n);
  int Pmt(const uint8_t* p, uint32_t n);
  bool VideoType(uint32_t type) const;
  bool AudioType(uint32_t type) const;

  bool source_;
  bool pat_complete_ = false;
  bool pmt_complete_ = false;
  uint32_t program_ = 0;
  uint32_t pmt_pid_ = 0x2000;  // none
  uint32_t video_type_ = 0;
  uint32_t video_pid_ = 0x2000;
  uint32_t audio_type_ = 0;
  uint32_t audio_pid_ = 0x2000;
  DSC_SYSTEM_INFO system_{};
  DSC_STREAM_INFO video_dsc_{};
  DSC_STREAM_INFO audio_dsc_{};
  TsFrame frame_;
  std::vector<uint8_t> pat_packet_;
  std::vector<uint8_t> pmt_packet_;
};

class CMPEG2TSSource : public CFileSourceBase {
 public:
  // The index thread ends before this part goes, not while the base's
  // destructor runs with the pass still on this part.
  ~CMPEG2TSSource() override { Close(); }
  int GetFrameNum(uint32_t* first, uint32_t* first_high, uint32_t* last,
                  uint32_t* last_high) override;

 protected:
  int GetFileInfo() override;
  void IndexPass(void* file) override;
  uint32_t LookupModes() const override { return 1u << FILEOP_LOOKUP_TIME_STAMP; }

 private:
  TsFrameCollector tables_{true};
  std::vector<uint8_t> first_audio_;
  uint32_t start_ms_ = 0;
  uint32_t first_key_offset_ = 0;
  uint32_t video_frames_ = 0;
};

class CVekTSDemux : public CBlockDemux {
 public:
  CVekTSDemux();
  int GetPacket(PACKET_INFO_EX* packet) override;
  int ClearDemux() override;
  void EndOfInput() override { end_ = true; }

 private:
  bool Fill(PACKET_INFO_EX* packet);

  bool returned_ = false;
  bool end_ = false;
  bool key_seen_ = false;
  uint32_t frames_ = 0;
  TsFrameCollector collector_{false};
};

}  // namespace qv::fileop

#endif  // QV_DEMUX_FILEOP_SRC_TS_FILE_H_
