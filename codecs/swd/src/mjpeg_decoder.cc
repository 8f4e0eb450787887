/*
 * Wraps the JPEG library as a synchronous picture decoder. The probe reads the image header and
 * keeps its sampling format in format_, which InitDecoder hands to the library to size and build
 * the instance, so the probe has to come first for the format to match the stream. Decoding then
 * writes straight into the picture the caller supplies. A watermark comes back as a pointer into
 * the library's memory, so it has to be copied before the decoder is used again.
 */
#include "mjpeg_decoder.h"

#include <string.h>

#include "avc264_decoder.h"
#include "swd_memory.h"

namespace qv::swd {

void CMJPEGDecoder::Release() {
  // The instance is built inside block_, so it ends with the block and has no destroy call of its
  // own. A null handle_ makes DecodeOneFrame answer SWD_E_STATE until the next InitDecoder.
  handle_ = nullptr;
  AlignedFree(block_);
  block_ = nullptr;
}

int32_t CMJPEGDecoder::CheckSpecData(tagSWDDecodeParam* frame, tagSWDVideoInfor* info) {
  if (frame == nullptr || info == nullptr || frame->data == nullptr || frame->length <= 4) {
    return SWD_E_PARAM;
  }
  JPGDEC_FORMAT_INFO format{};
  JPGDEC_IMAGE_INFO image{0, 0, &format};
  if (frame->length > INT32_MAX ||
      JPGDEC_GetImageInfo(frame->data, static_cast<int32_t>(frame->length), &image) != JPGDEC_OK ||
      image.width <= 0 || image.height <= 0 || static_cast<uint32_t>(image.width) > kMaxSide ||
      static_cast<uint32_t>(image.height) > kMaxSide) {
    return SWD_E_STREAM;
  }
  // Stored only once the header has passed, so a refused probe leaves the earlier format in force.
  format_ = format;
  info->width = static_cast<uint32_t>(image.width);
  info->height = static_cast<uint32_t>(image.height);
  // The hevc_* fields are borrowed here: they carry the JPEG's layout, progressive flag and
  // component count.
  info->hevc_sample_shift = format.layout;
  info->hevc_value = static_cast<uint32_t>(format.progressive);
  info->hevc_log2_ctb_size = static_cast<uint32_t>(format.components);
  return 1;
}

int32_t CMJPEGDecoder::InitDecoder(tagSWDInitParam* param, SWDOutputCallback, void*) {
  if (param == nullptr) return SWD_E_PARAM;
  Release();
  if (param->width > INT32_MAX || param->height > INT32_MAX) return SWD_E_STREAM;
  JPGDEC_DECODER_PARAM p{};
  p.width = static_cast<int32_t>(param->width);
  p.height = static_cast<int32_t>(param->height);
  p.format = &format_;
  if (JPGDEC_GetMemSize(&p) != JPGDEC_OK || p.size == 0) return SWD_E_STREAM;
  block_ = AlignedAlloc(p.size);
  if (block_ == nullptr) return SWD_E_CREATE;
  memset(block_, 0xC9, p.size);
  p.buffer = block_;
  if (JPGDEC_Create(&p, &handle_) != JPGDEC_OK || handle_ == nullptr) {
    // Creation may fail with handle_ already set; Release clears it so that no later frame reaches
    // a half-built instance.
    Release();
    return SWD_E_STREAM;
  }
  JPGDEC_SetDecWatermark(handle_, 1);
  param->extra_bytes = 0;
  return SWD_OK;
}

int32_t CMJPEGDecoder::DecodeOneFrame(_ZQ_VDEC_DECODE_PROC_INFO_STR_* in,
                                      _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out, int32_t* pictures) {
  if (BadFrame(in, out, pictures, in->picture)) return SWD_E_PARAM;
  if (handle_ == nullptr) return SWD_E_STATE;
  *pictures = 0;
  out->watermark = nullptr;
  out->watermark_length = 0;
  JPGDEC_DECODE_FRAME_PARAM f{};
  f.y = in->picture;
  f.cb = PlaneCb(in->picture, in->picture_length);
  f.cr = PlaneCr(in->picture, in->picture_length);
  f.stream = in->stream;
  f.stream_length = static_cast<int32_t>(in->stream_length);
  if (JPGDEC_DecodeOneFrame(handle_, &f) != JPGDEC_OK) return SWD_E_STREAM;
  *pictures = 1;
  uint8_t* block = nullptr;
  const int32_t n = JPGDEC_GetDecoderWatermark(handle_, &block);
  // The count includes a 6-byte head: n = 20 gives a payload of 14 bytes starting at block + 6.
  if (n > 6 && block != nullptr && WatermarkHead(block)) {
    out->watermark = block + 6;
    out->watermark_length = static_cast<uint32_t>(n - 6);
  }
  return SWD_OK;
}

}  // namespace qv::swd
