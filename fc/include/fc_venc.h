// The video encoder wrappers of the format conversion: one object behind
// VideoEncoderBase encodes the decoded pictures of a conversion, chosen by
// the session's encode capability: 16 the software encoder (the video
// encode front), 64 OpenH264 (the system's libopenh264.so.7, loaded by
// soname), 32 and 128 a hardware encode module "HWEncode.so" from the
// framework's own folder. Results are 0 or FC error codes.
#ifndef QV_FC_FC_VENC_H_
#define QV_FC_FC_VENC_H_

#include <stdint.h>

#include "fc_api.h"
#include "vudevu_vdecode.h"

namespace VudevU {

struct _VENC_BUFF_ {
  unsigned char* pBuf[10];
  uint32_t nLen[10];
  uint32_t nCount;
  uint32_t bKeyFrame;
};

class VideoEncoderBase {
 public:
  virtual ~VideoEncoderBase();
  virtual uint32_t Init(FC_VENC_INIT_PARAM_STRU* param) = 0;
  virtual uint32_t EncodeFrame(_DECODEDDATA_INFO_* picture, _VENC_BUFF_* out, void* unused,
                               int key_frame) = 0;
  virtual uint32_t ResetParam(FC_VENC_RESET_PARAM_STRU* param) = 0;
  virtual uint32_t Deinit() = 0;

  const FC_VENC_INIT_PARAM_STRU& param() const { return param_; }

 protected:
  // The check every implementation makes before encoding.
  uint32_t CheckPicture(const _DECODEDDATA_INFO_* picture, uint32_t bad_type) const;

  FC_VENC_INIT_PARAM_STRU param_{};
  unsigned char* out_buffer_ = nullptr;
  uint32_t out_size_ = 0;
};

// Encode capabilities.
constexpr int kEncodeSoftware = 16;
constexpr int kEncodeHardware = 32;
constexpr int kEncodeOpenH264 = 64;
constexpr int kEncodeHardware2 = 128;

// What the session knows of its target when the first picture comes.
struct FC_VENC_TARGET {
  uint32_t codec;  // FC video codec
  uint32_t width;
  uint32_t height;
  float frame_rate;
  uint32_t bitrate;  // kbit/s
};

// Fills the record and the capability's defaults, and creates and
// initialises the encoder (the rules of the pull thread's InitVEncode).
// `caller` is the caller's record or null; `capability` may change to 16 for
// pictures OpenH264 cannot take. 0 and the encoder, or an FC error code.
uint32_t FC_CreateVideoEncoder(int* capability, const FC_VENC_TARGET& target, uint32_t picture_type,
                               const FC_VENC_INIT_PARAM_STRU* caller, uint32_t key_interval,
                               VideoEncoderBase** encoder);

// The record InitVEncode would give an encoder (tests and tools).
FC_VENC_INIT_PARAM_STRU FC_VideoEncoderDefaults(int capability, const FC_VENC_TARGET& target,
                                                uint32_t picture_type,
                                                const FC_VENC_INIT_PARAM_STRU* caller,
                                                uint32_t key_interval);

// The soname the OpenH264 wrapper loads.
extern const char kOpenH264Soname[];

}  // namespace VudevU

#endif  // QV_FC_FC_VENC_H_
