// The audio encode front: 16-bit PCM blocks (data type 101) in, up to 14
// compressed frames a call out. The codec, rate, channels and bit rate are
// checked against the codecs' tables at creation; PCM of another rate or
// channel count than that is refused (resample first).
#ifndef QV_FC_VUDEVU_AENCODE_H_
#define QV_FC_VUDEVU_AENCODE_H_

#include <stdint.h>

#include "vudevu_vdecode.h"

namespace VudevU {

struct _AENCODE_INITPARAM_ {
  uint32_t nCodec;
  uint32_t nChannels;
  uint32_t nSampleRate;
  uint32_t nBitRate;  // bit/s
};

constexpr int kAEncodeMaxFrames = 14;

struct _AENCODE_OUTPUT_INFO_ {
  uint32_t nFrameCount;
  unsigned char* pFrame[kAEncodeMaxFrames];
  uint32_t nFrameLen[kAEncodeMaxFrames];
};

}  // namespace VudevU

extern "C" {

void* MediaAEncode_New(VudevU::_AENCODE_INITPARAM_* param);
int MediaAEncode_Delete(void* encoder);
int MediaAEncode_EncodeFrame(void* encoder, VudevU::_DECODEDDATA_INFO_* pcm,
                             VudevU::_AENCODE_OUTPUT_INFO_* output);
int MediaAEncode_GetVersion(void* any);

}  // extern "C"

#endif  // QV_FC_VUDEVU_AENCODE_H_
