// Codec code 4: Motion JPEG through the JPEG decoder (JPGDEC_*), one
// picture per frame, synchronous. Every probe schedules a new decoder,
// since each picture may change its size or sampling.
#ifndef QV_CODECS_SWD_SRC_MJPEG_DECODER_H_
#define QV_CODECS_SWD_SRC_MJPEG_DECODER_H_

#include "jpgdec.h"
#include "vdecode_manager.h"

namespace qv::swd {

class CMJPEGDecoder : public IVBaseDecoder {
 public:
  CMJPEGDecoder() = default;
  ~CMJPEGDecoder() override { Release(); }

  int32_t CheckSpecData(tagSWDDecodeParam* frame, tagSWDVideoInfor* info) override;
  int32_t InitDecoder(tagSWDInitParam* param, SWDOutputCallback callback, void* user) override;
  int32_t DecodeOneFrame(_ZQ_VDEC_DECODE_PROC_INFO_STR_* in, _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out,
                         int32_t* pictures) override;
  int32_t OperateDecodeThreads(int32_t) override { return SWD_E_UNSUPPORTED; }

 private:
  void Release();
  void* handle_ = nullptr;
  uint8_t* block_ = nullptr;
  JPGDEC_FORMAT_INFO format_{JPGDEC_LAYOUT_420, 3, 0};
};

}  // namespace qv::swd

#endif  // QV_CODECS_SWD_SRC_MJPEG_DECODER_H_
