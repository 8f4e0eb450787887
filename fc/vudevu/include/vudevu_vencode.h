// The video encode front: planar 4:2:0 pictures in, H.264 access units (the
// software encoder H264ENC_*) or JPEG pictures (JPGENC_*) out. Pictures whose
// size is not a multiple of 16 are padded into the front's own buffer; a
// caller's picture is never written to.
#ifndef QV_FC_VUDEVU_VENCODE_H_
#define QV_FC_VUDEVU_VENCODE_H_

#include <stdint.h>

#include "vudevu_vdecode.h"

namespace VudevU {

struct _VENCODE_INITPARAM_ {
  uint32_t nCodec;  // 0x100 H.264, 4 MJPEG, 5 H.265 (no encoder)
  uint32_t nWidth;
  uint32_t nHeight;
  uint32_t nFormat;  // data type 4 (Y, U, V) or 3 (Y, V, U)
};

struct _VENCODE_CONFIGPARA_ {
  float fFrameRate;
  uint32_t nBitRate;    // kbit/s, 1..16777
  uint32_t nKeyFrame;   // pictures from one I picture to the next
  uint32_t nSkipCount;  // H.264: pictures left out before each P; MJPEG: quality 0..100
  uint32_t nMEOption;   // 0..5
  uint32_t nRCMode;
};

struct _VENCODE_INTPUT_INFO_ {
  uint32_t nDataType;
  const unsigned char* pData;
  uint32_t nDataLen;
  uint32_t nWidth;
  uint32_t nHeight;
  const unsigned char* pWatermark;  // MJPEG only
  uint32_t nWatermarkLen;
};

}  // namespace VudevU

extern "C" {

void* MediaVEncode_New(VudevU::_VENCODE_INITPARAM_* param);
void* MediaVEncode_Delete(void* handle);
int MediaVEncode_SetConfig(void* handle, VudevU::_VENCODE_CONFIGPARA_* config);
int MediaVEncode_EncodeOneKeyFrame(void* handle);
int MediaVEncode_EncodeFrame(void* handle, VudevU::_VENCODE_INTPUT_INFO_* picture,
                             unsigned char** data, uint32_t* length);
int MediaVEncode_GetVersion(void* any);

}  // extern "C"

#endif  // QV_FC_VUDEVU_VENCODE_H_
