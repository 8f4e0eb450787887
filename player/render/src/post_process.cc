#include "post_process.h"

#include <string.h>

#include "mp_types.h"
#include "zqv_decoder.h"

int PostProcessCropNeeded(const VIDEO_DIS& rec) {
  return QV_DIS_CROP_TOP(rec) != 0 || QV_DIS_CROP_BOTTOM(rec) != 0 || QV_DIS_CROP_LEFT(rec) != 0 ||
                 QV_DIS_CROP_RIGHT(rec) != 0
             ? 1
             : 0;
}

int CPostProcess::PostProcess_CropPicture(DATA_NODE* in, DATA_NODE* out) {
  if (in == nullptr || out == nullptr || in->pData == nullptr || out->pData == nullptr) {
    return MP_E_PARAMETER;
  }
  const VIDEO_DIS& rec = in->stRenderPara;
  const uint64_t w = QV_DIS_BUFFER_WIDTH(rec) != 0 ? QV_DIS_BUFFER_WIDTH(rec) : rec.nWidth;
  const uint64_t h = QV_DIS_BUFFER_HEIGHT(rec) != 0 ? QV_DIS_BUFFER_HEIGHT(rec) : rec.nHeight;
  const uint64_t t = QV_DIS_CROP_TOP(rec), b = QV_DIS_CROP_BOTTOM(rec);
  const uint64_t l = QV_DIS_CROP_LEFT(rec), r = QV_DIS_CROP_RIGHT(rec);
  // The whole decode buffer is read, so it must be there, and the window must lie inside it.
  const uint64_t luma = w * h, chroma = (w / 2) * (h / 2);
  if (w == 0 || h == 0 || l + r >= w || t + b > h || in->nDataLength < luma + 2 * chroma ||
      out->nDataCapacity < in->nDataLength) {
    return MP_E_PARAMETER;
  }
  const uint64_t ow = w - l - r, oh = h - t - b;
  const uint64_t oluma = ow * oh, ochroma = (ow / 2) * (oh / 2);
  const uint8_t* src = in->pData;
  uint8_t* dst = out->pData;
  for (uint64_t y = 0; y < oh; ++y) memcpy(dst + y * ow, src + (t + y) * w + l, ow);
  if (rec.nDataKind == QV_DATA_NV12) {
    // One plane of interleaved chroma pairs behind the luma: its rows are w bytes wide.
    const uint64_t cl = l & ~uint64_t{1}, cw = ow & ~uint64_t{1};
    for (uint64_t y = 0; y < oh / 2; ++y) {
      memcpy(dst + oluma + y * cw, src + luma + (t / 2 + y) * w + cl, cw);
    }
  } else {
    // Two quarter planes, their order kept.
    for (int p = 0; p < 2; ++p) {
      const uint8_t* plane = src + luma + p * chroma;
      uint8_t* o = dst + oluma + p * ochroma;
      for (uint64_t y = 0; y < oh / 2; ++y) {
        memcpy(o + y * (ow / 2), plane + (t / 2 + y) * (w / 2) + l / 2, ow / 2);
      }
    }
  }
  out->stRenderPara.nWidth = static_cast<uint32_t>(ow);
  out->stRenderPara.nHeight = static_cast<uint32_t>(oh);
  out->nDataLength = static_cast<uint32_t>(oluma + 2 * ochroma);
  return 0;
}
