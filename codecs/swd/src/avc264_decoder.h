// Codec code 256: the main H.264 decoder (AVC_*), decoding into pool
// pictures on its own frame threads and reporting each picture, and the
// buffers it lets go, through its post-decode callback.
#ifndef QV_CODECS_SWD_SRC_AVC264_DECODER_H_
#define QV_CODECS_SWD_SRC_AVC264_DECODER_H_

#include <stdint.h>

#include <vector>

#include "avc_decoder.h"
#include "vdecode_manager.h"
#include "vek_ring.h"

namespace qv::swd {

// Probed sides above this are refused: the pool's sizes stay far from
// wrapping and no hostile header makes a huge pool.
inline constexpr uint32_t kMaxSide = 8192;

// Watermark blocks: "ZWMI" or "VUZA", a 16-bit length, the payload.
bool WatermarkHead(const uint8_t* block);

// Whether the first sequence parameter set of an access unit lets pictures
// be shown in another order than coded: not Baseline, and an order count
// other than type 2 (which fixes display order to decoding order). False
// when no readable SPS is found.
bool H264SpsMayReorder(const uint8_t* data, uint32_t length);
// How many pictures of that SPS's stream may precede one in decoding order and follow it in
// display order: its VUI's count, 0 when it may not reorder, -1 when no readable SPS is found or
// it does not tell.
int32_t H264SpsReorderDepth(const uint8_t* data, uint32_t length);

class CAVC264Decoder : public IVBaseDecoder {
 public:
  // The decoder calls back with the record a frame was given: the ring outlasts the most frames it
  // keeps in flight (two per thread, 8 threads) and the one being filled.
  static constexpr int kRing = 17;

  CAVC264Decoder() = default;
  ~CAVC264Decoder() override;

  int32_t CheckSpecData(tagSWDDecodeParam* frame, tagSWDVideoInfor* info) override;
  int32_t InitDecoder(tagSWDInitParam* param, SWDOutputCallback callback, void* user) override;
  int32_t DecodeOneFrame(_ZQ_VDEC_DECODE_PROC_INFO_STR_* in, _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out,
                         int32_t* pictures) override;
  int32_t OperateDecodeThreads(int32_t operation) override;
  int32_t DecodeParamSet(uint8_t* data, uint32_t length) override;
  int32_t SetSVCFlag(int32_t flag) override;
  bool MayReorder() const override { return may_reorder_; }
  int32_t ReorderDepth() const override { return reorder_depth_; }

 private:
  static void PostDecode(int32_t result, _VEK_VIDEO_DECODER_PROCESS_PARAM_STRU* rec, void* handle,
                         int32_t reserved, void* user);
  void OnPicture(int32_t result, _VEK_VIDEO_DECODER_PROCESS_PARAM_STRU* rec);
  void Release();

  void* handle_ = nullptr;
  uint8_t* blocks_[50] = {};
  uint32_t sizes_[50] = {};
  VekRingEntry ring_[kRing] = {};
  uint32_t block_map_size_ = 0;
  int ring_index_ = 0;
  uint32_t picture_length_ = 0;
  int32_t conceal_ = 0;
  int32_t interlaced_ = 0;
  tagSWDVideoInfor info_{};
  bool may_reorder_ = false;
  int32_t reorder_depth_ = -1;
  SWDOutputCallback callback_ = nullptr;
  void* user_ = nullptr;
};

}  // namespace qv::swd

#endif  // QV_CODECS_SWD_SRC_AVC264_DECODER_H_
