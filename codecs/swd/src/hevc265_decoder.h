// Codec code 5: the H.265 decoder (HEVCDEC_*), decoding into pool pictures,
// on its frame threads when it has several, and reporting each picture and
// the buffers it lets go through its post-decode callback.
#ifndef QV_CODECS_SWD_SRC_HEVC265_DECODER_H_
#define QV_CODECS_SWD_SRC_HEVC265_DECODER_H_

#include <stdint.h>

#include "hevc_decoder.h"
#include "vdecode_manager.h"
#include "vek_ring.h"

namespace qv::swd {

class CHEVC265Decoder : public IVBaseDecoder {
 public:
  static constexpr int kRing = 9;

  CHEVC265Decoder() = default;
  ~CHEVC265Decoder() override;

  int32_t CheckSpecData(tagSWDDecodeParam* frame, tagSWDVideoInfor* info) override;
  int32_t InitDecoder(tagSWDInitParam* param, SWDOutputCallback callback, void* user) override;
  int32_t DecodeOneFrame(_ZQ_VDEC_DECODE_PROC_INFO_STR_* in, _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out,
                         int32_t* pictures) override;
  int32_t OperateDecodeThreads(int32_t operation) override;
  int32_t DecodeParamSet(uint8_t* data, uint32_t length) override;
  bool MayReorder() const override { return may_reorder_; }
  int32_t ReorderDepth() const override { return reorder_depth_; }

  // Bytes of one block map: one per coding block of the size rounded up to
  // 16, for a coding block of 2^log2_ctb.
  static uint32_t BlockMapBytes(uint32_t width, uint32_t height, uint32_t log2_ctb);

 private:
  static int32_t PostDecode(int32_t result, _VEK_VIDEO_DECODER_PROCESS_PARAM_STRU* rec,
                            void* handle, int32_t reserved, void* user);
  void OnPicture(int32_t result, _VEK_VIDEO_DECODER_PROCESS_PARAM_STRU* rec);
  int32_t Create(tagSWDInitParam* param, int32_t tiles);
  void Release();

  void* handle_ = nullptr;
  uint8_t* blocks_[50] = {};
  uint32_t sizes_[50] = {};
  VekRingEntry ring_[kRing] = {};
  uint32_t block_map_size_ = 0;
  int ring_index_ = 0;
  int32_t conceal_ = 0;
  tagSWDVideoInfor info_{};
  int32_t tile_word_ = 0;
  bool may_reorder_ = false;
  int32_t reorder_depth_ = -1;
  SWDOutputCallback callback_ = nullptr;
  void* user_ = nullptr;
};

}  // namespace qv::swd

#endif  // QV_CODECS_SWD_SRC_HEVC265_DECODER_H_
