// Codec code 1: the legacy H.264 decoder (H264_*), synchronous, up to three
// pictures (an anchor and its B pictures) per frame packet.
#ifndef QV_CODECS_SWD_SRC_VEK264_DECODER_H_
#define QV_CODECS_SWD_SRC_VEK264_DECODER_H_

#include "vdecode_manager.h"

namespace qv::swd {

class CVEK264Decoder : public IVBaseDecoder {
 public:
  CVEK264Decoder() = default;
  ~CVEK264Decoder() override { Release(); }

  int32_t CheckSpecData(tagSWDDecodeParam*, tagSWDVideoInfor*) override { return 0; }
  int32_t InitDecoder(tagSWDInitParam* param, SWDOutputCallback callback, void* user) override;
  int32_t DecodeOneFrame(_ZQ_VDEC_DECODE_PROC_INFO_STR_* in, _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out,
                         int32_t* pictures) override;
  int32_t OperateDecodeThreads(int32_t) override { return SWD_E_UNSUPPORTED; }

 private:
  void Release();
  void* handle_ = nullptr;
  uint8_t* block_ = nullptr;
  uint32_t width_ = 0, height_ = 0;
};

}  // namespace qv::swd

#endif  // QV_CODECS_SWD_SRC_VEK264_DECODER_H_
