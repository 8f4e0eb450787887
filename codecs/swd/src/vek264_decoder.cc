/*
 * Runs the legacy H.264 library behind the wrapper interface, on the caller's thread. InitDecoder
 * creates one library instance in a block allocated here, and DecodeOneFrame, which needs that
 * instance, has it decode straight into the pool buffers. The picture count and watermark come
 * back through the call itself, so the output callback is ignored.
 */
#include "vek264_decoder.h"

#include <string.h>

#include "h264_legacy_decoder.h"
#include "swd_memory.h"

namespace qv::swd {

// The instance is built in block_, so both go together; DecodeOneFrame then answers SWD_E_STATE
// until InitDecoder succeeds again.
void CVEK264Decoder::Release() {
  handle_ = nullptr;
  AlignedFree(block_);
  block_ = nullptr;
}

int32_t CVEK264Decoder::InitDecoder(tagSWDInitParam* param, SWDOutputCallback, void*) {
  if (param == nullptr) return SWD_E_PARAM;
  Release();
  width_ = param->width;
  height_ = param->height;
  // The library takes signed sizes; a larger value would turn negative in the casts below.
  if (width_ > INT32_MAX || height_ > INT32_MAX) return SWD_E_STREAM;
  int32_t field = param->interlace != 0 ? 1 : 0;
  H264_DECODER_PARAM p{};
  p.width = static_cast<int32_t>(width_);
  p.height = static_cast<int32_t>(height_);
  p.field_flag = &field;
  if (H264_GetDecoderMemSize(&p) != H264_OK || p.buffer_size <= 0) return SWD_E_STREAM;
  block_ = AlignedAlloc(static_cast<size_t>(p.buffer_size));
  if (block_ == nullptr) return SWD_E_CREATE;
  memset(block_, 0xC9, static_cast<size_t>(p.buffer_size));
  p.buffer = block_;
  if (H264_CreateDecoder(&p, &handle_) != H264_OK || handle_ == nullptr) {
    Release();
    return SWD_E_STREAM;
  }
  H264_SetDetectWatermark(handle_, 1);
  param->extra_bytes = 0;
  return SWD_OK;
}

int32_t CVEK264Decoder::DecodeOneFrame(_ZQ_VDEC_DECODE_PROC_INFO_STR_* in,
                                       _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out, int32_t* pictures) {
  if (BadFrame(in, out, pictures, in->pictures[0])) return SWD_E_PARAM;
  if (handle_ == nullptr) return SWD_E_STATE;
  *pictures = 0;
  // Cleared before decoding, so a frame that fails or has no watermark does not show the previous
  // one.
  out->watermark = nullptr;
  out->watermark_length = 0;
  H264_SetBDecodeNum(handle_, in->b_decode);
  const bool packet =
      in->frame_type == SWD_FRAME_LEGACY_ONE_B || in->frame_type == SWD_FRAME_LEGACY_TWO_B;
  H264_DECODE_PARAM p{};
  // Only the two packet types use slots 1 and 2; a null slot stays zeroed.
  for (int i = 0; i < (packet ? 3 : 1); ++i) {
    uint8_t* pic = in->pictures[i];
    if (pic == nullptr) continue;
    // For a 64x48 picture of 4608 bytes, Cr starts at 3072 and Cb at 3840.
    p.pictures[i] = {pic, PlaneCb(pic, in->picture_length), PlaneCr(pic, in->picture_length)};
  }
  H264_BLOCK_INFO info{in->frame_type, 0, 0};
  p.block = in->stream;
  p.block_size = static_cast<int32_t>(in->stream_length);
  p.block_info = &info;
  if (H264_Decode(handle_, &p) != H264_OK) return SWD_E_STREAM;
  *pictures = info.picture_count;
  uint8_t* payload = nullptr;
  const int32_t n = H264_GetWatermark(handle_, &payload);
  if (n > 0 && payload != nullptr) {
    out->watermark = payload;
    out->watermark_length = static_cast<uint32_t>(n);
  }
  return SWD_OK;
}

}  // namespace qv::swd
