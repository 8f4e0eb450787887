// Codec codes 2 and 3: MPEG-2 video (MP2DEC_*) and MPEG-4 part 2 (MP4DEC_*),
// one picture per frame, synchronous, in decoding order. Both tell the
// handle whether the stream may carry B pictures, so that the pool holds
// each anchor picture back until the B pictures shown before it are out.
#ifndef QV_CODECS_SWD_SRC_MPEG_DECODERS_H_
#define QV_CODECS_SWD_SRC_MPEG_DECODERS_H_

#include <stddef.h>

#include "vdecode_manager.h"

namespace qv::swd {

// The low-delay flag of the first MPEG-2 sequence extension before the
// first picture: 1 set, 0 clear, -1 none found (an MPEG-1 stream, or a
// frame without a sequence header).
int MpegTwoLowDelay(const uint8_t* data, uint32_t length);
// The same for the first MPEG-4 VOL: its low-delay flag when the VOL codes
// its control parameters, else 1 for a simple object (no B-VOPs) and 0 for
// any other; -1 without a VOL.
int MpegFourLowDelay(const uint8_t* data, uint32_t length);

// What the synchronous wrappers of one-block libraries share: the block,
// the instance built in it, and thread operations refused.
class CBlockDecoder : public IVBaseDecoder {
 public:
  ~CBlockDecoder() override { Release(); }
  int32_t OperateDecodeThreads(int32_t) override { return SWD_E_UNSUPPORTED; }

 protected:
  void Release();
  // A fresh block of `size` bytes, left as malloc gives it (each library
  // clears its block at creation); false when refused.
  bool AllocateBlock(size_t size);
  void* handle_ = nullptr;
  uint8_t* block_ = nullptr;
};

class CMPEG2Decoder : public CBlockDecoder {
 public:
  int32_t CheckSpecData(tagSWDDecodeParam* frame, tagSWDVideoInfor* info) override;
  int32_t InitDecoder(tagSWDInitParam* param, SWDOutputCallback callback, void* user) override;
  int32_t DecodeOneFrame(_ZQ_VDEC_DECODE_PROC_INFO_STR_* in, _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out,
                         int32_t* pictures) override;
  bool MayReorder() const override { return !low_delay_; }

 private:
  bool low_delay_ = false;
};

class CMPEG4Decoder : public CBlockDecoder {
 public:
  int32_t CheckSpecData(tagSWDDecodeParam* frame, tagSWDVideoInfor* info) override;
  int32_t InitDecoder(tagSWDInitParam* param, SWDOutputCallback callback, void* user) override;
  int32_t DecodeOneFrame(_ZQ_VDEC_DECODE_PROC_INFO_STR_* in, _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out,
                         int32_t* pictures) override;
  bool MayReorder() const override { return !low_delay_; }

 private:
  int32_t interlaced_ = 0;
  bool low_delay_ = false;
};

}  // namespace qv::swd

#endif  // QV_CODECS_SWD_SRC_MPEG_DECODERS_H_
