// The frame parser behind CODECParse_*: a frame-end search per codec over the
// caller's growing buffer, then a codec-info step that walks the new part of
// the frame for its units, type and parameter sets.
#ifndef QV_DEMUX_SRC_FRAME_MANAGER_H_
#define QV_DEMUX_SRC_FRAME_MANAGER_H_

#include <stdint.h>

#include "codec_parse.h"
#include "current_frame_info.h"

namespace _RAW_DATA_DEMUX_NAMESPACE_ {

class CFrameManager {
 public:
  explicit CFrameManager(uint32_t codec);

  static bool Supports(uint32_t codec);

  int32_t InputData(const uint8_t* data, uint32_t length, uint32_t* remainder);
  int32_t OutputData(uint32_t last, const uint8_t* data, uint32_t length, FRAME_INFO* frame,
                     VIDEO_INTRA_CODEC_INFO* codec_info);
  int32_t OutputLastData(FRAME_INFO* frame, VIDEO_INTRA_CODEC_INFO* codec_info);
  void Reset();

 private:
  // The search's answer when it has no frame end yet.
  static constexpr int64_t kNoEnd = -1;

  int32_t IsOneNalu(uint32_t* remainder);
  int64_t H264FindFrameEnd();
  int64_t H265FindFrameEnd();
  int64_t MPEG2FindFrameEnd();
  int64_t MPEG4FindFrameEnd();
  int64_t SVACFindFrameEnd();

  int32_t GetCodecInfo();
  int32_t H264GetCodecInfo();
  int32_t H265GetCodecInfo();
  int32_t MPEG2GetCodecInfo();
  int32_t MPEG4GetCodecInfo();
  int32_t MJPEGGetCodecInfo();
  int32_t SVACGetCodecInfo();

  int32_t AddUnit(uint32_t type, uint32_t length, const uint8_t* start);
  void ClearSearch();

  uint32_t codec_;
  uint32_t frame_ready_ = 0;
  FRAME_INFO frame_{};
  VIDEO_INTRA_CODEC_INFO codec_info_{};
  _CURRENT_FRAME_INFO_ cur_{};
  // What the slice-header reader needs of the last SPS (SVAC: of the last
  // sequence header, whose field pictures carry flags before the address).
  uint32_t sps_interlaced_ = 0;
  // The latest input, for OutputLastData.
  const uint8_t* last_data_ = nullptr;
  uint32_t last_length_ = 0;
};

}  // namespace _RAW_DATA_DEMUX_NAMESPACE_

#endif  // QV_DEMUX_SRC_FRAME_MANAGER_H_
