/*
 * Wraps the SVAC library as a synchronous decoder on the one-block base class. The probe looks for
 * a sequence header and remembers its size and two-layer setting; InitDecoder then sizes the
 * library's memory by that setting, which is why a change in it makes the probe ask for a new
 * decoder. Frames without a sequence header are answered with the remembered size.
 */
#include "svac_decoder.h"

#include "avc264_decoder.h"
#include "svacdec.h"
#include "swd_memory.h"

namespace qv::swd {

int32_t CSVACDecoder::CheckSpecData(tagSWDDecodeParam* frame, tagSWDVideoInfor* info) {
  if (frame == nullptr || info == nullptr || frame->data == nullptr || frame->length <= 4 ||
      frame->length > INT32_MAX) {
    return SWD_E_PARAM;
  }
  const uint8_t* p = frame->data;
  const uint32_t n = frame->length;
  int32_t result = 0;
  for (uint32_t i = 0; i + 3 < n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    // The mask keeps bits 2 to 5 and ignores the rest, so 0x1C and 0x9D both pass: each holds 7 in
    // those bits.
    if ((p[i + 3] & 0x3C) != 0x1C) continue;  // not a sequence header
    int32_t values[3] = {0, 0, 0};
    SVAC_SEQUENCE_INFO s{0, 0, values};
    // Parsing starts behind the four-byte start code. The third entry of values receives the
    // two-layer setting.
    if (SVAC_InterpretSequenceHdr(p + i + 4, static_cast<int32_t>(n - i - 4), &s) != SVAC_OK ||
        s.width <= 0 || s.height <= 0 || static_cast<uint32_t>(s.width) > kMaxSide ||
        static_cast<uint32_t>(s.height) > kMaxSide) {
      return SWD_E_STREAM;
    }
    // Compared before two_layer_ is overwritten. A new size alone leaves the result at 0.
    if (values[2] != two_layer_) result = 1;
    two_layer_ = values[2];
    width_ = static_cast<uint32_t>(s.width);
    height_ = static_cast<uint32_t>(s.height);
    // Coded heights of the common picture sizes and what they show.
    if (height_ == 256 || height_ == 736) {
      crop_bottom_ = 16;
    } else if (height_ == 1088) {
      crop_bottom_ = 8;
    }
    break;
  }
  *info = tagSWDVideoInfor{};
  // The reset above leaves the other fields at their defaults, including ref_count, which the
  // manager raises to 1 when it is 0.
  info->width = width_;
  info->height = height_;
  info->crop_bottom = crop_bottom_;
  return result;
}

int32_t CSVACDecoder::InitDecoder(tagSWDInitParam* param, SWDOutputCallback, void*) {
  if (param == nullptr) return SWD_E_PARAM;
  Release();
  if (param->width > kMaxSide || param->height > kMaxSide) return SWD_E_STREAM;
  // The library gets a pointer, so it is given a copy and cannot change what the next probe
  // compares against.
  int32_t two_layer = two_layer_;
  SVAC_DECODER_PARAM p{};
  p.width = static_cast<int32_t>(param->width);
  p.height = static_cast<int32_t>(param->height);
  p.two_layer = &two_layer;
  if (SVAC_GetDecoderMemSize(&p) != SVAC_OK || p.size <= 0) return SWD_E_STREAM;
  if (!AllocateBlock(static_cast<size_t>(p.size))) return SWD_E_CREATE;
  p.buffer = block_;
  if (SVAC_CreateDecoder(&p, &handle_) != SVAC_OK || handle_ == nullptr) {
    // Drops the block together with any handle a failed creation left behind, so DecodeOneFrame
    // answers SWD_E_STATE.
    Release();
    return SWD_E_STREAM;
  }
  param->extra_bytes = 0;
  return SWD_OK;
}

int32_t CSVACDecoder::DecodeOneFrame(_ZQ_VDEC_DECODE_PROC_INFO_STR_* in,
                                     _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out, int32_t* pictures) {
  if (BadFrame(in, out, pictures, in->picture)) return SWD_E_PARAM;
  if (handle_ == nullptr) return SWD_E_STATE;
  *pictures = 0;
  out->watermark = nullptr;
  out->watermark_length = 0;
  SVAC_DECODE_FRAME_PARAM f{};
  f.y = in->picture;
  f.cb = PlaneCb(in->picture, in->picture_length);
  f.cr = PlaneCr(in->picture, in->picture_length);
  f.stream = in->stream;
  f.stream_length = static_cast<int32_t>(in->stream_length);
  if (SVAC_DecodeOneFrame(handle_, &f, nullptr) != SVAC_OK) return SWD_E_STREAM;
  *pictures = 1;
  return SWD_OK;
}

}  // namespace qv::swd
