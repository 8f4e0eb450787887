// Codes 7 and 8: H.264 and H.265 on the platform's decoder. CHWVDecoder
// prepares each frame (delimiters, parameter sets, length prefixes written
// over the start codes, in a copy when some are three bytes long);
// CVideoDecodeTool owns the decompression session
// and copies each picture into the pool buffer as NV12. Every frame is
// decoded within the decode call.
#ifndef QV_CODECS_SWD_SRC_HWV_DECODER_H_
#define QV_CODECS_SWD_SRC_HWV_DECODER_H_

#include <memory>
#include <vector>

#include "platform/video_decoder.h"
#include "vdecode_manager.h"

namespace qv::swd {

struct HWDFrameInfo {
  uint8_t* sps = nullptr;
  uint8_t* pps = nullptr;
  uint8_t* slice = nullptr;
  uint8_t* vps = nullptr;
  uint32_t sps_length = 0, pps_length = 0, slice_length = 0, vps_length = 0;
};

struct HWFrameContext {
  uint32_t in_use = 0;
  _ZQ_VDEC_DECODE_PROC_INFO_STR_ info{};
};

// Where the platform's pictures land in a pool picture: the stream's
// cropping window. The session is made at the window's size, so the platform
// neither scales nor crops; the pool picture keeps the handle's size, with
// the window at its place.
struct HWDWindow {
  uint32_t left = 0, top = 0, width = 0, height = 0;
};

// (picture, length, format 1 = NV12, frame context, user) -> 0 or an error.
using HWDataCallback = int32_t (*)(uint8_t* picture, uint32_t length, int32_t format,
                                   HWFrameContext* context, void* user);

class CVideoDecodeTool {
 public:
  ~CVideoDecodeTool() { Release(); }
  int32_t InitHardWareDecode(const HWDFrameInfo* info, uint32_t width, uint32_t height,
                             int32_t codec, HWDWindow window = {});
  int32_t InputData(uint8_t* data, uint32_t length, HWFrameContext* context);
  int32_t SetDecodeDataCB(HWDataCallback callback, void* user);
  // Pictures the platform holds back for reordering.
  int32_t FinishDelayedFrames();
  void Release();

 private:
  static void OutputCallback(void* ref, void* frame_ref, int32_t status, uint32_t flags,
                             const std::shared_ptr<platform::PixelBuffer>& image);
  void Output(HWFrameContext* context, int32_t status, platform::PixelBuffer* image);
  int32_t OutPutNV12Data(HWFrameContext* context, const uint8_t* y, size_t y_stride,
                         const uint8_t* uv, size_t uv_stride, size_t data_size, uint32_t width,
                         uint32_t height);

  int32_t state_ = 0;  // 0 ok, 2 the last picture failed, 1 that failure was reported
  void* user_ = nullptr;
  HWDataCallback callback_ = nullptr;
  uint32_t picture_length_ = 0, width_ = 0, height_ = 0;
  HWDWindow window_;
  std::shared_ptr<platform::FormatDescription> format_;
  std::shared_ptr<platform::DecompressionSession> session_;
};

class CHWDecode {
 public:
  int32_t InitHardWareDecode(const HWDFrameInfo* info, uint32_t width, uint32_t height,
                             int32_t codec, HWDWindow window = {});
  int32_t InputData(uint8_t* data, uint32_t length, HWFrameContext* context);
  int32_t SetDecodeDataCB(HWDataCallback callback, void* user);
  int32_t FinishDelayedFrames() {
    return tool_ != nullptr ? tool_->FinishDelayedFrames() : static_cast<int32_t>(0x80000002);
  }
  void Release() { tool_.reset(); }

 private:
  std::unique_ptr<CVideoDecodeTool> tool_;
};

class CHWVDecoder : public IVBaseDecoder {
 public:
  explicit CHWVDecoder(int32_t code) : code_(code) {}
  // The size, cropping window and references of the stream's SPS, so that
  // the handle's pool and its callers know where the picture lies; 0 always.
  int32_t CheckSpecData(tagSWDDecodeParam* frame, tagSWDVideoInfor* info) override;
  int32_t InitDecoder(tagSWDInitParam* param, SWDOutputCallback callback, void* user) override;
  int32_t DecodeOneFrame(_ZQ_VDEC_DECODE_PROC_INFO_STR_* in, _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out,
                         int32_t* pictures) override;
  // Nothing runs in the background, but the platform may hold pictures back
  // for reordering: they are given now (when a frame's picture is still
  // out). 0.
  int32_t OperateDecodeThreads(int32_t) override;
  // The SPS allows pictures out of decoding order: the handle reorders from
  // the start, as the platform gives pictures in decoding order.
  bool MayReorder() const override { return may_reorder_; }
  int32_t SetCheckMultiSliceFlag(bool flag) override {
    multi_slice_ = flag;
    return 0;
  }

  // Capture of the parameter sets and the first IDR slice of an I-frame.
  static int32_t HWDCatchFrameInfo(uint8_t* data, uint32_t length, HWDFrameInfo* info);
  static int32_t HWDCatchHEVCFrameInfo(uint8_t* data, uint32_t length, HWDFrameInfo* info);
  uint32_t error_count() const { return error_count_; }

 private:
  static int32_t HWDecodeCB(uint8_t* picture, uint32_t length, int32_t format,
                            HWFrameContext* context, void* user);
  bool CheckStartCode(const uint8_t* bytes, int nal_type) const;
  int32_t InitHWDecodeWithIFrame(uint8_t* frame, uint32_t length);
  HWDWindow CroppingWindow(const uint8_t* frame, uint32_t length) const;
  void DropSession();
  int32_t OutPutDecodeData(uint8_t* picture, uint32_t length, HWFrameContext* context);
  int32_t Capture(uint8_t* data, uint32_t length) {
    return code_ == SWD_CODEC_HW_H265 ? HWDCatchHEVCFrameInfo(data, length, &sets_)
                                      : HWDCatchFrameInfo(data, length, &sets_);
  }

  int32_t code_;
  int ring_index_ = 0;
  HWFrameContext contexts_[5];
  SWDOutputCallback callback_ = nullptr;
  void* user_ = nullptr;
  std::unique_ptr<CHWDecode> decoder_;
  HWDFrameInfo sets_;
  bool session_ = false;
  uint32_t error_count_ = 0;
  uint32_t height_ = 0, width_ = 0;
  bool multi_slice_ = false;
  bool may_reorder_ = false;
  std::vector<uint32_t> slice_offsets_;
  std::vector<uint8_t> widened_;  // a frame with three-byte start codes, widened
};

}  // namespace qv::swd

#endif  // QV_CODECS_SWD_SRC_HWV_DECODER_H_
