/*
 * Reads a media extractor until it runs dry, folds neighbouring video frames of equal codec and
 * size into groups, and answers questions about sizes, frame counts and bit rate from them.
 * SetMediaExtractor runs the whole analysis before it returns. GetMaxDurResolution merges equal
 * groups into segments and stores the results that GetDurationCount and
 * GetMaxDurResolutionFrameCount hand out, so it has to be called before those two. Nothing here
 * takes a lock.
 */
#include "fc_analyzer.h"

#include <string.h>

#include "vudevu_log.h"
#include "vudevu_media_extractor.h"
#include "vudevu_result.h"

namespace {

// Each empty read adds 5, so the 11th ends the loop (55 against 51). Good packets do not reset
// this count.
constexpr uint32_t kIdleLimit = 51;
// Reads that fail for another reason are skipped; this many in a row end
// the analysis, as for a source that stays empty.
constexpr uint32_t kFailureLimit = 50;

bool IsVideo(uint32_t codec) { return (codec >= 1 && codec <= 6) || codec == 0x100; }

}  // namespace

uint32_t FCAnalyzer::MediaCodecToFCCodec(uint32_t codec) { return IsVideo(codec) ? codec : 0; }

uint32_t FCAnalyzer::SetMediaExtractor(void* extractor) {
  if (!extractor) return FC_E_PARAMETER;
  extractor_ = extractor;
  // Drops the cached extremes so that FindExtremes scans the groups again.
  max_known_ = min_known_ = false;
  AnalyzeExtractor();
  return FC_OK;
}

uint32_t FCAnalyzer::AnalyzeExtractor() {
  uint32_t idle = 0, failures = 0;
  while (idle < kIdleLimit && failures < kFailureLimit) {
    VudevU::_PACKET_INFO_ packet{};
    const int result = MediaExtractor_GetOnePacket(extractor_, &packet);
    if (result == VudevU::MX_E_NEEDMORE || result == VudevU::MX_E_NODATA) {
      idle += 5;
      continue;
    }
    if (result != VudevU::MX_OK) {
      ++failures;
      continue;
    }
    // Cleared before the video test, so an audio packet also breaks a run of failures.
    failures = 0;
    if (!IsVideo(packet.nCodec) || !packet.pData) continue;
    const VudevU::_VPACKET_INFO_& v = packet.stVideo;
    // The first frame's time and rate are the starting point for GetBitRate.
    if (frames_ == 0) {
      first_ts_ = v.nRelTimeStamp;
      first_rate_ = v.fFrameRate;
    }
    last_ts_ = v.nRelTimeStamp;
    uint32_t width = v.nWidth, height = v.nHeight;
    uint16_t area[4];
    memcpy(area, v.stVideoArea, sizeof(area));
    // The display size, where the demultiplexer gives one inside the picture.
    if (area[2] != 0 && area[3] >= 1 && area[3] <= height && area[2] <= width) {
      width = area[2];
      height = area[3];
    }
    const uint32_t codec = MediaCodecToFCCodec(packet.nCodec);
    // Wraps to the largest uint32_t when there is no group yet; the group_count_ > 0 test must
    // therefore come before any use as an index.
    const uint32_t last = group_count_ - 1;
    // Only the newest group is compared. Frames of kinds A A B A make three groups of 2, 1 and 1;
    // GetMaxDurResolution joins the A groups later.
    if (group_count_ > 0 && codec_[last] == codec && width_[last] == width &&
        height_[last] == height) {
      ++count_[last];
    } else {
      // Stops before analysed_ is set, and the frame that needed the extra group is left out of
      // bytes_ and frames_.
      if (group_count_ == kMaxGroups) return FC_E_SUPPORT;
      codec_[group_count_] = codec;
      width_[group_count_] = width;
      height_[group_count_] = height;
      count_[group_count_] = 1;
      ++group_count_;
    }
    bytes_ += packet.nDataLen;
    ++frames_;
  }
  analysed_ = true;
  return FC_OK;
}

void FCAnalyzer::FindExtremes() {
  if (max_known_ && min_known_) return;
  // Strict comparisons keep the first of equal areas. An area of 0x4000000 (8192x8192) or more is
  // never taken as the minimum.
  uint64_t best_max = 0, best_min = 0x4000000;
  max_w_ = max_h_ = min_w_ = min_h_ = 0;
  for (uint32_t i = 0; i < group_count_; ++i) {
    const uint64_t area = static_cast<uint64_t>(width_[i]) * height_[i];
    if (area > best_max) {
      best_max = area;
      max_w_ = width_[i], max_h_ = height_[i];
    }
    if (area < best_min) {
      best_min = area;
      min_w_ = width_[i], min_h_ = height_[i];
    }
  }
  max_known_ = min_known_ = true;
}

uint32_t FCAnalyzer::GetMaxResolution(uint32_t* width, uint32_t* height) {
  if (!analysed_) return FC_E_CALLORDER;
  FindExtremes();
  if (width) *width = max_w_;
  if (height) *height = max_h_;
  return FC_OK;
}

uint32_t FCAnalyzer::GetMinResolution(uint32_t* width, uint32_t* height) {
  if (!analysed_) return FC_E_CALLORDER;
  FindExtremes();
  if (width) *width = min_w_;
  if (height) *height = min_h_;
  return FC_OK;
}

// Measures duration in frames: groups of 2, 1 and 1 for A, B, A become segments of 3 and 1. There
// are never more segments than groups, so the local arrays suffice.
uint32_t FCAnalyzer::GetMaxDurResolution(uint32_t* width, uint32_t* height, uint32_t* codec) {
  uint32_t seg_codec[kMaxGroups] = {}, seg_w[kMaxGroups] = {}, seg_h[kMaxGroups] = {},
           seg_frames[kMaxGroups] = {};
  uint32_t segments = 0;
  // With no group the empty first group stands as the only segment.
  const uint32_t groups = group_count_ ? group_count_ : 1;
  for (uint32_t i = 0; i < groups; ++i) {
    uint32_t s = 0;
    while (s < segments &&
           !(seg_codec[s] == codec_[i] && seg_w[s] == width_[i] && seg_h[s] == height_[i])) {
      ++s;
    }
    if (s == segments) {
      seg_codec[s] = codec_[i], seg_w[s] = width_[i], seg_h[s] = height_[i];
      ++segments;
    }
    seg_frames[s] += count_[i];
  }
  int chosen = -1;
  for (uint32_t s = 0; s < segments; ++s) {
    // Other codecs still count as segments but cannot be chosen.
    if (seg_codec[s] != 0x100 && seg_codec[s] != 5) continue;
    VU_LOG(VudevU::MXLOG_INFO, "Duration[%d] codec is %d frameNum is[%d]", s, seg_codec[s],
           seg_frames[s]);
    // On a tie the segment seen first stays chosen.
    if (chosen < 0 || seg_frames[s] > seg_frames[chosen]) chosen = static_cast<int>(s);
  }
  // With no eligible segment the first one supplies size and codec, while its frame count is
  // reported as 0.
  const uint32_t pick = chosen < 0 ? 0 : static_cast<uint32_t>(chosen);
  long_w_ = seg_w[pick], long_h_ = seg_h[pick], long_codec_ = seg_codec[pick];
  long_frames_ = chosen < 0 ? 0 : seg_frames[pick];
  segments_ = segments;
  if (width) *width = long_w_;
  if (height) *height = long_h_;
  if (codec) *codec = long_codec_;
  return FC_OK;
}

uint32_t FCAnalyzer::GetDurationCount() {
  VU_LOG(VudevU::MXLOG_INFO, "GetDurationCount %d", segments_);
  return segments_;
}

uint32_t FCAnalyzer::GetTotalVFrameNum() {
  VU_LOG(VudevU::MXLOG_INFO, "GetTotal FrameNum %d", frames_);
  return frames_;
}

uint32_t FCAnalyzer::GetMaxDurResolutionFrameCount() {
  VU_LOG(VudevU::MXLOG_INFO, "GetTotal maxDurationFrameNum %d", long_frames_);
  return long_frames_;
}

uint32_t FCAnalyzer::GetBitRate() {
  uint64_t duration;
  // A single frame, or times that do not advance, gives no usable span; the length then comes from
  // the frame count, 50 frames at 25 per second being 2000 ms.
  if (last_ts_ > first_ts_) {
    duration = last_ts_ - first_ts_;
  } else {
    const double rate = first_rate_ > 0 ? first_rate_ : 25.0;
    duration = static_cast<uint64_t>(frames_ * 1000.0 / rate);
  }
  // No video at all: no duration, and no bit rate.
  if (duration == 0) return 0;
  // Units of 1024 bits per second: 256000 bytes over 2000 ms give 1000. Multiplying first keeps
  // the integer divisions from losing precision early.
  return static_cast<uint32_t>(bytes_ * 8 * 1000 / duration / 1024);
}
