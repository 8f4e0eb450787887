/*
 * Picks a decoder implementation by codec code and forwards calls to it through the IVBaseDecoder
 * interface. CVDecodeManager owns one decoder at a time and keeps the code it was made for, so
 * that setup and probing calls can build the decoder on demand. Decoding, thread and flag calls do
 * not build one and answer SWD_E_STATE when there is none.
 */
#include "vdecode_manager.h"

#include <atomic>
#include <new>

#include "avc264_decoder.h"
#include "hevc265_decoder.h"
#include "mjpeg_decoder.h"
#include "mpeg_decoders.h"
#include "svac_decoder.h"
#include "vek264_decoder.h"

namespace qv::swd {

namespace {
// Atomic, so that the factory can be replaced while another thread is in MakeDecoder, which loads
// it once per call.
std::atomic<DecoderFactory> g_test_factory{nullptr};
}  // namespace

void SetDecoderFactoryForTest(DecoderFactory factory) { g_test_factory.store(factory); }

IVBaseDecoder* MakeDecoder(int32_t code) {
  // A test factory that returns null for a code declines it, and the built-in choice below
  // applies.
  if (DecoderFactory f = g_test_factory.load(); f != nullptr) {
    if (IVBaseDecoder* d = f(code); d != nullptr) return d;
  }
  switch (code) {
    case SWD_CODEC_LEGACY_H264:
      return new (std::nothrow) CVEK264Decoder();
    case SWD_CODEC_MPEG2:
      return new (std::nothrow) CMPEG2Decoder();
    case SWD_CODEC_MPEG4:
      return new (std::nothrow) CMPEG4Decoder();
    case SWD_CODEC_MJPEG:
      return new (std::nothrow) CMJPEGDecoder();
    case SWD_CODEC_SVAC:
      return new (std::nothrow) CSVACDecoder();
    case SWD_CODEC_H264:
      return new (std::nothrow) CAVC264Decoder();
    case SWD_CODEC_H265:
      return new (std::nothrow) CHEVC265Decoder();
    default:
      return MakeHardwareDecoder(code);
  }
}

// Storing the code first lets EnsureDecoder try again after a failure. A null decoder gives
// SWD_E_PARAM, whether the code was unknown or memory ran out.
int32_t CVDecodeManager::CreateDecodeManage(int32_t code) {
  code_ = code;
  DestroyDecodeManage();
  decoder_ = MakeDecoder(code);
  return decoder_ != nullptr ? SWD_OK : SWD_E_PARAM;
}

int32_t CVDecodeManager::DestroyDecodeManage() {
  if (decoder_ != nullptr) {
    // Must come before the delete, as the call needs a live decoder; its result is ignored.
    decoder_->OperateDecodeThreads(kThreadsDestroy);
    delete decoder_;
    decoder_ = nullptr;
  }
  return SWD_OK;
}

// Uses the last code stored, which DestroyDecodeManage leaves in place. A decoder made here has
// not had InitDecoder called.
int32_t CVDecodeManager::EnsureDecoder() {
  return decoder_ != nullptr ? SWD_OK : CreateDecodeManage(code_);
}

int32_t CVDecodeManager::InitDecodeManage(tagSWDInitParam* param, SWDOutputCallback callback,
                                          void* user) {
  if (int32_t r = EnsureDecoder(); r != SWD_OK) return r;
  return decoder_->InitDecoder(param, callback, user);
}

int32_t CVDecodeManager::CheckSpecData(tagSWDDecodeParam* frame, tagSWDVideoInfor* info) {
  if (int32_t r = EnsureDecoder(); r != SWD_OK) return r;
  return decoder_->CheckSpecData(frame, info);
}

int32_t CVDecodeManager::DecodeParamSet(uint8_t* data, uint32_t length) {
  if (int32_t r = EnsureDecoder(); r != SWD_OK) return r;
  return decoder_->DecodeParamSet(data, length);
}

int32_t CVDecodeManager::DecodeOneFrame(_ZQ_VDEC_DECODE_PROC_INFO_STR_* in,
                                        _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out, int32_t* pictures) {
  // No EnsureDecoder here: a new decoder would have neither init parameters nor an output
  // callback.
  if (decoder_ == nullptr) return SWD_E_STATE;
  return decoder_->DecodeOneFrame(in, out, pictures);
}

int32_t CVDecodeManager::OperateDecodeThreads(int32_t operation) {
  if (decoder_ == nullptr) return SWD_E_STATE;
  return decoder_->OperateDecodeThreads(operation);
}

int32_t CVDecodeManager::SetSVCFlag(int32_t flag) {
  if (decoder_ == nullptr) return SWD_E_STATE;
  return decoder_->SetSVCFlag(flag);
}

int32_t CVDecodeManager::SetCheckMultiSliceFlag(bool flag) {
  if (decoder_ == nullptr) return SWD_E_STATE;
  return decoder_->SetCheckMultiSliceFlag(flag);
}

}  // namespace qv::swd
