// The post-processing module: resizes and crops planar 4:2:0 pictures,
// draws text lines and filled rectangles into them, and converts PCM to
// 16-bit samples, another channel layout and another sample rate, between
// decoding and encoding.
#ifndef QV_FC_VUDEVU_POSTPROC_H_
#define QV_FC_VUDEVU_POSTPROC_H_

#include <stdint.h>

#include "vudevu_vdecode.h"

namespace VudevU {

constexpr uint32_t kMppMaxLines = 32;

// One text line as the conversion interface fills it (824 bytes).
struct _MPP_TEXT_LINE_ {
  uint32_t nX;
  uint32_t nY;
  uint32_t szText[128];  // UTF-32, zero-terminated
  uint8_t nRed, nGreen, nBlue, nReserved;
  float fAlpha;
  uint32_t nTextSize;
  char szFontPath[256];
  float fAngle;
  uint8_t reserved[32];
};
static_assert(sizeof(_MPP_TEXT_LINE_) == 824);

struct _MPP_POS_INFO_ {
  _MPP_TEXT_LINE_* pLines;
  uint32_t nLines;    // at most 32
  uint8_t bPermille;  // positions in thousandths of the picture's width and height
};

struct _MPP_OVERLAYRECT_INFO_ {
  uint32_t nLeft;
  uint32_t nTop;
  int32_t nRight;   // exclusive
  int32_t nBottom;  // exclusive
  uint8_t nRed, nGreen, nBlue, nReserved;
  uint32_t nAlphaNum;
  uint32_t nAlphaDen;
};

}  // namespace VudevU

extern "C" {

void* MediaPostProc_New();
int MediaPostProc_Delete(void* object);
int MediaPostProc_YUVResample(void* object, VudevU::_DECODEDDATA_INFO_* in,
                              VudevU::_DECODEDDATA_INFO_* out);
int MediaPostProc_YUVClip(void* object, VudevU::_DECODEDDATA_INFO_* in, uint32_t x, uint32_t y,
                          VudevU::_DECODEDDATA_INFO_* out);
int MediaPostProc_YUVToRGB(void* object, VudevU::_DECODEDDATA_INFO_* in,
                           VudevU::_DECODEDDATA_INFO_* out);
int MediaPostProc_YUVToRGB24(void* object, VudevU::_DECODEDDATA_INFO_* in,
                             VudevU::_DECODEDDATA_INFO_* out);
int MediaPostProc_PCMResample(void* object, VudevU::_DECODEDDATA_INFO_* in,
                              VudevU::_DECODEDDATA_INFO_* out);
int MediaPostProc_OverlayText(void* object, VudevU::_DECODEDDATA_INFO_* picture,
                              VudevU::_MPP_POS_INFO_* text);
int MediaPostProc_OverlayRect(void* object, VudevU::_DECODEDDATA_INFO_* picture,
                              VudevU::_MPP_OVERLAYRECT_INFO_* rect);
int MediaPostProc_GetVersion();

}  // extern "C"

#endif  // QV_FC_VUDEVU_POSTPROC_H_
