// The video encode front over the software H.264 encoder and the JPEG encoder.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "h264enc.h"
#include "jpgenc.h"
#include "vudevu_log.h"
#include "vudevu_result.h"
#include "vudevu_vencode.h"

namespace VudevU {
namespace {

constexpr uint32_t kH264 = 0x100;
constexpr uint32_t kMjpeg = 4;
constexpr uint32_t kH265 = 5;

uint32_t Align16(uint32_t v) { return (v + 15) & ~15u; }

void* AlignedAlloc(size_t size) {
  void* p = nullptr;
  if (size == 0 || posix_memalign(&p, 64, size) != 0) return nullptr;
  return p;
}

}  // namespace

class CMediaVEncode {
 public:
  ~CMediaVEncode() {
    free(memory_);
    free(padded_);
    free(output_);
    free(watermark_);
  }

  int Init(const _VENCODE_INITPARAM_* p) {
    if (p == nullptr) return MX_E_PARAMETER;
    if (p->nCodec != kH264 && p->nCodec != kMjpeg && p->nCodec != kH265) return MX_E_SUPPORT;
    if (p->nWidth == 0 || p->nHeight == 0 || p->nWidth > 16384 || p->nHeight > 16384)
      return MX_E_PARAMETER;
    codec_ = p->nCodec;
    width_ = p->nWidth;
    height_ = p->nHeight;
    format_ = p->nFormat;
    return MX_OK;
  }

  int SetConfig(const _VENCODE_CONFIGPARA_* c) {
    if (c == nullptr) return MX_E_PARAMETER;
    if (codec_ == kMjpeg) {
      if (c->nSkipCount > 100) return MX_E_PARAMETER;
      if (handle_ != nullptr &&
          JPGENC_SetQuality(handle_, static_cast<int32_t>(c->nSkipCount)) != JPGENC_OK)
        return MX_E_PARAMETER;
      quality_ = c->nSkipCount;
    } else if (codec_ == kH264) {
      if (!(c->fFrameRate >= 0) || c->nBitRate < 1 || c->nBitRate > 16777 || c->nMEOption > 5)
        return MX_E_PARAMETER;
      // Unsigned: a skip count of 0xFFFFFFFF divides by 2^32, so only an
      // interval of 1 passes.
      const uint64_t period = uint64_t{c->nSkipCount} + 1;
      if ((c->nKeyFrame - 1u) % period != 0) return MX_E_PARAMETER;
      if (handle_ != nullptr) {
        _H264ENC_CONFIG_ config = Config(c->nRCMode, c->nBitRate, 8, c->fFrameRate, c->nKeyFrame,
                                         c->nSkipCount, 64, c->nMEOption);
        _H264ENC_PARAM_ param{width_, height_, memory_, memory_size_, &config};
        if (H264ENC_SetParam(handle_, &param) != H264ENC_OK) return MX_E_PARAMETER;
      } else {
        frame_rate_ = c->fFrameRate;
        bitrate_ = c->nBitRate;
        skip_ = c->nSkipCount;
        me_option_ = c->nMEOption;
        rc_mode_ = c->nRCMode;
      }
    } else {
      return MX_E_SUPPORT;
    }
    key_interval_ = c->nKeyFrame;
    counter_ = 0;
    return MX_OK;
  }

  int EncodeOneKeyFrame() {
    counter_ = 0;
    return MX_OK;
  }

  int EncodeFrame(const _VENCODE_INTPUT_INFO_* in, unsigned char** data, uint32_t* length) {
    if (data != nullptr) *data = nullptr;
    if (length != nullptr) *length = 0;
    if (in == nullptr || data == nullptr || length == nullptr) return MX_E_PARAMETER;
    if (in->nDataType != DD_YV12 && in->nDataType != DD_I420) return MX_E_PARAMETER;
    const uint32_t pw = Align16(width_), ph = Align16(height_);
    if (in->pData == nullptr || (in->nWidth != width_ && in->nWidth != pw) ||
        (in->nHeight != height_ && in->nHeight != ph) ||
        uint64_t{in->nDataLen} != uint64_t{in->nWidth} * in->nHeight * 3 / 2)
      return MX_E_PARAMETER;
    if (codec_ == kH265) return MX_E_SUPPORT;
    if (format_ != DD_YV12 && format_ != DD_I420) return MX_E_PARAMETER;
    if (handle_ == nullptr) {
      const int r = Create();
      if (r != MX_OK) return r;
    }
    // The encoder writes its reconstruction into the planes it codes, so
    // every picture goes into the front's own buffer, padded to W x H.
    const int r = Pad(*in, pw, ph);
    if (r != MX_OK) return r;
    uint8_t* y = padded_;
    uint8_t* c1 = padded_ + size_t{pw} * ph;
    uint8_t* c2 = c1 + size_t{pw} * ph / 4;
    uint8_t* u = format_ == DD_I420 ? c1 : c2;
    uint8_t* v = format_ == DD_I420 ? c2 : c1;
    int32_t result;
    uint32_t produced = 0;
    if (codec_ == kH264) {
      _H264ENC_PICTURE_ picture{y, u, v};
      _H264ENC_FRAME_INFO_ info{};
      const bool key = key_interval_ == 0 ? counter_ == 0 : counter_ % key_interval_ == 0;
      info.frame_type = key ? H264ENC_FRAME_I : H264ENC_FRAME_P;
      _H264ENC_PROCESS_PARAM_ proc{&picture, output_, output_size_, 0, &info};
      result = H264ENC_Encode(handle_, &proc);
      produced = proc.output_length;
      result = result == H264ENC_OK ? 1 : 0;
    } else {
      JPGENC_PICTURE picture{pw, ph, nullptr, 0};
      picture.width = width_;
      picture.height = height_;
      const uint32_t bound = width_ * height_ / 256;
      if (in->pWatermark != nullptr && in->nWatermarkLen <= bound) {
        if (watermark_ == nullptr) watermark_ = static_cast<uint8_t*>(AlignedAlloc(bound + 6));
        if (watermark_ == nullptr) {
          ++counter_;
          return MX_OK;
        }
        memcpy(watermark_, "ZWMI", 4);
        watermark_[4] = static_cast<uint8_t>(in->nWatermarkLen & 0xFF);
        watermark_[5] = static_cast<uint8_t>(in->nWatermarkLen >> 8);
        memcpy(watermark_ + 6, in->pWatermark, in->nWatermarkLen);
        picture.watermark = watermark_;
        picture.watermark_length = in->nWatermarkLen + 6;
        last_watermark_length_ = picture.watermark_length;
      }
      uint8_t* planes[3] = {y, u, v};
      JPGENC_ENCODE_PARAM proc{planes, output_, output_size_, 0, &picture};
      result = JPGENC_Compress(handle_, &proc) == JPGENC_OK ? 1 : 0;
      produced = proc.output_length;
    }
    if (result != 1 || produced > output_size_) return MX_E_INPUT;
    ++counter_;
    *data = output_;
    *length = produced;
    return MX_OK;
  }

  // Observers for tests.
  const uint8_t* watermark() const { return watermark_; }
  uint32_t watermark_length() const { return last_watermark_length_; }
  const uint8_t* padded() const { return padded_; }

 private:
  static _H264ENC_CONFIG_ Config(uint32_t rc, uint32_t kbps, uint32_t window, float rate,
                                 uint32_t gop, uint32_t skip, uint32_t range, uint32_t me) {
    _H264ENC_CONFIG_ c{};
    c.rc_mode = rc;
    c.quality_floor = 1;
    c.bit_rate = kbps * 1000;
    c.rate_window = window;
    c.frame_rate = rate;
    c.gop_length = gop;
    c.skip_count = skip;
    c.search_range_x = c.search_range_y = range;
    c.me_option = me;
    c.cabac = 1;
    return c;
  }

  int Create() {
    free(memory_);
    memory_ = nullptr;
    if (codec_ == kH264) {
      _H264ENC_CONFIG_ config =
          Config(rc_mode_, bitrate_, 30, frame_rate_, key_interval_, skip_, 128, me_option_);
      _H264ENC_PARAM_ param{width_, height_, nullptr, 0, &config};
      int32_t r = H264ENC_GetMemSize(&param);
      if (r != H264ENC_OK) {
        VU_LOG(MXLOG_ERROR, "H264ENC_GetMemSize Failed! nRet is [%x]", static_cast<unsigned>(r));
        return MX_E_MEMORY;
      }
      memory_ = AlignedAlloc(param.memory_size);
      if (memory_ == nullptr) return MX_E_MEMORY;
      memory_size_ = param.memory_size;
      param.memory = memory_;
      r = H264ENC_Create(&param, &handle_);
      if (r != H264ENC_OK || handle_ == nullptr) {
        VU_LOG(MXLOG_ERROR, "H264ENC_Create Failed! nRet is [%x]", static_cast<unsigned>(r));
        handle_ = nullptr;
        return MX_E_MEMORY;
      }
    } else if (codec_ == kMjpeg) {
      int32_t quality = static_cast<int32_t>(quality_);
      JPGENC_PARAM param{width_, height_, nullptr, 0, &quality};
      int32_t r = JPGENC_GetMemSize(&param);
      if (r != JPGENC_OK) {
        VU_LOG(MXLOG_ERROR, "JPGENC_GetMemSize Failed! nRet is [%x]", static_cast<unsigned>(r));
        return MX_E_MEMORY;
      }
      memory_ = AlignedAlloc(param.size);
      if (memory_ == nullptr) return MX_E_MEMORY;
      param.buffer = memory_;
      r = JPGENC_Create(&param, &handle_);
      if (r != JPGENC_OK || handle_ == nullptr) {
        VU_LOG(MXLOG_ERROR, "JPGENC_Create Failed! nRet is [%x]", static_cast<unsigned>(r));
        handle_ = nullptr;
        return MX_E_MEMORY;
      }
    } else {
      return MX_E_SUPPORT;
    }
    const size_t need = size_t{Align16(width_)} * Align16(height_) * 3 / 2;
    if (output_ == nullptr || output_size_ < need) {
      free(output_);
      output_ = static_cast<uint8_t*>(AlignedAlloc(need + 256));
      if (output_ == nullptr) {
        output_size_ = 0;
        return MX_E_MEMORY;
      }
      output_size_ = static_cast<uint32_t>(need);
    }
    memset(output_, 0, need);
    return MX_OK;
  }

  int Pad(const _VENCODE_INTPUT_INFO_& in, uint32_t pw, uint32_t ph) {
    const size_t need = size_t{pw} * ph * 3 / 2;
    if (padded_ == nullptr || padded_size_ < need) {
      free(padded_);
      padded_ = static_cast<uint8_t*>(AlignedAlloc(need));
      if (padded_ == nullptr) {
        padded_size_ = 0;
        return MX_E_MEMORY;
      }
      padded_size_ = need;
      memset(padded_, 0, need);
    }
    const uint32_t w = in.nWidth, h = in.nHeight;
    const uint8_t* src = in.pData;
    const size_t luma = size_t{w} * h, chroma = luma / 4;
    const size_t pluma = size_t{pw} * ph, pchroma = pluma / 4;
    if (w == pw) {
      // Whole planes to their padded places.
      memcpy(padded_, src, luma);
      memcpy(padded_ + pluma, src + luma, chroma);
      memcpy(padded_ + pluma + pchroma, src + luma + chroma, chroma);
      return MX_OK;
    }
    for (uint32_t r = 0; r < h; ++r) memcpy(padded_ + size_t{r} * pw, src + size_t{r} * w, w);
    for (int plane = 0; plane < 2; ++plane) {
      const uint8_t* c = src + luma + plane * chroma;
      uint8_t* o = padded_ + pluma + plane * pchroma;
      for (uint32_t r = 0; r < h / 2; ++r)
        memcpy(o + size_t{r} * (pw / 2), c + size_t{r} * (w / 2), w / 2);
    }
    return MX_OK;
  }

  uint32_t codec_ = 0, width_ = 0, height_ = 0;
  float frame_rate_ = 25.0f;
  uint32_t bitrate_ = 2048;
  uint32_t key_interval_ = 0;
  uint32_t skip_ = 0;
  uint32_t me_option_ = 5;
  uint32_t quality_ = 80;
  void* handle_ = nullptr;
  void* memory_ = nullptr;
  uint32_t memory_size_ = 0;
  uint8_t* padded_ = nullptr;
  size_t padded_size_ = 0;
  uint8_t* output_ = nullptr;
  uint32_t output_size_ = 0;
  uint8_t* watermark_ = nullptr;
  uint32_t last_watermark_length_ = 0;
  uint32_t counter_ = 0;
  uint32_t format_ = 3;
  uint32_t rc_mode_ = 0;
};

}  // namespace VudevU

using VudevU::CMediaVEncode;

extern "C" {

void* MediaVEncode_New(VudevU::_VENCODE_INITPARAM_* param) {
  auto* e = new (std::nothrow) CMediaVEncode;
  if (e != nullptr && e->Init(param) != VudevU::MX_OK) {
    delete e;
    return nullptr;
  }
  return e;
}

void* MediaVEncode_Delete(void* handle) {
  delete static_cast<CMediaVEncode*>(handle);
  return nullptr;
}

int MediaVEncode_SetConfig(void* handle, VudevU::_VENCODE_CONFIGPARA_* config) {
  if (handle == nullptr) return VudevU::MX_E_PARAMETER;
  return static_cast<CMediaVEncode*>(handle)->SetConfig(config);
}

int MediaVEncode_EncodeOneKeyFrame(void* handle) {
  if (handle == nullptr) return VudevU::MX_E_PARAMETER;
  return static_cast<CMediaVEncode*>(handle)->EncodeOneKeyFrame();
}

int MediaVEncode_EncodeFrame(void* handle, VudevU::_VENCODE_INTPUT_INFO_* picture,
                             unsigned char** data, uint32_t* length) {
  if (handle == nullptr) return VudevU::MX_E_PARAMETER;
  return static_cast<CMediaVEncode*>(handle)->EncodeFrame(picture, data, length);
}

int MediaVEncode_GetVersion(void* any) {
  return any == nullptr ? VudevU::MX_E_PARAMETER : VudevU::MX_E_SUPPORT;
}

}  // extern "C"
