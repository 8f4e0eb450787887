// Text overlay: up to 32 lines of text drawn into a planar 4:2:0 picture,
// each line with its own font file, pixel size, place, colour, opacity and
// slant. Glyphs are rendered with FreeType into a colour image of the line's
// band of the picture, converted to YUV and blended through a coverage mask;
// a line's band is kept and reused while the line and the picture size stay.
// Handles come from a process-wide table of 500 ports.
#ifndef QV_FC_OVERLAY_VEK_OVERLAY_H_
#define QV_FC_OVERLAY_VEK_OVERLAY_H_

#include <stdint.h>

namespace _VEK_OVERLAY_TEXT_NAMESPACE_ {

constexpr int kMaxLines = 32;
constexpr int kMaxPorts = 500;
constexpr int kMaxCachedText = 39;  // characters of a line's text

struct _tagTextFont {
  const uint32_t* pText;  // UTF-32, zero-terminated
  char szFontPath[256];
  uint32_t nTextSize;  // pixels
  uint32_t nX;
  uint32_t nY;
  uint32_t nUFirst;  // 1: the picture's first chroma plane is U, 0: V
  float fAlpha;      // 0..1
  uint8_t nRed, nGreen, nBlue, nReserved;
  float fAngle;  // slant in degrees
};

struct _tagAddTextToYUVParam {
  unsigned char* pYUV;
  uint32_t nWidth;
  uint32_t nHeight;
  _tagTextFont* pLines;
  int32_t nLines;  // at most 32
};

}  // namespace _VEK_OVERLAY_TEXT_NAMESPACE_

extern "C" {

void* VEK_OVERLAY_CreateHandle();
void VEK_OVERLAY_DestroyHandle(void* handle);
bool VEK_OVERLAY_TEXT_EX(void* handle, _VEK_OVERLAY_TEXT_NAMESPACE_::_tagAddTextToYUVParam* param);
// Older entry points: they find the renderer and draw nothing.
bool VEK_OVERLAY_TEXT(void* handle, void* param);
bool VEK_OVERLAY_TEXT_V2(void* handle, void* param);
// Lines rendered anew by this handle so far (a kept band is not counted).
uint32_t VEK_OVERLAY_RenderCount(void* handle);

}  // extern "C"

#endif  // QV_FC_OVERLAY_VEK_OVERLAY_H_
