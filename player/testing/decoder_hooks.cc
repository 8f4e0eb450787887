// Test hooks over the real decoder module: the stored settings the player's
// tests read back by operation name, and the pass-through of H.264 pictures
// for the benchmarks of the pipeline.
#include <string.h>

#include <new>

#include "decoder_module_impl.h"
#include "module_doubles.h"
#include "vdecode_manager.h"

namespace {

using qv::swd::IVBaseDecoder;

// Picture bytes sampled to tell a pool picture that already holds the fixed
// picture (pool buffers are used again) from one that must be painted.
constexpr uint32_t kSample = 64;

// Stands in for the H.264 codec behind the decode handle: the stream is still
// probed by the real codec (size, references, crop, reordering), but no frame
// is decoded. Every frame's pool picture becomes the fixed picture, labelled
// with the count of frames handed on, and is reported at once as the
// multi-threaded codec reports a picture, holding no reference.
class PassThroughCodec : public IVBaseDecoder {
 public:
  explicit PassThroughCodec(IVBaseDecoder* probe) : probe_(probe) {}
  ~PassThroughCodec() override { delete probe_; }

  int32_t CheckSpecData(tagSWDDecodeParam* frame, tagSWDVideoInfor* info) override {
    return probe_->CheckSpecData(frame, info);
  }
  int32_t InitDecoder(tagSWDInitParam* param, qv::swd::SWDOutputCallback callback,
                      void* user) override {
    if (param == nullptr || callback == nullptr) return SWD_E_PARAM;
    callback_ = callback;
    user_ = user;
    param->extra_bytes = 0;
    return SWD_OK;
  }
  int32_t DecodeOneFrame(qv::swd::_ZQ_VDEC_DECODE_PROC_INFO_STR_* in,
                         qv::swd::_ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out,
                         int32_t* pictures) override {
    if (qv::swd::BadFrame(in, out, pictures, in != nullptr ? in->picture : nullptr) ||
        callback_ == nullptr || in->picture_length < 3 * kSample * 2) {
      return SWD_E_PARAM;
    }
    *pictures = 0;
    Paint(in->picture, in->picture_length);
    const uint32_t label = handed_on_++;
    memcpy(in->picture, &label, sizeof label);
    qv::swd::_ZQ_VDEC_DECODE_OUTPUT_INFO_STR_ o{};
    o.kind = qv::swd::kOutputPicture;
    o.picture = in->picture;
    o.released[0] = in->picture;
    o.released_count = 1;
    callback_(qv::swd::kStatusOk, &o, user_);
    return SWD_OK;
  }
  int32_t OperateDecodeThreads(int32_t) override { return SWD_OK; }
  bool MayReorder() const override { return probe_->MayReorder(); }

 private:
  // Planes Y, V, U of a picture of `length` bytes.
  static void Paint(uint8_t* p, uint32_t length) {
    uint8_t* chroma = qv::swd::PlaneCr(p, length);
    const uint32_t luma = static_cast<uint32_t>(chroma - p);
    if (Painted(p, luma, kMPPassThroughLuma) &&
        Painted(chroma, length - luma, kMPPassThroughChroma)) {
      return;
    }
    memset(p, kMPPassThroughLuma, luma);
    memset(chroma, kMPPassThroughChroma, length - luma);
  }
  // The first bytes after the label and the last ones of a plane.
  static bool Painted(const uint8_t* p, uint32_t length, uint8_t value) {
    for (uint32_t i = 0; i < kSample; ++i) {
      if (p[sizeof(uint32_t) + i] != value || p[length - 1 - i] != value) return false;
    }
    return true;
  }

  IVBaseDecoder* probe_;
  qv::swd::SWDOutputCallback callback_ = nullptr;
  void* user_ = nullptr;
  uint32_t handed_on_ = 0;
};

// Set while the factory asks the codec table for the real codec.
thread_local bool t_making_probe = false;

IVBaseDecoder* PassThroughFactory(int32_t code) {
  if (code != SWD_CODEC_H264 || t_making_probe) return nullptr;
  t_making_probe = true;
  IVBaseDecoder* probe = qv::swd::MakeDecoder(code);
  t_making_probe = false;
  if (probe == nullptr) return nullptr;
  IVBaseDecoder* codec = new (std::nothrow) PassThroughCodec(probe);
  if (codec == nullptr) delete probe;
  return codec;
}

}  // namespace

void MPDoubleSetPassThrough(bool on) {
  qv::swd::SetDecoderFactoryForTest(on ? PassThroughFactory : nullptr);
}

std::vector<double> MPDoubleSetting(CDecoder* decoder, const std::string& name) {
  if (decoder == nullptr) return {};
  const CDecoder::Impl* d = decoder->impl();
  if (name == "SetDecodeERC") return {double(d->erc)};
  if (name == "SetDecodeThreadNumber") return {double(d->thread_count)};
  if (name == "SwitchToWriteData") return {double(d->dump_flag), double(d->dump_kind)};
  if (name == "SetAVCExtendSPSFlag") return {double(d->ext_sps)};
  if (name == "SetResetHardDecodeFlag") return {double(d->reset_hard)};
  if (name == "SetCheckMultiSliceFlag") return {double(d->multi_slice)};
  if (name == "SetMaxHDSize") return {double(d->max_hd_width), double(d->max_hd_height)};
  return {};
}
