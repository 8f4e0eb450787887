// Codec code 6: SVAC through SVAC_*, one picture per access unit,
// synchronous. A probe that finds the two-layer setting changed schedules
// a new decoder, whose memory depends on it.
#ifndef QV_CODECS_SWD_SRC_SVAC_DECODER_H_
#define QV_CODECS_SWD_SRC_SVAC_DECODER_H_

#include "mpeg_decoders.h"

namespace qv::swd {

class CSVACDecoder : public CBlockDecoder {
 public:
  int32_t CheckSpecData(tagSWDDecodeParam* frame, tagSWDVideoInfor* info) override;
  int32_t InitDecoder(tagSWDInitParam* param, SWDOutputCallback callback, void* user) override;
  int32_t DecodeOneFrame(_ZQ_VDEC_DECODE_PROC_INFO_STR_* in, _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out,
                         int32_t* pictures) override;

 private:
  int32_t two_layer_ = 0;
  uint32_t width_ = 0, height_ = 0, crop_bottom_ = 0;
};

}  // namespace qv::swd

#endif  // QV_CODECS_SWD_SRC_SVAC_DECODER_H_
