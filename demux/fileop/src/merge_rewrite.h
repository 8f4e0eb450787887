// What a merge changes in the packets of its files so that the merged file
// runs on without a jump: program-stream frame numbers (pack headers) and
// PES time stamps, or the frame and time words of legacy group headers,
// continue from where the previous file ended.
#ifndef QV_DEMUX_FILEOP_SRC_MERGE_REWRITE_H_
#define QV_DEMUX_FILEOP_SRC_MERGE_REWRITE_H_

#include <stdint.h>

#include <vector>

#include "fileop.h"

namespace qv::fileop {

class MergeRewrite {
 public:
  // A new merge: numbers and times start again.
  void Reset() { *this = MergeRewrite(); }
  // The next file: its offsets are learnt from its first units.
  void NextFile() { frame_offset_set_ = video_offset_set_ = audio_offset_set_ = false; }
  // Rewrites a program-stream packet in place; units the walk cannot read
  // and everything behind them stay as they are.
  void RewritePs(uint8_t* data, uint64_t length, const PACKET_INFO_EX& packet);
  // A byte inserted before input offset `at` of the last program-stream
  // packet rewritten, or (kDrop) the byte at `at` left out: a pack header
  // whose new number needs one stuffing byte more or less than its old one
  // (see pack_number.h). The pack headers already say their new length.
  struct Splice {
    static constexpr int kDrop = -1;
    uint64_t at;
    int byte;
  };
  const std::vector<Splice>& Splices() const { return splices_; }
  // Rewrites a legacy packet in place when it begins with a group header
  // (the packets of a group's later blocks begin with their block header).
  void RewriteLegacy(uint8_t* data, uint64_t length, const PACKET_INFO_EX& packet);

 private:
  // Kept across the files of a merge.
  uint32_t next_frame_number_ = 0;
  uint32_t next_video_time_ = 0;  // ms
  uint32_t next_audio_time_ = 0;  // ms
  // Legacy groups that are not video groups count on their own; legacy
  // times are in 1/64 s.
  uint32_t next_other_frame_number_ = 0;
  uint32_t next_other_time_ = 0;
  // Per file: what is taken off its numbers and times.
  bool frame_offset_set_ = false;
  bool video_offset_set_ = false;
  bool audio_offset_set_ = false;
  uint32_t frame_offset_ = 0;
  uint32_t video_offset_ = 0;
  uint32_t audio_offset_ = 0;  // also of legacy groups that are not video groups
  uint32_t other_frame_offset_ = 0;
  std::vector<Splice> splices_;
};

}  // namespace qv::fileop

#endif  // QV_DEMUX_FILEOP_SRC_MERGE_REWRITE_H_
